// The FFmpeg codec behind each program video and audio codec number, and
// the way back.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/codec_id.h>
}

// AV_CODEC_ID_NONE for a number that names no codec.
AVCodecID codec_map_video(int codec);
AVCodecID codec_map_audio(int codec);

// Program codec number of an FFmpeg codec id; 0 when the program has none.
int codec_map_video_number(int av_codec_id);
int codec_map_audio_number(int av_codec_id);
