/*
 * Holds two setup helpers for the codec classes: one finds a decoder and allocates its context,
 * the other builds and initialises a sample converter. Both log failures under the caller's name
 * and return an empty holder.
 */
#include "media/codec_setup.h"

#include "base/log.h"

AvCodecContextPtr codec_alloc_decoder(AVCodecID codec, const AVCodec** found, const char* caller)
{
    *found = avcodec_find_decoder(codec);
    // When no decoder exists, *found is left null and no context is allocated.
    if (*found == nullptr) {
        log_printf(LVL_ERROR, "%s, m_pCodec is NULL\r\n", caller);
        return nullptr;
    }
    AvCodecContextPtr context(avcodec_alloc_context3(*found));
    if (!context)
        log_printf(LVL_ERROR, "%s, avcodec_alloc_context3 failed\r\n", caller);
    return context;
}

SwrContextPtr codec_make_resampler(const PCM_LAYOUT& in, const PCM_LAYOUT& out, const char* caller)
{
    AVChannelLayout in_layout, out_layout;
    // Each layout is the default for its channel count; only the count is given.
    av_channel_layout_default(&in_layout, in.channels);
    av_channel_layout_default(&out_layout, out.channels);
    SwrContext* swr = nullptr;
    int ret = swr_alloc_set_opts2(&swr, &out_layout, out.format, out.samplerate, &in_layout, in.format,
                                  in.samplerate, 0, nullptr);
    // Wrapping the converter at once frees it on every failure path, including a failed swr_init.
    SwrContextPtr resampler(swr);
    if (ret < 0 || swr_init(swr) < 0) {
        log_printf(LVL_ERROR, "%s, swr_init failed\r\n", caller);
        return nullptr;
    }
    return resampler;
}
