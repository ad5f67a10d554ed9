/*
 * Checks that the program's video and audio codec numbers map to FFmpeg codec ids and back. Ids of
 * one kind must give 0 when looked up as the other kind, and unknown numbers or ids must give
 * AV_CODEC_ID_NONE or 0.
 */
#include "media/codec_map.h"

#include <gtest/gtest.h>

#include "base/media_format.h"

namespace {

struct Case {
    int program;
    AVCodecID id;
};

const Case kVideo[] = {
    {VIDEO_CODEC_H264, AV_CODEC_ID_H264},
    {VIDEO_CODEC_MP4, AV_CODEC_ID_MPEG4},
    {VIDEO_CODEC_JPEG, AV_CODEC_ID_MJPEG},
    {VIDEO_CODEC_H265, AV_CODEC_ID_HEVC},
};

const Case kAudio[] = {
    {AUDIO_CODEC_G711A, AV_CODEC_ID_PCM_ALAW},
    {AUDIO_CODEC_G711U, AV_CODEC_ID_PCM_MULAW},
    {AUDIO_CODEC_G726, AV_CODEC_ID_ADPCM_G726},
    {AUDIO_CODEC_AAC, AV_CODEC_ID_AAC},
    {AUDIO_CODEC_G722, AV_CODEC_ID_ADPCM_G722},
    {AUDIO_CODEC_OPUS, AV_CODEC_ID_OPUS},
};

} // namespace

TEST(CodecMap, BothWaysForEveryProgramCodec)
{
    for (const Case& c : kVideo) {
        EXPECT_EQ(c.id, codec_map_video(c.program)) << "video " << c.program;
        EXPECT_EQ(c.program, codec_map_video_number(c.id)) << "video id " << c.id;
        // A video id must not be taken for an audio codec: the reverse lookup of the other kind
        // gives 0.
        EXPECT_EQ(0, codec_map_audio_number(c.id)) << "video id " << c.id << " as audio";
    }
    for (const Case& c : kAudio) {
        EXPECT_EQ(c.id, codec_map_audio(c.program)) << "audio " << c.program;
        EXPECT_EQ(c.program, codec_map_audio_number(c.id)) << "audio id " << c.id;
        EXPECT_EQ(0, codec_map_video_number(c.id)) << "audio id " << c.id << " as video";
    }
}

TEST(CodecMap, UnknownGivesNone)
{
    const int numbers[] = {0, -1, 5, 7, 99};
    for (int n : numbers) {
        EXPECT_EQ(AV_CODEC_ID_NONE, codec_map_video(n)) << n;
        // 5 is a known audio number, mapped to G.722, but not a video number. The other values are
        // unknown to both lookups.
        EXPECT_EQ(n == 5 ? AV_CODEC_ID_ADPCM_G722 : AV_CODEC_ID_NONE, codec_map_audio(n)) << n;
    }
    // -1 checks that a value outside the enum gives 0 rather than a match.
    const int ids[] = {AV_CODEC_ID_NONE, AV_CODEC_ID_VP8, AV_CODEC_ID_MP3, AV_CODEC_ID_VORBIS, -1};
    for (int id : ids) {
        EXPECT_EQ(0, codec_map_video_number(id)) << id;
        EXPECT_EQ(0, codec_map_audio_number(id)) << id;
    }
}
