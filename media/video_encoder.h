// CVideoEncoder: turns raw pictures into H.264, H.265, MPEG-4 Visual or
// Motion-JPEG and hands each encoded frame to its subscribers, with the
// parameter sets ahead of every subscriber's first frame and every key frame.
#pragma once

#include <cstdint>

#include "media/av_ptr.h"
#include "media/encoder_subscribers.h"

struct VIDEO_ENCODER_PARAMS {
    int src_width;     // size and FFmpeg pixel format of the pictures handed in
    int src_height;
    int src_pix_fmt;
    int flip;          // non-zero: pictures arrive bottom-up
    int codec;         // program video codec number
    int width;         // output size
    int height;
    double framerate;  // frames per second
    int bitrate;       // kbit/s; 0 or less = computed from size and rate
};

class CVideoEncoder {
public:
    CVideoEncoder();
    ~CVideoEncoder();
    CVideoEncoder(const CVideoEncoder&) = delete;
    CVideoEncoder& operator=(const CVideoEncoder&) = delete;

    bool init(const VIDEO_ENCODER_PARAMS* params);
    // Encodes one picture; a null picture drains the encoder.
    bool encode(AVFrame* picture);
    // Encodes a packed buffer in the source pixel format and size.
    bool encodeData(uint8_t* data);
    // Delivers an already encoded frame as encoded frames are delivered.
    void fanOut(uint8_t* data, int length);
    void addCallback(ENCODER_OUTPUT_CB callback, void* context);
    void delCallback(ENCODER_OUTPUT_CB callback, void* context);
    void close();

    bool isInitialised() const { return m_bInited != 0; }
    // The opened codec (settings and parameter sets), or null.
    const AVCodecContext* getCodecContext() const { return m_pCodecCtx.get(); }

private:
    bool openCodec(const AVCodec* codec);
    AVFrame* scalePicture(AVFrame* picture);
    bool sendPicture(AVFrame* picture);
    bool receivePackets();

    AVCodecID m_nCodecId = AV_CODEC_ID_NONE;
    AVPixelFormat m_nPixFmt = AV_PIX_FMT_NONE;
    VIDEO_ENCODER_PARAMS m_EncodeParams = {};
    AvCodecContextPtr m_pCodecCtx;
    AvFramePtr m_pRawFrame;
    AvFramePtr m_pScaledFrame;
    SwsContextPtr m_pSwsCtx;
    AvPacketPtr m_pPacket;
    int64_t m_nMpeg4Pts = 0;
    int m_nFrameCount = 0;
    uint8_t m_bInited = 0;
    CEncoderSubscribers m_Subscribers;
};
