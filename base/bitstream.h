// Readers of compressed video that need no decoder: NAL units of Annex B
// byte streams (H.264, H.265), emulation-prevention removal, parameter sets,
// and the picture size of H.264, H.265, Motion-JPEG and MPEG-4 Part 2 streams.
#pragma once

#include <cstdint>

struct H264_SPS_INFO {
    int width;
    int height;
    int nal_type;
    int log2_max_frame_num;
    int pic_order_cnt_type;
};

struct H265_SPS_INFO {
    uint32_t general_profile_idc;
    uint32_t general_level_idc;
    uint32_t separate_colour_plane_flag;
    uint32_t pic_width_in_luma_samples;
    uint32_t pic_height_in_luma_samples;
    uint32_t sps_max_sub_layers_minus1;
    uint32_t sps_seq_parameter_set_id;
    uint32_t chroma_format_idc;
    uint32_t conformance_window_flag;
    uint32_t conf_win_left_offset;
    uint32_t conf_win_right_offset;
    uint32_t conf_win_top_offset;
    uint32_t conf_win_bottom_offset;
    uint32_t bit_depth_luma_minus8;
    uint32_t bit_depth_chroma_minus8;
};

// Parameter sets, each stored with its start code; a length of 0 is a slot
// not filled yet.
enum { AVC_PARAM_SET_MAX = 512 };
struct AVC_PARAM_SETS {
    uint8_t vps[AVC_PARAM_SET_MAX];
    int vps_len;
    uint8_t sps[AVC_PARAM_SET_MAX];
    int sps_len;
    uint8_t pps[AVC_PARAM_SET_MAX];
    int pps_len;
};

// Picture size of a stream of the given program video codec: 0 with width and
// height stored, -1 if the buffer holds no usable header.
int avc_parse_video_size(int codec, const uint8_t* buf, int len, int* width, int* height);

// Reads an H.264 SPS given without its one-byte NAL header. A payload that
// ends before the picture size gives 16 x 16.
void h264_sps_parse(const uint8_t* buf, int len, H264_SPS_INFO* sps);
// Reads an H.265 SPS given without its two-byte NAL header, up to the bit
// depths; 0 on success, -1 for a longer source than 512 bytes or a bad SPS.
int h265_parser_parse(const uint8_t* buf, int len, H265_SPS_INFO* sps);

// First byte of the next 00 00 01 or 00 00 00 01 in [start, end), else end.
const uint8_t* avc_find_startcode(const uint8_t* start, const uint8_t* end);
// Measures the unit at buf: *sc_len is the length of its start code (0 when
// buf does not begin with one) and *nal_len the bytes up to the next start
// code. Returns that next start code or buf + len; null, with *nal_len = len,
// when the buffer holds no start code at all.
const uint8_t* avc_next_nal(const uint8_t* buf, int len, int* sc_len, int* nal_len);

// NAL unit type of a unit given with or without its start code; 0 if none.
int avc_nal_type(const uint8_t* buf, int len);
int hevc_nal_type(const uint8_t* buf, int len);

// Copies src dropping the 03 of each 00 00 03; writes at most dst_size - 1
// bytes and returns the count written.
int avc_remove_ep_bytes(uint8_t* dst, int dst_size, const uint8_t* src, int len);
// Copies src up to the next start code dropping the 03 of each 00 00 03;
// dst must hold len bytes. Returns the count written.
int hevc_nal_to_rbsp(const uint8_t* src, int len, uint8_t* dst);

// Fills the empty slots of sets with the first SPS and PPS (H.264) or VPS, SPS
// and PPS (H.265) of an Annex B buffer; 1 once every slot is filled.
int avc_get_param_sets(const uint8_t* buf, int len, int codec, AVC_PARAM_SETS* sets);
// 1 if a NAL unit of the Annex B buffer carries picture data.
int avc_has_picture(const uint8_t* buf, int len, int codec);
