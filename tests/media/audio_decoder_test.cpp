/*
 * Tests CAudioDecoder by decoding real and synthetic audio and collecting the delivered frames
 * through Frames::callback. Each test calls init, setCallback, decode for each packet and close,
 * in that order, on one decoder object. The cases cover output as interleaved 16-bit samples at
 * the codec's own rate and channel count, G.726 samples per byte, recovery from garbage packets,
 * and failed inits followed by repeated reopening.
 */
#include "media/audio_decoder.h"

#include <gtest/gtest.h>

#include "base/media_format.h"
#include "codec_test_util.h"

using namespace codec_test;

namespace {

// Frames counts frames and samples across all callbacks. first_pts comes from the first frame;
// rate, channels and format come from the last one.
struct Frames {
    int count = 0;
    int samples = 0;
    int rate = 0;
    int channels = 0;
    int format = -1;
    int64_t first_pts = AV_NOPTS_VALUE;
    bool interleaved_size_ok = true;
    // Example: 1024 stereo samples need a plane-0 line of at least 1024 × 2 × 2 = 4096 bytes.
    static void callback(AVFrame* frame, void* context)
    {
        auto* self = static_cast<Frames*>(context);
        if (self->count == 0)
            self->first_pts = frame->pts;
        self->count++;
        self->samples += frame->nb_samples;
        self->rate = frame->sample_rate;
        self->channels = frame->ch_layout.nb_channels;
        self->format = frame->format;
        // Interleaved 16-bit: all channels in plane 0.
        if (frame->linesize[0] < frame->nb_samples * frame->ch_layout.nb_channels * 2)
            self->interleaved_size_ok = false;
    }
};

} // namespace

TEST(AudioDecoder, DeliversInterleaved16BitAtTheCodecRate)
{
    struct Case {
        const char* name;
        AVCodecID codec;
        int rate;
        int channels;
        const char* file; // its extension names the container
        const char* ffmpeg_args;
        // True for AAC and Opus here, false for mu-law and G.722.
        bool resampler; // the codec decodes to another format than 16-bit interleaved
    };
    const Case cases[] = {
        {"AAC", AV_CODEC_ID_AAC, 44100, 2, "a.aac", "-c:a aac", true},
        {"mu-law", AV_CODEC_ID_PCM_MULAW, 8000, 1, "u.wav", "-c:a pcm_mulaw", false},
        {"Opus", AV_CODEC_ID_OPUS, 48000, 2, "o.ogg", "-c:a libopus", true},
        {"G.722", AV_CODEC_ID_ADPCM_G722, 16000, 1, "g.wav", "-c:a g722", false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        std::string path = dir.file(c.file);
        ASSERT_TRUE(run_ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(c.rate) +
                               ":duration=1 -ac " + std::to_string(c.channels) + " " + c.ffmpeg_args + " " + path))
            << c.name;
        std::vector<std::vector<uint8_t>> packets = read_packets(path);
        ASSERT_FALSE(packets.empty()) << c.name;

        CAudioDecoder decoder;
        Frames frames;
        ASSERT_TRUE(decoder.init(c.codec, c.rate, c.channels, 0)) << c.name;
        EXPECT_EQ(c.resampler, decoder.hasResampler()) << c.name;
        decoder.setCallback(Frames::callback, &frames);
        // Each packet gets the next pts, starting at 1000. The first frame must carry 1000, so the
        // decoder passes the first packet's pts through.
        int64_t pts = 1000;
        for (const std::vector<uint8_t>& p : packets)
            EXPECT_TRUE(decoder.decode(p.data(), static_cast<int>(p.size()), pts++)) << c.name;
        decoder.close();
        EXPECT_EQ(AV_SAMPLE_FMT_S16, frames.format) << c.name;
        EXPECT_EQ(c.rate, frames.rate) << c.name;
        EXPECT_EQ(c.channels, frames.channels) << c.name;
        EXPECT_TRUE(frames.interleaved_size_ok) << c.name;
        EXPECT_EQ(1000, frames.first_pts) << c.name;
        // One second, give or take a codec frame of priming.
        EXPECT_NEAR(c.rate, frames.samples, 2048) << c.name;
    }
}

// 1000 bytes hold 8000 bits. Samples are 8000 divided by the bits per code word: 8000/3 = 2666,
// 8000/4 = 2000, 8000/5 = 1600. A bits value of 0 decodes like 2, giving 4000.
TEST(AudioDecoder, G726CodeWordSizeFollowsBitsPerSample)
{
    struct Case {
        int bits;
        int samples; // from 1000 bytes
    };
    const Case cases[] = {{0, 4000}, {2, 4000}, {3, 2666}, {4, 2000}, {5, 1600}};
    std::vector<uint8_t> data(1000, 0x5A);
    for (const Case& c : cases) {
        CAudioDecoder decoder;
        Frames frames;
        ASSERT_TRUE(decoder.init(AUDIO_CODEC_G726, 8000, 1, c.bits)) << c.bits;
        EXPECT_FALSE(decoder.hasResampler());
        decoder.setCallback(Frames::callback, &frames);
        ASSERT_TRUE(decoder.decode(data.data(), static_cast<int>(data.size()), AV_NOPTS_VALUE)) << c.bits;
        decoder.close();
        EXPECT_EQ(c.samples, frames.samples) << "bits " << c.bits;
    }
}

TEST(AudioDecoder, GarbageLosesOnlyItsOwnPacket)
{
    LogCapture log;
    TempDir dir;
    std::string path = dir.file("clip.aac");
    ASSERT_TRUE(run_ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -ac 2 -c:a aac -f adts " +
                           path));
    std::vector<std::vector<uint8_t>> packets = read_packets(path);
    ASSERT_GT(packets.size(), 10u);

    CAudioDecoder decoder;
    Frames frames;
    ASSERT_TRUE(decoder.init(AUDIO_CODEC_AAC, 44100, 2, 0));
    decoder.setCallback(Frames::callback, &frames);
    // 300 bytes of a fixed pattern, fed before every fifth packet starting at index 2.
    std::vector<uint8_t> junk(300);
    for (size_t i = 0; i < junk.size(); i++)
        junk[i] = static_cast<uint8_t>(i * 37 + 11);
    for (size_t i = 0; i < packets.size(); i++) {
        if (i % 5 == 2)
            decoder.decode(junk.data(), static_cast<int>(junk.size()), AV_NOPTS_VALUE);
        decoder.decode(packets[i].data(), static_cast<int>(packets[i].size()), AV_NOPTS_VALUE);
    }
    decoder.close();
    EXPECT_TRUE(log.contains("decode, error")) << log.text();
    // The garbage must be logged as a decode error. It may cost at most one frame in total
    // compared with one frame per good packet.
    EXPECT_GE(frames.count, static_cast<int>(packets.size()) - 1);
}

TEST(AudioDecoder, FailsCleanlyAndReopens)
{
    LogCapture log;
    CAudioDecoder decoder;
    uint8_t byte = 0;
    // Before any init, decode must fail on data and on nullptr.
    EXPECT_FALSE(decoder.decode(&byte, 1, AV_NOPTS_VALUE));
    EXPECT_FALSE(decoder.decode(nullptr));
    EXPECT_FALSE(decoder.init(AUDIO_CODEC_NONE, 8000, 1, 0));
    EXPECT_TRUE(log.contains("init, m_pCodec is NULL\r\n"));
    // Zero channels makes the open step fail and log; a decode after that failed init must still
    // fail.
    EXPECT_FALSE(decoder.init(AUDIO_CODEC_G711U, 8000, 0, 0));
    EXPECT_TRUE(log.contains("init, avcodec_thread_open failed\r\n"));
    EXPECT_FALSE(decoder.decode(&byte, 1, AV_NOPTS_VALUE));

    std::vector<uint8_t> mulaw(800, 0xFF);
    const int codecs[] = {AUDIO_CODEC_AAC, AUDIO_CODEC_G711U, AUDIO_CODEC_OPUS, AUDIO_CODEC_G711A};
    // Two rounds of init and close on the same object over four codecs show it can be reopened
    // after close. The mu-law bytes fed to every codec only exercise decode; their result is not
    // checked.
    for (int round = 0; round < 2; round++) {
        for (int codec : codecs) {
            ASSERT_TRUE(decoder.init(codec, codec == AUDIO_CODEC_OPUS ? 48000 : 8000, 1, 0)) << codec;
            decoder.decode(mulaw.data(), static_cast<int>(mulaw.size()), AV_NOPTS_VALUE);
            decoder.close();
            EXPECT_FALSE(decoder.isInitialised());
        }
    }
}
