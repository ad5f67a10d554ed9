/*
 * Tests how the transcode chain decides, once per stream, between relaying and transcoding, and
 * checks what a transcoding chain emits. Two helpers build the input: an H.264 stream encoded once
 * and cached with its parameter sets, and G.711 mu-law tone packets, both collected through a
 * Sink. The decision tests run tables of output and source formats through setOutputFormat and
 * then needVideoRecodec or needAudioRecodec. They check that the decision holds, how the output
 * format is filled in, whether an encoder exists and what is logged. The pipeline tests feed the
 * input through decodeVideo or decodeAudio, call close(), then count the sink items and probe or
 * decode the result.
 */
#include "media/transcode_chain.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/bitstream.h"
#include "base/media_format.h"
#include "codec_test_util.h"

using namespace codec_test;

namespace {

constexpr int kSrcWidth = 160;
constexpr int kSrcHeight = 120;
// kPictures is both the number of source pictures and the number of output frames the H.265 test
// expects.
constexpr int kPictures = 12;

// H.264 frames as a relayed source delivers them, with its parameter sets.
struct H264Source {
    std::vector<uint8_t> params;
    std::vector<std::vector<uint8_t>> frames;
};

const H264Source& h264_source()
{
    // The static lambda encodes the source once per test binary; if encoder init fails it returns
    // an empty source, which the size assertion in the pipeline test catches.
    static H264Source source = [] {
        H264Source s;
        Sink sink;
        CVideoEncoder encoder;
        VIDEO_ENCODER_PARAMS p{kSrcWidth, kSrcHeight, AV_PIX_FMT_YUV420P, 0, VIDEO_CODEC_H264, kSrcWidth, kSrcHeight,
                               5.0, 0};
        if (!encoder.init(&p))
            return s;
        encoder.addCallback(Sink::callback, &sink);
        for (int i = 0; i < kPictures; i++)
            encoder.encode(make_picture(kSrcWidth, kSrcHeight, AV_PIX_FMT_YUV420P, i).get());
        // The parameter sets come from the encoder context's extradata and are read before
        // close().
        const AVCodecContext* ctx = encoder.getCodecContext();
        s.params.assign(ctx->extradata, ctx->extradata + ctx->extradata_size);
        encoder.close();
        for (const Output& o : sink.items) {
            // Only items tagged extra == 1 are kept as frames; the H.265 test below treats extra
            // == 0 items as parameter sets.
            if (o.extra == 1)
                s.frames.push_back(o.data);
        }
        return s;
    }();
    return source;
}

// G.711 mu-law packets of a tone, 8000 Hz mono.
std::vector<std::vector<uint8_t>> mulaw_source(int seconds)
{
    Sink sink;
    CAudioEncoder encoder;
    AUDIO_ENCODER_PARAMS p{8000, 1, AV_SAMPLE_FMT_S16, AUDIO_CODEC_G711U, 8000, 1, 0, AV_SAMPLE_FMT_S16};
    if (!encoder.init(&p))
        return {};
    encoder.addCallback(Sink::callback, &sink);
    // Each step encodes 160 S16 mono samples, which is 320 bytes or 20 ms at 8000 Hz, so two
    // seconds take 100 calls.
    for (int done = 0; done < seconds * 8000; done += 160) {
        AvFramePtr tone = make_tone(8000, 1, AV_SAMPLE_FMT_S16, 160, done);
        encoder.encodeData(tone->data[0], 320);
    }
    std::vector<std::vector<uint8_t>> packets;
    for (const Output& o : sink.items)
        packets.push_back(o.data);
    return packets;
}

VIDEO_FMT video_fmt(int codec, int width, int height, double fps)
{
    return VIDEO_FMT{codec, width, height, fps, 0};
}

} // namespace

// Zero output values are taken from the source; only a real difference in
// codec or size builds a chain; a chain that cannot be built relays.
TEST(TranscodeChain, VideoDecision)
{
    // A source codec the chain cannot decode, used to reach the decoder init failure path.
    const int unknown_codec = 9;
    struct Case {
        const char* name;
        bool has_output;
        VIDEO_FMT output;
        int src_codec;
        int expected;
        VIDEO_FMT filled;
        const char* log;
    };
    // When the output frame rate is 0 the filled value is 25, since the source passes no rate.
    // Codec and size fall back to the source's values even when the chain ends up relaying, as the
    // two unknown-codec rows show.
    const Case cases[] = {
        {"no output part", false, {}, VIDEO_CODEC_H264, RECODEC_RELAY, {}, nullptr},
        {"all zero", true, video_fmt(0, 0, 0, 0), VIDEO_CODEC_H264, RECODEC_RELAY,
         video_fmt(VIDEO_CODEC_H264, kSrcWidth, kSrcHeight, 25), nullptr},
        {"same format", true, video_fmt(VIDEO_CODEC_H264, kSrcWidth, kSrcHeight, 10), VIDEO_CODEC_H264, RECODEC_RELAY,
         video_fmt(VIDEO_CODEC_H264, kSrcWidth, kSrcHeight, 10), nullptr},
        {"other codec", true, video_fmt(VIDEO_CODEC_H265, 0, 0, 0), VIDEO_CODEC_H264, RECODEC_TRANSCODE,
         video_fmt(VIDEO_CODEC_H265, kSrcWidth, kSrcHeight, 25), nullptr},
        {"width only", true, video_fmt(0, 80, 0, 0), VIDEO_CODEC_H264, RECODEC_TRANSCODE,
         video_fmt(VIDEO_CODEC_H264, 80, kSrcHeight, 25), nullptr},
        {"unknown output codec", true, video_fmt(99, 0, 0, 0), VIDEO_CODEC_H264, RECODEC_RELAY,
         video_fmt(99, kSrcWidth, kSrcHeight, 25), "needVideoRecodec, video encoder init failed"},
        {"unknown source codec", true, video_fmt(VIDEO_CODEC_H264, 0, 0, 0), unknown_codec, RECODEC_RELAY,
         video_fmt(VIDEO_CODEC_H264, kSrcWidth, kSrcHeight, 25), "needVideoRecodec, video decoder init failed"},
    };
    const H264Source& src = h264_source();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        CTranscodeChain chain;
        chain.setOutputFormat(c.has_output ? &c.output : nullptr, nullptr);
        const uint8_t* params = src.params.data();
        int params_len = static_cast<int>(src.params.size());
        // The first call passes width 0. With an output section the chain stays undecided until
        // the source size is complete; without one it relays at once.
        int expected_first = c.has_output ? RECODEC_UNDECIDED : RECODEC_RELAY;
        EXPECT_EQ(expected_first, chain.needVideoRecodec(c.src_codec, 0, kSrcHeight, params, params_len));
        EXPECT_EQ(c.expected, chain.needVideoRecodec(c.src_codec, kSrcWidth, kSrcHeight, params, params_len));
        EXPECT_EQ(c.expected, chain.videoDecision());
        // Decided once for the life of the stream.
        EXPECT_EQ(c.expected, chain.needVideoRecodec(VIDEO_CODEC_H265, 640, 480, params, params_len));
        EXPECT_EQ(c.expected == RECODEC_TRANSCODE, chain.hasVideoEncoder());
        // A video decision must leave the audio decision untouched.
        EXPECT_EQ(RECODEC_UNDECIDED, chain.audioDecision());
        const VIDEO_FMT& out = chain.getOutputVideo();
        EXPECT_EQ(c.filled.codec, out.codec);
        EXPECT_EQ(c.filled.width, out.width);
        EXPECT_EQ(c.filled.height, out.height);
        EXPECT_DOUBLE_EQ(c.filled.framerate, out.framerate);
        if (c.log != nullptr) {
            EXPECT_TRUE(log.contains(c.log)) << log.text();
        }
    }
}

TEST(TranscodeChain, AudioDecision)
{
    struct Case {
        const char* name;
        bool has_output;
        AUDIO_FMT output;
        // Only codec, sample rate and channels are passed to needAudioRecodec, so the bitrate
        // field of the source has no effect.
        AUDIO_FMT source;  // bit rate unused
        int expected;
        AUDIO_FMT filled;
        const char* log;
    };
    // Each AUDIO_FMT initializer is codec, sample rate, channels and bitrate, in that order.
    const AUDIO_FMT mulaw = {AUDIO_CODEC_G711U, 8000, 1, 0};
    const AUDIO_FMT aac = {AUDIO_CODEC_AAC, 48000, 2, 0};
    // In the channels-only row the requested bitrate of 64 is kept, while codec and sample rate
    // are filled in from the AAC source.
    const Case cases[] = {
        {"no output part", false, {}, mulaw, RECODEC_RELAY, {}, nullptr},
        {"all zero", true, {0, 0, 0, 0}, aac, RECODEC_RELAY, {AUDIO_CODEC_AAC, 48000, 2, 0}, nullptr},
        {"mu-law to AAC", true, {AUDIO_CODEC_AAC, 44100, 2, 0}, mulaw, RECODEC_TRANSCODE,
         {AUDIO_CODEC_AAC, 44100, 2, 0}, nullptr},
        {"channels only", true, {0, 0, 1, 64}, aac, RECODEC_TRANSCODE, {AUDIO_CODEC_AAC, 48000, 1, 64}, nullptr},
        {"unknown output codec", true, {99, 0, 0, 0}, aac, RECODEC_RELAY, {99, 48000, 2, 0},
         "needAudioRecodec, audio encoder init failed"},
        {"unknown source codec", true, {AUDIO_CODEC_AAC, 0, 0, 0}, {42, 8000, 1, 0}, RECODEC_RELAY,
         {AUDIO_CODEC_AAC, 8000, 1, 0}, "needAudioRecodec, audio decoder init failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        CTranscodeChain chain;
        chain.setOutputFormat(nullptr, c.has_output ? &c.output : nullptr);
        const AUDIO_FMT& s = c.source;
        // Audio has no undecided step: the first call decides, and the Opus call after it must
        // return the same result.
        EXPECT_EQ(c.expected, chain.needAudioRecodec(s.codec, s.samplerate, s.channels, 0));
        EXPECT_EQ(c.expected, chain.needAudioRecodec(AUDIO_CODEC_OPUS, 16000, 1, 0));
        EXPECT_EQ(c.expected, chain.audioDecision());
        EXPECT_EQ(c.expected == RECODEC_TRANSCODE, chain.hasAudioEncoder());
        EXPECT_EQ(RECODEC_UNDECIDED, chain.videoDecision());
        const AUDIO_FMT& out = chain.getOutputAudio();
        EXPECT_EQ(c.filled.codec, out.codec);
        EXPECT_EQ(c.filled.samplerate, out.samplerate);
        EXPECT_EQ(c.filled.channels, out.channels);
        EXPECT_EQ(c.filled.bitrate, out.bitrate);
        if (c.log != nullptr) {
            EXPECT_TRUE(log.contains(c.log)) << log.text();
        }
    }
}

// A published stream has no output section: both media relay from the
// first frame and nothing is decoded.
TEST(TranscodeChain, NoOutputSectionRelaysEverything)
{
    Sink sink;
    CTranscodeChain chain;
    chain.setVideoSink(Sink::callback, &sink);
    chain.setOutputFormat(nullptr, nullptr);
    EXPECT_EQ(RECODEC_RELAY, chain.needVideoRecodec(VIDEO_CODEC_H264, 0, 0, nullptr, 0));
    EXPECT_EQ(RECODEC_RELAY, chain.needAudioRecodec(AUDIO_CODEC_AAC, 48000, 2, 0));
    const std::vector<uint8_t>& frame = h264_source().frames.at(0);
    // A relaying chain returns false from decodeVideo and leaves the sink empty, so no video frame
    // is decoded.
    EXPECT_FALSE(chain.decodeVideo(frame.data(), static_cast<int>(frame.size()), AV_NOPTS_VALUE));
    EXPECT_TRUE(sink.items.empty());
}

// H.264 in, H.265 at another size out: every picture comes out once, with
// the parameter sets ahead of every key frame.
TEST(TranscodeChain, VideoFramesComeOutInTheOutputFormat)
{
    const H264Source& src = h264_source();
    ASSERT_EQ(static_cast<size_t>(kPictures), src.frames.size());
    Sink sink;
    CTranscodeChain chain;
    chain.setVideoSink(Sink::callback, &sink);
    VIDEO_FMT out = video_fmt(VIDEO_CODEC_H265, 96, 64, 5);
    chain.setOutputFormat(&out, nullptr);
    // The source is 160x120 H.264 and the output is 96x64 H.265, so both codec and size differ and
    // a transcode is expected.
    ASSERT_EQ(RECODEC_TRANSCODE, chain.needVideoRecodec(VIDEO_CODEC_H264, kSrcWidth, kSrcHeight, src.params.data(),
                                                        static_cast<int>(src.params.size())));
    for (const std::vector<uint8_t>& f : src.frames)
        chain.decodeVideo(f.data(), static_cast<int>(f.size()), AV_NOPTS_VALUE);
    chain.close();

    int frames = 0, keys = 0;
    bool params_before = false;
    for (const Output& o : sink.items) {
        // NAL types follow H.265: 32 is the VPS, and 16 to 23 are the random access picture types
        // counted here as key frames.
        int type = hevc_nal_type(o.data.data(), static_cast<int>(o.data.size()));
        if (o.extra == 0) {
            EXPECT_EQ(32, type) << "parameter sets start with the VPS";
            params_before = true;
            continue;
        }
        frames++;
        if (type >= 16 && type <= 23) {
            keys++;
            EXPECT_TRUE(params_before) << "key frame " << frames << " without parameter sets ahead";
        }
        // The flag is cleared after every frame, so each key frame needs parameter sets directly
        // ahead of it, not only at the start of the stream.
        params_before = false;
    }
    EXPECT_EQ(kPictures, frames);
    // At least two key frames are required, so the parameter-set check covers a repeat and not
    // only the first picture.
    EXPECT_GE(keys, 2);

    // The sink items are joined into one stream and probed from a file, to confirm the codec, the
    // 96x64 size and one packet per source picture.
    std::vector<uint8_t> stream = sink.stream();
    TempDir dir;
    write_file(dir.file("out.hevc"), stream);
    Probe probe = probe_file(dir.file("out.hevc"));
    ASSERT_TRUE(probe.ok);
    EXPECT_EQ(AV_CODEC_ID_HEVC, probe.codec);
    EXPECT_EQ(96, probe.width);
    EXPECT_EQ(64, probe.height);
    EXPECT_EQ(kPictures, probe.packets);
}

// G.711 mu-law 8000 Hz mono in, AAC 44100 Hz stereo out; the sample counts
// of the packets add up to the input's duration.
TEST(TranscodeChain, AudioFramesComeOutInTheOutputFormat)
{
    const int seconds = 2;
    Sink sink;
    CTranscodeChain chain;
    chain.setAudioSink(Sink::callback, &sink);
    AUDIO_FMT out = {AUDIO_CODEC_AAC, 44100, 2, 0};
    chain.setOutputFormat(nullptr, &out);
    std::vector<std::vector<uint8_t>> packets = mulaw_source(seconds);
    ASSERT_FALSE(packets.empty());
    ASSERT_EQ(RECODEC_TRANSCODE, chain.needAudioRecodec(AUDIO_CODEC_G711U, 8000, 1, 0));
    for (const std::vector<uint8_t>& p : packets)
        ASSERT_TRUE(chain.decodeAudio(p.data(), static_cast<int>(p.size()), AV_NOPTS_VALUE));
    chain.close();

    // For audio items, extra holds the number of samples in the packet.
    int64_t counted = 0;
    for (const Output& o : sink.items)
        counted += o.extra;
    // The mu-law source itself ends on whole 1024-sample packets.
    double source_seconds = static_cast<double>(packets.size() * 1024) / 8000;
    EXPECT_NEAR(source_seconds, static_cast<double>(counted) / 44100, 0.05);

    std::vector<std::vector<uint8_t>> aac;
    for (const Output& o : sink.items)
        aac.push_back(o.data);
    // Decoding the AAC packets checks that they are valid stereo. The wider 0.1 s tolerance leaves
    // room for any difference between the samples the decoder returns and the counts reported by
    // the chain.
    DecodedAudio seen = decode_aac(aac, 44100, 2);
    EXPECT_EQ(0, seen.failures);
    EXPECT_EQ(2, seen.channels);
    EXPECT_NEAR(source_seconds, static_cast<double>(seen.samples) / 44100, 0.1);
}
