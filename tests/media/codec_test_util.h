// Helpers shared by the codec tests: a log capture, synthetic pictures and
// sounds, encoder output sinks and a libavformat prober for written streams.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include "base/log.h"
#include "base/media_format.h"
#include "media/audio_decoder.h"
#include "media/av_ptr.h"

namespace codec_test {

// A private temporary directory, removed with its files.
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/fc_codec_XXXXXX";
        const char* made = mkdtemp(tmpl);
        m_path = made != nullptr ? made : "/tmp";
    }
    ~TempDir() { std::system(("rm -rf '" + m_path + "'").c_str()); }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Sends the process log to a file of its own at every level while alive.
class LogCapture {
public:
    LogCapture()
    {
        log_set_numbered(false);
        log_open(m_dir.file("test.log").c_str());
        log_set_level(LVL_TRACE);
    }
    ~LogCapture()
    {
        log_close();
        log_set_level(LVL_ERROR);
    }
    std::string text() const
    {
        std::ifstream in(m_dir.file("test.log"));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

private:
    TempDir m_dir;
};

// A picture whose luma is a gradient shifted by index, so frames differ.
inline AvFramePtr make_picture(int width, int height, AVPixelFormat format, int index)
{
    AvFramePtr frame(av_frame_alloc());
    frame->format = format;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame.get(), 0) < 0)
        return nullptr;
    int chroma_h = (height + 1) / 2;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++)
            frame->data[0][y * frame->linesize[0] + x] = static_cast<uint8_t>(x + y + index * 3);
    }
    for (int plane = 1; plane <= 2; plane++) {
        for (int y = 0; y < chroma_h; y++) {
            for (int x = 0; x < (width + 1) / 2; x++)
                frame->data[plane][y * frame->linesize[plane] + x] = static_cast<uint8_t>(100 + plane * 20);
        }
    }
    return frame;
}

inline double mean_luma(const AVFrame* frame)
{
    double sum = 0;
    for (int y = 0; y < frame->height; y++) {
        for (int x = 0; x < frame->width; x++)
            sum += frame->data[0][y * frame->linesize[0] + x];
    }
    return sum / (static_cast<double>(frame->width) * frame->height);
}

// A 440 Hz tone of the given length in any sample format.
inline AvFramePtr make_tone(int rate, int channels, AVSampleFormat format, int samples, int64_t start)
{
    AvFramePtr frame(av_frame_alloc());
    frame->format = format;
    frame->sample_rate = rate;
    frame->nb_samples = samples;
    av_channel_layout_default(&frame->ch_layout, channels);
    if (av_frame_get_buffer(frame.get(), 0) < 0)
        return nullptr;
    bool planar = av_sample_fmt_is_planar(format);
    for (int i = 0; i < samples; i++) {
        double v = 0.5 * sin(2 * M_PI * 440.0 * static_cast<double>(start + i) / rate);
        for (int c = 0; c < channels; c++) {
            int plane = planar ? c : 0;
            int index = planar ? i : i * channels + c;
            switch (format) {
            case AV_SAMPLE_FMT_S16:
            case AV_SAMPLE_FMT_S16P:
                reinterpret_cast<int16_t*>(frame->data[plane])[index] = static_cast<int16_t>(v * 32767);
                break;
            case AV_SAMPLE_FMT_FLT:
            case AV_SAMPLE_FMT_FLTP:
                reinterpret_cast<float*>(frame->data[plane])[index] = static_cast<float>(v);
                break;
            default:
                return nullptr;
            }
        }
    }
    return frame;
}

// Encoder output as the subscribers see it.
struct Output {
    int extra;
    std::vector<uint8_t> data;
};

struct Sink {
    std::vector<Output> items;
    static void callback(uint8_t* data, int length, int extra, void* context)
    {
        static_cast<Sink*>(context)->items.push_back(Output{extra, std::vector<uint8_t>(data, data + length)});
    }
    std::vector<uint8_t> stream() const
    {
        std::vector<uint8_t> all;
        for (const Output& o : items)
            all.insert(all.end(), o.data.begin(), o.data.end());
        return all;
    }
};

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// What libavformat finds in a file: the first stream and its packet count.
struct Probe {
    bool ok = false;
    AVCodecID codec = AV_CODEC_ID_NONE;
    int width = 0;
    int height = 0;
    int samplerate = 0;
    int channels = 0;
    int packets = 0;
};

inline Probe probe_file(const std::string& path)
{
    Probe probe;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return probe;
    if (avformat_find_stream_info(fmt, nullptr) >= 0 && fmt->nb_streams > 0) {
        const AVCodecParameters* par = fmt->streams[0]->codecpar;
        probe.ok = true;
        probe.codec = par->codec_id;
        probe.width = par->width;
        probe.height = par->height;
        probe.samplerate = par->sample_rate;
        probe.channels = par->ch_layout.nb_channels;
        AVPacket* pkt = av_packet_alloc();
        while (av_read_frame(fmt, pkt) >= 0) {
            probe.packets++;
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
    }
    avformat_close_input(&fmt);
    return probe;
}

// Runs the ffmpeg binary quietly with the given arguments; true on success.
inline bool run_ffmpeg(const std::string& args)
{
    return std::system(("ffmpeg -nostdin -loglevel error -y " + args).c_str()) == 0;
}

// The packets of the first stream of a file, as libavformat splits them.
inline std::vector<std::vector<uint8_t>> read_packets(const std::string& path)
{
    std::vector<std::vector<uint8_t>> packets;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return packets;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == 0)
            packets.emplace_back(pkt->data, pkt->data + pkt->size);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return packets;
}

// What AAC packets decode to. Without a configuration record the decoder
// takes AAC LC at the rate and channel count it is opened with, so packets
// that decode cleanly there were encoded in that format.
struct DecodedAudio {
    int64_t samples = 0;
    int rate = 0;
    int channels = 0;
    int failures = 0;
};

inline DecodedAudio decode_aac(const std::vector<std::vector<uint8_t>>& packets, int rate, int channels)
{
    DecodedAudio out;
    CAudioDecoder decoder;
    if (!decoder.init(AUDIO_CODEC_AAC, rate, channels, 0))
        return out;
    decoder.setCallback(
        [](AVFrame* frame, void* context) {
            auto* o = static_cast<DecodedAudio*>(context);
            o->samples += frame->nb_samples;
            o->rate = frame->sample_rate;
            o->channels = frame->ch_layout.nb_channels;
        },
        &out);
    for (const std::vector<uint8_t>& p : packets) {
        if (!decoder.decode(p.data(), static_cast<int>(p.size()), AV_NOPTS_VALUE))
            out.failures++;
    }
    decoder.close();
    return out;
}

} // namespace codec_test
