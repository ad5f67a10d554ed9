/*
 * Builds decode-then-encode pipelines for video and audio. startVideo and startAudio create a
 * decoder whose output callback (onPicture, onSamples) feeds an encoder, and that encoder's output
 * goes to the sink set earlier with setVideoSink or setAudioSink. needVideoRecodec and
 * needAudioRecodec compare a source with the format from setOutputFormat once per stream, choose
 * relay or transcode, start the codecs when needed and store that decision. The decode entry
 * points feed a decoder only when its encoder exists. Teardown always resets decoders before
 * encoders.
 */
#include "media/transcode_chain.h"

#include <new>

#include "base/log.h"
#include "media/codec_map.h"

namespace {

// Output frame rate used when the requested video format leaves it at 0.
constexpr double kDefaultFramerate = 25.0;

} // namespace

CTranscodeChain::CTranscodeChain() = default;

// Tears down through close, so the decoder-before-encoder order also holds on destruction.
CTranscodeChain::~CTranscodeChain() { close(); }

// A null format means that stream has no target and is relayed. The structure is copied, and
// fields left at 0 are filled from the source later by the recodec checks.
void CTranscodeChain::setOutputFormat(const VIDEO_FMT* video, const AUDIO_FMT* audio)
{
    m_hasOutputVideo = video != nullptr;
    m_outputVideo = video != nullptr ? *video : VIDEO_FMT{};
    m_hasOutputAudio = audio != nullptr;
    m_outputAudio = audio != nullptr ? *audio : AUDIO_FMT{};
}

void CTranscodeChain::setVideoSink(ENCODER_OUTPUT_CB callback, void* context)
{
    m_videoSink = callback;
    m_videoSinkContext = context;
}

void CTranscodeChain::setAudioSink(ENCODER_OUTPUT_CB callback, void* context)
{
    m_audioSink = callback;
    m_audioSinkContext = context;
}

int CTranscodeChain::needVideoRecodec(int codec, int width, int height, const uint8_t* params, int params_len)
{
    // A stored decision is final: later calls return it without looking at their arguments.
    int decision = videoDecision();
    if (decision != RECODEC_UNDECIDED)
        return decision;
    if (!m_hasOutputVideo) {
        m_videoDecision.store(RECODEC_RELAY, std::memory_order_release);
        return RECODEC_RELAY;
    }
    // Not stored: without a picture size nothing can be compared, so the caller asks again with a
    // later frame.
    if (width == 0 || height == 0)
        return RECODEC_UNDECIDED;

    // Unset output fields take the source's values and keep them, so a 640x480 source against an
    // output of 0x0 matches and is relayed.
    VIDEO_FMT& out = m_outputVideo;
    if (out.codec == 0)
        out.codec = codec;
    if (out.width == 0)
        out.width = width;
    if (out.height == 0)
        out.height = height;
    if (out.framerate == 0)
        out.framerate = kDefaultFramerate;
    decision = RECODEC_RELAY;
    if (out.codec != codec || out.width != width || out.height != height) {
        // The source pixel format is taken as YUV420P. If the start fails, the decision stays at
        // relay, so the stream passes unchanged and no retry follows.
        VIDEO_ENCODER_PARAMS enc = {width, height, AV_PIX_FMT_YUV420P, 0, out.codec, out.width, out.height,
                                    out.framerate, out.bitrate};
        if (startVideo(codec_map_video(codec), params, params_len, enc, "needVideoRecodec"))
            decision = RECODEC_TRANSCODE;
    }
    m_videoDecision.store(decision, std::memory_order_release);
    return decision;
}

int CTranscodeChain::needAudioRecodec(int codec, int samplerate, int channels, int bits_per_sample)
{
    int decision = audioDecision();
    if (decision != RECODEC_UNDECIDED)
        return decision;
    // Unlike video, audio decides on the first call even when rate or channels are 0. For example,
    // an output rate of 0 with a source of 44100 becomes 44100 and compares equal.
    decision = RECODEC_RELAY;
    AUDIO_FMT& out = m_outputAudio;
    if (m_hasOutputAudio) {
        if (out.codec == 0)
            out.codec = codec;
        if (out.samplerate == 0)
            out.samplerate = samplerate;
        if (out.channels == 0)
            out.channels = channels;
    }
    if (m_hasOutputAudio && (out.codec != codec || out.samplerate != samplerate || out.channels != channels)) {
        AUDIO_ENCODER_PARAMS enc = {samplerate, channels, AV_SAMPLE_FMT_S16, out.codec, out.samplerate,
                                    out.channels, out.bitrate, AV_SAMPLE_FMT_S16};
        // No extradata is passed, so the decoder starts from codec, rate, channels and sample
        // width alone.
        if (startAudio(codec_map_audio(codec), samplerate, channels, bits_per_sample, nullptr, 0, enc,
                       "needAudioRecodec"))
            decision = RECODEC_TRANSCODE;
    }
    m_audioDecision.store(decision, std::memory_order_release);
    return decision;
}

bool CTranscodeChain::startVideo(AVCodecID source_codec, const uint8_t* extradata, int extradata_size,
                                 const VIDEO_ENCODER_PARAMS& output, const char* caller)
{
    // Closing first lets the previous decoder drain into the previous encoder before both are
    // replaced. The picture count restarts so the new encoder's first timestamp is 0.
    closeVideo();
    m_pictureCount = 0;
    m_videoDecoder.reset(new (std::nothrow) CVideoDecoder());
    if (!m_videoDecoder) {
        log_printf(LVL_ERROR, "%s, new video decoder failed\r\n", caller);
        return false;
    }
    // On a failure below, the half-built pair stays in place. The decoder's callback is set before
    // the encoder exists, which onPicture tolerates.
    if (!m_videoDecoder->init(source_codec, extradata, extradata_size, HW_DECODE_AUTO)) {
        log_printf(LVL_ERROR, "%s, video decoder init failed\r\n", caller);
        return false;
    }
    m_videoDecoder->setCallback(onPicture, this);
    m_videoEncoder.reset(new (std::nothrow) CVideoEncoder());
    if (!m_videoEncoder) {
        log_printf(LVL_ERROR, "%s, new video encoder failed\r\n", caller);
        return false;
    }
    if (!m_videoEncoder->init(&output)) {
        log_printf(LVL_ERROR, "%s, video encoder init failed\r\n", caller);
        return false;
    }
    // The sink is bound here, so setVideoSink must come before startVideo to take effect.
    m_videoEncoder->addCallback(m_videoSink, m_videoSinkContext);
    return true;
}

bool CTranscodeChain::startAudio(AVCodecID source_codec, int samplerate, int channels, int bits_per_sample,
                                 const uint8_t* extradata, int extradata_size, const AUDIO_ENCODER_PARAMS& output,
                                 const char* caller)
{
    // Decoder first, then encoder, the same order as closeVideo.
    m_audioDecoder.reset();
    m_audioEncoder.reset();
    m_audioDecoder.reset(new (std::nothrow) CAudioDecoder());
    if (!m_audioDecoder) {
        log_printf(LVL_ERROR, "%s, new audio decoder failed\r\n", caller);
        return false;
    }
    if (!m_audioDecoder->init(source_codec, samplerate, channels, bits_per_sample, extradata, extradata_size)) {
        log_printf(LVL_ERROR, "%s, audio decoder init failed\r\n", caller);
        return false;
    }
    m_audioDecoder->setCallback(onSamples, this);
    m_audioEncoder.reset(new (std::nothrow) CAudioEncoder());
    if (!m_audioEncoder) {
        log_printf(LVL_ERROR, "%s, new audio encoder failed\r\n", caller);
        return false;
    }
    if (!m_audioEncoder->init(&output)) {
        log_printf(LVL_ERROR, "%s, audio encoder init failed\r\n", caller);
        return false;
    }
    m_audioEncoder->addCallback(m_audioSink, m_audioSinkContext);
    return true;
}

// A decoder whose encoder could not be built must not decode: nothing
// would take its output.
bool CTranscodeChain::decodeVideo(const uint8_t* data, int length, int64_t pts)
{
    if (!hasVideoEncoder())
        return false;
    return m_videoDecoder->decode(data, length, pts);
}

// Takes raw bytes with a timestamp; the overload below takes a whole demuxed packet.
bool CTranscodeChain::decodeAudio(const uint8_t* data, int length, int64_t pts)
{
    if (!hasAudioEncoder())
        return false;
    return m_audioDecoder->decode(data, length, pts);
}

bool CTranscodeChain::decodeAudio(const AVPacket* packet)
{
    if (!hasAudioEncoder())
        return false;
    return m_audioDecoder->decode(packet);
}

// A decoder flushing while its encoder is missing (a failed set-up) drops
// what it still holds.
void CTranscodeChain::onPicture(AVFrame* picture, void* context)
{
    auto* self = static_cast<CTranscodeChain*>(context);
    if (!self->m_videoEncoder)
        return;
    // Source timestamps are in the source's time base and restart when a
    // file loops; the encoder counts one tick per picture in its own.
    picture->pts = self->m_pictureCount++;
    self->m_videoEncoder->encode(picture);
}

void CTranscodeChain::onSamples(AVFrame* frame, void* context)
{
    auto* self = static_cast<CTranscodeChain*>(context);
    // Audio frames keep the decoder's own timestamps.
    if (self->m_audioEncoder)
        self->m_audioEncoder->encode(frame);
}

// The decoder goes first so that its last pictures still reach the encoder.
void CTranscodeChain::closeVideo()
{
    m_videoDecoder.reset();
    m_videoEncoder.reset();
}

void CTranscodeChain::close()
{
    // Both decoders go before both encoders, the same order closeVideo keeps for a single stream.
    m_videoDecoder.reset();
    m_audioDecoder.reset();
    m_videoEncoder.reset();
    m_audioEncoder.reset();
}
