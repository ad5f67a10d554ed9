// Feeds arbitrary bytes, as a publisher or a pulled source could send them,
// to every picture-size reader and NAL walker.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/bitstream.h"
#include "base/media_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1 << 20))
        return 0;
    // A copy of the exact size lets the sanitizer see any read past the end.
    std::vector<uint8_t> buf(data, data + size);
    const int len = static_cast<int>(size);
    int width = 0, height = 0;
    for (int codec : {VIDEO_CODEC_H264, VIDEO_CODEC_MP4, VIDEO_CODEC_JPEG, VIDEO_CODEC_H265})
        avc_parse_video_size(codec, buf.data(), len, &width, &height);

    H264_SPS_INFO sps;
    h264_sps_parse(buf.data(), len, &sps);
    H265_SPS_INFO hsps;
    h265_parser_parse(buf.data(), len, &hsps);

    for (int codec : {VIDEO_CODEC_H264, VIDEO_CODEC_H265}) {
        AVC_PARAM_SETS sets{};
        avc_get_param_sets(buf.data(), len, codec, &sets);
        avc_has_picture(buf.data(), len, codec);
    }
    avc_nal_type(buf.data(), len);
    hevc_nal_type(buf.data(), len);
    std::vector<uint8_t> out(size + 1);
    avc_remove_ep_bytes(out.data(), static_cast<int>(out.size()), buf.data(), len);
    hevc_nal_to_rbsp(buf.data(), len, out.data());
    return 0;
}
