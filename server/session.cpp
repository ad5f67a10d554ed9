/*
 * Manages the fixed pool of SRT_SUA_COUNT sessions and the starting and stopping of their main
 * threads. srt_sua_get_idle_sua takes a zeroed slot, srt_sua_set_used puts it on the used list
 * where srt_sua_lookup finds it by socket, and srt_sua_free returns it zeroed to the pool.
 * srt_parse_sid fills the session's app, name and publisher role from the SRT stream id.
 * srt_media_start and srt_media_stop share state_flags and main_thread with the main thread to
 * hand over a run and wait for it to end.
 */
#include "server/session.h"

#include "server/media_pipeline.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "base/log.h"
#include "base/str_util.h"
#include "base/sys_os.h"
#include "base/unit_pool.h"
#include "server/config.h"

// The session's main thread, defined by the media pipeline.

namespace {

constexpr int SID_MAX = 512;      // longest stream id libsrt hands over
constexpr int MODE_VALUE_SIZE = 99; // value of m= is at most 98 characters
constexpr int STOP_POLL_MS = 10;
constexpr const char* DEFAULT_APP = "myapp";
constexpr const char* DEFAULT_NAME = "test.mp4";
// Stands in for the main thread's handle until the real one is known, so that
// a thread which ends at once is not mistaken for one still running.
constexpr uint64_t THREAD_STARTING = ~0ULL;

PPSN_CTX* g_sua_pool = nullptr;
PPSN_CTX* g_sua_used = nullptr;

// Copies at most size - 1 bytes and always terminates; size must be at least 1.
void copy_text(char* dst, int size, const char* src, size_t length)
{
    size_t n = length < static_cast<size_t>(size - 1) ? length : static_cast<size_t>(size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

const char* first_app_name()
{
    const SRT_APP* app = g_srt_cfg.applications;
    // Falls back to the default app when no application is configured or the first one has an
    // empty name.
    return app && app->name[0] ? app->name : DEFAULT_APP;
}

bool publish_requested(const char* params)
{
    char mode[MODE_VALUE_SIZE];
    // The value of m= is compared without regard to case, so m=PUBLISH also marks a publisher.
    return get_param(params, static_cast<int>(strlen(params)), "m", mode, sizeof mode) &&
           strcasecmp(mode, "publish") == 0;
}

} // namespace

bool srt_sua_init()
{
    // Repeated calls return true without building a second pool.
    if (g_sua_pool)
        return true;
    g_sua_pool = pps_ctx_fl_init(SRT_SUA_COUNT, sizeof(SRT_SUA), true);
    if (!g_sua_pool)
        return false;
    g_sua_used = pps_ctx_ul_init(g_sua_pool, true);
    if (!g_sua_used) {
        pps_fl_free(g_sua_pool);
        g_sua_pool = nullptr;
        return false;
    }
    return true;
}

SRT_SUA* srt_sua_get_idle_sua()
{
    auto* sua = static_cast<SRT_SUA*>(pps_fl_get_idle(g_sua_pool));
    if (!sua) {
        log_printf(LVL_ERROR, "%s, don't have idle sua!!!\r\n", "srt_sua_get_idle_sua");
        return nullptr;
    }
    memset(sua, 0, sizeof *sua);
    return sua;
}

void srt_sua_set_used(SRT_SUA* sua)
{
    // The USED flag is set only after the session is on the used list.
    if (!sua || !pps_ctx_ul_add(g_sua_used, sua))
        return;
    __atomic_fetch_or(&sua->state_flags, SUA_STATE_USED, __ATOMIC_RELEASE);
}

void srt_sua_free(SRT_SUA* sua)
{
    // Pointers that are not from the pool are ignored; the session leaves the used list before it
    // is zeroed and returned to the free list.
    if (!sua || !pps_safe_node(g_sua_pool, sua))
        return;
    pps_ctx_ul_del(g_sua_used, sua);
    memset(sua, 0, sizeof *sua);
    pps_fl_push(g_sua_pool, sua);
}

SRT_SUA* srt_sua_lookup(int32_t sock)
{
    if (!g_sua_used)
        return nullptr;
    auto* sua = static_cast<SRT_SUA*>(pps_lookup_start(g_sua_used));
    // A linear scan of the used list; null when no session has this socket.
    while (sua && sua->sock != sock)
        sua = static_cast<SRT_SUA*>(pps_lookup_next(g_sua_used, sua));
    pps_lookup_end(g_sua_used);
    return sua;
}

SRT_SUA* srt_sua_get_by_index(int index)
{
    if (!g_sua_pool || index < 0 || index >= SRT_SUA_COUNT)
        return nullptr;
    return static_cast<SRT_SUA*>(pps_get_node_by_index(g_sua_pool, static_cast<uint32_t>(index)));
}

int srt_sua_used_count()
{
    return static_cast<int>(pps_node_count(g_sua_used));
}

bool srt_parse_sid(SRT_SUA* sua, const char* text)
{
    if (!sua || !text)
        return false;
    char sid[SID_MAX + 1];
    // Example: the id "live/cam1,m=publish" is split at the comma, the "m=publish" part sets the
    // publisher role, and the slash then gives app "live" and name "cam1". Everything after the
    // first slash becomes the name, so "a/b/c" gives "b/c". Ids longer than SID_MAX are cut.
    copy_text(sid, sizeof sid, text, strnlen(text, SID_MAX));
    log_printf(LVL_INFO, "%s, sid=%s\r\n", "srt_parse_sid", sid);
    // An empty id falls back to the first configured app and the default file name.
    if (sid[0] == '\0') {
        copy_text(sua->app, sizeof sua->app, first_app_name(), strlen(first_app_name()));
        copy_text(sua->name, sizeof sua->name, DEFAULT_NAME, strlen(DEFAULT_NAME));
        return true;
    }
    char* comma = strchr(sid, ',');
    if (comma) {
        if (publish_requested(comma + 1))
            sua->role_flags |= SUA_ROLE_PUBLISHER;
        *comma = '\0';
    }
    const char* slash = strchr(sid, '/');
    if (!slash) {
        log_printf(LVL_ERROR, "%s, sid='%s' is not as app/name\r\n", "srt_parse_sid", sid);
        return false;
    }
    copy_text(sua->app, sizeof sua->app, sid, static_cast<size_t>(slash - sid));
    copy_text(sua->name, sizeof sua->name, slash + 1, strlen(slash + 1));
    return true;
}

bool srt_media_start(SRT_SUA* sua)
{
    if (!sua)
        return false;
    // RUNNING is set before the thread exists, so the new thread sees it from its first check.
    __atomic_fetch_or(&sua->state_flags, SUA_STATE_RUNNING, __ATOMIC_RELEASE);
    __atomic_store_n(&sua->main_thread, THREAD_STARTING, __ATOMIC_RELEASE);
    uint64_t id = sys_os_create_thread(srt_media_main_thread, sua);
    uint64_t starting = THREAD_STARTING;
    // Keep the real handle only if the thread has not already ended and cleared it.
    __atomic_compare_exchange_n(&sua->main_thread, &starting, id, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    return true;
}

void srt_media_stop(SRT_SUA* sua)
{
    if (!sua)
        return;
    __atomic_fetch_and(&sua->state_flags, static_cast<uint8_t>(~SUA_STATE_RUNNING), __ATOMIC_RELEASE);
    // Waits until main_thread reads 0. A session zeroed by srt_sua_get_idle_sua and never started
    // already reads 0, so the call returns at once.
    while (__atomic_load_n(&sua->main_thread, __ATOMIC_ACQUIRE) != 0)
        sys_os_sleep_ms(STOP_POLL_MS);
}
