// Media format records and the program's codec numbers, shared by the
// configuration, sessions, encoders, decoders, demuxers and pull clients.
#pragma once

#include <cstdint>

// Program video codec numbers (0 means none).
enum { VIDEO_CODEC_NONE = 0, VIDEO_CODEC_H264 = 1, VIDEO_CODEC_MP4 = 2, VIDEO_CODEC_JPEG = 3, VIDEO_CODEC_H265 = 4 };

// Program audio codec numbers (0 means none).
enum {
    AUDIO_CODEC_NONE = 0,
    AUDIO_CODEC_G711A = 1,
    AUDIO_CODEC_G711U = 2,
    AUDIO_CODEC_G726 = 3,
    AUDIO_CODEC_AAC = 4,
    AUDIO_CODEC_G722 = 5,
    AUDIO_CODEC_OPUS = 6,
};

struct VIDEO_FMT {
    int32_t codec;      // program video codec number
    int32_t width;      // pixels; 0 = same as the source
    int32_t height;     // pixels; 0 = same as the source
    double framerate;   // frames per second; 0 = same as the source
    int32_t bitrate;    // kbit/s; 0 = encoder default
};

struct AUDIO_FMT {
    int32_t codec;      // program audio codec number
    int32_t samplerate; // Hz; 0 = default
    int32_t channels;   // 1 or 2; 0 = default
    int32_t bitrate;    // kbit/s; 0 = encoder default
};
