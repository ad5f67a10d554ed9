// What a viewer session does: binds it to its source, runs the source loop on
// the session's main thread and sends queued frames on the send threads.
#pragma once

#include <cstdint>

#include "base/frame_queue.h"

struct SRT_SUA;
struct VIDEO_FMT;
struct AUDIO_FMT;

// The unit of every session queue. A null data pointer or zero length is the
// end marker that stops a send thread.
struct SRT_FRAME {
    uint8_t* block;  // allocated block; the consumer frees it
    uint8_t* data;   // frame bytes at block + kFrameHeadroom
    int32_t length;
    int32_t samples; // audio samples per channel
    int32_t pace;    // non-zero: wait one frame duration after sending
};

bool srt_media_init(SRT_SUA* sua);
// Releases the socket and everything the session's source holds.
void srt_media_uninit(SRT_SUA* sua);
void* srt_media_main_thread(void* sua);
void* srt_media_video_thread(void* sua);
void* srt_media_audio_thread(void* sua);

bool srt_media_parse_device(SRT_SUA* sua, const char* name);
void srt_media_stop_video(SRT_SUA* sua);
void srt_media_stop_audio(SRT_SUA* sua);
void srt_media_clear_queue(ZQUEUE* queue);

// The source name: the stream name cut at its first '?' (or, with none, '&').
void srt_media_source_name(const char* name, char* out, int size);
// The key "app/source name" under which published and proxy streams are found.
void srt_media_stream_key(const SRT_SUA* sua, char* out, int size);
void srt_media_apply_video_params(const char* name, VIDEO_FMT* fmt);
void srt_media_apply_audio_params(const char* name, AUDIO_FMT* fmt);
// Fills in defaults and clamps an audio format to what the encoders take.
void srt_media_normalize_audio(AUDIO_FMT* fmt, int default_rate, int default_channels);

// Frame callbacks; the context is the session.
void srt_media_file_callback(const uint8_t* data, int length, int kind, int samples, int pace, void* context);
void srt_media_relay_callback(const uint8_t* data, int length, int kind, void* context);

// Pacing of file frames: how long to wait after a paced frame.
struct SRT_PACER {
    bool started;
    uint32_t last_ms; // time of the previous paced frame
    int64_t carry_us;
};
int64_t srt_pacer_wait_us(SRT_PACER* pacer, int64_t duration_us, uint32_t now_ms);
