/*
 * Reads compressed video byte streams without decoding them: it splits Annex B buffers into NAL
 * units, strips emulation-prevention bytes, collects parameter sets, detects picture units and
 * extracts the picture size from H.264 and H.265 SPS units, JPEG frame headers and MPEG-4 Part 2
 * layer headers. Unit walking goes through walk_nals, which calls avc_next_nal repeatedly and
 * hands each unit, start code included, to a visitor lambda that can stop the walk. SPS parsing
 * copies the payload into a fixed stack buffer without emulation-prevention bytes, then reads it
 * with BitReader. avc_parse_video_size dispatches on the codec to one size reader per format, all
 * of which report through store_size.
 */
#include "base/bitstream.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>

#include "base/log.h"
#include "base/media_format.h"

namespace {

// MSB-first reader of Exp-Golomb coded headers. Reads past the end yield 0
// and mark the reader failed, so a parser checks once after its last read.
class BitReader {
public:
    BitReader(const uint8_t* data, size_t size) : data_(data), size_bits_(size * 8) {}

    uint32_t bit()
    {
        if (pos_ >= size_bits_) {
            failed_ = true;
            return 0;
        }
        // Bit 0 of the stream is the MSB of data_[0]: pos_ 10 reads bit 5 of data_[1].
        uint32_t b = (data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1;
        pos_++;
        return b;
    }

    // Packs n bits MSB-first, so n must be at most 32; n of 0 returns 0, which ue relies on for
    // the one-bit code 1.
    uint32_t bits(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; i++)
            v = (v << 1) | bit();
        return v;
    }

    void skip(size_t n)
    {
        // pos_ never exceeds size_bits_, so the subtraction cannot wrap; an overlong skip parks at
        // the end and fails as a read would.
        if (n > size_bits_ - pos_) {
            pos_ = size_bits_;
            failed_ = true;
        } else {
            pos_ += n;
        }
    }

    // Codes longer than 32 bits do not fit and count as a failed read.
    uint32_t ue()
    {
        int zeros = 0;
        while (bit() == 0) {
            // A 0 returned after the end is not a coded zero, hence the failed_ test before
            // counting it.
            if (failed_ || ++zeros > 31) {
                failed_ = true;
                return 0;
            }
        }
        // The value is 2^zeros - 1 plus the zeros bits after the 1, computed in 64 bits: code
        // 00111 has 2 zeros and suffix 3, giving 4 - 1 + 3 = 6.
        return static_cast<uint32_t>((1ull << zeros) - 1 + bits(zeros));
    }

    int32_t se()
    {
        int64_t k = ue();
        // Odd k gives (k+1)/2 and even k gives -k/2, so ue values 1, 2, 3, 4 become 1, -1, 2, -2.
        return static_cast<int32_t>(k & 1 ? (k + 1) / 2 : -(k / 2));
    }

    bool failed() const { return failed_; }

private:
    const uint8_t* data_;
    size_t size_bits_;
    size_t pos_ = 0;
    // Sticky: no later read clears it.
    bool failed_ = false;
};

// Bounds both the accepted H.265 SPS payload and its RBSP stack buffer, because hevc_nal_to_rbsp
// can write len bytes.
constexpr int kH265SourceMax = 512;
// Room for an SPS with every scaling list coded at full length.
constexpr int kH264SpsMax = 2048;
// Sizes outside this range are no usable header.
constexpr int kMaxDimension = 65535;

constexpr uint8_t kJpegSoi = 0xD8;
constexpr uint8_t kJpegSof0 = 0xC0;

enum {
    H264_NAL_SLICE = 1,
    H264_NAL_IDR = 5,
    H264_NAL_SPS = 7,
    H264_NAL_PPS = 8,
    // avc_has_picture counts every H.265 type up to this value as picture data.
    H265_NAL_LAST_VCL = 21,
    H265_NAL_VPS = 32,
    H265_NAL_SPS = 33,
    H265_NAL_PPS = 34,
};

// Saturates 64-bit intermediates into int fields instead of wrapping.
int clamp_int(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

int be16(const uint8_t* p) { return (p[0] << 8) | p[1]; }

// Position of the next 00 00 01 in [start, end), or end.
const uint8_t* find_prefix(const uint8_t* start, const uint8_t* end)
{
    const uint8_t* p = start;
    while (end - p >= 3) {
        // A byte above 1 at p[2] rules out a prefix at p, p+1 and p+2, so three bytes are skipped;
        // a nonzero p[1] rules out p and p+1.
        if (p[2] > 1)
            p += 3;
        else if (p[1] != 0)
            p += 2;
        else if (p[0] != 0 || p[2] != 1)
            p++;
        else
            return p;
    }
    return end;
}

// The NAL header byte of a unit given with or without a leading start code.
const uint8_t* nal_header(const uint8_t* buf, int len)
{
    if (buf == nullptr || len <= 0)
        return nullptr;
    if (buf[0] != 0)
        return buf;
    // len > 4 ensures the header byte after a four-byte code exists; other leading zeros yield
    // null, which callers read as type 0.
    if (len > 4 && buf[1] == 0 && buf[2] == 0 && buf[3] == 1)
        return buf + 4;
    if (len > 3 && buf[1] == 0 && buf[2] == 1)
        return buf + 3;
    return nullptr;
}

// Calls visit(unit, start-code length, unit length) for each unit of an
// Annex B buffer until visit returns false.
template <typename Visit>
void walk_nals(const uint8_t* buf, int len, Visit visit)
{
    while (len > 0) {
        int sc_len = 0, nal_len = 0;
        const uint8_t* next = avc_next_nal(buf, len, &sc_len, &nal_len);
        // next is null only when the buffer holds no start code; when the last unit runs to the
        // end, next is buf + len and len drops to 0.
        if (!visit(buf, sc_len, nal_len) || next == nullptr)
            return;
        len -= nal_len;
        buf = next;
    }
}

int unit_type(int codec, const uint8_t* unit, int len)
{
    return codec == VIDEO_CODEC_H265 ? hevc_nal_type(unit, len) : avc_nal_type(unit, len);
}

bool h264_has_chroma_info(uint32_t profile_idc)
{
    // Only these profile_idc values code chroma format, bit depths and scaling matrices; for any
    // other, h264_sps_parse keeps 4:2:0 without separate planes.
    constexpr uint32_t kProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    return std::find(std::begin(kProfiles), std::end(kProfiles), profile_idc) != std::end(kProfiles);
}

void h264_skip_scaling_list(BitReader& r, int size)
{
    int64_t last = 8, next = 8;
    for (int j = 0; j < size && next != 0 && !r.failed(); j++) {
        // The double modulo keeps the sum in 0..255 even for negative deltas: last 8 and delta -10
        // give 254. A result of 0 ends the list.
        next = ((last + r.se()) % 256 + 256) % 256;
        if (next != 0)
            last = next;
    }
}

// Crop units from chroma sampling and field coding, as the standard derives them.
void h264_crop_units(uint32_t chroma_format_idc, uint32_t separate_planes, uint32_t frame_mbs_only,
                     int* unit_x, int* unit_y)
{
    // 4:2:0 frame coding gives 2 x 2 units; field coding (frame_mbs_only 0) doubles the vertical
    // one.
    int sub_w = 2, sub_h = 2;
    if (chroma_format_idc == 0 || chroma_format_idc == 3 || separate_planes) {
        sub_w = 1;
        sub_h = 1;
    } else if (chroma_format_idc == 2) {
        sub_h = 1;
    }
    *unit_x = sub_w;
    *unit_y = sub_h * (2 - static_cast<int>(frame_mbs_only));
}

void h265_skip_profile_tier_level(BitReader& r, uint32_t max_sub_layers_minus1, H265_SPS_INFO* sps)
{
    r.skip(3);  // profile space, tier
    sps->general_profile_idc = r.bits(5);
    r.skip(32 + 4 + 43 + 1);  // compatibility, source and constraint flags
    sps->general_level_idc = r.bits(8);
    bool profile_present[8] = {};
    bool level_present[8] = {};
    // The flag arrays hold 8 entries, so callers must keep max_sub_layers_minus1 at 6 or below, as
    // h265_parser_parse checks first.
    for (uint32_t i = 0; i < max_sub_layers_minus1; i++) {
        profile_present[i] = r.bit();
        level_present[i] = r.bit();
    }
    // Eight flag pairs are always coded: with max_sub_layers_minus1 2, two pairs are read and 2 *
    // 6 = 12 reserved bits skipped.
    if (max_sub_layers_minus1 > 0)
        r.skip(2 * (8 - max_sub_layers_minus1));
    for (uint32_t i = 0; i < max_sub_layers_minus1; i++) {
        if (profile_present[i])
            r.skip(88);
        if (level_present[i])
            r.skip(8);
    }
}

int store_size(const char* codec_name, int64_t w, int64_t h, int* width, int* height)
{
    // Rejected sizes leave the caller's outputs unchanged.
    if (w <= 0 || h <= 0 || w > kMaxDimension || h > kMaxDimension)
        return -1;
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    log_printf(LVL_INFO, "%s, %s width[%d],height[%d]\r\n", "avc_parse_video_size", codec_name, *width,
               *height);
    return 0;
}

int h264_video_size(const uint8_t* buf, int len, int* width, int* height)
{
    int ret = -1;
    walk_nals(buf, len, [&](const uint8_t* unit, int sc_len, int nal_len) {
        // The first SPS decides the result, even a rejected one.
        if (avc_nal_type(unit, nal_len) != H264_NAL_SPS || nal_len <= sc_len + 1)
            return true;
        H264_SPS_INFO sps;
        // Skips the start code and one-byte NAL header; an SPS that ends before its size fields
        // keeps the 16 x 16 defaults, which store_size accepts.
        h264_sps_parse(unit + sc_len + 1, nal_len - sc_len - 1, &sps);
        ret = store_size("H264", sps.width, sps.height, width, height);
        return false;
    });
    return ret;
}

int h265_video_size(const uint8_t* buf, int len, int* width, int* height)
{
    int ret = -1;
    walk_nals(buf, len, [&](const uint8_t* unit, int sc_len, int nal_len) {
        // Unlike H.264, an SPS that fails to parse or gives an unusable size lets the walk go on
        // to the next SPS.
        if (hevc_nal_type(unit, nal_len) != H265_NAL_SPS || nal_len <= sc_len + 2)
            return true;
        H265_SPS_INFO sps;
        if (h265_parser_parse(unit + sc_len + 2, nal_len - sc_len - 2, &sps) != 0)
            return true;
        ret = store_size("H265", sps.pic_width_in_luma_samples, sps.pic_height_in_luma_samples, width,
                         height);
        return ret != 0;
    });
    return ret;
}

// Walks marker segments from the start of the buffer to the baseline frame header.
int jpeg_video_size(const uint8_t* buf, int len, int* width, int* height)
{
    int pos = 0;
    // pos below len - 8 keeps the width bytes at pos + 7 and pos + 8 in range.
    while (pos < len - 8) {
        if (buf[pos] != 0xFF)
            return -1;
        uint8_t marker = buf[pos + 1];
        if (marker == kJpegSoi)
            pos += 2;
        else if (marker == kJpegSof0)
            return store_size("MJPEG", be16(buf + pos + 7), be16(buf + pos + 5), width, height);
        else
            pos += be16(buf + pos + 2) + 2;
    }
    return -1;
}

// Reads video_object_layer() up to the picture size of a rectangular layer.
int mpeg4_video_size(const uint8_t* buf, int len, int* width, int* height)
{
    const uint8_t* end = buf + len;
    const uint8_t* p = find_prefix(buf, end);
    // Only a prefix followed by a byte in 0x20..0x2F is taken as the layer header.
    while (p != end && (end - p < 4 || p[3] < 0x20 || p[3] > 0x2F))
        p = find_prefix(p + 3, end);
    if (p == end)
        return -1;
    const uint8_t* header = p + 4;
    BitReader r(header, avc_find_startcode(header, end) - header);

    r.skip(1 + 8);  // random_accessible_vol, video_object_type_indication
    uint32_t verid = 1;
    if (r.bit()) {  // is_object_layer_identifier
        verid = r.bits(4);
        r.skip(3);
    }
    if (r.bits(4) == 15)  // aspect_ratio_info: extended PAR
        r.skip(16);
    if (r.bit()) {  // vol_control_parameters
        r.skip(2 + 1);  // chroma_format, low_delay
        if (r.bit())    // vbv_parameters with their markers
            r.skip(15 + 1 + 15 + 1 + 15 + 1 + 3 + 11 + 1 + 15 + 1);
    }
    constexpr uint32_t kRectangular = 0, kGrayscale = 3;
    uint32_t shape = r.bits(2);
    if (shape == kGrayscale && verid != 1)
        r.skip(4);
    r.skip(1);
    uint32_t resolution = r.bits(16);
    r.skip(1);
    if (r.bit()) {  // fixed_vop_rate
        int increment_bits = 1;
        // The increment takes enough bits to count to resolution, from 1 up to 16: resolution 30
        // gives 5 bits, since 32 is the first power not below 30.
        while (increment_bits < 16 && (1u << increment_bits) < resolution)
            increment_bits++;
        r.skip(increment_bits);
    }
    if (shape != kRectangular)
        return -1;
    r.skip(1);
    uint32_t w = r.bits(13);
    r.skip(1);
    uint32_t h = r.bits(13);
    if (r.failed())
        return -1;
    return store_size("MPEG4", w, h, width, height);
}

}  // namespace

int avc_parse_video_size(int codec, const uint8_t* buf, int len, int* width, int* height)
{
    // The size readers rely on this check for non-null pointers.
    if (buf == nullptr || len <= 4 || width == nullptr || height == nullptr)
        return -1;
    switch (codec) {
    case VIDEO_CODEC_H264:
        return h264_video_size(buf, len, width, height);
    case VIDEO_CODEC_H265:
        return h265_video_size(buf, len, width, height);
    case VIDEO_CODEC_JPEG:
        return jpeg_video_size(buf, len, width, height);
    case VIDEO_CODEC_MP4:
        return mpeg4_video_size(buf, len, width, height);
    default:
        return -1;
    }
}

void h264_sps_parse(const uint8_t* buf, int len, H264_SPS_INFO* sps)
{
    if (sps == nullptr)
        return;
    *sps = H264_SPS_INFO{16, 16, H264_NAL_SPS, 4, 0};
    if (buf == nullptr || len <= 0)
        return;
    uint8_t rbsp[kH264SpsMax];
    // At most 2047 payload bytes are kept; later bytes are not read.
    BitReader r(rbsp, avc_remove_ep_bytes(rbsp, sizeof(rbsp), buf, len));

    uint32_t profile_idc = r.bits(8);
    r.skip(8 + 8);  // constraint flags, level_idc
    r.ue();         // seq_parameter_set_id
    uint32_t chroma_format_idc = 1, separate_planes = 0;
    if (h264_has_chroma_info(profile_idc)) {
        chroma_format_idc = r.ue();
        if (chroma_format_idc == 3)
            separate_planes = r.bit();
        r.ue();  // bit_depth_luma_minus8
        r.ue();  // bit_depth_chroma_minus8
        r.bit(); // qpprime_y_zero_transform_bypass_flag
        if (r.bit()) {  // seq_scaling_matrix_present_flag
            int lists = chroma_format_idc == 3 ? 12 : 8;
            for (int i = 0; i < lists; i++) {
                if (r.bit())
                    h264_skip_scaling_list(r, i < 6 ? 16 : 64);
            }
        }
    }
    sps->log2_max_frame_num = clamp_int(int64_t{r.ue()} + 4);
    uint32_t poc_type = r.ue();
    sps->pic_order_cnt_type = clamp_int(poc_type);
    if (poc_type == 0) {
        r.ue();  // log2_max_pic_order_cnt_lsb_minus4
    } else if (poc_type == 1) {
        r.bit();  // delta_pic_order_always_zero_flag
        r.se();   // offset_for_non_ref_pic
        r.se();   // offset_for_top_to_bottom_field
        uint32_t cycle = r.ue();
        // The failed() test ends the loop when a count was read past the end.
        for (uint32_t i = 0; i < cycle && !r.failed(); i++)
            r.se();
    }
    r.ue();   // max_num_ref_frames
    r.bit();  // gaps_in_frame_num_value_allowed_flag
    uint32_t width_mbs_minus1 = r.ue();
    uint32_t height_map_units_minus1 = r.ue();
    // Returning here keeps the 16 x 16 size, while frame_num and POC fields already stored remain.
    if (r.failed())
        return;
    uint32_t frame_mbs_only = r.bit();
    if (!frame_mbs_only)
        r.bit();  // mb_adaptive_frame_field_flag
    r.bit();      // direct_8x8_inference_flag
    int64_t crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
    if (r.bit()) {
        crop_left = r.ue();
        crop_right = r.ue();
        crop_top = r.ue();
        crop_bottom = r.ue();
    }
    int unit_x = 0, unit_y = 0;
    h264_crop_units(chroma_format_idc, separate_planes, frame_mbs_only, &unit_x, &unit_y);
    // For 1080p: (119 + 1) * 16 = 1920; height (2 - 1) * (67 + 1) * 16 = 1088, less unit_y 2 *
    // crop_bottom 4, gives 1080.
    sps->width = clamp_int((int64_t{width_mbs_minus1} + 1) * 16 - unit_x * (crop_left + crop_right));
    sps->height = clamp_int((2 - int64_t{frame_mbs_only}) * (int64_t{height_map_units_minus1} + 1) * 16 -
                            unit_y * (crop_top + crop_bottom));
}

int h265_parser_parse(const uint8_t* buf, int len, H265_SPS_INFO* sps)
{
    if (buf == nullptr || sps == nullptr || len <= 0 || len > kH265SourceMax)
        return -1;
    *sps = H265_SPS_INFO{};
    uint8_t rbsp[kH265SourceMax];
    BitReader r(rbsp, hevc_nal_to_rbsp(buf, len, rbsp));

    r.skip(4);  // sps_video_parameter_set_id
    sps->sps_max_sub_layers_minus1 = r.bits(3);
    if (sps->sps_max_sub_layers_minus1 > 6) {
        log_printf(LVL_ERROR, "%s, sps_max_sub_layers_minus1[%d]>6!!!\r\n", "h265_parser_parse",
                   static_cast<int>(sps->sps_max_sub_layers_minus1));
        return -1;
    }
    r.skip(1);  // sps_temporal_id_nesting_flag
    h265_skip_profile_tier_level(r, sps->sps_max_sub_layers_minus1, sps);
    sps->sps_seq_parameter_set_id = r.ue();
    sps->chroma_format_idc = r.ue();
    if (sps->chroma_format_idc > 3) {
        log_printf(LVL_ERROR, "%s, chroma_format_idc[%d]!!!\r\n", "h265_parser_parse",
                   static_cast<int>(sps->chroma_format_idc));
        return -1;
    }
    if (sps->chroma_format_idc == 3)
        sps->separate_colour_plane_flag = r.bit();
    sps->pic_width_in_luma_samples = r.ue();
    sps->pic_height_in_luma_samples = r.ue();
    sps->conformance_window_flag = r.bit();
    if (sps->conformance_window_flag) {
        sps->conf_win_left_offset = r.ue();
        sps->conf_win_right_offset = r.ue();
        sps->conf_win_top_offset = r.ue();
        sps->conf_win_bottom_offset = r.ue();
    }
    sps->bit_depth_luma_minus8 = r.ue();
    sps->bit_depth_chroma_minus8 = r.ue();
    return r.failed() ? -1 : 0;
}

const uint8_t* avc_find_startcode(const uint8_t* start, const uint8_t* end)
{
    if (start == nullptr || end == nullptr || end <= start)
        return end;
    const uint8_t* p = find_prefix(start, end);
    // A zero before 00 00 01 makes a four-byte code; p > start keeps p[-1] inside the range.
    if (p != end && p > start && p[-1] == 0)
        return p - 1;
    return p;
}

const uint8_t* avc_next_nal(const uint8_t* buf, int len, int* sc_len, int* nal_len)
{
    int sc = 0;
    int nal = len > 0 ? len : 0;
    const uint8_t* next = nullptr;
    if (buf != nullptr && len > 0) {
        const uint8_t* end = buf + len;
        const uint8_t* first = avc_find_startcode(buf, end);
        if (first == buf) {
            // The third byte is 1 in the three-byte form and 0 in the four-byte one.
            sc = buf[2] == 1 ? 3 : 4;
            next = avc_find_startcode(buf + sc, end);
        } else if (first != end) {
            next = first;
        }
        if (next != nullptr)
            nal = static_cast<int>(next - buf);
    }
    if (sc_len != nullptr)
        *sc_len = sc;
    if (nal_len != nullptr)
        *nal_len = nal;
    return next;
}

int avc_nal_type(const uint8_t* buf, int len)
{
    const uint8_t* header = nal_header(buf, len);
    return header != nullptr ? header[0] & 0x1F : 0;
}

int hevc_nal_type(const uint8_t* buf, int len)
{
    const uint8_t* header = nal_header(buf, len);
    // The type is bits 1 to 6 of the first header byte: 0x42 gives 33, the SPS type.
    return header != nullptr ? (header[0] >> 1) & 0x3F : 0;
}

int avc_remove_ep_bytes(uint8_t* dst, int dst_size, const uint8_t* src, int len)
{
    if (dst == nullptr || src == nullptr || dst_size <= 0 || len <= 0)
        return 0;
    int out = 0, zeros = 0;
    for (int i = 0; i < len && out < dst_size - 1; i++) {
        // zeros counts copied zero bytes and restarts after a dropped 03, so 00 00 03 00 00 03
        // loses both 03s.
        if (zeros >= 2 && src[i] == 3) {
            zeros = 0;
            continue;
        }
        dst[out++] = src[i];
        zeros = src[i] == 0 ? zeros + 1 : 0;
    }
    return out;
}

int hevc_nal_to_rbsp(const uint8_t* src, int len, uint8_t* dst)
{
    if (src == nullptr || dst == nullptr || len <= 0)
        return 0;
    int out = 0, zeros = 0;
    for (int i = 0; i < len; i++) {
        // The two zeros before a start code were already copied, so out is at least 2 here.
        if (zeros >= 2 && (src[i] == 1 || src[i] == 2))
            return out - 2;  // the zeros belong to the following start code
        if (zeros >= 2 && src[i] == 3) {
            zeros = 0;
            continue;
        }
        dst[out++] = src[i];
        zeros = src[i] == 0 ? zeros + 1 : 0;
    }
    return out;
}

static void keep_param_set(uint8_t* slot, int* slot_len, const uint8_t* unit, int len)
{
    // The first unit of each kind wins; one over 512 bytes is not stored.
    if (*slot_len != 0 || len > AVC_PARAM_SET_MAX)
        return;
    memcpy(slot, unit, len);
    *slot_len = len;
}

int avc_get_param_sets(const uint8_t* buf, int len, int codec, AVC_PARAM_SETS* sets)
{
    if (buf == nullptr || sets == nullptr || (codec != VIDEO_CODEC_H264 && codec != VIDEO_CODEC_H265))
        return 0;
    const bool h265 = codec == VIDEO_CODEC_H265;
    walk_nals(buf, len, [&](const uint8_t* unit, int sc_len, int nal_len) {
        if (sc_len == 0)
            return true;
        int type = unit_type(codec, unit, nal_len);
        if (h265 && type == H265_NAL_VPS)
            keep_param_set(sets->vps, &sets->vps_len, unit, nal_len);
        else if (type == (h265 ? H265_NAL_SPS : H264_NAL_SPS))
            keep_param_set(sets->sps, &sets->sps_len, unit, nal_len);
        else if (type == (h265 ? H265_NAL_PPS : H264_NAL_PPS))
            keep_param_set(sets->pps, &sets->pps_len, unit, nal_len);
        return true;
    });
    // Slots persist across calls, so the sets can be gathered from several buffers; H.265 also
    // needs a VPS.
    return sets->sps_len > 0 && sets->pps_len > 0 && (!h265 || sets->vps_len > 0) ? 1 : 0;
}

int avc_has_picture(const uint8_t* buf, int len, int codec)
{
    if (buf == nullptr || (codec != VIDEO_CODEC_H264 && codec != VIDEO_CODEC_H265))
        return 0;
    int found = 0;
    walk_nals(buf, len, [&](const uint8_t* unit, int, int nal_len) {
        if (nal_header(unit, nal_len) == nullptr)
            return true;
        int type = unit_type(codec, unit, nal_len);
        if (codec == VIDEO_CODEC_H265)
            found = type <= H265_NAL_LAST_VCL;
        else
            found = type == H264_NAL_SLICE || type == H264_NAL_IDR;
        return !found;
    });
    return found;
}
