// Throughput of reading a stored H.264/AAC file through the demuxer, with
// the in-place Annex B conversion and a callback that only counts bytes.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "media/file_demuxer.h"

namespace {

// Adds each delivered frame's length to the int64_t that context points to and ignores the other
// arguments, so the counter holds the total payload bytes.
void count_bytes(const uint8_t*, int length, int, int, int, void* context)
{
    *static_cast<int64_t*>(context) += length;
}

void BM_ReadWholeFile(benchmark::State& state)
{
    // Silences libav logging so its messages do not mix with the benchmark output.
    av_log_set_level(AV_LOG_QUIET);
    char pattern[] = "/tmp/fc_demux_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    // The fixture is made and read through the relative name bench.mp4 inside the temporary
    // directory, so the old working directory is kept and restored at the end.
    std::filesystem::path home = std::filesystem::current_path();
    std::filesystem::current_path(pattern);
    int made = std::system(
        "ffmpeg -nostdin -y -v error -f lavfi -i testsrc=size=640x360:rate=25:duration=10 "
        "-f lavfi -i sine=duration=10 -c:v libx264 -preset ultrafast -c:a aac bench.mp4");
    if (made != 0) {
        state.SkipWithError("ffmpeg could not make the fixture");
    } else {
        // Counts across all iterations, which is the total SetBytesProcessed expects.
        int64_t bytes = 0;
        for (auto _ : state) {
            // A fresh demuxer each iteration keeps the file open inside the timed part.
            CFileDemuxer demux;
            demux.openFile("bench.mp4", 1);
            demux.setFrameCallback(count_bytes, &bytes);
            // Reads until readFrame returns false; the callback does all the work.
            while (demux.readFrame()) {
            }
        }
        state.SetBytesProcessed(bytes);
    }
    std::filesystem::current_path(home);
    std::filesystem::remove_all(pattern);
}
BENCHMARK(BM_ReadWholeFile)->Unit(benchmark::kMillisecond);

}  // namespace
