// Packetizer throughput: frames of 1 KB, 10 KB and 100 KB cut into transport
// packets and handed to a sink that only touches each message.
#include <benchmark/benchmark.h>

#include <vector>

#include "server/ts_muxer.h"

namespace {

int touch_msg(const uint8_t* data, int length, void*)
{
    benchmark::DoNotOptimize(data[length - 1]);
    return 0;
}

void BM_MuxVideo(benchmark::State& state)
{
    std::vector<uint8_t> frame(static_cast<size_t>(state.range(0)), 0x5A);
    uint8_t counter = 0;
    for (auto _ : state)
        ts_mux_video(&counter, 0, frame.data(), static_cast<int>(frame.size()), touch_msg, nullptr);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MuxVideo)->Arg(1024)->Arg(10 * 1024)->Arg(100 * 1024);

void BM_MuxAudio(benchmark::State& state)
{
    std::vector<uint8_t> frame(static_cast<size_t>(state.range(0)), 0x21);
    AUDIO_FMT fmt{AUDIO_CODEC_AAC, 48000, 2, 0};
    uint8_t counter = 0;
    for (auto _ : state)
        ts_mux_audio(&counter, 0, &fmt, frame.data(), static_cast<int>(frame.size()), touch_msg, nullptr);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MuxAudio)->Arg(1024);

} // namespace
