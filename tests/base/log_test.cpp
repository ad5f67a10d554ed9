/*
 * Exercises the shared logging module through its C API, with a file count, size limit, level and
 * open file that every test sees. The Log fixture resets that state before each test and empties
 * its temporary directory. Each test then opens a log there and writes through log_printf or the
 * log_begin/log_append/log_end trio. It closes the log and checks either the files on disk or what
 * a LogCapture recorded. TearDown closes the log and restores the defaults for the next test.
 * Timestamped naming cannot be switched off again, so it runs in a forked child.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"

namespace {

// Each test starts from the first numbered file with the default settings and
// leaves the log closed.
class Log : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Numbered mode is set first so that the throwaway open of reset.log goes through the
        // rotation counter that the following numbered opens continue from.
        log_set_numbered(true);
        log_set_max_files(1); // one more numbered open brings the rotation back to file 1
        // reset.log is created inside the temporary directory, so the loop below removes it along
        // with anything else left there.
        log_open(dir_.file("reset.log").c_str());
        log_close();
        // These are the defaults every test assumes: three numbered files, a 1024 KB limit, and
        // only ERROR and above written.
        log_set_max_files(3);
        log_set_max_kb(1024);
        log_set_level(LVL_ERROR);
        for (const std::string& name : files())
            remove(path(name).c_str());
    }
    void TearDown() override
    {
        // The log is closed first so that a test that stopped mid-way cannot leave the shared log
        // writing into this test's directory.
        log_close();
        log_set_max_kb(1024);
        log_set_max_files(3);
        log_set_level(LVL_ERROR);
    }
    // Lists the directory entries whose names do not start with a dot. They are sorted so that
    // comparisons with expected vectors do not depend on readdir order.
    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        DIR* dir = opendir(dir_.path().c_str());
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                names.push_back(entry->d_name);
        closedir(dir);
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string path(const std::string& name) const { return dir_.file(name); }

    TempDir dir_;
};

TEST_F(Log, NumberedFileNames)
{
    struct Case {
        const char* given;
        const char* opened;
    };
    // A "-1" goes in before the last extension, so for a.b.txt only ".txt" counts. Names with no
    // extension, or ending in a dot, get "-1.log" appended after the stem.
    const Case cases[] = {
        {"flumecast.log", "flumecast-1.log"},
        {"serverlog", "serverlog-1.log"},
        {"server.", "server-1.log"},
        {"a.b.txt", "a.b-1.txt"},
    };
    for (const Case& c : cases) {
        // Setting the file count to 1 before each open keeps every case on number 1, the same
        // wrap-around SetUp relies on.
        log_set_max_files(1);
        ASSERT_EQ(0, log_open(path(c.given).c_str())) << c.given;
        log_close();
        EXPECT_TRUE(file_exists(path(c.opened))) << c.given << " gave " << ::testing::PrintToString(files());
        // The file is removed so the next case's failure message lists only its own files.
        remove(path(c.opened).c_str());
    }
}

TEST_F(Log, OpenFailureLeavesTheLogSilent)
{
    // The open fails because the subdirectory does not exist. After that, even a FATAL record is
    // dropped and reports 0 bytes, and a null path is refused with -1 too.
    EXPECT_EQ(-1, log_open(path("missing/dir.log").c_str()));
    EXPECT_EQ(0, log_printf(LVL_FATAL, "%s, lost\r\n", "test"));
    EXPECT_EQ(-1, log_open(nullptr));
}

TEST_F(Log, LevelsAndThreshold)
{
    struct Case {
        int threshold;
        int level;
        bool written;
    };
    // A record is written only when its level is between TRACE and FATAL and not below the
    // threshold. Levels 6 and -1 are dropped even at threshold 0, a negative threshold lets TRACE
    // through, and threshold 6 blocks FATAL.
    const Case cases[] = {
        {LVL_ERROR, LVL_WARN, false}, {LVL_ERROR, LVL_ERROR, true}, {LVL_ERROR, LVL_FATAL, true},
        {0, 6, false},                {0, -1, false},               {-3, LVL_TRACE, true},
        {6, LVL_FATAL, false},
    };
    for (const Case& c : cases) {
        LogCapture log(c.threshold);
        int result = log_printf(c.level, "%s, case %d\r\n", "log_test", c.level);
        std::string expected_body = "log_test, case " + std::to_string(c.level) + "\r\n";
        // The return value counts only the formatted body, not the timestamp prefix. For level 2,
        // "log_test, case 2\r\n" is 18 bytes.
        EXPECT_EQ(c.written ? int(expected_body.size()) : 0, result) << c.threshold << "/" << c.level;
        EXPECT_EQ(c.written ? 1u : 0u, log.count(expected_body)) << c.threshold << "/" << c.level;
    }
}

TEST_F(Log, LinePrefixIsLocalTimeAndLevelName)
{
    const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
    LogCapture log(LVL_TRACE);
    time_t before = time(nullptr);
    for (int level = LVL_TRACE; level <= LVL_FATAL; level++)
        log_printf(level, "%s, level %d\r\n", "srt_start", level);
    time_t after = time(nullptr);

    // Every line must read "[date time] : [LEVEL] " followed by the body. Groups 1 to 6 hold the
    // stamp, 7 the level name and 8 the level digit.
    std::regex line(R"(\[(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\] : \[([A-Z]+)\] srt_start, level (\d)\r\n)");
    std::string text = log.text();
    int level = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it, ++level) {
        const std::smatch& m = *it;
        EXPECT_EQ(names[level], m[7].str());
        EXPECT_EQ(std::to_string(level), m[8].str());
        struct tm t = {};
        t.tm_year = std::stoi(m[1]) - 1900;
        t.tm_mon = std::stoi(m[2]) - 1;
        t.tm_mday = std::stoi(m[3]);
        t.tm_hour = std::stoi(m[4]);
        t.tm_min = std::stoi(m[5]);
        t.tm_sec = std::stoi(m[6]);
        // A tm_isdst of -1 lets mktime decide daylight saving, so the stamp is read back as local
        // time.
        t.tm_isdst = -1;
        time_t stamped = mktime(&t);
        // The stamp has whole seconds and was taken between before and after, so it must lie in
        // that closed range.
        EXPECT_GE(stamped, before) << m[0];
        EXPECT_LE(stamped, after) << m[0];
    }
    // level counts the matched lines, so 6 means every level from TRACE to FATAL produced exactly
    // one well-formed line, in order.
    EXPECT_EQ(6, level) << text;
}

TEST_F(Log, ClosedLogWritesNothing)
{
    log_set_level(LVL_TRACE);
    ASSERT_EQ(0, log_open(path("flumecast.log").c_str()));
    log_close();
    // The closed file is removed, so any later write that recreated a file would show up in
    // files() below.
    remove(path("flumecast-1.log").c_str());
    EXPECT_EQ(0, log_printf(LVL_FATAL, "%s, after close\r\n", "test"));
    EXPECT_EQ(0, log_begin("%s", "x"));
    EXPECT_EQ(0, log_append("%s", "x"));
    EXPECT_EQ(0, log_end("%s", "x"));
    EXPECT_TRUE(files().empty()) << ::testing::PrintToString(files());
}

TEST_F(Log, RecordWithoutPrefixAcrossThreeCalls)
{
    LogCapture log(LVL_TRACE);
    // Each call returns its own body length: "first" is 5, " second" is 7 and " third\r\n" is 8.
    // The captured text holds only the three pieces joined, with no timestamp or level.
    EXPECT_EQ(5, log_begin("%s", "first"));
    EXPECT_EQ(7, log_append(" %s", "second"));
    EXPECT_EQ(8, log_end(" third\r\n"));
    EXPECT_EQ("first second third\r\n", log.text());
    EXPECT_EQ(6, log_printf(LVL_ERROR, "after\n")) << "the mutex was released";
}

// 600-byte lines against a 1 KB limit: every second line crosses it, so line
// k lands in file (k / 2) mod 3 + 1; the fourth file is the first again, and
// line 7's crossing has already truncated file 2 for the next line.
TEST_F(Log, RotationThroughNumberedFiles)
{
    log_set_max_kb(1);
    ASSERT_EQ(0, log_open(path("flumecast.log").c_str()));
    std::string filler(560, 'x');
    for (int k = 0; k < 8; k++)
        ASSERT_EQ(int(filler.size()) + 11, log_printf(LVL_ERROR, "line %02d, %s\r\n", k, filler.c_str()));
    log_close();
    // Only three files exist because the count of 3 wraps back to file 1 instead of creating a
    // fourth.
    EXPECT_EQ((std::vector<std::string>{"flumecast-1.log", "flumecast-2.log", "flumecast-3.log"}), files());
    std::map<std::string, std::vector<int>> expected = {
        {"flumecast-1.log", {6, 7}}, {"flumecast-2.log", {}}, {"flumecast-3.log", {4, 5}}};
    for (const auto& [name, lines] : expected) {
        std::string text = read_file(path(name));
        for (int k = 0; k < 8; k++) {
            bool wanted = std::find(lines.begin(), lines.end(), k) != lines.end();
            char marker[16];
            snprintf(marker, sizeof(marker), "line %02d,", k);
            EXPECT_EQ(wanted, text.find(marker) != std::string::npos) << name << " and " << marker;
        }
    }
}

// Concurrent writers: with no file overwritten, every line is found exactly
// once and whole, and only the last file is below the limit; a crossing that
// rotated twice would leave a short file behind.
TEST_F(Log, ConcurrentWritersRotateOncePerCrossing)
{
    constexpr int kThreads = 8;
    constexpr int kLines = 3000;
    constexpr size_t kLimit = 1024;
    log_set_max_kb(1);
    // A count of 100000 keeps rotation from wrapping during this run, so no file is overwritten
    // and all 24000 lines must survive.
    log_set_max_files(100000);
    ASSERT_EQ(0, log_open(path("busy.log").c_str()));
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; t++) {
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; i++)
                log_printf(LVL_ERROR, "%s, writer %d line %04d\r\n", "log_test", t, i);
        });
    }
    for (std::thread& writer : writers)
        writer.join();
    log_close();

    std::vector<std::string> names = files();
    ASSERT_GE(names.size(), 2u);
    std::regex line(R"(\[[-0-9 :]{19}\] : \[ERROR\] log_test, writer (\d) line (\d{4})\r\n)");
    std::set<std::pair<int, int>> seen;
    size_t duplicates = 0, short_files = 0;
    // Files are visited by number, since the sorted names put busy-10 before busy-2.
    for (int n = 1; n <= int(names.size()); n++) {
        std::string name = "busy-" + std::to_string(n) + ".log";
        std::string text = read_file(path(name));
        // Every file except the highest-numbered must have reached the 1024-byte limit before
        // rotation moved on.
        if (n < int(names.size()) && text.size() < kLimit)
            short_files++;
        size_t covered = 0;
        for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
            covered += it->length();
            duplicates += !seen.insert({std::stoi((*it)[1]), std::stoi((*it)[2])}).second;
        }
        // The matches must account for every byte of the file, so a line that was interleaved or
        // split leaves the total short.
        EXPECT_EQ(text.size(), covered) << name << " holds a broken line";
    }
    EXPECT_EQ(0u, short_files);
    EXPECT_EQ(0u, duplicates);
    EXPECT_EQ(size_t(kThreads * kLines), seen.size());
}

TEST_F(Log, TimestampedNaming)
{
    // The mode cannot be switched back, so it runs in a child process.
    std::string base = path("flumecast.log");
    // The child exits with 1 if the timestamped open fails or if numbered mode is still reported
    // afterwards. Its file still appears in the parent's directory.
    EXPECT_EXIT(
        {
            if (log_open_timestamped(base.c_str()) != 0 || log_get_numbered())
                exit(1);
            log_close();
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    std::vector<std::string> names = files();
    ASSERT_EQ(1u, names.size()) << ::testing::PrintToString(names);
    // The stamp (eight digits, an underscore, six digits) plus ".log" is appended after the whole
    // given name, including its own ".log".
    EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(flumecast\.log-\d{8}_\d{6}\.log)"))) << names[0];
}

} // namespace
