/*
 * Validates the transport stream message by message. feed checks that a message holds one to seven
 * whole 188-byte packets of one PID, then passes each packet to packet. packet checks header bits,
 * continuity counters and adaptation stuffing, and routes the payload to table (PID 0 or the PMT
 * PID the PAT named) or to PES assembly. open_ maps a PID to its unfinished entry in pes, whose
 * length is checked when the next unit start on that PID or finish closes it. The first fault is
 * kept in error_, after which feed always returns false.
 */
#include "support/ts_checker.h"

#include <cstdio>

namespace {

constexpr size_t PACKET = 188;
// 1316 bytes, the largest message allowed.
constexpr size_t MAX_MESSAGE = 7 * PACKET;

std::string hex(unsigned value)
{
    char text[16];
    snprintf(text, sizeof text, "0x%X", value);
    return text;
}

uint16_t u16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

bool all_ff(const uint8_t* p, int count)
{
    for (int i = 0; i < count; i++)
        if (p[i] != 0xFF)
            return false;
    return true;
}

} // namespace

// MSB-first with initial value 0xFFFFFFFF, no reflection and no final XOR. Each step compares the
// input bit with the top CRC bit and, when they differ, XORs in the polynomial after the shift.
uint32_t ts_check_crc32(const uint8_t* data, size_t length)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; i++) {
        for (int bit = 7; bit >= 0; bit--) {
            bool in = ((data[i] >> bit) & 1) != ((crc >> 31) & 1);
            crc <<= 1;
            if (in)
                crc ^= 0x04C11DB7u;
        }
    }
    return crc;
}

// Only the first fault is kept, so error() names the cause rather than a later consequence.
bool TsChecker::fail(const std::string& what)
{
    if (error_.empty())
        error_ = what;
    return false;
}

bool TsChecker::feed(const uint8_t* data, size_t length)
{
    if (!error_.empty())
        return false;
    // For example, 376 and 1316 pass; 0, 200 and 1504 fail.
    if (length == 0 || length % PACKET != 0 || length > MAX_MESSAGE)
        return fail("message of " + std::to_string(length) + " bytes");
    message_sizes.push_back(length);
    uint16_t pid = static_cast<uint16_t>(u16(data + 1) & 0x1FFF);
    for (size_t off = 0; off < length; off += PACKET) {
        if ((u16(data + off + 1) & 0x1FFF) != pid)
            return fail("message mixes PIDs " + hex(pid) + " and " + hex(u16(data + off + 1) & 0x1FFF));
        if (!packet(data + off, off == 0))
            return false;
    }
    // Only the last message of a frame may be short: the PID's next packet must start a PES.
    must_start_[pid] = length < MAX_MESSAGE;
    return true;
}

bool TsChecker::packet(const uint8_t* p, bool first_in_message)
{
    if (p[0] != 0x47)
        return fail("sync byte " + hex(p[0]));
    bool start = (p[1] & 0x40) != 0;
    uint16_t pid = static_cast<uint16_t>(u16(p + 1) & 0x1FFF);
    int afc = (p[3] >> 4) & 0x03;
    int cc = p[3] & 0x0F;
    // The transport error bit and the scrambling bits must be clear, and the payload bit of afc
    // must be set, so adaptation-only packets (afc 2) are rejected.
    if ((p[1] & 0x80) || (p[3] & 0xC0) || !(afc & 1))
        return fail("header bytes " + hex(p[1]) + " " + hex(p[3]) + " on PID " + hex(pid));
    // A PID's first packet is accepted with any counter. Later packets must step by one modulo 16,
    // so 15 then 0 passes but a repeated counter fails. This covers table PIDs too.
    auto last = last_counter_.find(pid);
    if (last == last_counter_.end())
        first_counter[pid] = cc;
    else if (cc != ((last->second + 1) & 0x0F))
        return fail("PID " + hex(pid) + " counter " + std::to_string(cc) + " after " + std::to_string(last->second));
    last_counter_[pid] = cc;

    const uint8_t* payload = p + 4;
    int length = 184;
    // A zero-length field is allowed. Any longer field must have a zero flags byte followed only
    // by 0xFF stuffing, so no PCR is accepted. A 10-byte field leaves 184 - 11 = 173 payload
    // bytes.
    if (afc == 3) {
        int field = p[4];
        if (field > 183)
            return fail("adaptation field of " + std::to_string(field) + " bytes");
        if (field > 0 && (p[5] != 0x00 || !all_ff(p + 6, field - 1)))
            return fail("adaptation field flags or stuffing on PID " + hex(pid));
        payload += 1 + field;
        length -= 1 + field;
    }
    if (start && !first_in_message)
        return fail("unit start inside a message on PID " + hex(pid));
    // pmt_pid stays 0xFFFF until a PAT is read, so a PMT arriving earlier is treated as PES data.
    if (pid == 0 || pid == pmt_pid)
        return table(pid, payload, length);
    if (start)
        return pesStart(pid, payload, length);
    if (must_start_[pid])
        return fail("short message in the middle of a PES on PID " + hex(pid));
    auto open = open_.find(pid);
    if (open == open_.end())
        return fail("payload without unit start on PID " + hex(pid));
    TsPes& unit = pes[open->second];
    unit.payload.insert(unit.payload.end(), payload, payload + length);
    return true;
}

bool TsChecker::table(uint16_t pid, const uint8_t* payload, int length)
{
    // With pointer_field 0 the section starts right after it. total counts the 3 header bytes plus
    // section_length and must fit in the payload; the CRC is the last four bytes of the section,
    // big-endian.
    if (payload[0] != 0)
        return fail("pointer_field " + hex(payload[0]));
    const uint8_t* section = payload + 1;
    int section_length = u16(section + 1) & 0x0FFF;
    int total = 3 + section_length;
    if ((section[1] & 0xF0) != 0xB0 || total > length - 1)
        return fail("section header " + hex(section[1]) + " length " + std::to_string(section_length));
    uint32_t crc = static_cast<uint32_t>(u16(section + total - 4)) << 16 | u16(section + total - 2);
    if (crc != ts_check_crc32(section, static_cast<size_t>(total - 4)))
        return fail("CRC " + hex(crc) + " on PID " + hex(pid));
    if (!all_ff(section + total, length - 1 - total))
        return fail("table stuffing on PID " + hex(pid));
    // 0xC1 means version 0 with current_next set.
    if (section[5] != 0xC1 || section[6] != 0 || section[7] != 0)
        return fail("version or section numbers on PID " + hex(pid));
    return pid == 0 ? pat(section, total) : pmt(section, total);
}

bool TsChecker::pat(const uint8_t* section, int length)
{
    // A length of 16 is an 8-byte header, a single 4-byte program entry and the CRC;
    // transport_stream_id and program_number must both be 1.
    if (section[0] != 0x00 || length != 16 || u16(section + 3) != 1 || u16(section + 8) != 1)
        return fail("PAT body");
    pmt_pid = static_cast<uint16_t>(u16(section + 10) & 0x1FFF);
    pat_count++;
    return true;
}

bool TsChecker::pmt(const uint8_t* section, int length)
{
    // program_info_length must be 0 with its reserved bits set. streams is rebuilt on each PMT, so
    // it reflects the last one.
    if (section[0] != 0x02 || u16(section + 3) != 1 || u16(section + 10) != 0xF000)
        return fail("PMT body");
    pcr_pid = static_cast<uint16_t>(u16(section + 8) & 0x1FFF);
    streams.clear();
    // Entries are 5 bytes from offset 12 up to the CRC. With total 22 the limit is 18, so only
    // offset 12 fits; total 27 gives entries at 12 and 17.
    for (int off = 12; off + 5 <= length - 4; off += 5) {
        if ((section[off + 1] & 0xE0) != 0xE0 || u16(section + off + 3) != 0xF000)
            return fail("PMT entry at " + std::to_string(off));
        streams.push_back({section[off], static_cast<uint16_t>(u16(section + off + 1) & 0x1FFF)});
    }
    pmt_count++;
    return true;
}

// A unit start on a PID closes its open PES first. The 14 bytes are the 9-byte fixed header with
// PTS-only flags and header length 5, plus the 5-byte PTS, whose '0010' prefix and marker bits are
// checked.
bool TsChecker::pesStart(uint16_t pid, const uint8_t* payload, int length)
{
    if (open_.count(pid) && !pesClose(pid))
        return false;
    if (length < 14)
        return fail("PES header cut on PID " + hex(pid));
    const uint8_t* h = payload;
    if (h[0] != 0 || h[1] != 0 || h[2] != 1 || h[6] != 0x80 || h[7] != 0x80 || h[8] != 0x05)
        return fail("PES header on PID " + hex(pid));
    if ((h[9] & 0xF1) != 0x21 || !(h[11] & 1) || !(h[13] & 1))
        return fail("PTS marker bits on PID " + hex(pid));
    TsPes unit;
    unit.pid = pid;
    unit.stream_id = h[3];
    unit.packet_length = u16(h + 4);
    unit.pts = (static_cast<uint64_t>(h[9] & 0x0E) << 29) | (static_cast<uint64_t>(h[10]) << 22) |
               (static_cast<uint64_t>(h[11] >> 1) << 15) | (static_cast<uint64_t>(h[12]) << 7) | (h[13] >> 1);
    unit.payload.assign(h + 14, h + length);
    // The index is taken before push_back, so it equals the new element's position.
    open_[pid] = pes.size();
    pes.push_back(std::move(unit));
    must_start_[pid] = false;
    return true;
}

bool TsChecker::pesClose(uint16_t pid)
{
    const TsPes& unit = pes[open_[pid]];
    open_.erase(pid);
    // A length of 0 is accepted unchecked. Otherwise it counts the 3 flag bytes and the 5 PTS
    // bytes after the length field, so 1000 payload bytes need 1008.
    if (unit.packet_length != 0 && unit.packet_length != unit.payload.size() + 8)
        return fail("PES_packet_length " + std::to_string(unit.packet_length) + " for " +
                    std::to_string(unit.payload.size()) + " payload bytes");
    return true;
}

bool TsChecker::finish()
{
    // begin() is re-read on each pass because pesClose erases the entry.
    while (!open_.empty())
        if (!pesClose(open_.begin()->first))
            return false;
    return error_.empty();
}
