// Sessions: one SRT_SUA record per connected SRT peer, viewer or publisher,
// taken from a fixed pool of four; the stream id grammar; start and stop.
#pragma once

#include <cstdint>

#include "base/frame_queue.h"
#include "base/media_format.h"
#include "server/ts_parser.h"

struct SRT_PUSHER;
class CProxyStream;
class CFileDemuxer;
class CVideoCapture;
class CAudioCapture;
class CScreenCapture;
class CWindowCapture;

constexpr int SUA_APP_SIZE = 100;
constexpr int SUA_NAME_SIZE = 256;
constexpr int SUA_TITLE_SIZE = 256;
constexpr int SUA_PARAM_SET_SIZE = 256;
constexpr int SRT_SUA_COUNT = 4;

// State flags.
constexpr uint8_t SUA_STATE_USED = 0x01;    // in the used list
constexpr uint8_t SUA_STATE_RUNNING = 0x02; // the session's threads keep going

// Media flags.
constexpr uint8_t SUA_MEDIA_AUDIO = 0x01;
constexpr uint8_t SUA_MEDIA_VIDEO = 0x02;
constexpr uint8_t SUA_MEDIA_FILE = 0x08;
constexpr uint8_t SUA_MEDIA_DEVICE = 0x10;
constexpr uint8_t SUA_MEDIA_SCREEN = 0x20; // with SUA_MEDIA_DEVICE
constexpr uint8_t SUA_MEDIA_WINDOW = 0x40; // with SUA_MEDIA_DEVICE
constexpr uint8_t SUA_MEDIA_PROXY = 0x80;

// Role flags.
constexpr uint8_t SUA_ROLE_PUSHER_VIEWER = 0x01; // viewer of a published stream
constexpr uint8_t SUA_ROLE_PUBLISHER = 0x04;

// The running flag and the thread handles are shared with the session's own
// threads; they are read and written whole (see the functions below).
struct SRT_SUA {
    uint8_t state_flags;
    int32_t sock; // SRT socket id, 0 when closed
    char app[SUA_APP_SIZE];
    char name[SUA_NAME_SIZE]; // parameters included
    uint64_t main_thread;
    uint64_t audio_device_thread;
    uint8_t media_flags;
    uint8_t role_flags;
    uint8_t video_device; // camera or screen number
    uint8_t audio_device; // sound-card number
    VIDEO_FMT video_fmt;
    AUDIO_FMT audio_fmt;
    ZQUEUE* video_queue;
    ZQUEUE* audio_queue;
    uint64_t video_thread;
    uint64_t audio_thread;
    CProxyStream* proxy;
    TS_PARSER ts_parser; // set up for publishers only; all zeros otherwise
    SRT_PUSHER* pusher;
    CFileDemuxer* demuxer;
    char window_title[SUA_TITLE_SIZE];
    CVideoCapture* camera;
    CAudioCapture* sound_card;
    CScreenCapture* screen;
    CWindowCapture* window;
    uint8_t vps[SUA_PARAM_SET_SIZE];
    int32_t vps_len;
    uint8_t sps[SUA_PARAM_SET_SIZE];
    int32_t sps_len;
    uint8_t pps[SUA_PARAM_SET_SIZE];
    int32_t pps_len;
    uint8_t pat_cc;
    uint8_t pmt_cc;
    uint8_t video_cc;
    uint8_t audio_cc;
    uint64_t video_pts; // last time stamp sent on the video PID
    uint64_t audio_pts; // last time stamp sent on the audio PID
};

// Creates the pool of SRT_SUA_COUNT sessions and its used list; once, at start-up.
bool srt_sua_init();
// A cleared unit from the pool, or null when all are taken.
SRT_SUA* srt_sua_get_idle_sua();
// Joins the used list and marks the session in use.
void srt_sua_set_used(SRT_SUA* sua);
// Leaves the used list (if on it), is cleared and goes to the head of the pool.
void srt_sua_free(SRT_SUA* sua);
// The session in use that owns the socket, or null.
SRT_SUA* srt_sua_lookup(int32_t sock);
// The unit with that index (0 .. SRT_SUA_COUNT - 1), whatever its state.
SRT_SUA* srt_sua_get_by_index(int index);
int srt_sua_used_count();

// Fills app, name and the publisher flag from the SRT stream id
// application/name[,m=publish]; false when it has no '/'.
bool srt_parse_sid(SRT_SUA* sua, const char* text);

// Sets the running flag and starts the session's main thread.
bool srt_media_start(SRT_SUA* sua);
// Clears the running flag and waits until the main thread has ended.
void srt_media_stop(SRT_SUA* sua);
