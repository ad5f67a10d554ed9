/*
 * Tests the configuration reader, which parses XML text from a buffer or a file into the global
 * g_srt_cfg. The result is a linked list of applications with their output rules, plus a separate
 * list of proxies keyed as application/suffix. Every read adds to that shared state, so each test
 * starts from a zeroed g_srt_cfg and frees both lists afterwards. Lookups then report which
 * applications exist and which video or audio settings apply to a stream name. The cases pin
 * clamping, truncation, defaults, first-match order and the refusal of malformed input.
 */
#include "server/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Each test starts from a cleared configuration and frees what it read.
class Config : public ::testing::Test {
protected:
    void SetUp() override { memset(&g_srt_cfg, 0, sizeof(g_srt_cfg)); }
    void TearDown() override
    {
        srt_cfg_free_apps();
        srt_proxy_free_all();
        memset(&g_srt_cfg, 0, sizeof(g_srt_cfg));
    }

    // Copies the text into a nul-terminated buffer and passes the length without the terminator.
    static int read(const std::string& text)
    {
        std::vector<char> buffer(text.begin(), text.end());
        buffer.push_back('\0');
        return srt_read_config_text(buffer.data(), static_cast<int>(text.size()));
    }

    // Returns the application names in list order.
    static std::vector<std::string> app_names()
    {
        std::vector<std::string> names;
        for (const SRT_APP* a = g_srt_cfg.applications; a != nullptr; a = a->next)
            names.push_back(a->name);
        return names;
    }
};

// The sample holds out-of-range and unknown values. The tests expect width -5, bitrate -1 and
// framerate -3 to become 0, six channels to become 2, opus to become AAC and mpeg2 to become
// H.264. They also expect the 41-character user to be cut to 31 and proxies without a suffix or
// url to be dropped.
const char kFull[] = R"(<?xml version="1.0"?>
<flumecast>
  <SERVERIP>127.0.0.1</SERVERIP>
  <serverport>9000</serverport>
  <ipv6_enable>3</ipv6_enable>
  <loop_nums>2</loop_nums>
  <log_enable>1</log_enable>
  <log_level>1</log_level>
  <application>
    <name>Live</name>
    <output>
      <url>*.mp4</url>
      <video><codec>H265</codec><width>-5</width><height>360</height><framerate>29.97</framerate><bitrate>800</bitrate></video>
      <audio><codec>opus</codec><samplerate>48000</samplerate><channels>6</channels><bitrate>-1</bitrate></audio>
    </output>
    <output>
      <url>screenlive</url>
      <video><codec>mpeg2</codec><framerate>-3</framerate></video>
    </output>
    <proxy>
      <suffix>cam1</suffix>
      <url>rtsp://127.0.0.1/stream</url>
      <user>someone-with-a-very-long-user-name-indeed</user>
      <pass>pw</pass>
      <transfer>multicast</transfer>
      <ondemand>1</ondemand>
      <output><video><codec>h264</codec><width>320</width></video></output>
    </proxy>
    <proxy><url>rtsp://nosuffix/</url></proxy>
    <proxy><suffix>nourl</suffix><url></url></proxy>
    <proxy><suffix>cam2</suffix><url>srt://127.0.0.1:9999</url><transfer>tcp-ish</transfer><output/></proxy>
  </application>
  <application><name>vod</name><proxy><suffix>x</suffix><url>rtmp://h/a</url><transfer>Udp</transfer></proxy></application>
  <log_level>3</log_level>
  <application><name>late</name></application>
</flumecast>
)";

TEST_F(Config, ReadsEveryElement)
{
    ASSERT_EQ(1, read(kFull));
    EXPECT_STREQ("127.0.0.1", g_srt_cfg.serverip);
    EXPECT_EQ(9000, g_srt_cfg.serverport);
    EXPECT_EQ(2, g_srt_cfg.loop_nums);
    EXPECT_EQ(1, g_srt_cfg.log_level) << "the first log_level element counts";
    // ipv6_enable 3 sets its flag because only the lowest bit is read, and log_enable 1 sets the
    // other flag.
    EXPECT_EQ(SRT_CFG_LOG_ENABLE | SRT_CFG_IPV6_ENABLE, g_srt_cfg.flags);
    EXPECT_EQ((std::vector<std::string>{"Live", "vod"}), app_names()) << "a run of applications ends at log_level";

    const SRT_OUTPUT* mp4 = g_srt_cfg.applications->outputs;
    ASSERT_NE(nullptr, mp4);
    EXPECT_STREQ("*.mp4", mp4->url);
    EXPECT_EQ(VIDEO_CODEC_H265, mp4->video.codec);
    EXPECT_EQ(0, mp4->video.width);
    EXPECT_EQ(360, mp4->video.height);
    // 29.97 is stored as 29, the whole frames per second.
    EXPECT_EQ(29.0, mp4->video.framerate);
    EXPECT_EQ(800, mp4->video.bitrate);
    EXPECT_EQ(AUDIO_CODEC_AAC, mp4->audio.codec);
    EXPECT_EQ(48000, mp4->audio.samplerate);
    EXPECT_EQ(2, mp4->audio.channels);
    EXPECT_EQ(0, mp4->audio.bitrate);
    const SRT_OUTPUT* screen = mp4->next;
    ASSERT_NE(nullptr, screen);
    EXPECT_EQ(VIDEO_CODEC_H264, screen->video.codec);
    EXPECT_EQ(0.0, screen->video.framerate);
    EXPECT_EQ(AUDIO_CODEC_NONE, screen->audio.codec);
    EXPECT_EQ(nullptr, screen->next);
}

TEST_F(Config, ReadsProxies)
{
    ASSERT_EQ(1, read(kFull));
    // Three of the five proxy elements are kept; the one without a suffix and the one with an
    // empty url are dropped.
    ASSERT_EQ(3, srt_proxy_count());
    SRT_PROXY* cam1 = srt_proxy_first();
    EXPECT_STREQ("Live/cam1", cam1->cfg.key);
    EXPECT_STREQ("rtsp://127.0.0.1/stream", cam1->cfg.url);
    EXPECT_STREQ("someone-with-a-very-long-user-n", cam1->cfg.user);
    EXPECT_EQ(31u, strlen(cam1->cfg.user));
    EXPECT_STREQ("pw", cam1->cfg.pass);
    EXPECT_EQ(PROXY_TRANSFER_MULTICAST, cam1->cfg.transfer);
    EXPECT_EQ(PROXY_FLAG_OUTPUT | PROXY_FLAG_ONDEMAND, cam1->cfg.flags);
    EXPECT_EQ(PROXY_OUTPUT_VIDEO, cam1->cfg.output_flags);
    EXPECT_EQ(VIDEO_CODEC_H264, cam1->cfg.output_video.codec);
    EXPECT_EQ(320, cam1->cfg.output_video.width);
    EXPECT_EQ(nullptr, cam1->proxy);

    SRT_PROXY* cam2 = cam1->next;
    ASSERT_NE(nullptr, cam2);
    EXPECT_STREQ("Live/cam2", cam2->cfg.key);
    EXPECT_EQ(PROXY_TRANSFER_TCP, cam2->cfg.transfer);
    EXPECT_EQ(PROXY_FLAG_OUTPUT, cam2->cfg.flags) << "an empty output element still marks the entry";
    EXPECT_EQ(0, cam2->cfg.output_flags);

    SRT_PROXY* vod = cam2->next;
    ASSERT_NE(nullptr, vod);
    EXPECT_STREQ("vod/x", vod->cfg.key);
    EXPECT_EQ(PROXY_TRANSFER_UDP, vod->cfg.transfer);
    EXPECT_EQ(0, vod->cfg.flags);

    EXPECT_EQ(cam2, srt_proxy_find("Live/cam2"));
    EXPECT_EQ(nullptr, srt_proxy_find("live/cam2")) << "keys compare case-sensitively";
    EXPECT_EQ(nullptr, srt_proxy_find("Live/nourl"));
    EXPECT_EQ(nullptr, srt_proxy_find(nullptr));
}

TEST_F(Config, RootOnlyGivesDefaults)
{
    // A root with no children gives one default application named myapp, found case-insensitively,
    // with no outputs or proxies.
    ASSERT_EQ(1, read("<cfg/>"));
    EXPECT_EQ(0, g_srt_cfg.serverport);
    EXPECT_EQ(0, g_srt_cfg.flags);
    EXPECT_EQ((std::vector<std::string>{"myapp"}), app_names());
    EXPECT_EQ(nullptr, g_srt_cfg.applications->outputs);
    EXPECT_EQ(0, srt_proxy_count());
    EXPECT_EQ(1, srt_cfg_is_app("MYAPP"));
}

TEST_F(Config, NumbersAreLenientAndHeldToRange)
{
    struct Case { const char* text; int32_t port; };
    const Case cases[] = {
        {"  42abc", 42},     {"abc", 0},     {"-7", -7},
        {"99999999999999999999", INT32_MAX}, {"4294975376", INT32_MAX}, {"-99999999999", INT32_MIN},
    };
    // Leading spaces are skipped, trailing text is ignored, and values beyond int32 clamp to its
    // ends. 4294975376 is 2^32 + 8080, so it clamps to INT32_MAX instead of wrapping to 8080.
    for (const Case& c : cases) {
        // Each case reads into a cleared configuration and frees its applications, since every
        // read adds to the list.
        memset(&g_srt_cfg, 0, sizeof(g_srt_cfg));
        ASSERT_EQ(1, read(std::string("<c><serverport>") + c.text + "</serverport></c>")) << c.text;
        EXPECT_EQ(c.port, g_srt_cfg.serverport) << c.text;
        srt_cfg_free_apps();
    }
    memset(&g_srt_cfg, 0, sizeof(g_srt_cfg));
    ASSERT_EQ(1, read("<c><serverport></serverport><log_enable>2</log_enable></c>"));
    EXPECT_EQ(0, g_srt_cfg.serverport) << "an empty element leaves the default";
    EXPECT_EQ(0, g_srt_cfg.flags & SRT_CFG_LOG_ENABLE) << "only the lowest bit counts";
}

TEST_F(Config, OutputRuleLookup)
{
    ASSERT_EQ(1, read(kFull));
    struct Case { const char* app; const char* name; int found; int32_t video_codec; int32_t height; };
    const Case cases[] = {
        {"live", "a.mp4", 1, VIDEO_CODEC_H265, 360},
        {"LIVE", "dir/b.mp4", 1, VIDEO_CODEC_H265, 360},
        {"live", "a.mp4?ve=h265", 0, 0, 0},
        {"live", ".mp4", 0, 0, 0},
        {"live", "screenlive+audiodevice", 1, VIDEO_CODEC_H264, 0},
        {"live", "ScreenLive", 0, 0, 0},
        {"vod", "a.mp4", 0, 0, 0},
        {"nosuch", "a.mp4", 0, 0, 0},
    };
    // Application names match case-insensitively and stream names case-sensitively. *.mp4 matches
    // names with or without a directory, but not .mp4 alone or a name followed by a query.
    // screenlive matches screenlive+audiodevice. The width is preset to -1 to show that the whole
    // stored record is copied over it.
    for (const Case& c : cases) {
        VIDEO_FMT video = {};
        video.width = -1;
        EXPECT_EQ(c.found, srt_cfg_get_video_fmt(c.app, c.name, &video)) << c.app << "/" << c.name;
        if (c.found) {
            EXPECT_EQ(c.video_codec, video.codec) << c.app << "/" << c.name;
            EXPECT_EQ(c.height, video.height) << c.app << "/" << c.name;
            EXPECT_EQ(0, video.width) << "the whole record is copied";
        }
    }
    AUDIO_FMT audio = {};
    EXPECT_EQ(1, srt_cfg_get_audio_fmt("live", "screenlive", &audio));
    EXPECT_EQ(AUDIO_CODEC_NONE, audio.codec) << "the first match wins even without an audio block";
    // A null output pointer or a null application gives 0.
    EXPECT_EQ(0, srt_cfg_get_audio_fmt("live", "a.mp4", nullptr));
    EXPECT_EQ(0, srt_cfg_get_video_fmt(nullptr, "a.mp4", nullptr));
}

TEST_F(Config, EmptyRuleShadowsLaterRules)
{
    // The empty-url rule comes first and matches x.mp4, so its width of 1 wins over the *.mp4
    // rule.
    ASSERT_EQ(1, read("<c><application><name>a</name>"
                      "<output><url></url><video><width>1</width></video></output>"
                      "<output><url>*.mp4</url><video><width>2</width></video></output>"
                      "</application></c>"));
    VIDEO_FMT video = {};
    EXPECT_EQ(1, srt_cfg_get_video_fmt("a", "x.mp4", &video));
    EXPECT_EQ(1, video.width);
}

TEST_F(Config, ApplicationCheck)
{
    ASSERT_EQ(1, read(kFull));
    EXPECT_EQ(1, srt_cfg_is_app("live"));
    EXPECT_EQ(1, srt_cfg_is_app("VOD"));
    // late follows the second log_level element, so it was never read.
    EXPECT_EQ(0, srt_cfg_is_app("late"));
    EXPECT_EQ(0, srt_cfg_is_app(""));
    EXPECT_EQ(0, srt_cfg_is_app(nullptr));
}

TEST_F(Config, LongTextsAreCut)
{
    std::string app(100, 'a');
    std::string suffix(300, 's');
    ASSERT_EQ(1, read("<c><application><name>" + app + "</name><proxy><suffix>" + suffix +
                      "</suffix><url>u</url></proxy></application></c>"));
    // Names are cut to 63 characters and the key to 255, which is 63 characters, then '/', then
    // 191 characters of the suffix.
    EXPECT_EQ(std::string(63, 'a'), app_names().at(0));
    ASSERT_EQ(1, srt_proxy_count());
    std::string key = srt_proxy_first()->cfg.key;
    EXPECT_EQ(255u, key.size());
    EXPECT_EQ(std::string(63, 'a') + "/" + std::string(191, 's'), key);
}

TEST_F(Config, BadInputFails)
{
    struct Case { const char* name; std::string text; };
    const Case cases[] = {
        {"unclosed", "<c><application>"},
        {"binary", std::string("\x00\x01\x02\xff<\x00", 6)},
        {"no element", "   "},
        {"nested deeper than the reader allows", [] {
             std::string s;
             // 800000 nested elements, which the reader must refuse by returning 0.
             for (int i = 0; i < 800000; i++)
                 s += "<application>";
             return s;
         }()},
    };
    // Each bad text must return 0 and leave no applications or proxies half-built.
    for (const Case& c : cases) {
        EXPECT_EQ(0, read(c.text)) << c.name;
        EXPECT_EQ(nullptr, g_srt_cfg.applications) << c.name;
        EXPECT_EQ(0, srt_proxy_count()) << c.name;
    }
    // A null text fails even with a nonzero length.
    EXPECT_EQ(0, srt_read_config_text(nullptr, 5));
}

TEST_F(Config, ManySiblingsReadInLinearTime)
{
    std::string text = "<c>";
    // 20000 applications, each with one proxy, must all be kept, and the last key must still be
    // found.
    for (int i = 0; i < 20000; i++)
        text += "<application><name>a" + std::to_string(i) + "</name><proxy><suffix>p</suffix><url>u</url></proxy></application>";
    text += "</c>";
    ASSERT_EQ(1, read(text));
    EXPECT_EQ(20000u, app_names().size());
    EXPECT_EQ(20000, srt_proxy_count());
    EXPECT_STREQ("a19999/p", srt_proxy_find("a19999/p")->cfg.key);
}

class ConfigFile : public Config {
protected:
    void SetUp() override
    {
        Config::SetUp();
        // mkdtemp replaces the Xs with a unique suffix, giving each test its own directory.
        char dir[] = "/tmp/flumecfg.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        dir_ = dir;
    }
    void TearDown() override
    {
        // The file is removed first because rmdir removes only an empty directory.
        unlink(path().c_str());
        rmdir(dir_.c_str());
        Config::TearDown();
    }
    std::string path() const { return dir_ + "/flumecast.cfg"; }
    // Binary mode writes the text byte for byte.
    void write(const std::string& text) const { std::ofstream(path(), std::ios::binary) << text; }

    std::string dir_;
};

TEST_F(ConfigFile, ReadsFromFile)
{
    write(kFull);
    ASSERT_EQ(1, srt_read_config(path().c_str()));
    EXPECT_EQ(9000, g_srt_cfg.serverport);
    EXPECT_EQ(3, srt_proxy_count());
}

TEST_F(ConfigFile, DefaultNameIsUsedForEmptyPath)
{
    write("<c><serverport>1234</serverport></c>");
    char old_dir[4096];
    ASSERT_NE(nullptr, getcwd(old_dir, sizeof(old_dir)));
    ASSERT_EQ(0, chdir(dir_.c_str()));
    // With an empty or null path the reader opens a default name in the working directory. The
    // only file there is flumecast.cfg, and port 1234 is read from it.
    int empty = srt_read_config("");
    int null_path = srt_read_config(nullptr);
    // The results are kept in locals so the working directory is restored before anything is
    // checked.
    ASSERT_EQ(0, chdir(old_dir));
    EXPECT_EQ(1, empty);
    EXPECT_EQ(1, null_path);
    EXPECT_EQ(1234, g_srt_cfg.serverport);
}

TEST_F(ConfigFile, MissingEmptyOrUnreadableFileFails)
{
    EXPECT_EQ(0, srt_read_config(path().c_str())) << "missing";
    write("");
    EXPECT_EQ(0, srt_read_config(path().c_str())) << "empty";
    // A directory path fails too.
    EXPECT_EQ(0, srt_read_config(dir_.c_str())) << "a directory";
    write("<c><application>");
    EXPECT_EQ(0, srt_read_config(path().c_str())) << "malformed";
    // Failed reads leave no applications behind.
    EXPECT_EQ(nullptr, g_srt_cfg.applications);
}

} // namespace
