// The process-wide text log: a level filter, a time and level prefix on every
// line, and rotation through a small set of numbered files.
#pragma once

#include <cstdarg>

// Levels; named apart from <syslog.h>, whose LOG_* macros would clash.
enum { LVL_TRACE = 0, LVL_DEBUG = 1, LVL_INFO = 2, LVL_WARN = 3, LVL_ERROR = 4, LVL_FATAL = 5 };

int log_open(const char* name);
int log_open_timestamped(const char* base_name);
int log_reopen(const char* name);
int log_reopen_timestamped(const char* base_name);
void log_close();
void log_check_size();

int log_printf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
int log_vwrite(int level, const char* format, va_list args);
int log_begin(const char* format, ...) __attribute__((format(printf, 1, 2)));
int log_append(const char* format, ...) __attribute__((format(printf, 1, 2)));
int log_end(const char* format, ...) __attribute__((format(printf, 1, 2)));

void log_set_level(int level);
int log_get_level();
void log_set_numbered(bool on);
bool log_get_numbered();
void log_set_max_kb(int kb);
int log_get_max_kb();
void log_set_max_files(int count);
int log_get_max_files();
