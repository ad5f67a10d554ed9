/*
 * Tests the session layer: parsing a stream id into application, name and publisher role, the
 * fixed pool of session records with its free list and used list, and starting and stopping a
 * session's media main thread. The pool tests run in the SessionPool fixture. It initialises the
 * process-wide pool and checks afterwards that every record is idle again.
 */
#include "server/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/log_capture.h"
#include "base/sys_os.h"
#include "server/config.h"

// Stands in for the media pipeline's main thread where that is not linked: it
// runs until the running flag is cleared, or ends at once for a session named
// "quick", and clears its handle as its last act like the real one.

namespace {

struct SidCase {
    std::string sid;
    bool ok;
    std::string app;
    std::string name;
    bool publisher;
};

TEST(SessionSid, Grammar)
{
    const std::string long_app(150, 'a');
    const std::string long_name(400, 'n');
    const std::string full(511, 'x');
    // The cases fix the grammar. The app is the text before the first slash and the name is the
    // rest. A comma starts key=value parameters split by ',', '&' or ';'. The key m is
    // case-sensitive, but the exact word publish matches in any case, with spaces and quotes
    // allowed. A slash after the first comma does not count. The app is cut to 99 bytes, the name
    // to 255 and the whole id to 512, and all other bytes pass through.
    const SidCase cases[] = {
        {"live/cam1", true, "live", "cam1", false},
        {"live/cam1,m=publish", true, "live", "cam1", true},
        {"live/cam1,m=PUBLISH", true, "live", "cam1", true},
        {"live/cam1,m=Publish", true, "live", "cam1", true},
        {"live/cam1,m = \"publish\"", true, "live", "cam1", true},
        {"live/cam1,x=1&m=publish", true, "live", "cam1", true},
        {"live/cam1,x=1;m=publish", true, "live", "cam1", true},
        {"live/cam1,x=1", true, "live", "cam1", false},
        {"live/cam1,m=play", true, "live", "cam1", false},
        {"live/cam1,m=publisher", true, "live", "cam1", false},
        {"live/cam1,M=publish", true, "live", "cam1", false},
        {"live/a/b.mp4", true, "live", "a/b.mp4", false},
        {"live/cam?w=640&h=360", true, "live", "cam?w=640&h=360", false},
        {"live/my file+x=1", true, "live", "my file+x=1", false},
        {"#!::r=live/cam1", true, "#!::r=live", "cam1", false},
        {"#!::u=admin,r=live/cam1", false, "", "", false},
        {"/name", true, "", "name", false},
        {"live/", true, "live", "", false},
        {"abc", false, "", "", false},
        {"abc,m=publish", false, "", "", true},
        {"abc,x=live/cam1", false, "", "", false},
        {long_app + "/" + long_name, true, long_app.substr(0, 99), long_name.substr(0, 255), false},
        {"a/" + full, true, "a", full.substr(0, 255), false},
        {full.substr(0, 505) + "/name", true, full.substr(0, 99), "name", false},
        {full + "/name", true, full.substr(0, 99), "", false}, // cut at 512 bytes, just after the slash
        {std::string("\x01\xff/\x80\x7f\x1b", 6), true, "\x01\xff", "\x80\x7f\x1b", false},
    };
    for (const SidCase& c : cases) {
        SCOPED_TRACE("sid '" + c.sid + "'");
        SRT_SUA sua{};
        EXPECT_EQ(c.ok, srt_parse_sid(&sua, c.sid.c_str()));
        // A refused id is not checked further, so its role and names are not compared.
        if (!c.ok)
            continue;
        EXPECT_EQ(c.publisher, (sua.role_flags & SUA_ROLE_PUBLISHER) != 0);
        EXPECT_EQ(c.app, sua.app);
        EXPECT_EQ(c.name, sua.name);
    }
}

TEST(SessionSid, OnlyTheFirst512BytesCount)
{
    SRT_SUA sua{};
    std::string sid = std::string(520, 'x') + "/name"; // the slash lies beyond what libsrt hands over
    EXPECT_FALSE(srt_parse_sid(&sua, sid.c_str()));
    // A null id or a null session is refused as well.
    EXPECT_FALSE(srt_parse_sid(&sua, nullptr));
    EXPECT_FALSE(srt_parse_sid(nullptr, "live/cam1"));
}

TEST(SessionSid, EmptyIdPlaysTestFileOfTheFirstApplication)
{
    // With an empty id, the app is the first configured application's name, or myapp when none is
    // configured, and the name is test.mp4. The global application list is restored afterwards.
    SRT_APP second{nullptr, "other", nullptr};
    SRT_APP first{&second, "live", nullptr};
    struct Case {
        SRT_APP* apps;
        const char* app;
    };
    const Case cases[] = {{&first, "live"}, {nullptr, "myapp"}};
    SRT_APP* saved = g_srt_cfg.applications;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.app);
        g_srt_cfg.applications = c.apps;
        SRT_SUA sua{};
        EXPECT_TRUE(srt_parse_sid(&sua, ""));
        EXPECT_STREQ(c.app, sua.app);
        EXPECT_STREQ("test.mp4", sua.name);
        EXPECT_EQ(0, sua.role_flags);
    }
    g_srt_cfg.applications = saved;
}

TEST(SessionSid, LogsTheIdAndTheRefusal)
{
    LogCapture log;
    SRT_SUA sua{};
    EXPECT_FALSE(srt_parse_sid(&sua, "abc"));
    // Both log lines end in CRLF: one gives the received id, the other the reason for refusal.
    EXPECT_TRUE(log.contains("srt_parse_sid, sid=abc\r\n")) << log.text();
    EXPECT_TRUE(log.contains("srt_parse_sid, sid='abc' is not as app/name\r\n")) << log.text();
}

// Every test leaves the process-wide pool with all units idle.
class SessionPool : public ::testing::Test {
protected:
    // srt_sua_init runs before every test. TearDown frees whatever take handed out and then
    // requires the used count to be back at 0.
    void SetUp() override { ASSERT_TRUE(srt_sua_init()); }
    void TearDown() override
    {
        for (SRT_SUA* sua : taken_)
            srt_sua_free(sua);
        EXPECT_EQ(0, srt_sua_used_count());
    }
    SRT_SUA* take()
    {
        SRT_SUA* sua = srt_sua_get_idle_sua();
        if (sua)
            taken_.push_back(sua);
        return sua;
    }
    void give_back(SRT_SUA* sua)
    {
        srt_sua_free(sua);
        taken_.erase(std::find(taken_.begin(), taken_.end(), sua));
    }
    std::vector<SRT_SUA*> taken_;
};

TEST_F(SessionPool, FourUnitsThenNoneAndTheLastFreedComesBackFirst)
{
    SRT_SUA* units[4];
    for (int i = 0; i < 4; i++) {
        units[i] = take();
        ASSERT_NE(nullptr, units[i]) << "unit " << i;
        // The pool has four records, handed out in index order on a fresh pool. A fifth request
        // logs and returns null.
        EXPECT_EQ(units[i], srt_sua_get_by_index(i)) << "free list starts in index order";
    }
    {
        LogCapture log;
        EXPECT_EQ(nullptr, take());
        EXPECT_TRUE(log.contains("srt_sua_get_idle_sua, don't have idle sua!!!\r\n")) << log.text();
    }
    // Freed records come back last in, first out: freeing 1 then 3 gives 3 back first.
    give_back(units[1]);
    give_back(units[3]);
    EXPECT_EQ(units[3], take());
    EXPECT_EQ(units[1], take());
    EXPECT_EQ(nullptr, take());
}

TEST_F(SessionPool, UnitsAreClearedBothWays)
{
    SRT_SUA* sua = take();
    ASSERT_NE(nullptr, sua);
    sua->sock = 42;
    snprintf(sua->name, sizeof sua->name, "%s", "left over");
    sua->video_cc = 9;
    give_back(sua);
    // The record is all zero bytes both after it is freed and after it is taken again.
    std::vector<uint8_t> zeros(sizeof(SRT_SUA), 0);
    EXPECT_EQ(0, memcmp(zeros.data(), sua, sizeof(SRT_SUA))) << "cleared when returned";
    SRT_SUA* again = take();
    ASSERT_EQ(sua, again);
    EXPECT_EQ(0, memcmp(zeros.data(), again, sizeof(SRT_SUA)));
}

TEST_F(SessionPool, UsedListFindsSessionsBySocket)
{
    SRT_SUA* a = take();
    SRT_SUA* b = take();
    SRT_SUA* refused = take();
    ASSERT_TRUE(a && b && refused);
    a->sock = 11;
    b->sock = 22;
    // Only records passed to srt_sua_set_used join the used list and get SUA_STATE_USED, and
    // srt_sua_lookup finds them by socket. Freeing one removes it from the list. Freeing a record
    // that never joined leaves the count alone.
    srt_sua_set_used(a);
    srt_sua_set_used(b);
    EXPECT_EQ(2, srt_sua_used_count());
    EXPECT_TRUE(a->state_flags & SUA_STATE_USED);
    EXPECT_EQ(a, srt_sua_lookup(11));
    EXPECT_EQ(b, srt_sua_lookup(22));
    EXPECT_EQ(nullptr, srt_sua_lookup(33));
    give_back(refused); // never joined the used list
    EXPECT_EQ(2, srt_sua_used_count());
    give_back(a);
    EXPECT_EQ(1, srt_sua_used_count());
    EXPECT_EQ(nullptr, srt_sua_lookup(11));
    EXPECT_EQ(b, srt_sua_lookup(22));
}

TEST_F(SessionPool, ForeignPointersAndIndexesAreRefused)
{
    SRT_SUA outside{};
    outside.sock = 7;
    // Freeing a record outside the pool, or null, changes nothing, and indexes outside 0 to 3
    // return null.
    srt_sua_free(&outside);
    srt_sua_free(nullptr);
    srt_sua_set_used(nullptr);
    EXPECT_EQ(7, outside.sock) << "a record outside the pool is left alone";
    const int indexes[] = {-1, 4, 1000};
    for (int index : indexes)
        EXPECT_EQ(nullptr, srt_sua_get_by_index(index)) << "index " << index;
    for (int i = 0; i < 4; i++)
        EXPECT_NE(nullptr, take());
    EXPECT_EQ(nullptr, take()) << "the refused record did not join the pool";
}

TEST_F(SessionPool, StartRunsTheMainThreadAndStopWaitsForIt)
{
    const char* names[] = {"waits", "quick"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        SRT_SUA* sua = take();
        ASSERT_NE(nullptr, sua);
        snprintf(sua->name, sizeof sua->name, "%s", name);
        // srt_media_start sets the running flag. srt_media_stop clears it and returns only once
        // the main thread handle is 0. This holds both for a thread that waits for the flag and
        // for one that ends by itself.
        EXPECT_TRUE(srt_media_start(sua));
        EXPECT_TRUE(__atomic_load_n(&sua->state_flags, __ATOMIC_ACQUIRE) & SUA_STATE_RUNNING);
        srt_media_stop(sua);
        EXPECT_FALSE(sua->state_flags & SUA_STATE_RUNNING);
        EXPECT_EQ(0u, sua->main_thread);
        give_back(sua);
    }
    SRT_SUA publisher{};
    publisher.state_flags = SUA_STATE_RUNNING;
    // On a session with no main thread, stop clears the state flags without waiting. Null
    // arguments are refused.
    srt_media_stop(&publisher); // no main thread: returns at once
    EXPECT_EQ(0, publisher.state_flags);
    EXPECT_FALSE(srt_media_start(nullptr));
    srt_media_stop(nullptr);
}

} // namespace
