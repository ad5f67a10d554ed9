/*
 * Writes one process-wide log file held in g_log. Each line gets a local-time and level prefix,
 * and a running byte count is kept. After each write the file is switched once that count reaches
 * max_kb kilobytes. log_open or log_open_timestamped must run first, because every write path
 * tests for the mutex they create; a later open closes the previous file and mutex. File names
 * either cycle through max_files numbered files or are the base name plus the current time.
 * log_begin, log_append and log_end build one entry from several writes under a single hold of the
 * mutex.
 */
#include "base/log.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/sys_os.h"

namespace {

// Indexed by level, so the order must match LVL_TRACE through LVL_FATAL in log.h.
constexpr const char* kLevelNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
constexpr size_t kNameSize = 256;

// file and written are also read outside the mutex (the quick tests before a
// write and the rotation test after it), so they are atomic.
struct LogState {
    std::atomic<FILE*> file{nullptr};
    SYS_SEM mutex = nullptr;
    // Only log_printf drops levels below this; log_vwrite does not test it.
    int threshold = LVL_ERROR;
    // Bytes written since the current file was opened; every open resets it to 0.
    std::atomic<uint32_t> written{0};
    int max_kb = 1024;
    int file_index = 0;
    int max_files = 3;
    bool numbered = true;
    bool timestamped = false;
    char base_name[kNameSize] = "";
};

LogState g_log;

void local_now(struct tm* out)
{
    time_t now = time(nullptr);
    localtime_r(&now, out);
}

void copy_name(char* dst, const char* src)
{
    snprintf(dst, kNameSize, "%s", src);
}

// Numbered naming turns "stem.ext" into "stem-<n>.ext" and steps through the set.
void build_file_name(const char* name, char* out)
{
    if (!g_log.numbered) {
        copy_name(out, name);
        return;
    }
    // Example with max_files 3 and name "app.txt": successive calls give app-1.txt, app-2.txt,
    // app-3.txt, then app-1.txt again, because file_index wraps to 0 at max_files. Both "app" and
    // "app." give app-1.log.
    int number = g_log.file_index + 1;
    const char* dot = strrchr(name, '.');
    if (dot == nullptr) {
        snprintf(out, kNameSize, "%s-%d.log", name, number);
    } else {
        char stem[kNameSize];
        size_t stem_len = static_cast<size_t>(dot - name);
        if (stem_len > kNameSize - 1)
            stem_len = kNameSize - 1;
        memcpy(stem, name, stem_len);
        stem[stem_len] = '\0';
        const char* ext = dot[1] ? dot + 1 : "log";
        snprintf(out, kNameSize, "%s-%d.%s", stem, number, ext);
    }
    if (++g_log.file_index >= g_log.max_files)
        g_log.file_index = 0;
}

void build_timestamped_name(const char* base_name, char* out)
{
    struct tm t;
    local_now(&t);
    // Produces base_name followed by -YYYYMMDD_HHMMSS.log from local time, so two names built
    // within the same second are equal.
    snprintf(out, kNameSize, "%s-%04d%02d%02d_%02d%02d%02d.log", base_name, t.tm_year + 1900,
             t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

FILE* open_file(const char* name, char* file_name)
{
    build_file_name(name, file_name);
    // "w+" truncates an existing file, so a numbered name reused after a full cycle starts empty.
    FILE* file = fopen(file_name, "w+");
    if (file == nullptr)
        printf("log init fopen[%s] failed[%s]\r\n", file_name, sys_os_get_errstr());
    return file;
}

void add_written(int count)
{
    if (count > 0)
        g_log.written.fetch_add(static_cast<uint32_t>(count), std::memory_order_relaxed);
}

bool over_limit()
{
    // A max_kb of zero or less counts as over the limit on every test, so each write then reopens
    // the file. With the default of 1024 the limit is 1048576 bytes.
    return g_log.max_kb <= 0 || g_log.written.load(std::memory_order_relaxed) >= static_cast<uint32_t>(g_log.max_kb) * 1024u;
}

int write_text(const char* format, va_list args)
{
    FILE* file = g_log.file.load(std::memory_order_relaxed);
    if (file == nullptr)
        return 0;
    int count = vfprintf(file, format, args);
    add_written(count);
    fflush(file);
    return count > 0 ? count : 0;
}

// Rotation re-tests the size under the mutex so that one crossing of the limit
// switches files exactly once, however many writers saw it.
int reopen(const char* name, bool check_size)
{
    if (g_log.mutex == nullptr)
        return -1;
    char requested[kNameSize];
    copy_name(requested, name);
    // rotate_if_needed passes g_log.base_name, which another reopen can overwrite, so the name is
    // copied before the lock is taken.
    sys_os_mutex_lock(g_log.mutex);
    if (check_size && !over_limit()) {
        sys_os_mutex_unlock(g_log.mutex);
        return 0;
    }
    if (g_log.file != nullptr)
        fclose(g_log.file);
    char file_name[kNameSize];
    // In numbered mode open_file advances the cycle, so each rotation moves on to the next
    // numbered file.
    g_log.file = open_file(requested, file_name);
    g_log.written = 0;
    // In timestamped mode base_name keeps the stem, so the full timestamped name is never stored
    // there.
    if (!g_log.timestamped && strcmp(requested, g_log.base_name) != 0)
        copy_name(g_log.base_name, requested);
    int result = g_log.file == nullptr ? -1 : 0;
    sys_os_mutex_unlock(g_log.mutex);
    return result;
}

void rotate_if_needed()
{
    if (!over_limit())
        return;
    if (g_log.timestamped) {
        char name[kNameSize];
        build_timestamped_name(g_log.base_name, name);
        reopen(name, true);
    } else {
        reopen(g_log.base_name, true);
    }
}

} // namespace

int log_open(const char* name)
{
    if (name == nullptr)
        return -1;
    char requested[kNameSize];
    copy_name(requested, name);
    // A second open closes the old file and destroys the old mutex first, so log_open also serves
    // as a restart.
    if (g_log.mutex != nullptr) {
        sys_os_mutex_lock(g_log.mutex);
        if (g_log.file != nullptr)
            fclose(g_log.file);
        g_log.file = nullptr;
        sys_os_mutex_unlock(g_log.mutex);
        sys_os_destroy_sem(g_log.mutex);
        g_log.mutex = nullptr;
    }
    char file_name[kNameSize];
    g_log.file = open_file(requested, file_name);
    if (g_log.file == nullptr)
        return -1;
    g_log.written = 0;
    // The mutex is created only after the file opens; if creation fails the file is closed again,
    // leaving the log fully closed.
    g_log.mutex = sys_os_create_mutex();
    if (g_log.mutex == nullptr) {
        printf("log init mutex failed[%s]\r\n", sys_os_get_errstr());
        fclose(g_log.file);
        g_log.file = nullptr;
        return -1;
    }
    if (!g_log.timestamped)
        copy_name(g_log.base_name, requested);
    return 0;
}

int log_open_timestamped(const char* base_name)
{
    if (base_name == nullptr)
        return -1;
    char name[kNameSize];
    build_timestamped_name(base_name, name);
    // Numbering is switched off before log_open so that build_file_name uses the timestamped name
    // unchanged. base_name is set here because log_open stores it only in numbered mode.
    g_log.numbered = false;
    g_log.timestamped = true;
    copy_name(g_log.base_name, base_name);
    return log_open(name);
}

int log_reopen(const char* name)
{
    if (name == nullptr)
        return -1;
    return reopen(name, false);
}

int log_reopen_timestamped(const char* base_name)
{
    if (base_name == nullptr)
        return -1;
    char name[kNameSize];
    build_timestamped_name(base_name, name);
    return reopen(name, false);
}

void log_close()
{
    if (g_log.mutex == nullptr)
        return;
    sys_os_mutex_lock(g_log.mutex);
    if (g_log.file != nullptr)
        fclose(g_log.file);
    g_log.file = nullptr;
    sys_os_mutex_unlock(g_log.mutex);
    sys_os_destroy_sem(g_log.mutex);
    g_log.mutex = nullptr;
}

void log_check_size() { rotate_if_needed(); }

int log_vwrite(int level, const char* format, va_list args)
{
    // Writes before log_open, or with a level outside 0 to 5, write nothing and return 0.
    if (level < 0 || level > LVL_FATAL || g_log.file == nullptr || g_log.mutex == nullptr)
        return 0;
    struct tm t;
    local_now(&t);
    sys_os_mutex_lock(g_log.mutex);
    int count = 0;
    FILE* file = g_log.file.load(std::memory_order_relaxed);
    if (file != nullptr) {
        add_written(fprintf(file, "[%04d-%02d-%02d %02d:%02d:%02d] : [%s] ", t.tm_year + 1900,
                            t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, kLevelNames[level]));
        count = write_text(format, args);
    }
    sys_os_mutex_unlock(g_log.mutex);
    // Rotation runs only after the unlock because reopen takes the same mutex.
    rotate_if_needed();
    return count;
}

int log_printf(int level, const char* format, ...)
{
    if (level < g_log.threshold)
        return 0;
    va_list args;
    va_start(args, format);
    int count = log_vwrite(level, format, args);
    va_end(args);
    return count;
}

int log_begin(const char* format, ...)
{
    if (g_log.mutex == nullptr)
        return 0;
    // Returns with the mutex still held; log_append then writes without locking and log_end
    // releases it, so each log_begin needs exactly one log_end.
    sys_os_mutex_lock(g_log.mutex);
    va_list args;
    va_start(args, format);
    int count = write_text(format, args);
    va_end(args);
    return count;
}

int log_append(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // Takes no lock; between log_begin and log_end it runs under the mutex those calls hold.
    int count = write_text(format, args);
    va_end(args);
    return count;
}

int log_end(const char* format, ...)
{
    if (g_log.mutex == nullptr)
        return 0;
    va_list args;
    va_start(args, format);
    int count = write_text(format, args);
    va_end(args);
    sys_os_mutex_unlock(g_log.mutex);
    rotate_if_needed();
    return count;
}

void log_set_level(int level) { g_log.threshold = level; }
int log_get_level() { return g_log.threshold; }
void log_set_numbered(bool on) { g_log.numbered = on; }
bool log_get_numbered() { return g_log.numbered; }
void log_set_max_kb(int kb) { g_log.max_kb = kb; }
int log_get_max_kb() { return g_log.max_kb; }
void log_set_max_files(int count) { g_log.max_files = count; }
int log_get_max_files() { return g_log.max_files; }
