#include "media/file_demuxer.h"

#include <cstdio>
#include <cstring>
#include <iterator>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include "base/log.h"

namespace {

// FFmpeg video codec of each program video codec number.
constexpr AVCodecID kVideoCodecs[] = {AV_CODEC_ID_NONE, AV_CODEC_ID_H264, AV_CODEC_ID_MPEG4,
                                      AV_CODEC_ID_MJPEG, AV_CODEC_ID_HEVC};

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
    if (length >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1)
        return true;
    return length >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1;
}

// Header byte of the first NAL unit, given with or without its start code;
// -1 when there is none.
int first_nal_header(const uint8_t* data, int length)
{
    if (length <= 0)
        return -1;
    if (data[0] != 0)
        return data[0];
    if (length > 4 && data[1] == 0 && data[2] == 0 && data[3] == 1)
        return data[4];
    if (length > 3 && data[1] == 0 && data[2] == 1)
        return data[3];
    return -1;
}

int h264_nal_type(const uint8_t* data, int length)
{
    int header = first_nal_header(data, length);
    return header < 0 ? 0 : header & 0x1F;
}

int h265_nal_type(const uint8_t* data, int length)
{
    int header = first_nal_header(data, length);
    return header < 0 ? 0 : (header >> 1) & 0x3F;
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
}

CFileDemuxer::~CFileDemuxer() = default;

void CFileDemuxer::openFile(const char* path, int loopNums)
{
    m_input.reset();
    m_audioIndex = -1;
    m_videoIndex = -1;
    m_nalLengthSize = 0;
    m_lastNalType = kNoNalType;
    m_firstFrame = 1;
    m_callback = nullptr;
    m_context = nullptr;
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
// frame rate and bit rate play no part. Anything else needs re-encoding.
bool CFileDemuxer::setVideoFormat(int codec, int width, int height, int bitrate, double framerate)
{
    AVStream* video = stream(m_videoIndex);
    if (video == nullptr)
        return false;
    const AVCodecParameters* par = video->codecpar;
    bool known = codec >= 0 && codec < static_cast<int>(std::size(kVideoCodecs));
    if (known && par->codec_id == kVideoCodecs[codec] && par->width == width && par->height == height)
        return true;
    log_printf(LVL_ERROR, "%s, re-encoding to codec %d %dx%d %.2f fps %d kbit/s is not available\r\n",
               "setVideoFormat", codec, width, height, framerate, bitrate);
    return false;
}

// Audio is always decoded and re-encoded to the session's format.
bool CFileDemuxer::setAudioFormat(int codec, int samplerate, int channels, int bitrate)
{
    if (stream(m_audioIndex) == nullptr)
        return false;
    log_printf(LVL_ERROR, "%s, re-encoding to codec %d %d Hz %d ch %d kbit/s is not available\r\n",
               "setAudioFormat", codec, samplerate, channels, bitrate);
    return false;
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
        if (!m_readThisPlay || static_cast<uint32_t>(m_playCount) >= static_cast<uint32_t>(m_loopNums))
            return false;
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
        handleVideo(packet->data, packet->size);
    else if (packet->stream_index == m_audioIndex && m_callback != nullptr)
        m_callback(packet->data, packet->size, 1, kPassAudioSamples, 1, m_context);
    return true;
}

// Brings H.264/H.265 packets to Annex B; other codecs go out as read.
void CFileDemuxer::handleVideo(uint8_t* data, int length)
{
    if (is_nal_codec(getVideoCodec())) {
        if (m_nalLengthSize != 0) {
            nal_lengths_to_start_codes(data, length, m_nalLengthSize);
        } else if (!starts_with_start_code(data, length)) {
            log_printf(LVL_ERROR, "%s, unknown format\r\n", "readFrame");
            return;
        }
    }
    passVideo(data, length);
}

void CFileDemuxer::passVideo(const uint8_t* data, int length)
{
    if (m_callback == nullptr)
        return;
    int codec = getVideoCodec();
    if (is_nal_codec(codec) && stream(m_videoIndex)->codecpar->extradata_size > kMinExtradata) {
        int type = codec == AV_CODEC_ID_H264 ? h264_nal_type(data, length) : h265_nal_type(data, length);
        sendParameterSetsIfDue(type);
        m_lastNalType = static_cast<uint8_t>(type);
        m_firstFrame = 0;
    }
    m_callback(data, length, 0, 0, 1, m_context);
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
