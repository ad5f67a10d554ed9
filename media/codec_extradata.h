// Hands a decoder its setup bytes (parameter sets, audio configuration) as
// FFmpeg wants them: an owned copy with zeroed padding behind it.
#pragma once

#include <cstdint>

struct AVCodecContext;

// Replaces the context's extradata with a copy of data; true also when there
// is nothing to copy, false when memory runs out.
bool codec_set_extradata(AVCodecContext* context, const uint8_t* data, int size);
