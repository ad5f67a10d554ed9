#include "base/unit_pool.h"

#include <cstdlib>
#include <cstring>

#include "base/log.h"

namespace {

constexpr uint32_t kHeaderSize = sizeof(PPSN);
constexpr uint32_t kContextSize = sizeof(PPSN_CTX);
constexpr uint64_t kHandedOut = 0;
constexpr uint64_t kOnFreeList = 1;
constexpr uint64_t kOnUsedList = 2;
constexpr uint32_t kNoIndex = 0xFFFFFFFF;

enum class Unit { Outside, Misaligned, Valid };

// Addresses are compared as integers: a foreign pointer belongs to no object
// of the pool, so pointer comparison would be undefined.
uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The diagnostics print addresses in 32-bit fields; their low half is enough
// to tell units apart in a log.
unsigned low32(const void* p) { return static_cast<unsigned>(addr(p)); }

bool in_bounds(const PPSN_CTX* ctx, const void* unit)
{
    uintptr_t base = addr(ctx->base);
    return addr(unit) >= base + ctx->low_offset && addr(unit) <= base + ctx->high_offset;
}

// Classifies a data pointer; a misaligned one is reported in the name of the
// operation that asked.
Unit check_unit(const PPSN_CTX* ctx, const void* unit, const char* reporter)
{
    if (!in_bounds(ctx, unit))
        return Unit::Outside;
    uint32_t rel = static_cast<uint32_t>(addr(unit) - addr(ctx->base) - ctx->low_offset);
    if (rel % ctx->unit_size != 0) {
        log_printf(LVL_WARN,
                   "%s, unit ptr error,pps_ctx[0x%08x],ptr[0x%08x],low_offset[0x%08x],offset[0x%08x],"
                   "like entry[%u]\r\n",
                   reporter, low32(ctx), low32(unit), ctx->low_offset, rel % ctx->unit_size,
                   rel / ctx->unit_size);
        return Unit::Misaligned;
    }
    return Unit::Valid;
}

PPSN* node_at(const PPSN_CTX* ctx, uint64_t offset)
{
    return offset == 0 ? nullptr : reinterpret_cast<PPSN*>(ctx->base + offset);
}

uint32_t offset_of(const PPSN_CTX* ctx, const PPSN* node)
{
    return static_cast<uint32_t>(addr(node) - addr(ctx->base));
}

uint32_t index_of(const PPSN_CTX* ctx, const void* unit)
{
    return static_cast<uint32_t>(addr(unit) - addr(ctx->base) - ctx->low_offset) / ctx->unit_size;
}

uint32_t unit_count(const PPSN_CTX* ctx)
{
    return (ctx->high_offset - ctx->low_offset) / ctx->unit_size + 1;
}

// node_num is also read without the list's mutex (counts, dumps), so it is
// changed atomically.
void add_count(PPSN_CTX* ctx, int delta)
{
    __atomic_add_fetch(&ctx->node_num, static_cast<uint32_t>(delta), __ATOMIC_RELAXED);
}

void link_head(PPSN_CTX* ctx, PPSN* node)
{
    uint32_t offset = offset_of(ctx, node);
    node->prev = 0;
    node->next = ctx->head;
    if (ctx->head != 0)
        node_at(ctx, ctx->head)->prev = offset;
    else
        ctx->tail = offset;
    ctx->head = offset;
    add_count(ctx, 1);
}

void link_tail(PPSN_CTX* ctx, PPSN* node)
{
    uint32_t offset = offset_of(ctx, node);
    node->next = 0;
    node->prev = ctx->tail;
    if (ctx->tail != 0)
        node_at(ctx, ctx->tail)->next = offset;
    else
        ctx->head = offset;
    ctx->tail = offset;
    add_count(ctx, 1);
}

void unlink(PPSN_CTX* ctx, PPSN* node)
{
    if (node->prev != 0)
        node_at(ctx, node->prev)->next = node->next;
    else
        ctx->head = static_cast<uint32_t>(node->next);
    if (node->next != 0)
        node_at(ctx, node->next)->prev = node->prev;
    else
        ctx->tail = static_cast<uint32_t>(node->prev);
    add_count(ctx, -1);
    *node = PPSN{};
}

void link_all_free(PPSN_CTX* pool)
{
    pool->head = pool->tail = pool->node_num = 0;
    uint32_t count = unit_count(pool);
    for (uint32_t i = 0; i < count; i++) {
        PPSN* node = node_at(pool, kContextSize + uint64_t(i) * pool->unit_size);
        node->flag = kOnFreeList;
        link_tail(pool, node);
    }
}

// Unit sizes are rounded up to a multiple of 8 so that every unit header
// (and the caller's record after it) stays 8-byte aligned.
uint64_t stride_for(uint32_t unit_size) { return ((uint64_t(unit_size) + 7) & ~uint64_t(7)) + kHeaderSize; }

PPSN_CTX* build_pool(char* mem, uint64_t len, uint32_t node_num, uint32_t unit_size, bool with_mutex)
{
    memset(mem, 0, len);
    PPSN_CTX* pool = reinterpret_cast<PPSN_CTX*>(mem);
    pool->base = mem;
    pool->unit_size = static_cast<uint32_t>(stride_for(unit_size));
    pool->low_offset = kContextSize + kHeaderSize;
    pool->high_offset = kContextSize + node_num * pool->unit_size - pool->unit_size + kHeaderSize;
    link_all_free(pool);
    if (with_mutex) {
        pool->mutex = sys_os_create_mutex();
        if (pool->mutex == nullptr) {
            log_printf(LVL_ERROR, "%s, create mutex failed\r\n", "pps_ctx_fl_init");
            return nullptr;
        }
    }
    return pool;
}

// Total block length, or 0 when the pool would be empty or its offsets would
// not fit the 32-bit link fields.
uint64_t pool_length(uint32_t node_num, uint32_t unit_size)
{
    uint64_t len = kContextSize + uint64_t(node_num) * stride_for(unit_size);
    if (node_num == 0 || len > UINT32_MAX) {
        log_printf(LVL_ERROR, "%s, bad pool geometry, num = %u, size = %u\r\n", "pps_ctx_fl_init", node_num,
                   unit_size);
        return 0;
    }
    return len;
}

int push(PPSN_CTX* pool, void* unit, bool at_tail, const char* name)
{
    if (pool == nullptr || unit == nullptr)
        return 0;
    if (check_unit(pool, unit, "pps_safe_node") != Unit::Valid) {
        log_printf(LVL_WARN, "%s, unit ptr error!!!\r\n", name);
        return 0;
    }
    PPSN* node = pps_data_node(unit);
    sys_os_mutex_lock(pool->mutex);
    if (node->flag == kOnFreeList) {
        log_printf(LVL_WARN, "%s, unit node %d already in freelist !!!\r\n", name,
                   static_cast<int>(index_of(pool, unit)));
        sys_os_mutex_unlock(pool->mutex);
        return 0;
    }
    node->flag = kOnFreeList;
    if (at_tail)
        link_tail(pool, node);
    else
        link_head(pool, node);
    pool->push_count++;
    sys_os_mutex_unlock(pool->mutex);
    return 1;
}

void init_used_list(PPSN_CTX* pool, PPSN_CTX* list)
{
    memset(list, 0, sizeof(*list));
    list->base = pool->base;
    list->low_offset = pool->low_offset;
    list->high_offset = pool->high_offset;
    list->unit_size = pool->unit_size;
}

int add(PPSN_CTX* list, void* unit, bool at_head)
{
    if (list == nullptr || unit == nullptr || check_unit(list, unit, "pps_safe_node") != Unit::Valid)
        return 0;
    PPSN* node = pps_data_node(unit);
    sys_os_mutex_lock(list->mutex);
    int ok = node->flag == kHandedOut;
    if (ok) {
        node->flag = kOnUsedList;
        if (at_head)
            link_head(list, node);
        else
            link_tail(list, node);
    }
    sys_os_mutex_unlock(list->mutex);
    return ok;
}

void* data_or_null(PPSN* node) { return node == nullptr ? nullptr : pps_node_data(node); }

// One step of a walk over data pointers; a pointer that is not a unit ends it.
void* step(PPSN_CTX* list, void* unit, bool forward, const char* name)
{
    if (list == nullptr || unit == nullptr)
        return nullptr;
    if (check_unit(list, unit, name) != Unit::Valid) {
        log_printf(LVL_WARN, "%s, unit ptr error!!!\r\n", name);
        return nullptr;
    }
    PPSN* node = pps_data_node(unit);
    return data_or_null(node_at(list, forward ? node->next : node->prev));
}

PPSN* node_step(PPSN_CTX* list, PPSN* node, bool forward, const char* name)
{
    if (list == nullptr || node == nullptr)
        return nullptr;
    if (!in_bounds(list, pps_node_data(node))) {
        log_printf(LVL_WARN, "%s, unit ptr error!!!!!!\r\n", name);
        return nullptr;
    }
    return node_at(list, forward ? node->next : node->prev);
}

} // namespace

PPSN_CTX* pps_ctx_fl_init(uint32_t node_num, uint32_t unit_size, bool with_mutex)
{
    uint64_t len = pool_length(node_num, unit_size);
    if (len == 0)
        return nullptr;
    char* mem = static_cast<char*>(malloc(len));
    if (mem == nullptr) {
        log_printf(LVL_ERROR, "%s, memory malloc failed,len = %d\r\n", "pps_ctx_fl_init",
                   static_cast<int>(len - kContextSize));
        return nullptr;
    }
    PPSN_CTX* pool = build_pool(mem, len, node_num, unit_size, with_mutex);
    if (pool == nullptr)
        free(mem);
    return pool;
}

PPSN_CTX* pps_ctx_fl_init_assign(char* mem, uint32_t mem_len, uint32_t node_num, uint32_t unit_size,
                                 bool with_mutex)
{
    if (mem == nullptr)
        return nullptr;
    uint64_t len = pool_length(node_num, unit_size);
    if (len == 0)
        return nullptr;
    if (mem_len < len) {
        log_printf(LVL_ERROR, "%s, assign mem len too short!!!\r\n", "pps_ctx_fl_init_assign");
        return nullptr;
    }
    return build_pool(mem, len, node_num, unit_size, with_mutex);
}

void pps_fl_free(PPSN_CTX* pool)
{
    if (pool == nullptr)
        return;
    sys_os_destroy_sem(pool->mutex);
    free(pool->base);
}

void pps_fl_reinit(PPSN_CTX* pool)
{
    if (pool == nullptr)
        return;
    sys_os_mutex_lock(pool->mutex);
    uint64_t units_len = uint64_t(unit_count(pool)) * pool->unit_size;
    memset(pool->base + kContextSize, 0, units_len);
    link_all_free(pool);
    sys_os_mutex_unlock(pool->mutex);
}

void* pps_fl_get_idle(PPSN_CTX* pool)
{
    if (pool == nullptr)
        return nullptr;
    sys_os_mutex_lock(pool->mutex);
    PPSN* node = node_at(pool, pool->head);
    if (node != nullptr) {
        unlink(pool, node);
        pool->pop_count++;
    }
    sys_os_mutex_unlock(pool->mutex);
    return data_or_null(node);
}

int pps_fl_push(PPSN_CTX* pool, void* unit) { return push(pool, unit, false, "pps_fl_push"); }

int pps_fl_push_tail(PPSN_CTX* pool, void* unit) { return push(pool, unit, true, "pps_fl_push_tail"); }

// The walk stops once it has listed more units than the list claims, so a
// corrupted, cyclic list cannot hang the dump.
void pps_ctx_dump(PPSN_CTX* pool)
{
    if (pool == nullptr)
        return;
    sys_os_mutex_lock(pool->mutex);
    log_printf(LVL_DEBUG, "PPSN_CTX[0x%p]::unit size = %d,unit num = %d,head = %d,tail = %d\r\n",
               static_cast<void*>(pool->base), static_cast<int>(pool->unit_size),
               static_cast<int>(pool->node_num), static_cast<int>(pool->head), static_cast<int>(pool->tail));
    uint32_t count = 0;
    for (PPSN* node = node_at(pool, pool->head); node != nullptr && in_bounds(pool, pps_node_data(node));
         node = node_at(pool, node->next)) {
        if (++count > pool->node_num) {
            log_printf(LVL_WARN, "\r\n!!!FreeList Error,Linked item count[%u] > real item count[%u]\r\n", count,
                       pool->node_num);
            break;
        }
        log_printf(LVL_DEBUG, "0x%p == FLAG: %d  next: 0x%08x  prev: 0x%08x\r\n", static_cast<void*>(node),
                   static_cast<int>(node->flag), static_cast<unsigned>(node->next),
                   static_cast<unsigned>(node->prev));
    }
    log_printf(LVL_INFO, "\r\nFreeList Linked item count[%d]\r\n", static_cast<int>(count));
    sys_os_mutex_unlock(pool->mutex);
}

PPSN_CTX* pps_ctx_ul_init(PPSN_CTX* pool, bool with_mutex)
{
    if (pool == nullptr)
        return nullptr;
    PPSN_CTX* list = static_cast<PPSN_CTX*>(malloc(sizeof(PPSN_CTX)));
    if (list == nullptr)
        return nullptr;
    if (!pps_ctx_ul_init_assign(pool, list, with_mutex)) {
        free(list);
        return nullptr;
    }
    return list;
}

int pps_ctx_ul_init_nolock(PPSN_CTX* pool, PPSN_CTX* list) { return pps_ctx_ul_init_assign(pool, list, false); }

int pps_ctx_ul_init_assign(PPSN_CTX* pool, PPSN_CTX* list, bool with_mutex)
{
    if (pool == nullptr || list == nullptr)
        return 0;
    init_used_list(pool, list);
    if (with_mutex) {
        list->mutex = sys_os_create_mutex();
        if (list->mutex == nullptr) {
            log_printf(LVL_ERROR, "%s, create mutex failed\r\n", "pps_ctx_ul_init");
            return 0;
        }
    }
    return 1;
}

void pps_ctx_ul_free(PPSN_CTX* list)
{
    if (list == nullptr)
        return;
    sys_os_destroy_sem(list->mutex);
    free(list);
}

void pps_ctx_ul_deinit(PPSN_CTX* list)
{
    if (list == nullptr)
        return;
    list->head = list->tail = 0;
    __atomic_store_n(&list->node_num, 0, __ATOMIC_RELAXED);
    if (list->mutex != nullptr) {
        sys_os_mutex_lock(list->mutex);
        sys_os_mutex_unlock(list->mutex);
        sys_os_destroy_sem(list->mutex);
        list->mutex = nullptr;
    }
}

int pps_ctx_ul_add(PPSN_CTX* list, void* unit) { return add(list, unit, false); }

int pps_ctx_ul_add_head(PPSN_CTX* list, void* unit) { return add(list, unit, true); }

int pps_ctx_ul_del(PPSN_CTX* list, void* unit)
{
    if (list == nullptr || unit == nullptr || check_unit(list, unit, "pps_safe_node") != Unit::Valid)
        return 0;
    PPSN* node = pps_data_node(unit);
    sys_os_mutex_lock(list->mutex);
    int ok = 0;
    if (list->node_num == 0)
        log_printf(LVL_WARN, "%s, used list is empty!!!\r\n", "pps_used_node");
    else if (node->flag == kOnUsedList) {
        unlink(list, node);
        ok = 1;
    }
    sys_os_mutex_unlock(list->mutex);
    return ok;
}

void* pps_ctx_ul_del_unlock(PPSN_CTX* list, void* unit)
{
    if (list == nullptr || unit == nullptr || check_unit(list, unit, "pps_safe_node") != Unit::Valid)
        return nullptr;
    return data_or_null(pps_ctx_ul_del_node_unlock(list, pps_data_node(unit)));
}

PPSN* pps_ctx_ul_del_node_unlock(PPSN_CTX* list, PPSN* node)
{
    if (list == nullptr || node == nullptr ||
        check_unit(list, pps_node_data(node), "pps_safe_node") != Unit::Valid)
        return nullptr;
    if (node->flag != kOnUsedList) {
        log_printf(LVL_WARN, "%s, unit not in used list!!!\r\n", "pps_ctx_ul_del_node_unlock");
        return nullptr;
    }
    if (list->node_num == 0) {
        log_printf(LVL_WARN, "%s, used list is empty!!!\r\n", "pps_ctx_ul_del_node_unlock");
        return nullptr;
    }
    PPSN* next = node_at(list, node->next);
    unlink(list, node);
    return next;
}

void* pps_lookup_start(PPSN_CTX* list)
{
    if (!pps_wait_mutex(list))
        return nullptr;
    return data_or_null(node_at(list, list->head));
}

void* pps_lookup_next(PPSN_CTX* list, void* unit) { return step(list, unit, true, "pps_lookup_next"); }

void pps_lookup_end(PPSN_CTX* list) { pps_post_mutex(list); }

void* pps_lookback_start(PPSN_CTX* list)
{
    if (!pps_wait_mutex(list))
        return nullptr;
    return data_or_null(node_at(list, list->tail));
}

void* pps_lookback_next(PPSN_CTX* list, void* unit) { return step(list, unit, false, "pps_lookback_next"); }

void pps_lookback_end(PPSN_CTX* list) { pps_post_mutex(list); }

PPSN* pps_node_head_start(PPSN_CTX* list)
{
    if (!pps_wait_mutex(list))
        return nullptr;
    return node_at(list, list->head);
}

PPSN* pps_node_tail_start(PPSN_CTX* list)
{
    if (!pps_wait_mutex(list))
        return nullptr;
    return node_at(list, list->tail);
}

PPSN* _pps_node_next(PPSN_CTX* list, PPSN* node) { return node_step(list, node, true, "_pps_node_next"); }

PPSN* _pps_node_prev(PPSN_CTX* list, PPSN* node) { return node_step(list, node, false, "_pps_node_prev"); }

void* pps_node_next(PPSN_CTX* list, void* unit)
{
    return unit == nullptr ? nullptr : data_or_null(_pps_node_next(list, pps_data_node(unit)));
}

void* pps_node_prev(PPSN_CTX* list, void* unit)
{
    return unit == nullptr ? nullptr : data_or_null(_pps_node_prev(list, pps_data_node(unit)));
}

void pps_node_end(PPSN_CTX* list) { pps_post_mutex(list); }

int pps_wait_mutex(PPSN_CTX* ctx)
{
    if (ctx == nullptr) {
        log_printf(LVL_WARN, "%s, pps_ctx == NULL!!!\r\n", "pps_wait_mutex");
        return 0;
    }
    sys_os_mutex_lock(ctx->mutex);
    return 1;
}

int pps_post_mutex(PPSN_CTX* ctx)
{
    if (ctx == nullptr) {
        log_printf(LVL_WARN, "%s, pps_ctx == NULL!!!\r\n", "pps_post_mutex");
        return 0;
    }
    sys_os_mutex_unlock(ctx->mutex);
    return 1;
}

uint32_t pps_get_index(PPSN_CTX* pool, void* unit)
{
    if (pool == nullptr || unit == nullptr)
        return kNoIndex;
    switch (check_unit(pool, unit, "pps_get_index")) {
    case Unit::Outside:
        log_printf(LVL_WARN, "%s, unit ptr error!!!\r\n", "pps_get_index");
        return kNoIndex;
    case Unit::Misaligned:
        return kNoIndex;
    case Unit::Valid:
        break;
    }
    return index_of(pool, unit);
}

void* pps_get_node_by_index(PPSN_CTX* pool, uint32_t index)
{
    if (pool == nullptr)
        return nullptr;
    uint64_t offset = pool->low_offset + uint64_t(index) * pool->unit_size;
    if (offset > pool->high_offset) {
        if (index != kNoIndex)
            log_printf(LVL_WARN, "%s, index [%u]error!!!\r\n", "pps_get_node_by_index", index);
        return nullptr;
    }
    return pool->base + offset;
}

int pps_safe_node(PPSN_CTX* pool, void* unit)
{
    if (pool == nullptr || unit == nullptr)
        return 0;
    return check_unit(pool, unit, "pps_safe_node") == Unit::Valid;
}

int pps_in_range(PPSN_CTX* pool, void* unit) { return pool != nullptr && unit != nullptr && in_bounds(pool, unit); }

int pps_idle_node(PPSN_CTX* pool, void* unit)
{
    return pps_safe_node(pool, unit) && pps_data_node(unit)->flag == kOnFreeList;
}

int pps_busy_node(PPSN_CTX* pool, void* unit)
{
    return pps_safe_node(pool, unit) && pps_data_node(unit)->flag != kOnFreeList;
}

int pps_used_node(PPSN_CTX* list, void* unit)
{
    if (!pps_safe_node(list, unit))
        return 0;
    if (pps_node_count(list) == 0) {
        log_printf(LVL_WARN, "%s, used list is empty!!!\r\n", "pps_used_node");
        return 0;
    }
    return pps_data_node(unit)->flag == kOnUsedList;
}

uint32_t pps_node_count(PPSN_CTX* list)
{
    return list == nullptr ? 0 : __atomic_load_n(&list->node_num, __ATOMIC_RELAXED);
}

void* pps_node_data(PPSN* node) { return node == nullptr ? nullptr : reinterpret_cast<char*>(node) + kHeaderSize; }

PPSN* pps_data_node(void* unit)
{
    return unit == nullptr ? nullptr : reinterpret_cast<PPSN*>(static_cast<char*>(unit) - kHeaderSize);
}

uint32_t pps_ul_head_offset(PPSN_CTX* list) { return list == nullptr || list->head == 0 ? 0 : list->head + kHeaderSize; }

uint32_t pps_ul_tail_offset(PPSN_CTX* list) { return list == nullptr || list->tail == 0 ? 0 : list->tail + kHeaderSize; }
