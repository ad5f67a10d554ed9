/*
 * Tests the transport stream parser by feeding it byte streams and recording every unit its
 * callback delivers. Each record keeps the stream type, the PTS and whether the parser's mutex was
 * held during the call. Small writers build packets, PAT and PMT sections and PES headers by hand,
 * and their overrides let a length or flag disagree with the bytes. A table of such malformed
 * inputs checks the delivered units, the programme and stream counts and expected log lines. A PES
 * is delivered only when the next unit start on its PID arrives, so most inputs end with
 * next_start. Further tests cover size and registration limits, the callback contract, null and
 * short input and random packets, and compare ffmpeg-made files, fed in several chunkings, with
 * ffprobe's packet list.
 */
#include "server/ts_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

constexpr uint16_t kPmtPid = 0x1000;
constexpr uint16_t kVideoPid = 0x100;
constexpr uint16_t kAudioPid = 0x101;
constexpr uint32_t kH264 = 0x1B;
constexpr uint32_t kH265 = 0x24;
constexpr uint32_t kAac = 0x0F;

// ---- what the callback saw ------------------------------------------------

struct Unit {
    uint32_t type;
    uint64_t pts;
    Bytes data;
};

// parser must be set before any input, because record reaches the parser's mutex through it.
struct Recorder {
    TS_PARSER* parser = nullptr;
    std::vector<Unit> units;
    bool unlocked_call = false;  // a call arrived without the parser's mutex held
};

void record(const uint8_t* data, int length, uint32_t stream_type, uint64_t pts, void* context)
{
    auto* recorder = static_cast<Recorder*>(context);
    // A zero timeout only tests the mutex: taking it here means it was free.
    if (sys_os_sem_wait_timeout(recorder->parser->mutex, 0) == 0) {
        recorder->unlocked_call = true;
        sys_os_mutex_unlock(recorder->parser->mutex);
    }
    // Calls are appended in arrival order, so tests check delivery order as well as content.
    recorder->units.push_back({stream_type, pts, Bytes(data, data + length)});
}

// A parser wired to a recorder, freed at the end of the test.
struct Harness {
    // Value-initialized so ts_parser_init starts from zeroed fields.
    TS_PARSER parser{};
    Recorder recorder;

    Harness()
    {
        // Init comes before set_callback, and recorder.parser is set before any feed can trigger a
        // callback.
        EXPECT_TRUE(ts_parser_init(&parser));
        recorder.parser = &parser;
        EXPECT_TRUE(ts_parser_set_callback(&parser, record, &recorder));
    }
    ~Harness() { ts_parser_free(&parser); }

    void feed(const Bytes& bytes) { EXPECT_TRUE(ts_parser_input(&parser, bytes.data(), static_cast<int>(bytes.size()))); }

    int programs() const
    {
        int count = 0;
        // Walks the parser's programme list, as init and input leave it.
        for (TS_PROGRAM* p = parser.programs_head; p != nullptr; p = p->next)
            count++;
        return count;
    }

    int streams() const
    {
        int count = 0;
        for (TS_PROGRAM* p = parser.programs_head; p != nullptr; p = p->next)
            for (TS_STREAM* s = p->streams_head; s != nullptr; s = s->next)
                count++;
        return count;
    }
};

// ---- temporary files and the log ------------------------------------------

struct TempDir {
    fs::path path;
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "ts_parser_test_XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in the string's own buffer, so pattern holds the
        // created name afterwards.
        char* made = mkdtemp(pattern.data());
        EXPECT_NE(made, nullptr);
        path = pattern;
    }
    ~TempDir() { fs::remove_all(path); }
};

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sends the process log to a file of its own at every level for one test.
struct LogCapture {
    // dir is declared before file, so the directory exists when file's path is built from it.
    TempDir dir;
    fs::path file = dir.path / "parser.log";

    LogCapture()
    {
        // Numbering is off while capturing, and the log opens before the level is raised to trace.
        log_set_numbered(false);
        EXPECT_EQ(0, log_open(file.c_str()));
        log_set_level(LVL_TRACE);
    }
    ~LogCapture()
    {
        // Closing the log comes first; then the level goes back to LVL_ERROR and numbering back
        // on.
        log_close();
        log_set_level(LVL_ERROR);
        log_set_numbered(true);
    }
    std::string text() const { return read_file(file); }
};

int count_of(const std::string& text, const std::string& part)
{
    int count = 0;
    // The search restarts one byte after each match, so overlapping matches are counted too.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

// ---- byte writers for transport packets, sections and PES ------------------

Bytes pattern(size_t size, uint8_t seed)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; i++)
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes packet_header(uint16_t pid, bool start, uint8_t control, bool error = false)
{
    // Byte 1 holds the error bit 0x80, the start bit 0x40 and the top five PID bits. The control
    // byte is written as given: 0x10 payload only, 0x30 field and payload, 0x20 field only. The
    // continuity counter nibble is always 0.
    return {0x47, static_cast<uint8_t>((error ? 0x80 : 0) | (start ? 0x40 : 0) | ((pid >> 8) & 0x1F)),
            static_cast<uint8_t>(pid), control};
}

// A packet whose body is cut or padded with 0xFF to 188 bytes.
Bytes raw_packet(const Bytes& header, const Bytes& body)
{
    Bytes packet = header + body;
    packet.resize(188, 0xFF);
    return packet;
}

// A payload-only packet; a short payload gets a stuffing adaptation field in
// front of it, the way a muxer ends a PES.
Bytes ts_packet(uint16_t pid, bool start, const Bytes& payload, bool error = false)
{
    // A payload of 184 bytes or more is cut to what one packet holds.
    if (payload.size() >= 184)
        return packet_header(pid, start, 0x10, error) + Bytes(payload.begin(), payload.begin() + 184);
    Bytes packet = packet_header(pid, start, 0x30, error);
    // For example, a 100-byte payload gets a field of 83: the length byte, a flags byte of 0x00
    // and 82 bytes of 0xFF, so 4 + 1 + 83 + 100 = 188. A 183-byte payload gets only the length
    // byte, 0.
    size_t field = 183 - payload.size();
    packet.push_back(static_cast<uint8_t>(field));
    if (field > 0) {
        packet.push_back(0x00);
        packet.insert(packet.end(), field - 1, 0xFF);
    }
    return packet + payload;
}

Bytes section_packet(uint16_t pid, const Bytes& section)
{
    // The 0x00 before the section is the pointer field, so the section starts right after it.
    return raw_packet(packet_header(pid, true, 0x10), Bytes{0x00} + section);
}

// Four zero bytes fill each section's CRC position.
const Bytes kCrc = {0x00, 0x00, 0x00, 0x00};

Bytes pat(const std::vector<std::pair<uint16_t, uint16_t>>& programs, int section_length = -1,
          uint8_t table_id = 0x00)
{
    // The default length counts the 5 bytes after the length field, the 4 CRC bytes and 4 per
    // programme: one programme gives 13. A section_length of 0 or more overrides it, so it can
    // disagree with the bytes.
    int length = section_length >= 0 ? section_length : 9 + 4 * static_cast<int>(programs.size());
    Bytes section = {table_id, static_cast<uint8_t>(0xB0 | (length >> 8)), static_cast<uint8_t>(length),
                     0x00, 0x01, 0xC1, 0x00, 0x00};
    for (auto [number, pid] : programs)
        section = section + Bytes{static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number),
                                  static_cast<uint8_t>(0xE0 | (pid >> 8)), static_cast<uint8_t>(pid)};
    return section + kCrc;
}

struct Es {
    uint8_t type;
    uint16_t pid;
    int es_info_length = 0;
};

// Descriptor bytes are written only as far as they fit in one packet, so a
// length field can claim more than the packet holds.
Bytes pmt(const std::vector<Es>& streams, int program_info_length = 0, int section_length = -1,
          uint8_t table_id = 0x02)
{
    // 13 covers the 9 fixed bytes after the length field and the 4 CRC bytes; each stream adds 5
    // plus its descriptor length.
    int length = 13 + program_info_length;
    for (const Es& es : streams)
        length += 5 + es.es_info_length;
    if (section_length >= 0)
        length = section_length;
    Bytes section = {table_id, static_cast<uint8_t>(0xB0 | (length >> 8)), static_cast<uint8_t>(length),
                     0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00,
                     static_cast<uint8_t>(0xF0 | (program_info_length >> 8)),
                     static_cast<uint8_t>(program_info_length)};
    // At most 100 descriptor bytes are written, so a length such as 0xFFF claims far more than the
    // packet carries.
    section.insert(section.end(), std::min(program_info_length, 100), 0x00);
    for (const Es& es : streams) {
        section = section + Bytes{es.type, static_cast<uint8_t>(0xE0 | (es.pid >> 8)), static_cast<uint8_t>(es.pid),
                                  static_cast<uint8_t>(0xF0 | (es.es_info_length >> 8)),
                                  static_cast<uint8_t>(es.es_info_length)};
        section.insert(section.end(), std::min(es.es_info_length, 100), 0x00);
    }
    return section + kCrc;
}

void put_timestamp(Bytes& out, uint8_t prefix, uint64_t ts)
{
    // The 33 bits are split 3, 15 and 15, each part followed by a marker bit of 1. The prefix sits
    // in the top nibble: 2 for a PTS alone, 3 for a PTS with a DTS, and 1 for the DTS.
    out.push_back(static_cast<uint8_t>(prefix << 4 | ((ts >> 30) & 0x07) << 1 | 1));
    out.push_back(static_cast<uint8_t>(ts >> 22));
    out.push_back(static_cast<uint8_t>(((ts >> 15) & 0x7F) << 1 | 1));
    out.push_back(static_cast<uint8_t>(ts >> 7));
    out.push_back(static_cast<uint8_t>((ts & 0x7F) << 1 | 1));
}

struct PesFields {
    uint8_t stream_id = 0xE0;
    int pts_dts_flags = 2;
    uint64_t pts = 0;
    uint64_t dts = 0;
    int packet_length = -1;       // -1: the true length
    int header_data_length = -1;  // -1: the true length
};

Bytes pes(const Bytes& payload, const PesFields& f = {})
{
    Bytes stamps;
    // A DTS is written only when the flags are 3; the flag value 1 writes no stamp.
    if (f.pts_dts_flags & 2)
        put_timestamp(stamps, f.pts_dts_flags == 3 ? 3 : 2, f.pts);
    if (f.pts_dts_flags == 3)
        put_timestamp(stamps, 1, f.dts);
    int header_data_length = f.header_data_length >= 0 ? f.header_data_length : static_cast<int>(stamps.size());
    // The true packet length counts the 3 bytes after the length field, plus the stamps and the
    // payload.
    int length = f.packet_length >= 0 ? f.packet_length : 3 + static_cast<int>(stamps.size() + payload.size());
    Bytes out = {0x00, 0x00, 0x01, f.stream_id, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                 0x80, static_cast<uint8_t>(f.pts_dts_flags << 6), static_cast<uint8_t>(header_data_length)};
    return out + stamps + payload;
}

// Cuts a PES into packets: the first marked as a unit start, the last stuffed.
Bytes pes_packets(uint16_t pid, const Bytes& pes_bytes)
{
    Bytes out;
    // Each 184-byte slice becomes one packet. A 314-byte PES, for example, becomes 184 bytes plus
    // 130 bytes behind a 53-byte stuffing field.
    for (size_t at = 0; at < pes_bytes.size(); at += 184) {
        size_t end = std::min(pes_bytes.size(), at + 184);
        Bytes packet = ts_packet(pid, at == 0, Bytes(pes_bytes.begin() + at, pes_bytes.begin() + end));
        out.insert(out.end(), packet.begin(), packet.end());
    }
    return out;
}

Bytes setup(uint8_t video_type = kH264)
{
    // The standard setup is programme 1 with its PMT on kPmtPid, listing video (H.264 by default)
    // and AAC audio.
    return section_packet(0, pat({{1, kPmtPid}})) +
           section_packet(kPmtPid, pmt({{video_type, kVideoPid}, {kAac, kAudioPid}}));
}

// A PES start that completes whatever the stream holds.
Bytes next_start(uint16_t pid) { return pes_packets(pid, pes({0x00}, {})); }

// 300 bytes plus a 14-byte header makes a two-packet PES.
Bytes video_pes(size_t size = 300, uint64_t pts = 90000) { return pes_packets(kVideoPid, pes(pattern(size, 1), {0xE0, 2, pts})); }

// ---- malformed and edge-case inputs ----------------------------------------

struct Expect {
    uint32_t type;
    uint64_t pts;
    Bytes data;
};

struct Case {
    const char* name;
    std::function<Bytes()> input;
    std::vector<Expect> units;
    // An empty PAT or PMT still counts as zero, so -1 marks a count that is not checked.
    int programs;          // -1: not checked
    int streams;           // -1: not checked
    const char* log_line;  // expected somewhere in the log, or null
};

const Expect kVideo300 = {kH264, 90000, pattern(300, 1)};

// Each case feeds its bytes once, then compares the delivered units, the counts and an optional
// log line; the log lines include their \r\n or \n endings.
const Case kCases[] = {
    {"pes over two packets delivered at next start", [] { return setup() + video_pes() + next_start(kVideoPid); },
     {kVideo300}, 1, 2, "ts_parser_add_stream, add stream, pid: 256, stream type: 27 (1B)\r\n"},
    {"last pes of a stream stays pending", [] { return setup() + video_pes(); }, {}, 1, 2, nullptr},
    {"audio stream keeps its pmt type",
     [] { return setup() + pes_packets(kAudioPid, pes(pattern(50, 3), {0xC0, 2, 1234})) + next_start(kAudioPid); },
     {{kAac, 1234, pattern(50, 3)}}, 1, 2, nullptr},
    {"two junk bytes before a packet",
     [] { return Bytes{0x00, 0x12} + setup() + video_pes() + next_start(kVideoPid); }, {kVideo300}, 1, 2,
     nullptr},
    {"pes without pts has pts 0",
     [] { return setup() + pes_packets(kVideoPid, pes(pattern(20, 5), {0xE0, 0})) + next_start(kVideoPid); },
     {{kH264, 0, pattern(20, 5)}}, 1, 2, nullptr},
    {"pts and dts, all 33 bits",
     [] {
         // The DTS must not replace the PTS; only the PTS is reported.
         return setup() + pes_packets(kVideoPid, pes(pattern(20, 5), {0xE0, 3, 0x1ABCDEF01, 0x155555555})) +
                next_start(kVideoPid);
     },
     {{kH264, 0x1ABCDEF01, pattern(20, 5)}}, 1, 2, nullptr},
    {"pes header with escr and es rate",
     [] {
         // Flag byte 0xB0 announces 14 bytes of optional header: the 5-byte PTS and 9 more bytes
         // that the parser must skip to reach the payload.
         Bytes p = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0xB0, 14};
         put_timestamp(p, 2, 4500);
         p = p + Bytes(9, 0xAA) + pattern(30, 9);
         return setup() + pes_packets(kVideoPid, p) + next_start(kVideoPid);
     },
     {{kH264, 4500, pattern(30, 9)}}, 1, 2, nullptr},
    {"joined in the middle of a pes",
     [] {
         Bytes first = pes(pattern(400, 2), {0xE0, 2, 1});
         // A continuation packet with no unit start before it is ignored; the following whole PES
         // is still delivered.
         Bytes tail = ts_packet(kVideoPid, false, Bytes(first.begin() + 184, first.begin() + 368));
         return setup() + tail + video_pes() + next_start(kVideoPid);
     },
     {kVideo300}, 1, 2, nullptr},
    {"transport error indicator logged and packet used",
     [] {
         Bytes p = pes(pattern(100, 4), {0xE0, 2, 777});
         // The packet has its transport error bit set; the parser logs it and still uses the
         // payload.
         return setup() + ts_packet(kVideoPid, true, p, true) + next_start(kVideoPid);
     },
     {{kH264, 777, pattern(100, 4)}}, 1, 2, "ts_parser_parse_packet, transport error indicator: 1\n"},
    {"repeated pat and pmt keep one record each", [] { return setup() + setup() + setup(); }, {}, 1, 2, nullptr},
    {"stream keeps the type it was registered with",
     [] { return setup(kH264) + setup(kH265) + video_pes() + next_start(kVideoPid); }, {kVideo300}, 1, 2, nullptr},
    {"network pid entry is not a programme",
     [] { return section_packet(0, pat({{0, 0x10}, {1, kPmtPid}})); }, {}, 1, 0, nullptr},
    {"two programmes, stream of the second",
     [] {
         // Each PMT's streams are registered under its own programme, and the PES on 0x300 gets
         // the H.265 type from the second PMT.
         return section_packet(0, pat({{1, 0x1000}, {2, 0x1100}})) +
                section_packet(0x1000, pmt({{kAac, 0x201}})) + section_packet(0x1100, pmt({{kH265, 0x300}})) +
                pes_packets(0x300, pes(pattern(40, 6), {0xE0, 2, 5})) + next_start(0x300);
     },
     {{kH265, 5, pattern(40, 6)}}, 2, 2, nullptr},
    {"pat with a wrong table id", [] { return section_packet(0, pat({{1, kPmtPid}}, -1, 0x01)); }, {}, 0, 0,
     "ts_parser_parse_pmt, table_id=1\r\n"},
    {"pmt with a wrong table id",
     [] { return section_packet(0, pat({{1, kPmtPid}})) + section_packet(kPmtPid, pmt({{kH264, kVideoPid}}, 0, -1, 0x03)); },
     {}, 1, 0, "ts_parser_parse_program_map, table_id=3\r\n"},
    {"pat section length past the packet",
     [] {
         // A PAT whose length runs past the packet yields no checked programme count, but the PMT
         // on kPmtPid that follows is still read and its video stream registered.
         return section_packet(0, pat({{1, kPmtPid}}, 4095)) + section_packet(kPmtPid, pmt({{kH264, kVideoPid}})) +
                video_pes() + next_start(kVideoPid);
     },
     {kVideo300}, -1, 1, nullptr},
    {"pointer field past the packet",
     [] { return raw_packet(packet_header(0, true, 0x10), Bytes{200} + pat({{1, kPmtPid}})); }, {}, 0, 0, nullptr},
    {"pmt section shorter than its programme info",
     [] {
         // A section length of 22 is below the 13 + 10 that the programme info alone needs, so no
         // stream is registered.
         return section_packet(0, pat({{1, kPmtPid}})) +
                section_packet(kPmtPid, pmt({{kH264, kVideoPid}}, 10, 22));
     },
     {}, 1, 0, nullptr},
    {"pmt entry longer than what the section leaves",
     [] {
         // After the 10 bytes of programme info, the section leaves no room for the 5-byte stream
         // entry.
         return section_packet(0, pat({{1, kPmtPid}})) +
                section_packet(kPmtPid, pmt({{kH264, kVideoPid}}, 10, 10 + 13 + 4));
     },
     {}, 1, 0, nullptr},
    {"pmt programme info past the packet",
     [] { return section_packet(0, pat({{1, kPmtPid}})) + section_packet(kPmtPid, pmt({{kH264, kVideoPid}}, 0xFFF)); },
     {}, 1, 0, nullptr},
    {"pmt es info past the packet ends the table",
     [] {
         // The first entry's descriptor length runs past the packet. The entry itself is
         // registered, but the table stops there, so the audio entry is never reached.
         return section_packet(0, pat({{1, kPmtPid}})) +
                section_packet(kPmtPid, pmt({{kH264, kVideoPid, 0xFFF}, {kAac, kAudioPid}})) + video_pes() +
                next_start(kVideoPid);
     },
     {kVideo300}, 1, 1, nullptr},
    {"unknown stream type is registered and delivered",
     [] {
         // Stream type 3 is not one of the types above, yet it is registered and its PES is
         // delivered with that type.
         return section_packet(0, pat({{1, kPmtPid}})) + section_packet(kPmtPid, pmt({{0x03, kVideoPid}})) +
                pes_packets(kVideoPid, pes(pattern(10, 8), {0xC0, 2, 42})) + next_start(kVideoPid);
     },
     {{0x03, 42, pattern(10, 8)}}, 1, 1, "ts_parser_add_stream, add stream, pid: 256, stream type: 3 (3)\r\n"},
    {"packet on a pid nobody announced",
     [] { return setup() + pes_packets(0x200, pes(pattern(10, 8))) + next_start(0x200); }, {}, 1, 2, nullptr},
    {"pes length smaller than its header",
     [] { return setup() + pes_packets(kVideoPid, pes(pattern(50, 1), {0xE0, 2, 1, 0, 4})) + next_start(kVideoPid); },
     {}, 1, 2, nullptr},
    {"pes length cuts trailing bytes",
     [] {
         // A packet length of 3 + 5 + 100 cuts the 150 payload bytes down to 100.
         return setup() + pes_packets(kVideoPid, pes(pattern(150, 1), {0xE0, 2, 7, 0, 3 + 5 + 100})) +
                next_start(kVideoPid);
     },
     {{kH264, 7, pattern(100, 1)}}, 1, 2, nullptr},
    {"pes cut inside its fixed header",
     [] { return setup() + ts_packet(kVideoPid, true, {0x00, 0x00, 0x01, 0xE0, 0x00}) + next_start(kVideoPid); }, {},
     1, 2, nullptr},
    {"pes header data length past the data",
     [] { return setup() + pes_packets(kVideoPid, pes(pattern(20, 1), {0xE0, 2, 1, 0, 0, 200})) + next_start(kVideoPid); },
     {}, 1, 2, nullptr},
    {"pes flags promise more than the header length",
     [] { return setup() + pes_packets(kVideoPid, pes(pattern(20, 1), {0xE0, 3, 11, 22, 0, 0})) + next_start(kVideoPid); },
     {{kH264, 11, pattern(20, 1)}}, 1, 2, nullptr},
    {"pes with no payload bytes", [] { return setup() + pes_packets(kVideoPid, pes({}, {0xE0, 2, 9})) + next_start(kVideoPid); },
     {}, 1, 2, nullptr},
    {"padding stream id carries nothing",
     [] { return setup() + pes_packets(kVideoPid, pes(pattern(30, 1), {0xBE})) + next_start(kVideoPid); }, {}, 1, 2,
     nullptr},
    {"adaptation field longer than the packet",
     [] {
         Bytes p = pes(pattern(300, 1), {0xE0, 2, 90000});
         // An adaptation field of 200 cannot fit, so the packet is dropped while the PES around it
         // stays whole.
         Bytes bogus = raw_packet(packet_header(kVideoPid, false, 0x30), Bytes{200} + pattern(183, 0));
         return setup() + ts_packet(kVideoPid, true, Bytes(p.begin(), p.begin() + 184)) + bogus +
                ts_packet(kVideoPid, false, Bytes(p.begin() + 184, p.end())) + next_start(kVideoPid);
     },
     {kVideo300}, 1, 2, nullptr},
    {"adaptation-only packet inside a pes",
     [] {
         Bytes p = pes(pattern(300, 1), {0xE0, 2, 90000});
         // Control 0x20 means an adaptation field with no payload, so the packet adds nothing to
         // the PES.
         Bytes only_field = raw_packet(packet_header(kVideoPid, false, 0x20), Bytes{183, 0x00});
         return setup() + ts_packet(kVideoPid, true, Bytes(p.begin(), p.begin() + 184)) + only_field +
                ts_packet(kVideoPid, false, Bytes(p.begin() + 184, p.end())) + next_start(kVideoPid);
     },
     {kVideo300}, 1, 2, nullptr},
};

// Prints the case name instead of its bytes in failure messages.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class Malformed : public ::testing::TestWithParam<Case> {};

TEST_P(Malformed, DeliversOnlyWhatTheBytesHold)
{
    const Case& c = GetParam();
    LogCapture log;
    Harness h;
    h.feed(c.input());
    std::string text = log.text();
    ASSERT_EQ(c.units.size(), h.recorder.units.size()) << c.name;
    for (size_t i = 0; i < c.units.size(); i++) {
        EXPECT_EQ(c.units[i].type, h.recorder.units[i].type) << c.name << " unit " << i;
        EXPECT_EQ(c.units[i].pts, h.recorder.units[i].pts) << c.name << " unit " << i;
        EXPECT_EQ(c.units[i].data, h.recorder.units[i].data) << c.name << " unit " << i;
    }
    // Any callback made without the parser's mutex held fails the case.
    EXPECT_FALSE(h.recorder.unlocked_call) << c.name;
    if (c.programs >= 0) {
        EXPECT_EQ(c.programs, h.programs()) << c.name;
    }
    if (c.streams >= 0) {
        EXPECT_EQ(c.streams, h.streams()) << c.name;
    }
    if (c.log_line != nullptr) {
        EXPECT_NE(std::string::npos, text.find(c.log_line)) << c.name << "\nlog:\n" << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Malformed, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name = info.param.name;
                             // Test names may hold only letters, digits and underscores, so every
                             // other character becomes an underscore.
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

// A PES above the limit keeps the part that fits, warns once, takes no later
// bytes (its short last packet would fit), and the next PES is whole again.
TEST(TsParser, OversizedPesIsCutAndWarnedOnce)
{
    LogCapture log;
    Harness h;
    const int payload = TS_PARSER_MAX_PES + 4000;
    // A packet length of 0 leaves the length open, so the 16-bit field does not cap the oversized
    // payload.
    Bytes big = pes(pattern(payload, 3), {0xE0, 2, 100, 0, 0});
    h.feed(setup() + pes_packets(kVideoPid, big) + video_pes() + next_start(kVideoPid));

    // Full packets carry 184 bytes; the first that does not fit brings the sum
    // over the limit.
    const int kept = TS_PARSER_MAX_PES / 184 * 184;
    std::string text = log.text();
    EXPECT_EQ(1, count_of(text, "ts_parser_parse_stream, packet size(" + std::to_string(kept + 184) +
                                    ") is too big!!!\r\n"))
        << text;
    EXPECT_EQ(1, count_of(text, "is too big"));
    ASSERT_EQ(2u, h.recorder.units.size());
    EXPECT_EQ(100u, h.recorder.units[0].pts);
    // The header is 9 bytes and a 5-byte PTS.
    EXPECT_EQ(static_cast<size_t>(kept - 14), h.recorder.units[0].data.size());
    // The delivered data is bytes 14 to kept of the PES, followed by nothing from the rest.
    EXPECT_EQ(Bytes(big.begin() + 14, big.begin() + kept), h.recorder.units[0].data);
    EXPECT_EQ(kVideo300.data, h.recorder.units[1].data);
}

TEST(TsParser, CallbackContractAndRemoval)
{
    Harness h;
    // The PES with PTS 1 is still pending.
    h.feed(setup() + video_pes(300, 1));
    ASSERT_TRUE(ts_parser_set_callback(&h.parser, nullptr, nullptr));
    // This PES completes PTS 1 while no callback is set, so PTS 1 is dropped, and PTS 2 becomes
    // pending.
    h.feed(video_pes(300, 2));
    ASSERT_TRUE(ts_parser_set_callback(&h.parser, record, &h.recorder));
    // Restoring the callback lets this PES complete PTS 2, the only unit recorded.
    h.feed(video_pes(300, 3));
    ASSERT_EQ(1u, h.recorder.units.size());
    EXPECT_EQ(2u, h.recorder.units[0].pts);  // the PES completed while the callback was away is lost
    EXPECT_FALSE(h.recorder.unlocked_call);
}

TEST(TsParser, NullAndShortInputs)
{
    EXPECT_FALSE(ts_parser_init(nullptr));
    EXPECT_FALSE(ts_parser_set_callback(nullptr, record, nullptr));
    EXPECT_FALSE(ts_parser_input(nullptr, nullptr, 0));
    ts_parser_free(nullptr);

    Harness h;
    Bytes packets = setup();
    // A null buffer and a negative length are rejected, while zero bytes or less than one packet
    // are accepted and change nothing.
    EXPECT_FALSE(ts_parser_input(&h.parser, nullptr, 188));
    EXPECT_FALSE(ts_parser_input(&h.parser, packets.data(), -1));
    EXPECT_TRUE(ts_parser_input(&h.parser, packets.data(), 0));
    EXPECT_TRUE(ts_parser_input(&h.parser, packets.data(), 187));  // one byte short of a packet
    EXPECT_EQ(0, h.programs());
    // Bytes without a sync byte are consumed without creating a programme.
    h.feed(Bytes(5000, 0x00));
    EXPECT_EQ(0, h.programs());

    // Repeated frees must be harmless, because the Harness destructor frees again.
    ts_parser_free(&h.parser);
    ts_parser_free(&h.parser);  // the destructor frees a third time
}

// Programme and stream records are bounded however many a peer announces.
TEST(TsParser, RegistrationIsBounded)
{
    LogCapture log;
    Harness h;
    std::vector<std::pair<uint16_t, uint16_t>> programs;
    // 40 programmes are announced, with PMT PIDs 0x1001 to 0x1028.
    for (uint16_t i = 1; i <= 40; i++)
        programs.push_back({i, static_cast<uint16_t>(0x1000 + i)});
    h.feed(section_packet(0, pat(programs)));
    for (uint16_t program = 1; program <= 4; program++) {
        std::vector<Es> streams;
        for (uint16_t i = 0; i < 30; i++)
            streams.push_back({kH264, static_cast<uint16_t>(program * 0x100 + i)});
        h.feed(section_packet(static_cast<uint16_t>(0x1000 + program), pmt(streams)));
    }
    std::string text = log.text();
    // Only 16 programmes are kept, so programme 17, whose PMT PID is 0x1011 = 4113, is the first
    // refused. Programme 1's 30 streams plus two of programme 2 reach the limit of 32, so pid
    // 0x202 = 514 is the first refused. Each refusal is logged once.
    EXPECT_EQ(16, h.programs());
    EXPECT_EQ(32, h.streams());
    EXPECT_EQ(1, count_of(text, "ts_parser_add_program, too many programs, pmt pid 4113 ignored\r\n")) << text;
    EXPECT_EQ(1, count_of(text, "ts_parser_add_stream, too many streams, pid 514 ignored\r\n")) << text;
    EXPECT_EQ(1, count_of(text, "too many programs")) << text;
    EXPECT_EQ(1, count_of(text, "too many streams")) << text;
    EXPECT_EQ(32, count_of(text, "add stream, pid:"));
}

// Packets of random content on the known PIDs, mixed with random bytes.
TEST(TsParser, RandomPacketsStayInBounds)
{
    Harness h;
    h.feed(setup());
    // A fixed seed makes the random stream the same on every run.
    std::mt19937 random(12345);
    const uint16_t pids[] = {0, kPmtPid, kVideoPid, kAudioPid};
    Bytes stream;
    for (int i = 0; i < 20000; i++) {
        Bytes body(184);
        for (uint8_t& b : body)
            b = static_cast<uint8_t>(random());
        if (i % 3 == 0)
            body[0] = body[1] = 0x00, body[2] = 0x01;
        uint8_t control = static_cast<uint8_t>(random() & 0xF0);
        // A random upper control nibble varies the adaptation and scrambling bits; about one
        // packet in eight has the error bit set.
        Bytes packet = raw_packet(packet_header(pids[random() % 4], random() % 2, control, random() % 8 == 0), body);
        stream.insert(stream.end(), packet.begin(), packet.end());
        if (i % 5 == 0)
            stream.push_back(static_cast<uint8_t>(random()));
    }
    h.feed(stream);
    EXPECT_FALSE(h.recorder.unlocked_call);
    for (const Unit& unit : h.recorder.units)
        EXPECT_LE(unit.data.size(), static_cast<size_t>(TS_PARSER_MAX_PES));
}

// ---- real transport streams from the ffmpeg binary --------------------------

int run(const std::string& command, std::string* output = nullptr)
{
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    char buffer[4096];
    size_t got;
    // The pipe is drained even without an output string, so the command can finish before pclose
    // waits for its status.
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        if (output != nullptr)
            output->append(buffer, got);
    return pclose(pipe);
}

struct Packet {
    uint64_t pts;
    size_t size;
};

// PTS and size of every packet per media kind ("video", "audio"), as ffprobe
// reads them; each packet of these files is one PES.
std::map<std::string, std::vector<Packet>> probe_packets(const fs::path& file)
{
    std::string streams;
    std::string packets;
    EXPECT_EQ(0, run("ffprobe -v error -show_entries stream=index,codec_type -of compact=p=0:nk=1 '" +
                         file.string() + "'",
                     &streams));
    EXPECT_EQ(0, run("ffprobe -v error -show_entries packet=stream_index,pts,size -of compact=p=0:nk=1 '" +
                         file.string() + "'",
                     &packets));
    std::map<int, std::string> kinds;
    std::istringstream stream_lines(streams);
    for (std::string line; std::getline(stream_lines, line);) {
        size_t bar = line.find('|');
        if (bar != std::string::npos)
            kinds[std::stoi(line)] = line.substr(bar + 1, line.find('|', bar + 1) - bar - 1);
    }
    std::map<std::string, std::vector<Packet>> result;
    std::istringstream packet_lines(packets);
    for (std::string line; std::getline(packet_lines, line);) {
        int index;
        unsigned long long pts;
        size_t size;
        // Lines whose fields are not all numbers, such as a missing PTS, are skipped.
        if (sscanf(line.c_str(), "%d|%llu|%zu", &index, &pts, &size) == 3)
            result[kinds[index]].push_back({pts, size});
    }
    return result;
}

struct Media {
    TempDir dir;
    fs::path file;
    std::map<std::string, std::vector<Packet>> packets;
    Bytes bytes;
};

// Two seconds of test picture and tone; one audio frame per PES so that the
// PES count matches ffprobe's packet count.
const Media& media(const std::string& video_codec)
{
    // Files are made once per codec and cached for the whole run, so the parameterized cases share
    // them.
    static std::map<std::string, std::unique_ptr<Media>> made;
    auto& slot = made[video_codec];
    if (!slot) {
        slot = std::make_unique<Media>();
        slot->file = slot->dir.path / "out.ts";
        // -pes_payload_size 0 keeps one audio frame per PES, and 2>&1 puts ffmpeg's errors into
        // output for the failure message.
        std::string command = "ffmpeg -v error -nostdin -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine "
                              "-t 2 -c:v " + video_codec +
                              (video_codec == "libx265" ? " -x265-params log-level=error" : "") + " -c:a aac "
                              "-pes_payload_size 0 -f mpegts '" + slot->file.string() + "' 2>&1";
        std::string output;
        EXPECT_EQ(0, run(command, &output)) << output;
        std::string content = read_file(slot->file);
        slot->bytes.assign(content.begin(), content.end());
        slot->packets = probe_packets(slot->file);
    }
    return *slot;
}

enum class Chunking { Messages1316, WholePacketsVarying, JunkBetweenChunks, OddSizes };

struct RealCase {
    const char* name;
    const char* codec;
    uint32_t video_type;
    Chunking chunking;
    size_t first_sized;  // ffprobe's HEVC parser moves a byte out of the first unit
};

const RealCase kRealCases[] = {
    {"h264_1316", "libx264", kH264, Chunking::Messages1316, 0},
    {"h264_varying_packets", "libx264", kH264, Chunking::WholePacketsVarying, 0},
    {"h264_junk_between", "libx264", kH264, Chunking::JunkBetweenChunks, 0},
    {"h265_1316", "libx265", kH265, Chunking::Messages1316, 1},
    {"h264_odd_sizes", "libx264", kH264, Chunking::OddSizes, 0},
};

void PrintTo(const RealCase& c, std::ostream* out) { *out << c.name; }

void feed_chunked(Harness& h, const Bytes& bytes, Chunking chunking)
{
    // Both size lists cycle with period 6; the odd sizes are not multiples of 188, so chunk
    // boundaries fall inside packets.
    static const size_t kPacketCounts[] = {1, 3, 7, 2, 5, 4};
    static const size_t kOddSizes[] = {1000, 777, 1317, 189, 2500, 311};
    size_t at = 0;
    for (size_t i = 0; at < bytes.size(); i++) {
        size_t size = 1316;
        Bytes junk;
        if (chunking == Chunking::WholePacketsVarying)
            size = 188 * kPacketCounts[i % 6];
        else if (chunking == Chunking::OddSizes)
            size = kOddSizes[i % 6];
        else if (chunking == Chunking::JunkBetweenChunks)
            junk.assign(1 + i % 3, static_cast<uint8_t>(0x11 * (1 + i % 4)));
        // The last chunk is cut to whatever bytes remain.
        size = std::min(size, bytes.size() - at);
        h.feed(junk + Bytes(bytes.begin() + at, bytes.begin() + at + size));
        at += size;
    }
}

class RealStream : public ::testing::TestWithParam<RealCase> {};

TEST_P(RealStream, EveryPesButTheLastArrivesWithItsTypeAndPts)
{
    const RealCase& c = GetParam();
    const Media& m = media(c.codec);
    ASSERT_FALSE(m.bytes.empty());
    // at throws if ffprobe reported no stream of that kind.
    ASSERT_GT(m.packets.at("video").size(), 10u);
    ASSERT_GT(m.packets.at("audio").size(), 10u);

    Harness h;
    feed_chunked(h, m.bytes, c.chunking);
    EXPECT_FALSE(h.recorder.unlocked_call);

    std::map<std::string, std::vector<const Unit*>> seen;
    for (const Unit& unit : h.recorder.units) {
        // Every delivered unit must carry the file's video type or AAC.
        ASSERT_TRUE(unit.type == c.video_type || unit.type == kAac) << c.name << " type " << unit.type;
        seen[unit.type == kAac ? "audio" : "video"].push_back(&unit);
    }
    for (const char* kind : {"video", "audio"}) {
        const std::vector<Packet>& expected = m.packets.at(kind);
        const std::vector<const Unit*>& got = seen[kind];
        if (c.chunking == Chunking::OddSizes) {
            // Packets cut by a chunk boundary are lost: what arrives is an
            // in-order subset of the PTS values.
            ASSERT_FALSE(got.empty()) << c.name << " " << kind;
            size_t next = 0;
            for (const Unit* unit : got) {
                while (next < expected.size() && expected[next].pts != unit->pts)
                    next++;
                ASSERT_LT(next, expected.size()) << c.name << " " << kind << " pts " << unit->pts;
                next++;
            }
            continue;
        }
        // The last PES of each stream is never followed by another start, so one fewer unit
        // arrives than ffprobe counts.
        ASSERT_EQ(expected.size() - 1, got.size()) << c.name << " " << kind;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(expected[i].pts, got[i]->pts) << c.name << " " << kind << " #" << i;
            // For H.265, the first video unit's size is not compared, because of first_sized.
            if (i >= c.first_sized || std::string(kind) == "audio") {
                EXPECT_EQ(expected[i].size, got[i]->data.size()) << c.name << " " << kind << " #" << i;
            }
        }
        // Video arrives as an Annex B byte stream, audio as ADTS frames.
        const Bytes& first = got.front()->data;
        if (std::string(kind) == "video")
            EXPECT_EQ((Bytes{0x00, 0x00, 0x00, 0x01}), Bytes(first.begin(), first.begin() + 4)) << c.name;
        else
            EXPECT_TRUE(first[0] == 0xFF && (first[1] & 0xF0) == 0xF0) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, RealStream, ::testing::ValuesIn(kRealCases),
                         [](const ::testing::TestParamInfo<RealCase>& info) { return std::string(info.param.name); });

} // namespace
