// The decoder -> encoder chain that re-encodes a relayed stream's video and
// audio when the stream's output section asks for another format. Whether to
// transcode is decided per medium from the first frames, once for the life of
// the stream; stored files build the same chain by their own rule.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/media_format.h"
#include "media/audio_decoder.h"
#include "media/audio_encoder.h"
#include "media/video_decoder.h"
#include "media/video_encoder.h"

// Decision values of needVideoRecodec and needAudioRecodec.
enum { RECODEC_RELAY = -1, RECODEC_UNDECIDED = 0, RECODEC_TRANSCODE = 1 };

class CTranscodeChain {
public:
    CTranscodeChain();
    ~CTranscodeChain();
    CTranscodeChain(const CTranscodeChain&) = delete;
    CTranscodeChain& operator=(const CTranscodeChain&) = delete;

    // The stream's output section: a null part is one the section lacks (both
    // null: no section). Copies are kept; their zero values are filled from
    // the source when deciding.
    void setOutputFormat(const VIDEO_FMT* video, const AUDIO_FMT* audio);
    // Where encoded frames go (the stream's fan-outs); set before deciding.
    void setVideoSink(ENCODER_OUTPUT_CB callback, void* context);
    void setAudioSink(ENCODER_OUTPUT_CB callback, void* context);

    // Decisions for a source in program codec numbers. Video stays undecided
    // while width or height is 0; params are the source's parameter sets
    // (Annex B) for the decoder. Once made, a decision never changes.
    int needVideoRecodec(int codec, int width, int height, const uint8_t* params, int params_len);
    int needAudioRecodec(int codec, int samplerate, int channels, int bits_per_sample);
    // Safe to read from any thread.
    int videoDecision() const { return m_videoDecision.load(std::memory_order_acquire); }
    int audioDecision() const { return m_audioDecision.load(std::memory_order_acquire); }
    // The output formats, filled in once the medium is decided to transcode.
    const VIDEO_FMT& getOutputVideo() const { return m_outputVideo; }
    const AUDIO_FMT& getOutputAudio() const { return m_outputAudio; }

    // Builds decoder and encoder of one medium, replacing any earlier pair; a
    // failure is logged with caller's name and leaves what was built owned.
    bool startVideo(AVCodecID source_codec, const uint8_t* extradata, int extradata_size,
                    const VIDEO_ENCODER_PARAMS& output, const char* caller);
    bool startAudio(AVCodecID source_codec, int samplerate, int channels, int bits_per_sample,
                    const uint8_t* extradata, int extradata_size, const AUDIO_ENCODER_PARAMS& output,
                    const char* caller);
    // True once a medium's chain is built and working.
    bool hasVideoEncoder() const { return m_videoEncoder && m_videoEncoder->isInitialised(); }
    bool hasAudioEncoder() const { return m_audioEncoder && m_audioEncoder->isInitialised(); }

    // Source frames into the chain; without an encoder they are refused.
    bool decodeVideo(const uint8_t* data, int length, int64_t pts);
    bool decodeAudio(const uint8_t* data, int length, int64_t pts);
    bool decodeAudio(const AVPacket* packet);

    // Flushes and frees the video pair (used when a stored file's video
    // passes through after all).
    void closeVideo();
    // Flushes and frees everything: video decoder, audio decoder, video
    // encoder, audio encoder, in that order. Decisions stay as they are.
    void close();

private:
    static void onPicture(AVFrame* picture, void* context);
    static void onSamples(AVFrame* frame, void* context);

    std::atomic<int> m_videoDecision{RECODEC_UNDECIDED};
    std::atomic<int> m_audioDecision{RECODEC_UNDECIDED};
    bool m_hasOutputVideo = false;
    bool m_hasOutputAudio = false;
    VIDEO_FMT m_outputVideo = {};
    AUDIO_FMT m_outputAudio = {};
    ENCODER_OUTPUT_CB m_videoSink = nullptr;
    void* m_videoSinkContext = nullptr;
    ENCODER_OUTPUT_CB m_audioSink = nullptr;
    void* m_audioSinkContext = nullptr;
    int64_t m_pictureCount = 0;
    std::unique_ptr<CVideoDecoder> m_videoDecoder;
    std::unique_ptr<CVideoEncoder> m_videoEncoder;
    std::unique_ptr<CAudioDecoder> m_audioDecoder;
    std::unique_ptr<CAudioEncoder> m_audioEncoder;
};
