#include "server/ts_muxer.h"

#include <gtest/gtest.h>
#include <srt/srt.h>
#include <sys/time.h>

#include <cstring>
#include <vector>

#include "server/session.h"
#include "tests/support/ts_checker.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Capture {
    std::vector<Bytes> messages;
    int refuse_at = -1; // index of the message the sink refuses
};

int capture_msg(const uint8_t* data, int length, void* context)
{
    auto* capture = static_cast<Capture*>(context);
    if (static_cast<int>(capture->messages.size()) == capture->refuse_at)
        return -1;
    capture->messages.emplace_back(data, data + length);
    return 0;
}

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

const uint8_t* last_packet(const std::vector<Bytes>& messages)
{
    return messages.back().data() + messages.back().size() - TS_PACKET_SIZE;
}

TEST(TsChecker, CrcMatchesTheCheckValue)
{
    EXPECT_EQ(0x0376E6E7u, ts_check_crc32(reinterpret_cast<const uint8_t*>("123456789"), 9));
}

TEST(TsMuxer, PatBytesAndCounter)
{
    const uint8_t expected[] = {0x47, 0x40, 0x00, 0x1F, 0x00, 0x00, 0xB0, 0x0D, 0x00,
                                0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xE0, 0x20};
    uint8_t packet[TS_PACKET_SIZE];
    uint8_t counter = 15;
    ts_mux_pat(packet, &counter);
    ASSERT_EQ(0, memcmp(expected, packet, sizeof expected));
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
        int built = ts_mux_pmt(packet, &counter, c.video_codec >= 0 ? &video : nullptr,
                               c.audio_codec >= 0 ? &audio : nullptr);
        ASSERT_EQ(c.built ? 1 : 0, built);
        if (!c.built) {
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
        EXPECT_EQ(c.packets % 16, counter);
        TsChecker checker;
        check_stream(checker, capture.messages);
        EXPECT_EQ(c.message_sizes, checker.message_sizes);
        ASSERT_EQ(1u, checker.pes.size());
        const TsPes& pes = checker.pes[0];
        EXPECT_EQ(TS_PID_VIDEO, pes.pid);
        EXPECT_EQ(0xE0, pes.stream_id);
        EXPECT_EQ(0, pes.packet_length);
        EXPECT_EQ(0x123456789ULL, pes.pts);
        EXPECT_EQ(frame, pes.payload);
        EXPECT_EQ(0, checker.first_counter[TS_PID_VIDEO]);

        const uint8_t* first = capture.messages[0].data();
        const uint8_t first_head[] = {0x47, 0x41, 0x00, uint8_t(c.packets == 1 && c.last_field_length >= 0 ? 0x30 : 0x10)};
        EXPECT_EQ(0, memcmp(first_head, first, 4));
        const uint8_t pes_head[] = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0x80, 0x05, 0x29, 0x8D, 0x15, 0xCF, 0x13};
        int at = c.packets == 1 && c.last_field_length >= 0 ? 5 + c.last_field_length : 4;
        EXPECT_EQ(0, memcmp(pes_head, first + at, sizeof pes_head));

        const uint8_t* last = last_packet(capture.messages);
        EXPECT_EQ(c.last_field_length >= 0 ? 0x30 : 0x10, last[3] & 0xF0);
        if (c.last_field_length >= 0) {
            EXPECT_EQ(c.last_field_length, last[4]);
        }
        if (c.packets > 1) {
            EXPECT_EQ(0x01, last[1]) << "unit start flag on a continuation packet";
        }
    }
}

TEST(TsMuxer, PtsKeepsItsThirtyThreeBitsAndMarkers)
{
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
    ASSERT_EQ(0, ts_mux_video(&counter, 0x1FFFFFFFFULL, nullptr, 0, capture_msg, &capture));
    EXPECT_EQ(0, memcmp(all_ones, capture.messages[0].data() + 5 + 169 + 9, 5));
}

TEST(TsMuxer, PtsNowIsTheWallClock)
{
    auto now90k = [] {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        return ((uint64_t(tv.tv_sec) * 1000000 + uint64_t(tv.tv_usec)) * 9 / 100) & 0x1FFFFFFFFULL;
    };
    uint64_t before = now90k();
    uint64_t pts = ts_mux_pts_now();
    uint64_t after = now90k();
    const uint64_t mask = 0x1FFFFFFFFULL;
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
        ASSERT_EQ(0, ts_mux_video(&video, 3600u * i, big.data(), 5000 - i * 300, capture_msg, &capture));
        ASSERT_EQ(0, ts_mux_audio(&audio, 1920u * i, &fmt, small.data(), 200, capture_msg, &capture));
    }
    TsChecker checker;
    check_stream(checker, capture.messages);
    EXPECT_EQ(12u, checker.pes.size());
    EXPECT_EQ(0, checker.first_counter[TS_PID_VIDEO]);
    EXPECT_EQ(0, checker.first_counter[TS_PID_AUDIO]);
    EXPECT_EQ(12, audio); // 6 frames of two packets
}

TEST(TsMuxer, RefusedMessageDropsTheRestOfTheFrame)
{
    Bytes frame = pattern(10000);
    Capture capture;
    capture.refuse_at = 1;
    uint8_t counter = 3;
    EXPECT_EQ(-1, ts_mux_video(&counter, 0, frame.data(), 10000, capture_msg, &capture));
    EXPECT_EQ(1u, capture.messages.size());
    EXPECT_EQ((3 + 14) % 16, counter) << "the packets built stay counted";
}

TEST(TsMuxer, BadArgumentsSendNothing)
{
    Capture capture;
    uint8_t counter = 0;
    uint8_t byte = 0;
    EXPECT_EQ(-1, ts_mux_video(nullptr, 0, &byte, 1, capture_msg, &capture));
    EXPECT_EQ(-1, ts_mux_video(&counter, 0, nullptr, 10, capture_msg, &capture));
    EXPECT_EQ(-1, ts_mux_video(&counter, 0, &byte, -1, capture_msg, &capture));
    EXPECT_EQ(-1, ts_mux_video(&counter, 0, &byte, 1, nullptr, &capture));
    EXPECT_EQ(-1, ts_mux_audio(&counter, 0, nullptr, &byte, 1, capture_msg, &capture));
    EXPECT_EQ(0u, capture.messages.size());
    EXPECT_EQ(0, counter);
    EXPECT_EQ(-1, srt_send_pat(nullptr));
    EXPECT_EQ(-1, srt_send_pmt(nullptr));
    EXPECT_EQ(-1, srt_send_video(nullptr, &byte, 1));
    EXPECT_EQ(-1, srt_send_audio(nullptr, &byte, 1));
}

} // namespace
