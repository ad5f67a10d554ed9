/*
 * Starts and stops the whole server and connects its logging. srt_start reads the configuration
 * into g_srt_cfg and then sets or closes the log. srt_start1 starts the SRT library, clears
 * g_srt_srv, binds the listeners, builds the session and buffer pools, routes RTMP library
 * messages to the log and prints the banner. Only then does it set SRV_FLAG_RUNNING and launch the
 * event thread. srt_stop clears the flag, waits for the event thread to clear its handle, closes
 * the listeners and the epoll set, and then frees sessions, pushers, buffers and applications.
 */
#include "server/srt_server.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

extern "C" {
#include <librtmp/log.h>
#include <libavutil/log.h>
}
#include <srt/srt.h>

#include "base/buffer_pool.h"
#include "base/log.h"
#include "base/sys_os.h"
#include "server/config.h"
#include "server/media_pipeline.h"
#include "server/published_stream.h"
#include "server/session.h"
#include "server/srt_listener.h"

namespace {

constexpr int kPrefixSize = 256;

struct FfmpegLevel {
    int av_level;
    int log_level;
};

// FFmpeg levels that have a direct counterpart; any other level is logged as LVL_INFO.
constexpr FfmpegLevel kFfmpegLevels[] = {
    {AV_LOG_PANIC, LVL_FATAL}, {AV_LOG_FATAL, LVL_FATAL}, {AV_LOG_ERROR, LVL_ERROR},
    {AV_LOG_WARNING, LVL_WARN}, {AV_LOG_INFO, LVL_INFO},  {AV_LOG_VERBOSE, LVL_TRACE},
    {AV_LOG_TRACE, LVL_TRACE},  {AV_LOG_DEBUG, LVL_DEBUG},
};

int ffmpeg_to_log_level(int av_level)
{
    for (const FfmpegLevel& entry : kFfmpegLevels)
        if (entry.av_level == av_level)
            return entry.log_level;
    return LVL_INFO;
}

// RTMP debug and all more verbose levels fall to LVL_DEBUG.
int rtmp_to_log_level(int rtmp_level)
{
    switch (rtmp_level) {
    case RTMP_LOGCRIT: return LVL_FATAL;
    case RTMP_LOGERROR: return LVL_ERROR;
    case RTMP_LOGWARNING: return LVL_WARN;
    case RTMP_LOGINFO: return LVL_INFO;
    default: return LVL_DEBUG;
    }
}

// Adapts the RTMP library's callback signature to the public bridge.
void rtmp_callback(int level, const char* format, va_list args)
{
    srt_rtmp_log_bridge(level, format, args);
}

struct Prefixes {
    char v4[kPrefixSize];
    char v6[kPrefixSize];
};

// An empty prefix marks a listener that is down, so print_both skips it; the IPv6 host is put in
// brackets as URLs require.
void build_prefixes(Prefixes* p)
{
    p->v4[0] = p->v6[0] = '\0';
    if (g_srt_srv.flags & SRV_FLAG_IPV4)
        snprintf(p->v4, sizeof(p->v4), "srt://%s:%d?streamid=", g_srt_srv.ipv4_text, g_srt_srv.port);
    if (g_srt_srv.flags & SRV_FLAG_IPV6)
        snprintf(p->v6, sizeof(p->v6), "srt://[%s]:%d?streamid=", g_srt_srv.ipv6_text, g_srt_srv.port);
}

// One banner line per listener that is up.
void print_both(const Prefixes& p, const char* format, const char* tail)
{
    if (p.v4[0])
        printf(format, p.v4, tail);
    if (p.v6[0])
        printf(format, p.v6, tail);
}

// With app "live" and suffix "<filename>", the tail is "live/<filename>", printed after each
// prefix.
void print_app_line(const Prefixes& p, const char* app, const char* suffix)
{
    char tail[kPrefixSize + 64];
    snprintf(tail, sizeof(tail), "%s/%s", app, suffix);
    print_both(p, "\t%s%s\r\n", tail);
}

struct DeviceGroup {
    const char* suffix;
    const char* description;
};

// Each description ends in "\r" because puts adds the newline, giving the same "\r\n" ending as
// the other lines.
constexpr DeviceGroup kDeviceGroups[] = {
    {"screenlive", "stream from live screen.\r"},
    {"videodevice", "stream from camera device.\r"},
    {"audiodevice", "stream from audio device.\r"},
    {"screenlive+audiodevice", "stream from live screen and audio device\r"},
    {"videodevice+audiodevice", "stream from camera device and audio device.\r"},
    {"window=[window title]", "stream from application window.\r"},
};

void print_proxies(const Prefixes& p)
{
    if (srt_proxy_count() == 0)
        return;
    puts("\r\nplay proxy streams from this server using the URL:\r");
    // The proxy key follows each prefix as the stream id.
    for (const SRT_PROXY* proxy = srt_proxy_first(); proxy != nullptr; proxy = proxy->next)
        print_both(p, "\t%s%s\r\n", proxy->cfg.key);
}

void create_pools()
{
    // Two units per proxy, two per pusher, plus eight: one proxy and two pushers give 2 + 4 + 8 =
    // 14.
    int units = 2 * srt_proxy_count() + 2 * srt_pusher_count() + 8;
    sys_buf_init(units);
}

} // namespace

// Maps the server's level to the RTMP library's; LVL_ERROR and any unlisted level give
// RTMP_LOGERROR.
int srt_rtmp_log_level(int log_level)
{
    switch (log_level) {
    case LVL_TRACE: return RTMP_LOGALL;
    case LVL_DEBUG: return RTMP_LOGDEBUG;
    case LVL_INFO: return RTMP_LOGINFO;
    case LVL_WARN: return RTMP_LOGWARNING;
    case LVL_FATAL: return RTMP_LOGCRIT;
    default: return RTMP_LOGERROR;
    }
}

void srt_av_log_bridge(void*, int level, const char* format, va_list args)
{
    // FFmpeg levels grow with verbosity, so a message above the library's current level is dropped
    // before it is formatted.
    if (av_log_get_level() < level)
        return;
    char text[4096];
    vsnprintf(text, sizeof(text), format, args);
    log_printf(ffmpeg_to_log_level(level), "%s", text);
}

void srt_rtmp_log_bridge(int level, const char* format, va_list args)
{
    char text[2048] = {0};
    // Room is kept for "\r\n" and the terminator. vsnprintf reports the untruncated length, so it
    // is clamped: a 3000-character message keeps 2045 characters, then "\r\n" and the null fill
    // bytes 2045 to 2047.
    int len = vsnprintf(text, sizeof(text) - 2, format, args);
    if (len < 0)
        len = 0;
    if (len > static_cast<int>(sizeof(text)) - 3)
        len = sizeof(text) - 3;
    memcpy(text + len, "\r\n", 3);
    log_printf(rtmp_to_log_level(level), "%s", text);
}

void srt_print_banner()
{
    Prefixes p;
    build_prefixes(&p);
    printf("Kestrovia srt server %s\r\n", kServerVersion);
    puts("Play streams from this server using the URL:\r");
    for (const SRT_APP* app = g_srt_cfg.applications; app != nullptr; app = app->next)
        print_app_line(p, app->name, "<filename>");
    puts("where <filename> is a file present in the current directory.\r\n\r");
    for (const SRT_APP* app = g_srt_cfg.applications; app != nullptr; app = app->next) {
        for (const DeviceGroup& group : kDeviceGroups) {
            print_app_line(p, app->name, group.suffix);
            puts(group.description);
        }
    }
    print_proxies(p);
    printf("\r\nSee the log file %s for additional information.\r\n", kLogName);
    fflush(stdout);
}

// g_srt_cfg is zeroed before reading; a null opts or an empty path selects kDefaultConfig.
bool srt_start(const SRT_START_OPTS* opts)
{
    memset(&g_srt_cfg, 0, sizeof(g_srt_cfg));
    const char* path = (opts != nullptr && opts->config[0] != '\0') ? opts->config : kDefaultConfig;
    // The log opens before the configuration is read so that a read failure can be logged; it is
    // closed again when the configuration disables logging.
    log_open(kLogName);
    if (!srt_read_config(path)) {
        printf("Read config file %s failed!!!\r\n", path);
        log_printf(LVL_ERROR, "%s, read config file %s failed\r\n", "srt_start", path);
        return false;
    }
    if (g_srt_cfg.flags & SRT_CFG_LOG_ENABLE)
        log_set_level(g_srt_cfg.log_level);
    else
        log_close();
    return srt_start1();
}

bool srt_start1()
{
    srt_startup();
    srt_setloglevel(2);
    // Cleared so that flags, sockets and the epoll id start at zero, which srt_srv_init and
    // srt_stop both test.
    memset(&g_srt_srv, 0, sizeof(g_srt_srv));
    // A port outside 1 to 65535 falls back to 8080 before the listeners read it.
    if (g_srt_cfg.serverport < 1 || g_srt_cfg.serverport > 65535)
        g_srt_cfg.serverport = 8080;
    if (!srt_srv_init()) {
        log_printf(LVL_ERROR, "%s, init failed\r\n", "srt_start1");
        return false;
    }
    srt_sua_init();
    create_pools();
    RTMP_LogSetCallback(rtmp_callback);
    RTMP_LogSetLevel(static_cast<RTMP_LogLevel>(srt_rtmp_log_level(g_srt_cfg.log_level)));
    srt_print_banner();
    srand(static_cast<unsigned>(time(nullptr)));
    // Set before the thread is created so that its first loop test passes.
    __atomic_or_fetch(&g_srt_srv.flags, SRV_FLAG_RUNNING, __ATOMIC_RELEASE);
    g_srt_srv.event_thread = sys_os_create_thread(srt_event_thread, nullptr);
    return true;
}

// Does nothing for a socket that was never opened; otherwise it leaves epoll, is closed and
// zeroed, and its flag is cleared.
static void close_listener(SRTSOCKET* sock, uint8_t flag)
{
    if (*sock <= 0)
        return;
    srt_epoll_remove_usock(g_srt_srv.epoll, *sock);
    srt_close(*sock);
    *sock = 0;
    g_srt_srv.flags &= ~flag;
}

// Walks every index rather than the used list. Each unit in use gets the same stop, uninit and
// free sequence as a broken socket.
static void stop_sessions()
{
    for (int i = 0; i < SRT_SUA_COUNT; ++i) {
        SRT_SUA* sua = srt_sua_get_by_index(i);
        if (sua == nullptr || !(sua->state_flags & SUA_STATE_USED))
            continue;
        srt_media_stop(sua);
        srt_media_uninit(sua);
        srt_sua_free(sua);
    }
}

void srt_stop()
{
    // Clearing the flag ends the event loop within one wait timeout. The 200 ms poll ends once the
    // thread has cleared its handle, or at once if no thread was started.
    __atomic_and_fetch(&g_srt_srv.flags, static_cast<uint8_t>(~SRV_FLAG_RUNNING), __ATOMIC_RELEASE);
    while (__atomic_load_n(&g_srt_srv.event_thread, __ATOMIC_ACQUIRE) != 0)
        sys_os_sleep_ms(200);
    // Listeners and the epoll set are released only after the event thread has stopped using them.
    close_listener(&g_srt_srv.ipv4_sock, SRV_FLAG_IPV4);
    close_listener(&g_srt_srv.ipv6_sock, SRV_FLAG_IPV6);
    if (g_srt_srv.epoll > 0) {
        srt_epoll_release(g_srt_srv.epoll);
        g_srt_srv.epoll = 0;
    }
    // Sessions are stopped before the pushers, buffers and applications they may refer to are
    // freed.
    stop_sessions();
    srt_pusher_free_all();
    sys_buf_deinit();
    srt_cfg_free_apps();
    srt_cleanup();
    log_close();
}
