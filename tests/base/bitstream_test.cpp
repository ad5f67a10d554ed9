/*
 * Unit tests for the bitstream helpers. A bit writer with Exp-Golomb coding and an
 * emulation-prevention encoder build H.264 and H.265 sequence parameter sets field by field, which
 * are wrapped with fixed NAL units into access units and fed to avc_parse_video_size and the SPS
 * parsers; JPEG and MPEG-4 headers are built from bytes or bits the same way. Further tests cover
 * start-code search, NAL walking and types, emulation-prevention removal, parameter-set collection
 * and picture detection. LogCapture sends the library log to a temporary file so expected error
 * lines can be checked, and the BitstreamEncoded fixture runs the ffmpeg command-line tool to make
 * real clips whose sizes must match what was requested.
 */
#include "base/bitstream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/log.h"
#include "base/media_format.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// Writes header fields the way an encoder does, so the parser can be fed
// parameter sets that no encoder at hand produces.
class BitWriter {
public:
    // Appends the low n bits of v, most significant first; higher bits are ignored.
    void put(uint64_t v, int n)
    {
        for (int i = n - 1; i >= 0; i--)
            bits_.push_back((v >> i) & 1);
    }
    void ue(uint32_t v)
    {
        // Exp-Golomb ue(v): n is the bit length of v + 1 minus one, written as n zeros followed by
        // v + 1 in n + 1 bits. Example: v = 3 gives k = 4 and n = 2, so the bits are 00 100.
        uint64_t k = uint64_t{v} + 1;
        int n = 0;
        while ((k >> n) > 1)
            n++;
        put(0, n);
        put(k, n + 1);
    }
    // Signed mapping: a positive v becomes 2v - 1, and zero or a negative v becomes -2v, so 3
    // codes as ue(5) and -3 as ue(6).
    void se(int32_t v) { ue(v > 0 ? 2 * static_cast<uint32_t>(v) - 1 : 2 * static_cast<uint32_t>(-v)); }

    // The payload with its stop bit, padded to a byte.
    Bytes rbsp() const
    {
        // Works on a copy so rbsp stays const and can be called again.
        std::vector<bool> bits = bits_;
        bits.push_back(true);
        while (bits.size() % 8)
            bits.push_back(false);
        Bytes out(bits.size() / 8);
        // Bit i goes into byte i / 8 at position 7 - i % 8, so the first bit written is the top
        // bit of the first byte.
        for (size_t i = 0; i < bits.size(); i++)
            out[i / 8] |= bits[i] << (7 - i % 8);
        return out;
    }

private:
    std::vector<bool> bits_;
};

// Start code, header and payload with emulation-prevention bytes inserted.
Bytes nal_unit(Bytes header, const Bytes& rbsp)
{
    Bytes out = {0, 0, 0, 1};
    out.insert(out.end(), header.begin(), header.end());
    int zeros = 0;
    for (uint8_t b : rbsp) {
        // After two zero bytes, any byte from 0 to 3 gets a 03 inserted before it, so 00 00 01 in
        // the payload becomes 00 00 03 01. The count restarts because 03 is not zero. The header
        // bytes are not scanned.
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

bool contains(const Bytes& hay, const Bytes& needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The defaults describe a Baseline picture of 120 x 68 macroblocks, 1920 x 1088, whose crop
// entries (left, right, top, bottom) trim 4 crop units from the bottom. With 4:2:0 a unit is two
// lines, giving 1080.
struct H264Sps {
    uint32_t profile = 66;
    uint32_t chroma = 1;
    bool scaling = false;
    uint32_t poc_type = 0;
    int32_t poc_offset = -2;  // offset_for_non_ref_pic when poc_type is 1
    uint32_t width_mbs = 120;
    uint32_t height_map_units = 68;
    uint32_t frame_mbs_only = 1;
    uint32_t crop[4] = {0, 0, 0, 4};
};

Bytes h264_sps(const H264Sps& s)
{
    // Fields go in SPS order: profile, constraint flags, level 40, SPS id 0. Only profiles other
    // than 66 get the chroma, bit-depth and scaling fields.
    BitWriter w;
    w.put(s.profile, 8);
    w.put(0, 8);
    w.put(40, 8);
    w.ue(0);
    if (s.profile != 66) {
        w.ue(s.chroma);
        if (s.chroma == 3)
            w.put(0, 1);
        // Luma and chroma bit depths minus 8, then the transform-bypass flag.
        w.ue(0);
        w.ue(0);
        w.put(0, 1);
        w.put(s.scaling, 1);
        if (s.scaling) {
            // 4:4:4 carries 12 lists and other formats 8; the first six are 4x4 with 16 entries
            // and the rest 8x8 with 64.
            int lists = s.chroma == 3 ? 12 : 8;
            for (int i = 0; i < lists; i++) {
                w.put(1, 1);
                // Alternating steps keep every scale non-zero, so all entries are coded.
                for (int j = 0; j < (i < 6 ? 16 : 64); j++)
                    w.se(j % 2 ? 3 : -3);
            }
        }
    }
    // log2_max_frame_num_minus4 = 0, so the parsed log2_max_frame_num is 4.
    w.ue(0);
    w.ue(s.poc_type);
    if (s.poc_type == 0) {
        // log2_max_pic_order_cnt_lsb_minus4.
        w.ue(2);
    } else if (s.poc_type == 1) {
        // delta_pic_order_always_zero_flag 0, offset_for_non_ref_pic,
        // offset_for_top_to_bottom_field 1, then a cycle of three reference-frame offsets.
        w.put(0, 1);
        w.se(s.poc_offset);
        w.se(1);
        w.ue(3);
        for (int32_t v : {5, -7, 9})
            w.se(v);
    }
    // One reference frame and no gaps in frame_num, then the size in macroblocks and map units,
    // each minus one.
    w.ue(1);
    w.put(0, 1);
    w.ue(s.width_mbs - 1);
    w.ue(s.height_map_units - 1);
    // Without frame_mbs_only a map unit is two macroblock rows, so 34 units make 1088 lines, and
    // mb_adaptive_frame_field_flag follows as 0.
    w.put(s.frame_mbs_only, 1);
    if (!s.frame_mbs_only)
        w.put(0, 1);
    // direct_8x8_inference_flag, then the cropping flag, which is set only when some crop entry is
    // non-zero.
    w.put(1, 1);
    bool crop = s.crop[0] || s.crop[1] || s.crop[2] || s.crop[3];
    w.put(crop, 1);
    if (crop)
        for (uint32_t c : s.crop)
            w.ue(c);
    w.put(0, 1);  // no VUI
    // Header byte 0x67: nal_ref_idc 3 and NAL type 7.
    return nal_unit({0x67}, w.rbsp());
}

// The defaults describe 1920 x 1088 luma samples with a conformance window trimming 4 units at the
// bottom, which the size parser is expected not to apply.
struct H265Sps {
    uint32_t sub_layers_minus1 = 0;
    uint32_t chroma = 1;
    uint32_t width = 1920;
    uint32_t height = 1088;
    bool window = true;
};

Bytes h265_sps(const H265Sps& s)
{
    BitWriter w;
    // sps_video_parameter_set_id, max_sub_layers_minus1 and temporal_id_nesting_flag, then profile
    // space and tier as three zero bits.
    w.put(0, 4);
    w.put(s.sub_layers_minus1, 3);
    w.put(1, 1);
    w.put(0, 3);
    w.put(1, 5);  // Main
    // General profile compatibility flags, four source flags, 44 constraint bits, and
    // general_level_idc 123, which h265_parser_parse reports back.
    w.put(0x60000000, 32);
    w.put(0x9, 4);
    w.put(0, 44);
    w.put(123, 8);
    // One profile_present and level_present flag pair per extra sub-layer.
    for (uint32_t i = 0; i < s.sub_layers_minus1; i++)
        w.put(i == 0 ? 3 : 0, 2);  // first sub-layer carries profile and level
    // Pads the flag pairs to eight with reserved 2-bit fields: one extra sub-layer writes 14 bits,
    // seven write 2.
    if (s.sub_layers_minus1 > 0 && s.sub_layers_minus1 < 8)
        w.put(0, 2 * (8 - s.sub_layers_minus1));
    if (s.sub_layers_minus1 > 0) {
        // The first sub-layer's profile, 88 bits written as 56 + 32, and its level.
        w.put(0x5A5A5A5A5A5A5A, 56);
        w.put(0xA5A5A5A5, 32);
        w.put(93, 8);
    }
    // SPS id 0, chroma_format_idc and, for 4:4:4 only, separate_colour_plane_flag.
    w.ue(0);
    w.ue(s.chroma);
    if (s.chroma == 3)
        w.put(0, 1);
    w.ue(s.width);
    w.ue(s.height);
    w.put(s.window, 1);
    // Conformance window offsets: left, right, top, bottom.
    if (s.window)
        for (uint32_t c : {0, 0, 0, 4})
            w.ue(c);
    // Bit depths minus 8.
    w.ue(0);
    w.ue(0);
    w.ue(4);  // log2_max_pic_order_cnt_lsb_minus4: more SPS follows in a real stream
    // Two-byte header 0x42 0x01: (0x42 >> 1) & 0x3F = 33 is the NAL type, with layer 0 and
    // temporal id plus one equal to 1.
    return nal_unit({0x42, 0x01}, w.rbsp());
}

// Fixed units placed around the SPS: an access unit delimiter, a PPS, and an IDR slice with a
// three-byte start code, so both start-code forms occur.
const Bytes kAud = {0, 0, 0, 1, 0x09, 0xF0};
const Bytes kPps = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
const Bytes kIdr = {0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33, 0xFF};

struct Size {
    int ret, w, h;
};

Size parse(int codec, const Bytes& b)
{
    // -7 is never a size, so failing cases can check that the outputs were left untouched.
    Size s{0, -7, -7};
    s.ret = avc_parse_video_size(codec, b.data(), static_cast<int>(b.size()), &s.w, &s.h);
    return s;
}

// Captures what the log receives at INFO and above while it is alive.
class LogCapture {
public:
    LogCapture()
    {
        // Named by process id so concurrent test binaries do not share a file. Numbering is off
        // and the level is INFO, so lines match the expected text and warnings are kept.
        path_ = fs::temp_directory_path() / ("bitstream_log_" + std::to_string(getpid()) + ".txt");
        log_set_numbered(false);
        log_set_level(LVL_INFO);
        log_open(path_.c_str());
    }
    ~LogCapture()
    {
        // Restores the ERROR level for later tests and removes the file.
        log_close();
        log_set_level(LVL_ERROR);
        fs::remove(path_);
    }
    std::string text()
    {
        // Closing flushes what was logged before the file is read, and reopening lets the capture
        // continue.
        log_close();
        std::ifstream in(path_);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        log_open(path_.c_str());
        return all;
    }

private:
    fs::path path_;
};

}  // namespace

TEST(Bitstream, H264SizeFromHandWrittenSps)
{
    struct Case { const char* name; H264Sps sps; Size want; };
    H264Sps base;
    H264Sps poc1 = base; poc1.poc_type = 1;
    // A large offset codes as a long run of zeros, so the SPS carries 00 00 03.
    H264Sps escaped = poc1; escaped.poc_offset = 1 << 28;
    H264Sps high = base; high.profile = 100; high.scaling = true;
    high.width_mbs = 80; high.height_map_units = 45; high.crop[3] = 0;
    H264Sps hi444 = high; hi444.profile = 244; hi444.chroma = 3;
    hi444.crop[1] = 3; hi444.crop[3] = 5;
    H264Sps hi422 = base; hi422.profile = 122; hi422.chroma = 2;
    H264Sps mono = base; mono.profile = 100; mono.chroma = 0; mono.crop[1] = 5;
    H264Sps fields = base; fields.poc_type = 2; fields.frame_mbs_only = 0;
    fields.height_map_units = 34; fields.crop[3] = 2;
    H264Sps overcrop = base; overcrop.crop[0] = 960;
    // Expected sizes: high is 80 x 45 macroblocks, 1280 x 720 with no crop. hi444 crops single
    // samples, giving 1280 - 3 and 720 - 5. hi422 crops two columns but one line per unit, so
    // bottom 4 leaves 1084. mono crops single samples, giving 1920 - 5 and 1084. fields doubles
    // map units to 1088 and crops four lines per unit, giving 1088 - 8. overcrop cuts 960 * 2 =
    // 1920 columns, leaving no width, and must fail.
    const Case cases[] = {
        {"poc type 0, bottom crop",       base,     {0, 1920, 1080}},
        {"poc type 1 with offset cycle",  poc1,     {0, 1920, 1080}},
        {"emulation prevention in SPS",   escaped,  {0, 1920, 1080}},
        {"scaling lists incl. 8x8",       high,     {0, 1280, 720}},
        {"4:4:4 crop unit 1, 12 lists",   hi444,    {0, 1277, 715}},
        {"4:2:2 crop unit 2x1",           hi422,    {0, 1920, 1084}},
        {"monochrome crop unit 1",        mono,     {0, 1915, 1084}},
        {"field coding crop unit 2x4",    fields,   {0, 1920, 1080}},
        {"crop wider than picture",       overcrop, {-1, -7, -7}},
    };
    for (const Case& c : cases) {
        Bytes sps = h264_sps(c.sps);
        // Guards the fixture: without an escape in the SPS, this case would not exercise
        // emulation-prevention removal.
        if (std::string(c.name) == "emulation prevention in SPS") {
            ASSERT_TRUE(contains(sps, {0, 0, 3})) << "fixture lost its escape";
        }
        // The AUD comes first, so the SPS must be found after another NAL unit.
        Size got = parse(VIDEO_CODEC_H264, concat({kAud, sps, kPps, kIdr}));
        EXPECT_EQ(c.want.ret, got.ret) << c.name;
        EXPECT_EQ(c.want.w, got.w) << c.name;
        EXPECT_EQ(c.want.h, got.h) << c.name;
    }
}

TEST(Bitstream, H264SpsFieldsAndShortPayload)
{
    H264Sps s;
    s.poc_type = 1;
    Bytes nal = h264_sps(s);
    H264_SPS_INFO info;
    // Skips the four-byte start code and the header byte, passing the payload alone.
    h264_sps_parse(nal.data() + 5, static_cast<int>(nal.size() - 5), &info);
    EXPECT_EQ(1920, info.width);
    EXPECT_EQ(1080, info.height);
    EXPECT_EQ(4, info.log2_max_frame_num);
    EXPECT_EQ(1, info.pic_order_cnt_type);
    EXPECT_EQ(7, info.nal_type);

    // Ends inside the frame numbering: no size can be read.
    h264_sps_parse(nal.data() + 5, 4, &info);
    EXPECT_EQ(16, info.width);
    EXPECT_EQ(16, info.height);
    // A null payload leaves the fallback size of 16, and a null info must return without writing.
    h264_sps_parse(nullptr, 10, &info);
    EXPECT_EQ(16, info.width);
    h264_sps_parse(nal.data(), 10, nullptr);
}

TEST(Bitstream, H265SizeIsTheCodedSize)
{
    struct Case { const char* name; std::vector<H265Sps> sets; Size want; const char* log; };
    H265Sps base;
    H265Sps sub1 = base; sub1.sub_layers_minus1 = 1;
    H265Sps sub6 = base; sub6.sub_layers_minus1 = 6;
    H265Sps sub7 = base; sub7.sub_layers_minus1 = 7;
    H265Sps chroma5 = base; chroma5.chroma = 5;
    H265Sps plain = base; plain.window = false; plain.width = 640; plain.height = 360;
    // sub7 exceeds six sub-layers and chroma5 is no valid chroma format; both are refused with a
    // log line. A refused SPS followed by a good one still yields the good one's size.
    const Case cases[] = {
        {"conformance window not applied", {base},       {0, 1920, 1088}, "H265 width[1920],height[1088]"},
        {"one sub-layer with level",       {sub1},       {0, 1920, 1088}, nullptr},
        {"six sub-layers",                 {sub6},       {0, 1920, 1088}, nullptr},
        {"no window",                      {plain},      {0, 640, 360},   nullptr},
        {"too many sub-layers",            {sub7},       {-1, -7, -7},    "h265_parser_parse, sps_max_sub_layers_minus1[7]>6!!!"},
        {"bad chroma format",              {chroma5},    {-1, -7, -7},    "h265_parser_parse, chroma_format_idc[5]!!!"},
        {"bad SPS then good SPS",          {sub7, plain}, {0, 640, 360},  nullptr},
    };
    // A VPS before and an IDR slice after the SPS; 0x26 gives type (0x26 >> 1) & 0x3F = 19.
    const Bytes vps = {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01, 0xFF};
    const Bytes idr = {0, 0, 0, 1, 0x26, 0x01, 0xAF, 0x10};
    for (const Case& c : cases) {
        // A new capture per case, so each log text holds only that case's lines.
        LogCapture log;
        Bytes au = vps;
        for (const H265Sps& s : c.sets)
            au = concat({au, h265_sps(s)});
        au = concat({au, idr});
        Size got = parse(VIDEO_CODEC_H265, au);
        EXPECT_EQ(c.want.ret, got.ret) << c.name;
        EXPECT_EQ(c.want.w, got.w) << c.name;
        EXPECT_EQ(c.want.h, got.h) << c.name;
        if (c.log != nullptr) {
            std::string text = log.text();
            EXPECT_NE(std::string::npos, text.find(c.log)) << c.name << ": " << text;
        }
    }
}

TEST(Bitstream, H265ParserLimitsAndFields)
{
    H265Sps s;
    Bytes nal = h265_sps(s);
    H265_SPS_INFO info;
    // Offset 6 skips the start code and the two-byte header.
    ASSERT_EQ(0, h265_parser_parse(nal.data() + 6, static_cast<int>(nal.size() - 6), &info));
    EXPECT_EQ(1u, info.general_profile_idc);
    EXPECT_EQ(123u, info.general_level_idc);
    EXPECT_EQ(1u, info.chroma_format_idc);
    EXPECT_EQ(1u, info.conformance_window_flag);
    EXPECT_EQ(4u, info.conf_win_bottom_offset);

    Bytes big = concat({Bytes(nal.begin() + 6, nal.end()), Bytes(600, 0x55)});
    // 513 bytes are refused even though the SPS itself fits, and 8 bytes end inside
    // profile_tier_level.
    EXPECT_EQ(-1, h265_parser_parse(big.data(), 513, &info));
    EXPECT_EQ(-1, h265_parser_parse(nal.data() + 6, 8, &info)) << "ends inside profile_tier_level";
    EXPECT_EQ(-1, h265_parser_parse(nullptr, 8, &info));
}

TEST(Bitstream, JpegAndMpeg4HeadersByHand)
{
    // SOI, an APP0 segment skipped by its length, then a baseline frame header carrying 640 x 480.
    const Bytes soi_app0_sof0 = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x4A, 0x46, 0xFF, 0xC0, 0x00,
                                 0x11, 0x08, 0x01, 0xE0, 0x02, 0x80, 0x03, 0x01, 0x22, 0x00};
    // Variants break the first marker, turn the frame header progressive, or cut the data inside
    // the frame header.
    Bytes no_marker = soi_app0_sof0;
    no_marker[0] = 0x00;
    Bytes progressive = soi_app0_sof0;
    progressive[9] = 0xC2;
    Bytes cut = Bytes(soi_app0_sof0.begin(), soi_app0_sof0.begin() + 16);
    // A segment length that points far beyond the buffer must not be followed.
    Bytes runaway = {0xFF, 0xD8, 0xFF, 0xE1, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0};

    struct Case { const char* name; int codec; Bytes data; Size want; };
    const Case cases[] = {
        {"baseline after APP0",   VIDEO_CODEC_JPEG, soi_app0_sof0, {0, 640, 480}},
        {"no marker at start",    VIDEO_CODEC_JPEG, no_marker,     {-1, -7, -7}},
        {"progressive frame",     VIDEO_CODEC_JPEG, progressive,   {-1, -7, -7}},
        {"frame header cut off",  VIDEO_CODEC_JPEG, cut,           {-1, -7, -7}},
        {"segment past the end",  VIDEO_CODEC_JPEG, runaway,       {-1, -7, -7}},
        {"unknown codec",         9,                soi_app0_sof0, {-1, -7, -7}},
        {"four bytes only",       VIDEO_CODEC_JPEG, {0xFF, 0xD8, 0xFF, 0xC0}, {-1, -7, -7}},
        {"no VOL start code",     VIDEO_CODEC_MP4,  {0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB6, 0x10}, {-1, -7, -7}},
    };
    for (const Case& c : cases) {
        Size got = parse(c.codec, c.data);
        EXPECT_EQ(c.want.ret, got.ret) << c.name;
        EXPECT_EQ(c.want.w, got.w) << c.name;
        EXPECT_EQ(c.want.h, got.h) << c.name;
    }
    int w = 0, h = 0;
    // Null data or a null width pointer fails.
    EXPECT_EQ(-1, avc_parse_video_size(VIDEO_CODEC_JPEG, nullptr, 20, &w, &h));
    EXPECT_EQ(-1, avc_parse_video_size(VIDEO_CODEC_JPEG, soi_app0_sof0.data(), 21, nullptr, &h));
}

TEST(Bitstream, Mpeg4VolVariants)
{
    struct Vol { bool identifier; uint32_t aspect; bool vbv; uint32_t shape; uint32_t resolution; bool fixed_rate; };
    // Builds the video object layer fields bit by bit. They are the random-access flag, object
    // type 1, an optional identifier with version and priority, and the aspect ratio, where 15
    // adds an explicit ratio. Control parameters, optional VBV fields, shape, time increment
    // resolution and an optional fixed increment follow, then width 352 and height 288 between
    // markers. put keeps only the low n bits of 0x5555 for each VBV field.
    auto build = [](const Vol& v) {
        BitWriter w;
        w.put(0, 1);
        w.put(1, 8);
        w.put(v.identifier, 1);
        if (v.identifier) {
            w.put(2, 4);
            w.put(1, 3);
        }
        w.put(v.aspect, 4);
        if (v.aspect == 15)
            w.put(0x0B0B, 16);
        w.put(1, 1);
        w.put(1, 2);
        w.put(1, 1);
        w.put(v.vbv, 1);
        if (v.vbv) {
            // bit rate, buffer size and occupancy halves with their markers
            for (int n : {15, 1, 15, 1, 15, 1, 3, 11, 1, 15, 1})
                w.put(n == 1 ? 1 : 0x5555, n);
        }
        w.put(v.shape, 2);
        if (v.shape == 3 && v.identifier)
            w.put(0, 4);
        w.put(1, 1);
        w.put(v.resolution, 16);
        w.put(1, 1);
        w.put(v.fixed_rate, 1);
        // The fixed increment takes as many bits as values below resolution need, at least one: 25
        // gives 5, 16 gives 4, and 1 gives 1.
        if (v.fixed_rate) {
            int n = 1;
            while ((1u << n) < v.resolution)
                n++;
            w.put(1, n);
        }
        w.put(1, 1);
        w.put(352, 13);
        w.put(1, 1);
        w.put(288, 13);
        w.put(1, 1);
        // Fixed start codes precede the layer header and another follows it, so the parser has to
        // search past them.
        Bytes out = {0, 0, 1, 0xB0, 0x01, 0, 0, 1, 0x00, 0, 0, 1, 0x21};
        Bytes rbsp = w.rbsp();
        out.insert(out.end(), rbsp.begin(), rbsp.end());
        return concat({out, {0, 0, 1, 0xB6, 0x10, 0x20}});
    };
    struct Case { const char* name; Vol vol; Size want; };
    // Rectangular shape parses; binary and grayscale shapes are refused.
    const Case cases[] = {
        {"plain",                       {false, 1, false, 0, 25, false},    {0, 352, 288}},
        {"identifier, extended PAR",    {true, 15, false, 0, 30000, true},  {0, 352, 288}},
        {"vbv parameters, fixed rate",  {false, 1, true, 0, 1, true},       {0, 352, 288}},
        {"fixed rate, power of two",    {false, 1, false, 0, 16, true},     {0, 352, 288}},
        {"binary shape",                {false, 1, false, 1, 25, false},    {-1, -7, -7}},
        {"grayscale shape",             {true, 1, false, 3, 25, false},     {-1, -7, -7}},
    };
    for (const Case& c : cases) {
        Size got = parse(VIDEO_CODEC_MP4, build(c.vol));
        EXPECT_EQ(c.want.ret, got.ret) << c.name;
        EXPECT_EQ(c.want.w, got.w) << c.name;
        EXPECT_EQ(c.want.h, got.h) << c.name;
    }
}

TEST(Bitstream, StartCodesAndNalTypes)
{
    // Layout: one stray byte, then a three-byte code at 1, a four-byte code at 6 and a three-byte
    // code at 12, for 17 bytes in all.
    const Bytes stream = {0x11, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88};
    const uint8_t* b = stream.data();
    const uint8_t* e = b + stream.size();
    EXPECT_EQ(b + 1, avc_find_startcode(b, e));
    EXPECT_EQ(b + 6, avc_find_startcode(b + 2, e)) << "four-byte code reported from its first zero";
    EXPECT_EQ(b + 7, avc_find_startcode(b + 7, e)) << "the tail of a four-byte code is a start code";
    EXPECT_EQ(b + 12, avc_find_startcode(b + 10, e));
    EXPECT_EQ(e, avc_find_startcode(b + 14, e));
    EXPECT_EQ(e, avc_find_startcode(e, e));

    // nal_len counts the start code too: the unit at 6 runs over its four-byte code and two
    // following bytes up to 12.
    struct Unit { int offset, sc_len, nal_len, next; };
    // The walk covers every byte: a leading fragment without start code first.
    const Unit units[] = {{0, 0, 1, 1}, {1, 3, 5, 6}, {6, 4, 6, 12}, {12, 3, 5, 17}};
    for (const Unit& u : units) {
        int sc = -1, nl = -1;
        const uint8_t* next = avc_next_nal(b + u.offset, static_cast<int>(stream.size()) - u.offset, &sc, &nl);
        EXPECT_EQ(u.sc_len, sc) << "unit at " << u.offset;
        EXPECT_EQ(u.nal_len, nl) << "unit at " << u.offset;
        EXPECT_EQ(b + u.next, next) << "unit at " << u.offset;
    }
    int sc = -1, nl = -1;
    const Bytes bare = {0x67, 0x42, 0x00, 0x1E};
    // Without any start code, the whole buffer is one unit and no next unit is returned.
    EXPECT_EQ(nullptr, avc_next_nal(bare.data(), 4, &sc, &nl));
    EXPECT_EQ(4, nl);

    // Types are the low five bits of the header byte for H.264 and bits 1 to 6 for H.265: 0x65
    // gives 5, and (0x65 >> 1) & 0x3F = 50. A header is read with or without a start code. A start
    // code with nothing after it gives 0, and 00 00 02 is no start code, so its first zero is read
    // as the header.
    struct TypeCase { Bytes data; int avc, hevc; };
    const TypeCase types[] = {
        {{0, 0, 0, 1, 0x65, 0x88}, 5, 50},
        {{0x67, 0x42}, 7, 51},
        {{0, 0, 1, 0x40, 0x01}, 0, 32},
        {{0, 0, 1, 0x42}, 2, 33},
        {{0, 0, 0, 1}, 0, 0},
        {{0, 0, 2, 0x65}, 0, 0},
        {{}, 0, 0},
    };
    for (const TypeCase& t : types) {
        int len = static_cast<int>(t.data.size());
        EXPECT_EQ(t.avc, avc_nal_type(t.data.data(), len)) << "length " << len;
        EXPECT_EQ(t.hevc, hevc_nal_type(t.data.data(), len)) << "length " << len;
    }
    EXPECT_EQ(0, avc_nal_type(nullptr, 5));
}

TEST(Bitstream, EmulationPreventionRemoval)
{
    // avc_remove_ep_bytes drops a 03 that follows two zeros. hevc_nal_to_rbsp does the same but
    // also stops at a following start code. A 03 after a single zero is kept, as in the third
    // case.
    struct Case { Bytes in; Bytes ep_out; Bytes rbsp_out; };
    const Case cases[] = {
        {{0, 0, 3, 1}, {0, 0, 1}, {0, 0, 1}},
        {{0x42, 0, 0, 3, 0, 0, 3, 2, 9}, {0x42, 0, 0, 0, 0, 2, 9}, {0x42, 0, 0, 0, 0, 2, 9}},
        {{0, 3, 0, 0, 0, 3}, {0, 3, 0, 0, 0}, {0, 3, 0, 0, 0}},
        // The rbsp copy stops at a following start code, 00 00 02 included.
        {{0x42, 0x01, 0, 0, 1, 0x44}, {0x42, 0x01, 0, 0, 1, 0x44}, {0x42, 0x01}},
        {{0x42, 0, 0, 2, 0x44}, {0x42, 0, 0, 2, 0x44}, {0x42}},
    };
    for (const Case& c : cases) {
        uint8_t out[32];
        int n = avc_remove_ep_bytes(out, sizeof(out), c.in.data(), static_cast<int>(c.in.size()));
        EXPECT_EQ(c.ep_out, Bytes(out, out + n));
        n = hevc_nal_to_rbsp(c.in.data(), static_cast<int>(c.in.size()), out);
        EXPECT_EQ(c.rbsp_out, Bytes(out, out + n));
    }
    uint8_t small[3] = {9, 9, 9};
    const Bytes in = {1, 2, 3, 4, 5};
    EXPECT_EQ(2, avc_remove_ep_bytes(small, 3, in.data(), 5)) << "keeps the last byte of dst free";
    EXPECT_EQ(9, small[2]);
    EXPECT_EQ(0, avc_remove_ep_bytes(nullptr, 3, in.data(), 5));
}

TEST(Bitstream, ParamSetsAndPictureDetection)
{
    const Bytes sps = h264_sps(H264Sps{});
    H264Sps other;
    other.poc_type = 2;
    const Bytes sps2 = h264_sps(other);
    AVC_PARAM_SETS sets{};
    // An AUD alone yields no sets.
    EXPECT_EQ(0, avc_get_param_sets(kAud.data(), static_cast<int>(kAud.size()), VIDEO_CODEC_H264, &sets));
    Bytes au = concat({kAud, sps, sps2, kPps, kIdr});
    // With two SPS in one unit, the first fills the slot and the second is not stored.
    EXPECT_EQ(1, avc_get_param_sets(au.data(), static_cast<int>(au.size()), VIDEO_CODEC_H264, &sets));
    EXPECT_EQ(sps, Bytes(sets.sps, sets.sps + sets.sps_len)) << "the first SPS is kept";
    EXPECT_EQ(kPps, Bytes(sets.pps, sets.pps + sets.pps_len));
    EXPECT_EQ(0, sets.vps_len);

    AVC_PARAM_SETS big{};
    // An SPS of 605 bytes is not stored, and the call reports 0.
    Bytes huge_sps = concat({{0, 0, 0, 1, 0x67}, Bytes(600, 0x11)});
    au = concat({huge_sps, kPps});
    EXPECT_EQ(0, avc_get_param_sets(au.data(), static_cast<int>(au.size()), VIDEO_CODEC_H264, &big));
    EXPECT_EQ(0, big.sps_len);

    const Bytes vps = {0, 0, 0, 1, 0x40, 0x01, 0x0C};
    const Bytes hsps = h265_sps(H265Sps{});
    const Bytes hpps = {0, 0, 1, 0x44, 0x01, 0xC1};
    AVC_PARAM_SETS hsets{};
    au = concat({vps, hsps});
    // VPS and SPS without a PPS report 0, but the slots keep them, so a later call with only the
    // PPS completes the set.
    EXPECT_EQ(0, avc_get_param_sets(au.data(), static_cast<int>(au.size()), VIDEO_CODEC_H265, &hsets));
    EXPECT_EQ(1, avc_get_param_sets(hpps.data(), static_cast<int>(hpps.size()), VIDEO_CODEC_H265, &hsets))
        << "slots fill across calls";
    EXPECT_EQ(vps, Bytes(hsets.vps, hsets.vps + hsets.vps_len));
    EXPECT_EQ(hpps, Bytes(hsets.pps, hsets.pps + hsets.pps_len));
    // Codecs other than H.264 and H.265 report 0.
    EXPECT_EQ(0, avc_get_param_sets(vps.data(), static_cast<int>(vps.size()), VIDEO_CODEC_MP4, &hsets));

    struct Case { const char* name; int codec; Bytes data; int want; };
    // For H.265, 0x00 gives type 0 and 0x2A gives 21, both pictures; 0x40 (32) and 0x48 (36) are
    // not. A start code at the end with no header byte gives 0.
    const Case cases[] = {
        {"H.264 IDR after parameter sets", VIDEO_CODEC_H264, concat({kAud, sps, kPps, kIdr}), 1},
        {"H.264 non-IDR slice",            VIDEO_CODEC_H264, {0, 0, 1, 0x41, 0x9A}, 1},
        {"H.264 parameter sets only",      VIDEO_CODEC_H264, concat({sps, kPps}), 0},
        {"H.265 trailing picture type 0",  VIDEO_CODEC_H265, {0, 0, 1, 0x00, 0x01, 0xD0}, 1},
        {"H.265 CRA",                      VIDEO_CODEC_H265, {0, 0, 1, 0x2A, 0x01, 0xAF}, 1},
        {"H.265 VPS and end of sequence",  VIDEO_CODEC_H265, concat({vps, {0, 0, 1, 0x48, 0x01}}), 0},
        {"start code without header",      VIDEO_CODEC_H265, {0x40, 0, 0, 0, 1}, 0},
        {"other codec",                    VIDEO_CODEC_MP4,  {0, 0, 1, 0x41, 0x9A}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, avc_has_picture(c.data.data(), static_cast<int>(c.data.size()), c.codec)) << c.name;
}

// Streams made by the ffmpeg binary: the sizes must agree with what the
// encoders were asked for (H.265 reports the coded size, padded to 8).
class BitstreamEncoded : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // mkdtemp replaces the X's with a unique suffix and creates the directory.
        char tmpl[] = "/tmp/bitstream_test_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    static Bytes encode(const std::string& size, const std::string& args, const std::string& file)
    {
        fs::path out = dir_ / file;
        // A lavfi test source of 0.12 s at 25 frames a second gives three frames. -nostdin keeps
        // ffmpeg from reading the terminal, and the output path is single-quoted for the shell.
        std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=" + size +
                          ":rate=25 -t 0.12 " + args + " '" + out.string() + "'";
        // A failing command yields an empty buffer, which the caller's size assertion reports.
        if (std::system(cmd.c_str()) != 0)
            return {};
        std::ifstream in(out, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    static fs::path dir_;
};
fs::path BitstreamEncoded::dir_;

TEST_F(BitstreamEncoded, SizesMatchTheEncoder)
{
    struct Case { int codec; const char* size; const char* args; int w, h; };
    // H.265 expects the coded size, so 322 x 198 pads to 328 x 200, the next multiples of 8. The
    // other codecs report the requested size, odd widths and the interlaced clip included.
    const Case cases[] = {
        {VIDEO_CODEC_H264, "320x240", "-pix_fmt yuv420p -c:v libx264 -f h264", 320, 240},
        {VIDEO_CODEC_H264, "322x198", "-pix_fmt yuv420p -c:v libx264 -f h264", 322, 198},
        {VIDEO_CODEC_H264, "322x198", "-pix_fmt yuv422p -c:v libx264 -f h264", 322, 198},
        {VIDEO_CODEC_H264, "322x198", "-pix_fmt yuv444p -c:v libx264 -f h264", 322, 198},
        {VIDEO_CODEC_H264, "322x198", "-pix_fmt gray -c:v libx264 -f h264", 322, 198},
        {VIDEO_CODEC_H264, "320x232", "-pix_fmt yuv420p -c:v libx264 -flags +ildct+ilme -x264-params interlaced=1 -f h264", 320, 232},
        {VIDEO_CODEC_H265, "320x240", "-pix_fmt yuv420p -c:v libx265 -x265-params log-level=none -f hevc", 320, 240},
        {VIDEO_CODEC_H265, "322x198", "-pix_fmt yuv420p -c:v libx265 -x265-params log-level=none -f hevc", 328, 200},
        {VIDEO_CODEC_MP4,  "320x240", "-c:v mpeg4 -f m4v", 320, 240},
        {VIDEO_CODEC_MP4,  "322x198", "-c:v mpeg4 -f m4v", 322, 198},
        {VIDEO_CODEC_JPEG, "322x198", "-pix_fmt yuvj420p -c:v mjpeg -f mjpeg", 322, 198},
        {VIDEO_CODEC_JPEG, "320x240", "-pix_fmt yuvj422p -c:v mjpeg -f mjpeg", 320, 240},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string label = std::string(c.size) + " " + c.args;
        Bytes data = encode(c.size, c.args, "clip" + std::to_string(n++));
        ASSERT_GT(data.size(), 100u) << "ffmpeg failed: " << label;
        Size got = parse(c.codec, data);
        EXPECT_EQ(0, got.ret) << label;
        EXPECT_EQ(c.w, got.w) << label;
        EXPECT_EQ(c.h, got.h) << label;
        // For H.264 and H.265 the parameter sets are collected and the VPS and SPS alone are
        // parsed again, so the width must come from them too.
        if (c.codec == VIDEO_CODEC_H264 || c.codec == VIDEO_CODEC_H265) {
            AVC_PARAM_SETS sets{};
            EXPECT_EQ(1, avc_get_param_sets(data.data(), static_cast<int>(data.size()), c.codec, &sets)) << label;
            EXPECT_EQ(1, avc_has_picture(data.data(), static_cast<int>(data.size()), c.codec)) << label;
            // The parameter sets alone carry the size too, as decoders receive them.
            Bytes head = concat({Bytes(sets.vps, sets.vps + sets.vps_len), Bytes(sets.sps, sets.sps + sets.sps_len)});
            Size from_sets = parse(c.codec, head);
            EXPECT_EQ(c.w, from_sets.w) << label;
        }
    }
}
