// Frame queue: a bounded ring of fixed-size units copied in by any number of
// producers and out by one consumer, which wait or drop as chosen at creation.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/sys_os.h"

enum {
    ZQ_PUT_WAIT = 1, // a put on a full queue waits for space; otherwise it is dropped
    ZQ_GET_WAIT = 2, // a get on an empty queue waits for a unit
    ZQ_NO_SYNC = 4,  // no locks and no waits: the queue belongs to one thread
};

// One allocation: this header, then unit_num slots of unit_size bytes. front
// and rear count units taken and put; both wrap to 0 at the largest multiple
// of unit_num that fits 32 bits, so the slot order stays continuous.
struct ZQUEUE {
    uint32_t flags;
    uint32_t unit_num;
    uint32_t unit_size;
    std::atomic<uint32_t> front; // written by the consumer only
    std::atomic<uint32_t> rear;  // written under put_mutex only
    uint32_t data_offset;        // offset of slot 0 from the queue's start
    std::atomic<uint32_t> drop_count;
    SYS_SEM put_mutex;
    SYS_SEM data_sem;  // signalled after every put
    SYS_SEM space_sem; // signalled after every take
};

ZQUEUE* zqCreate(uint32_t unit_num, uint32_t unit_size, uint32_t flags);
void zqDelete(ZQUEUE* queue);
int zqBufPut(ZQUEUE* queue, const void* source);
int zqBufGet(ZQUEUE* queue, void* destination);
int zqBufEmpty(ZQUEUE* queue);
int zqBufFull(ZQUEUE* queue);
void* zqBufPeek(ZQUEUE* queue);
void zqBufPop(ZQUEUE* queue);
int zqBufPeekCopy(ZQUEUE* queue, void* destination);

// In-place put: zqBufPutPtr returns the reserved slot with put_mutex held
// (null, mutex released, when the unit is dropped); zqBufPutPost(queue, 1)
// commits it, zqBufPutPost(queue, 0) abandons it, and both release the mutex.
void* zqBufPutPtr(ZQUEUE* queue);
void zqBufPutPost(ZQUEUE* queue, int commit);
void zqPutLock(ZQUEUE* queue);
void zqPutUnlock(ZQUEUE* queue);
