// Demultiplexing throughput: a stream of 20 KB video PES packets fed as
// 1316-byte messages, the way a publisher's datagrams arrive.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "server/ts_parser.h"

namespace {

constexpr uint16_t kPmtPid = 0x1000;
constexpr uint16_t kVideoPid = 0x100;

// Appends one 188-byte packet with its payload at the end. A payload shorter than 184 bytes gets a
// length byte of 183 - size and filler in front of it. Example: the 17-byte first table gets 166
// there, and its payload starts at offset 171.
void put_packet(std::vector<uint8_t>& out, uint16_t pid, bool start, const uint8_t* payload, size_t size)
{
    size_t at = out.size();
    // The packet is pre-filled with 0xFF, so any gap in front of the payload is filler.
    out.resize(at + 188, 0xFF);
    uint8_t* p = &out[at];
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>((start ? 0x40 : 0) | (pid >> 8));
    p[2] = static_cast<uint8_t>(pid);
    p[3] = 0x10;
    if (size < 184) {
        p[3] = 0x30;
        p[4] = static_cast<uint8_t>(183 - size);
        if (p[4] > 0)
            p[5] = 0x00;
    }
    for (size_t i = 0; i < size; i++)
        p[188 - size + i] = payload[i];
}

std::vector<uint8_t> make_stream(int frames, size_t frame_size)
{
    std::vector<uint8_t> out;
    const uint8_t pat[] = {0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xF0, 0x00, 0, 0, 0, 0};
    const uint8_t pmt[] = {0x00, 0x02, 0xB0, 0x12, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0, 0x00,
                           0x1B, 0xE1, 0x00, 0xF0, 0x00, 0, 0, 0, 0};
    put_packet(out, 0, true, pat, sizeof(pat));
    put_packet(out, kPmtPid, true, pmt, sizeof(pmt));
    std::vector<uint8_t> pes = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0x80, 0x05, 0x21, 0x00, 0x01, 0x00, 0x01};
    // Each frame is 14 + 20000 = 20014 bytes, which splits into 109 packets, the last one carrying
    // 142 bytes.
    pes.resize(pes.size() + frame_size, 0x55);
    for (int f = 0; f < frames; f++)
        for (size_t at = 0; at < pes.size(); at += 184)
            put_packet(out, kVideoPid, at == 0, &pes[at], std::min<size_t>(184, pes.size() - at));
    return out;
}

void count_unit(const uint8_t*, int length, uint32_t, uint64_t, void* context)
{
    *static_cast<int64_t*>(context) += length;
}

void BM_DemuxMessages(benchmark::State& state)
{
    const std::vector<uint8_t> stream = make_stream(200, 20000);
    int64_t delivered = 0;
    for (auto _ : state) {
        // A fresh parser each round means init and free are timed along with the input.
        TS_PARSER parser;
        ts_parser_init(&parser);
        ts_parser_set_callback(&parser, count_unit, &delivered);
        // 1316 bytes are 7 packets. The 21802-packet stream splits into 3114 full messages and one
        // of 4 packets.
        for (size_t at = 0; at < stream.size(); at += 1316)
            ts_parser_input(&parser, &stream[at], static_cast<int>(std::min<size_t>(1316, stream.size() - at)));
        ts_parser_free(&parser);
    }
    // delivered adds up across all rounds, and keeping it stops the callback's work from being
    // optimised away.
    benchmark::DoNotOptimize(delivered);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_DemuxMessages);

} // namespace
