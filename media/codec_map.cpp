/*
 * Maps program codec numbers to FFmpeg codec ids, and back, through two small tables that are
 * searched linearly. Each direction returns the first matching row, or AV_CODEC_ID_NONE or 0 when
 * no row matches.
 */
#include "media/codec_map.h"

#include "base/media_format.h"

namespace {

struct CodecPair {
    int program;
    AVCodecID id;
};

constexpr CodecPair kVideoCodecs[] = {
    {VIDEO_CODEC_H264, AV_CODEC_ID_H264},
    {VIDEO_CODEC_MP4, AV_CODEC_ID_MPEG4},
    {VIDEO_CODEC_JPEG, AV_CODEC_ID_MJPEG},
    {VIDEO_CODEC_H265, AV_CODEC_ID_HEVC},
};

constexpr CodecPair kAudioCodecs[] = {
    {AUDIO_CODEC_G711A, AV_CODEC_ID_PCM_ALAW},
    {AUDIO_CODEC_G711U, AV_CODEC_ID_PCM_MULAW},
    {AUDIO_CODEC_G726, AV_CODEC_ID_ADPCM_G726},
    {AUDIO_CODEC_AAC, AV_CODEC_ID_AAC},
    {AUDIO_CODEC_G722, AV_CODEC_ID_ADPCM_G722},
    {AUDIO_CODEC_OPUS, AV_CODEC_ID_OPUS},
};

// Searches linearly; the first row whose program number matches wins.
template <size_t N> AVCodecID lookup(const CodecPair (&table)[N], int codec)
{
    for (const CodecPair& pair : table) {
        if (pair.program == codec)
            return pair.id;
    }
    return AV_CODEC_ID_NONE;
}

// The id comes in as an int and is compared with each row's enum value. 0 stands for no match, so
// 0 should not be used as a program number.
template <size_t N> int reverse_lookup(const CodecPair (&table)[N], int id)
{
    for (const CodecPair& pair : table) {
        if (pair.id == id)
            return pair.program;
    }
    return 0;
}

} // namespace

AVCodecID codec_map_video(int codec) { return lookup(kVideoCodecs, codec); }

AVCodecID codec_map_audio(int codec) { return lookup(kAudioCodecs, codec); }

int codec_map_video_number(int av_codec_id) { return reverse_lookup(kVideoCodecs, av_codec_id); }

int codec_map_audio_number(int av_codec_id) { return reverse_lookup(kAudioCodecs, av_codec_id); }
