/*
 * Tests CVideoDecoder against short clips in four codecs, which the ffmpeg binary makes once for
 * the whole suite and which are split into one access unit per frame. Each test inits a decoder
 * for a codec, gives it a Pictures record through setCallback, feeds frames through decode_all and
 * closes it. It then checks the count, size and last time stamp that the callback saw. The cases
 * cover clean streams, random and truncated input, parameter sets given as extradata, hardware
 * requests that fall back to software under the shared hardware decoder count, and repeated init
 * and close on one object.
 */
#include "media/video_decoder.h"

#include <gtest/gtest.h>

#include <random>

#include "base/media_format.h"
#include "codec_test_util.h"
#include "media/codec_lock.h"
#include "media/video_encoder.h"

using namespace codec_test;

namespace {

// Every clip has this many frames, and decode_all stamps them 0 to kFrames - 1, so the expected
// pts of the last picture is 9.
constexpr int kFrames = 10;

// Callback target that counts decoded pictures and keeps the size and pts of the latest one. The
// context must point at a live Pictures until close returns, because the counts are read only
// after close.
struct Pictures {
    int count = 0;
    int width = 0;
    int height = 0;
    int64_t last_pts = AV_NOPTS_VALUE;
    static void callback(AVFrame* picture, void* context)
    {
        auto* self = static_cast<Pictures*>(context);
        self->count++;
        self->width = picture->width;
        self->height = picture->height;
        self->last_pts = picture->pts;
    }
};

struct Source {
    int codec;
    const char* name;
    const char* ffmpeg_args; // output options for a small test clip
};

// The order of this table fixes the index used by clip(), so kSources[i] and clip(i) always
// describe the same stream.
const Source kSources[] = {
    {VIDEO_CODEC_H264, "out.h264", "-c:v libx264 -preset ultrafast -f h264"},
    {VIDEO_CODEC_H265, "out.hevc", "-c:v libx265 -preset ultrafast -x265-params log-level=none -f hevc"},
    {VIDEO_CODEC_MP4, "out.m4v", "-c:v mpeg4 -f m4v"},
    {VIDEO_CODEC_JPEG, "out.mjpeg", "-c:v mjpeg -pix_fmt yuvj420p -f mjpeg"},
};

// Frames of a 96x64 clip made by the ffmpeg binary, one access unit each.
std::vector<std::vector<uint8_t>> make_clip(const TempDir& dir, const Source& source)
{
    std::string path = dir.file(source.name);
    // testsrc draws a synthetic 96x64 picture at 10 per second, and -frames:v stops after kFrames,
    // which is the count every test asserts.
    std::string args = "-f lavfi -i testsrc=size=96x64:rate=10 -frames:v " + std::to_string(kFrames) + " " +
                       source.ffmpeg_args + " " + path;
    // A failed ffmpeg run yields an empty clip instead of aborting setup, and the tests then fail
    // on their size or emptiness assertions.
    if (!run_ffmpeg(args))
        return {};
    return read_packets(path);
}

// The clips are made once for all tests, as running ffmpeg is the slow part.
class VideoDecoderTest : public ::testing::Test {
protected:
    // Runs once before the first test and fills s_clips with one clip per kSources element, in the
    // same order.
    static void SetUpTestSuite()
    {
        s_dir = new TempDir;
        for (const Source& source : kSources)
            s_clips.push_back(make_clip(*s_dir, source));
    }
    // Runs once after the last test, dropping the clips and then the temporary directory and
    // leaving the statics as they were before setup.
    static void TearDownTestSuite()
    {
        s_clips.clear();
        delete s_dir;
        s_dir = nullptr;
    }
    static const std::vector<std::vector<uint8_t>>& clip(size_t index) { return s_clips[index]; }

private:
    static TempDir* s_dir;
    static std::vector<std::vector<std::vector<uint8_t>>> s_clips;
};

TempDir* VideoDecoderTest::s_dir = nullptr;
std::vector<std::vector<std::vector<uint8_t>>> VideoDecoderTest::s_clips;

// Feeds each frame with its index as pts and adds up what decode returns, so the result counts
// accepted frames: a clip of 10 good frames gives 10.
int decode_all(CVideoDecoder& decoder, const std::vector<std::vector<uint8_t>>& frames)
{
    int accepted = 0;
    for (size_t i = 0; i < frames.size(); i++)
        accepted += decoder.decode(frames[i].data(), static_cast<int>(frames[i].size()), static_cast<int64_t>(i));
    return accepted;
}

// Fills the buffer with random bytes from rng. When asked, and only if size exceeds 5, the first
// four bytes become 00 00 00 01, a start code that makes the junk look like the beginning of a
// unit.
std::vector<uint8_t> garbage(std::mt19937& rng, size_t size, bool with_start_code)
{
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(rng());
    if (with_start_code && size > 5) {
        bytes[0] = bytes[1] = bytes[2] = 0;
        bytes[3] = 1;
    }
    return bytes;
}

} // namespace

TEST_F(VideoDecoderTest, DecodesClipsOfEveryCodec)
{
    for (size_t i = 0; i < std::size(kSources); i++) {
        const Source& source = kSources[i];
        const std::vector<std::vector<uint8_t>>& frames = clip(i);
        // An empty clip here means that ffmpeg failed during suite setup.
        ASSERT_EQ(static_cast<size_t>(kFrames), frames.size()) << source.name;
        CVideoDecoder decoder;
        Pictures pictures;
        ASSERT_TRUE(decoder.init(source.codec, nullptr, 0, HW_DECODE_NONE)) << source.name;
        decoder.setCallback(Pictures::callback, &pictures);
        EXPECT_EQ(kFrames, decode_all(decoder, frames)) << source.name;
        decoder.close();
        EXPECT_EQ(kFrames, pictures.count) << source.name;
        EXPECT_EQ(96, pictures.width) << source.name;
        EXPECT_EQ(64, pictures.height) << source.name;
        EXPECT_EQ(kFrames - 1, pictures.last_pts) << source.name;
    }
}

TEST_F(VideoDecoderTest, GarbageIsSurvivedAndGoodFramesStillDecode)
{
    std::mt19937 rng(7);
    for (size_t i = 0; i < std::size(kSources); i++) {
        const Source& source = kSources[i];
        const std::vector<std::vector<uint8_t>>& frames = clip(i);
        ASSERT_FALSE(frames.empty()) << source.name;
        CVideoDecoder decoder;
        Pictures pictures;
        ASSERT_TRUE(decoder.init(source.codec, nullptr, 0, HW_DECODE_NONE)) << source.name;
        decoder.setCallback(Pictures::callback, &pictures);
        // Only the even sizes above 5 (188, 4000 and 100000) get a start code; size 4 is even but
        // too short for one.
        for (size_t size : {1, 3, 4, 5, 17, 188, 4000, 100000}) {
            std::vector<uint8_t> junk = garbage(rng, size, size % 2 == 0);
            decoder.decode(junk.data(), static_cast<int>(junk.size()), AV_NOPTS_VALUE);
        }
        // A truncated key frame, as a lossy link delivers it.
        decoder.decode(frames[0].data(), static_cast<int>(frames[0].size() / 2), AV_NOPTS_VALUE);
        // A null buffer with a nonzero length must be refused, not read.
        EXPECT_FALSE(decoder.decode(nullptr, 10, AV_NOPTS_VALUE));
        // Only the pictures produced from the real frames after the damage are counted, by taking
        // the difference from this point.
        int before = pictures.count;
        decode_all(decoder, frames);
        decoder.close();
        // Damaged pictures may be shown too, but every good one comes out at its size.
        EXPECT_GE(pictures.count - before, kFrames) << source.name;
        EXPECT_EQ(96, pictures.width) << source.name;
        EXPECT_EQ(64, pictures.height) << source.name;
    }
}

TEST_F(VideoDecoderTest, TakesParameterSetsAsExtradata)
{
    Sink sink;
    CVideoEncoder encoder;
    // Source and output are both 64x48 YUV420P, encoded as H.264 at 10 per second.
    VIDEO_ENCODER_PARAMS params{64, 48, AV_PIX_FMT_YUV420P, 0, VIDEO_CODEC_H264, 64, 48, 10.0, 0};
    ASSERT_TRUE(encoder.init(&params));
    encoder.addCallback(Sink::callback, &sink);
    for (int i = 0; i < kFrames; i++) {
        AvFramePtr picture = make_picture(64, 48, AV_PIX_FMT_YUV420P, i);
        ASSERT_TRUE(encoder.encode(picture.get()));
    }
    const AVCodecContext* ctx = encoder.getCodecContext();
    // The extradata is copied while the encoder is still open, because ctx belongs to the encoder.
    std::vector<uint8_t> extradata(ctx->extradata, ctx->extradata + ctx->extradata_size);
    encoder.close();

    CVideoDecoder decoder;
    Pictures pictures;
    ASSERT_TRUE(decoder.init(AV_CODEC_ID_H264, extradata.data(), static_cast<int>(extradata.size()), HW_DECODE_NONE));
    // The picture size is read from the parameter sets before any frame.
    EXPECT_EQ(64, decoder.getCodecContext()->width);
    EXPECT_EQ(48, decoder.getCodecContext()->height);
    decoder.setCallback(Pictures::callback, &pictures);
    for (const Output& o : sink.items) {
        if (o.extra == 1) { // frames only: the decoder knows the parameter sets already
            EXPECT_TRUE(decoder.decode(o.data.data(), static_cast<int>(o.data.size()), AV_NOPTS_VALUE));
        }
    }
    decoder.close();
    EXPECT_EQ(kFrames, pictures.count);
    EXPECT_EQ(64, pictures.width);
}

TEST_F(VideoDecoderTest, HardwareAttemptFallsBackToSoftware)
{
    struct Case {
        const char* name;
        int hwtype;
        int held;             // hardware devices already held in the process
        const char* expected; // log text, or null for none
        const char* absent;   // log text that must not appear, or null
    };
    // Each case seeds the process-wide hardware decoder count with held and then expects software
    // decoding of every frame plus the given log text. In the last two cases hardware setup must
    // never be tried, because the count already stands at HW_DECODER_MAX or software was
    // requested.
    const Case cases[] = {
        {"automatic, no device", HW_DECODE_AUTO, 0, "init, hwDecoderInit failed\r\n", nullptr},
        {"VAAPI, no device", HW_DECODE_VAAPI, 0, "hwDecoderInit, Failed to create specified HW device, type=vaapi",
         nullptr},
        {"OpenCL, no H.264 support", HW_DECODE_OPENCL, 0, "init, hwDecoderInit failed\r\n", nullptr},
        {"unknown type", 7, 0, "hwDecoderInit, hwdevice type  not support\r\n", nullptr},
        {"limit reached", HW_DECODE_AUTO, HW_DECODER_MAX, nullptr, "hwDecoderInit"},
        {"software asked", HW_DECODE_NONE, 0, nullptr, "hwDecoderInit"},
    };
    const std::vector<std::vector<uint8_t>>& frames = clip(0);
    ASSERT_FALSE(frames.empty());
    for (const Case& c : cases) {
        // The count is shared across the process, so it is changed only while holding its lock.
        hw_decoder_lock();
        hw_decoder_count_add(c.held);
        hw_decoder_unlock();
        {
            LogCapture log;
            CVideoDecoder decoder;
            Pictures pictures;
            ASSERT_TRUE(decoder.init(VIDEO_CODEC_H264, nullptr, 0, c.hwtype)) << c.name;
            // A real device would take the hardware path and make the log expectations
            // meaningless, so the test stops on such a machine.
            if (decoder.hasHwDevice())
                GTEST_SKIP() << "this machine has a usable hardware decoder";
            decoder.setCallback(Pictures::callback, &pictures);
            decode_all(decoder, frames);
            decoder.close();
            EXPECT_EQ(kFrames, pictures.count) << c.name;
            if (c.expected != nullptr) {
                EXPECT_TRUE(log.contains(c.expected)) << c.name << ": " << log.text();
            }
            if (c.absent != nullptr) {
                EXPECT_FALSE(log.contains(c.absent)) << c.name << ": " << log.text();
            }
        }
        hw_decoder_lock();
        // The decoder must give back any slot it took, leaving exactly the seeded value. That
        // value is then removed so the next case starts from zero.
        EXPECT_EQ(c.held, hw_decoder_count()) << c.name;
        hw_decoder_count_add(-c.held);
        hw_decoder_unlock();
    }
}

TEST_F(VideoDecoderTest, FailsCleanlyAndReopens)
{
    LogCapture log;
    CVideoDecoder decoder;
    uint8_t byte = 0;
    // Before any init, decode fails instead of touching a codec.
    EXPECT_FALSE(decoder.decode(&byte, 1, AV_NOPTS_VALUE));
    // VIDEO_CODEC_NONE finds no codec, so init fails and logs, and the object must remain usable
    // afterwards.
    EXPECT_FALSE(decoder.init(VIDEO_CODEC_NONE, nullptr, 0, HW_DECODE_NONE));
    EXPECT_TRUE(log.contains("init, m_pCodec is NULL\r\n"));
    EXPECT_FALSE(decoder.readFrame());
    EXPECT_FALSE(decoder.decode(&byte, 1, AV_NOPTS_VALUE));

    // Three rounds over every codec on one object, with automatic hardware selection, check that
    // close resets enough state for a later init of any codec.
    for (int round = 0; round < 3; round++) {
        for (size_t i = 0; i < std::size(kSources); i++) {
            const Source& source = kSources[i];
            const std::vector<std::vector<uint8_t>>& frames = clip(i);
            Pictures pictures;
            ASSERT_TRUE(decoder.init(source.codec, nullptr, 0, HW_DECODE_AUTO)) << source.name;
            decoder.setCallback(Pictures::callback, &pictures);
            decode_all(decoder, frames);
            decoder.close();
            EXPECT_EQ(kFrames, pictures.count) << source.name;
            EXPECT_FALSE(decoder.isInitialised());
        }
    }
}
