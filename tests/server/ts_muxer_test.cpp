/*
 * Tests the transport stream muxer by capturing what it emits and checking it byte for byte and
 * with TsChecker. TsChecker is a separate parser, and its own fault detection is tested first. A
 * Capture sink stands in for the network: the muxer hands it each message of whole 188-byte
 * packets, and refuse_at lets one chosen message fail. The table builders and the frame
 * packetizers take continuity counters owned by the caller, so the tests check how each counter
 * advances across calls and after a failed send. Later tests push ffmpeg-made H.264 and AAC
 * through the muxer and read the result back with libavformat, then send a session's stream over a
 * loopback SRT pair.
 */
#include "server/ts_muxer.h"

#include <gtest/gtest.h>
#include <srt/srt.h>
#include <sys/time.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <arpa/inet.h>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "server/session.h"
#include "support/ts_checker.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Collects the messages the muxer sends, in order; the muxer's callback receives a pointer to one
// of these as its context.
struct Capture {
    std::vector<Bytes> messages;
    int refuse_at = -1; // index of the message the sink refuses
};

// Sink with the muxer's send signature. It returns -1 exactly when the number of messages already
// stored equals refuse_at, so the refused message is not stored and every earlier one is. The
// default of -1 never matches a size, so by default nothing is refused.
int capture_msg(const uint8_t* data, int length, void* context)
{
    auto* capture = static_cast<Capture*>(context);
    if (static_cast<int>(capture->messages.size()) == capture->refuse_at)
        return -1;
    capture->messages.emplace_back(data, data + length);
    return 0;
}

// Deterministic bytes seed + 7*i, wrapping at 256. Different seeds give different frames, so a
// frame delivered in place of another shows up as a mismatch.
Bytes pattern(int length, uint8_t seed = 0)
{
    Bytes data(static_cast<size_t>(length));
    for (int i = 0; i < length; i++)
        data[static_cast<size_t>(i)] = static_cast<uint8_t>(seed + i * 7);
    return data;
}

// Feeds every message to a checker and closes it.
void check_stream(TsChecker& checker, const std::vector<Bytes>& messages)
{
    for (const Bytes& m : messages)
        ASSERT_TRUE(checker.feed(m.data(), m.size())) << checker.error();
    ASSERT_TRUE(checker.finish()) << checker.error();
}

// Start of the final 188-byte packet of the final message; the last message must be non-empty and
// a whole number of packets long.
const uint8_t* last_packet(const std::vector<Bytes>& messages)
{
    return messages.back().data() + messages.back().size() - TS_PACKET_SIZE;
}

TEST(TsChecker, CrcMatchesTheCheckValue)
{
    // The nine ASCII digits are the usual CRC check input, so a wrong polynomial, start value or
    // bit order in ts_check_crc32 changes this result.
    EXPECT_EQ(0x0376E6E7u, ts_check_crc32(reinterpret_cast<const uint8_t*>("123456789"), 9));
}

// The checker is what the other tests trust, so each fault it must see is tried once.
TEST(TsChecker, FindsFaultsInAValidStream)
{
    // Each case overwrites one byte, chosen by message index and offset, and names a substring the
    // checker's error must contain.
    struct Case {
        const char* label;
        size_t message;
        size_t offset;
        uint8_t value;
        const char* error;
    };
    // Messages 0 and 1 are the PAT and PMT, and 2 to 9 are the video. The stream-type byte is
    // covered by the PMT CRC, so that case reports a CRC error. Message 9 is the last six-packet
    // message, and offset 188*5+8 lands in the stuffing of its final packet, whose adaptation
    // field is 105 bytes long.
    const Case cases[] = {
        {"sync byte", 2, 188, 0x46, "sync byte"},
        {"counter gap", 2, 188 + 3, 0x12, "counter"},
        {"pat crc", 0, 20, 0x00, "CRC"},
        {"pmt stream type", 1, 17, 0x1C, "CRC"},
        {"pts marker", 2, 4 + 13, 0x00, "PTS marker"},
        {"stuffing", 9, 188 * 5 + 8, 0x00, "stuffing"},
        {"unit start mid message", 2, 188 + 1, 0x41, "unit start"},
    };
    Bytes frame = pattern(10000);
    Capture good;
    // Table counters start at 15, so the table packets carry 15 and the stored counters wrap to 0;
    // video starts at 0.
    uint8_t pat_cc = 15, pmt_cc = 15, video_cc = 0;
    uint8_t table[TS_PACKET_SIZE];
    VIDEO_FMT vfmt{VIDEO_CODEC_H264, 0, 0, 0, 0};
    ts_mux_pat(table, &pat_cc);
    capture_msg(table, TS_PACKET_SIZE, &good);
    ts_mux_pmt(table, &pmt_cc, &vfmt, nullptr);
    capture_msg(table, TS_PACKET_SIZE, &good);
    // A 10000-byte frame gives 55 packets in 8 messages, so good.messages ends up with 10 entries.
    ts_mux_video(&video_cc, 0, frame.data(), 10000, capture_msg, &good);
    TsChecker clean;
    // Checking the unmodified stream first proves that each failure below comes from the single
    // changed byte.
    check_stream(clean, good.messages);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<Bytes> messages = good.messages;
        messages[c.message][c.offset] = c.value;
        TsChecker checker;
        bool ok = true;
        for (const Bytes& m : messages)
            ok = ok && checker.feed(m.data(), m.size());
        ok = ok && checker.finish();
        EXPECT_FALSE(ok);
        EXPECT_NE(std::string::npos, checker.error().find(c.error)) << checker.error();
    }
    // The same packets regrouped so that a short message comes before the frame's end.
    Bytes video;
    for (size_t i = 2; i < good.messages.size(); i++)
        video.insert(video.end(), good.messages[i].begin(), good.messages[i].end());
    std::vector<Bytes> split(good.messages.begin(), good.messages.begin() + 2);
    // The 55 video packets are regrouped as 6, then 7 per message: 6 + 7*7 = 55. The six-packet
    // message is not the last one, so the checker must report a short message. The feed results
    // are ignored because only the error text is checked.
    for (size_t at = 0, packets = 6; at < video.size(); at += packets * 188, packets = 7)
        split.emplace_back(video.begin() + long(at), video.begin() + long(std::min(video.size(), at + packets * 188)));
    TsChecker checker;
    for (const Bytes& m : split)
        checker.feed(m.data(), m.size());
    EXPECT_NE(std::string::npos, checker.error().find("short message")) << checker.error();
}

TEST(TsMuxer, PatBytesAndCounter)
{
    const uint8_t expected[] = {0x47, 0x40, 0x00, 0x1F, 0x00, 0x00, 0xB0, 0x0D, 0x00,
                                0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xE0, 0x20};
    uint8_t packet[TS_PACKET_SIZE];
    uint8_t counter = 15;
    // The counter's value before the call is written into the packet: 15 appears as 0x1F in byte
    // 3, and the stored counter wraps to 0. The second call therefore writes 0x10.
    ts_mux_pat(packet, &counter);
    ASSERT_EQ(0, memcmp(expected, packet, sizeof expected));
    // The CRC covers the 12 section bytes from offset 5 up to the end of the program entry. It is
    // stored most significant byte first at offsets 17 to 20, and every byte from 21 on is 0xFF
    // stuffing.
    uint32_t crc = ts_check_crc32(packet + 5, 12);
    const uint8_t crc_bytes[] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
    EXPECT_EQ(0, memcmp(crc_bytes, packet + 17, 4));
    for (int i = 21; i < TS_PACKET_SIZE; i++)
        ASSERT_EQ(0xFF, packet[i]) << "byte " << i;
    EXPECT_EQ(0, counter);
    ts_mux_pat(packet, &counter);
    EXPECT_EQ(0x10, packet[3]);
}

TEST(TsMuxer, PmtFollowsTheSessionFormats)
{
    struct Case {
        const char* label;
        int video_codec; // -1: no video
        int audio_codec; // -1: no audio
        bool built;
        int section_length;
        uint16_t pcr_pid;
        std::vector<TsPmtStream> streams;
    };
    // The section length grows by 5 bytes per stream entry: 18 for one stream, 23 for two. The PCR
    // PID is the video PID when there is video, otherwise the audio PID. For G.711 audio, JPEG
    // video, a NONE codec or no streams, ts_mux_pmt returns 0.
    const Case cases[] = {
        {"h264+aac", VIDEO_CODEC_H264, AUDIO_CODEC_AAC, true, 23, 0x100, {{0x1B, 0x100}, {0x0F, 0x101}}},
        {"h265 only", VIDEO_CODEC_H265, -1, true, 18, 0x100, {{0x24, 0x100}}},
        {"mpeg4 only", VIDEO_CODEC_MP4, -1, true, 18, 0x100, {{0x10, 0x100}}},
        {"aac only", -1, AUDIO_CODEC_AAC, true, 18, 0x101, {{0x0F, 0x101}}},
        {"g711 audio", VIDEO_CODEC_H264, AUDIO_CODEC_G711A, false, 0, 0, {}},
        {"mjpeg video", VIDEO_CODEC_JPEG, AUDIO_CODEC_AAC, false, 0, 0, {}},
        {"no codec", VIDEO_CODEC_NONE, -1, false, 0, 0, {}},
        {"no streams", -1, -1, false, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        VIDEO_FMT video{c.video_codec, 320, 240, 25.0, 0};
        AUDIO_FMT audio{c.audio_codec, 48000, 2, 0};
        uint8_t packet[TS_PACKET_SIZE] = {};
        uint8_t counter = 15;
        // A codec of -1 in a case means that format pointer is passed as null.
        int built = ts_mux_pmt(packet, &counter, c.video_codec >= 0 ? &video : nullptr,
                               c.audio_codec >= 0 ? &audio : nullptr);
        ASSERT_EQ(c.built ? 1 : 0, built);
        if (!c.built) {
            // A PMT that is not built leaves the counter at 15.
            EXPECT_EQ(15, counter);
            continue;
        }
        const uint8_t head[] = {0x47, 0x40, 0x20, 0x1F, 0x00, 0x02, 0xB0, uint8_t(c.section_length),
                                0x00, 0x01, 0xC1, 0x00, 0x00, uint8_t(0xE0 | (c.pcr_pid >> 8)),
                                uint8_t(c.pcr_pid), 0xF0, 0x00};
        EXPECT_EQ(0, memcmp(head, packet, sizeof head));
        EXPECT_EQ(0, counter);

        uint8_t pat[TS_PACKET_SIZE];
        uint8_t pat_counter = 15;
        ts_mux_pat(pat, &pat_counter);
        // The PAT is fed first so the checker learns the PMT PID before it sees the PMT packet.
        TsChecker checker;
        ASSERT_TRUE(checker.feed(pat, sizeof pat)) << checker.error();
        ASSERT_TRUE(checker.feed(packet, sizeof packet)) << checker.error();
        EXPECT_EQ(c.pcr_pid, checker.pcr_pid);
        ASSERT_EQ(c.streams.size(), checker.streams.size());
        for (size_t i = 0; i < c.streams.size(); i++) {
            EXPECT_EQ(c.streams[i].stream_type, checker.streams[i].stream_type) << "entry " << i;
            EXPECT_EQ(c.streams[i].pid, checker.streams[i].pid) << "entry " << i;
        }
    }
}

TEST(TsMuxer, VideoFrameIsCutIntoPacketsAndMessages)
{
    struct Case {
        int frame;
        int packets;
        std::vector<size_t> message_sizes;
        int last_field_length; // adaptation_field_length of the last packet, -1 for none
    };
    // The PES header is 14 bytes (9 fixed plus a 5-byte PTS), so the first packet holds 170 frame
    // bytes. A 0-byte frame needs 170 bytes of adaptation field, a length of 169. A 169-byte frame
    // leaves room for only the length byte, giving 0. A 170-byte frame fills the packet exactly.
    // At 171 bytes, one byte spills into a second packet, whose field length is 182. 1274 + 14 =
    // 7*184 fills one 1316-byte message; 1275 adds an eighth packet in a new message. For 10000,
    // 10014 = 54*184 + 78 gives 55 packets and a last field of 183 - 78.
    const Case cases[] = {
        {0, 1, {188}, 169},
        {169, 1, {188}, 0},
        {170, 1, {188}, -1},
        {171, 2, {376}, 182},
        {1274, 7, {1316}, -1},
        {1275, 8, {1316, 188}, 182},
        {10000, 55, {1316, 1316, 1316, 1316, 1316, 1316, 1316, 1128}, 183 - 78},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("frame of " + std::to_string(c.frame) + " bytes");
        Bytes frame = pattern(c.frame);
        Capture capture;
        uint8_t counter = 0;
        ASSERT_EQ(0, ts_mux_video(&counter, 0x123456789ULL, frame.data(), c.frame, capture_msg, &capture));
        // The counter starts at 0 and advances once per packet, modulo 16.
        EXPECT_EQ(c.packets % 16, counter);
        TsChecker checker;
        check_stream(checker, capture.messages);
        EXPECT_EQ(c.message_sizes, checker.message_sizes);
        ASSERT_EQ(1u, checker.pes.size());
        const TsPes& pes = checker.pes[0];
        EXPECT_EQ(TS_PID_VIDEO, pes.pid);
        EXPECT_EQ(0xE0, pes.stream_id);
        // Video PES packets carry a packet length of 0, which leaves the length open.
        EXPECT_EQ(0, pes.packet_length);
        // This PTS needs more than 32 bits, so it checks that the 33rd bit is kept.
        EXPECT_EQ(0x123456789ULL, pes.pts);
        EXPECT_EQ(frame, pes.payload);
        EXPECT_EQ(0, checker.first_counter[TS_PID_VIDEO]);

        const uint8_t* first = capture.messages[0].data();
        // A single packet that needs stuffing carries both an adaptation field and payload (0x30);
        // otherwise the first packet is payload only (0x10).
        const uint8_t first_head[] = {0x47, 0x41, 0x00, uint8_t(c.packets == 1 && c.last_field_length >= 0 ? 0x30 : 0x10)};
        EXPECT_EQ(0, memcmp(first_head, first, 4));
        const uint8_t pes_head[] = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0x80, 0x05, 0x29, 0x8D, 0x15, 0xCF, 0x13};
        // When the only packet has stuffing, the PES header starts after the header, the length
        // byte and the field: 4 + 1 + field length.
        int at = c.packets == 1 && c.last_field_length >= 0 ? 5 + c.last_field_length : 4;
        EXPECT_EQ(0, memcmp(pes_head, first + at, sizeof pes_head));

        const uint8_t* last = last_packet(capture.messages);
        EXPECT_EQ(c.last_field_length >= 0 ? 0x30 : 0x10, last[3] & 0xF0);
        if (c.last_field_length >= 0) {
            EXPECT_EQ(c.last_field_length, last[4]);
        }
        // Byte 1 of a continuation packet must have the unit start bit clear.
        if (c.packets > 1) {
            EXPECT_EQ(0x01, last[1]) << "unit start flag on a continuation packet";
        }
    }
}

TEST(TsMuxer, PtsKeepsItsThirtyThreeBitsAndMarkers)
{
    // The values include zero, the largest 33-bit value, bit 32 alone and a small value.
    const uint64_t values[] = {0, 1, 0x123456789ULL, 0x1FFFFFFFFULL, 0x100000000ULL, 0x7FFF};
    for (uint64_t pts : values) {
        Capture capture;
        uint8_t counter = 0;
        uint8_t byte = 0x55;
        ASSERT_EQ(0, ts_mux_video(&counter, pts, &byte, 1, capture_msg, &capture));
        TsChecker checker;
        check_stream(checker, capture.messages);
        ASSERT_EQ(1u, checker.pes.size());
        EXPECT_EQ(pts, checker.pes[0].pts) << "pts " << pts;
    }
    const uint8_t all_ones[] = {0x2F, 0xFF, 0xFF, 0xFF, 0xFF};
    Capture capture;
    uint8_t counter = 0;
    // An empty frame with a null pointer is accepted. The first packet then holds 169 bytes of
    // adaptation field before the PES, and the PTS starts 9 bytes into the PES. With all 33 bits
    // set, the PTS and its marker bits give the bytes above.
    ASSERT_EQ(0, ts_mux_video(&counter, 0x1FFFFFFFFULL, nullptr, 0, capture_msg, &capture));
    EXPECT_EQ(0, memcmp(all_ones, capture.messages[0].data() + 5 + 169 + 9, 5));
}

TEST(TsMuxer, PtsNowIsTheWallClock)
{
    auto now90k = [] {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        // Microseconds times 9/100 gives 90 kHz ticks, kept to 33 bits like a PTS.
        return ((uint64_t(tv.tv_sec) * 1000000 + uint64_t(tv.tv_usec)) * 9 / 100) & 0x1FFFFFFFFULL;
    };
    uint64_t before = now90k();
    uint64_t pts = ts_mux_pts_now();
    uint64_t after = now90k();
    const uint64_t mask = 0x1FFFFFFFFULL;
    // Distances are taken from before, modulo 2^33, so the check still holds if the clock wraps
    // between the two readings; the PTS must lie between before and after.
    EXPECT_LE((pts - before) & mask, (after - before) & mask);
}

TEST(TsMuxer, AudioGetsAnAdtsHeaderUnlessItHasOne)
{
    struct Case {
        const char* label;
        int rate;
        int channels;
        int frame;
        bool has_adts;
        std::vector<uint8_t> adts; // expected header, empty when none is added
        uint16_t pes_length;
    };
    // The PES length is the frame plus a 7-byte ADTS header plus 8 header bytes (3 flag bytes and
    // a 5-byte PTS): 300 gives 315, and 2041 gives 2056. A frame that already has ADTS gets no new
    // header, so it gives 300 + 8 = 308. The unlisted rate 12345 gets the same third header byte
    // as 44100 Hz.
    const Case cases[] = {
        {"48k stereo", 48000, 2, 300, false, {0xFF, 0xF9, 0x4C, 0x80, 0x26, 0x7F, 0xFC}, 315},
        {"44.1k mono", 44100, 1, 100, false, {0xFF, 0xF9, 0x50, 0x40, 0x0D, 0x7F, 0xFC}, 115},
        {"96k six ch", 96000, 6, 2041, false, {0xFF, 0xF9, 0x41, 0x81, 0x00, 0x1F, 0xFC}, 2056},
        {"7350 Hz", 7350, 2, 10, false, {0xFF, 0xF9, 0x70, 0x80, 0x02, 0x3F, 0xFC}, 25},
        {"odd rate", 12345, 2, 10, false, {0xFF, 0xF9, 0x50, 0x80, 0x02, 0x3F, 0xFC}, 25},
        {"already adts", 48000, 2, 300, true, {}, 308},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes frame = pattern(c.frame, 3);
        if (c.has_adts) {
            // Starting the frame with an ADTS sync pattern makes the muxer send it unchanged.
            frame[0] = 0xFF;
            frame[1] = 0xF1;
        }
        AUDIO_FMT fmt{AUDIO_CODEC_AAC, c.rate, c.channels, 0};
        Capture capture;
        uint8_t counter = 0;
        ASSERT_EQ(0, ts_mux_audio(&counter, 90000, &fmt, frame.data(), c.frame, capture_msg, &capture));
        TsChecker checker;
        check_stream(checker, capture.messages);
        ASSERT_EQ(1u, checker.pes.size());
        const TsPes& pes = checker.pes[0];
        EXPECT_EQ(TS_PID_AUDIO, pes.pid);
        EXPECT_EQ(0xC0, pes.stream_id);
        EXPECT_EQ(c.pes_length, pes.packet_length);
        Bytes expected = c.adts;
        expected.insert(expected.end(), frame.begin(), frame.end());
        EXPECT_EQ(expected, pes.payload);
    }
}

TEST(TsMuxer, CountersRunOnAcrossFramesPerPid)
{
    Capture capture;
    uint8_t video = 0;
    uint8_t audio = 0;
    AUDIO_FMT fmt{AUDIO_CODEC_AAC, 48000, 2, 0};
    Bytes big = pattern(5000);
    Bytes small = pattern(200);
    for (int i = 0; i < 6; i++) {
        // Video frames shrink by 300 bytes each time, while audio stays at 200 bytes, so the two
        // PIDs advance their counters at different rates.
        ASSERT_EQ(0, ts_mux_video(&video, 3600u * i, big.data(), 5000 - i * 300, capture_msg, &capture));
        ASSERT_EQ(0, ts_mux_audio(&audio, 1920u * i, &fmt, small.data(), 200, capture_msg, &capture));
    }
    TsChecker checker;
    check_stream(checker, capture.messages);
    EXPECT_EQ(12u, checker.pes.size());
    EXPECT_EQ(0, checker.first_counter[TS_PID_VIDEO]);
    EXPECT_EQ(0, checker.first_counter[TS_PID_AUDIO]);
    // 200 bytes + 7 ADTS + 14 header = 221 bytes, which needs two packets; six frames give 12,
    // below the wrap at 16.
    EXPECT_EQ(12, audio); // 6 frames of two packets
}

TEST(TsMuxer, RefusedMessageDropsTheRestOfTheFrame)
{
    Bytes frame = pattern(10000);
    Capture capture;
    // The first message is accepted and the second is refused.
    capture.refuse_at = 1;
    uint8_t counter = 3;
    EXPECT_EQ(-1, ts_mux_video(&counter, 0, frame.data(), 10000, capture_msg, &capture));
    EXPECT_EQ(1u, capture.messages.size());
    // Both seven-packet messages were built before the refusal, so 3 + 14 = 17, and 17 modulo 16
    // leaves 1.
    EXPECT_EQ((3 + 14) % 16, counter) << "the packets built stay counted";
}

TEST(TsMuxer, BadArgumentsSendNothing)
{
    Capture capture;
    uint8_t counter = 0;
    uint8_t byte = 0;
    // Each bad argument (null counter, null data with a nonzero length, negative length, null
    // sink, null audio format) returns -1 before any packet is built.
    EXPECT_EQ(-1, ts_mux_video(nullptr, 0, &byte, 1, capture_msg, &capture));
    EXPECT_EQ(-1, ts_mux_video(&counter, 0, nullptr, 10, capture_msg, &capture));
    EXPECT_EQ(-1, ts_mux_video(&counter, 0, &byte, -1, capture_msg, &capture));
    EXPECT_EQ(-1, ts_mux_video(&counter, 0, &byte, 1, nullptr, &capture));
    EXPECT_EQ(-1, ts_mux_audio(&counter, 0, nullptr, &byte, 1, capture_msg, &capture));
    EXPECT_EQ(0u, capture.messages.size());
    EXPECT_EQ(0, counter);
    // The session senders reject a null session the same way.
    EXPECT_EQ(-1, srt_send_pat(nullptr));
    EXPECT_EQ(-1, srt_send_pmt(nullptr));
    EXPECT_EQ(-1, srt_send_video(nullptr, &byte, 1));
    EXPECT_EQ(-1, srt_send_audio(nullptr, &byte, 1));
}

// A temporary directory that is removed with everything in it.
struct TempDir {
    std::string path;
    TempDir()
    {
        char name[] = "/tmp/ts_muxer_test.XXXXXX";
        // If mkdtemp fails, path stays empty, the test's check on it fails, and the destructor
        // removes nothing.
        if (mkdtemp(name))
            path = name;
    }
    ~TempDir()
    {
        if (!path.empty())
            std::filesystem::remove_all(path);
    }
    std::string file(const char* name) const { return path + "/" + name; }
};

struct FormatCloser {
    // avformat_close_input takes the address of the pointer, so the deleter passes its local copy.
    void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;

struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

// Returns null when libavformat cannot open or probe the file.
FormatPtr open_media(const std::string& path)
{
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0)
        return nullptr;
    return FormatPtr(ctx);
}

// Every packet of the file, with the index of its stream.
std::vector<std::pair<int, Bytes>> read_packets(AVFormatContext* ctx)
{
    std::vector<std::pair<int, Bytes>> out;
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    while (av_read_frame(ctx, packet.get()) >= 0) {
        out.emplace_back(packet->stream_index, Bytes(packet->data, packet->data + packet->size));
        // The packet is unreferenced after each read so the same AVPacket can be reused for the
        // next frame.
        av_packet_unref(packet.get());
    }
    return out;
}

std::vector<Bytes> read_frames(const std::string& path)
{
    std::vector<Bytes> frames;
    FormatPtr ctx = open_media(path);
    if (ctx)
        for (auto& packet : read_packets(ctx.get()))
            frames.push_back(std::move(packet.second));
    return frames;
}

// Whole ADTS frames taken apart into their raw payloads.
Bytes strip_adts(const Bytes& data)
{
    Bytes raw;
    size_t at = 0;
    while (at + 7 <= data.size() && data[at] == 0xFF && (data[at + 1] & 0xF0) == 0xF0) {
        // The 13-bit ADTS frame length spans bytes 3 to 5 and counts the 7-byte header, which is
        // skipped.
        size_t length = (size_t(data[at + 3] & 0x03) << 11) | (size_t(data[at + 4]) << 3) | (data[at + 5] >> 5);
        // A length below the header size, or one that runs past the data, ends the scan and keeps
        // what was taken so far.
        if (length < 7 || at + length > data.size())
            break;
        raw.insert(raw.end(), data.begin() + long(at) + 7, data.begin() + long(at + length));
        at += length;
    }
    return raw;
}

Bytes concat(const std::vector<Bytes>& parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(TsMuxer, FfmpegReadsThePacketizedStream)
{
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    // -bf 0 turns off B-frames, so decode order matches display order and a PTS of v*3600 grows
    // with each frame.
    std::string make_video = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 1 "
                             "-c:v libx264 -bf 0 -pix_fmt yuv420p -f h264 " + dir.file("v.h264");
    std::string make_audio = "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 "
                             "-ac 2 -t 1 -c:a aac -f adts " + dir.file("a.aac");
    ASSERT_EQ(0, std::system(make_video.c_str()));
    ASSERT_EQ(0, std::system(make_audio.c_str()));
    std::vector<Bytes> video = read_frames(dir.file("v.h264"));
    std::vector<Bytes> audio;
    for (const Bytes& frame : read_frames(dir.file("a.aac")))
        audio.push_back(strip_adts(frame)); // sent raw, so the packetizer writes the headers
    // At least 20 video and 40 audio frames ensure the interleaving below alternates several
    // times.
    ASSERT_GE(video.size(), 20u);
    ASSERT_GE(audio.size(), 40u);

    Capture capture;
    uint8_t pat_cc = 15, pmt_cc = 15, video_cc = 0, audio_cc = 0;
    uint8_t table[TS_PACKET_SIZE];
    ts_mux_pat(table, &pat_cc);
    capture_msg(table, TS_PACKET_SIZE, &capture);
    VIDEO_FMT vfmt{VIDEO_CODEC_H264, 320, 240, 25.0, 0};
    AUDIO_FMT afmt{AUDIO_CODEC_AAC, 48000, 2, 0};
    ASSERT_EQ(1, ts_mux_pmt(table, &pmt_cc, &vfmt, &afmt));
    capture_msg(table, TS_PACKET_SIZE, &capture);
    // 900000 ticks is 10 seconds at 90 kHz.
    const uint64_t base = 900000;
    size_t a = 0;
    for (size_t v = 0; v < video.size(); v++) {
        uint64_t vpts = base + v * 3600; // 25 frames/s at 90 kHz
        // Before each video frame, every audio frame whose PTS is not later than it is sent. At
        // 1920 ticks per audio frame against 3600 per video frame, that is about two audio frames
        // per video frame.
        for (; a < audio.size() && base + a * 1920 <= vpts; a++) // 1024 samples at 48 kHz
            ASSERT_EQ(0, ts_mux_audio(&audio_cc, base + a * 1920, &afmt, audio[a].data(), int(audio[a].size()),
                                      capture_msg, &capture));
        ASSERT_EQ(0, ts_mux_video(&video_cc, vpts, video[v].data(), int(video[v].size()), capture_msg, &capture));
    }
    // Audio frames later than the last video frame were never sent, so they are dropped before the
    // comparison.
    audio.resize(a);
    {
        // The inner scope closes the file before libavformat opens it.
        std::ofstream out(dir.file("out.ts"), std::ios::binary);
        for (const Bytes& m : capture.messages)
            out.write(reinterpret_cast<const char*>(m.data()), long(m.size()));
    }

    FormatPtr ts = open_media(dir.file("out.ts"));
    ASSERT_TRUE(ts);
    // Reading stream info fills in the codec, size, sample rate and channel values checked below.
    ASSERT_GE(avformat_find_stream_info(ts.get(), nullptr), 0);
    ASSERT_EQ(2u, ts->nb_streams);
    int video_index = -1, audio_index = -1;
    for (unsigned i = 0; i < ts->nb_streams; i++) {
        const AVCodecParameters* par = ts->streams[i]->codecpar;
        if (par->codec_id == AV_CODEC_ID_H264) {
            video_index = int(i);
            EXPECT_EQ(320, par->width);
            EXPECT_EQ(240, par->height);
        } else if (par->codec_id == AV_CODEC_ID_AAC) {
            audio_index = int(i);
            EXPECT_EQ(48000, par->sample_rate);
            EXPECT_EQ(2, par->ch_layout.nb_channels);
        }
    }
    ASSERT_NE(-1, video_index);
    ASSERT_NE(-1, audio_index);

    std::vector<Bytes> video_out, audio_out;
    for (auto& packet : read_packets(ts.get()))
        (packet.first == video_index ? video_out : audio_out).push_back(std::move(packet.second));
    // Comparing the concatenated bytes makes the test independent of where the demuxer splits
    // packets.
    EXPECT_EQ(concat(video), concat(video_out));
    Bytes audio_raw_out;
    for (const Bytes& packet : audio_out) {
        // The demuxed audio carries the ADTS headers the muxer wrote, so they are removed before
        // comparing with the raw frames that were sent.
        Bytes raw = strip_adts(packet);
        audio_raw_out.insert(audio_raw_out.end(), raw.begin(), raw.end());
    }
    EXPECT_EQ(concat(audio), audio_raw_out);
}

// A connected SRT pair on loopback: the server side sends, the caller reads.
class SrtLoopback : public ::testing::Test {
protected:
    void SetUp() override
    {
        srt_startup();
        listener_ = make_socket();
        // Port 0 lets the system choose a free port, which srt_getsockname then reads back into
        // addr for the caller.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_NE(SRT_ERROR, srt_bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
        ASSERT_NE(SRT_ERROR, srt_listen(listener_, 1));
        int len = sizeof addr;
        ASSERT_NE(SRT_ERROR, srt_getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len));
        caller_ = make_socket();
        // A 20-second receive timeout makes a lost message fail the test rather than block it.
        int timeout_ms = 20000;
        srt_setsockflag(caller_, SRTO_RCVTIMEO, &timeout_ms, sizeof timeout_ms);
        ASSERT_NE(SRT_ERROR, srt_connect(caller_, reinterpret_cast<sockaddr*>(&addr), sizeof addr))
            << srt_getlasterror_str();
        // srt_connect returns once the handshake is done, so this accept finds the pending
        // connection.
        server_ = srt_accept(listener_, nullptr, nullptr);
        ASSERT_NE(SRT_INVALID_SOCK, server_) << srt_getlasterror_str();
    }

    void TearDown() override
    {
        // All three sockets are closed before srt_cleanup, skipping any that were never created.
        for (SRTSOCKET s : {caller_, server_, listener_})
            if (s != SRT_INVALID_SOCK)
                srt_close(s);
        srt_cleanup();
    }

    // Late packets are kept, not dropped, so a loaded machine loses nothing.
    static SRTSOCKET make_socket()
    {
        SRTSOCKET s = srt_create_socket();
        bool no = false;
        int latency_ms = 1000;
        srt_setsockflag(s, SRTO_TLPKTDROP, &no, sizeof no);
        srt_setsockflag(s, SRTO_LATENCY, &latency_ms, sizeof latency_ms);
        return s;
    }

    // listener_ only accepts, server_ is the accepted side the session writes to, and caller_ is
    // where messages are read.
    SRTSOCKET listener_ = SRT_INVALID_SOCK;
    SRTSOCKET caller_ = SRT_INVALID_SOCK;
    SRTSOCKET server_ = SRT_INVALID_SOCK;
};

TEST_F(SrtLoopback, SessionStreamArrivesWholeAndInOrder)
{
    SRT_SUA sua{};
    sua.sock = server_;
    sua.media_flags = SUA_MEDIA_VIDEO | SUA_MEDIA_AUDIO;
    sua.video_fmt = VIDEO_FMT{VIDEO_CODEC_H265, 640, 360, 30.0, 0};
    sua.audio_fmt = AUDIO_FMT{AUDIO_CODEC_AAC, 44100, 1, 0};
    // Table counters at 15 show that each table packet carries 15 and the stored counter wraps to
    // 0.
    sua.pat_cc = 15;
    sua.pmt_cc = 15;
    const std::vector<Bytes> frames = {pattern(171, 1), pattern(10000, 2), pattern(300, 3), pattern(2000, 4)};
    const uint64_t mask = 0x1FFFFFFFFULL;

    uint64_t before = ts_mux_pts_now();
    EXPECT_EQ(0, srt_send_pat(&sua));
    EXPECT_EQ(0, srt_send_pmt(&sua));
    EXPECT_EQ(0, srt_send_video(&sua, frames[0].data(), int(frames[0].size())));
    EXPECT_EQ(0, srt_send_video(&sua, frames[1].data(), int(frames[1].size())));
    EXPECT_EQ(0, srt_send_audio(&sua, frames[2].data(), int(frames[2].size())));
    EXPECT_EQ(0, srt_send_video(&sua, frames[3].data(), int(frames[3].size())));
    uint64_t after = ts_mux_pts_now();
    EXPECT_EQ(0, sua.pat_cc);
    EXPECT_EQ(0, sua.pmt_cc);

    // PAT, PMT, then the frames in order. 171 bytes is two packets in one message, and 10000 bytes
    // is 8 messages. 300 bytes of audio + 7 + 14 is two packets in one message. 2014 bytes of
    // video is 11 packets, split 7 + 4 over two messages.
    const int messages = 1 + 1 + 1 + 8 + 1 + 2;
    TsChecker checker;
    // 1500 bytes holds the largest message of 1316 bytes.
    char buffer[1500];
    for (int i = 0; i < messages; i++) {
        int got = srt_recvmsg(caller_, buffer, sizeof buffer);
        ASSERT_GT(got, 0) << "message " << i << ": " << srt_getlasterror_str();
        ASSERT_TRUE(checker.feed(reinterpret_cast<uint8_t*>(buffer), size_t(got))) << checker.error();
    }
    ASSERT_TRUE(checker.finish()) << checker.error();
    EXPECT_EQ(1, checker.pat_count);
    EXPECT_EQ(1, checker.pmt_count);
    EXPECT_EQ(15, checker.first_counter[TS_PID_PAT]);
    EXPECT_EQ(15, checker.first_counter[TS_PID_PMT]);
    ASSERT_EQ(2u, checker.streams.size());
    // 0x24 is the stream type the muxer writes for H.265, as in the PMT test.
    EXPECT_EQ(0x24, checker.streams[0].stream_type);
    ASSERT_EQ(4u, checker.pes.size());
    const uint16_t pids[] = {TS_PID_VIDEO, TS_PID_VIDEO, TS_PID_AUDIO, TS_PID_VIDEO};
    for (size_t i = 0; i < 4; i++) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(pids[i], checker.pes[i].pid);
        Bytes payload = checker.pes[i].payload;
        if (pids[i] == TS_PID_AUDIO)
            payload.erase(payload.begin(), payload.begin() + 7);
        EXPECT_EQ(frames[i], payload);
        // Each frame's PTS is taken from the wall clock during the send, so it must fall between
        // before and after, modulo 2^33.
        EXPECT_LE((checker.pes[i].pts - before) & mask, (after - before) & mask);
    }
}

TEST_F(SrtLoopback, FailedSendEndsTheFrame)
{
    SRT_SUA sua{};
    // The socket is never connected, so every send fails.
    sua.sock = srt_create_socket(); // never connected
    sua.audio_fmt = AUDIO_FMT{AUDIO_CODEC_AAC, 48000, 2, 0};
    Bytes frame = pattern(3000);
    EXPECT_EQ(-1, srt_send_video(&sua, frame.data(), int(frame.size())));
    // 3000 + 14 bytes needs 17 packets; the first message of 7 is built and counted before its
    // send fails.
    EXPECT_EQ(7, sua.video_cc) << "the first message's packets stay counted";
    EXPECT_EQ(-1, srt_send_audio(&sua, frame.data(), 100));
    // 100 + 7 + 14 bytes fits in one packet.
    EXPECT_EQ(1, sua.audio_cc);
    EXPECT_EQ(-1, srt_send_pat(&sua));
    // The fixture does not own this socket, so the test closes it itself.
    srt_close(sua.sock);
}

} // namespace
