// The server's settings: the XML configuration file read once at start into
// the global SRT_CFG (applications with their output rules) and the proxy list.
// Read at start-up, then only read by every thread, so nothing here locks.
#pragma once

#include <cstdint>

#include "base/media_format.h"

enum { SRT_CFG_LOG_ENABLE = 0x01, SRT_CFG_IPV6_ENABLE = 0x02 };

// One output rule: url is a pattern matched against stream names.
struct SRT_OUTPUT {
    SRT_OUTPUT* next;
    char url[256];
    VIDEO_FMT video;
    AUDIO_FMT audio;
};

struct SRT_APP {
    SRT_APP* next;
    char name[64];
    SRT_OUTPUT* outputs;
};

struct SRT_CFG {
    uint8_t flags; // SRT_CFG_LOG_ENABLE, SRT_CFG_IPV6_ENABLE
    char serverip[128];
    int32_t serverport;
    int32_t loop_nums;
    int32_t log_level;
    SRT_APP* applications;
};

extern SRT_CFG g_srt_cfg;

enum { PROXY_FLAG_OUTPUT = 0x01, PROXY_FLAG_ONDEMAND = 0x02 };
enum { PROXY_OUTPUT_VIDEO = 0x01, PROXY_OUTPUT_AUDIO = 0x02 };
enum { PROXY_TRANSFER_TCP = 0, PROXY_TRANSFER_UDP = 1, PROXY_TRANSFER_MULTICAST = 2 };

struct PROXY_CFG {
    uint8_t flags;        // PROXY_FLAG_*
    char key[256];        // "application/suffix", what viewers ask for
    char url[256];
    char user[32];
    char pass[32];
    int32_t transfer;     // PROXY_TRANSFER_*
    uint8_t output_flags; // PROXY_OUTPUT_*
    VIDEO_FMT output_video;
    AUDIO_FMT output_audio;
};

class CProxyStream;

// One entry of the process-wide proxy list, in file order.
struct SRT_PROXY {
    SRT_PROXY* next;
    PROXY_CFG cfg;
    CProxyStream* proxy; // the running stream, null when not started
};

// Reads the file (null or empty path: "flumecast.cfg") into g_srt_cfg and the
// proxy list. The caller clears g_srt_cfg first.
int srt_read_config(const char* path);
// Same from a text in memory; text is written to while parsing.
int srt_read_config_text(char* text, int len);

// Copy the format of the first output rule of app that matches name; 1 when
// a rule matched.
int srt_cfg_get_video_fmt(const char* app, const char* name, VIDEO_FMT* fmt);
int srt_cfg_get_audio_fmt(const char* app, const char* name, AUDIO_FMT* fmt);
// 1 when name is a configured application (case-insensitive).
int srt_cfg_is_app(const char* name);
// Frees the application list with its output rules.
void srt_cfg_free_apps();

int srt_proxy_count();
SRT_PROXY* srt_proxy_first();
// The entry whose key equals key exactly (case-sensitive), or null.
SRT_PROXY* srt_proxy_find(const char* key);
// Appends a zeroed entry; null when out of memory.
SRT_PROXY* srt_proxy_add();
// Frees every entry; running streams must have been released before.
void srt_proxy_free_all();
