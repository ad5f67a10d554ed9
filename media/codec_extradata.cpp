#include "media/codec_extradata.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

bool codec_set_extradata(AVCodecContext* context, const uint8_t* data, int size)
{
    if (context == nullptr)
        return false;
    if (data == nullptr || size <= 0)
        return true;
    // FFmpeg's readers may look past the end, so the copy carries zeroed padding.
    auto* copy = static_cast<uint8_t*>(av_mallocz(static_cast<size_t>(size) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (copy == nullptr)
        return false;
    memcpy(copy, data, size);
    av_freep(&context->extradata);
    context->extradata = copy;
    context->extradata_size = size;
    return true;
}
