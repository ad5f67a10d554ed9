// CVideoDecoder: decodes H.264, H.265, MPEG-4 Visual or Motion-JPEG frames and
// hands each picture, in system memory, to one callback. Tries a hardware
// device for at most two decoders in the process and otherwise decodes in
// software.
#pragma once

#include <cstdint>

#include "media/av_ptr.h"

// Hardware types for init.
enum { HW_DECODE_NONE = -1, HW_DECODE_AUTO = 0, HW_DECODE_VAAPI = 3, HW_DECODE_OPENCL = 4 };

// Decoded-picture callback: (picture, context); the picture is unreferenced
// as soon as the callback returns.
typedef void (*VIDEO_DECODER_CB)(AVFrame* picture, void* context);

class CVideoDecoder {
public:
    CVideoDecoder();
    ~CVideoDecoder();
    CVideoDecoder(const CVideoDecoder&) = delete;
    CVideoDecoder& operator=(const CVideoDecoder&) = delete;

    // Codec as an FFmpeg codec id, or as a program video codec number.
    bool init(AVCodecID codec, const uint8_t* extradata, int extradata_size, int hwtype);
    bool init(int codec, const uint8_t* extradata, int extradata_size, int hwtype);
    // Decodes one frame; callers without a timestamp pass AV_NOPTS_VALUE.
    bool decode(const uint8_t* data, int length, int64_t pts);
    // Hands every picture the decoder has ready to the callback.
    bool readFrame();
    void close();
    void setCallback(VIDEO_DECODER_CB callback, void* context);

    bool isInitialised() const { return m_bInited != 0; }
    // The opened codec (picture size known so far), or null.
    const AVCodecContext* getCodecContext() const { return m_pContext.get(); }
    // True while the decoder holds one of the process's hardware devices.
    bool hasHwDevice() const { return m_pHWDeviceCtx != nullptr; }

private:
    int hwDecoderInit(AVCodecContext* ctx, int hwtype);
    static AVPixelFormat getHWFormat(AVCodecContext* ctx, const AVPixelFormat* formats);
    void release();

    uint8_t m_bInited = 0;
    const AVCodec* m_pCodec = nullptr;
    AvCodecContextPtr m_pContext;
    AvFramePtr m_pFrame;
    AvFramePtr m_pSoftFrame;  // hardware surfaces are copied here
    AvPacketPtr m_pPacket;
    VIDEO_DECODER_CB m_pCallback = nullptr;
    void* m_pUserdata = nullptr;
    int m_nHWPixFmt = AV_PIX_FMT_NONE;
    AvBufferPtr m_pHWDeviceCtx;
};
