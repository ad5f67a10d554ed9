/*
 * Checks the frame pacer's wait arithmetic and the helpers that read a media name: cutting it to a
 * source name, applying its query parameters to video and audio formats, and filling in or
 * clamping an audio format. Each pacer test starts from a zeroed SRT_PACER and passes the
 * millisecond clock at the time of the call, and each call returns the wait in microseconds.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "base/media_format.h"
#include "server/media_pipeline.h"

namespace {

TEST(Pacer, KeepsTheMediaRate)
{
    SRT_PACER pacer {};
    // First paced frame waits one duration.
    EXPECT_EQ(40000, srt_pacer_wait_us(&pacer, 40000, 1000));
    // The next one, 45 ms later (40 waited + 5 sending), waits 5 ms less.
    EXPECT_EQ(35000, srt_pacer_wait_us(&pacer, 40000, 1045));
    // 40 ms later again: the carry makes up exactly one duration less the send.
    EXPECT_EQ(35000, srt_pacer_wait_us(&pacer, 40000, 1085));
    // A sender that ran 200 ms late waits nothing and makes the time up over
    // the next frames.
    EXPECT_EQ(0, srt_pacer_wait_us(&pacer, 40000, 1285));
    // Traced with a target that grows by 40 ms per call: 1285 is 125 ms past target 1160, then 85
    // ms past 1200, then 1286 is 46 ms past 1240 and 1287 is 7 ms past 1280. The next target,
    // 1320, lies 33 ms ahead.
    EXPECT_EQ(0, srt_pacer_wait_us(&pacer, 40000, 1285));
    EXPECT_EQ(0, srt_pacer_wait_us(&pacer, 40000, 1286));
    EXPECT_EQ(0, srt_pacer_wait_us(&pacer, 40000, 1287));
    EXPECT_EQ(33000, srt_pacer_wait_us(&pacer, 40000, 1287));
    // A wait too short to sleep is not lost either.
    SRT_PACER fine {};
    // At 0 the target is 40.4 ms. At 80 ms the next target is 80.8 ms, an 800 us wait that comes
    // back as 0. The following call therefore waits 121.2 - 80 = 41.2 ms.
    srt_pacer_wait_us(&fine, 40400, 0);
    EXPECT_EQ(0, srt_pacer_wait_us(&fine, 40400, 80));
    EXPECT_EQ(41200, srt_pacer_wait_us(&fine, 40400, 80));
}

TEST(Pacer, GivesUpALongStall)
{
    SRT_PACER pacer {};
    srt_pacer_wait_us(&pacer, 40000, 0);
    // Ten seconds stalled: one second of deficit (25 frames) is made up.
    EXPECT_EQ(0, srt_pacer_wait_us(&pacer, 40000, 10040));
    int sent_at_once = 0;
    // The count shows the deficit capped at one second: 1000 ms / 40 ms gives 25 more zero waits
    // before a real one.
    while (srt_pacer_wait_us(&pacer, 40000, 10040) == 0)
        ++sent_at_once;
    EXPECT_EQ(25, sent_at_once);
}

TEST(Pacer, SurvivesTheMillisecondClockWrap)
{
    SRT_PACER pacer {};
    srt_pacer_wait_us(&pacer, 40000, 0xFFFFFFF0u);
    // 0xFFFFFFF0 is 16 ms before the 32-bit wrap, so a clock of 10 lies 26 ms after the first
    // call. Two durations from that call, less those 26 ms, leave 54 ms.
    EXPECT_EQ(40000 + 40000 - 26000, srt_pacer_wait_us(&pacer, 40000, 10));
}

TEST(SourceName, CutAtParameters)
{
    struct Case {
        const char* name;
        const char* source;
    } cases[] = {
        {"cam?w=640&h=360", "cam"}, {"a.mp4&w=1", "a.mp4"}, {"a/b.mp4", "a/b.mp4"},
        {"x?a&b", "x"},             {"", ""},
    };
    // The name is cut at the first '?' or '&'. A name without either comes back whole, and so does
    // the empty name.
    for (const Case& c : cases) {
        char out[256];
        srt_media_source_name(c.name, out, sizeof(out));
        EXPECT_STREQ(c.source, out) << c.name;
    }
}

TEST(NameParams, OverrideFormats)
{
    VIDEO_FMT v {VIDEO_CODEC_H264, 1920, 1080, 30, 0};
    srt_media_apply_video_params("cam?w=640&h=360&ve=H265&fps=12.5&vb=800", &v);
    EXPECT_EQ(VIDEO_CODEC_H265, v.codec);
    EXPECT_EQ(640, v.width);
    EXPECT_EQ(360, v.height);
    EXPECT_DOUBLE_EQ(12.5, v.framerate);
    EXPECT_EQ(800, v.bitrate);

    VIDEO_FMT unchanged {VIDEO_CODEC_H264, 0, 0, 0, 0};
    // An unknown video codec name leaves the codec as it was.
    srt_media_apply_video_params("cam?ve=vp9", &unchanged);
    EXPECT_EQ(VIDEO_CODEC_H264, unchanged.codec);

    struct Case {
        const char* name;
        int codec;
    } audio[] = {{"a?ae=pcmu", AUDIO_CODEC_G711U}, {"a?ae=G711A", AUDIO_CODEC_G711A},
                 {"a?ae=mp4a-latm", AUDIO_CODEC_AAC}, {"a?ae=mp3", AUDIO_CODEC_OPUS}};
    // Several names map to the same audio codec (pcmu, G711A, mp4a-latm). An unknown one, mp3
    // here, keeps the prior codec.
    for (const Case& c : audio) {
        AUDIO_FMT a {AUDIO_CODEC_OPUS, 0, 0, 0};
        srt_media_apply_audio_params(c.name, &a);
        EXPECT_EQ(c.codec, a.codec) << c.name;
    }
}

TEST(NormalizeAudio, DefaultsAndClamps)
{
    struct Case {
        AUDIO_FMT in;
        int rate, channels;
        AUDIO_FMT out;
    } cases[] = {
        {{0, 0, 0, 0}, 44100, 2, {AUDIO_CODEC_AAC, 44100, 2, 0}},
        {{AUDIO_CODEC_AAC, 22000, 6, 0}, 44100, 2, {AUDIO_CODEC_AAC, 22050, 2, 0}},
        {{AUDIO_CODEC_AAC, 192000, 0, 0}, 44100, 1, {AUDIO_CODEC_AAC, 48000, 1, 0}},
        {{AUDIO_CODEC_G711U, 0, 0, 0}, 44100, 2, {AUDIO_CODEC_G711U, 44100, 1, 0}},
        {{AUDIO_CODEC_G726, 44100, 2, 0}, 44100, 2, {AUDIO_CODEC_G726, 8000, 1, 16}},
        {{AUDIO_CODEC_G722, 0, 0, 64}, 44100, 2, {AUDIO_CODEC_G722, 16000, 1, 64}},
        {{AUDIO_CODEC_OPUS, 8000, 1, 0}, 44100, 2, {AUDIO_CODEC_OPUS, 48000, 2, 0}},
    };
    // In order, the cases show five rules. A zero codec becomes AAC at the given rate and
    // channels. AAC's 22000 becomes 22050 and 192000 is lowered to 48000, with channels set to the
    // given count. G711U gets one channel at the given rate. G726 is forced to 8000 Hz mono with
    // bitrate 16, and G722 to 16000 Hz mono keeping its bitrate. Opus becomes 48000 Hz with the
    // given channels.
    for (const Case& c : cases) {
        AUDIO_FMT f = c.in;
        srt_media_normalize_audio(&f, c.rate, c.channels);
        EXPECT_EQ(c.out.codec, f.codec) << c.in.codec << "/" << c.in.samplerate;
        EXPECT_EQ(c.out.samplerate, f.samplerate) << c.in.codec << "/" << c.in.samplerate;
        EXPECT_EQ(c.out.channels, f.channels) << c.in.codec << "/" << c.in.samplerate;
        EXPECT_EQ(c.out.bitrate, f.bitrate) << c.in.codec << "/" << c.in.samplerate;
    }
}

} // namespace
