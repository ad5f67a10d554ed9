// Feeds arbitrary bytes to a publisher session: as one PES payload of each
// stream type the publisher path takes, or as a transport stream through the
// demultiplexer. Every relayed frame is read to its last byte.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "server/published_stream.h"
#include "server/session.h"
#include "server/ts_parser.h"

namespace {

constexpr uint32_t kStreamTypes[] = {0x1B, 0x24, 0x10, 0x0F};
constexpr char kKey[] = "fuzz/publisher";

void touch(const uint8_t* data, int length, int, void* context)
{
    auto* sum = static_cast<unsigned*>(context);
    for (int i = 0; i < length; i++)
        *sum += data[i];
}

// Whole messages as SRT carries them.
void feed_ts(SRT_SUA* sua, const uint8_t* data, size_t size)
{
    ts_parser_init(&sua->ts_parser);
    ts_parser_set_callback(&sua->ts_parser, srt_pusher_rx, sua);
    for (size_t at = 0; at < size; at += 1316)
        ts_parser_input(&sua->ts_parser, data + at, static_cast<int>(size - at < 1316 ? size - at : 1316));
    ts_parser_free(&sua->ts_parser);
}

// The first byte picks the stream type and whether the payload is split into
// several PES; the rest is the payload.
void feed_pes(SRT_SUA* sua, uint8_t mode, const uint8_t* data, size_t size)
{
    uint32_t type = kStreamTypes[mode % 4];
    size_t pieces = 1 + (mode >> 4) % 4;
    size_t step = size / pieces + 1;
    for (size_t at = 0; at < size; at += step)
        srt_pusher_rx(data + at, static_cast<int>(size - at < step ? size - at : step), type, 0, sua);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    auto sua = std::make_unique<SRT_SUA>();
    sua->role_flags = SUA_ROLE_PUBLISHER;
    SRT_PUSHER_ENTRY* entry = srt_pusher_add(kKey);
    sua->pusher = srt_pusher_get(kKey, entry);
    unsigned sum = 0;
    srt_pusher_add_consumer(sua->pusher, touch, &sum);
    if (data[0] & 0x08)
        feed_ts(sua.get(), data + 1, size - 1);
    else
        feed_pes(sua.get(), data[0], data + 1, size - 1);
    srt_pusher_del_consumer(sua->pusher, touch, &sum);
    srt_pusher_put(kKey);
    srt_pusher_del(kKey);
    return 0;
}
