/*
 * Wraps an FFmpeg encoder. init fixes the output settings and opens the codec. encode or
 * encodeData sends a picture through scaling, key-frame choice and optional flipping, and
 * receivePackets hands each finished packet to fanOut, which calls every subscriber. For H.264 and
 * H.265 the parameter sets kept in the codec's extradata go ahead of each subscriber's first frame
 * and of each random-access frame. The frame counter, the MPEG-4 timestamp and the scaler carry
 * state between calls. close drains the encoder and resets them but leaves the subscribers in
 * place.
 */
#include "media/video_encoder.h"

#include <cstdlib>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "base/bitstream.h"
#include "base/log.h"
#include "media/codec_map.h"

namespace {

constexpr int kParamSetsMinSize = 8;     // shorter extradata holds no usable parameter sets
constexpr int kLargePicture = 307199;    // pictures above this many pixels get a lower factor
constexpr double kMaxFramerate = 1000.0; // keeps the time base and bit rate in range

// Bits per second for a size and rate when none is configured.
int64_t default_bitrate(AVCodecID id, int width, int height, double framerate)
{
    // Example: 1280x720 H.264 at 25 fps is 921600 pixels, above kLargePicture, so 921600 * 25 *
    // 0.0545454 * 0.8 gives about 1005381 bit/s.
    double pixels = static_cast<double>(width) * height;
    bool large = pixels > kLargePicture;
    double factor;
    if (id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC)
        factor = large ? 0.05454545454545454 : 0.06;
    else
        factor = large ? 0.06666666666666667 : 0.075;
    return static_cast<int64_t>(pixels * framerate * factor * 0.8);
}

// True when the frame starts with a unit that lets a decoder begin afresh.
bool starts_random_access(AVCodecID id, const uint8_t* data, int length)
{
    if (id == AV_CODEC_ID_H264)
        return avc_nal_type(data, length) == 5;
    // Any codec other than H.264 is read by the H.265 rules; fanOut calls this only for those two.
    int type = hevc_nal_type(data, length);
    return type >= 16 && type <= 23;
}

void set_codec_options(AVCodecContext* ctx, AVCodecID id, AVDictionary** options)
{
    switch (id) {
    // x264 and x265 run with the fastest preset and zero-latency tuning, and open-gop=0 makes
    // every key frame a clean starting point.
    case AV_CODEC_ID_H264:
        ctx->thread_count = 1;
        ctx->profile = FF_PROFILE_H264_MAIN;
        av_dict_set(options, "preset", "ultrafast", 0);
        av_dict_set(options, "tune", "zerolatency", 0);
        av_dict_set(options, "x264-params", "log-level=-1:open-gop=0", 0);
        break;
    case AV_CODEC_ID_HEVC:
        ctx->profile = FF_PROFILE_HEVC_MAIN;
        av_dict_set(options, "preset", "ultrafast", 0);
        av_dict_set(options, "tune", "zerolatency", 0);
        av_dict_set(options, "x265-params", "log-level=-1:open-gop=0", 0);
        break;
    case AV_CODEC_ID_MPEG4:
        ctx->profile = FF_PROFILE_MPEG4_SIMPLE;
        ctx->codec_tag = MKTAG('D', 'X', '5', '0');
        break;
    case AV_CODEC_ID_MJPEG:
        ctx->color_range = AVCOL_RANGE_JPEG;
        av_dict_set(options, "huffman", "default", 0);
        break;
    default:
        break;
    }
}

// Flips a picture vertically in place by pointing each plane at its last row
// and negating the line sizes; applying it twice restores the picture.
void flip_picture(AVFrame* picture)
{
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(picture->format));
    if (desc == nullptr)
        return;
    // Chroma planes of non-RGB formats have fewer rows, set by the vertical subsampling. For
    // example, height 480 with log2_chroma_h 1 gives 240 rows, so the pointer moves 239 line sizes
    // down.
    for (int i = 0; i < AV_NUM_DATA_POINTERS && picture->data[i] != nullptr; i++) {
        bool chroma = (i == 1 || i == 2) && !(desc->flags & AV_PIX_FMT_FLAG_RGB);
        int rows = chroma ? AV_CEIL_RSHIFT(picture->height, desc->log2_chroma_h) : picture->height;
        picture->data[i] += static_cast<ptrdiff_t>(rows - 1) * picture->linesize[i];
        picture->linesize[i] = -picture->linesize[i];
    }
}

} // namespace

CVideoEncoder::CVideoEncoder() = default;

CVideoEncoder::~CVideoEncoder() { close(); }

bool CVideoEncoder::init(const VIDEO_ENCODER_PARAMS* params)
{
    if (params == nullptr)
        return false;
    close();
    m_EncodeParams = *params;
    // Output sizes are rounded down to even, and a negative height counts by its size: width 641
    // becomes 640, height -481 becomes 480.
    m_EncodeParams.width &= ~1;
    m_EncodeParams.height = std::abs(m_EncodeParams.height) & ~1;
    double fps = m_EncodeParams.framerate;
    // A NaN rate fails this test too, because every comparison with it is false.
    if (!(fps > 0.0 && fps <= kMaxFramerate)) {
        log_printf(LVL_ERROR, "%s, invalid frame rate %f\r\n", "init", fps);
        return false;
    }

    m_nCodecId = codec_map_video(m_EncodeParams.codec);
    const AVCodec* codec = avcodec_find_encoder(m_nCodecId);
    if (codec == nullptr) {
        log_printf(LVL_ERROR, "avcodec_find_encoder failed, %d\r\n", m_nCodecId);
        return false;
    }
    m_pCodecCtx.reset(avcodec_alloc_context3(codec));
    if (!m_pCodecCtx) {
        log_printf(LVL_ERROR, "avcodec_alloc_context3 failed\r\n");
        return false;
    }
    // Uses the first pixel format the encoder lists; scalePicture converts every picture to it.
    if (codec->pix_fmts != nullptr && codec->pix_fmts[0] != AV_PIX_FMT_NONE)
        m_nPixFmt = codec->pix_fmts[0];
    else
        m_nPixFmt = m_nCodecId == AV_CODEC_ID_MJPEG ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
    if (!openCodec(codec)) {
        m_pCodecCtx.reset();
        return false;
    }
    m_pRawFrame.reset(av_frame_alloc());
    m_pPacket.reset(av_packet_alloc());
    if (!m_pRawFrame || !m_pPacket) {
        // close frees the context and whichever of the frame or packet was allocated.
        close();
        return false;
    }
    m_bInited = 1;
    return true;
}

bool CVideoEncoder::openCodec(const AVCodec* codec)
{
    AVCodecContext* ctx = m_pCodecCtx.get();
    double fps = m_EncodeParams.framerate;
    int whole_fps = static_cast<int>(fps);
    // For 25 fps, den is 25025 and the time base 1001/25025 is exactly 1/25. For 29.97 fps, 1001 *
    // 29.97 truncates to 29996, and the fraction adds 1, giving 29997.
    int den = static_cast<int>(1001 * fps) + (fps != whole_fps ? 1 : 0);

    ctx->gop_size = whole_fps;
    ctx->qblur = 0.5f;
    ctx->qcompress = 0.5f;
    ctx->b_quant_offset = 1.25f;
    ctx->b_quant_factor = 1.25f;
    ctx->i_quant_offset = 0.0f;
    ctx->i_quant_factor = -0.8f;
    ctx->qmin = 3;
    ctx->qmax = 31;
    ctx->codec_type = AVMEDIA_TYPE_VIDEO;
    ctx->codec_id = m_nCodecId;
    ctx->width = m_EncodeParams.width;
    ctx->height = m_EncodeParams.height;
    ctx->pix_fmt = m_nPixFmt;
    ctx->time_base = AVRational{1001, den};
    ctx->framerate = AVRational{den, 1001};
    // The configured rate is in kbit/s; FFmpeg expects bit/s.
    if (m_EncodeParams.bitrate >= 1)
        ctx->bit_rate = static_cast<int64_t>(m_EncodeParams.bitrate) * 1000;
    else
        ctx->bit_rate = default_bitrate(m_nCodecId, ctx->width, ctx->height, fps);

    AVDictionary* options = nullptr;
    set_codec_options(ctx, m_nCodecId, &options);
    // Parameter sets go to extradata, from where they are sent ahead of key frames.
    if (m_nCodecId != AV_CODEC_ID_MPEG4)
        ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int ret = avcodec_thread_open(ctx, codec, &options);
    // The dictionary is freed whether or not open consumed its entries.
    av_dict_free(&options);
    if (ret < 0) {
        log_printf(LVL_ERROR, "avcodec_thread_open failed, video encoder\r\n");
        return false;
    }
    return true;
}

bool CVideoEncoder::encodeData(uint8_t* data)
{
    if (!m_bInited || data == nullptr)
        return false;
    AVFrame* raw = m_pRawFrame.get();
    av_frame_unref(raw);
    raw->format = m_EncodeParams.src_pix_fmt;
    raw->width = m_EncodeParams.src_width;
    raw->height = m_EncodeParams.src_height;
    // The buffer must be packed (alignment 1) in src_pix_fmt at src_width by src_height. The frame
    // only points into it, so it must stay valid until encode returns.
    if (av_image_fill_arrays(raw->data, raw->linesize, data, static_cast<AVPixelFormat>(raw->format),
                             raw->width, raw->height, 1) < 0) {
        log_printf(LVL_ERROR, "%s, av_image_fill_arrays failed\r\n", "encodeData");
        return false;
    }
    return encode(raw);
}

bool CVideoEncoder::encode(AVFrame* picture)
{
    if (!m_bInited)
        return false;
    if (picture == nullptr)
        return sendPicture(nullptr);

    picture = scalePicture(picture);
    if (picture == nullptr)
        return false;
    // One key frame per second of frames: at 25 fps the counter cycles 0 to 24, so frames 0, 25,
    // 50 … are forced to I. Rates below 1 make every frame a key frame.
    int interval = m_EncodeParams.framerate >= 1.0 ? static_cast<int>(m_EncodeParams.framerate) : 1;
    bool key = m_nFrameCount % interval == 0;
    picture->key_frame = key ? 1 : 0;
    picture->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_P;
    m_nFrameCount = (m_nFrameCount + 1) % interval;
    // MPEG-4 timestamps come from a private counter stepping by 2, not from the source picture.
    if (m_nCodecId == AV_CODEC_ID_MPEG4) {
        picture->pts = m_nMpeg4Pts;
        picture->pkt_dts = m_nMpeg4Pts;
        m_nMpeg4Pts += 2;
    }
    // The flip acts on whichever picture is sent, the caller's own or the scaled copy, and the
    // second call undoes it, so the caller gets its picture back unchanged.
    if (m_EncodeParams.flip)
        flip_picture(picture);
    bool ok = sendPicture(picture);
    if (m_EncodeParams.flip)
        flip_picture(picture);
    return ok;
}

// Returns the picture itself when it already has the output size and format,
// else the scaled copy; null when scaling fails.
AVFrame* CVideoEncoder::scalePicture(AVFrame* picture)
{
    AVCodecContext* ctx = m_pCodecCtx.get();
    if (picture->format == m_nPixFmt && picture->width == ctx->width && picture->height == ctx->height)
        return picture;
    // The scaled frame is allocated once at the output size and format and reused until close.
    if (!m_pScaledFrame) {
        AvFramePtr scaled(av_frame_alloc());
        if (!scaled)
            return nullptr;
        scaled->format = m_nPixFmt;
        scaled->width = ctx->width;
        scaled->height = ctx->height;
        if (av_frame_get_buffer(scaled.get(), 0) < 0) {
            log_printf(LVL_ERROR, "%s, av_frame_get_buffer failed\r\n", "encode");
            return nullptr;
        }
        m_pScaledFrame = std::move(scaled);
    }
    // The encoder may still hold a reference to the last scaled picture.
    if (av_frame_make_writable(m_pScaledFrame.get()) < 0)
        return nullptr;
    // Ownership passes into the call, which returns the same context when the parameters still
    // match or a new one otherwise. The result is owned again on the next line.
    SwsContext* sws = sws_getCachedContext(m_pSwsCtx.release(), picture->width, picture->height,
                                           static_cast<AVPixelFormat>(picture->format), ctx->width,
                                           ctx->height, m_nPixFmt, SWS_FAST_BILINEAR, nullptr, nullptr,
                                           nullptr);
    m_pSwsCtx.reset(sws);
    if (sws == nullptr) {
        log_printf(LVL_ERROR, "%s, sws_getContext failed\r\n", "encode");
        return nullptr;
    }
    AVFrame* scaled = m_pScaledFrame.get();
    int rows = sws_scale(sws, picture->data, picture->linesize, 0, picture->height, scaled->data,
                         scaled->linesize);
    // Anything other than a full output height counts as failure.
    if (rows != ctx->height) {
        log_printf(LVL_ERROR, "%s, sws_scale failed\r\n", "encode");
        return nullptr;
    }
    // Only the timestamp is copied; the key-frame and type fields are set afterwards by encode.
    scaled->pts = picture->pts;
    return scaled;
}

bool CVideoEncoder::sendPicture(AVFrame* picture)
{
    // Sending null starts draining, and receivePackets then empties the encoder until EOF.
    if (avcodec_send_frame(m_pCodecCtx.get(), picture) < 0) {
        log_printf(LVL_ERROR, "%s, error sending a frame for encoding\r\n", "encode");
        return false;
    }
    return receivePackets();
}

bool CVideoEncoder::receivePackets()
{
    AVPacket* pkt = m_pPacket.get();
    for (;;) {
        int ret = avcodec_receive_packet(m_pCodecCtx.get(), pkt);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            return true;
        if (ret < 0) {
            log_printf(LVL_ERROR, "%s, error during encoding\r\n", "encode");
            return false;
        }
        // Empty packets are logged and skipped rather than passed on.
        if (pkt->data != nullptr && pkt->size > 0)
            fanOut(pkt->data, pkt->size);
        else
            log_printf(LVL_WARN, "%s, data is null\r\n", "encode");
        av_packet_unref(pkt);
    }
}

void CVideoEncoder::fanOut(uint8_t* data, int length)
{
    if (data == nullptr || length <= 0)
        return;
    const AVCodecContext* ctx = m_pCodecCtx.get();
    // Parameter sets are sent only for H.264 and H.265 with more than kParamSetsMinSize bytes of
    // extradata. They come from this encoder's context even when fanOut is handed frames encoded
    // elsewhere.
    bool parameter_sets = ctx != nullptr && ctx->extradata_size > kParamSetsMinSize &&
                          (m_nCodecId == AV_CODEC_ID_H264 || m_nCodecId == AV_CODEC_ID_HEVC);
    bool random_access = parameter_sets && starts_random_access(m_nCodecId, data, length);
    m_Subscribers.forEach([&](ENCODER_SUBSCRIBER& s) {
        // Extradata goes out with flag 0 before a random-access frame, or before the first frame a
        // new subscriber sees; every frame then goes out with flag 1.
        if (parameter_sets && (random_access || s.first_frame)) {
            s.first_frame = 0;
            s.callback(ctx->extradata, ctx->extradata_size, 0, s.context);
        }
        s.callback(data, length, 1, s.context);
    });
}

void CVideoEncoder::addCallback(ENCODER_OUTPUT_CB callback, void* context)
{
    m_Subscribers.add(callback, context);
}

void CVideoEncoder::delCallback(ENCODER_OUTPUT_CB callback, void* context)
{
    m_Subscribers.del(callback, context);
}

void CVideoEncoder::close()
{
    // Draining before the free delivers frames still inside the encoder to the subscribers. The
    // counters are reset so that, after a new init, output starts with a key frame and MPEG-4
    // timestamp 0.
    if (m_bInited)
        sendPicture(nullptr);
    m_pCodecCtx.reset();
    m_pSwsCtx.reset();
    m_pRawFrame.reset();
    m_pScaledFrame.reset();
    m_pPacket.reset();
    m_nMpeg4Pts = 0;
    m_nFrameCount = 0;
    m_bInited = 0;
}
