// Process-wide serialisation of codec open and close, and the count of video
// decoders that hold a hardware device (at most HW_DECODER_MAX at a time).
#pragma once

struct AVCodec;
struct AVCodecContext;
struct AVDictionary;

constexpr int HW_DECODER_MAX = 2;

// avcodec_open2 under the codec open lock; FFmpeg's result (0 or more on success).
int avcodec_thread_open(AVCodecContext* context, const AVCodec* codec, AVDictionary** options);
// Closes and frees the context under the codec open lock and nulls the pointer.
void avcodec_thread_close(AVCodecContext** context);

// The hardware decoder lock; the count functions expect it to be held.
void hw_decoder_lock();
void hw_decoder_unlock();
int hw_decoder_count();
void hw_decoder_count_add(int delta);
