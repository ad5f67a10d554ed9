// Streams published over SRT by real publishers (ffmpeg, srt-live-transmit)
// and by a libsrt caller sending bad data, watched by ffprobe, ffmpeg,
// GStreamer and a libsrt caller that checks the transport stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>

#include "base/bitstream.h"
#include "support/process.h"
#include "support/server_harness.h"
#include "support/srt_reader.h"
#include "support/ts_checker.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Four seconds of 320x240 video at 25 fps with a key frame every 25 frames, plus stereo AAC sine
// audio at 44100 Hz. These match the aac,44100,2 probe in PlayersDecodeVideoAndAudio.
constexpr char kSources[] = "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=44100 -t 4 "
                            "-pix_fmt yuv420p -g 25 -c:a aac -ac 2 -shortest";

// Every test gets a fresh server in SetUp. Publishers started through publish are recorded in
// publishers_, so TearDown stops them whatever the test did, before stopping the server and
// checking its exit code.
class Publish : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        media_ = new std::string(make_temp_dir());
        const std::string common = std::string(kSources) + " ";
        ASSERT_TRUE(make_media(*media_, common + "-c:v libx264 -preset ultrafast", "h264.mp4"));
        // open-gop=0 keeps the H.265 key frames closed, and x265's own log output is switched off.
        ASSERT_TRUE(make_media(*media_, common + "-c:v libx265 -preset ultrafast -x265-params log-level=none:open-gop=0",
                               "h265.mp4"));
        // The same kind of content as MPEG-TS, piped through srt-live-transmit in
        // SrtLiveTransmitPublishesAndGstreamerPlays.
        ASSERT_TRUE(make_media(*media_, common + "-c:v libx264 -preset ultrafast -f mpegts", "h264.ts"));
        // About 8 Mbit/s, to fill a stalled viewer's buffers quickly.
        ASSERT_TRUE(make_media(*media_, "-f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine -t 4 "
                                        "-pix_fmt yuv420p -c:v libx264 -preset ultrafast -g 25 -b:v 8M "
                                        "-minrate 8M -maxrate 8M -bufsize 1M -c:a aac -shortest", "fast.mp4"));
    }
    static void TearDownTestSuite()
    {
        remove_tree(*media_);
        delete media_;
    }

    void SetUp() override { ASSERT_TRUE(server_.start()) << server_.banner(); }

    void TearDown() override
    {
        for (pid_t pid : publishers_)
            stop_process(pid, 5);
        EXPECT_EQ(0, server_.stop());
    }

    // "cam1" becomes the URL for myapp/cam1,m=publish. The viewer URL for the same key has no
    // suffix.
    std::string publish_url(const std::string& name) { return server_.url("myapp/" + name + ",m=publish"); }

    // ffmpeg sends the file at its own rate, over and over, until stopped.
    pid_t publish(const std::string& file, const std::string& name)
    {
        // -c copy relays the coded frames unchanged into MPEG-TS, so the server receives exactly
        // the H.264 or H.265 units stored in the file.
        pid_t pid = start_process({"ffmpeg", "-v", "error", "-re", "-stream_loop", "-1", "-i", *media_ + "/" + file,
                                   "-c", "copy", "-f", "mpegts", publish_url(name)},
                                  server_.dir(), server_.dir() + "/pub-" + name + ".txt");
        publishers_.push_back(pid);
        return pid;
    }

    void unpublish(pid_t pid)
    {
        // The pid must have come from publish. It is erased from publishers_ so TearDown does not
        // stop it a second time.
        stop_process(pid, 5);
        publishers_.erase(std::find(publishers_.begin(), publishers_.end(), pid));
    }

    // What a fresh viewer of the key receives within a few seconds.
    TsChecker watch(const std::string& name, size_t bytes = 60000)
    {
        // Feeding stops at the first message the checker rejects, so error() describes that
        // message and later data cannot bury it.
        SrtCapture c = srt_capture("127.0.0.1", server_.port(), "myapp/" + name, 5, bytes);
        TsChecker checker;
        for (const auto& m : c.messages)
            if (!checker.feed(m.data(), m.size()))
                break;
        return checker;
    }

    // A viewer only gets the media whose first frame the server has seen, so
    // tests wait until a viewer is announced both.
    bool wait_published(const std::string& name)
    {
        // A 4000-byte capture is enough to see the tables. A count of two streams means the server
        // has announced both video and audio.
        return wait_until([&] { return watch(name, 4000).streams.size() == 2; }, 60);
    }

    std::string ff_url(const std::string& name) { return server_.url("myapp/" + name) + "&timeout=3000000"; }

    static std::string* media_;
    ServerHarness server_;
    std::vector<pid_t> publishers_;
};

std::string* Publish::media_ = nullptr;

// Error lines of an ffmpeg run, without two that are no fault: the null
// muxer's note about audio time stamps (every relayed PES gets the server's
// wall-clock time, so the frames of one audio PES may reach into the time of
// the next), and the H.265 decoder's missing references for the pictures a
// viewer gets between joining mid-stream and the next key frame.
std::string decode_errors(const std::string& output)
{
    // Keeps every non-empty line except the two notes, Last message repeated lines, and progress
    // lines. Any line holding = is a -progress key=value pair, so progress=end is dropped while a
    // decoder error line is kept.
    std::string errors;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        std::string line = output.substr(start, end - start);
        if (!line.empty() && line.find("non monotonically increasing dts") == std::string::npos &&
            line.find("Could not find ref with POC") == std::string::npos && line.find("Last message repeated") == std::string::npos &&
            line.find("frame=") != 0 && line.find('=') == std::string::npos)
            errors += line + "\n";
        start = end + 1;
    }
    return errors;
}

int first_nal_type(const TsPes& pes, bool hevc)
{
    // Hands the whole PES payload to the H.265 or the H.264 helper from base/bitstream.h, chosen
    // by hevc.
    const uint8_t* p = pes.payload.data();
    int n = static_cast<int>(pes.payload.size());
    return hevc ? hevc_nal_type(p, n) : avc_nal_type(p, n);
}

TEST_F(Publish, PlayersDecodeVideoAndAudio)
{
    struct Case {
        const char* file;
        const char* video;
        bool hevc;
    } cases[] = {{"h264.mp4", "h264,320,240", false}, {"h265.mp4", "hevc,320,240", true}};
    // Each case publishes on cam1, checks probe and decode, inspects a mid-stream joiner's units,
    // and then unpublishes so the next case can take cam1 again.
    for (const Case& c : cases) {
        pid_t pub = publish(c.file, "cam1");
        ASSERT_TRUE(wait_published("cam1")) << c.file << "\n" << server_.log();

        CommandResult probe = run_command({"ffprobe", "-v", "error", "-show_entries",
                                           "stream=codec_name,width,height,sample_rate,channels", "-of", "csv=p=0",
                                           ff_url("cam1")}, 60);
        EXPECT_NE(std::string::npos, probe.output.find(c.video)) << c.file << ": " << probe.output;
        EXPECT_NE(std::string::npos, probe.output.find("aac,44100,2")) << c.file << ": " << probe.output;

        // Three seconds of the live key are decoded, and progress=end must appear in the output.
        CommandResult decode = run_command({"ffmpeg", "-v", "error", "-i", ff_url("cam1"), "-t", "3", "-f", "null",
                                            "-", "-progress", "pipe:1", "-nostats"}, 60);
        EXPECT_EQ("", decode_errors(decode.output)) << c.file;
        EXPECT_NE(std::string::npos, decode.output.find("progress=end")) << c.file << ": " << decode.output;

        // A viewer joining mid-stream gets the parameter sets before its first
        // unit, and before every key frame after that.
        TsChecker joined = watch("cam1", 150000);
        ASSERT_TRUE(joined.error().empty()) << joined.error();
        int previous = -1, key_frames = 0;
        for (const TsPes& pes : joined.pes) {
            if (pes.pid != 0x100)
                continue;
            // 7 is the H.264 sequence parameter set and 32 the H.265 video parameter set. Key
            // frames are H.264 type 5 and H.265 types 16 to 23.
            int type = first_nal_type(pes, c.hevc);
            // previous is -1 only for the first video PES, which must itself open with a parameter
            // set.
            if (previous == -1) {
                EXPECT_EQ(c.hevc ? 32 : 7, type) << c.file << ": first unit";
            }
            bool key = c.hevc ? (type >= 16 && type <= 23) : type == 5;
            // Each key frame's PES must follow one that opens with a parameter set. A stream
            // repeating the sets only once would fail at its second key frame.
            if (key) {
                ++key_frames;
                EXPECT_EQ(c.hevc ? 32 : 7, previous) << c.file << ": unit before key frame " << key_frames;
            }
            previous = type;
        }
        EXPECT_GE(key_frames, 1) << c.file;
        unpublish(pub);
    }
}

TEST_F(Publish, SrtLiveTransmitPublishesAndGstreamerPlays)
{
    std::string url = publish_url("live");
    // ffmpeg writes MPEG-TS to stdout, and srt-live-transmit reads it from the console and
    // publishes it under the key live. The shell's pid is what publishers_ tracks.
    pid_t pub = start_process({"sh", "-c",
                               "ffmpeg -v error -re -stream_loop -1 -i '" + *media_ + "/h264.ts' -c copy -f mpegts - "
                               "| srt-live-transmit -q file://con '" + url + "'"},
                              server_.dir(), server_.dir() + "/slt.txt");
    publishers_.push_back(pub);
    ASSERT_TRUE(wait_published("live")) << server_.log();
    std::string src = "uri=" + server_.url("myapp/live");
    // Video and audio are decoded in separate pipelines, each through tsdemux, and each must end
    // after 40 buffers with status 0.
    for (const char* pipeline : {"h264parse ! avdec_h264", "aacparse ! avdec_aac"}) {
        CommandResult gst = run_command({"sh", "-c", "gst-launch-1.0 -q srtsrc '" + src + "' ! tsdemux ! " +
                                                         pipeline + " ! fakesink num-buffers=40"}, 60);
        EXPECT_EQ(0, gst.status) << pipeline << ": " << gst.output;
    }
}

TEST_F(Publish, SecondPublisherForALiveKeyIsRefused)
{
    // A viewer must be playing before the second publisher tries the same key.
    pid_t first = publish("h264.mp4", "cam1");
    ASSERT_TRUE(wait_published("cam1"));
    SrtViewer viewer("127.0.0.1", server_.port(), "myapp/cam1");
    ASSERT_GT(viewer.read_for(2000), 0);

    SrtViewer second("127.0.0.1", server_.port(), "myapp/cam1,m=publish");
    // The second publisher is closed and logged. The first is expected to go on: a zero wait on it
    // must give -2, and the viewer must keep reading.
    EXPECT_TRUE(second.closed_by_server(20));
    EXPECT_TRUE(server_.log_contains("srt_listen_rx, key=myapp/cam1, pusher already exist!", 20)) << server_.log();
    EXPECT_EQ(-2, wait_process(first, 0));
    EXPECT_GT(viewer.read_for(2000), 0);
    // Another key is free.
    SrtViewer other("127.0.0.1", server_.port(), "myapp/cam2,m=publish");
    EXPECT_FALSE(other.closed_by_server(2));
}

TEST_F(Publish, ViewersGetTheDataOfAReturningPublisher)
{
    // The viewer stays connected through the change. It reads nothing after the first publisher
    // stops, then data from an H.265 publisher on the same key. No refusal is logged, since the
    // key was free again.
    pid_t first = publish("h264.mp4", "cam1");
    ASSERT_TRUE(wait_published("cam1"));
    SrtViewer viewer("127.0.0.1", server_.port(), "myapp/cam1");
    ASSERT_GT(viewer.read_for(2000), 0);
    unpublish(first);
    ASSERT_TRUE(wait_until([&] { return viewer.read_for(500) == 0; }, 30));
    publish("h265.mp4", "cam1");
    EXPECT_TRUE(wait_until([&] { return viewer.read_for(500) > 0; }, 30));
    EXPECT_FALSE(server_.log_contains("pusher already exist", 0));
}

TEST_F(Publish, FourPeersInAllTheFifthIsRefused)
{
    // The publisher plus three viewers make four peers, so the next viewer is the fifth and must
    // be refused with the idle-slot message while the three keep reading.
    publish("h264.mp4", "cam1");
    ASSERT_TRUE(wait_published("cam1"));
    std::vector<std::unique_ptr<SrtViewer>> viewers;
    for (int i = 0; i < 3; ++i) {
        viewers.push_back(std::make_unique<SrtViewer>("127.0.0.1", server_.port(), "myapp/cam1"));
        ASSERT_GT(viewers.back()->read_for(2000), 0) << i;
    }
    SrtViewer fifth("127.0.0.1", server_.port(), "myapp/cam1");
    EXPECT_TRUE(fifth.closed_by_server(20));
    EXPECT_TRUE(server_.log_contains("srt_sua_get_idle_sua return NULL, close cfd(", 20));
    for (auto& v : viewers)
        EXPECT_GT(v->read_for(2000), 0);
}

TEST_F(Publish, AStalledViewerLosesFramesWhileOthersGoOn)
{
    publish("fast.mp4", "fast");
    ASSERT_TRUE(wait_published("fast"));
    // stalled connects and never reads, while reader keeps reading until kEnough bytes have passed
    // through it.
    SrtViewer stalled("127.0.0.1", server_.port(), "myapp/fast", 64 * 1024);
    SrtViewer reader("127.0.0.1", server_.port(), "myapp/fast");
    ASSERT_TRUE(stalled.connected());
    // Far more than the stalled viewer's buffers and the server's send buffer hold.
    constexpr long kEnough = 6 * 1024 * 1024;
    long got = 0;
    EXPECT_TRUE(wait_until([&] {
        long n = reader.read_for(500);
        got += n > 0 ? n : 0;
        return got >= kEnough;
    }, 120)) << got;
    long drained = 0;
    // Draining ends at the first empty read or once kEnough is reached. Getting less than kEnough
    // shows that data meant for stalled was dropped rather than all held for it.
    for (long n; (n = stalled.read_for(500)) > 0 && drained < kEnough;)
        drained += n;
    EXPECT_LT(drained, kEnough);
}

// Builders of transport packets for the bad publishers.
Bytes packet(int pid, bool start, Bytes payload)
{
    // The header is sync byte 0x47, the start flag 0x40 ORed with the upper PID bits, the lower
    // eight PID bits, and 0x10 with counter 0. The payload is padded with 0xFF, or cut, to 184
    // bytes. Example: pid 0x100 with start gives second byte 0x41.
    Bytes p = {0x47, static_cast<uint8_t>((start ? 0x40 : 0) | (pid >> 8)), static_cast<uint8_t>(pid), 0x10};
    payload.resize(184, 0xFF);
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

Bytes pat(int section_length)
{
    // After the length field, pat(13) has 5 header bytes, one entry (program 1, PID 0xE020 &
    // 0x1FFF = 0x20) and 4 zero CRC bytes, which makes 13.
    return packet(0, true, {0, 0, static_cast<uint8_t>(0xB0 | (section_length >> 8)), static_cast<uint8_t>(section_length),
                            0, 1, 0xC1, 0, 0, 0, 1, 0xE0, 0x20, 0, 0, 0, 0});
}

Bytes pmt(int section_length, int info_length, uint8_t stream_type)
{
    // pmt(18, 0, type) has 9 header bytes (PCR PID 0x100, program_info length as given), one
    // 5-byte entry putting type on PID 0x100 with no descriptors, and 4 zero CRC bytes, which
    // makes 18.
    return packet(0x20, true, {0, 2, static_cast<uint8_t>(0xB0 | (section_length >> 8)),
                               static_cast<uint8_t>(section_length), 0, 1, 0xC1, 0, 0, 0xE1, 0,
                               static_cast<uint8_t>(0xF0 | (info_length >> 8)), static_cast<uint8_t>(info_length),
                               stream_type, 0xE1, 0, 0xF0, 0, 0, 0, 0, 0});
}

Bytes pes_start(int pid)
{
    // A video PES start with length 0 and no PTS. Its payload is a four-byte start code followed
    // by a unit whose first byte 0x65 gives type 0x65 & 0x1F = 5.
    return packet(pid, true, {0, 0, 1, 0xE0, 0, 0, 0x80, 0, 0, 0, 0, 0, 1, 0x65, 0x88});
}

using Stream = std::vector<Bytes>; // packets

Stream random_bytes()
{
    // Seed 7 makes the 400 packets of 188 random bytes identical on every run.
    std::mt19937 rng(7);
    Stream s(400, Bytes(188));
    for (Bytes& p : s)
        for (uint8_t& b : p)
            b = static_cast<uint8_t>(rng());
    return s;
}

Stream big_pes()
{
    Stream s = {pat(13), pmt(18, 0, 0x1B), pes_start(0x100)};
    // 3 * 1024 * 1024 / 184 gives 17096 continuation packets after the start. The second pes_start
    // follows them.
    for (int i = 0; i < 3 * 1024 * 1024 / 184; ++i)
        s.push_back(packet(0x100, false, Bytes(184, 0x42)));
    s.push_back(pes_start(0x100));
    return s;
}

Stream table_garbage()
{
    // Section lengths of 0xFFF (the largest the 12-bit field holds) and 3 (shorter than the
    // header), a program_info length past the section's end, and stream type 0x06, which the test
    // expects to see logged as an added stream. These are followed by PES starts and an
    // all-padding packet.
    return {pat(0xFFF), pat(3), pat(13), pmt(0xFFF, 0xFFF, 0x1B), pmt(5, 0, 0x1B), pmt(18, 0xFF0, 0x1B),
            pmt(18, 0, 0x06), pes_start(0x100), pes_start(0x100), packet(0x100, false, {})};
}

Stream cut_packets()
{
    Stream s = {pat(13), pmt(18, 0, 0x1B)};
    const Bytes pes = pes_start(0x100);
    // Fifty prefixes of one PES start packet, with i % 187 + 1 giving lengths of 1 to 50 bytes, so
    // later packets no longer sit on 188-byte boundaries.
    for (int i = 0; i < 50; ++i)
        s.push_back(Bytes(pes.begin(), pes.begin() + 1 + i % 187));
    return s;
}

// Sends the packets seven to a message, as SRT publishers do, cut as given;
// paced, because a live-mode sender drops what it cannot send in time.
void send_stream(SrtViewer& pub, const Stream& stream)
{
    Bytes message;
    for (const Bytes& p : stream) {
        message.insert(message.end(), p.begin(), p.end());
        // Seven whole packets make exactly 1316 bytes. Cut packets can push a message past 1316,
        // and then only its first 1316 bytes are sent before the buffer is cleared.
        if (message.size() >= 1316) {
            pub.send(message.data(), static_cast<int>(std::min<size_t>(message.size(), 1316)));
            message.clear();
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    }
    // The remainder, shorter than 1316 bytes, goes out as a final message.
    if (!message.empty())
        pub.send(message.data(), static_cast<int>(message.size()));
}

TEST_F(Publish, BadPublishersLeaveTheServerServing)
{
    // A good publisher and viewer run through every case, and the viewer must still read data
    // after each bad publisher on myapp/bad.
    publish("h264.mp4", "good");
    ASSERT_TRUE(wait_published("good"));
    SrtViewer viewer("127.0.0.1", server_.port(), "myapp/good");
    ASSERT_GT(viewer.read_for(2000), 0);
    struct Case {
        const char* what;
        Stream stream;
        const char* log; // what the server writes about it, if anything
    } cases[] = {
        {"nothing at all", {}, nullptr},
        {"random bytes", random_bytes(), nullptr},
        {"absurd table lengths and an unknown stream type", table_garbage(), "add stream, pid: 256, stream type: 6"},
        {"packets cut short", cut_packets(), nullptr},
        {"a PES above 2 MiB", big_pes(), "packet size(2097"},
    };
    for (const Case& c : cases) {
        SrtViewer bad("127.0.0.1", server_.port(), "myapp/bad,m=publish");
        ASSERT_TRUE(bad.connected()) << c.what;
        send_stream(bad, c.stream);
        // The log is checked only for cases that name a line.
        if (c.log != nullptr) {
            EXPECT_TRUE(server_.log_contains(c.log, 30)) << c.what;
        }
        // A viewer of the bad key is served (with nothing) and leaves again.
        SrtViewer curious("127.0.0.1", server_.port(), "myapp/bad");
        // curious must stay open for a second even though the bad key carries nothing usable.
        EXPECT_FALSE(curious.closed_by_server(1)) << c.what;
        EXPECT_GT(viewer.read_for(2000), 0) << c.what;
        curious.close();
        bad.close();
        // The key is free again once the bad publisher is gone.
        EXPECT_TRUE(wait_until([&] {
            SrtViewer again("127.0.0.1", server_.port(), "myapp/bad,m=publish");
            return !again.closed_by_server(1);
        }, 30)) << c.what;
    }
    EXPECT_GT(viewer.read_for(2000), 0);
}

} // namespace
