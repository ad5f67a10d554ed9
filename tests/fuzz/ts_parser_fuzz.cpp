// Feeds arbitrary bytes to the transport-stream demultiplexer in chunks of
// varying size, reading every delivered payload byte.
#include <cstddef>
#include <cstdint>

#include "server/ts_parser.h"

namespace {

// Whole messages, single packets and sizes that cut packets apart.
constexpr int kChunkSizes[] = {1316, 188, 376, 1, 187, 189, 1500, 940, 4096};

void touch(const uint8_t* data, int length, uint32_t, uint64_t, void* context)
{
    auto* sum = static_cast<unsigned*>(context);
    for (int i = 0; i < length; i++)
        *sum += data[i];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    TS_PARSER parser;
    if (!ts_parser_init(&parser))
        return 0;
    unsigned sum = 0;
    ts_parser_set_callback(&parser, touch, &sum);
    // The first byte picks the chunk pattern; the rest is the stream.
    unsigned pattern = data[0];
    const uint8_t* at = data + 1;
    const uint8_t* end = data + size;
    for (unsigned i = 0; at < end; i++) {
        int chunk = kChunkSizes[(pattern + i * (pattern | 1)) % (sizeof(kChunkSizes) / sizeof(kChunkSizes[0]))];
        if (chunk > end - at)
            chunk = static_cast<int>(end - at);
        ts_parser_input(&parser, at, chunk);
        at += chunk;
    }
    ts_parser_free(&parser);
    return 0;
}
