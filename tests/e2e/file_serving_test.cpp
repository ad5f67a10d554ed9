// Files served to real players: ffprobe, ffmpeg, srt-live-transmit and a
// libsrt caller that checks the transport stream itself.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "support/process.h"
#include "support/server_harness.h"
#include "support/srt_reader.h"
#include "support/ts_checker.h"

namespace {

// Four seconds of 320x240 H.264 at 25 frames per second, with a key frame every 25 frames and AAC
// audio. Four seconds at 25 fps gives the 100 frames that FfmpegDecodesEveryFrameAtTheMediaRate
// expects.
constexpr char kH264Mp4[] = "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=44100 -t 4 "
                            "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -shortest";

// The media is made once per suite in a directory whose name media_dir_ holds from SetUpTestSuite
// to TearDownTestSuite. Each test copies the file into its own server's directory through start().
class FileServing : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        media_dir_ = new std::string(make_temp_dir());
        ASSERT_TRUE(make_media(*media_dir_, kH264Mp4, "h264.mp4"));
    }
    static void TearDownTestSuite()
    {
        remove_tree(*media_dir_);
        delete media_dir_;
    }

    void start(const ServerOptions& options = ServerOptions())
    {
        // The copy comes before server_.start, so h264.mp4 is in place before any viewer connects.
        ASSERT_TRUE(run_command({"cp", *media_dir_ + "/h264.mp4", server_.dir()}, 30).status == 0);
        ASSERT_TRUE(server_.start(options)) << server_.banner();
    }

    // The server keeps a viewer connected after the file ends, so FFmpeg's
    // readers stop on their receive timeout.
    std::string ff_url(const std::string& sid) { return server_.url(sid) + "&timeout=3000000"; }

    // csv=p=0 prints only the values, separated by commas, which is the form of expected strings
    // such as h264,320,240.
    CommandResult probe(const std::string& sid, const std::string& entries = "stream=codec_name,width,height")
    {
        return run_command({"ffprobe", "-v", "error", "-show_entries", entries, "-of", "csv=p=0", ff_url(sid)}, 60);
    }

    static std::string* media_dir_;
    ServerHarness server_;
};

std::string* FileServing::media_dir_ = nullptr;

// Counts occurrences rather than lines. The search resumes one byte after each hit, so a line
// holding the word twice counts 2.
int count_lines_with(const std::string& text, const std::string& word)
{
    int count = 0;
    for (size_t pos = text.find(word); pos != std::string::npos; pos = text.find(word, pos + 1))
        ++count;
    return count;
}

// The five files are made in the server's directory after it starts and are requested as myapp/
// plus the file name. This covers mp4, ts and avi containers and three codecs.
TEST_F(FileServing, ProbesShowCodecAndSize)
{
    struct Case {
        const char* args;
        const char* file;
        const char* expected;
    } cases[] = {
        {"-f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p", "a.mp4",
         "h264,320,240"},
        {"-f lavfi -i testsrc=size=352x288:rate=25 -t 2 -c:v libx265 -preset ultrafast -x265-params log-level=none "
         "-pix_fmt yuv420p", "b.mp4", "hevc,352,288"},
        {"-f lavfi -i testsrc=size=176x144:rate=25 -t 2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -f mpegts",
         "c.ts", "h264,176,144"},
        {"-f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v mpeg4", "d.avi", "mpeg4,320,240"},
        {"-f lavfi -i testsrc=size=208x160:rate=25 -t 2 -c:v mpeg4", "e.mp4", "mpeg4,208,160"},
    };
    start();
    for (const Case& c : cases)
        ASSERT_TRUE(make_media(server_.dir(), c.args, c.file)) << c.file;
    for (const Case& c : cases) {
        CommandResult r = probe(std::string("myapp/") + c.file);
        EXPECT_EQ(0, r.status) << c.file << ": " << r.output;
        EXPECT_NE(std::string::npos, r.output.find(c.expected)) << c.file << ": " << r.output;
    }
    EXPECT_EQ(0, server_.stop());
}

TEST_F(FileServing, FfmpegDecodesEveryFrameAtTheMediaRate)
{
    start();
    auto begin = std::chrono::steady_clock::now();
    CommandResult r = run_command({"ffmpeg", "-v", "error", "-i", ff_url("myapp/h264.mp4"), "-map", "0:v",
                                   "-f", "null", "-", "-progress", "pipe:1", "-nostats"}, 120);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // Searching for "rror" catches both Error and error. On failure only the last 600 characters
    // of the progress output are shown.
    EXPECT_EQ(std::string::npos, r.output.find("rror")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("frame=100\n")) << r.output.substr(r.output.size() > 600 ? r.output.size() - 600 : 0);
    // Four seconds of media are paced, not sent in a burst.
    EXPECT_GT(seconds, 3.0);
    EXPECT_EQ(0, server_.stop());
}

// one.mp4 lasts one second at 25 fps, so loop_nums 3 gives three plays and frame=75.
TEST_F(FileServing, LoopNumsPlaysTheFileAgain)
{
    ServerOptions options;
    options.loop_nums = 3;
    start(options);
    ASSERT_TRUE(make_media(server_.dir(), "-f lavfi -i testsrc=size=160x120:rate=25 -t 1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p", "one.mp4"));
    CommandResult r = run_command({"ffmpeg", "-v", "error", "-i", ff_url("myapp/one.mp4"), "-f", "null", "-",
                                   "-progress", "pipe:1", "-nostats"}, 120);
    EXPECT_NE(std::string::npos, r.output.find("frame=75\n")) << r.output.substr(r.output.size() > 600 ? r.output.size() - 600 : 0);
    EXPECT_EQ(0, server_.stop());
}

TEST_F(FileServing, SrtLiveTransmitReadsTheStream)
{
    start();
    std::string out = server_.dir() + "/slt.ts";
    // srt-live-transmit's stdout is redirected into slt.ts. Its exit status is not checked; only
    // the captured file is probed.
    run_command({"sh", "-c", "srt-live-transmit -q '" + server_.url("myapp/h264.mp4") + "' file://con > " + out}, 8);
    CommandResult r = run_command({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width", "-of", "csv=p=0", out}, 60);
    EXPECT_NE(std::string::npos, r.output.find("h264,320")) << r.output;
    EXPECT_EQ(0, server_.stop());
}

TEST_F(FileServing, FifthViewerIsRefusedAndFourKeepPlaying)
{
    ServerOptions options;
    // loop_nums 100 keeps the file playing for the whole test, so the four viewers always have
    // data to read.
    options.loop_nums = 100;
    start(options);
    std::vector<std::unique_ptr<SrtViewer>> viewers;
    for (int i = 0; i < 4; ++i) {
        viewers.push_back(std::make_unique<SrtViewer>("127.0.0.1", server_.port(), "myapp/h264.mp4"));
        ASSERT_TRUE(viewers.back()->connected()) << i;
    }
    // The fifth viewer connects only after the server has logged four new users, so it is
    // certainly the fifth.
    ASSERT_TRUE(wait_until([&] { return count_lines_with(server_.log(), "new user from") == 4; }, 30)) << server_.log();
    SrtViewer fifth("127.0.0.1", server_.port(), "myapp/h264.mp4");
    EXPECT_TRUE(fifth.closed_by_server(20));
    EXPECT_TRUE(server_.log_contains("srt_sua_get_idle_sua return NULL, close cfd(", 20)) << server_.log();
    for (auto& v : viewers)
        EXPECT_GT(v->read_for(1000), 0);
    // Closing one viewer frees a slot. New viewers are tried until one reads data, which gives the
    // server time to notice the close.
    viewers[0]->close();
    ASSERT_TRUE(wait_until([&] {
        SrtViewer next("127.0.0.1", server_.port(), "myapp/h264.mp4");
        return next.read_for(1500) > 0;
    }, 30));
    // Stopping with four viewers still playing.
    SrtViewer another("127.0.0.1", server_.port(), "myapp/h264.mp4");
    EXPECT_EQ(0, server_.stop());
}

// Each bad stream id must be closed and logged, and afterwards a good viewer must still get data.
// The bad ids lack the app/name form, are 511 characters long, hold raw bytes, name another app or
// a missing file, or name paths outside the folder or with protocol prefixes.
TEST_F(FileServing, BadStreamIdsAreClosedAndServingGoesOn)
{
    start();
    struct Case {
        std::string sid;
        const char* log;
    } cases[] = {
        {"noslash", "is not as app/name"},
        {std::string(511, 'x'), "is not as app/name"},
        {std::string("myapp/\x01\x02\xff.mp4", 13), "srt_media_init failed"},
        {"otherapp/h264.mp4", "srt_media_init failed"},
        {"myapp/missing.mp4", "srt_media_init failed"},
        {"myapp//etc/passwd", "refused"},
        {"myapp/../h264.mp4", "refused"},
        {"myapp/a/../../h264.mp4", "refused"},
        {"myapp/concat:h264.mp4|h264.mp4", "refused"},
        {"myapp/pipe:0", "refused"},
        {"myapp/file:h264.mp4", "refused"},
        {"myapp/http://127.0.0.1:1/x.mp4", "refused"},
        {"myapp/screenlive", "srt_media_init failed"},
    };
    // The raw-byte id is built with length 13 so all of it is sent: myapp/ (6 bytes), three raw
    // bytes and .mp4 (4 bytes).
    for (const Case& c : cases) {
        SrtViewer viewer("127.0.0.1", server_.port(), c.sid);
        EXPECT_TRUE(viewer.closed_by_server(20)) << c.sid;
        EXPECT_TRUE(server_.log_contains(c.log, 20)) << c.sid;
    }
    SrtViewer good("127.0.0.1", server_.port(), "myapp/h264.mp4");
    EXPECT_GT(good.read_for(2000), 0);
    EXPECT_EQ(0, server_.stop());
}

TEST_F(FileServing, SubfoldersAndTheEmptyStreamIdPlay)
{
    start();
    // A copy in subfolder a and a copy named test.mp4 are made after the server starts. The
    // subfolder id and the empty id must each deliver at least 50000 bytes.
    run_command({"mkdir", "-p", server_.dir() + "/a"}, 10);
    run_command({"cp", server_.dir() + "/h264.mp4", server_.dir() + "/a/b.mp4"}, 10);
    run_command({"cp", server_.dir() + "/h264.mp4", server_.dir() + "/test.mp4"}, 10);
    for (const char* sid : {"myapp/a/b.mp4", ""}) {
        SrtCapture c = srt_capture("127.0.0.1", server_.port(), sid, 20, 50000);
        EXPECT_GE(c.bytes(), 50000u) << sid;
    }
    EXPECT_EQ(0, server_.stop());
}

TEST_F(FileServing, ViewerLeavingWhileTheReaderWaitsLeavesNothingHanging)
{
    start();
    // Six viewers connect one after another, and each is destroyed at the end of its turn without
    // ever reading. A seventh viewer must still receive data.
    for (int i = 0; i < 6; ++i) {
        SrtViewer viewer("127.0.0.1", server_.port(), "myapp/h264.mp4");
        ASSERT_TRUE(viewer.connected());
        // Read nothing: the file reader fills its queue and waits.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    SrtViewer last("127.0.0.1", server_.port(), "myapp/h264.mp4");
    EXPECT_GT(last.read_for(2000), 0);
    EXPECT_EQ(0, server_.stop());
}

TEST_F(FileServing, Ipv6Loopback)
{
    ServerOptions options;
    options.serverip = "::1";
    options.ipv6 = 1;
    start(options);
    // The banner shows the IPv6 address in brackets, followed by the port.
    EXPECT_NE(std::string::npos, server_.banner().find("srt://[::1]:" + std::to_string(server_.port())));
    SrtCapture c = srt_capture("::1", server_.port(), "myapp/h264.mp4", 20, 20000);
    EXPECT_GE(c.bytes(), 20000u);
    EXPECT_EQ(0, server_.stop());
}

} // namespace

namespace {

// The stream as sent, message by message: tables, counters, PES headers, and
// 1316-byte messages except where a frame ends.
TEST_F(FileServing, TransportStreamIsValid)
{
    // Each message is fed to TsChecker in arrival order, and the first rejected message stops the
    // test with the checker's error.
    start();
    SrtCapture c = srt_capture("127.0.0.1", server_.port(), "myapp/h264.mp4", 30, 400000);
    ASSERT_TRUE(c.connected);
    ASSERT_GT(c.messages.size(), 10u);
    TsChecker checker;
    for (const auto& m : c.messages)
        ASSERT_TRUE(checker.feed(m.data(), m.size())) << checker.error();
    // The tables arrive once each. The streams are H.264 video on 0x100 and AAC audio on 0x101, in
    // that order.
    EXPECT_EQ(1, checker.pat_count);
    EXPECT_EQ(1, checker.pmt_count);
    ASSERT_EQ(2u, checker.streams.size());
    EXPECT_EQ(0x1B, checker.streams[0].stream_type);
    EXPECT_EQ(0x100, checker.streams[0].pid);
    EXPECT_EQ(0x0F, checker.streams[1].stream_type);
    EXPECT_EQ(0x101, checker.streams[1].pid);
    int video_pes = 0;
    for (const TsPes& p : checker.pes) {
        if (p.pid != 0x100)
            continue;
        ++video_pes;
        // Each video PES payload must open with a three-byte (00 00 01) or four-byte (00 00 00 01)
        // start code.
        ASSERT_GE(p.payload.size(), 4u);
        EXPECT_TRUE(p.payload[0] == 0 && p.payload[1] == 0 && (p.payload[2] == 1 || (p.payload[2] == 0 && p.payload[3] == 1)))
            << "PES " << video_pes << " does not start with a start code";
    }
    // More than five video PES must be seen, so the start-code check covers several frames.
    EXPECT_GT(video_pes, 5);
    EXPECT_EQ(0, server_.stop());
}

} // namespace
