/*
 * Wraps one FFmpeg audio decoder. init finds and opens the codec under the shared open lock,
 * builds a sample converter only when the codec's own format differs from m_nDstFormat, and
 * allocates a reusable frame and packet. Both decode overloads send a packet and then drain every
 * ready frame through deliver, which converts the frame when a converter exists and passes it to
 * the single callback. close first drains the decoder with an empty packet and then frees
 * everything; init calls it first, and so does the destructor.
 */
#include "media/audio_decoder.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "base/log.h"
#include "media/codec_extradata.h"
#include "media/codec_lock.h"
#include "media/codec_setup.h"
#include "media/codec_map.h"

namespace {

// Used when the caller gives 0 or less bits per sample; it gives a bit rate of 2 * 8000 = 16000.
constexpr int kG726DefaultBits = 2;

} // namespace

CAudioDecoder::CAudioDecoder() = default;

CAudioDecoder::~CAudioDecoder() { close(); }

bool CAudioDecoder::init(int codec, int samplerate, int channels, int bits_per_sample)
{
    // Maps the program codec number to an FFmpeg id and opens it without extradata.
    return init(codec_map_audio(codec), samplerate, channels, bits_per_sample);
}

bool CAudioDecoder::init(AVCodecID codec, int samplerate, int channels, int bits_per_sample,
                         const uint8_t* extradata, int extradata_size)
{
    // Closing first lets a repeated init drain the old decoder's pending frames to the current
    // callback before anything is replaced; the callback itself survives close.
    close();
    m_pContext = codec_alloc_decoder(codec, &m_pCodec, "init");
    if (!m_pContext)
        return false;
    AVCodecContext* ctx = m_pContext.get();
    ctx->sample_rate = samplerate;
    av_channel_layout_default(&ctx->ch_layout, channels);
    if (codec == AV_CODEC_ID_ADPCM_G726) {
        ctx->bits_per_coded_sample = bits_per_sample > 0 ? bits_per_sample : kG726DefaultBits;
        // The bit rate follows the code word size, for example 4 bits gives 32000.
        ctx->bit_rate = ctx->bits_per_coded_sample * 8000;
    }
    // The extradata has to be in place before the codec is opened, because opening reads it; a
    // failure here means memory ran out.
    if (!codec_set_extradata(ctx, extradata, extradata_size)) {
        close();
        return false;
    }
    if (avcodec_thread_open(ctx, m_pCodec, nullptr) < 0) {
        log_printf(LVL_ERROR, "%s, avcodec_thread_open failed\r\n", "init");
        close();
        return false;
    }
    // These are stored before createResampler, which builds the converter from them.
    m_nSamplerate = samplerate;
    m_nChannels = channels;
    // This runs after opening because it reads the sample format that the opened context reports.
    if (!createResampler()) {
        close();
        return false;
    }
    m_pFrame.reset(av_frame_alloc());
    m_pPacket.reset(av_packet_alloc());
    if (!m_pFrame || !m_pPacket) {
        log_printf(LVL_ERROR, "%s, av_frame_alloc failed\r\n", "init");
        close();
        return false;
    }
    // This is set last, so decode and close treat a decoder that failed partway as never
    // initialised.
    m_bInited = 1;
    return true;
}

bool CAudioDecoder::createResampler()
{
    AVSampleFormat format = m_pContext->sample_fmt;
    // With matching formats no converter exists, and deliver hands out the decoder's frame
    // unchanged.
    if (format == m_nDstFormat)
        return true;
    // Only the sample format changes; the rate and channel count are the same on both sides.
    m_pSwrCtx = codec_make_resampler({m_nChannels, format, m_nSamplerate}, {m_nChannels, m_nDstFormat, m_nSamplerate}, "init");
    return m_pSwrCtx != nullptr;
}

bool CAudioDecoder::decode(const uint8_t* data, int length, int64_t pts)
{
    if (!m_bInited || data == nullptr || length <= 0)
        return false;
    AVPacket* pkt = m_pPacket.get();
    // Clears whatever the previous call left in the reused packet before it points at the caller's
    // bytes.
    av_packet_unref(pkt);
    // The packet does not own the bytes; sending it makes FFmpeg copy them.
    pkt->data = const_cast<uint8_t*>(data);
    pkt->size = length;
    pkt->pts = pts;
    pkt->dts = pts;
    bool ok = decode(pkt);
    // Clears the packet again so it keeps no pointer to the caller's buffer after the call.
    av_packet_unref(pkt);
    return ok;
}

bool CAudioDecoder::decode(const AVPacket* packet)
{
    if (!m_bInited || packet == nullptr)
        return false;
    if (avcodec_send_packet(m_pContext.get(), packet) < 0) {
        log_printf(LVL_ERROR, "%s, error submitting the packet to the decoder\r\n", "decode");
        return false;
    }
    return receiveFrames();
}

bool CAudioDecoder::receiveFrames()
{
    AVFrame* frame = m_pFrame.get();
    for (;;) {
        // Drains every frame that the packet produced. EAGAIN (more input needed) and EOF (after a
        // drain) both end the loop as success.
        int ret = avcodec_receive_frame(m_pContext.get(), frame);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            return true;
        if (ret < 0) {
            log_printf(LVL_ERROR, "%s, error during decoding\r\n", "decode");
            return false;
        }
        deliver(frame);
        // Unreferencing right after delivery means the callback must copy anything it keeps.
        av_frame_unref(frame);
    }
}

// A frame that cannot be converted is dropped.
void CAudioDecoder::deliver(AVFrame* frame)
{
    if (!m_pSwrCtx) {
        if (m_pCallback != nullptr)
            m_pCallback(frame, m_pUserdata);
        return;
    }
    // The output frame is allocated on the first converted frame and then reused.
    if (!m_pResampledFrame) {
        m_pResampledFrame.reset(av_frame_alloc());
        if (!m_pResampledFrame)
            return;
    }
    AVFrame* out = m_pResampledFrame.get();
    // The rate, format and layout must be set again each time, because the unref at the end clears
    // them, and swr_convert_frame allocates the output buffers from them.
    out->sample_rate = m_nSamplerate;
    out->format = m_nDstFormat;
    av_channel_layout_default(&out->ch_layout, m_nChannels);
    if (swr_convert_frame(m_pSwrCtx.get(), out, frame) >= 0) {
        // The converted frame carries the source frame's timing so that the callback sees the same
        // timestamps.
        out->pts = frame->pts;
        out->pkt_dts = frame->pkt_dts;
        if (m_pCallback != nullptr)
            m_pCallback(out, m_pUserdata);
    }
    // Frees the converted buffers whether or not the conversion worked.
    av_frame_unref(out);
}

void CAudioDecoder::setCallback(AUDIO_DECODER_CB callback, void* context)
{
    // This may be set before or after init; close leaves it as it is.
    m_pCallback = callback;
    m_pUserdata = context;
}

void CAudioDecoder::close()
{
    // Only an initialised decoder is drained. The empty packet flushes it, and receiveFrames
    // delivers the last frames before the context and frames are freed.
    if (m_pContext && m_bInited && avcodec_send_packet(m_pContext.get(), nullptr) >= 0)
        receiveFrames();
    // The holder's deleter frees the context under the codec open lock.
    m_pContext.reset();
    m_pFrame.reset();
    m_pResampledFrame.reset();
    m_pSwrCtx.reset();
    m_pPacket.reset();
    m_pCodec = nullptr;
    m_nSamplerate = 0;
    m_nChannels = 0;
    m_bInited = 0;
}
