/*
 * Turns PCM chunks into encoded packets. init copies the parameters, opens the FFmpeg encoder,
 * builds a converter only when the source and output rate, channel count or format differ, and
 * allocates two fixed sample buffers. encodeData wraps raw bytes in a frame for encode, which
 * converts when needed; bufferFrame then appends the samples, and each time a whole codec frame
 * has been gathered, encodeBuffered feeds it to encodeInternal, which hands every packet to the
 * subscribers. close drains the encoder with a null frame before freeing everything.
 */
#include "media/audio_encoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

#include "base/log.h"
#include "media/codec_setup.h"
#include "media/codec_map.h"

namespace {

constexpr int kBufferedFrames = 64;       // room in the sample buffers, in codec frames
constexpr int kUnframedSize = 1024;       // frame size used for codecs that set none
constexpr int kUnframedCapacity = 65536;  // samples per channel of room for those codecs

int64_t default_bitrate(AVCodecID id, int rate, int channels)
{
    switch (id) {
    case AV_CODEC_ID_ADPCM_G726: return 16000;
    case AV_CODEC_ID_ADPCM_G722: return 64000;
    case AV_CODEC_ID_PCM_ALAW:
    case AV_CODEC_ID_PCM_MULAW: return static_cast<int64_t>(rate) * channels * 8;
    case AV_CODEC_ID_AAC: return static_cast<int64_t>(rate) * channels * 16 / 7;
    default: return static_cast<int64_t>(rate) * channels;
    }
}

bool valid_format(int rate, int channels, int format)
{
    // An unknown sample format has 0 bytes per sample, so it is rejected here.
    return rate > 0 && channels > 0 && av_get_bytes_per_sample(static_cast<AVSampleFormat>(format)) > 0;
}

} // namespace

CAudioEncoder::CAudioEncoder() = default;

CAudioEncoder::~CAudioEncoder() { close(); }

bool CAudioEncoder::init(const AUDIO_ENCODER_PARAMS* params)
{
    if (params == nullptr)
        return false;
    // Closing before copying means a repeated init drains the old encoder to the current
    // subscribers, which survive close.
    close();
    m_EncodeParams = *params;
    m_nCodecId = codec_map_audio(m_EncodeParams.codec);
    // AAC's format is forced before validation, so it also decides whether a converter is needed.
    if (m_nCodecId == AV_CODEC_ID_AAC)
        m_EncodeParams.sample_fmt = AV_SAMPLE_FMT_FLTP;
    const AUDIO_ENCODER_PARAMS& p = m_EncodeParams;
    // Two sample buffers hold at most two planes.
    if (!valid_format(p.src_samplerate, p.src_channels, p.src_sample_fmt) ||
        !valid_format(p.samplerate, p.channels, p.sample_fmt) || p.channels > 2) {
        log_printf(LVL_ERROR, "%s, invalid audio format %d Hz %d ch fmt %d -> %d Hz %d ch fmt %d\r\n", "init",
                   p.src_samplerate, p.src_channels, p.src_sample_fmt, p.samplerate, p.channels, p.sample_fmt);
        return false;
    }

    const AVCodec* codec = avcodec_find_encoder(m_nCodecId);
    if (codec == nullptr) {
        log_printf(LVL_ERROR, "avcodec_find_encoder failed, %d\r\n", m_nCodecId);
        return false;
    }
    m_pCodecCtx.reset(avcodec_alloc_context3(codec));
    if (!m_pCodecCtx) {
        log_printf(LVL_ERROR, "avcodec_alloc_context3 failed\r\n");
        return false;
    }
    if (!openCodec(codec)) {
        // Nothing else has been allocated yet, so freeing the context is the only cleanup needed.
        m_pCodecCtx.reset();
        return false;
    }
    m_pFrame.reset(av_frame_alloc());
    m_pInputFrame.reset(av_frame_alloc());
    // These run after opening because allocBuffers reads the frame size that the opened codec
    // sets. close frees any buffer already allocated.
    if (!m_pFrame || !m_pInputFrame || !createResampler() || !allocBuffers()) {
        close();
        return false;
    }
    m_pPacket.reset(av_packet_alloc());
    if (!m_pPacket) {
        log_printf(LVL_ERROR, "could not allocate the packet\r\n");
        close();
        return false;
    }
    m_bInited = 1;
    return true;
}

bool CAudioEncoder::openCodec(const AVCodec* codec)
{
    AVCodecContext* ctx = m_pCodecCtx.get();
    const AUDIO_ENCODER_PARAMS& p = m_EncodeParams;
    ctx->codec_type = AVMEDIA_TYPE_AUDIO;
    ctx->codec_id = m_nCodecId;
    // A time base of one sample makes timestamps count samples.
    ctx->time_base = AVRational{1, p.samplerate};
    ctx->sample_rate = p.samplerate;
    av_channel_layout_default(&ctx->ch_layout, p.channels);
    ctx->sample_fmt = static_cast<AVSampleFormat>(p.sample_fmt);
    // A kbit/s value becomes bits per second, for example 64 gives 64000.
    if (p.bitrate >= 1)
        ctx->bit_rate = static_cast<int64_t>(p.bitrate) * 1000;
    else
        ctx->bit_rate = default_bitrate(m_nCodecId, p.samplerate, p.channels);
    // With this flag the codec setup goes into the context's extradata, which getCodecContext
    // exposes, rather than into each packet.
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (m_nCodecId == AV_CODEC_ID_AAC)
        ctx->profile = FF_PROFILE_AAC_LOW;
    if (m_nCodecId == AV_CODEC_ID_ADPCM_G726) {
        // G.726 code word bits come from the bit rate, and the rate is rounded down to a multiple
        // of 8000: 20000 gives 2 bits and 16000.
        ctx->bits_per_coded_sample = static_cast<int>(ctx->bit_rate / 8000);
        ctx->bit_rate = ctx->bits_per_coded_sample * 8000;
    }

    // Codecs without these options leave them in the dictionary unused.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", "superfast", 0);
    av_dict_set(&options, "tune", "zerolatency", 0);
    int ret = avcodec_thread_open(ctx, codec, &options);
    // The dictionary is freed whether or not the open worked.
    av_dict_free(&options);
    if (ret < 0) {
        log_printf(LVL_ERROR, "avcodec_thread_open failed, audio encoder\r\n");
        return false;
    }
    return true;
}

bool CAudioEncoder::createResampler()
{
    const AUDIO_ENCODER_PARAMS& p = m_EncodeParams;
    // When all three match, no converter exists, and encode passes source frames straight to
    // bufferFrame.
    if (p.src_samplerate == p.samplerate && p.src_channels == p.channels && p.src_sample_fmt == p.sample_fmt)
        return true;
    m_pSwrCtx = codec_make_resampler({p.src_channels, static_cast<AVSampleFormat>(p.src_sample_fmt), p.src_samplerate},
                                     {p.channels, static_cast<AVSampleFormat>(p.sample_fmt), p.samplerate}, "init");
    return m_pSwrCtx != nullptr;
}

bool CAudioEncoder::allocBuffers()
{
    int samples;
    m_nFrameSize = m_pCodecCtx->frame_size;
    // A frame size of 0 means the codec named none, so frames of 1024 samples are cut from a fixed
    // room of 65536 samples. Example: mono S16 gives tlen 65536 * 1 * 2 = 131072 bytes.
    if (m_nFrameSize == 0) {
        m_nFrameSize = kUnframedSize;
        samples = kUnframedCapacity;
    } else {
        samples = m_nFrameSize * kBufferedFrames;
    }
    // The size counts every output channel. For AAC stereo, planar float with a frame size of 1024
    // gives 65536 * 2 * 4 = 524288 bytes per plane.
    int tlen = samples * m_EncodeParams.channels *
               av_get_bytes_per_sample(static_cast<AVSampleFormat>(m_EncodeParams.sample_fmt));
    // Both planes are always allocated at tlen, even when only one is used. A failure returns with
    // the earlier plane still held, and init's close frees it through freeBuffers.
    for (uint8_t*& plane : m_AudioBuffer.data) {
        plane = static_cast<uint8_t*>(malloc(tlen));
        if (plane == nullptr)
            return false;
    }
    m_AudioBuffer.tlen = tlen;
    m_AudioBuffer.size[0] = m_AudioBuffer.size[1] = 0;
    m_nSamples = 0;
    return true;
}

void CAudioEncoder::freeBuffers()
{
    for (uint8_t*& plane : m_AudioBuffer.data) {
        free(plane);
        plane = nullptr;
    }
    // Resets the sizes and tlen along with the pointers.
    m_AudioBuffer = {};
    m_nSamples = 0;
}

bool CAudioEncoder::encodeData(uint8_t* data, int length)
{
    if (!m_bInited || data == nullptr || length <= 0)
        return false;
    const AUDIO_ENCODER_PARAMS& p = m_EncodeParams;
    AVSampleFormat fmt = static_cast<AVSampleFormat>(p.src_sample_fmt);
    // Trailing bytes that do not make a whole sample for every channel are ignored. With stereo
    // S16, 1001 bytes give 250 samples.
    int samples = length / (p.src_channels * av_get_bytes_per_sample(fmt));
    if (samples == 0)
        return true;
    AVFrame* in = m_pInputFrame.get();
    av_frame_unref(in);
    in->format = fmt;
    in->sample_rate = p.src_samplerate;
    in->nb_samples = samples;
    av_channel_layout_default(&in->ch_layout, p.src_channels);
    // The frame's plane pointers are set into the caller's buffer without copying; an alignment of
    // 1 places planar channels back to back.
    if (av_samples_fill_arrays(in->data, in->linesize, data, p.src_channels, samples, fmt, 1) < 0)
        return false;
    bool ok = encode(in);
    // Only the frame's fields are cleared; the caller's bytes stay untouched.
    av_frame_unref(in);
    return ok;
}

bool CAudioEncoder::encode(AVFrame* frame)
{
    if (!m_bInited || frame == nullptr)
        return false;
    if (!m_pSwrCtx)
        return bufferFrame(frame);
    if (!m_pResampledFrame) {
        // The output frame is allocated on the first conversion and then reused.
        m_pResampledFrame.reset(av_frame_alloc());
        if (!m_pResampledFrame)
            return false;
    }
    AVFrame* out = m_pResampledFrame.get();
    out->sample_rate = m_EncodeParams.samplerate;
    out->format = m_EncodeParams.sample_fmt;
    av_channel_layout_default(&out->ch_layout, m_EncodeParams.channels);
    // When the rates differ, the converter may hold samples back, so the output count can differ
    // from the input count.
    if (swr_convert_frame(m_pSwrCtx.get(), out, frame) < 0) {
        log_printf(LVL_ERROR, "%s, swr_convert_frame failed\r\n", "encode");
        av_frame_unref(out);
        return false;
    }
    bool ok = bufferFrame(out);
    av_frame_unref(out);
    return ok;
}

// Copies the chunk in pieces that fit the remaining room, encoding whole
// codec frames in between, so the buffers never grow beyond tlen.
bool CAudioEncoder::bufferFrame(AVFrame* frame)
{
    if (!m_bInited || frame == nullptr)
        return false;
    // The samples are copied as they are, so they must be laid out as the codec expects.
    if (frame->format != m_EncodeParams.sample_fmt || frame->ch_layout.nb_channels != m_EncodeParams.channels) {
        log_printf(LVL_ERROR, "%s, frame format %d/%d ch differs from %d/%d ch\r\n", "bufferFrame", frame->format,
                   frame->ch_layout.nb_channels, m_EncodeParams.sample_fmt, m_EncodeParams.channels);
        return false;
    }
    int b = av_get_bytes_per_sample(static_cast<AVSampleFormat>(frame->format));
    // Planar mono needs only one buffer, so it takes the packed path.
    bool two_planes = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame->format)) &&
                      m_EncodeParams.channels > 1;
    int unit = two_planes ? b : b * m_EncodeParams.channels; // bytes per sample in one buffer
    bool ok = true;
    for (int done = 0; done < frame->nb_samples;) {
        // Room is measured in plane 0 only, since both planes always grow by the same number of
        // bytes. Example: with tlen 131072, unit 2 and 130000 bytes held, 536 samples still fit.
        int room = (m_AudioBuffer.tlen - m_AudioBuffer.size[0]) / unit;
        int n = std::min(frame->nb_samples - done, room);
        for (int plane = 0; plane < (two_planes ? 2 : 1); plane++) {
            memcpy(m_AudioBuffer.data[plane] + m_AudioBuffer.size[plane], frame->data[plane] + done * unit,
                   static_cast<size_t>(n) * unit);
            m_AudioBuffer.size[plane] += n * unit;
        }
        done += n;
        m_nSamples += n;
        // Whole frames are encoded as soon as they are complete, which frees room for the next
        // piece of a long chunk; the result kept is that of the latest batch.
        if (m_nSamples >= m_nFrameSize)
            ok = encodeBuffered(b, two_planes);
    }
    return ok;
}

bool CAudioEncoder::encodeBuffered(int bytes_per_sample, bool two_planes)
{
    const AUDIO_ENCODER_PARAMS& p = m_EncodeParams;
    // Bytes that one codec frame takes in each buffer. AAC stereo planar float gives 1024 * 4 =
    // 4096; packed stereo S16 with frames of 1024 also gives 4096.
    int m = m_nFrameSize * bytes_per_sample * (two_planes ? 1 : p.channels);
    bool ok = true;
    while (m_nSamples >= m_nFrameSize) {
        AVFrame* carrier = m_pFrame.get();
        av_frame_unref(carrier);
        // The carrier points at the start of the buffers without owning them, so unreferencing it
        // only clears its fields.
        carrier->data[0] = m_AudioBuffer.data[0];
        carrier->data[1] = two_planes ? m_AudioBuffer.data[1] : nullptr;
        carrier->linesize[0] = carrier->linesize[1] = m;
        carrier->nb_samples = m_nFrameSize;
        carrier->format = p.sample_fmt;
        carrier->sample_rate = p.samplerate;
        av_channel_layout_default(&carrier->ch_layout, p.channels);
        ok = encodeInternal(carrier);
        // The buffers are shifted right after this, so the send must already have copied the
        // samples; the frame has no reference-counted buffers.
        av_frame_unref(carrier);
        for (int plane = 0; plane < (two_planes ? 2 : 1); plane++) {
            // Moves the remainder to the front so the next frame starts at offset 0. Example: 5000
            // bytes minus 4096 leaves 904 to move.
            m_AudioBuffer.size[plane] -= m;
            memmove(m_AudioBuffer.data[plane], m_AudioBuffer.data[plane] + m, m_AudioBuffer.size[plane]);
        }
        m_nSamples -= m_nFrameSize;
    }
    return ok;
}

bool CAudioEncoder::encodeInternal(AVFrame* frame)
{
    if (!m_pCodecCtx || !m_pPacket)
        return false;
    if (avcodec_send_frame(m_pCodecCtx.get(), frame) < 0) {
        log_printf(LVL_ERROR, "error sending the frame to the encoder\r\n");
        return false;
    }
    // Every packet produced by this call is reported with this frame's sample count, and with 0
    // when draining.
    int samples = frame != nullptr ? frame->nb_samples : 0;
    AVPacket* pkt = m_pPacket.get();
    for (;;) {
        int ret = avcodec_receive_packet(m_pCodecCtx.get(), pkt);
        // EAGAIN means the encoder wants more input and EOF follows a drain; both end the loop as
        // success.
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            return true;
        if (ret < 0) {
            log_printf(LVL_ERROR, "error encoding audio frame\r\n");
            return false;
        }
        if (pkt->data != nullptr && pkt->size > 0) {
            m_Subscribers.forEach(
                [&](ENCODER_SUBSCRIBER& s) { s.callback(pkt->data, pkt->size, samples, s.context); });
        } else {
            log_printf(LVL_WARN, "%s, data is null\r\n", "encodeInternal");
        }
        // The packet is reused for the next receive, so subscribers must copy its bytes during the
        // callback.
        av_packet_unref(pkt);
    }
}

void CAudioEncoder::addCallback(ENCODER_OUTPUT_CB callback, void* context)
{
    m_Subscribers.add(callback, context);
}

void CAudioEncoder::delCallback(ENCODER_OUTPUT_CB callback, void* context)
{
    m_Subscribers.del(callback, context);
}

void CAudioEncoder::close()
{
    // Flushes the codec's own delayed packets. Samples that are buffered here but make up less
    // than one codec frame are not encoded; freeBuffers discards them.
    if (m_bInited)
        encodeInternal(nullptr);
    // The holder's deleter frees the context under the codec open lock.
    m_pCodecCtx.reset();
    m_pFrame.reset();
    m_pResampledFrame.reset();
    m_pInputFrame.reset();
    m_pSwrCtx.reset();
    m_pPacket.reset();
    freeBuffers();
    m_nFrameSize = 0;
    m_bInited = 0;
}
