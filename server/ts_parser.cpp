/*
 * Demultiplexes an MPEG transport stream. ts_parser_input locates each 188-byte packet by its sync
 * byte and parse_packet strips the header and adaptation field. parse_payload then routes the
 * payload by PID: PID 0 goes to parse_pat, which registers programmes by PMT PID; a registered PMT
 * PID goes to parse_program_map, which registers that programme's streams; a registered stream PID
 * goes to parse_stream, which collects one PES per stream. A collected PES reaches parse_pes only
 * when the stream's next unit-start packet arrives, and parse_pes calls the owner's callback under
 * the parser mutex. A stream is known only once its PAT and PMT entries have been parsed, and its
 * packets are ignored until then.
 */
#include "server/ts_parser.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "base/log.h"

namespace {

constexpr int kPacketSize = 188;
constexpr uint8_t kSyncByte = 0x47;
constexpr uint32_t kPatPid = 0x0000;
constexpr uint8_t kPatTableId = 0x00;
constexpr uint8_t kPmtTableId = 0x02;

// PAT: bytes after section_length that are not programme entries
// (transport_stream_id 2, version 1, section numbers 2, CRC 4).
constexpr int kPatOverhead = 9;
constexpr int kPatEntrySize = 4;
constexpr int kPatHeaderSkip = 5;
// PMT: program_number 2, version 1, section numbers 2, PCR_PID 2 before
// program_info_length; with it and the CRC, 13 bytes that are not entries.
constexpr int kPmtHeaderSkip = 7;
constexpr int kPmtOverhead = 13;
// A PMT entry is stream_type 1, elementary PID 2 and ES_info_length 2 bytes; its descriptors
// follow and are counted separately.
constexpr int kPmtEntrySize = 5;

// PES: start code prefix 3, stream_id 1, PES_packet_length 2, then (for most
// stream ids) two flag bytes and PES_header_data_length.
constexpr int kPesFixedHeader = 6;
constexpr int kPesOptionalHeader = 3;
constexpr int kEscrSize = 6;
constexpr int kEsRateSize = 3;
// Values of the two PTS_DTS_flags bits: 2 means a PTS only and 3 a PTS followed by a DTS; 0 and 1
// read no timestamp.
constexpr int kPtsFlag = 2;
constexpr int kPtsDtsFlags = 3;

// Stream ids whose PES carries no optional header: program stream map,
// padding, private stream 2, ECM, EMM, DSMCC, H.222.1 type E, directory.
constexpr uint8_t kBareStreamIds[] = {0xBC, 0xBE, 0xBF, 0xF0, 0xF1, 0xF2, 0xF8, 0xFF};

// Registration limits: a real stream has one programme and a handful of
// streams, and each stream may hold up to TS_PARSER_MAX_PES bytes.
constexpr int32_t kMaxPrograms = 16;
constexpr int32_t kMaxStreams = 32;
// Bits of limits_logged, so each limit's warning is written once per parser even though later PATs
// and PMTs keep hitting it.
constexpr uint8_t kProgramLimitLogged = 1;
constexpr uint8_t kStreamLimitLogged = 2;

// Smallest buffer allocated for a PES. reserve doubles from here, and because TS_PARSER_MAX_PES is
// 65536 * 32, the doubling lands exactly on the cap.
constexpr int32_t kFirstBufferSize = 65536;

// Reads big-endian fields from one bounded span. Reading past the end yields
// zeros and marks the reader short, so malformed lengths never leave the span.
class ByteReader {
public:
    ByteReader(const uint8_t* data, int size) : pos_(data), end_(data + size) {}

    uint8_t u8()
    {
        if (pos_ >= end_) {
            short_ = true;
            return 0;
        }
        return *pos_++;
    }

    uint16_t u16()
    {
        // The high byte is read in its own statement because the evaluation order of the two
        // operands of | is unspecified, and the bytes must be taken in stream order.
        uint16_t high = u8();
        return static_cast<uint16_t>((high << 8) | u8());
    }

    void skip(int count)
    {
        // An overlong skip moves to the end and marks the reader short, so every later read yields
        // zero and isShort reports it to the caller.
        if (count > left()) {
            short_ = true;
            pos_ = end_;
        } else {
            pos_ += count;
        }
    }

    int left() const { return static_cast<int>(end_ - pos_); }
    const uint8_t* pos() const { return pos_; }
    bool isShort() const { return short_; }

private:
    const uint8_t* pos_;
    const uint8_t* end_;
    bool short_ = false;
};

// PTS and DTS: 3 + 15 + 15 bits, each group followed by a marker bit.
uint64_t read_timestamp(ByteReader& reader)
{
    uint64_t high = reader.u8();
    uint64_t middle = reader.u16();
    uint64_t low = reader.u16();
    // The top four bits of the first byte and the marker bit closing each group are dropped. For
    // bytes 21 00 05 00 07 the groups are 0, 2 and 3, giving 2 << 15 | 3 = 65539.
    return ((high >> 1) & 0x07) << 30 | (middle >> 1) << 15 | (low >> 1);
}

TS_STREAM* find_stream(TS_PROGRAM* program, uint32_t pid)
{
    for (TS_STREAM* stream = program->streams_head; stream != nullptr; stream = stream->next) {
        if (stream->pid == pid)
            return stream;
    }
    return nullptr;
}

void add_program(TS_PARSER* parser, uint32_t pmt_pid)
{
    // A PMT PID already registered is skipped, so a repeated PAT adds nothing after its first
    // parse.
    for (TS_PROGRAM* program = parser->programs_head; program != nullptr; program = program->next) {
        if (program->pmt_pid == pmt_pid)
            return;
    }
    // The limit is checked only for PIDs not yet registered.
    if (parser->program_count >= kMaxPrograms) {
        if (!(parser->limits_logged & kProgramLimitLogged))
            log_printf(LVL_WARN, "%s, too many programs, pmt pid %u ignored\r\n", "ts_parser_add_program",
                       pmt_pid);
        parser->limits_logged |= kProgramLimitLogged;
        return;
    }
    // On allocation failure the PID stays unregistered, and the next PAT that lists it tries
    // again.
    TS_PROGRAM* program = new (std::nothrow) TS_PROGRAM{};
    if (program == nullptr)
        return;
    program->pmt_pid = pmt_pid;
    if (parser->programs_tail != nullptr)
        parser->programs_tail->next = program;
    else
        parser->programs_head = program;
    parser->programs_tail = program;
    parser->program_count++;
}

void add_stream(TS_PARSER* parser, TS_PROGRAM* program, uint32_t pid, uint32_t stream_type)
{
    // Streams of all programmes count together. Callers skip PIDs this programme already holds,
    // but the same PID under two programmes registers twice, and parse_payload then routes its
    // packets to the programme it finds first.
    if (parser->stream_count >= kMaxStreams) {
        if (!(parser->limits_logged & kStreamLimitLogged))
            log_printf(LVL_WARN, "%s, too many streams, pid %u ignored\r\n", "ts_parser_add_stream", pid);
        parser->limits_logged |= kStreamLimitLogged;
        return;
    }
    TS_STREAM* stream = new (std::nothrow) TS_STREAM{};
    if (stream == nullptr)
        return;
    stream->program = program;
    stream->pid = pid;
    stream->stream_type = stream_type;
    if (program->streams_tail != nullptr)
        program->streams_tail->next = stream;
    else
        program->streams_head = stream;
    program->streams_tail = stream;
    parser->stream_count++;
    log_printf(LVL_INFO, "%s, add stream, pid: %d, stream type: %d (%X)\r\n", "ts_parser_add_stream",
               static_cast<int>(pid), static_cast<int>(stream_type), stream_type);
}

void parse_pat(TS_PARSER* parser, ByteReader& reader)
{
    uint8_t table_id = reader.u8();
    if (reader.isShort())
        return;
    if (table_id != kPatTableId) {
        log_printf(LVL_ERROR, "%s, table_id=%d\r\n", "ts_parser_parse_pmt", table_id);
        return;
    }
    // section_length is the low 12 bits and counts the bytes after the length field, CRC included.
    int section_length = reader.u16() & 0x0FFF;
    reader.skip(kPatHeaderSkip);
    // Example: section_length 13 gives (13 - 9) / 4 = 1 entry. A length below 9 gives no entries
    // rather than a negative count. Reads stay inside this one packet.
    int entries = section_length < kPatOverhead ? 0 : (section_length - kPatOverhead) / kPatEntrySize;
    for (int i = 0; i < entries; i++) {
        uint16_t program_number = reader.u16();
        uint32_t pmt_pid = reader.u16() & 0x1FFF;
        // Checked after both reads, so an entry cut off by the packet end registers nothing
        // instead of a zero PID.
        if (reader.isShort())
            return;
        // Programme 0 names the network PID, not a PMT.
        if (program_number != 0)
            add_program(parser, pmt_pid);
    }
}

void parse_program_map(TS_PARSER* parser, TS_PROGRAM* program, ByteReader& reader)
{
    uint8_t table_id = reader.u8();
    if (reader.isShort())
        return;
    if (table_id != kPmtTableId) {
        log_printf(LVL_ERROR, "%s, table_id=%d\r\n", "ts_parser_parse_program_map", table_id);
        return;
    }
    int section_length = reader.u16() & 0x0FFF;
    reader.skip(kPmtHeaderSkip);
    // The programme-level descriptors are skipped whole. A length past the packet marks the reader
    // short, and the first entry read then returns.
    int program_info_length = reader.u16() & 0x0FFF;
    reader.skip(program_info_length);
    // Entry bytes left before the CRC: section_length 23 with no programme descriptors gives 23 -
    // 0 - 13 = 10, which is two bare 5-byte entries.
    int left = section_length - program_info_length - kPmtOverhead;
    while (left >= kPmtEntrySize) {
        uint32_t stream_type = reader.u8();
        uint32_t pid = reader.u16() & 0x1FFF;
        int es_info_length = reader.u16() & 0x0FFF;
        if (reader.isShort())
            return;
        reader.skip(es_info_length);
        // Repeated PMTs find their streams already registered. A stream's stream_type is set only
        // at registration and is not updated later.
        if (find_stream(program, pid) == nullptr)
            add_stream(parser, program, pid, stream_type);
        // A large ES_info_length drives left below zero and ends the loop.
        left -= kPmtEntrySize + es_info_length;
    }
}

bool has_optional_header(uint8_t stream_id)
{
    // True when the stream id is not one of the bare ids.
    return std::find(std::begin(kBareStreamIds), std::end(kBareStreamIds), stream_id) ==
           std::end(kBareStreamIds);
}

// Hands the payload of the PES held by stream to the callback. A PES too short
// for its own header, or whose PES_packet_length ends inside the header, is
// dropped; an empty payload is not delivered.
void parse_pes(TS_PARSER* parser, TS_STREAM* stream)
{
    ByteReader reader(stream->buffer, stream->held);
    // Skips the three-byte start code prefix; parse_stream fills the buffer from the payload of
    // the unit-start packet onward.
    reader.skip(3);
    uint8_t stream_id = reader.u8();
    int pes_packet_length = reader.u16();
    // A PES too short for its six fixed bytes, or with a bare stream id, is dropped without
    // calling back.
    if (reader.isShort() || !has_optional_header(stream_id))
        return;
    // The first flag byte is not used.
    reader.u8();
    uint8_t flags = reader.u8();
    int header_data_length = reader.u8();
    // The top two bits of the second flag byte are PTS_DTS_flags. The 0x20 and 0x10 bits are the
    // ESCR and ES_rate flags, and their fields are read in the order they follow.
    int pts_dts_flags = flags >> 6;
    uint64_t pts = 0;
    if (pts_dts_flags == kPtsFlag || pts_dts_flags == kPtsDtsFlags)
        pts = read_timestamp(reader);
    if (pts_dts_flags == kPtsDtsFlags)
        read_timestamp(reader);
    if (flags & 0x20)
        reader.skip(kEscrSize);
    if (flags & 0x10)
        reader.skip(kEsRateSize);
    if (reader.isShort())
        return;
    // Flags that promise more than PES_header_data_length covers push the
    // payload start past the fields actually read.
    int start = std::max(kPesFixedHeader + kPesOptionalHeader + header_data_length,
                         static_cast<int>(reader.pos() - stream->buffer));
    int end = stream->held;
    // PES_packet_length counts the bytes after itself, so the PES ends at 6 + length. With a
    // PTS-only header (header data length 5) the payload starts at 14, and length 100 ends it at
    // 106, trimming anything held beyond. Zero keeps everything held.
    if (pes_packet_length != 0) {
        // A length that ends before the payload start drops the PES.
        if (kPesFixedHeader + pes_packet_length < start)
            return;
        end = std::min(end, kPesFixedHeader + pes_packet_length);
    }
    if (end <= start)
        return;
    // If the mutex cannot be taken, the payload is dropped.
    if (sys_os_mutex_lock(parser->mutex) != 0)
        return;
    if (parser->callback != nullptr)
        parser->callback(stream->buffer + start, end - start, stream->stream_type, pts, parser->context);
    sys_os_mutex_unlock(parser->mutex);
}

bool reserve(TS_STREAM* stream, int32_t size)
{
    if (size <= stream->capacity)
        return true;
    // Growth starts at 64 KiB and doubles: capacity 0 with size 70000 gives 65536, then 131072.
    int32_t capacity = std::max(kFirstBufferSize, stream->capacity);
    while (capacity < size)
        capacity *= 2;
    // parse_stream never asks for more than TS_PARSER_MAX_PES, so the cap cannot fall below size.
    capacity = std::min(capacity, TS_PARSER_MAX_PES);
    auto* buffer = static_cast<uint8_t*>(realloc(stream->buffer, static_cast<size_t>(capacity)));
    // realloc leaves the old buffer in place on failure, so the stream keeps what it had.
    if (buffer == nullptr) {
        log_printf(LVL_ERROR, "%s, out of memory for %d bytes\r\n", "ts_parser_parse_stream", capacity);
        return false;
    }
    stream->buffer = buffer;
    stream->capacity = capacity;
    return true;
}

void parse_stream(TS_PARSER* parser, TS_STREAM* stream, bool unit_start, const uint8_t* data, int length)
{
    // A unit start closes the PES collected so far. The last PES of a stream is therefore
    // delivered only when another one starts, and ts_parser_free discards it otherwise.
    if (unit_start) {
        if (stream->pending)
            parse_pes(parser, stream);
        stream->held = 0;
        stream->pending = 1;
        stream->oversized = 0;
    } else if (!stream->pending || stream->oversized) {
        return;
    }
    int32_t size = stream->held + length;
    // Past the limit the rest of the PES is dropped, so that a shorter packet
    // later on cannot be spliced onto the kept part; the line is written once.
    if (size > TS_PARSER_MAX_PES) {
        log_printf(LVL_WARN, "%s, packet size(%d) is too big!!!\r\n", "ts_parser_parse_stream", size);
        stream->oversized = 1;
        return;
    }
    // An empty payload changes nothing. If the buffer cannot grow, this packet's bytes are not
    // kept.
    if (length == 0 || !reserve(stream, size))
        return;
    memcpy(stream->buffer + stream->held, data, static_cast<size_t>(length));
    stream->held = size;
}

void parse_payload(TS_PARSER* parser, uint32_t pid, bool unit_start, ByteReader& reader)
{
    if (pid == kPatPid) {
        // In a packet that starts a section, the first payload byte is the pointer_field, the
        // count of bytes before the section begins.
        if (unit_start)
            reader.skip(reader.u8());
        parse_pat(parser, reader);
        return;
    }
    // Programmes are tried in PAT order. Within each one, its PMT PID is checked before its
    // streams, and the first match takes the packet.
    for (TS_PROGRAM* program = parser->programs_head; program != nullptr; program = program->next) {
        if (program->pmt_pid == pid) {
            if (unit_start)
                reader.skip(reader.u8());
            parse_program_map(parser, program, reader);
            return;
        }
        TS_STREAM* stream = find_stream(program, pid);
        if (stream != nullptr) {
            // The rest of the packet after header and adaptation field is handed over as the PES
            // fragment.
            parse_stream(parser, stream, unit_start, reader.pos(), reader.left());
            return;
        }
    }
}

void parse_packet(TS_PARSER* parser, const uint8_t* packet)
{
    // Reads the 187 bytes after the sync byte.
    ByteReader reader(packet + 1, kPacketSize - 1);
    uint16_t flags_and_pid = reader.u16();
    uint8_t control = reader.u8();
    // Bit 15 is transport_error_indicator, bit 14 payload_unit_start_indicator, and the low 13
    // bits the PID. A packet with the error bit is logged and still parsed.
    unsigned transport_error = flags_and_pid >> 15;
    if (transport_error)
        log_printf(LVL_WARN, "%s, transport error indicator: %u\n", "ts_parser_parse_packet", transport_error);
    bool unit_start = flags_and_pid & 0x4000;
    uint32_t pid = flags_and_pid & 0x1FFF;
    // adaptation_field_control: 1 means payload only, 2 adaptation field only, 3 both.
    int adaptation_field_control = (control >> 4) & 0x03;
    if (adaptation_field_control == 2 || adaptation_field_control == 3)
        reader.skip(reader.u8());
    if ((adaptation_field_control == 1 || adaptation_field_control == 3) && !reader.isShort())
        parse_payload(parser, pid, unit_start, reader);
}

} // namespace

bool ts_parser_init(TS_PARSER* parser)
{
    // Must come before every other call, since the record is zeroed here and may hold anything
    // before.
    if (parser == nullptr)
        return false;
    *parser = TS_PARSER{};
    parser->mutex = sys_os_create_mutex();
    if (parser->mutex == nullptr) {
        log_printf(LVL_ERROR, "%s, create mutex failed\r\n", "ts_parser_init");
        return false;
    }
    return true;
}

bool ts_parser_set_callback(TS_PARSER* parser, TS_PARSER_CB callback, void* context)
{
    // Taking the mutex waits for a callback already running in parse_pes to return, so once this
    // returns the old callback is not called again.
    if (parser == nullptr || sys_os_mutex_lock(parser->mutex) != 0)
        return false;
    parser->callback = callback;
    parser->context = context;
    sys_os_mutex_unlock(parser->mutex);
    return true;
}

bool ts_parser_input(TS_PARSER* parser, const uint8_t* data, int length)
{
    if (parser == nullptr || data == nullptr || length < 0)
        return false;
    const uint8_t* end = data + length;
    // Loops while a whole packet remains; a tail shorter than 188 bytes is not kept for the next
    // call.
    while (end - data >= kPacketSize) {
        if (*data != kSyncByte) {
            // Only offsets where a full packet still fits are searched: with 200 bytes left, 200 -
            // 188 + 1 = 13 positions. Any 0x47 found is taken as a packet start, since only this
            // one byte is checked.
            const void* sync = memchr(data, kSyncByte, static_cast<size_t>(end - data - kPacketSize + 1));
            if (sync == nullptr)
                break;
            data = static_cast<const uint8_t*>(sync);
        }
        parse_packet(parser, data);
        data += kPacketSize;
    }
    // Returns true even when no packet was found.
    return true;
}

void ts_parser_free(TS_PARSER* parser)
{
    if (parser == nullptr)
        return;
    // Pending PES data is freed without being delivered. Buffers come from realloc and are
    // released with free; nodes come from new and are released with delete.
    TS_PROGRAM* program = parser->programs_head;
    while (program != nullptr) {
        TS_STREAM* stream = program->streams_head;
        while (stream != nullptr) {
            TS_STREAM* next = stream->next;
            free(stream->buffer);
            delete stream;
            stream = next;
        }
        TS_PROGRAM* next = program->next;
        delete program;
        program = next;
    }
    sys_os_destroy_sem(parser->mutex);
    *parser = TS_PARSER{};
}
