// Speed of the transcoding chain in process: a 1080p H.264 file decoded and
// encoded again to 1280x720 H.264 (x264 ultrafast, zero latency, one
// thread), in pictures per second. The source comes from
// $TRANSCODE_BENCH_SRC when set (bench/transcode_vs_ffmpeg.sh), else ffmpeg
// makes a 5-second one.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "base/media_format.h"
#include "media/transcode_chain.h"

namespace {

// What load fills: codec parameters, the decoder configuration bytes and every video packet; fps
// stays 25 unless the stream gives a usable average rate.
struct Source {
    AVCodecID codec = AV_CODEC_ID_NONE;
    int width = 0;
    int height = 0;
    double fps = 25;
    std::vector<uint8_t> extradata;
    std::vector<std::vector<uint8_t>> packets;
};

// The video packets of the file, read into memory so only the chain is timed.
bool load(const std::string& path, Source* source)
{
    AVFormatContext* input = nullptr;
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0)
        return false;
    // Fills in codec parameters such as width, height and extradata that opening alone may leave
    // unset.
    avformat_find_stream_info(input, nullptr);
    int index = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index >= 0) {
        const AVStream* stream = input->streams[index];
        const AVCodecParameters* par = stream->codecpar;
        source->codec = par->codec_id;
        source->width = par->width;
        source->height = par->height;
        // Both parts must be positive, or av_q2d would give zero, a negative value or a division
        // by zero.
        if (stream->avg_frame_rate.den > 0 && stream->avg_frame_rate.num > 0)
            source->fps = av_q2d(stream->avg_frame_rate);
        source->extradata.assign(par->extradata, par->extradata + par->extradata_size);
        AVPacket* packet = av_packet_alloc();
        // Packets of other streams are dropped; each video packet's bytes are copied because
        // av_packet_unref releases them.
        while (av_read_frame(input, packet) >= 0) {
            if (packet->stream_index == index)
                source->packets.emplace_back(packet->data, packet->data + packet->size);
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
    }
    avformat_close_input(&input);
    // Fails with no video stream or with one that yielded no packets.
    return index >= 0 && !source->packets.empty();
}

// Adds the flag argument of each sink call to the counter that context points to.
void count_picture(uint8_t*, int, int flag, void* context)
{
    *static_cast<int64_t*>(context) += flag;
}

void BM_Transcode1080pTo720p(benchmark::State& state)
{
    av_log_set_level(AV_LOG_QUIET);
    std::filesystem::path dir;
    std::string path;
    // A given source is used as is; dir stays empty, so the cleanup at the end leaves that file
    // alone.
    if (const char* given = getenv("TRANSCODE_BENCH_SRC")) {
        path = given;
    } else {
        char pattern[] = "/tmp/fc_transcode_bench_XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            state.SkipWithError("mkdtemp failed");
            return;
        }
        dir = pattern;
        path = (dir / "src.mp4").string();
        std::string command = "ffmpeg -nostdin -y -v error -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=5 "
                              "-c:v libx264 -preset veryfast -pix_fmt yuv420p " + path;
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("ffmpeg could not make the source");
            // This early return skips the cleanup at the end, so the directory is removed here.
            std::filesystem::remove_all(dir);
            return;
        }
    }
    Source source;
    if (!load(path, &source)) {
        state.SkipWithError("source unreadable");
    } else {
        int64_t pictures = 0;
        // Input size comes from the source and the output is 1280x720 H.264 at the source's frame
        // rate.
        VIDEO_ENCODER_PARAMS output = {source.width, source.height, AV_PIX_FMT_YUV420P, 0, VIDEO_CODEC_H264,
                                       1280, 720, source.fps, 0};
        for (auto _ : state) {
            // A new chain each iteration puts set-up and close inside the timed part.
            CTranscodeChain chain;
            chain.setVideoSink(count_picture, &pictures);
            if (!chain.startVideo(source.codec, source.extradata.data(), static_cast<int>(source.extradata.size()),
                                  output, "bench")) {
                state.SkipWithError("chain set-up failed");
                // Leaving the loop still reaches the counter and the cleanup below.
                break;
            }
            for (const std::vector<uint8_t>& p : source.packets)
                chain.decodeVideo(p.data(), static_cast<int>(p.size()), AV_NOPTS_VALUE);
            chain.close();
        }
        // kIsRate divides the total over all iterations by the elapsed time, which is wall time
        // here because of UseRealTime, giving pictures per second.
        state.counters["fps"] = benchmark::Counter(static_cast<double>(pictures), benchmark::Counter::kIsRate);
    }
    if (!dir.empty())
        std::filesystem::remove_all(dir);
}
// Exactly three iterations, since each one transcodes the whole file.
BENCHMARK(BM_Transcode1080pTo720p)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
