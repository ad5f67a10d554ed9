/*
 * Tests CFileDemuxer on media files that the ffmpeg binary makes inside a temporary working
 * directory. The tests cover stream discovery, video passed through as Annex B, looping,
 * re-encoding of video and audio to a requested format, file name checks, and damaged or hostile
 * input. Each test opens a file, may call setVideoFormat or setAudioFormat, then calls readFrame
 * until it returns false, recording each delivered frame through the callback set with
 * setFrameCallback. Results are compared with what ffprobe and ffmpeg report for the same file and
 * with libavformat probes of the written output.
 */
#include "media/file_demuxer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/log.h>
}

#include "base/log.h"
#include "base/media_format.h"
#include "codec_test_util.h"
#include "media/media_path.h"

namespace fs = std::filesystem;

namespace {

// kind is 0 for video and 1 for audio. pace is 0 for parameter sets sent ahead of pictures and 1
// for frames that take a slot in playback. samples is the audio sample count and is 0 for video.
struct Frame {
    std::vector<uint8_t> data;
    int kind;
    int samples;
    int pace;
};

void record_frame(const uint8_t* data, int length, int kind, int samples, int pace, void* context)
{
    // The data is copied because the test reads it after the callback has returned.
    auto* frames = static_cast<std::vector<Frame>*>(context);
    frames->push_back({std::vector<uint8_t>(data, data + length), kind, samples, pace});
}

// Reads an opened demuxer to its end; fails the test if readFrame never
// returns false.
std::vector<Frame> read_all(CFileDemuxer& demux, const char* name)
{
    std::vector<Frame> frames;
    demux.setFrameCallback(record_frame, &frames);
    int calls = 0;
    while (demux.readFrame()) {
        // A cap of 200000 calls turns a demuxer that never ends into a failure instead of a hang.
        if (++calls > 200000) {
            ADD_FAILURE() << name << ": readFrame did not end";
            break;
        }
    }
    // Once finished, readFrame must keep returning false rather than start again.
    EXPECT_FALSE(demux.readFrame()) << name << ": readFrame after the end";
    return frames;
}

// Plays a file as stored (no format set); see read_all.
std::vector<Frame> play(const char* name, int loops)
{
    CFileDemuxer demux;
    // With no format set, frames come out as stored in the file.
    demux.openFile(name, loops);
    return read_all(demux, name);
}

// Fixtures (file name, ffmpeg arguments) are made by the ffmpeg binary on
// first use, into the suite's temporary working directory.
constexpr const char* kVideo = "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 ";
// The fixtures use a testsrc video of 160x120 at 25 fps for 2 s plus a sine tone. -g 12 gives a
// key frame every 12 pictures, and -shortest ends muxed files with the shorter stream.
constexpr const char* kAudio = "-f lavfi -i sine=duration=2 ";
// The fps files exercise the frame-rate fallback, tone.mp3 and tone.opus give non-AAC audio at
// 48000 Hz, and long.mp4 gives 20 s for looping and drift checks.
const std::string kFixtureArgs[][2] = {
    {"h264.mp4", std::string(kVideo) + kAudio + "-c:v libx264 -g 12 -pix_fmt yuv420p -c:a aac -shortest"},
    {"h265.mp4", std::string(kVideo) + "-c:v libx265 -x265-params log-level=error:keyint=12 -pix_fmt yuv420p"},
    {"h264.ts", std::string(kVideo) + kAudio + "-c:v libx264 -g 12 -pix_fmt yuv420p -c:a aac -shortest"},
    {"mpeg4.avi", std::string(kVideo) + "-c:v mpeg4"},
    {"raw.h264", std::string(kVideo) + "-c:v libx264 -g 12 -pix_fmt yuv420p"},
    {"audio.m4a", std::string(kAudio) + "-c:a aac"},
    {"fps30.mp4", "-f lavfi -i testsrc=size=160x120:rate=30:duration=1 -c:v libx264"},
    {"fps120.mp4", "-f lavfi -i testsrc=size=160x120:rate=120:duration=1 -c:v libx264"},
    {"fps_half.mp4", "-f lavfi -i testsrc=size=160x120:rate=1/2:duration=4 -c:v libx264"},
    {"stereo.mp4", std::string(kVideo) + "-f lavfi -i sine=duration=2 -ac 2 -c:v libx264 -g 12 -c:a aac -shortest"},
    {"tone.mp3", "-f lavfi -i sine=duration=3:sample_rate=48000 -ac 2 -c:a libmp3lame"},
    {"tone.opus", "-f lavfi -i sine=duration=3:sample_rate=48000 -c:a libopus"},
    {"long.mp4", "-f lavfi -i testsrc=size=96x64:rate=25:duration=20 -f lavfi -i sine=duration=20 "
                 "-c:v libx264 -g 25 -c:a aac -shortest"},
};

std::string capture(const std::string& command)
{
    std::string out;
    // popen runs the command through the shell and its standard output is read to the end. The
    // result is empty if the command could not start or printed nothing.
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        out.append(buffer, got);
    pclose(pipe);
    return out;
}

// Video frames or audio packets of a file, as ffprobe counts them (AAC
// decoding swallows its priming packet, so audio counts packets).
int probe_count(const char* name, const char* kind)
{
    bool video = kind[0] == 'v';
    std::string out = capture(std::string("ffprobe -v error -select_streams ") + kind + ":0 " +
                              (video ? "-count_frames -show_entries stream=nb_read_frames"
                                     : "-count_packets -show_entries stream=nb_read_packets") +
                              " -of default=nw=1:nk=1 " + name);
    // atoi gives 0 when ffprobe prints nothing, so a missing stream counts as 0 frames.
    return atoi(out.c_str());
}

// NAL units of an Annex B buffer (start codes removed); a buffer that does
// not begin with a start code yields one unit marked empty.
std::vector<std::vector<uint8_t>> split_annexb(const std::vector<uint8_t>& data)
{
    std::vector<std::vector<uint8_t>> units;
    size_t n = data.size();
    // Returns the length of a start code at i: 3 for 00 00 01, 4 for 00 00 00 01, and 0 otherwise.
    auto start_code_at = [&](size_t i) {
        if (i + 3 <= n && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)
            return 3;
        if (i + 4 <= n && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1)
            return 4;
        return 0;
    };
    int first = start_code_at(0);
    // The single empty unit gives nal_type -1, which the caller reports as a frame without a start
    // code.
    if (first == 0)
        return {{}};
    size_t begin = first;
    for (size_t i = begin; i < n; i++) {
        int code = start_code_at(i);
        if (code == 0)
            continue;
        units.emplace_back(data.begin() + begin, data.begin() + i);
        begin = i + code;
        // Setting i one before begin makes the loop's increment resume the scan right after the
        // start code. For 00 00 00 01 67 AA 00 00 01 68 the units are {67 AA} and {68}.
        i = begin - 1;
    }
    units.emplace_back(data.begin() + begin, data.end());
    return units;
}

int nal_type(bool hevc, const std::vector<uint8_t>& unit)
{
    if (unit.empty())
        return -1;
    // H.264 keeps the unit type in the low 5 bits of the first byte, and H.265 keeps it in bits 1
    // to 6.
    return hevc ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F;
}

bool is_parameter_set(bool hevc, int type)
{
    // The parameter sets are VPS, SPS and PPS (32 to 34) for H.265, and SPS and PPS (7 and 8) for
    // H.264.
    return hevc ? type >= 32 && type <= 34 : type == 7 || type == 8;
}

bool is_key(bool hevc, int type)
{
    // Key pictures are the IRAP types 16 to 23 for H.265 and IDR type 5 for H.264.
    return hevc ? type >= 16 && type <= 23 : type == 5;
}

class FileDemuxerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Silences libav's own log output for the whole suite.
        av_log_set_level(AV_LOG_QUIET);
        char pattern[] = "/tmp/fc_demux_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        s_dir = pattern;
        s_home = fs::current_path();
        // The suite works inside the temporary directory, so fixtures are created there and can be
        // opened by bare relative names, the kind of name the demuxer accepts.
        fs::current_path(s_dir);
    }

    static void TearDownTestSuite()
    {
        // The working directory is restored before the temporary one is removed.
        fs::current_path(s_home);
        fs::remove_all(s_dir);
    }

    // Makes the named fixture on first use; returns its name for openFile.
    static const char* fixture(const char* name)
    {
        // A fixture made by an earlier test is reused.
        if (fs::exists(name))
            return name;
        for (const auto& entry : kFixtureArgs) {
            if (entry[0] != name)
                continue;
            std::string command = "ffmpeg -nostdin -y -v error " + entry[1] + " " + name;
            // A failed ffmpeg run is reported, but the name is still returned, so callers need no
            // special case.
            EXPECT_EQ(0, std::system(command.c_str())) << command;
            return name;
        }
        ADD_FAILURE() << "no fixture " << name;
        return name;
    }

    static std::string s_dir;
    static fs::path s_home;
};

std::string FileDemuxerTest::s_dir;
fs::path FileDemuxerTest::s_home;

struct VideoCase {
    const char* file;
    int codec;          // FFmpeg codec id
    int program_codec;  // program video codec number
    bool has_audio;
};
const VideoCase kVideoCases[] = {
    {"h264.mp4", AV_CODEC_ID_H264, VIDEO_CODEC_H264, true},
    {"h265.mp4", AV_CODEC_ID_HEVC, VIDEO_CODEC_H265, false},
    {"h264.ts", AV_CODEC_ID_H264, VIDEO_CODEC_H264, true},
    {"mpeg4.avi", AV_CODEC_ID_MPEG4, VIDEO_CODEC_MP4, false},
    {"raw.h264", AV_CODEC_ID_H264, VIDEO_CODEC_H264, false},
};

// Each file is opened twice: once to read stream information and check that setVideoFormat accepts
// the file's own codec and size, and once through play to count the frames as stored.
TEST_F(FileDemuxerTest, OpensStreamsAndPassesEveryVideoFrame)
{
    for (const VideoCase& c : kVideoCases) {
        SCOPED_TRACE(c.file);
        fixture(c.file);
        CFileDemuxer demux;
        demux.openFile(c.file, 1);
        ASSERT_NE(-1, demux.getVideoIndex());
        EXPECT_EQ(c.has_audio, demux.getAudioIndex() != -1);
        EXPECT_EQ(c.codec, demux.getVideoCodec());
        EXPECT_EQ(160, demux.getWidth());
        EXPECT_EQ(120, demux.getHeight());
        EXPECT_DOUBLE_EQ(25.0, demux.getFrameRate());
        EXPECT_TRUE(demux.setVideoFormat(c.program_codec, 160, 120, 0, 25));

        std::vector<Frame> frames = play(c.file, 1);
        int video = 0, audio = 0;
        for (const Frame& f : frames) {
            // Only paced video frames count as pictures; pace-0 parameter-set frames are left out.
            if (f.kind == 0 && f.pace == 1) {
                EXPECT_EQ(0, f.samples);
                video++;
            } else if (f.kind == 1) {
                // Audio as stored passes one AAC packet per frame, each with 1024 samples.
                EXPECT_EQ(1024, f.samples);
                EXPECT_EQ(1, f.pace);
                audio++;
            }
        }
        // The counts must match ffprobe: no picture is dropped or duplicated, and each audio
        // packet yields one frame.
        EXPECT_EQ(probe_count(c.file, "v"), video);
        if (c.has_audio) {
            EXPECT_EQ(probe_count(c.file, "a"), audio);
        }
    }
}

// Every video frame must be Annex B and every key frame must be decodable
// from what was sent just before it or from its own leading NAL units.
TEST_F(FileDemuxerTest, NalVideoIsAnnexBWithParameterSetsBeforeKeyFrames)
{
    struct Case {
        const char* file;
        bool hevc;
        bool extradata_first;  // length-prefixed files send parameter sets first
    };
    const Case cases[] = {
        {"h264.mp4", false, true},
        {"h265.mp4", true, true},
        {"h264.ts", false, false},
        {"raw.h264", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<Frame> frames = play(fixture(c.file), 1);
        ASSERT_FALSE(frames.empty());
        // The first frame must be a pace-0 frame of parameter sets for these files. The .ts and
        // raw files are exempt.
        if (c.extradata_first) {
            EXPECT_EQ(0, frames[0].pace);
            EXPECT_EQ(0, frames[0].kind);
        }
        const Frame* previous = nullptr;
        int keys = 0;
        for (const Frame& f : frames) {
            if (f.kind != 0)
                continue;
            auto units = split_annexb(f.data);
            std::vector<int> known;
            // These are the units already sent for this key frame: those of an immediately
            // preceding parameter-set frame, then the leading units of this frame up to the key
            // unit.
            if (previous != nullptr && previous->pace == 0) {
                for (const auto& unit : split_annexb(previous->data))
                    known.push_back(nal_type(c.hevc, unit));
            }
            for (const auto& unit : units) {
                int type = nal_type(c.hevc, unit);
                ASSERT_GE(type, 0) << "frame without start code, size " << f.data.size();
                // A set high bit in the first byte means the unit is not a valid NAL unit.
                ASSERT_EQ(0, unit[0] & 0x80) << "forbidden bit set, type " << type;
                if (f.pace == 0) {
                    // A pace-0 frame may carry only parameter sets and SEI units (H.264 type 6,
                    // H.265 prefix SEI type 39).
                    EXPECT_TRUE(is_parameter_set(c.hevc, type) || type == 6 || type == 39)
                        << "type " << type << " in a parameter-set frame";
                }
                if (f.pace == 1 && is_key(c.hevc, type)) {
                    keys++;
                    std::vector<int> need = c.hevc ? std::vector<int>{32, 33, 34} : std::vector<int>{7, 8};
                    for (int t : need) {
                        EXPECT_NE(known.end(), std::find(known.begin(), known.end(), t))
                            << "key frame without parameter set " << t;
                    }
                    // Only the first key unit of a frame is checked; later slices of the same
                    // picture need nothing more.
                    break;
                }
                known.push_back(type);
            }
            previous = &f;
        }
        // Two seconds at 25 fps with a key frame every 12 pictures puts keys at pictures 0, 12,
        // 24, 36 and 48, so at least 4 must be found.
        EXPECT_GE(keys, 4);
    }
}

// Length prefixes become start codes in place, Annex B input passes as read:
// the NAL units must match, byte for byte, what FFmpeg makes of the same file. The filter
// repeats the stream's header units (parameter sets, and for H.265 the SEI of
// the header) before key frames, so those are left out on both sides.
TEST_F(FileDemuxerTest, ConvertedUnitsMatchFfmpegAnnexB)
{
    struct Case {
        const char* file;
        bool hevc;
        const char* command;
    };
    const Case cases[] = {
        {"h264.mp4", false, "ffmpeg -v error -i h264.mp4 -map 0:v -c copy -bsf:v h264_mp4toannexb -f h264 -"},
        {"h265.mp4", true, "ffmpeg -v error -i h265.mp4 -map 0:v -c copy -bsf:v hevc_mp4toannexb -f hevc -"},
        {"h264.ts", false, "ffmpeg -v error -i h264.ts -map 0:v -c copy -f h264 -"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        fixture(c.file);
        // The reference is FFmpeg's own Annex B output of the same video stream, read from its
        // standard output.
        std::string reference = capture(c.command);
        auto without_header_units = [&](const std::vector<uint8_t>& stream) {
            std::vector<std::vector<uint8_t>> kept;
            for (auto& unit : split_annexb(stream)) {
                int type = nal_type(c.hevc, unit);
                if (!is_parameter_set(c.hevc, type) && !(c.hevc && type == 39))
                    kept.push_back(std::move(unit));
            }
            return kept;
        };
        std::vector<uint8_t> ours;
        for (const Frame& f : play(c.file, 1)) {
            // Only paced frames are joined, since parameter sets are dropped from both sides
            // anyway.
            if (f.kind == 0 && f.pace == 1)
                ours.insert(ours.end(), f.data.begin(), f.data.end());
        }
        auto expected = without_header_units(std::vector<uint8_t>(reference.begin(), reference.end()));
        auto got = without_header_units(ours);
        // Guards against an empty or failed reference, which would otherwise compare equal to an
        // empty result.
        ASSERT_GE(expected.size(), 50u);
        EXPECT_TRUE(expected == got) << "units: expected " << expected.size() << ", got " << got.size();
    }
}

// Every play must deliver the same bytes: the reopened file is converted
// to Annex B again exactly as the first time.
TEST_F(FileDemuxerTest, LoopLimitReplaysTheFile)
{
    struct Case {
        int loops;
        int plays;
    };
    // A loop count of 0 plays the file once, the same as 1.
    const Case cases[] = {{0, 1}, {1, 1}, {3, 3}};
    const char* file = fixture("h264.mp4");
    const size_t per_play = static_cast<size_t>(probe_count(file, "v"));
    const int audio_per_play = probe_count(file, "a");
    for (const Case& c : cases) {
        SCOPED_TRACE("loop_nums " + std::to_string(c.loops));
        std::vector<const Frame*> video;
        int audio = 0;
        std::vector<Frame> frames = play(file, c.loops);
        for (const Frame& f : frames) {
            if (f.kind == 1)
                audio++;
            else if (f.pace == 1)
                video.push_back(&f);
        }
        ASSERT_EQ(per_play * c.plays, video.size());
        EXPECT_EQ(audio_per_play * c.plays, audio);
        // Frame i of a later play must equal frame i % per_play of the first: if per_play is 50,
        // frame 120 is compared with frame 20.
        for (size_t i = per_play; i < video.size(); i++)
            ASSERT_EQ(video[i % per_play]->data, video[i]->data) << "video frame " << i;
        EXPECT_EQ(0, frames.front().pace) << "parameter sets open the stream";
    }
}

TEST_F(FileDemuxerTest, AudioOnlyFile)
{
    const char* file = fixture("audio.m4a");
    CFileDemuxer demux;
    demux.openFile(file, 1);
    EXPECT_EQ(-1, demux.getVideoIndex());
    // The only stream is audio, at index 0.
    EXPECT_EQ(0, demux.getAudioIndex());
    EXPECT_EQ(AV_CODEC_ID_AAC, demux.getAudioCodec());
    EXPECT_EQ(44100, demux.getSampleRate());
    EXPECT_EQ(1, demux.getChannels());
    // getVideoCodec gives 0 when there is no video stream.
    EXPECT_EQ(0, demux.getVideoCodec());
    // With no video stream, no video format can be set.
    EXPECT_FALSE(demux.setVideoFormat(VIDEO_CODEC_H264, 160, 120, 0, 25));

    std::vector<Frame> frames = play(file, 1);
    for (const Frame& f : frames) {
        ASSERT_EQ(1, f.kind);
        ASSERT_EQ(1024, f.samples);
        ASSERT_EQ(1, f.pace);
        ASSERT_FALSE(f.data.empty());
    }
    EXPECT_EQ(probe_count(file, "a"), static_cast<int>(frames.size()));
}

// Pass-through needs the file's codec and size; frame rate and bit rate are
// not part of the decision. Another codec or size is re-encoded; a codec the
// program does not know cannot be.
TEST_F(FileDemuxerTest, VideoFormatDecision)
{
    struct Case {
        int codec, width, height, bitrate;
        double fps;
        bool ok;
        bool reencoded;
    };
    // The second case shows that bit rate and fps are ignored when the stream passes through. An
    // fps of 0 is accepted for pass-through (H.264 at the file's size) but refused when the
    // request needs re-encoding (H.265). Unknown codec numbers are refused.
    const Case cases[] = {
        {VIDEO_CODEC_H264, 160, 120, 0, 25, true, false},
        {VIDEO_CODEC_H264, 160, 120, 5000, 60, true, false},
        {VIDEO_CODEC_H264, 320, 240, 0, 25, true, true},
        {VIDEO_CODEC_H265, 160, 120, 0, 25, true, true},
        {VIDEO_CODEC_NONE, 160, 120, 0, 25, false, false},
        {99, 160, 120, 0, 25, false, false},
        {-1, 160, 120, 0, 25, false, false},
        {VIDEO_CODEC_H264, 160, 120, 0, 0, true, false},
        {VIDEO_CODEC_H265, 160, 120, 0, 0, false, false},
    };
    // Returns the first paced picture of a run, or an empty vector when there is none.
    auto first_picture = [](const std::vector<Frame>& frames) {
        auto it = std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.kind == 0 && f.pace; });
        return it != frames.end() ? it->data : std::vector<uint8_t>();
    };
    // The reference is the first picture as stored, read with no format set.
    const std::vector<uint8_t> stored = first_picture(play(fixture("h264.mp4"), 1));
    ASSERT_FALSE(stored.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE("codec " + std::to_string(c.codec) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height) + " fps " + std::to_string(c.fps));
        CFileDemuxer demux;
        demux.openFile(fixture("h264.mp4"), 1);
        ASSERT_EQ(c.ok, demux.setVideoFormat(c.codec, c.width, c.height, c.bitrate, c.fps));
        if (!c.ok)
            continue;
        std::vector<uint8_t> first = first_picture(read_all(demux, "h264.mp4"));
        ASSERT_FALSE(first.empty());
        // A pass-through run must yield the stored bytes, and a re-encoded run must yield
        // different bytes.
        EXPECT_EQ(c.reencoded, first != stored);
    }
}

// The sample counts handed to the session pace the audio: their sum over the
// output rate must be the file's audio duration, whatever the source codec,
// rate and channel count, however often the file is played.
TEST_F(FileDemuxerTest, AudioIsReencodedAndItsSampleCountsAddUpToTheDuration)
{
    struct Case {
        const char* file;
        int rate, channels;
        int loops;
        double seconds;  // audio per play
    };
    const Case cases[] = {
        {"h264.mp4", 44100, 1, 1, 2},     // AAC at the file's rate
        {"stereo.mp4", 22050, 1, 1, 2},   // AAC stereo to 22050 mono
        {"audio.m4a", 48000, 2, 1, 2},    // audio-only file, mono to stereo
        {"tone.mp3", 44100, 2, 1, 3},
        {"tone.opus", 48000, 2, 1, 3},
        {"long.mp4", 22050, 1, 3, 20},    // long and looped: no drift
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " -> " + std::to_string(c.rate) + " Hz " + std::to_string(c.channels) +
                     " ch x" + std::to_string(c.loops));
        CFileDemuxer demux;
        demux.openFile(fixture(c.file), c.loops);
        ASSERT_NE(-1, demux.getAudioIndex());
        ASSERT_TRUE(demux.setAudioFormat(AUDIO_CODEC_AAC, c.rate, c.channels, 0));
        std::vector<Frame> frames = read_all(demux, c.file);
        int64_t counted = 0;
        std::vector<std::vector<uint8_t>> packets;
        for (const Frame& f : frames) {
            if (f.kind != 1)
                continue;
            packets.push_back(f.data);
            ASSERT_EQ(1, f.pace);
            // Each packet carries 1024 samples or 0. Only the counted samples pace the audio, so
            // their sum divided by the rate must give the duration.
            ASSERT_TRUE(f.samples == 1024 || f.samples == 0) << f.samples;
            counted += f.samples;
        }
        double expected = c.seconds * c.loops;
        // For long.mp4 looped 3 times, 60 s at 22050 Hz is 1323000 samples, about 1292 packets of
        // 1024. The tolerance of 0.1 s is 2205 samples.
        EXPECT_NEAR(expected, static_cast<double>(counted) / c.rate, 0.1) << packets.size() << " packets";

        // Decoding shows that the packets carry the asked layout and the same duration as the
        // counted samples.
        codec_test::DecodedAudio decoded = codec_test::decode_aac(packets, c.rate, c.channels);
        EXPECT_EQ(0, decoded.failures);
        EXPECT_EQ(c.rate, decoded.rate);
        EXPECT_EQ(c.channels, decoded.channels);
        EXPECT_NEAR(expected, static_cast<double>(decoded.samples) / c.rate, 0.1);
    }
}

// Re-encoded video: one paced frame per picture of the file, parameter sets
// first, and a stream of the asked codec and size.
TEST_F(FileDemuxerTest, VideoIsReencodedToTheAskedCodecAndSize)
{
    struct Case {
        const char* file;
        int codec;
        int width, height;
        AVCodecID expected;
        const char* raw;  // the output as a raw stream, for probing
        int loops;
    };
    const Case cases[] = {
        {"h264.mp4", VIDEO_CODEC_H265, 160, 120, AV_CODEC_ID_HEVC, "out.hevc", 1},
        {"h264.mp4", VIDEO_CODEC_H264, 640, 360, AV_CODEC_ID_H264, "out.h264", 1},
        {"mpeg4.avi", VIDEO_CODEC_H264, 160, 120, AV_CODEC_ID_H264, "out2.h264", 1},
        {"h265.mp4", VIDEO_CODEC_H264, 96, 64, AV_CODEC_ID_H264, "out3.h264", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " -> " + c.raw);
        CFileDemuxer demux;
        demux.openFile(fixture(c.file), c.loops);
        // The file's frame rate is passed on, and the pictures must then match the file's pictures
        // one to one.
        ASSERT_TRUE(demux.setVideoFormat(c.codec, c.width, c.height, 0, demux.getFrameRate()));
        std::vector<Frame> frames = read_all(demux, c.file);
        auto first_video = std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.kind == 0; });
        ASSERT_NE(frames.end(), first_video);
        EXPECT_EQ(0, first_video->pace) << "parameter sets first";
        std::vector<uint8_t> stream;
        int pictures = 0;
        for (const Frame& f : frames) {
            if (f.kind != 0)
                continue;
            EXPECT_EQ(0, f.samples);
            // pace sums pictures: pace-0 frames add data but no picture.
            pictures += f.pace;
            stream.insert(stream.end(), f.data.begin(), f.data.end());
        }
        int per_play = probe_count(c.file, "v");
        EXPECT_EQ(per_play * c.loops, pictures);
        codec_test::write_file(c.raw, stream);
        codec_test::Probe probe = codec_test::probe_file(c.raw);
        ASSERT_TRUE(probe.ok);
        EXPECT_EQ(c.expected, probe.codec);
        EXPECT_EQ(c.width, probe.width);
        EXPECT_EQ(c.height, probe.height);
        // The prober's packet count must equal the number of pictures, so the pace-0 parameter
        // sets do not form packets of their own.
        EXPECT_EQ(pictures, probe.packets);
    }
}

// Both media re-encoded from one file stay in step: the paced video time and
// the counted audio time agree within a frame or two.
TEST_F(FileDemuxerTest, ReencodedVideoAndAudioStayInStep)
{
    const char* file = fixture("long.mp4");
    CFileDemuxer demux;
    // Two plays of the 20 s file make 40 s: 1000 pictures at 25 fps and 640000 samples at 16000
    // Hz.
    demux.openFile(file, 2);
    double fps = demux.getFrameRate();
    ASSERT_TRUE(demux.setVideoFormat(VIDEO_CODEC_H264, 64, 48, 0, fps));
    ASSERT_TRUE(demux.setAudioFormat(AUDIO_CODEC_AAC, 16000, 1, 0));
    int pictures = 0;
    int64_t samples = 0;
    for (const Frame& f : read_all(demux, file)) {
        if (f.kind == 0)
            pictures += f.pace;
        else
            samples += f.samples;
    }
    double video_seconds = pictures / fps;
    double audio_seconds = samples / 16000.0;
    EXPECT_NEAR(40.0, video_seconds, 0.05);
    // The two media may differ by at most 0.1 s, about two and a half pictures at 25 fps.
    EXPECT_NEAR(video_seconds, audio_seconds, 0.1);
}

// A viewer who leaves mid-file destroys the demuxer with frames still in its
// codecs, and a demuxer can be opened again on another file; the sanitizer
// run finds any leak.
TEST_F(FileDemuxerTest, StopAndReopenWhileReencoding)
{
    const char* files[] = {fixture("h264.mp4"), fixture("h265.mp4"), fixture("tone.opus")};
    std::vector<Frame> frames;
    CFileDemuxer demux;
    // The same demuxer is opened on each file in turn, with no close between files.
    for (const char* file : files) {
        SCOPED_TRACE(file);
        frames.clear();
        demux.openFile(file, 1);
        // tone.opus has no video, so only the audio format is set for it.
        if (demux.getVideoIndex() != -1) {
            ASSERT_TRUE(demux.setVideoFormat(VIDEO_CODEC_H264, 64, 48, 0, 25));
        }
        if (demux.getAudioIndex() != -1) {
            ASSERT_TRUE(demux.setAudioFormat(AUDIO_CODEC_AAC, 22050, 2, 0));
        }
        demux.setFrameCallback(record_frame, &frames);
        // Twenty reads stop well before the end of each file, leaving the codecs mid-stream.
        for (int i = 0; i < 20; i++)
            ASSERT_TRUE(demux.readFrame());
        EXPECT_FALSE(frames.empty());
    }
    {
        // Destroyed at the end of the block after 10 reads, with both re-encoders still running.
        CFileDemuxer leaving;
        leaving.openFile(files[0], 1);
        ASSERT_TRUE(leaving.setVideoFormat(VIDEO_CODEC_H265, 64, 48, 0, 25));
        ASSERT_TRUE(leaving.setAudioFormat(AUDIO_CODEC_AAC, 22050, 2, 0));
        leaving.setFrameCallback(record_frame, &frames);
        for (int i = 0; i < 10; i++)
            ASSERT_TRUE(leaving.readFrame());
    }
}

TEST_F(FileDemuxerTest, FrameRateFallsBackTo25)
{
    struct Case {
        const char* file;
        double fps;
    };
    // 30 fps is kept, while 120 fps and one picture every 2 s both give 25.
    const Case cases[] = {
        {"fps30.mp4", 30},
        {"fps120.mp4", 25},
        {"fps_half.mp4", 25},
    };
    for (const Case& c : cases) {
        CFileDemuxer demux;
        demux.openFile(fixture(c.file), 1);
        EXPECT_DOUBLE_EQ(c.fps, demux.getFrameRate()) << c.file;
    }
}

TEST_F(FileDemuxerTest, NameCheck)
{
    struct Case {
        const char* name;
        bool ok;
    };
    // A name exactly MEDIA_PATH_SIZE characters long must be refused.
    const std::string too_long(MEDIA_PATH_SIZE, 'a');
    // Accepted are relative names, including ./ and a colon after a slash. Refused are empty or
    // null names, absolute paths, any .. component, empty components, a trailing slash, names that
    // begin like FFmpeg protocol specs (concat, pipe, http, file, subfile), control characters and
    // overlong names.
    const Case cases[] = {
        {"a.mp4", true},
        {"a/b.mp4", true},
        {"./a.mp4", true},
        {"a/b:c.mp4", true},
        {"", false},
        {nullptr, false},
        {"/etc/passwd", false},
        {"../a.mp4", false},
        {"a/../../etc/passwd", false},
        {"a/..", false},
        {"a//b.mp4", false},
        {"a/", false},
        {"concat:a.mp4|b.mp4", false},
        {"pipe:0", false},
        {"http://x", false},
        {"file:a.mp4", false},
        {"subfile,,0,100,:a.mp4", false},
        {"subfile,,0,100,a/b:c", false},
        {"a\nb.mp4", false},
        {too_long.c_str(), false},
    };
    for (const Case& c : cases) {
        const char* reason = nullptr;
        bool ok = media_path_check(c.name, &reason);
        EXPECT_EQ(c.ok, ok) << (c.name ? c.name : "(null)") << ": " << (reason ? reason : "");
        if (!ok) {
            // Every refusal must come with a reason for the log.
            EXPECT_NE(nullptr, reason) << (c.name ? c.name : "(null)");
        }
    }
}

TEST_F(FileDemuxerTest, OpensOnlyCheckedNames)
{
    fixture("h264.mp4");
    fs::create_directories("a");
    fs::copy_file("h264.mp4", "a/b.mp4", fs::copy_options::overwrite_existing);
    // This name reaches the existing fixture through .., and the name check refuses it even though
    // the file exists.
    std::string via_parent = "../" + fs::path(s_dir).filename().string() + "/h264.mp4";
    std::string absolute = s_dir + "/h264.mp4";
    std::string with_protocol = "file:h264.mp4";
    struct Case {
        const char* name;
        bool opens;
    };
    const Case cases[] = {
        {"a/b.mp4", true},
        {via_parent.c_str(), false},
        {absolute.c_str(), false},
        {with_protocol.c_str(), false},
        {"missing.mp4", false},
    };
    for (const Case& c : cases) {
        CFileDemuxer demux;
        demux.openFile(c.name, 1);
        EXPECT_EQ(c.opens, demux.getVideoIndex() != -1) << c.name;
        if (c.opens)
            continue;
        // A demuxer that failed to open reports defaults: no streams, codec 0, width 0, 8000 Hz
        // and 2 channels. It also refuses a video format and any read.
        EXPECT_EQ(-1, demux.getAudioIndex()) << c.name;
        EXPECT_EQ(0, demux.getVideoCodec());
        EXPECT_EQ(0, demux.getWidth());
        EXPECT_EQ(8000, demux.getSampleRate());
        EXPECT_EQ(2, demux.getChannels());
        EXPECT_FALSE(demux.setVideoFormat(VIDEO_CODEC_H264, 160, 120, 0, 25));
        EXPECT_FALSE(demux.readFrame()) << c.name;
    }
}

// A refused name is logged with its reason, and control bytes in it cannot
// start a forged log line.
TEST_F(FileDemuxerTest, RefusalIsLoggedOnOneLine)
{
    // Unnumbered log lines make the expected text fixed; numbering is turned back on afterwards.
    log_set_numbered(false);
    ASSERT_EQ(0, log_open("refusal.log"));
    {
        CFileDemuxer demux;
        demux.openFile("a\r\n[FATAL] forged", 1);
    }
    log_close();
    log_set_numbered(true);
    std::ifstream in("refusal.log");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, text.find("openFile, refused file name [a??[FATAL] forged], control character"))
        << text;
    // Exactly one newline means the refusal took a single line.
    EXPECT_EQ(1, std::count(text.begin(), text.end(), '\n')) << text;
}

// A playlist in the working directory must not make the demuxer open a
// network connection; a loopback listener records any attempt.
TEST_F(FileDemuxerTest, PlaylistCannotReachTheNetwork)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&addr), len));
    ASSERT_EQ(0, listen(listener, 4));
    // Port 0 in the zeroed address lets the system choose a free port, and getsockname reads it
    // back for the playlist.
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len));

    std::atomic<bool> stop{false};
    std::atomic<int> connections{0};
    // Answers nothing and closes, so a demuxer that did connect fails fast.
    std::thread acceptor([&] {
        while (!stop) {
            pollfd p{listener, POLLIN, 0};
            // The 50 ms poll lets the thread notice stop soon after the test sets it.
            if (poll(&p, 1, 50) > 0) {
                int peer = accept(listener, nullptr, nullptr);
                if (peer >= 0) {
                    connections++;
                    close(peer);
                }
            }
        }
    });

    // An HLS playlist whose only segment lies on the loopback listener.
    std::ofstream("remote.m3u8") << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nhttp://127.0.0.1:"
                                 << ntohs(addr.sin_port) << "/seg.ts\n#EXT-X-ENDLIST\n";
    {
        CFileDemuxer demux;
        demux.openFile("remote.m3u8", 1);
        int calls = 0;
        // At most 1000 reads, so a playlist that keeps producing frames cannot hang the test.
        while (demux.readFrame() && ++calls < 1000) {
        }
    }
    stop = true;
    acceptor.join();
    close(listener);
    // Read after join, so any connection accepted before stop is counted.
    EXPECT_EQ(0, connections.load());
}

// Damaged files must end playback cleanly (no crash, no endless loop).
TEST_F(FileDemuxerTest, DamagedFilesEndCleanly)
{
    struct Case {
        const char* source;
        const char* damaged;
        bool truncate;
    };
    const Case cases[] = {
        {"h264.mp4", "cut.mp4", true},
        {"h264.mp4", "flipped.mp4", false},
        {"h265.mp4", "flipped_hevc.mp4", false},
        {"h264.ts", "cut.ts", true},
        {"h264.ts", "flipped.ts", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.damaged);
        std::ifstream in(fixture(c.source), std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GT(bytes.size(), 4096u);
        if (c.truncate) {
            // Keeps a little over half of the file.
            bytes.resize(bytes.size() / 2 + 77);
        } else {
            // Leave the headers readable, damage lengths and payload after them.
            for (size_t i = 1500; i < bytes.size(); i += 97)
                bytes[i] = static_cast<char>(bytes[i] ^ 0xA5);
        }
        std::ofstream(c.damaged, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Each damaged file is read both as stored and re-encoded, each time over two loops.
        for (bool reencode : {false, true}) {
            SCOPED_TRACE(reencode ? "re-encoded" : "as stored");
            CFileDemuxer demux;
            demux.openFile(c.damaged, 2);
            // Return values are ignored: damaged input may be refused, and the test asks only that
            // reading ends.
            if (reencode && demux.getVideoIndex() != -1)
                demux.setVideoFormat(VIDEO_CODEC_H265, 96, 64, 0, 25);
            if (reencode && demux.getAudioIndex() != -1)
                demux.setAudioFormat(AUDIO_CODEC_AAC, 22050, 1, 0);
            // No delivered frame may be empty, even from damaged data.
            for (const Frame& f : read_all(demux, c.damaged))
                EXPECT_FALSE(f.data.empty());
        }
    }
}

}  // namespace
