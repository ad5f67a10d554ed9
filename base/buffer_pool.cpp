#include "base/buffer_pool.h"

#include <cstdlib>
#include <cstring>

#include "base/log.h"

namespace {

constexpr uint32_t kNetBufSize = 2048;
constexpr uint32_t kLinesPerBuffer = 8;

PPSN_CTX* g_net_buf = nullptr;
PPSN_CTX* g_hdr_line = nullptr;

// Creates a pool with a mutex unless it exists; reports the new pool's size.
int init_pool(PPSN_CTX*& pool, uint32_t num, uint32_t size, const char* name)
{
    if (pool != nullptr)
        return 1;
    pool = pps_ctx_fl_init(num, size, true);
    if (pool == nullptr)
        return 0;
    log_printf(LVL_INFO, "%s, num = %lu\r\n", name, static_cast<unsigned long>(pps_node_count(pool)));
    return 1;
}

void free_pool(PPSN_CTX*& pool)
{
    pps_fl_free(pool);
    pool = nullptr;
}

void clear_line(HDR_LINE* line)
{
    line->name[0] = '\0';
    line->value = nullptr;
}

} // namespace

int net_buf_init(uint32_t num, uint32_t size) { return init_pool(g_net_buf, num, size, "net_buf_init"); }

char* net_buf_get_idle() { return static_cast<char*>(pps_fl_get_idle(g_net_buf)); }

// Pool buffers go back to the tail so that a freed buffer is reused last. A
// pointer inside the pool but off a unit boundary is neither a unit nor a heap
// block: it is reported by the safe-node test and left alone.
void net_buf_free(void* buffer)
{
    if (buffer == nullptr)
        return;
    if (!pps_in_range(g_net_buf, buffer))
        free(buffer);
    else if (pps_safe_node(g_net_buf, buffer))
        pps_fl_push_tail(g_net_buf, buffer);
}

uint32_t net_buf_get_size() { return g_net_buf == nullptr ? 0 : g_net_buf->unit_size - sizeof(PPSN); }

uint32_t net_buf_idle_num() { return pps_node_count(g_net_buf); }

void net_buf_deinit() { free_pool(g_net_buf); }

int zdrv_buf_init(uint32_t num) { return init_pool(g_hdr_line, num, sizeof(HDR_LINE), "zdrv_buf_init"); }

HDR_LINE* zdrv_buf_get_idle() { return static_cast<HDR_LINE*>(pps_fl_get_idle(g_hdr_line)); }

int zdrv_buf_free(HDR_LINE* line)
{
    if (line == nullptr || g_hdr_line == nullptr)
        return 0;
    clear_line(line);
    return pps_fl_push(g_hdr_line, line);
}

uint32_t zdrv_buf_idle_num() { return pps_node_count(g_hdr_line); }

void zdrv_buf_deinit() { free_pool(g_hdr_line); }

int zdrv_ctx_ul_init(PPSN_CTX* list)
{
    if (list == nullptr)
        return 0;
    memset(list, 0, sizeof(*list));
    return g_hdr_line != nullptr && pps_ctx_ul_init_nolock(g_hdr_line, list);
}

// Line lists have no mutex, so deleting inside the walk takes no lock; the
// successor is read before its predecessor leaves the list.
void zdrv_ctx_ul_free(PPSN_CTX* list)
{
    if (list == nullptr)
        return;
    HDR_LINE* line = static_cast<HDR_LINE*>(pps_lookup_start(list));
    while (line != nullptr) {
        HDR_LINE* next = static_cast<HDR_LINE*>(pps_lookup_next(list, line));
        if (pps_ctx_ul_del(list, line))
            zdrv_buf_free(line);
        line = next;
    }
    pps_lookup_end(list);
}

int sys_buf_init(uint32_t n)
{
    if (!net_buf_init(n, kNetBufSize)) {
        log_printf(LVL_ERROR, "%s, net_buf_init failed!!!\r\n", "sys_buf_init");
        return 0;
    }
    if (!zdrv_buf_init(kLinesPerBuffer * n)) {
        log_printf(LVL_ERROR, "%s, zdrv_buf_init failed!!!\r\n", "sys_buf_init");
        return 0;
    }
    return 1;
}

void sys_buf_deinit()
{
    net_buf_deinit();
    zdrv_buf_deinit();
}
