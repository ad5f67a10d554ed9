// Re-encoding seen by real players: audio always re-encoded to the session's
// format, video re-encoded when the output rule or the name asks for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "base/bitstream.h"
#include "base/media_format.h"
#include "support/process.h"
#include "support/server_harness.h"
#include "support/srt_reader.h"
#include "support/ts_checker.h"

namespace {

// A 3-second 320x240 H.264 clip at 25 fps with a keyframe every 25 frames, plus stereo 44.1 kHz
// AAC. -shortest ends the output with the shorter input.
constexpr char kClip[] = "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=44100 -ac 2 -t 3 "
                         "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -shortest";

// Each test gets its own harness. start() writes clip.mp4 into the server directory before
// launching, so the file exists when sessions ask for it.
class Transcode : public ::testing::Test {
protected:
    void start(const ServerOptions& options = ServerOptions())
    {
        ASSERT_TRUE(make_media(server_.dir(), kClip, "clip.mp4"));
        ASSERT_TRUE(server_.start(options)) << server_.banner();
    }

    // FFmpeg splits its URL options at '&', so its readers separate the
    // name parameters with ';'.
    std::string ff_url(std::string sid)
    {
        std::replace(sid.begin(), sid.end(), '&', ';');
        // FFmpeg's srt timeout is in microseconds, so a stalled stream ends the reader after 3
        // seconds instead of hanging until the command limit.
        return server_.url(sid) + "&timeout=3000000";
    }

    // One CSV line per stream. Tests match substrings such as "h264,320,240" for video or
    // "aac,44100,2" for audio.
    std::string probe(const std::string& sid)
    {
        return run_command({"ffprobe", "-v", "error", "-show_entries",
                            "stream=codec_name,width,height,sample_rate,channels", "-of", "csv=p=0", ff_url(sid)}, 60)
            .output;
    }

    // Decodes the whole stream; the text of any decoder complaint. The
    // reader ends on its receive timeout, which it reports; that line is not
    // a complaint.
    std::string decode_errors(const std::string& sid)
    {
        CommandResult r = run_command({"ffmpeg", "-v", "error", "-i", ff_url(sid), "-f", "null", "-"}, 120);
        std::string complaints;
        size_t start = 0;
        // Splits the output into lines, keeping each newline. A last line without a newline runs
        // to the end of the output.
        while (start < r.output.size()) {
            size_t end = r.output.find('\n', start);
            std::string line = r.output.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
            // The null muxer's own complaint when frames sent back to back
            // fall into one tick of its time base is not about decoding.
            bool ignored = line.find("Connection timed out") != std::string::npos ||
                           line.find("Last message repeated") != std::string::npos ||
                           line.find("non monotonically increasing dts to muxer") != std::string::npos;
            if (!ignored)
                complaints += line;
            // When no newline is left, start jumps to the end, which ends the loop.
            start = end == std::string::npos ? r.output.size() : end + 1;
        }
        return complaints;
    }

    ServerHarness server_;
};

// Video passes through at the source size, and audio arrives as 44.1 kHz stereo AAC.
TEST_F(Transcode, FileAudioArrivesAsAac)
{
    start();
    std::string out = probe("myapp/clip.mp4");
    EXPECT_NE(std::string::npos, out.find("h264,320,240")) << out;
    EXPECT_NE(std::string::npos, out.find("aac,44100,2")) << out;
    EXPECT_EQ("", decode_errors("myapp/clip.mp4"));
    EXPECT_EQ(0, server_.stop());
}

// The application's rule re-encodes any name ending in .mkv to H.265 at 256x144. Name parameters
// override single fields: "?ve=h264" on a .mkv changes only the codec and keeps the rule's size.
TEST_F(Transcode, NameParametersAndOutputRulesReencode)
{
    ServerOptions options;
    options.applications = "<application><name>myapp</name>"
                           "<output><url>.mkv</url><video><codec>h265</codec><width>256</width><height>144</height></video></output>"
                           "</application>";
    start(options);
    // The copy still holds MP4 data; only its name matches the rule.
    ASSERT_TRUE(run_command({"cp", server_.dir() + "/clip.mp4", server_.dir() + "/clip.mkv"}, 10).status == 0);
    struct Case {
        const char* sid;
        const char* expected;
    } cases[] = {
        {"myapp/clip.mp4?ve=h265", "hevc,320,240"},
        {"myapp/clip.mp4?w=640&h=360", "h264,640,360"},
        {"myapp/clip.mp4?ae=aac&sr=22050&ch=1", "aac,22050,1"},
        {"myapp/clip.mkv", "hevc,256,144"},
        {"myapp/clip.mkv?ve=h264", "h264,256,144"},
    };
    for (const Case& c : cases) {
        std::string out = probe(c.sid);
        EXPECT_NE(std::string::npos, out.find(c.expected)) << c.sid << ": " << out;
        EXPECT_EQ("", decode_errors(c.sid)) << c.sid;
    }
    EXPECT_EQ(0, server_.stop());
}

// Audio-only sources in AAC, MP3 and Opus must each arrive as AAC with no H.264 stream added.
TEST_F(Transcode, AudioOnlyAndOtherAudioCodecsPlayAsAac)
{
    start();
    struct Case {
        const char* args;
        const char* file;
    } cases[] = {
        {"-f lavfi -i sine=sample_rate=48000 -t 3 -c:a aac", "only.m4a"},
        {"-f lavfi -i sine=sample_rate=44100 -t 3 -c:a libmp3lame", "tone.mp3"},
        {"-f lavfi -i sine=sample_rate=48000 -ac 2 -t 3 -c:a libopus", "tone.ogg"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(make_media(server_.dir(), c.args, c.file)) << c.file;
        std::string out = probe(std::string("myapp/") + c.file);
        EXPECT_NE(std::string::npos, out.find("aac,")) << c.file << ": " << out;
        EXPECT_EQ(std::string::npos, out.find("h264")) << c.file << ": " << out;
        EXPECT_EQ("", decode_errors(std::string("myapp/") + c.file)) << c.file;
    }
    EXPECT_EQ(0, server_.stop());
}

// A libsrt caller sends the raw '&' that ff_url would replace. The size comes from the first PES
// on pid 0x100 whose picture size can be read. If none can be read, both values stay 0 and the
// checks fail.
TEST_F(Transcode, AmpersandSeparatedParametersFromALibsrtCaller)
{
    start();
    SrtCapture c = srt_capture("127.0.0.1", server_.port(), "myapp/clip.mp4?w=160&h=128", 20, 60000);
    TsChecker checker;
    for (const auto& m : c.messages)
        ASSERT_TRUE(checker.feed(m.data(), m.size())) << checker.error();
    int width = 0, height = 0;
    for (const TsPes& p : checker.pes)
        if (p.pid == 0x100 && avc_parse_video_size(VIDEO_CODEC_H264, p.payload.data(), static_cast<int>(p.payload.size()), &width, &height) == 0)
            break;
    EXPECT_EQ(160, width);
    EXPECT_EQ(128, height);
    EXPECT_EQ(0, server_.stop());
}

// With G.711 mu-law audio, the capture must hold exactly one PAT and no PMT.
TEST_F(Transcode, G711AudioHasNoProgramMap)
{
    start();
    SrtCapture c = srt_capture("127.0.0.1", server_.port(), "myapp/clip.mp4?ae=PCMU", 10, 100000);
    ASSERT_TRUE(c.connected);
    TsChecker checker;
    for (const auto& m : c.messages)
        ASSERT_TRUE(checker.feed(m.data(), m.size())) << checker.error();
    EXPECT_EQ(1, checker.pat_count);
    EXPECT_EQ(0, checker.pmt_count);
    EXPECT_EQ(0, server_.stop());
}

// "cut" keeps the first two thirds of the file. "flipped" inverts one byte every 997 bytes from
// offset 4096, leaving the first 4 KiB intact. Damaged sources only need to connect. The full clip
// played afterwards must still deliver at least 50000 bytes.
TEST_F(Transcode, DamagedFilesPlayWhatTheyCan)
{
    start();
    std::string whole = read_file(server_.dir() + "/clip.mp4");
    write_file(server_.dir() + "/cut.mp4", whole.substr(0, whole.size() * 2 / 3));
    std::string flipped = whole;
    for (size_t i = 4096; i < flipped.size(); i += 997)
        flipped[i] = static_cast<char>(~flipped[i]);
    write_file(server_.dir() + "/flipped.mp4", flipped);
    for (const char* sid : {"myapp/cut.mp4", "myapp/flipped.mp4", "myapp/cut.mp4?ve=h265"}) {
        SrtCapture c = srt_capture("127.0.0.1", server_.port(), sid, 8);
        EXPECT_TRUE(c.connected) << sid;
    }
    SrtCapture good = srt_capture("127.0.0.1", server_.port(), "myapp/clip.mp4", 20, 50000);
    EXPECT_GE(good.bytes(), 50000u);
    EXPECT_EQ(0, server_.stop());
}

// Offset of the wall-clock time stamps from the media time: the median over
// the first and the last seconds of a stream, in seconds.
struct ClockOffsets {
    double start;
    double end;
};

ClockOffsets offsets(const std::vector<std::pair<double, double>>& pts_media)
{
    auto median_of = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::vector<double> head, tail;
    double last_media = pts_media.back().second;
    for (const auto& [pts, media] : pts_media) {
        if (media < 2.0)
            head.push_back(pts - media);
        if (media > last_media - 2.0)
            tail.push_back(pts - media);
    }
    return {median_of(head), median_of(tail)};
}

// A 60-second clip. Media time is the frame index / 25 for video, and the index × 1024 / 44100 for
// AAC audio frames. About 1500 video and 2584 audio frames are expected, hence the lower bounds.
TEST_F(Transcode, AudioAndVideoStayInStepOverAMinute)
{
    ASSERT_TRUE(make_media(server_.dir(),
                           "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=sample_rate=44100 -t 60 "
                           "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest", "long.mp4"));
    ASSERT_TRUE(server_.start());
    SrtCapture c = srt_capture("127.0.0.1", server_.port(), "myapp/long.mp4", 90);
    TsChecker checker;
    for (const auto& m : c.messages)
        ASSERT_TRUE(checker.feed(m.data(), m.size())) << checker.error();
    std::vector<std::pair<double, double>> video, audio;
    for (const TsPes& p : checker.pes) {
        // Only PES that carry a picture count as video frames, so the index-derived media time
        // stays in step.
        if (p.pid == 0x100 && avc_has_picture(p.payload.data(), static_cast<int>(p.payload.size()), VIDEO_CODEC_H264))
            video.emplace_back(p.pts / 90000.0, video.size() / 25.0);
        else if (p.pid == 0x101)
            audio.emplace_back(p.pts / 90000.0, audio.size() * 1024 / 44100.0);
    }
    ASSERT_GT(video.size(), 1400u);
    ASSERT_GT(audio.size(), 2500u);
    ClockOffsets v = offsets(video), a = offsets(audio);
    // Drift is how much the video offset moved minus how much the audio offset moved. It must stay
    // under 40 ms, one frame at 25 fps. Example: video 1.000 → 1.010 and audio 1.000 → 0.980 give
    // 0.010 − (−0.020) = 0.030, which passes.
    double drift = (v.end - v.start) - (a.end - a.start);
    EXPECT_LT(std::abs(drift), 0.040) << "video " << v.start << " -> " << v.end << ", audio " << a.start << " -> " << a.end;
    EXPECT_EQ(0, server_.stop());
}

} // namespace
