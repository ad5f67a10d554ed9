// CAudioEncoder: encodes PCM of any sample format, rate and channel count into
// G.711, G.726, AAC, G.722 or Opus, gathering chunks of any length into whole
// codec frames, and hands every encoded frame to its subscribers.
#pragma once

#include <cstdint>

#include "media/av_ptr.h"
#include "media/encoder_subscribers.h"

struct AUDIO_ENCODER_PARAMS {
    int src_samplerate; // rate, channel count and FFmpeg sample format of the PCM handed in
    int src_channels;
    int src_sample_fmt;
    int codec;          // program audio codec number
    int samplerate;     // output Hz
    int channels;       // output channel count, 1 or 2
    int bitrate;        // kbit/s; 0 or less = the codec's default
    int sample_fmt;     // FFmpeg sample format for the codec; AAC always uses planar float
};

class CAudioEncoder {
public:
    CAudioEncoder();
    ~CAudioEncoder();
    CAudioEncoder(const CAudioEncoder&) = delete;
    CAudioEncoder& operator=(const CAudioEncoder&) = delete;

    bool init(const AUDIO_ENCODER_PARAMS* params);
    // Packed or interleaved PCM in the source format, length in bytes.
    bool encodeData(uint8_t* data, int length);
    // A decoded frame in the source format.
    bool encode(AVFrame* frame);
    // Sends one whole codec frame (null drains) and delivers the packets.
    bool encodeInternal(AVFrame* frame);
    // Appends samples in the output format and encodes every whole codec frame.
    bool bufferFrame(AVFrame* frame);
    void addCallback(ENCODER_OUTPUT_CB callback, void* context);
    void delCallback(ENCODER_OUTPUT_CB callback, void* context);
    void close();

    bool isInitialised() const { return m_bInited != 0; }
    // The opened codec (frame size, bit rate, extradata), or null.
    const AVCodecContext* getCodecContext() const { return m_pCodecCtx.get(); }
    // Bytes waiting in plane 0 for the next codec frame, and the room there.
    int getBufferedBytes() const { return m_AudioBuffer.size[0]; }
    int getBufferCapacity() const { return m_AudioBuffer.tlen; }

private:
    struct AUDIO_BUFFER {
        uint8_t* data[2];
        int size[2];
        int tlen;
    };

    bool openCodec(const AVCodec* codec);
    bool createResampler();
    bool allocBuffers();
    void freeBuffers();
    bool encodeBuffered(int bytes_per_sample, bool two_planes);

    AVCodecID m_nCodecId = AV_CODEC_ID_NONE;
    uint8_t m_bInited = 0;
    AUDIO_ENCODER_PARAMS m_EncodeParams = {};
    AvCodecContextPtr m_pCodecCtx;
    AvFramePtr m_pFrame;         // carries buffered samples into the codec
    AvFramePtr m_pResampledFrame;
    AvFramePtr m_pInputFrame;    // describes the PCM entry's bytes
    SwrContextPtr m_pSwrCtx;
    AUDIO_BUFFER m_AudioBuffer = {};
    int m_nSamples = 0;          // buffered samples per channel
    int m_nFrameSize = 0;        // samples per channel of one codec frame
    AvPacketPtr m_pPacket;
    CEncoderSubscribers m_Subscribers;
};
