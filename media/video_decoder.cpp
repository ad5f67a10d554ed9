/*
 * Wraps an FFmpeg decoder: init opens the codec, optionally attached to a hardware device; decode
 * pushes one packet in; readFrame pulls every ready picture out to the callback; close drains
 * before release frees. Hardware surfaces are copied into a second frame, so the callback only
 * sees system memory. The number of hardware devices in use is a process-wide count guarded by
 * hw_decoder_lock. hwDecoderInit raises it only when a device is created, and release lowers it
 * only when one is held, so the two stay paired. decode returns false until init has succeeded.
 */
#include "media/video_decoder.h"

extern "C" {
#include <libavutil/hwcontext.h>
}

#include "base/bitstream.h"
#include "base/log.h"
#include "media/codec_extradata.h"
#include "media/codec_lock.h"
#include "media/codec_setup.h"
#include "media/codec_map.h"

namespace {

constexpr int kSendAttempts = 4; // a full decoder is drained and offered the packet again

// Device name for a hardware type; automatic prefers VAAPI when FFmpeg has it.
const char* hw_device_name(int hwtype)
{
    // An unknown hwtype yields an empty name, which matches no device type, so hwDecoderInit logs
    // it as unsupported and returns -1.
    switch (hwtype) {
    case HW_DECODE_VAAPI: return "vaapi";
    case HW_DECODE_OPENCL: return "opencl";
    case HW_DECODE_AUTO:
        return av_hwdevice_find_type_by_name("vaapi") != AV_HWDEVICE_TYPE_NONE ? "vaapi" : "opencl";
    default: return "";
    }
}

void log_supported_devices()
{
    // Iteration starts from NONE and ends when NONE comes back, listing each device type this
    // FFmpeg build knows.
    AVHWDeviceType type = AV_HWDEVICE_TYPE_NONE;
    while ((type = av_hwdevice_iterate_types(type)) != AV_HWDEVICE_TYPE_NONE)
        log_printf(LVL_INFO, "%s, %s\r\n", "hwDecoderInit", av_hwdevice_get_type_name(type));
}

} // namespace

CVideoDecoder::CVideoDecoder() = default;

CVideoDecoder::~CVideoDecoder() { close(); }

bool CVideoDecoder::init(int codec, const uint8_t* extradata, int extradata_size, int hwtype)
{
    return init(codec_map_video(codec), extradata, extradata_size, hwtype);
}

bool CVideoDecoder::init(AVCodecID codec, const uint8_t* extradata, int extradata_size, int hwtype)
{
    // Closing first drains and frees an earlier codec and gives back its hardware device, so init
    // can be called again on the same object.
    close();
    // Known up front, the size lets the first pictures come out without a probe.
    int width = 0, height = 0;
    // Without extradata the size stays 0 and the decoder takes it from the stream.
    if (extradata != nullptr)
        avc_parse_video_size(codec_map_video_number(codec), extradata, extradata_size, &width, &height);
    m_pContext = codec_alloc_decoder(codec, &m_pCodec, "init");
    if (!m_pContext)
        return false;
    AVCodecContext* ctx = m_pContext.get();
    ctx->flags2 |= AV_CODEC_FLAG2_FAST;
    ctx->width = width;
    ctx->height = height;
    // Low delay asks for pictures as soon as they are decoded; corrupt output lets damaged
    // pictures through instead of dropping them.
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY | AV_CODEC_FLAG_OUTPUT_CORRUPT;

    // Hardware setup has to come before the codec is opened, because FFmpeg reads hw_device_ctx
    // and get_format at open. A failure only logs, and decoding goes on in software.
    if (hwtype != HW_DECODE_NONE && hwDecoderInit(ctx, hwtype) < 0)
        log_printf(LVL_WARN, "%s, hwDecoderInit failed\r\n", "init");

    // Every failure after allocation goes through release, so a held hardware device is given back
    // and the count lowered.
    if (!codec_set_extradata(ctx, extradata, extradata_size)) {
        release();
        return false;
    }
    if (avcodec_thread_open(ctx, m_pCodec, nullptr) < 0) {
        log_printf(LVL_ERROR, "%s, avcodec_thread_open failed\r\n", "init");
        release();
        return false;
    }
    m_pFrame.reset(av_frame_alloc());
    m_pSoftFrame.reset(av_frame_alloc());
    m_pPacket.reset(av_packet_alloc());
    if (!m_pFrame || !m_pSoftFrame || !m_pPacket) {
        log_printf(LVL_ERROR, "%s, av_frame_alloc failed\r\n", "init");
        release();
        return false;
    }
    m_bInited = 1;
    return true;
}

int CVideoDecoder::hwDecoderInit(AVCodecContext* ctx, int hwtype)
{
    hw_decoder_lock();
    int ret = 0;
    // When HW_DECODER_MAX devices are already held, nothing is attached and 0 comes back, so init
    // decodes in software without a warning.
    if (hw_decoder_count() < HW_DECODER_MAX) {
        const char* name = hw_device_name(hwtype);
        AVHWDeviceType type = av_hwdevice_find_type_by_name(name);
        if (type == AV_HWDEVICE_TYPE_NONE) {
            log_printf(LVL_WARN, "%s, hwdevice type %s not support\r\n", "hwDecoderInit", name);
            log_supported_devices();
            ret = -1;
        } else {
            const AVCodecHWConfig* config = nullptr;
            // Looks for a configuration that takes a device context of the chosen type; when none
            // matches, the loop ends with config null.
            for (int i = 0; (config = avcodec_get_hw_config(m_pCodec, i)) != nullptr; i++) {
                if ((config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) && config->device_type == type)
                    break;
            }
            if (config == nullptr) {
                log_printf(LVL_WARN, "%s, decoder %s does not support device type %s\r\n", "hwDecoderInit",
                           m_pCodec->name, av_hwdevice_get_type_name(type));
                ret = -1;
            } else {
                AVBufferRef* device = nullptr;
                ret = av_hwdevice_ctx_create(&device, type, nullptr, nullptr, 0);
                if (ret < 0) {
                    log_printf(LVL_ERROR, "%s, Failed to create specified HW device, type=%s\r\n",
                               "hwDecoderInit", av_hwdevice_get_type_name(type));
                } else {
                    // The object keeps one reference to the device and the codec gets its own
                    // through av_buffer_ref, so freeing the context and resetting m_pHWDeviceCtx
                    // each drop one. opaque lets the static getHWFormat reach this object.
                    m_pHWDeviceCtx.reset(device);
                    m_nHWPixFmt = config->pix_fmt;
                    ctx->opaque = this;
                    ctx->get_format = getHWFormat;
                    ctx->hw_device_ctx = av_buffer_ref(device);
                    hw_decoder_count_add(1);
                }
            }
        }
    }
    hw_decoder_unlock();
    return ret;
}

// Prefers, in order, the hardware surface format found at init, then YUV420P, then YUVJ420P or
// YUVJ422P, then whatever is listed first. For example, offered {NV12, YUVJ420P} while m_nHWPixFmt
// is a VAAPI format, the first two passes match nothing and the third returns YUVJ420P.
AVPixelFormat CVideoDecoder::getHWFormat(AVCodecContext* ctx, const AVPixelFormat* formats)
{
    if (formats == nullptr || formats[0] == AV_PIX_FMT_NONE) {
        log_printf(LVL_ERROR, "%s, Failed to get HW surface format\r\n", "getHWFormat");
        return AV_PIX_FMT_NONE;
    }
    const CVideoDecoder* self = static_cast<const CVideoDecoder*>(ctx->opaque);
    const AVPixelFormat* p;
    for (p = formats; *p != AV_PIX_FMT_NONE; p++) {
        if (self != nullptr && *p == self->m_nHWPixFmt)
            return *p;
    }
    for (p = formats; *p != AV_PIX_FMT_NONE; p++) {
        if (*p == AV_PIX_FMT_YUV420P)
            return *p;
    }
    for (p = formats; *p != AV_PIX_FMT_NONE; p++) {
        if (*p == AV_PIX_FMT_YUVJ420P || *p == AV_PIX_FMT_YUVJ422P)
            return *p;
    }
    return formats[0];
}

bool CVideoDecoder::decode(const uint8_t* data, int length, int64_t pts)
{
    if (!m_bInited || data == nullptr || length <= 0)
        return false;
    AVPacket* pkt = m_pPacket.get();
    // Clears what an earlier call left before the packet is pointed at the caller's bytes.
    av_packet_unref(pkt);
    // The packet does not own the bytes; sending it makes FFmpeg copy them.
    pkt->data = const_cast<uint8_t*>(data);
    pkt->size = length;
    pkt->pts = pts;
    pkt->dts = pts;
    // A full decoder answers EAGAIN; readFrame then takes its ready pictures out to make room, and
    // the same packet is offered again. After kSendAttempts refusals the call gives up and returns
    // false.
    for (int attempt = 0; attempt < kSendAttempts; attempt++) {
        int ret = avcodec_send_packet(m_pContext.get(), pkt);
        if (ret == AVERROR(EAGAIN)) {
            readFrame();
            continue;
        }
        av_packet_unref(pkt);
        if (ret < 0) {
            // Parameter sets sent on their own are refused this way too, so
            // the refusal stays out of the error log.
            log_printf(LVL_DEBUG, "%s, avcodec_send_packet, ret=%d\r\n", "decode", ret);
            return false;
        }
        // Also true when the decoder needs more input before a picture appears.
        return readFrame();
    }
    av_packet_unref(pkt);
    return false;
}

bool CVideoDecoder::readFrame()
{
    if (!m_pContext || !m_pFrame)
        return false;
    AVFrame* frame = m_pFrame.get();
    for (;;) {
        int ret = avcodec_receive_frame(m_pContext.get(), frame);
        // EAGAIN (more input needed) and EOF (fully drained) both end the loop as success.
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            return true;
        if (ret < 0) {
            log_printf(LVL_ERROR, "%s, avcodec_receive_frame, ret=%d\r\n", "readFrame", ret);
            return false;
        }
        AVFrame* picture = frame;
        // Only hardware-decoded pictures carry m_nHWPixFmt. In software it stays AV_PIX_FMT_NONE,
        // which no decoded picture has.
        if (frame->format == m_nHWPixFmt) {
            AVFrame* soft = m_pSoftFrame.get();
            ret = av_hwframe_transfer_data(soft, frame, 0);
            if (ret < 0) {
                log_printf(LVL_ERROR, "%s, error transferring the data to system memory, ret=%d\r\n",
                           "readFrame", ret);
                av_frame_unref(frame);
                return false;
            }
            // The transfer copies pixels, so the timestamps are carried over by hand.
            soft->pts = frame->pts;
            soft->pkt_dts = frame->pkt_dts;
            picture = soft;
        }
        if (m_pCallback != nullptr)
            m_pCallback(picture, m_pUserdata);
        // Both frames are unreferenced right after the callback, so it must copy or reference
        // whatever it keeps.
        av_frame_unref(m_pSoftFrame.get());
        av_frame_unref(frame);
    }
}

void CVideoDecoder::setCallback(VIDEO_DECODER_CB callback, void* context)
{
    m_pCallback = callback;
    m_pUserdata = context;
}

void CVideoDecoder::close()
{
    if (m_bInited) {
        // A null packet puts the decoder into draining. EAGAIN means its output is full, so
        // pictures are taken out first and the flush is retried.
        for (int attempt = 0; attempt < kSendAttempts; attempt++) {
            if (avcodec_send_packet(m_pContext.get(), nullptr) != AVERROR(EAGAIN))
                break;
            readFrame();
        }
        // Delivers every picture still held until the decoder reports EOF.
        readFrame();
    }
    release();
}

// Frees everything and gives back the hardware device, if one is held.
void CVideoDecoder::release()
{
    m_pContext.reset();
    m_pFrame.reset();
    m_pSoftFrame.reset();
    m_pPacket.reset();
    m_pCodec = nullptr;
    m_nHWPixFmt = AV_PIX_FMT_NONE;
    // The count is lowered only when a device is actually held, matching the single increment in
    // hwDecoderInit.
    if (m_pHWDeviceCtx) {
        m_pHWDeviceCtx.reset();
        hw_decoder_lock();
        hw_decoder_count_add(-1);
        hw_decoder_unlock();
    }
    m_bInited = 0;
}
