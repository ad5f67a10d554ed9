#include "media/file_demuxer.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include "base/bitstream.h"
#include "base/log.h"
#include "media/codec_map.h"

namespace {

// Audio packets passed on without re-encoding are counted as AAC frames.
constexpr int kPassAudioSamples = 1024;

// Extradata this short holds no usable parameter sets.
constexpr int kMinExtradata = 8;

constexpr uint8_t kNoNalType = 255;

struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

struct FilterFree {
    void operator()(AVBSFContext* filter) const { av_bsf_free(&filter); }
};
using FilterPtr = std::unique_ptr<AVBSFContext, FilterFree>;

bool is_nal_codec(int codec)
{
    return codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC;
}

bool starts_with_start_code(const uint8_t* data, int length)
{
    return length > 0 && avc_find_startcode(data, data + length) == data;
}

// MPEG-4 Part 2: whether a frame carries its own configuration headers
// (visual object sequence, visual object, video object layer start codes).
bool mpeg4_has_config(const uint8_t* data, int length)
{
    return length >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 1 && (data[3] <= 0x2F || data[3] == 0xB0 || data[3] == 0xB5);
}

// MPEG-4 Part 2: whether the frame's first picture is intra coded.
bool mpeg4_is_intra(const uint8_t* data, int length)
{
    for (int i = 0; i + 4 < length; ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xB6)
            return (data[i + 4] >> 6) == 0;
    return false;
}

bool is_h265_irap(int type)
{
    return type >= 16 && type <= 23;
}

// Rewrites every big-endian length prefix of width lengthSize into a start
// code of the same width, so the packet becomes Annex B without a copy.
void nal_lengths_to_start_codes(uint8_t* data, int size, int lengthSize)
{
    if (lengthSize > size)
        return;
    int remaining = size;
    while (true) {
        uint32_t value = 0;
        for (int i = 0; i < lengthSize; i++)
            value = (value << 8) | data[i];
        int32_t n = static_cast<int32_t>(value);
        if (n > remaining - lengthSize || n <= 0) {
            log_printf(LVL_DEBUG, "len=%d, pkt->size=%d\r\n", n, remaining);
            return;
        }
        memset(data, 0, lengthSize - 1);
        data[lengthSize - 1] = 1;
        data += lengthSize + n;
        remaining -= lengthSize + n;
        if (remaining < lengthSize)
            return;
    }
}

// A refused name may hold control bytes; the log gets '?' in their place.
void printable_copy(char* out, size_t size, const char* name)
{
    size_t i = 0;
    for (; name != nullptr && name[i] != '\0' && i + 1 < size; i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        out[i] = (c < 0x20 || c == 0x7F) ? '?' : name[i];
    }
    out[i] = '\0';
}

} // namespace

void CFileDemuxer::InputCloser::operator()(AVFormatContext* input) const
{
    avformat_close_input(&input);
}

CFileDemuxer::CFileDemuxer()
{
    m_path[0] = '\0';
    m_chain.setVideoSink(onEncodedVideo, this);
    m_chain.setAudioSink(onEncodedAudio, this);
}

CFileDemuxer::~CFileDemuxer() = default;

void CFileDemuxer::openFile(const char* path, int loopNums)
{
    // What the codecs of an earlier file still hold is not for the caller's
    // old callback, whose context may be gone.
    m_callback = nullptr;
    m_context = nullptr;
    m_chain.close();
    m_input.reset();
    m_audioIndex = -1;
    m_videoIndex = -1;
    m_nalLengthSize = 0;
    m_lastNalType = kNoNalType;
    m_firstFrame = 1;
    m_playCount = 0;
    m_loopNums = loopNums;
    m_path[0] = '\0';

    const char* reason = "";
    if (!media_path_check(path, &reason)) {
        char shown[MEDIA_PATH_SIZE];
        printable_copy(shown, sizeof(shown), path);
        log_printf(LVL_ERROR, "%s, refused file name [%s], %s\r\n", "openFile", shown, reason);
        return;
    }
    snprintf(m_path, sizeof(m_path), "%s", path);
    open();
}

// Opens m_path, picks the streams and turns length-prefixed parameter sets
// into Annex B. Also used to reopen the file for the next play.
bool CFileDemuxer::open()
{
    // Only the file protocol: a playlist or list file inside the working
    // directory must not reach the network, pipes or devices.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVFormatContext* input = nullptr;
    int ret = avformat_open_input(&input, m_path, nullptr, &options);
    av_dict_free(&options);
    if (ret < 0) {
        log_printf(LVL_ERROR, "avformat_open_input failed, %s\r\n", m_path);
        return false;
    }
    m_input.reset(input);
    m_readThisPlay = false;
    avformat_find_stream_info(input, nullptr);

    // Reset first so a file that changed between plays cannot leave an index
    // past its streams.
    m_videoIndex = -1;
    m_audioIndex = -1;
    for (unsigned i = 0; i < input->nb_streams; i++) {
        AVMediaType type = input->streams[i]->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO)
            m_videoIndex = static_cast<int>(i);
        else if (type == AVMEDIA_TYPE_AUDIO)
            m_audioIndex = static_cast<int>(i);
    }
    if (!convertExtradata()) {
        m_input.reset();
        m_videoIndex = -1;
        m_audioIndex = -1;
        return false;
    }
    return true;
}

// Runs the mp4-to-Annex-B filter once over the stream parameters only: its
// output extradata holds the parameter sets with start codes. Packets are
// converted in place by readFrame instead.
bool CFileDemuxer::convertExtradata()
{
    m_nalLengthSize = 0;
    AVStream* video = stream(m_videoIndex);
    if (video == nullptr)
        return true;
    AVCodecParameters* par = video->codecpar;
    if (par->extradata_size <= kMinExtradata)
        return true;
    const uint8_t* extra = par->extradata;
    const char* name = nullptr;
    if (par->codec_id == AV_CODEC_ID_H264) {
        if (extra[0] == 1)
            m_nalLengthSize = (extra[4] & 3) + 1;
        name = "h264_mp4toannexb";
    } else if (par->codec_id == AV_CODEC_ID_HEVC) {
        if (!(extra[0] == 0 && extra[1] == 0 && extra[2] <= 1))
            m_nalLengthSize = 4;
        name = "hevc_mp4toannexb";
    } else {
        return true;
    }

    const AVBitStreamFilter* filter = av_bsf_get_by_name(name);
    if (filter == nullptr)
        return true;
    AVBSFContext* raw = nullptr;
    if (av_bsf_alloc(filter, &raw) < 0) {
        log_printf(LVL_ERROR, "%s, av_bsf_alloc failed, %s\r\n", "openFile", name);
        return false;
    }
    FilterPtr bsf(raw);
    if (avcodec_parameters_copy(bsf->par_in, par) < 0 || av_bsf_init(bsf.get()) < 0 ||
        avcodec_parameters_copy(par, bsf->par_out) < 0) {
        log_printf(LVL_ERROR, "%s, %s failed, %s\r\n", "openFile", name, m_path);
        return false;
    }
    return true;
}

AVStream* CFileDemuxer::stream(int index) const
{
    if (!m_input || index < 0 || static_cast<unsigned>(index) >= m_input->nb_streams)
        return nullptr;
    return m_input->streams[index];
}

int CFileDemuxer::getVideoCodec() const
{
    AVStream* video = stream(m_videoIndex);
    return video ? video->codecpar->codec_id : 0;
}

int CFileDemuxer::getWidth() const
{
    AVStream* video = stream(m_videoIndex);
    return video ? video->codecpar->width : 0;
}

int CFileDemuxer::getHeight() const
{
    AVStream* video = stream(m_videoIndex);
    return video ? video->codecpar->height : 0;
}

// The container's real frame rate, else its average one, else 25; rates
// outside 1..60 count as unknown.
double CFileDemuxer::getFrameRate() const
{
    AVStream* video = stream(m_videoIndex);
    if (video == nullptr)
        return 0;
    auto usable = [](double fps) { return fps >= 1 && fps <= 60; };
    AVRational real = video->r_frame_rate;
    double fps = real.den > 0 ? av_q2d(real) : 25;
    AVRational average = video->avg_frame_rate;
    if (!usable(fps) && average.den > 0)
        fps = av_q2d(average);
    return usable(fps) ? fps : 25;
}

int CFileDemuxer::getAudioCodec() const
{
    AVStream* audio = stream(m_audioIndex);
    return audio ? audio->codecpar->codec_id : 0;
}

int CFileDemuxer::getSampleRate() const
{
    AVStream* audio = stream(m_audioIndex);
    return audio ? audio->codecpar->sample_rate : 8000;
}

int CFileDemuxer::getChannels() const
{
    AVStream* audio = stream(m_audioIndex);
    return audio ? audio->codecpar->ch_layout.nb_channels : 2;
}

// The video passes through when codec and picture size already match; the
// frame rate and bit rate play no part. Anything else is decoded and encoded
// again to the requested format.
bool CFileDemuxer::setVideoFormat(int codec, int width, int height, int bitrate, double framerate)
{
    AVStream* video = stream(m_videoIndex);
    if (video == nullptr)
        return false;
    const AVCodecParameters* par = video->codecpar;
    if (par->codec_id == codec_map_video(codec) && par->width == width && par->height == height) {
        m_chain.closeVideo();
        return true;
    }
    VIDEO_ENCODER_PARAMS output = {par->width, par->height, par->format, 0, codec, width, height, framerate,
                                   bitrate};
    if (!m_chain.startVideo(par->codec_id, par->extradata, par->extradata_size, output, "setVideoFormat")) {
        m_chain.closeVideo();
        return false;
    }
    // The parameter sets ahead of everything, for decoders that only learn
    // them in band.
    if (par->extradata_size > 0)
        m_chain.decodeVideo(par->extradata, par->extradata_size, 0);
    return true;
}

// Audio is always decoded and re-encoded to the session's format, even when
// the file already has it.
bool CFileDemuxer::setAudioFormat(int codec, int samplerate, int channels, int bitrate)
{
    AVStream* audio = stream(m_audioIndex);
    if (audio == nullptr)
        return false;
    const AVCodecParameters* par = audio->codecpar;
    int source_channels = par->ch_layout.nb_channels;
    AUDIO_ENCODER_PARAMS output = {par->sample_rate, source_channels, AV_SAMPLE_FMT_S16, codec, samplerate,
                                   channels, bitrate, AV_SAMPLE_FMT_S16};
    return m_chain.startAudio(par->codec_id, par->sample_rate, source_channels, par->bits_per_coded_sample,
                              par->extradata, par->extradata_size, output, "setAudioFormat");
}

void CFileDemuxer::setFrameCallback(FILE_FRAME_CB callback, void* context)
{
    m_callback = callback;
    m_context = context;
}

bool CFileDemuxer::readFrame()
{
    if (!m_input)
        return false;
    PacketPtr packet(av_packet_alloc());
    if (!packet)
        return false;
    int ret = av_read_frame(m_input.get(), packet.get());
    if (ret == AVERROR_EOF) {
        m_playCount++;
        // A play that yielded no packet would only spin through reopens.
        if (!m_readThisPlay || static_cast<uint32_t>(m_playCount) >= static_cast<uint32_t>(m_loopNums)) {
            // The pictures and samples still inside the codecs belong to the
            // last play; they reach the session while it still sends.
            m_chain.close();
            return false;
        }
        m_input.reset();
        return open();
    }
    if (ret < 0)
        return false;
    m_readThisPlay = true;

    // An empty frame would read as the session's end marker.
    if (packet->data == nullptr || packet->size <= 0)
        return true;
    if (packet->stream_index == m_videoIndex)
        handleVideo(packet->data, packet->size, timestamp(packet.get()));
    else if (packet->stream_index == m_audioIndex)
        handleAudio(packet.get());
    return true;
}

// Decoding time, else presentation time, counted from the container's start.
int64_t CFileDemuxer::timestamp(const AVPacket* packet) const
{
    int64_t ts = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    if (ts != AV_NOPTS_VALUE && m_input->start_time != AV_NOPTS_VALUE)
        ts -= m_input->start_time;
    return ts;
}

void CFileDemuxer::handleAudio(const AVPacket* packet)
{
    if (m_chain.hasAudioEncoder())
        m_chain.decodeAudio(packet);
    else if (m_callback != nullptr)
        m_callback(packet->data, packet->size, 1, kPassAudioSamples, 1, m_context);
}

// Brings H.264/H.265 packets to Annex B; other codecs go out as read.
void CFileDemuxer::handleVideo(uint8_t* data, int length, int64_t ts)
{
    if (is_nal_codec(getVideoCodec())) {
        if (m_nalLengthSize != 0) {
            nal_lengths_to_start_codes(data, length, m_nalLengthSize);
        } else if (!starts_with_start_code(data, length)) {
            log_printf(LVL_ERROR, "%s, unknown format\r\n", "readFrame");
            return;
        }
    }
    if (m_chain.hasVideoEncoder())
        m_chain.decodeVideo(data, length, ts);
    else
        passVideo(data, length);
}

// Encoder output: the flag is 0 for parameter sets, which are not paced.
void CFileDemuxer::onEncodedVideo(uint8_t* data, int length, int flag, void* context)
{
    auto* self = static_cast<CFileDemuxer*>(context);
    if (self->m_callback != nullptr)
        self->m_callback(data, length, 0, 0, flag, self->m_context);
}

void CFileDemuxer::onEncodedAudio(uint8_t* data, int length, int samples, void* context)
{
    auto* self = static_cast<CFileDemuxer*>(context);
    if (self->m_callback != nullptr)
        self->m_callback(data, length, 1, samples, 1, self->m_context);
}

void CFileDemuxer::passVideo(const uint8_t* data, int length)
{
    if (m_callback == nullptr)
        return;
    int codec = getVideoCodec();
    if (is_nal_codec(codec) && stream(m_videoIndex)->codecpar->extradata_size > kMinExtradata) {
        int type = codec == AV_CODEC_ID_H264 ? avc_nal_type(data, length) : hevc_nal_type(data, length);
        sendParameterSetsIfDue(type);
        m_lastNalType = static_cast<uint8_t>(type);
        m_firstFrame = 0;
    } else if (codec == AV_CODEC_ID_MPEG4) {
        sendMpeg4ConfigIfDue(data, length);
    }
    m_callback(data, length, 0, 0, 1, m_context);
}

// A container that keeps the MPEG-4 configuration out of band (MP4, MKV) has
// it sent ahead of the first frame and of every intra frame, so that a player
// joining the stream learns the picture size.
void CFileDemuxer::sendMpeg4ConfigIfDue(const uint8_t* data, int length)
{
    const AVCodecParameters* par = stream(m_videoIndex)->codecpar;
    bool due = m_firstFrame || mpeg4_is_intra(data, length);
    m_firstFrame = 0;
    if (par->extradata_size > 0 && due && !mpeg4_has_config(data, length))
        m_callback(par->extradata, par->extradata_size, 0, 0, 0, m_context);
}

// The stream's parameter sets go ahead of the first frame and of every key
// frame, unless the frame starts with them or continues a key frame.
void CFileDemuxer::sendParameterSetsIfDue(int nalType)
{
    const AVCodecParameters* par = stream(m_videoIndex)->codecpar;
    bool parameterSet, key, afterKey;
    if (par->codec_id == AV_CODEC_ID_H264) {
        parameterSet = nalType == 7 || nalType == 8;
        key = nalType == 5;
        afterKey = m_lastNalType == 5;
    } else {
        parameterSet = nalType >= 32 && nalType <= 34;
        key = is_h265_irap(nalType);
        afterKey = is_h265_irap(m_lastNalType);
    }
    if (!parameterSet && !afterKey && (key || m_firstFrame))
        m_callback(par->extradata, par->extradata_size, 0, 0, 0, m_context);
}
