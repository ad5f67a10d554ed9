// Set-up steps the codec classes share: a decoder context for a codec id and
// a sample converter between two PCM layouts.
#pragma once

#include "media/av_ptr.h"

// Finds the decoder for codec and allocates its context; null (logged under
// caller's name) when either step fails. The decoder found is left in *found.
AvCodecContextPtr codec_alloc_decoder(AVCodecID codec, const AVCodec** found, const char* caller);

struct PCM_LAYOUT {
    int channels;
    AVSampleFormat format;
    int samplerate;
};

// A converter from one PCM layout to another; null (logged) on failure.
SwrContextPtr codec_make_resampler(const PCM_LAYOUT& in, const PCM_LAYOUT& out, const char* caller);
