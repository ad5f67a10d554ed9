/*
 * Tests CVideoEncoder, which converts or scales a source picture to the configured output, encodes
 * it and passes each produced unit to every registered subscriber callback. A Sink subscriber
 * records parameter sets with extra 0 and frames with extra 1. The round trip feeds that output
 * back through CVideoDecoder and probe_file, and for H.264 and H.265 it checks that parameter sets
 * come before the first frame and before every key frame. The same check applies to a subscriber
 * added mid-stream. Other tests pin the codec settings derived from size and rate, the rejection
 * of bad settings, raw buffers, flipped pictures, subscriber bookkeeping and reopening.
 */
#include "media/video_encoder.h"

#include <gtest/gtest.h>

#include "base/media_format.h"
#include "codec_test_util.h"
#include "media/video_decoder.h"

using namespace codec_test;

namespace {

// Every encoder in this file outputs 160x120 at kFps, while the source size may differ.
constexpr int kWidth = 160;
constexpr int kHeight = 120;
constexpr double kFps = 5.0; // a key frame every 5 pictures keeps the runs short
// gop_size follows the rate (see CodecSettingsFollowSizeAndRate), so at 5 per second these 12
// pictures hold key frames at 0, 5 and 10.
constexpr int kFrames = 12;

// Output size and rate stay fixed at kWidth, kHeight and kFps; only the codec and the source size
// and format vary. The trailing zero bit rate lets the encoder derive its own rate.
VIDEO_ENCODER_PARAMS params_for(int codec, int src_w, int src_h, AVPixelFormat src_fmt)
{
    return VIDEO_ENCODER_PARAMS{src_w, src_h, src_fmt, 0, codec, kWidth, kHeight, kFps, 0};
}

// Reads the NAL type just after the start code. A 00 00 01 start puts the header at byte 3, and
// anything else is taken as 00 00 00 01 with the header at byte 4. H.264 keeps the type in the low
// five bits and H.265 in bits 1 to 6, so a header byte 0x65 gives H.264 type 5 and 0x26 gives
// H.265 type 19. The function returns -1 when the unit ends at the start code.
int nal_type(int codec, const std::vector<uint8_t>& frame)
{
    size_t offset = frame.size() > 3 && frame[2] == 1 ? 3 : 4;
    if (frame.size() <= offset)
        return -1;
    return codec == VIDEO_CODEC_H264 ? (frame[offset] & 0x1F) : ((frame[offset] >> 1) & 0x3F);
}

// A unit counts as a key frame when it is an H.264 IDR (type 5) or carries an H.265 random-access
// type from 16 to 23.
bool is_random_access(int codec, const std::vector<uint8_t>& frame)
{
    int type = nal_type(codec, frame);
    return codec == VIDEO_CODEC_H264 ? type == 5 : (type >= 16 && type <= 23);
}

// Callback target that counts decoded pictures, keeps the last size and records the mean luma of
// each picture in arrival order.
struct Decoded {
    int pictures = 0;
    int width = 0;
    int height = 0;
    std::vector<double> luma;
    static void callback(AVFrame* picture, void* context)
    {
        auto* self = static_cast<Decoded*>(context);
        self->pictures++;
        self->width = picture->width;
        self->height = picture->height;
        self->luma.push_back(mean_luma(picture));
    }
};

// Every key frame (and the first frame) of a subscriber's output must come
// right after the parameter sets; the only parameter sets are in those places.
void expect_param_sets_before_key_frames(int codec, const Sink& sink, const char* who)
{
    // A subscriber that received nothing fails outright.
    ASSERT_FALSE(sink.items.empty()) << who;
    bool first_frame = true;
    for (size_t i = 0; i < sink.items.size(); i++) {
        const Output& item = sink.items[i];
        // A parameter-set item must be followed by a frame, and that frame must be a key frame
        // unless it is the first one.
        if (item.extra == 0) {
            ASSERT_LT(i + 1, sink.items.size()) << who << ": parameter sets at the end";
            const Output& next = sink.items[i + 1];
            EXPECT_EQ(1, next.extra) << who << " item " << i;
            EXPECT_TRUE(first_frame || is_random_access(codec, next.data)) << who << " item " << i;
            continue;
        }
        bool preceded = i > 0 && sink.items[i - 1].extra == 0;
        if (first_frame || is_random_access(codec, item.data)) {
            EXPECT_TRUE(preceded) << who << ": frame item " << i << " without parameter sets";
        }
        // first_frame turns false after the first frame item. A late subscriber whose first frame
        // is not a key frame therefore still needs parameter sets before that frame.
        first_frame = false;
    }
}

} // namespace

struct RoundTripCase {
    int codec;
    AVCodecID id;
    const char* ext;
    int src_width; // a source of another size or format goes through the scaler
    int src_height;
    AVPixelFormat src_fmt;
    bool param_sets; // parameter sets travel apart from the frames
};

class VideoRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(VideoRoundTrip, EncodesDecodableStreamOfTheOutputSize)
{
    const RoundTripCase& c = GetParam();
    Sink sink;
    CVideoEncoder encoder;
    VIDEO_ENCODER_PARAMS params = params_for(c.codec, c.src_width, c.src_height, c.src_fmt);
    ASSERT_TRUE(encoder.init(&params));
    ASSERT_EQ(c.id, encoder.getCodecContext()->codec_id);
    encoder.addCallback(Sink::callback, &sink);
    std::vector<double> input_luma;
    for (int i = 0; i < kFrames; i++) {
        AvFramePtr picture = make_picture(c.src_width, c.src_height, c.src_fmt, i);
        input_luma.push_back(mean_luma(picture.get()));
        // The luma is taken from the source picture before scaling, so the comparison below covers
        // scaling as well as coding.
        ASSERT_TRUE(encoder.encode(picture.get())) << "picture " << i;
    }
    encoder.close();

    // extra is 1 for a frame and 0 for parameter sets, so this splits the items of the sink into
    // the two counts.
    int frames = 0, param_sets = 0;
    for (const Output& o : sink.items)
        (o.extra ? frames : param_sets)++;
    EXPECT_EQ(kFrames, frames);
    if (c.param_sets) {
        // Key frames at pictures 0, 5 and 10, each after the parameter sets.
        EXPECT_EQ(3, param_sets);
        expect_param_sets_before_key_frames(c.codec, sink, "only subscriber");
    } else {
        // MPEG-4 and MJPEG output here carries no separate parameter sets, so every item is a
        // frame.
        EXPECT_EQ(0, param_sets);
    }

    CVideoDecoder decoder;
    Decoded decoded;
    ASSERT_TRUE(decoder.init(c.codec, nullptr, 0, HW_DECODE_NONE));
    decoder.setCallback(Decoded::callback, &decoded);
    // All items, parameter sets included, go to one decoder in order, the way a receiver would get
    // them.
    for (const Output& o : sink.items)
        decoder.decode(o.data.data(), static_cast<int>(o.data.size()), AV_NOPTS_VALUE);
    decoder.close();
    EXPECT_EQ(kFrames, decoded.pictures);
    EXPECT_EQ(kWidth, decoded.width);
    EXPECT_EQ(kHeight, decoded.height);
    // The picture content survives scaling and coding: same average brightness.
    ASSERT_EQ(input_luma.size(), decoded.luma.size());
    for (size_t i = 0; i < decoded.luma.size(); i++)
        EXPECT_NEAR(input_luma[i], decoded.luma[i], 12.0) << "picture " << i;

    TempDir dir;
    std::string path = dir.file(std::string("out.") + c.ext);
    // The written stream must probe as the same codec and output size, with one packet per encoded
    // picture.
    write_file(path, sink.stream());
    Probe probe = probe_file(path);
    ASSERT_TRUE(probe.ok);
    EXPECT_EQ(c.id, probe.codec);
    EXPECT_EQ(kWidth, probe.width);
    EXPECT_EQ(kHeight, probe.height);
    EXPECT_EQ(kFrames, probe.packets);
}

// Sources of 320x240 and 176x144 send the H.265 and MPEG-4 cases through the scaler. Each test
// name ends in the file extension.
INSTANTIATE_TEST_SUITE_P(
    Codecs, VideoRoundTrip,
    ::testing::Values(RoundTripCase{VIDEO_CODEC_H264, AV_CODEC_ID_H264, "h264", 160, 120, AV_PIX_FMT_YUV420P, true},
                      RoundTripCase{VIDEO_CODEC_H265, AV_CODEC_ID_HEVC, "hevc", 320, 240, AV_PIX_FMT_YUV420P, true},
                      RoundTripCase{VIDEO_CODEC_MP4, AV_CODEC_ID_MPEG4, "m4v", 176, 144, AV_PIX_FMT_YUV420P, false},
                      RoundTripCase{VIDEO_CODEC_JPEG, AV_CODEC_ID_MJPEG, "mjpeg", 160, 120, AV_PIX_FMT_YUV420P,
                                    false}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.ext); });

class VideoLateSubscriber : public ::testing::TestWithParam<int> {};

TEST_P(VideoLateSubscriber, GetsParameterSetsBeforeItsFirstFrame)
{
    int codec = GetParam();
    Sink early, late; // outlive the encoder, which delivers its last frames when it closes
    CVideoEncoder encoder;
    VIDEO_ENCODER_PARAMS params = params_for(codec, kWidth, kHeight, AV_PIX_FMT_YUV420P);
    ASSERT_TRUE(encoder.init(&params));
    encoder.addCallback(Sink::callback, &early);
    for (int i = 0; i < kFrames; i++) {
        // The late subscriber is added before picture 2, which lies between the key frames at 0
        // and 5. The encoder must therefore send it parameter sets ahead of a frame that is not a
        // key frame.
        if (i == 2)
            encoder.addCallback(Sink::callback, &late);
        AvFramePtr picture = make_picture(kWidth, kHeight, AV_PIX_FMT_YUV420P, i);
        ASSERT_TRUE(encoder.encode(picture.get()));
    }
    encoder.close();

    expect_param_sets_before_key_frames(codec, early, "early");
    expect_param_sets_before_key_frames(codec, late, "late");
    // At least the parameter sets and one frame are needed.
    ASSERT_GE(late.items.size(), 2u);
    EXPECT_EQ(0, late.items[0].extra);
    // The late subscriber starts between key frames: its first frame is not one.
    EXPECT_FALSE(is_random_access(codec, late.items[1].data));
    // The early one saw parameter sets only ahead of the three key frames.
    int early_sets = 0;
    for (const Output& o : early.items)
        early_sets += o.extra == 0;
    EXPECT_EQ(3, early_sets);
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoLateSubscriber, ::testing::Values(VIDEO_CODEC_H264, VIDEO_CODEC_H265));

TEST(VideoEncoder, CodecSettingsFollowSizeAndRate)
{
    struct Case {
        int codec;
        int width, height;
        double fps;
        int kbps;
        int64_t bit_rate;
        int out_width, out_height;
        int gop;
        AVRational time_base;
    };
    // x264 rounds the bit rate it reports to kbit/s, so H.265 stands for both.
    const Case cases[] = {
        {VIDEO_CODEC_H265, 1920, 1080, 25.0, 0, 2262109, 1920, 1080, 25, {1001, 25025}},
        {VIDEO_CODEC_H265, 640, 480, 25.0, 0, 335127, 640, 480, 25, {1001, 25025}},  // above 307199 pixels
        {VIDEO_CODEC_H265, 639, 480, 25.0, 0, 367488, 638, 480, 25, {1001, 25025}},  // not above
        {VIDEO_CODEC_MP4, 640, 480, 25.0, 0, 409600, 640, 480, 25, {1001, 25025}},
        {VIDEO_CODEC_JPEG, 320, 240, 25.0, 0, 115200, 320, 240, 25, {1001, 25025}},
        {VIDEO_CODEC_H265, 1281, -720, 29.97, 0, 1205251, 1280, 720, 29, {1001, 30000}},
        {VIDEO_CODEC_MP4, 320, 240, 15.0, 500, 500000, 320, 240, 15, {1001, 15015}},
    };
    // Source and output share width and rate. The expected values show the output width rounded
    // down to even (639 to 638, 1281 to 1280) and gop equal to the whole part of the rate. The
    // time base is 1001 over rate times 1001, so 29.97 gives 1001/30000. The 640x480 case has
    // 307200 pixels, just above 307199, and gets a lower rate than 638x480.
    for (const Case& c : cases) {
        CVideoEncoder encoder;
        // The source takes the absolute height, so only the output side sees -720, and the context
        // still comes out 720 rows high.
        VIDEO_ENCODER_PARAMS params{c.width, std::abs(c.height), AV_PIX_FMT_YUV420P, 0, c.codec, c.width,
                                    c.height, c.fps, c.kbps};
        ASSERT_TRUE(encoder.init(&params)) << c.width << "x" << c.height;
        const AVCodecContext* ctx = encoder.getCodecContext();
        EXPECT_EQ(c.bit_rate, ctx->bit_rate) << c.width << "x" << c.height << "@" << c.fps;
        EXPECT_EQ(c.out_width, ctx->width) << c.width;
        EXPECT_EQ(c.out_height, ctx->height) << c.height;
        EXPECT_EQ(c.gop, ctx->gop_size) << c.fps;
        // Some codecs reduce the fraction.
        EXPECT_EQ(0, av_cmp_q(c.time_base, ctx->time_base)) << c.fps << ": " << ctx->time_base.num << "/"
                                                            << ctx->time_base.den;
    }
}

TEST(VideoEncoder, RefusesBadSettingsAndWorksOnlyWhenInitialised)
{
    LogCapture log;
    CVideoEncoder encoder;
    AvFramePtr picture = make_picture(kWidth, kHeight, AV_PIX_FMT_YUV420P, 0);
    // encode before any init fails.
    EXPECT_FALSE(encoder.encode(picture.get()));
    // A null settings pointer is refused.
    EXPECT_FALSE(encoder.init(nullptr));

    VIDEO_ENCODER_PARAMS params = params_for(VIDEO_CODEC_NONE, kWidth, kHeight, AV_PIX_FMT_YUV420P);
    EXPECT_FALSE(encoder.init(&params));
    EXPECT_TRUE(log.contains("avcodec_find_encoder failed, 0\r\n"));
    // Zero, negative, huge and NaN frame rates are each refused for H.264.
    for (double fps : {0.0, -5.0, 1e12, std::nan("")}) {
        params = params_for(VIDEO_CODEC_H264, kWidth, kHeight, AV_PIX_FMT_YUV420P);
        params.framerate = fps;
        EXPECT_FALSE(encoder.init(&params)) << fps;
    }
    params = params_for(VIDEO_CODEC_MP4, kWidth, kHeight, AV_PIX_FMT_YUV420P);
    // A zero output width passes the codec lookup but fails when the codec is opened, which logs
    // the thread-open message.
    params.width = 0;
    EXPECT_FALSE(encoder.init(&params));
    EXPECT_TRUE(log.contains("avcodec_thread_open failed, video encoder\r\n"));
    // After the failed init the encoder refuses to encode, as it did before any init.
    EXPECT_FALSE(encoder.encode(picture.get()));
}

TEST(VideoEncoder, RawBufferAndFlippedPicturesEncode)
{
    Sink sink;
    CVideoEncoder encoder;
    // A 64x48 YUYV422 source with flip set goes through format conversion and flipping.
    VIDEO_ENCODER_PARAMS params = params_for(VIDEO_CODEC_H264, 64, 48, AV_PIX_FMT_YUYV422);
    params.flip = 1;
    ASSERT_TRUE(encoder.init(&params));
    encoder.addCallback(Sink::callback, &sink);
    // YUYV422 packs two bytes per pixel, so one 64x48 picture takes 6144 bytes. encodeData reads
    // the raw buffer as one picture of the source size and format.
    std::vector<uint8_t> raw(64 * 48 * 2, 0x80);
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(encoder.encodeData(raw.data()));
    // A picture of the output size and format is encoded directly, flipped and restored.
    AvFramePtr picture = make_picture(kWidth, kHeight, AV_PIX_FMT_YUV420P, 0);
    // The row pointer is saved to check that encode hands the picture back with the same pointer
    // and a positive stride.
    uint8_t* rows = picture->data[0];
    ASSERT_TRUE(encoder.encode(picture.get()));
    EXPECT_EQ(rows, picture->data[0]);
    EXPECT_GT(picture->linesize[0], 0);
    encoder.close();
    // Three raw pictures plus one full picture give 4 frames, and adding up extra counts only
    // frame items.
    int frames = 0;
    for (const Output& o : sink.items)
        frames += o.extra;
    EXPECT_EQ(4, frames);
}

TEST(VideoEncoder, SubscribersAreListedOnceAndRemovable)
{
    Sink a, b;
    CVideoEncoder encoder; // never initialised: frames pass through unchanged
    encoder.addCallback(Sink::callback, &a);
    // The same callback and context added twice are listed once, so a receives each fanOut only
    // once.
    encoder.addCallback(Sink::callback, &a);
    encoder.addCallback(Sink::callback, &b);
    // A null callback is not listed.
    encoder.addCallback(nullptr, &b);
    uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xD9};
    // b receives this unit but not the next one, because delCallback removes it in between.
    encoder.fanOut(jpeg, sizeof(jpeg));
    encoder.delCallback(Sink::callback, &b);
    encoder.fanOut(jpeg, sizeof(jpeg));
    ASSERT_EQ(2u, a.items.size());
    EXPECT_EQ(1, a.items[0].extra);
    EXPECT_EQ(std::vector<uint8_t>(jpeg, jpeg + sizeof(jpeg)), a.items[0].data);
    EXPECT_EQ(1u, b.items.size());
}

TEST(VideoEncoder, ReopenCyclesKeepWorking)
{
    Sink sink;
    CVideoEncoder encoder;
    // A single subscription made before the first init stays in place across every init and close.
    encoder.addCallback(Sink::callback, &sink);
    // H.264 comes first and last, so a codec is reopened after every other codec has used the same
    // object.
    const int codecs[] = {VIDEO_CODEC_H264, VIDEO_CODEC_H265, VIDEO_CODEC_MP4, VIDEO_CODEC_JPEG, VIDEO_CODEC_H264};
    for (int codec : codecs) {
        VIDEO_ENCODER_PARAMS params = params_for(codec, 96, 64, AV_PIX_FMT_YUV420P);
        ASSERT_TRUE(encoder.init(&params)) << codec;
        size_t before = sink.items.size();
        for (int i = 0; i < 3; i++) {
            AvFramePtr picture = make_picture(96, 64, AV_PIX_FMT_YUV420P, i);
            ASSERT_TRUE(encoder.encode(picture.get())) << codec;
        }
        encoder.close();
        EXPECT_GT(sink.items.size(), before) << codec;
        EXPECT_FALSE(encoder.isInitialised());
    }
}
