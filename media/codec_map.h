// The FFmpeg codec behind each program video and audio codec number.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/codec_id.h>
}

// AV_CODEC_ID_NONE for a number that names no codec.
AVCodecID codec_map_video(int codec);
AVCodecID codec_map_audio(int codec);
