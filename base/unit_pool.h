// Fixed-unit pool: one block holding N records of one size, an offset-linked
// free list and any number of used lists over the same units, with every
// foreign or misaligned unit pointer refused and reported.
#pragma once

#include <cstdint>

#include "base/sys_os.h"

// Header in front of every unit; links are offsets of unit headers from the
// pool's base, 0 meaning none (the context sits at offset 0).
struct PPSN {
    uint64_t prev;
    uint64_t next;
    uint64_t flag; // 0 handed out, 1 on the free list, 2 on a used list
};

// Context of the free list (at the start of the pool) or of a used list.
struct PPSN_CTX {
    char* base;           // start of the pool block
    uint32_t head;        // offset of the first unit header, 0 when empty
    uint32_t tail;        // offset of the last unit header, 0 when empty
    uint32_t node_num;    // units on this list
    uint32_t low_offset;  // offset of unit 0's data
    uint32_t high_offset; // offset of the last unit's data
    uint32_t unit_size;   // stride: data size + header size
    SYS_SEM mutex;        // guards this list only; may be none
    uint32_t pop_count;   // units taken from the free list
    uint32_t push_count;  // units returned to the free list
};

static_assert(sizeof(PPSN) == 24, "unit header layout");
static_assert(sizeof(PPSN_CTX) == 48, "list context layout");

// Pools. Unit sizes are rounded up to a multiple of 8. A pool built in a caller's block is released with pps_ctx_ul_deinit
// (which destroys its mutex); the caller then frees the block.
PPSN_CTX* pps_ctx_fl_init(uint32_t node_num, uint32_t unit_size, bool with_mutex);
PPSN_CTX* pps_ctx_fl_init_assign(char* mem, uint32_t mem_len, uint32_t node_num, uint32_t unit_size,
                                 bool with_mutex);
void pps_fl_free(PPSN_CTX* pool);
void pps_fl_reinit(PPSN_CTX* pool);
void* pps_fl_get_idle(PPSN_CTX* pool);
int pps_fl_push(PPSN_CTX* pool, void* unit);
int pps_fl_push_tail(PPSN_CTX* pool, void* unit);
void pps_ctx_dump(PPSN_CTX* pool);

// Used lists.
PPSN_CTX* pps_ctx_ul_init(PPSN_CTX* pool, bool with_mutex);
int pps_ctx_ul_init_nolock(PPSN_CTX* pool, PPSN_CTX* list);
int pps_ctx_ul_init_assign(PPSN_CTX* pool, PPSN_CTX* list, bool with_mutex);
void pps_ctx_ul_free(PPSN_CTX* list);
void pps_ctx_ul_deinit(PPSN_CTX* list);
int pps_ctx_ul_add(PPSN_CTX* list, void* unit);
int pps_ctx_ul_add_head(PPSN_CTX* list, void* unit);
int pps_ctx_ul_del(PPSN_CTX* list, void* unit);
void* pps_ctx_ul_del_unlock(PPSN_CTX* list, void* unit);
PPSN* pps_ctx_ul_del_node_unlock(PPSN_CTX* list, PPSN* node);

// Walks. Every start is paired with its end, also when the start gave null.
void* pps_lookup_start(PPSN_CTX* list);
void* pps_lookup_next(PPSN_CTX* list, void* unit);
void pps_lookup_end(PPSN_CTX* list);
void* pps_lookback_start(PPSN_CTX* list);
void* pps_lookback_next(PPSN_CTX* list, void* unit);
void pps_lookback_end(PPSN_CTX* list);
PPSN* pps_node_head_start(PPSN_CTX* list);
PPSN* pps_node_tail_start(PPSN_CTX* list);
PPSN* _pps_node_next(PPSN_CTX* list, PPSN* node);
PPSN* _pps_node_prev(PPSN_CTX* list, PPSN* node);
void* pps_node_next(PPSN_CTX* list, void* unit);
void* pps_node_prev(PPSN_CTX* list, void* unit);
void pps_node_end(PPSN_CTX* list);
int pps_wait_mutex(PPSN_CTX* ctx);
int pps_post_mutex(PPSN_CTX* ctx);

// Conversions and checks.
uint32_t pps_get_index(PPSN_CTX* pool, void* unit); // 0xFFFFFFFF when not a unit
void* pps_get_node_by_index(PPSN_CTX* pool, uint32_t index);
int pps_safe_node(PPSN_CTX* pool, void* unit);
int pps_in_range(PPSN_CTX* pool, void* unit); // inside the unit area, on a boundary or not
int pps_idle_node(PPSN_CTX* pool, void* unit);
int pps_busy_node(PPSN_CTX* pool, void* unit);
int pps_used_node(PPSN_CTX* list, void* unit);
uint32_t pps_node_count(PPSN_CTX* list);
void* pps_node_data(PPSN* node);
PPSN* pps_data_node(void* unit);
uint32_t pps_ul_head_offset(PPSN_CTX* list);
uint32_t pps_ul_tail_offset(PPSN_CTX* list);
