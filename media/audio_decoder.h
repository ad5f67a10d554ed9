// CAudioDecoder: decodes any audio codec FFmpeg knows and hands every frame to
// one callback as interleaved signed 16-bit PCM at the codec's own sample rate
// and channel count.
#pragma once

#include <cstdint>

#include "media/av_ptr.h"

// Decoded-frame callback: (frame, context); the frame is unreferenced when
// the callback returns.
typedef void (*AUDIO_DECODER_CB)(AVFrame* frame, void* context);

class CAudioDecoder {
public:
    CAudioDecoder();
    ~CAudioDecoder();
    CAudioDecoder(const CAudioDecoder&) = delete;
    CAudioDecoder& operator=(const CAudioDecoder&) = delete;

    // Codec as an FFmpeg codec id, or as a program audio codec number;
    // bits per sample matters for G.726 only (0 = 2-bit code words). A
    // stored file's codec setup (AAC, Opus, Vorbis headers) comes as extradata.
    bool init(AVCodecID codec, int samplerate, int channels, int bits_per_sample,
              const uint8_t* extradata = nullptr, int extradata_size = 0);
    bool init(int codec, int samplerate, int channels, int bits_per_sample);
    bool decode(const AVPacket* packet);
    // Decodes bytes with the timestamp as presentation and decoding time.
    bool decode(const uint8_t* data, int length, int64_t pts);
    void close();
    void setCallback(AUDIO_DECODER_CB callback, void* context);

    bool isInitialised() const { return m_bInited != 0; }
    // True when the decoder's own sample format has to be converted.
    bool hasResampler() const { return m_pSwrCtx != nullptr; }

private:
    bool createResampler();
    bool receiveFrames();
    void deliver(AVFrame* frame);

    uint8_t m_bInited = 0;
    int m_nSamplerate = 0;
    int m_nChannels = 0;
    const AVCodec* m_pCodec = nullptr;
    AvCodecContextPtr m_pContext;
    AvFramePtr m_pFrame;
    AvFramePtr m_pResampledFrame;
    SwrContextPtr m_pSwrCtx;
    AVSampleFormat m_nDstFormat = AV_SAMPLE_FMT_S16;
    AvPacketPtr m_pPacket;
    AUDIO_DECODER_CB m_pCallback = nullptr;
    void* m_pUserdata = nullptr;
};
