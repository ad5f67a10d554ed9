// Published streams: the registry of keys that SRT publishers push right now,
// and one shared pusher object per key that splits the publisher's video into
// NAL units, keeps its parameter sets and fans every unit out to the viewers.
#pragma once

#include <cstdint>

#include "base/media_format.h"
#include "base/ptr_list.h"
#include "base/sys_os.h"

struct SRT_SUA;

constexpr int SRT_PUSHER_KEY_SIZE = 256;
// VPS, SPS and PPS of at most 256 bytes each.
constexpr int SRT_PUSHER_BLOCK_SIZE = 768;

// Media flags of the stream information.
constexpr uint8_t SRT_PUSHER_HAS_VIDEO = 0x01;
constexpr uint8_t SRT_PUSHER_HAS_AUDIO = 0x02;

// What is known of a published stream. The output part exists for the
// transcoding decision and stays empty: published streams are relayed as is.
struct SRT_PUSHER_INFO {
    uint8_t media_flags;
    VIDEO_FMT video;
    AUDIO_FMT audio;
    int32_t bits_per_sample;
    uint8_t output_flags;
    VIDEO_FMT output_video;
    AUDIO_FMT output_audio;
};

// One key being published, from the publisher's accept to its release.
struct SRT_PUSHER_ENTRY {
    SRT_PUSHER_ENTRY* next;
    uint8_t flags;
    char key[SRT_PUSHER_KEY_SIZE];
    SRT_PUSHER_INFO info;
};

// The relay callback of viewer sessions: data is valid only during the call;
// kind is 0 for video, 1 for audio.
typedef void (*SRT_PUSHER_CB)(const uint8_t* data, int length, int kind, void* context);

// Shared by the publisher and the viewers of one key.
struct SRT_PUSHER {
    int32_t ref_count;
    uint8_t flags;
    char key[SRT_PUSHER_KEY_SIZE];
    SRT_PUSHER_INFO info;
    uint8_t param_block[SRT_PUSHER_BLOCK_SIZE]; // start codes included
    int32_t param_len;
    SYS_SEM consumer_lock;
    PTR_LIST* consumers;
    int32_t video_decision; // 0 undecided, 1 transcode, -1 relay unchanged
    int32_t audio_decision;
};

// Registry, each under its own lock.
SRT_PUSHER_ENTRY* srt_pusher_add(const char* key);
// Exact, case-sensitive match.
SRT_PUSHER_ENTRY* srt_pusher_find(const char* key);
void srt_pusher_del(const char* key);
int srt_pusher_count();
void srt_pusher_free_all();

// The object of key with one more reference, created from settings (may be
// null) when the key has none yet; null when out of memory.
SRT_PUSHER* srt_pusher_get(const char* key, const SRT_PUSHER_ENTRY* settings);
// One reference less; the object goes with its last reference.
void srt_pusher_put(const char* key);

bool srt_pusher_add_consumer(SRT_PUSHER* pusher, SRT_PUSHER_CB callback, void* context);
void srt_pusher_del_consumer(SRT_PUSHER* pusher, SRT_PUSHER_CB callback, void* context);

void srt_pusher_set_video_info(SRT_PUSHER* pusher, const VIDEO_FMT* video);
void srt_pusher_set_audio_info(SRT_PUSHER* pusher, const AUDIO_FMT* audio);
// Replaces the parameter-set block; a null or empty source, or one larger than
// the block, leaves it empty (false for the latter).
bool srt_pusher_set_param_sets(SRT_PUSHER* pusher, const uint8_t* data, int length);

// Relay one video unit or one audio frame to every consumer.
void srt_pusher_video(SRT_PUSHER* pusher, const uint8_t* unit, int length);
void srt_pusher_audio(SRT_PUSHER* pusher, const uint8_t* frame, int length);

// The TS-parser callback of a publisher session (context): one PES payload.
void srt_pusher_rx(const uint8_t* data, int length, uint32_t stream_type, uint64_t pts, void* context);
