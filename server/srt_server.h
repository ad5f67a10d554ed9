// The server's start and stop sequences, the banner of playable URLs and the
// bridges that route FFmpeg's and the RTMP library's messages into the log.
#pragma once

#include <cstdarg>

constexpr char kServerVersion[] = "V2.6";
constexpr char kDefaultConfig[] = "flumecast.cfg";
constexpr char kLogName[] = "flumecast.log";

struct SRT_START_OPTS {
    char config[256];
};

bool srt_start(const SRT_START_OPTS* opts);
bool srt_start1();
void srt_stop();

void srt_print_banner();
int srt_rtmp_log_level(int log_level);
void srt_av_log_bridge(void* context, int level, const char* format, va_list args);
void srt_rtmp_log_bridge(int level, const char* format, va_list args);
