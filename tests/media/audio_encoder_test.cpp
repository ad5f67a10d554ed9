/*
 * Tests CAudioEncoder by feeding synthetic tones either as raw 16-bit PCM bytes through encodeData
 * or as whole frames through encode, and collecting the packets with a Sink callback. The packets
 * are then decoded again with CAudioDecoder, or wrapped in ADTS headers and probed with
 * libavformat, to show that they form a valid stream of the expected rate, channel count and
 * length. The tests call init before adding data and call close to drain what the codec still
 * holds. The remaining tests cover the buffer that gathers input until a whole codec frame is
 * ready, the refusal of bad parameters and mismatched frames, and repeated init/close cycles on
 * one object.
 */
#include "media/audio_encoder.h"

#include <gtest/gtest.h>

#include "base/media_format.h"
#include "codec_test_util.h"
#include "media/audio_decoder.h"

using namespace codec_test;

namespace {

// Builds parameters whose source and output sides match. The values are the source rate, channels
// and sample format, then the codec, output rate, channels, kbps and output sample format, as the
// mixed cases below show (44100 Hz stereo float in, 22050 Hz mono out). A kbps of 0 leaves the
// rate to the encoder: G.726 at 0 gives 16000 bit/s in the first test.
AUDIO_ENCODER_PARAMS s16_params(int codec, int rate, int channels, int kbps)
{
    return AUDIO_ENCODER_PARAMS{rate, channels, AV_SAMPLE_FMT_S16, codec, rate, channels, kbps, AV_SAMPLE_FMT_S16};
}

// Feeds interleaved 16-bit PCM through the PCM entry in chunks of the given size.
bool feed_pcm(CAudioEncoder& encoder, int rate, int channels, int total, int chunk)
{
    // The last chunk may be short: 1000 samples in chunks of 441 go in as 441, 441 and 118.
    // Passing done as the start keeps the tone's phase continuous across chunks, so the encoder
    // sees one unbroken sine.
    for (int done = 0; done < total; done += chunk) {
        int n = std::min(chunk, total - done);
        AvFramePtr tone = make_tone(rate, channels, AV_SAMPLE_FMT_S16, n, done);
        // Interleaved 16-bit samples take 2 bytes per channel, so a stereo chunk of 441 samples is
        // 1764 bytes.
        if (!encoder.encodeData(tone->data[0], n * channels * 2))
            return false;
    }
    return true;
}

// Totals what the decoder delivers: samples and frames add up over all callbacks, while rate,
// channels and format keep the values of the last frame. format starts at -1, so a decoder that
// never calls back fails the S16 check.
struct PcmCount {
    int samples = 0;
    int frames = 0;
    int rate = 0;
    int channels = 0;
    int format = -1;
    static void callback(AVFrame* frame, void* context)
    {
        auto* self = static_cast<PcmCount*>(context);
        self->samples += frame->nb_samples;
        self->frames++;
        self->rate = frame->sample_rate;
        self->channels = frame->ch_layout.nb_channels;
        self->format = frame->format;
    }
};

// 7-byte ADTS header for one raw AAC LC frame, so that libavformat can read the stream.
std::vector<uint8_t> adts_header(int rate, int channels, int payload)
{
    // Sampling-frequency table of the ADTS header. The position of the rate in it is the index
    // written into the header, so 22050 Hz is index 7.
    static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
    int index = 0;
    while (kRates[index] != rate)
        index++;
    // The 13-bit frame length counts the 7 header bytes as well as the payload.
    int length = payload + 7;
    // Bytes 0-1 are the sync word with no CRC. Byte 2 holds profile 1 (AAC LC, stored as the
    // object type minus one), the rate index and the high channel bit, and the length is spread
    // over bytes 3 to 5. For 22050 Hz mono with a 200-byte payload the length is 207, and bytes 2
    // to 5 are 0x5C, 0x40, 0x19 and 0xFF.
    return {0xFF,
            0xF1,
            static_cast<uint8_t>((1 << 6) | (index << 2) | (channels >> 2)),
            static_cast<uint8_t>(((channels & 3) << 6) | (length >> 11)),
            static_cast<uint8_t>((length >> 3) & 0xFF),
            static_cast<uint8_t>(((length & 7) << 5) | 0x1F),
            0xFC};
}

} // namespace

// Encodes two seconds of tone with each codec and checks bit rate, frame size and packet size. It
// then decodes the packets and compares the sample count, rate, channels and format.
TEST(AudioEncoder, EveryCodecOpensAndProducesDecodableFrames)
{
    struct Case {
        const char* name;
        int codec;
        int rate;
        int channels;
        int kbps;
        int64_t bit_rate;
        int frame_size;   // samples per channel in each packet
        int packet_bytes; // 0 = varies
        int delay;        // samples the decoded length may differ by (codec delay)
    };
    // Packet bytes follow from frame size and bits per sample. G.726 at 40 kbps uses 5 bits, so
    // 1640 samples make 1025 bytes, and at the default 2 bits 4096 samples make 1024. G.722 at
    // 64000 bit/s and 16000 Hz uses 4 bits, so 320 samples make 160 bytes.
    const Case cases[] = {
        {"G.711 A-law", AUDIO_CODEC_G711A, 8000, 1, 0, 64000, 1024, 1024, 0},
        {"G.711 mu-law", AUDIO_CODEC_G711U, 8000, 1, 0, 64000, 1024, 1024, 0},
        {"G.711 mu-law stereo", AUDIO_CODEC_G711U, 8000, 2, 0, 128000, 1024, 2048, 0},
        {"G.726 40k", AUDIO_CODEC_G726, 8000, 1, 40, 40000, 1640, 1025, 0},
        {"G.726 default", AUDIO_CODEC_G726, 8000, 1, 0, 16000, 4096, 1024, 0},
        {"AAC", AUDIO_CODEC_AAC, 44100, 2, 0, 201600, 1024, 0, 1024},
        {"G.722", AUDIO_CODEC_G722, 16000, 1, 0, 64000, 320, 160, 0},
        {"Opus", AUDIO_CODEC_OPUS, 48000, 2, 0, 96000, 960, 0, 960},
    };
    for (const Case& c : cases) {
        Sink sink; // outlives the encoder, which delivers its last frames when it closes
        CAudioEncoder encoder;
        AUDIO_ENCODER_PARAMS params = s16_params(c.codec, c.rate, c.channels, c.kbps);
        ASSERT_TRUE(encoder.init(&params)) << c.name;
        const AVCodecContext* ctx = encoder.getCodecContext();
        // Read while the encoder is open and passed to the decoder's init, so that the decoder
        // uses the bits per coded sample the encoder chose.
        int bits = ctx->bits_per_coded_sample;
        EXPECT_EQ(c.bit_rate, ctx->bit_rate) << c.name;
        if (c.codec == AUDIO_CODEC_G726) {
            // G.726 bits per sample follow from the bit rate at 8000 Hz: 40000 gives 5, and the
            // default 16000 gives 2.
            EXPECT_EQ(c.bit_rate / 8000, ctx->bits_per_coded_sample) << c.name;
        }
        encoder.addCallback(Sink::callback, &sink);
        // Chunks of 441 samples fit none of the frame sizes evenly, so each codec frame is
        // gathered across chunk boundaries.
        ASSERT_TRUE(feed_pcm(encoder, c.rate, c.channels, 2 * c.rate, 441)) << c.name;
        encoder.close();
        ASSERT_FALSE(sink.items.empty()) << c.name;

        CAudioDecoder decoder;
        PcmCount pcm;
        ASSERT_TRUE(decoder.init(c.codec, c.rate, c.channels, bits)) << c.name;
        decoder.setCallback(PcmCount::callback, &pcm);
        for (const Output& o : sink.items) {
            if (o.extra != 0) { // 0 marks packets drained at close
                EXPECT_EQ(c.frame_size, o.extra) << c.name;
            }
            if (c.packet_bytes > 0) {
                EXPECT_EQ(c.packet_bytes, static_cast<int>(o.data.size())) << c.name;
            }
            EXPECT_TRUE(decoder.decode(o.data.data(), static_cast<int>(o.data.size()), AV_NOPTS_VALUE)) << c.name;
        }
        decoder.close();
        // Every whole frame of the two seconds comes back; the partial one waits.
        EXPECT_NEAR(2 * c.rate / c.frame_size * c.frame_size, pcm.samples, c.delay) << c.name;
        EXPECT_EQ(c.rate, pcm.rate) << c.name;
        EXPECT_EQ(c.channels, pcm.channels) << c.name;
        EXPECT_EQ(AV_SAMPLE_FMT_S16, pcm.format) << c.name;
    }
}

// Source and output differ in rate, channels and format, so the encoder must resample and regroup
// the 1000-sample pieces into 1024-sample AAC frames.
TEST(AudioEncoder, ResamplesOddInputIntoWholeAacFrames)
{
    Sink sink;
    CAudioEncoder encoder;
    AUDIO_ENCODER_PARAMS params{44100, 2, AV_SAMPLE_FMT_FLTP, AUDIO_CODEC_AAC, 22050, 1, 0, AV_SAMPLE_FMT_S16};
    ASSERT_TRUE(encoder.init(&params));
    // The codec context works in planar float even though S16 was given as the output format.
    EXPECT_EQ(AV_SAMPLE_FMT_FLTP, encoder.getCodecContext()->sample_fmt);
    EXPECT_EQ(1024, encoder.getCodecContext()->frame_size);
    encoder.addCallback(Sink::callback, &sink);
    // Two seconds in decoder-sized pieces of an awkward length.
    for (int done = 0; done < 2 * 44100; done += 1000) {
        AvFramePtr tone = make_tone(44100, 2, AV_SAMPLE_FMT_FLTP, 1000, done);
        ASSERT_TRUE(encoder.encode(tone.get()));
    }
    encoder.close();
    ASSERT_FALSE(sink.items.empty());
    std::vector<uint8_t> adts;
    for (const Output& o : sink.items) {
        EXPECT_TRUE(o.extra == 1024 || o.extra == 0) << o.extra;
        // Each packet gets a header of its own, so the probe's packet count can be compared one to
        // one with the sink's items.
        std::vector<uint8_t> header = adts_header(22050, 1, static_cast<int>(o.data.size()));
        adts.insert(adts.end(), header.begin(), header.end());
        adts.insert(adts.end(), o.data.begin(), o.data.end());
    }
    // About 2 s at 22050 Hz in 1024-sample frames.
    EXPECT_NEAR(2 * 22050 / 1024, static_cast<int>(sink.items.size()), 3);

    TempDir dir;
    write_file(dir.file("out.aac"), adts);
    Probe probe = probe_file(dir.file("out.aac"));
    ASSERT_TRUE(probe.ok);
    EXPECT_EQ(AV_CODEC_ID_AAC, probe.codec);
    EXPECT_EQ(22050, probe.samplerate);
    EXPECT_EQ(1, probe.channels);
    // Equal counts show that each ADTS frame was read back as exactly one packet.
    EXPECT_EQ(static_cast<int>(sink.items.size()), probe.packets);
}

// Input shorter than one frame must be held, neither encoded nor dropped, until the frame is
// complete.
TEST(AudioEncoder, SmallChunksWaitForAWholeFrame)
{
    struct Case {
        const char* name;
        AUDIO_ENCODER_PARAMS params;
        int bytes_per_sample; // in buffer 0, per sample
    };
    const Case cases[] = {
        {"mu-law mono", s16_params(AUDIO_CODEC_G711U, 8000, 1, 0), 2},
        {"AAC stereo from s16", s16_params(AUDIO_CODEC_AAC, 44100, 2, 0), 4},
    };
    for (const Case& c : cases) {
        Sink sink;
        CAudioEncoder encoder;
        ASSERT_TRUE(encoder.init(&c.params)) << c.name;
        encoder.addCallback(Sink::callback, &sink);
        // 15 chunks of 64 give 960 samples, 64 short of the 1024-sample frame both codecs use
        // here, so no packet may appear yet.
        ASSERT_TRUE(feed_pcm(encoder, c.params.samplerate, c.params.channels, 15 * 64, 64)) << c.name;
        EXPECT_TRUE(sink.items.empty()) << c.name;
        // Buffered bytes count the S16 input: 960 × 2 for mono and 960 × 4 for stereo.
        EXPECT_EQ(15 * 64 * c.bytes_per_sample, encoder.getBufferedBytes()) << c.name;
        // The 64 further samples complete the frame and empty the buffer.
        ASSERT_TRUE(feed_pcm(encoder, c.params.samplerate, c.params.channels, 64, 64)) << c.name;
        EXPECT_EQ(0, encoder.getBufferedBytes()) << c.name;
        // Only G.711 is checked for a packet: it yields one byte per sample at once. The AAC case
        // checks only the buffer.
        if (c.params.codec == AUDIO_CODEC_G711U) {
            ASSERT_EQ(1u, sink.items.size()) << c.name;
            EXPECT_EQ(1024u, sink.items[0].data.size());
            EXPECT_EQ(1024, sink.items[0].extra);
        }
    }
}

// Feeds chunk sizes from 1 sample to more than four times the buffer. After each call the buffer
// must hold less than one frame, and no sample may be lost overall.
TEST(AudioEncoder, BufferStaysBoundedWhateverTheChunkSize)
{
    Sink sink;
    CAudioEncoder encoder;
    AUDIO_ENCODER_PARAMS params = s16_params(AUDIO_CODEC_G711A, 8000, 1, 0);
    ASSERT_TRUE(encoder.init(&params));
    int capacity = encoder.getBufferCapacity();
    // Capacity is in bytes: 65536 mono S16 samples.
    EXPECT_EQ(65536 * 2, capacity);
    encoder.addCallback(Sink::callback, &sink);
    // Chunks from tiny to several times the buffer, as a bursty source delivers them.
    const int chunks[] = {1, 7, 1023, 65535, 65536, 65537, 200000, 3, 300000};
    int total = 0;
    for (int chunk : chunks) {
        // Each chunk goes in as a single encodeData call. A 300000-sample chunk is therefore
        // 600000 bytes in one call, far over the capacity, and it must still be accepted.
        ASSERT_TRUE(feed_pcm(encoder, 8000, 1, chunk, chunk)) << chunk;
        total += chunk;
        EXPECT_LE(encoder.getBufferedBytes(), capacity) << chunk;
        // Less than one 1024-sample frame (2048 bytes) may remain after any call, so every whole
        // frame has already been encoded.
        EXPECT_LT(encoder.getBufferedBytes(), 1024 * 2) << chunk;
    }
    size_t encoded = 0;
    for (const Output& o : sink.items)
        encoded += o.data.size();
    // Nothing is lost: every whole frame came out, the rest waits.
    EXPECT_EQ(static_cast<size_t>(total / 1024 * 1024), encoded);
    // The total is 697642 samples. Its 681 whole frames give 697344 encoded bytes at one byte per
    // G.711 sample, and the remaining 298 samples wait as 596 bytes.
    EXPECT_EQ(total % 1024 * 2, encoder.getBufferedBytes());
}

// Each refusal must leave the encoder usable: use before init, null or invalid parameters, a codec
// that fails to open, and frames that do not match the declared source.
TEST(AudioEncoder, RefusesBadInputWithoutHarm)
{
    LogCapture log;
    CAudioEncoder encoder;
    uint8_t pcm[256] = {};
    // encodeData before any successful init is refused.
    EXPECT_FALSE(encoder.encodeData(pcm, sizeof(pcm)));
    EXPECT_FALSE(encoder.init(nullptr));

    AUDIO_ENCODER_PARAMS params = s16_params(AUDIO_CODEC_NONE, 8000, 1, 0);
    // AUDIO_CODEC_NONE maps to no FFmpeg encoder, and the log line records the failed lookup.
    EXPECT_FALSE(encoder.init(&params));
    EXPECT_TRUE(log.contains("avcodec_find_encoder failed, 0\r\n"));
    // Besides the three channels noted, zero channels, a zero rate on both sides, a zero source
    // rate alone and an unknown source sample format are each refused.
    const AUDIO_ENCODER_PARAMS bad[] = {
        s16_params(AUDIO_CODEC_AAC, 44100, 3, 0), // more channels than sample buffers
        s16_params(AUDIO_CODEC_AAC, 44100, 0, 0),
        s16_params(AUDIO_CODEC_AAC, 0, 2, 0),
        {0, 2, AV_SAMPLE_FMT_S16, AUDIO_CODEC_AAC, 44100, 2, 0, AV_SAMPLE_FMT_S16},
        {44100, 2, AV_SAMPLE_FMT_NONE, AUDIO_CODEC_AAC, 44100, 2, 0, AV_SAMPLE_FMT_S16},
    };
    for (const AUDIO_ENCODER_PARAMS& p : bad)
        EXPECT_FALSE(encoder.init(&p)) << p.channels << " ch " << p.samplerate << " Hz";
    params = s16_params(AUDIO_CODEC_OPUS, 44100, 2, 0); // Opus has no 44.1 kHz mode
    // Here the failure comes at open rather than at lookup, and init reports it through the log
    // line checked below.
    EXPECT_FALSE(encoder.init(&params));
    EXPECT_TRUE(log.contains("avcodec_thread_open failed, audio encoder\r\n"));

    // A frame that does not match the declared source is refused, not misread.
    params = s16_params(AUDIO_CODEC_G711U, 8000, 1, 0);
    // The same object inits successfully after all the refusals above.
    ASSERT_TRUE(encoder.init(&params));
    AvFramePtr stereo_float = make_tone(8000, 2, AV_SAMPLE_FMT_FLTP, 512, 0);
    // The frame is stereo planar float, while the encoder was set up for mono S16.
    EXPECT_FALSE(encoder.encode(stereo_float.get()));
    // The refused frame adds nothing to the buffer.
    EXPECT_EQ(0, encoder.getBufferedBytes());
    EXPECT_TRUE(encoder.encodeData(pcm, 1)); // less than one sample: nothing to do
}

// One callback, added once before the first init, must keep receiving packets through four
// init/close cycles, including AAC opened again after Opus and G.711.
TEST(AudioEncoder, ReopenCyclesKeepWorking)
{
    Sink sink;
    CAudioEncoder encoder;
    encoder.addCallback(Sink::callback, &sink);
    const int codecs[] = {AUDIO_CODEC_AAC, AUDIO_CODEC_OPUS, AUDIO_CODEC_G711U, AUDIO_CODEC_AAC};
    for (int codec : codecs) {
        // The source is always 44100 Hz stereo S16. It is resampled to 48000 Hz, or to 8000 Hz for
        // G.711, where only samplerate is changed.
        AUDIO_ENCODER_PARAMS params{44100, 2, AV_SAMPLE_FMT_S16, codec, 48000, 2, 0, AV_SAMPLE_FMT_S16};
        if (codec == AUDIO_CODEC_G711U)
            params.samplerate = 8000;
        ASSERT_TRUE(encoder.init(&params)) << codec;
        size_t before = sink.items.size();
        // Feeds 8000 samples, about 0.18 s at 44100 Hz, in 500-sample chunks. The check after
        // close expects at least one new packet from each codec.
        ASSERT_TRUE(feed_pcm(encoder, 44100, 2, 8000, 500)) << codec;
        encoder.close();
        EXPECT_GT(sink.items.size(), before) << codec;
        // close leaves the encoder uninitialised and ready for the next init.
        EXPECT_FALSE(encoder.isInitialised());
    }
}
