// A strict reader of the transport stream the server sends, for tests: it
// checks framing, section CRCs, continuity counters, stuffing and PES headers
// message by message and keeps the tables and PES packets it found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Bit-by-bit CRC-32/MPEG-2, written apart from the server's table-driven one.
uint32_t ts_check_crc32(const uint8_t* data, size_t length);

struct TsPes {
    uint16_t pid;
    uint8_t stream_id;
    uint16_t packet_length; // PES_packet_length as written
    uint64_t pts;
    std::vector<uint8_t> payload; // what follows the PES header
};

struct TsPmtStream {
    uint8_t stream_type;
    uint16_t pid;
};

class TsChecker {
public:
    // One SRT message. False at the first fault; error() says which.
    bool feed(const uint8_t* data, size_t length);
    // Checks the lengths of the PES packets still open; false if one is faulty.
    bool finish();
    const std::string& error() const { return error_; }

    int pat_count = 0;
    int pmt_count = 0;
    uint16_t pmt_pid = 0xFFFF;
    uint16_t pcr_pid = 0xFFFF;
    std::vector<TsPmtStream> streams;
    std::vector<TsPes> pes; // in the order they started
    std::map<uint16_t, int> first_counter; // continuity counter of each PID's first packet
    std::vector<size_t> message_sizes;

private:
    bool fail(const std::string& what);
    bool packet(const uint8_t* p, bool first_in_message);
    bool table(uint16_t pid, const uint8_t* payload, int length);
    bool pat(const uint8_t* section, int length);
    bool pmt(const uint8_t* section, int length);
    bool pesStart(uint16_t pid, const uint8_t* payload, int length);
    bool pesClose(uint16_t pid);

    std::string error_;
    std::map<uint16_t, int> last_counter_;
    std::map<uint16_t, size_t> open_; // PID -> index of its open PES
    std::map<uint16_t, bool> must_start_;
};
