#include "base/frame_queue.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/log.h"

namespace {

bool synced(const ZQUEUE* queue) { return (queue->flags & ZQ_NO_SYNC) == 0; }

// Counters run modulo this limit, a multiple of unit_num, so that counter
// mod unit_num steps through the slots without a jump when they wrap.
uint64_t wrap_limit(const ZQUEUE* queue)
{
    return (uint64_t(1) << 32) / queue->unit_num * queue->unit_num;
}

uint32_t advance(const ZQUEUE* queue, uint32_t counter)
{
    uint64_t next = uint64_t(counter) + 1;
    return next == wrap_limit(queue) ? 0 : static_cast<uint32_t>(next);
}

uint32_t queued(const ZQUEUE* queue, uint32_t front, uint32_t rear)
{
    uint64_t limit = wrap_limit(queue);
    return static_cast<uint32_t>((uint64_t(rear) + limit - front) % limit);
}

char* slot(ZQUEUE* queue, uint32_t counter)
{
    return reinterpret_cast<char*>(queue) + queue->data_offset + uint64_t(counter % queue->unit_num) * queue->unit_size;
}

// Seen by a producer: front is loaded with acquire so that the consumer has
// finished copying out of a slot before it is overwritten.
bool full_for_put(const ZQUEUE* queue)
{
    uint32_t front = queue->front.load(std::memory_order_acquire);
    return queued(queue, front, queue->rear.load(std::memory_order_relaxed)) == queue->unit_num - 1;
}

bool create_sync(ZQUEUE* queue)
{
    queue->put_mutex = sys_os_create_mutex();
    queue->data_sem = sys_os_create_sem();
    queue->space_sem = sys_os_create_sem();
    return queue->put_mutex != nullptr && queue->data_sem != nullptr && queue->space_sem != nullptr;
}

void destroy_sync(ZQUEUE* queue)
{
    sys_os_destroy_sem(queue->put_mutex);
    sys_os_destroy_sem(queue->data_sem);
    sys_os_destroy_sem(queue->space_sem);
}

void release(ZQUEUE* queue)
{
    queue->~ZQUEUE();
    free(queue);
}

} // namespace

// A queue whose semaphores could not be made is refused: its waits would
// return at once and a waiting consumer would spin.
ZQUEUE* zqCreate(uint32_t unit_num, uint32_t unit_size, uint32_t flags)
{
    if (unit_num == 0) {
        log_printf(LVL_ERROR, "%s, unit_num is 0\r\n", "zqCreate");
        return nullptr;
    }
    size_t len = sizeof(ZQUEUE) + size_t(unit_num) * unit_size;
    void* mem = malloc(len);
    if (mem == nullptr) {
        log_printf(LVL_ERROR, "%s, malloc ZQUEUE fail\r\n", "zqCreate");
        return nullptr;
    }
    ZQUEUE* queue = new (mem) ZQUEUE();
    queue->flags = flags;
    queue->unit_num = unit_num;
    queue->unit_size = unit_size;
    queue->data_offset = sizeof(ZQUEUE);
    if (synced(queue) && !create_sync(queue)) {
        log_printf(LVL_ERROR, "%s, create semaphores failed\r\n", "zqCreate");
        destroy_sync(queue);
        release(queue);
        return nullptr;
    }
    return queue;
}

void zqDelete(ZQUEUE* queue)
{
    if (queue == nullptr)
        return;
    if (synced(queue))
        destroy_sync(queue);
    release(queue);
}

int zqBufPut(ZQUEUE* queue, const void* source)
{
    if (queue == nullptr || source == nullptr)
        return 0;
    void* target = zqBufPutPtr(queue);
    if (target == nullptr)
        return 0;
    memcpy(target, source, queue->unit_size);
    zqBufPutPost(queue, 1);
    return 1;
}

// A waiting producer keeps put_mutex, so the producers behind it queue up in
// turn instead of racing for the freed slot.
void* zqBufPutPtr(ZQUEUE* queue)
{
    if (queue == nullptr)
        return nullptr;
    if (!synced(queue))
        return full_for_put(queue) ? nullptr : slot(queue, queue->rear.load(std::memory_order_relaxed));
    sys_os_mutex_lock(queue->put_mutex);
    while (full_for_put(queue)) {
        if ((queue->flags & ZQ_PUT_WAIT) == 0) {
            queue->drop_count.fetch_add(1, std::memory_order_relaxed);
            sys_os_mutex_unlock(queue->put_mutex);
            return nullptr;
        }
        if (sys_os_sem_wait(queue->space_sem) != 0) {
            sys_os_mutex_unlock(queue->put_mutex);
            return nullptr;
        }
    }
    return slot(queue, queue->rear.load(std::memory_order_relaxed));
}

void zqBufPutPost(ZQUEUE* queue, int commit)
{
    if (queue == nullptr)
        return;
    if (commit)
        queue->rear.store(advance(queue, queue->rear.load(std::memory_order_relaxed)), std::memory_order_release);
    if (synced(queue)) {
        sys_os_sem_post(queue->data_sem);
        sys_os_mutex_unlock(queue->put_mutex);
    }
}

// The semaphore only wakes the consumer; emptiness is re-checked after every
// wake-up, so surplus signals from earlier puts cost one extra loop.
void* zqBufPeek(ZQUEUE* queue)
{
    if (queue == nullptr)
        return nullptr;
    for (;;) {
        uint32_t front = queue->front.load(std::memory_order_relaxed);
        if (front != queue->rear.load(std::memory_order_acquire))
            return slot(queue, front);
        if (!synced(queue) || (queue->flags & ZQ_GET_WAIT) == 0)
            return nullptr;
        if (sys_os_sem_wait(queue->data_sem) != 0)
            return nullptr;
    }
}

void zqBufPop(ZQUEUE* queue)
{
    if (zqBufEmpty(queue))
        return;
    queue->front.store(advance(queue, queue->front.load(std::memory_order_relaxed)), std::memory_order_release);
    if (synced(queue))
        sys_os_sem_post(queue->space_sem);
}

int zqBufPeekCopy(ZQUEUE* queue, void* destination)
{
    if (queue == nullptr || destination == nullptr)
        return 0;
    void* unit = zqBufPeek(queue);
    if (unit == nullptr)
        return 0;
    memcpy(destination, unit, queue->unit_size);
    return 1;
}

int zqBufGet(ZQUEUE* queue, void* destination)
{
    if (!zqBufPeekCopy(queue, destination))
        return 0;
    zqBufPop(queue);
    return 1;
}

int zqBufEmpty(ZQUEUE* queue)
{
    if (queue == nullptr)
        return 1;
    return queue->front.load(std::memory_order_relaxed) == queue->rear.load(std::memory_order_acquire);
}

int zqBufFull(ZQUEUE* queue)
{
    return queue != nullptr && full_for_put(queue);
}

void zqPutLock(ZQUEUE* queue)
{
    if (queue != nullptr && synced(queue))
        sys_os_mutex_lock(queue->put_mutex);
}

void zqPutUnlock(ZQUEUE* queue)
{
    if (queue != nullptr && synced(queue))
        sys_os_mutex_unlock(queue->put_mutex);
}
