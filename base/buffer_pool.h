// The two process-wide pools the message layers draw on: fixed-size network
// buffers and the header-line nodes that point into a message's buffer.
#pragma once

#include <cstdint>

#include "base/unit_pool.h"

// One header or body line of a message; value points into the message's own
// buffer and is never owned by the node.
struct HDR_LINE {
    char name[32];
    char* value;
};

static_assert(sizeof(HDR_LINE) == 40, "header-line node layout");

// Network buffers. net_buf_free also takes heap blocks (messages larger than
// one buffer) and releases those to the heap.
int net_buf_init(uint32_t num, uint32_t size);
char* net_buf_get_idle();
void net_buf_free(void* buffer);
uint32_t net_buf_get_size();
uint32_t net_buf_idle_num();
void net_buf_deinit();

// Header-line nodes and the line lists (used lists without a mutex) built on them.
int zdrv_buf_init(uint32_t num);
HDR_LINE* zdrv_buf_get_idle();
int zdrv_buf_free(HDR_LINE* line);
uint32_t zdrv_buf_idle_num();
void zdrv_buf_deinit();
int zdrv_ctx_ul_init(PPSN_CTX* list);
void zdrv_ctx_ul_free(PPSN_CTX* list);

// Both pools: n network buffers of 2048 bytes and 8 * n header-line nodes.
int sys_buf_init(uint32_t n);
void sys_buf_deinit();
