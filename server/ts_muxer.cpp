/*
 * Builds MPEG transport stream packets and sends them over a session's SRT socket. PAT and PMT
 * each fit one packet. A video or audio frame is wrapped in a PES header with a presentation time
 * stamp, and audio gets an ADTS header when it has none. cut_pes then splits the result into
 * packets and hands up to TS_PACKETS_PER_MSG of them at a time to a sink. The caller owns each
 * PID's 4-bit continuity counter, which every packet header advances. The srt_send_ functions bind
 * these builders to a session's counters, formats and socket, with wall-clock time stamps kept
 * increasing per PID.
 */
#include "server/ts_muxer.h"

#include <srt/srt.h>
#include <sys/time.h>

#include <cstring>

#include "base/log.h"
#include "base/str_util.h"
#include "server/session.h"

namespace {

constexpr uint8_t TS_SYNC_BYTE = 0x47;
constexpr int TS_HEADER_SIZE = 4;
constexpr int TS_PAYLOAD_SIZE = TS_PACKET_SIZE - TS_HEADER_SIZE;
constexpr uint8_t TS_START_FLAG = 0x40;       // payload_unit_start_indicator, in byte 1
constexpr uint8_t TS_AFC_PAYLOAD = 0x10;      // adaptation_field_control: payload only
constexpr uint8_t TS_AFC_ADAPT_PAYLOAD = 0x30; // adaptation field, then payload
constexpr uint8_t TS_STUFFING = 0xFF;

// Section fields shared by PAT and PMT.
constexpr uint8_t TABLE_ID_PAT = 0x00;
constexpr uint8_t TABLE_ID_PMT = 0x02;
constexpr uint16_t TRANSPORT_STREAM_ID = 1;
constexpr uint16_t PROGRAM_NUMBER = 1;
constexpr uint8_t SECTION_SYNTAX_BITS = 0xB0; // section_syntax_indicator 1, reserved bits
constexpr uint8_t VERSION_CURRENT = 0xC1;     // version 0, current_next_indicator 1
constexpr uint8_t RESERVED_PID_BITS = 0xE0;   // three reserved bits above a 13-bit PID
constexpr uint8_t RESERVED_LENGTH_BITS = 0xF0; // four reserved bits above a 12-bit length
// PAT: 9 + 4 = 13. PMT with both streams: 9 + 4 + 2 × 5 = 23.
constexpr int SECTION_FIXED_LENGTH = 9;       // section_length of an empty body: five header bytes and the CRC
constexpr int PAT_ENTRY_SIZE = 4;
constexpr int PMT_PROGRAM_INFO_SIZE = 4; // PCR_PID and program_info_length
constexpr int PMT_ENTRY_SIZE = 5;

constexpr uint8_t STREAM_TYPE_MPEG4 = 0x10;
constexpr uint8_t STREAM_TYPE_AAC_ADTS = 0x0F;
constexpr uint8_t STREAM_TYPE_H264 = 0x1B;
constexpr uint8_t STREAM_TYPE_H265 = 0x24;

constexpr uint8_t PES_STREAM_VIDEO = 0xE0;
constexpr uint8_t PES_STREAM_AUDIO = 0xC0;
constexpr int PES_HEADER_SIZE = 14;
constexpr int PES_LENGTH_AFTER_FIELD = 8; // flag bytes, header length byte and PTS
constexpr uint8_t PES_MARKER_BITS = 0x80;
constexpr uint8_t PES_PTS_ONLY = 0x80;
constexpr uint8_t PES_PTS_LENGTH = 0x05;
constexpr uint8_t PTS_PREFIX = 0x21; // '0010' and the first marker bit
// A PTS holds 33 bits.
constexpr uint64_t PTS_MASK = 0x1FFFFFFFFULL;

constexpr int ADTS_HEADER_SIZE = 7;
constexpr uint8_t ADTS_SYNC_MPEG2_NO_CRC = 0xF9;
constexpr uint8_t ADTS_PROFILE_LC = 0x40;
constexpr uint8_t ADTS_FULLNESS_LOW = 0x1F;
constexpr uint8_t ADTS_FULLNESS_ONE_BLOCK = 0xFC;
constexpr int ADTS_DEFAULT_RATE_INDEX = 4; // 44100
constexpr int ADTS_RATES[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                              22050, 16000, 12000, 11025, 8000,  7350};

uint8_t* put_u16(uint8_t* p, uint16_t value)
{
    return p + write_u16_be(p, value);
}

uint8_t* put_pid(uint8_t* p, uint16_t pid)
{
    // The three reserved bits are set above the PID, which must fit in 13 bits.
    return put_u16(p, static_cast<uint16_t>((RESERVED_PID_BITS << 8) | pid));
}

// Transport header with the counter of the PID, which then moves on.
uint8_t* put_ts_header(uint8_t* p, uint16_t pid, bool start, uint8_t afc, uint8_t* counter)
{
    p[0] = TS_SYNC_BYTE;
    // The PID's top five bits share byte 1 with the start flag, and its low eight bits fill byte
    // 2.
    p[1] = static_cast<uint8_t>((start ? TS_START_FLAG : 0) | (pid >> 8));
    p[2] = static_cast<uint8_t>(pid);
    // The counter is written as it stands and then advanced modulo 16, so 15 is followed by 0.
    p[3] = static_cast<uint8_t>(afc | (*counter & 0x0F));
    *counter = (*counter + 1) & 0x0F;
    return p + TS_HEADER_SIZE;
}

// A table packet: header, pointer_field, then the section start up to
// last_section_number. Returns where the table body goes.
uint8_t* put_section_start(uint8_t* packet, uint16_t pid, uint8_t* counter, uint8_t table_id, uint16_t id,
                           int section_length)
{
    // A table always starts a unit and carries payload only; a pointer_field of 0 puts the section
    // right after it.
    uint8_t* p = put_ts_header(packet, pid, true, TS_AFC_PAYLOAD, counter);
    *p++ = 0x00; // pointer_field
    *p++ = table_id;
    // The top four bits hold section syntax and reserved bits, and the lower twelve hold
    // section_length.
    p = put_u16(p, static_cast<uint16_t>((SECTION_SYNTAX_BITS << 8) | section_length));
    p = put_u16(p, id);
    *p++ = VERSION_CURRENT;
    *p++ = 0x00; // section_number
    *p++ = 0x00; // last_section_number
    return p;
}

// Closes the section that starts at byte 5 with its CRC and stuffs the packet.
void put_section_end(uint8_t* packet, uint8_t* end)
{
    // The CRC covers everything from table_id, just after the pointer_field, up to the last body
    // byte; the rest of the packet is then filled with 0xFF.
    uint8_t* section = packet + TS_HEADER_SIZE + 1;
    end += write_u32_be(end, crc32_mpeg(section, static_cast<int>(end - section)));
    memset(end, TS_STUFFING, static_cast<size_t>(packet + TS_PACKET_SIZE - end));
}

uint8_t* put_pmt_entry(uint8_t* p, uint8_t stream_type, uint16_t pid)
{
    *p++ = stream_type;
    p = put_pid(p, pid);
    return put_u16(p, static_cast<uint16_t>(RESERVED_LENGTH_BITS << 8)); // ES_info_length 0
}

uint8_t video_stream_type(int codec)
{
    switch (codec) {
    case VIDEO_CODEC_H264: return STREAM_TYPE_H264;
    case VIDEO_CODEC_H265: return STREAM_TYPE_H265;
    case VIDEO_CODEC_MP4: return STREAM_TYPE_MPEG4;
    // Any other codec yields 0, which ts_mux_pmt treats as unsupported.
    default: return 0;
    }
}

// Writes PES_HEADER_SIZE bytes: start code, stream id, length, two flag bytes announcing a PTS
// only, header length 5, then the 33-bit PTS split into 3, 15 and 15 bits. The top 3 bits follow
// the '0010' prefix, and each part is followed by a marker bit of 1.
uint8_t* put_pes_header(uint8_t* p, uint8_t stream_id, uint16_t packet_length, uint64_t pts)
{
    *p++ = 0x00;
    *p++ = 0x00;
    *p++ = 0x01;
    *p++ = stream_id;
    p = put_u16(p, packet_length);
    *p++ = PES_MARKER_BITS;
    *p++ = PES_PTS_ONLY;
    *p++ = PES_PTS_LENGTH;
    *p++ = static_cast<uint8_t>(PTS_PREFIX | ((pts >> 29) & 0x0E));
    *p++ = static_cast<uint8_t>(pts >> 22);
    *p++ = static_cast<uint8_t>(((pts >> 14) & 0xFE) | 1);
    *p++ = static_cast<uint8_t>(pts >> 7);
    *p++ = static_cast<uint8_t>(((pts << 1) & 0xFE) | 1);
    return p;
}

int adts_rate_index(int sample_rate)
{
    for (int i = 0; i < static_cast<int>(sizeof(ADTS_RATES) / sizeof(ADTS_RATES[0])); i++)
        if (ADTS_RATES[i] == sample_rate)
            return i;
    // An unlisted rate falls back to the 44100 entry.
    return ADTS_DEFAULT_RATE_INDEX;
}

// Fields are masked to their widths so that an odd channel count or an
// over-long frame cannot spill into the neighbouring fields.
uint8_t* put_adts_header(uint8_t* p, const AUDIO_FMT* fmt, int frame_length)
{
    // For 44100 Hz stereo and a 300-byte frame, adts_length is 307 and the rate index is 4, so
    // bytes 2 to 6 come out as 0x50, 0x80, 0x26, 0x7F and 0xFC.
    int channels = fmt->channels & 0x07;
    int adts_length = (frame_length + ADTS_HEADER_SIZE) & 0x1FFF;
    *p++ = 0xFF;
    *p++ = ADTS_SYNC_MPEG2_NO_CRC;
    *p++ = static_cast<uint8_t>(ADTS_PROFILE_LC + adts_rate_index(fmt->samplerate) * 4 + channels / 4);
    *p++ = static_cast<uint8_t>((channels % 4) * 64 + adts_length / 2048);
    *p++ = static_cast<uint8_t>((adts_length / 8) % 256);
    *p++ = static_cast<uint8_t>((adts_length % 8) * 32 + ADTS_FULLNESS_LOW);
    *p++ = ADTS_FULLNESS_ONE_BLOCK;
    return p;
}

bool has_adts_header(const uint8_t* data, int length)
{
    // Tests the 12 sync bits of an ADTS header already present; such frames are sent unchanged.
    return length >= 2 && data[0] == 0xFF && (data[1] & 0xF0) == 0xF0;
}

// The bytes of one PES: its headers, then the frame, read front to back.
struct PesSource {
    const uint8_t* head;
    int head_len;
    const uint8_t* body;
    int body_len;

    // Takes count bytes, header bytes first; cut_pes never asks for more than head_len + body_len
    // in total.
    void take(uint8_t* out, int count)
    {
        int from_head = count < head_len ? count : head_len;
        memcpy(out, head, static_cast<size_t>(from_head));
        head += from_head;
        head_len -= from_head;
        count -= from_head;
        if (count == 0)
            return; // an empty frame may come without a buffer
        memcpy(out + from_head, body, static_cast<size_t>(count));
        body += count;
        body_len -= count;
    }
};

// The last packet of a PES whose payload does not fill it is padded by an
// adaptation field without flags.
uint8_t* put_short_packet_stuffing(uint8_t* p, int payload)
{
    // The adaptation_field_length byte takes one byte of its own. If TS_PAYLOAD_SIZE is 184, a
    // 46-byte tail gets field_length 137: a flags byte of 0, 136 stuffing bytes, then the data,
    // filling 184.
    int field_length = TS_PAYLOAD_SIZE - 1 - payload;
    *p++ = static_cast<uint8_t>(field_length);
    // A tail one byte short of full needs only the length byte, with value 0.
    if (field_length == 0)
        return p;
    *p++ = 0x00;
    memset(p, TS_STUFFING, static_cast<size_t>(field_length - 1));
    return p + field_length - 1;
}

int cut_pes(uint16_t pid, uint8_t* counter, PesSource pes, TS_MSG_FUNC sink, void* context)
{
    uint8_t msg[TS_MSG_SIZE];
    int total = pes.head_len + pes.body_len;
    // The packet count rounds up. With a TS_PAYLOAD_SIZE of 184, a 400-byte video frame plus its
    // 14-byte header is 414 bytes, sent as three packets carrying 184, 184 and 46.
    int packets = (total + TS_PAYLOAD_SIZE - 1) / TS_PAYLOAD_SIZE;
    int held = 0;
    for (int k = 0; k < packets; k++) {
        int left = total - k * TS_PAYLOAD_SIZE;
        int payload = left < TS_PAYLOAD_SIZE ? left : TS_PAYLOAD_SIZE;
        // Only the last packet can be short, so only it carries an adaptation field.
        uint8_t afc = payload < TS_PAYLOAD_SIZE ? TS_AFC_ADAPT_PAYLOAD : TS_AFC_PAYLOAD;
        // Packets are built in place inside msg; k == 0 sets the start flag on the first one.
        uint8_t* p = put_ts_header(msg + held * TS_PACKET_SIZE, pid, k == 0, afc, counter);
        if (afc == TS_AFC_ADAPT_PAYLOAD)
            p = put_short_packet_stuffing(p, payload);
        pes.take(p, payload);
        held++;
        // A batch goes out when full or after the last packet. A sink error stops at once, with
        // the counter already moved past every packet built.
        if (held == TS_PACKETS_PER_MSG || k == packets - 1) {
            if (sink(msg, held * TS_PACKET_SIZE, context) < 0)
                return -1;
            held = 0;
        }
    }
    return 0;
}

// A null data pointer is accepted only for an empty frame.
bool frame_args_ok(const uint8_t* counter, const uint8_t* data, int length, TS_MSG_FUNC sink)
{
    return counter && sink && length >= 0 && (data || length == 0);
}

struct SendContext {
    SRTSOCKET socket;
    const char* caller; // names the operation in the log line
};

int send_msg(const uint8_t* data, int length, void* context)
{
    auto* send = static_cast<SendContext*>(context);
    // A ttl of -1 and inorder 1 ask srt_sendmsg for no drop deadline and in-order delivery.
    if (srt_sendmsg(send->socket, reinterpret_cast<const char*>(data), length, -1, 1) == SRT_ERROR) {
        log_printf(LVL_ERROR, "%s, srt_sendmsg: %s\n", send->caller, srt_getlasterror_str());
        return -1;
    }
    return 0;
}

int send_table(SRT_SUA* sua, const uint8_t* packet, const char* caller)
{
    SendContext send{sua->sock, caller};
    return send_msg(packet, TS_PACKET_SIZE, &send);
}

} // namespace

void ts_mux_pat(uint8_t* packet, uint8_t* counter)
{
    if (!packet || !counter)
        return;
    uint8_t* p = put_section_start(packet, TS_PID_PAT, counter, TABLE_ID_PAT, TRANSPORT_STREAM_ID,
                                   SECTION_FIXED_LENGTH + PAT_ENTRY_SIZE);
    p = put_u16(p, PROGRAM_NUMBER);
    p = put_pid(p, TS_PID_PMT);
    put_section_end(packet, p);
}

int ts_mux_pmt(uint8_t* packet, uint8_t* counter, const VIDEO_FMT* video, const AUDIO_FMT* audio)
{
    // Returns 0 with nothing built when there is no stream, or when a stream that is present has
    // an unsupported codec; the whole table is skipped even if the other stream would do.
    if (!packet || !counter || (!video && !audio))
        return 0;
    if (video && video_stream_type(video->codec) == 0)
        return 0;
    if (audio && audio->codec != AUDIO_CODEC_AAC)
        return 0;
    int entries = (video ? 1 : 0) + (audio ? 1 : 0);
    uint8_t* p = put_section_start(packet, TS_PID_PMT, counter, TABLE_ID_PMT, PROGRAM_NUMBER,
                                   SECTION_FIXED_LENGTH + PMT_PROGRAM_INFO_SIZE + PMT_ENTRY_SIZE * entries);
    // The PCR rides on video when there is video, and on audio otherwise.
    p = put_pid(p, video ? TS_PID_VIDEO : TS_PID_AUDIO); // PCR_PID
    p = put_u16(p, static_cast<uint16_t>(RESERVED_LENGTH_BITS << 8)); // program_info_length 0
    if (video)
        p = put_pmt_entry(p, video_stream_type(video->codec), TS_PID_VIDEO);
    if (audio)
        p = put_pmt_entry(p, STREAM_TYPE_AAC_ADTS, TS_PID_AUDIO);
    put_section_end(packet, p);
    return 1;
}

uint64_t ts_mux_pts_now()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    uint64_t us = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_usec);
    // Microseconds times 9/100 gives 90 kHz ticks: one second, 1,000,000 µs, is 90,000 ticks. The
    // mask keeps the 33 bits a PTS holds.
    return (us * 9 / 100) & PTS_MASK;
}

int ts_mux_video(uint8_t* counter, uint64_t pts, const uint8_t* data, int length, TS_MSG_FUNC sink, void* context)
{
    if (!frame_args_ok(counter, data, length, sink))
        return -1;
    uint8_t head[PES_HEADER_SIZE];
    put_pes_header(head, PES_STREAM_VIDEO, 0, pts); // 0: unbounded video PES
    return cut_pes(TS_PID_VIDEO, counter, PesSource{head, PES_HEADER_SIZE, data, length}, sink, context);
}

int ts_mux_audio(uint8_t* counter, uint64_t pts, const AUDIO_FMT* fmt, const uint8_t* data, int length,
                 TS_MSG_FUNC sink, void* context)
{
    if (!fmt || !frame_args_ok(counter, data, length, sink))
        return -1;
    // Frames that already start with an ADTS sync go out as they are; the others get a header
    // built from fmt.
    int adts = has_adts_header(data, length) ? 0 : ADTS_HEADER_SIZE;
    uint8_t head[PES_HEADER_SIZE + ADTS_HEADER_SIZE];
    // Counts the bytes after the length field: 8, plus the header, plus the frame. A 300-byte raw
    // frame gives 7 + 300 + 8 = 315.
    uint16_t pes_length = static_cast<uint16_t>(adts + length + PES_LENGTH_AFTER_FIELD);
    uint8_t* p = put_pes_header(head, PES_STREAM_AUDIO, pes_length, pts);
    if (adts)
        put_adts_header(p, fmt, length);
    return cut_pes(TS_PID_AUDIO, counter, PesSource{head, PES_HEADER_SIZE + adts, data, length}, sink, context);
}

// The wall clock, kept strictly increasing per PID: frames sent back to back
// (a sender catching up, parameter sets ahead of a key frame) would otherwise
// share one time stamp, which players reject.
static uint64_t next_pts(uint64_t* last)
{
    constexpr uint64_t kPtsMask = (1ULL << 33) - 1;
    uint64_t now = ts_mux_pts_now();
    // The difference is taken modulo 2^33, so a clock that wrapped past zero still counts as
    // ahead. With last 1000, a clock of 1000 gives 1001; a clock of 900 gives a difference near
    // 2^33, over half the range, so again 1001. With last 2^33 − 5, a clock of 10 gives 15 and is
    // kept.
    uint64_t ahead = (now - *last) & kPtsMask;
    // A last value of 0 means no stamp has been sent yet, so the first one takes the clock as it
    // is.
    if (*last != 0 && (ahead == 0 || ahead > (kPtsMask >> 1)))
        now = (*last + 1) & kPtsMask;
    *last = now;
    return now;
}

int srt_send_pat(SRT_SUA* sua)
{
    if (!sua)
        return -1;
    uint8_t packet[TS_PACKET_SIZE];
    // The counter lives in the session, so consecutive PATs continue one sequence.
    ts_mux_pat(packet, &sua->pat_cc);
    return send_table(sua, packet, "srt_send_pat");
}

int srt_send_pmt(SRT_SUA* sua)
{
    if (!sua)
        return -1;
    uint8_t packet[TS_PACKET_SIZE];
    const VIDEO_FMT* video = (sua->media_flags & SUA_MEDIA_VIDEO) ? &sua->video_fmt : nullptr;
    const AUDIO_FMT* audio = (sua->media_flags & SUA_MEDIA_AUDIO) ? &sua->audio_fmt : nullptr;
    // With no stream to describe, or with an unsupported codec, 0 is returned and nothing is sent.
    if (!ts_mux_pmt(packet, &sua->pmt_cc, video, audio))
        return 0;
    return send_table(sua, packet, "srt_send_pmt");
}

int srt_send_video(SRT_SUA* sua, const uint8_t* data, int length)
{
    if (!sua)
        return -1;
    SendContext send{sua->sock, "srt_send_video"};
    // Each frame takes a fresh stamp from next_pts; the sink sends every batch on the session's
    // socket and logs failures under this name.
    return ts_mux_video(&sua->video_cc, next_pts(&sua->video_pts), data, length, send_msg, &send);
}

int srt_send_audio(SRT_SUA* sua, const uint8_t* data, int length)
{
    if (!sua)
        return -1;
    SendContext send{sua->sock, "srt_send_audio"};
    return ts_mux_audio(&sua->audio_cc, next_pts(&sua->audio_pts), &sua->audio_fmt, data, length, send_msg, &send);
}
