/*
 * Tests the fixed-size unit pool: a free list of equal units carved from one block, and used lists
 * that borrow units from a pool. Units are taken with pps_fl_get_idle and returned with
 * pps_fl_push or pps_fl_push_tail. A taken unit may be added to a used list and removed from it
 * again, and a walk over a list holds the list's mutex from its start call to its end call. The
 * tests check the block layout, the refusal of double or foreign pushes and the messages they log,
 * walk order, reinit, cycle detection in dumps, and sharing between threads.
 */
#include "base/unit_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "log_capture.h"

namespace {

constexpr uint32_t kUnits = 4;
constexpr uint32_t kSize = 1616;
// Each unit takes its data size plus a 24-byte header; the layout checks below expect this stride.
constexpr uint32_t kStride = kSize + 24;

// Pool and List free their context through the pool's own free calls when the test ends.
struct PoolDeleter {
    void operator()(PPSN_CTX* pool) const { pps_fl_free(pool); }
};
using Pool = std::unique_ptr<PPSN_CTX, PoolDeleter>;

struct ListDeleter {
    void operator()(PPSN_CTX* list) const { pps_ctx_ul_free(list); }
};
using List = std::unique_ptr<PPSN_CTX, ListDeleter>;

Pool make_pool(uint32_t units = kUnits, uint32_t size = kSize) { return Pool(pps_ctx_fl_init(units, size, true)); }

char* block(PPSN_CTX* pool) { return reinterpret_cast<char*>(pool); }

// Empties the free list and returns the units in the order the pool hands them out.
std::vector<void*> take_all(PPSN_CTX* pool)
{
    std::vector<void*> units;
    while (void* unit = pps_fl_get_idle(pool))
        units.push_back(unit);
    return units;
}

// Walks a used list from head to tail; the end call closes the walk.
std::vector<void*> walk_forward(PPSN_CTX* list)
{
    std::vector<void*> seen;
    for (void* unit = pps_lookup_start(list); unit != nullptr; unit = pps_lookup_next(list, unit))
        seen.push_back(unit);
    pps_lookup_end(list);
    return seen;
}

std::vector<void*> walk_backward(PPSN_CTX* list)
{
    std::vector<void*> seen;
    for (void* unit = pps_lookback_start(list); unit != nullptr; unit = pps_lookback_next(list, unit))
        seen.push_back(unit);
    pps_lookback_end(list);
    return seen;
}

// A mutex left held by a walk would make this wait time out instead of hanging the test.
bool mutex_free(PPSN_CTX* ctx)
{
    if (sys_os_sem_wait_timeout(ctx->mutex, 5000) != 0)
        return false;
    sys_os_mutex_unlock(ctx->mutex);
    return true;
}

TEST(UnitPool, LayoutAndAddressOrder)
{
    Pool pool = make_pool();
    ASSERT_NE(nullptr, pool);
    EXPECT_EQ(block(pool.get()), pool->base);
    // The first unit's data starts 72 bytes in: 48 bytes ahead of the units plus one 24-byte
    // header.
    EXPECT_EQ(72u, pool->low_offset);
    // high_offset is the data offset of the last unit: 48 + 3*1640 + 24 = 4992 for four units of
    // 1616 bytes.
    EXPECT_EQ(48 + kUnits * kStride - kStride + 24, pool->high_offset);
    EXPECT_EQ(kStride, pool->unit_size);
    EXPECT_EQ(kUnits, pps_node_count(pool.get()));

    std::vector<void*> units = take_all(pool.get());
    ASSERT_EQ(kUnits, units.size());
    for (uint32_t i = 0; i < kUnits; i++) {
        // Fresh units come out in address order, and a unit's flag is 0 while it is handed out.
        EXPECT_EQ(block(pool.get()) + 72 + i * kStride, units[i]) << "unit " << i;
        EXPECT_EQ(i, pps_get_index(pool.get(), units[i]));
        EXPECT_EQ(units[i], pps_get_node_by_index(pool.get(), i));
        EXPECT_EQ(0u, pps_data_node(units[i])->flag) << "handed-out unit " << i;
        EXPECT_TRUE(pps_busy_node(pool.get(), units[i]));
    }
    EXPECT_EQ(nullptr, pps_fl_get_idle(pool.get()));
    EXPECT_EQ(0u, pps_node_count(pool.get()));
    // pop_count counts every take, 4 here.
    EXPECT_EQ(kUnits, pool->pop_count);
}

TEST(UnitPool, OddUnitSizesKeepUnitsAligned)
{
    Pool pool = make_pool(3, 5);
    ASSERT_NE(nullptr, pool);
    // 5 data bytes plus the 24-byte header make 29, which is expected to round up to 32 so that
    // every unit stays 8-byte aligned.
    EXPECT_EQ(32u, pool->unit_size);
    for (void* unit : take_all(pool.get()))
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(unit) % 8) << unit;
}

TEST(UnitPool, PushHeadIsReusedFirstPushTailLast)
{
    Pool pool = make_pool();
    std::vector<void*> units = take_all(pool.get());
    for (void* unit : units)
        ASSERT_EQ(1, pps_fl_push(pool.get(), unit));

    // The free list now runs 3,2,1,0; put unit 3 at the tail and take unit 2 and re-push it at the head.
    void* first = pps_fl_get_idle(pool.get());
    ASSERT_EQ(units[3], first);
    // push_tail puts a unit where it will be reused last, and push where it will be reused first.
    ASSERT_EQ(1, pps_fl_push_tail(pool.get(), first));
    void* second = pps_fl_get_idle(pool.get());
    ASSERT_EQ(units[2], second);
    ASSERT_EQ(1, pps_fl_push(pool.get(), second));

    std::vector<void*> order = take_all(pool.get());
    std::vector<void*> expected = {units[2], units[1], units[0], units[3]};
    EXPECT_EQ(expected, order);
}

TEST(UnitPool, DoublePushIsRefused)
{
    LogCapture log;
    Pool pool = make_pool();
    std::vector<void*> units = take_all(pool.get());
    ASSERT_EQ(1, pps_fl_push(pool.get(), units[2]));
    // Both push calls refuse a unit that is already on the free list and log a warning naming its
    // index; push_count stays at 1.
    EXPECT_EQ(0, pps_fl_push(pool.get(), units[2]));
    EXPECT_EQ(0, pps_fl_push_tail(pool.get(), units[2]));
    EXPECT_EQ(1u, pps_node_count(pool.get()));
    EXPECT_EQ(1u, pool->push_count);
    EXPECT_TRUE(log.contains("[WARN] pps_fl_push, unit node 2 already in freelist !!!\r\n")) << log.text();
    EXPECT_TRUE(log.contains("[WARN] pps_fl_push_tail, unit node 2 already in freelist !!!\r\n")) << log.text();
    // The refused pushes left the list whole: one unit comes out, then none.
    EXPECT_EQ(units[2], pps_fl_get_idle(pool.get()));
    EXPECT_EQ(nullptr, pps_fl_get_idle(pool.get()));
}

TEST(UnitPool, ForeignAndMisalignedPointersAreRefused)
{
    Pool pool = make_pool();
    char* base = block(pool.get());
    char outside = 0;
    struct Case {
        const char* what;
        void* ptr;
        bool misaligned;     // the safe-node message is expected
        unsigned remainder;  // its offset field
        unsigned entry;      // its entry field
    };
    // Pointers inside the block but off a unit's data start are reported as misaligned, with their
    // offset from the unit and the nearest entry; base+73 is offset 1 of entry 0. Pointers at a
    // header, past the last unit or outside the block get only the plain error.
    const Case cases[] = {
        {"one past unit 0", base + 73, true, 1, 0},
        {"inside unit 2", base + 72 + 2 * kStride + 100, true, 100, 2},
        {"unit 0's header", base + 48, false, 0, 0},
        {"just past the last unit", base + 72 + kUnits * kStride, false, 0, 0},
        {"a stack variable", &outside, false, 0, 0},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(0, pps_fl_push(pool.get(), c.ptr)) << c.what;
        EXPECT_EQ(0, pps_safe_node(pool.get(), c.ptr)) << c.what;
        EXPECT_EQ(0xFFFFFFFFu, pps_get_index(pool.get(), c.ptr)) << c.what;
        EXPECT_TRUE(log.contains("[WARN] pps_fl_push, unit ptr error!!!\r\n")) << c.what << ": " << log.text();
        char detail[96];
        // 0x00000048 is low_offset, 72, written in hex.
        snprintf(detail, sizeof(detail), "low_offset[0x00000048],offset[0x%08x],like entry[%u]\r\n", c.remainder,
                 c.entry);
        // For a misaligned pointer, the detail line is expected three times, matching the three
        // calls made with it.
        EXPECT_EQ(c.misaligned ? 3u : 0u, log.count(detail)) << c.what << ": " << log.text();
        EXPECT_EQ(c.misaligned ? 1u : 0u, log.count("pps_get_index, unit ptr error,")) << c.what;
        EXPECT_EQ(c.misaligned ? 0u : 1u, log.count("pps_get_index, unit ptr error!!!")) << c.what;
    }
    // None of the refused pushes changed the free list.
    EXPECT_EQ(kUnits, pps_node_count(pool.get()));
}

TEST(UnitPool, IndexOutOfRange)
{
    Pool pool = make_pool();
    {
        LogCapture log;
        // Index 4 is one past the last unit and logs a warning, while 0xFFFFFFFF returns null with
        // no log at all.
        EXPECT_EQ(nullptr, pps_get_node_by_index(pool.get(), kUnits));
        EXPECT_TRUE(log.contains("[WARN] pps_get_node_by_index, index [4]error!!!\r\n")) << log.text();
    }
    {
        LogCapture log;
        EXPECT_EQ(nullptr, pps_get_node_by_index(pool.get(), 0xFFFFFFFF));
        EXPECT_EQ("", log.text());
    }
}

TEST(UnitPool, BadGeometryAndShortBlock)
{
    LogCapture log;
    // A pool of zero units is refused.
    EXPECT_EQ(nullptr, pps_ctx_fl_init(0, 16, false));
    EXPECT_EQ(nullptr, pps_ctx_fl_init(0x10000, 0x10000, false)); // offsets would pass 32 bits

    std::vector<char> mem(48 + 3 * (16 + 24));
    // 48 bytes plus three 40-byte units is exactly enough; one byte less is refused with an error.
    EXPECT_EQ(nullptr, pps_ctx_fl_init_assign(mem.data(), uint32_t(mem.size() - 1), 3, 16, false));
    EXPECT_TRUE(log.contains("[ERROR] pps_ctx_fl_init_assign, assign mem len too short!!!\r\n")) << log.text();

    // The assigned block becomes the pool context itself, so the returned pointer equals the
    // block, and unit 2 lies at 48 + 2*40 + 24 = 152.
    PPSN_CTX* pool = pps_ctx_fl_init_assign(mem.data(), uint32_t(mem.size()), 3, 16, true);
    ASSERT_EQ(reinterpret_cast<PPSN_CTX*>(mem.data()), pool);
    std::vector<void*> units = take_all(pool);
    ASSERT_EQ(3u, units.size());
    EXPECT_EQ(mem.data() + 48 + 2 * 40 + 24, units[2]);
    // The vector owns this memory, so the pool is only deinitialised, which leaves its mutex null.
    pps_ctx_ul_deinit(pool);
    EXPECT_EQ(nullptr, pool->mutex);
}

TEST(UnitPool, UsedListAddDeleteAndWalks)
{
    LogCapture log;
    Pool pool = make_pool();
    List list(pps_ctx_ul_init(pool.get(), true));
    ASSERT_NE(nullptr, list);

    // An empty walk returns null at once, and lookup_end must still release the mutex.
    EXPECT_EQ(nullptr, pps_lookup_start(list.get()));
    pps_lookup_end(list.get());
    EXPECT_TRUE(mutex_free(list.get()));

    void* still_free = pps_get_node_by_index(pool.get(), 3);
    // A unit still on the free list can neither join nor leave a used list; with the list empty,
    // the check logs that it is empty.
    EXPECT_EQ(0, pps_ctx_ul_add(list.get(), still_free)) << "a unit on the free list cannot join a used list";
    EXPECT_EQ(0, pps_ctx_ul_del(list.get(), still_free));
    EXPECT_TRUE(log.contains("[WARN] pps_used_node, used list is empty!!!\r\n")) << log.text();

    void* a = pps_fl_get_idle(pool.get());
    void* b = pps_fl_get_idle(pool.get());
    void* c = pps_fl_get_idle(pool.get());
    ASSERT_EQ(1, pps_ctx_ul_add(list.get(), b));
    ASSERT_EQ(1, pps_ctx_ul_add(list.get(), c));
    // add appends at the tail and add_head at the front, giving a, b, c.
    ASSERT_EQ(1, pps_ctx_ul_add_head(list.get(), a));
    EXPECT_EQ(0, pps_ctx_ul_add(list.get(), a)) << "already on the list";
    EXPECT_EQ(3u, pps_node_count(list.get()));
    EXPECT_EQ((std::vector<void*>{a, b, c}), walk_forward(list.get()));
    EXPECT_EQ((std::vector<void*>{c, b, a}), walk_backward(list.get()));
    // Head and tail offsets are measured from the pool block.
    EXPECT_EQ(uint32_t(static_cast<char*>(a) - block(pool.get())), pps_ul_head_offset(list.get()));
    EXPECT_EQ(uint32_t(static_cast<char*>(c) - block(pool.get())), pps_ul_tail_offset(list.get()));
    EXPECT_TRUE(pps_used_node(list.get(), b));
    EXPECT_TRUE(pps_busy_node(pool.get(), b));
    // A unit on a used list counts as busy in its pool, not idle.
    EXPECT_FALSE(pps_idle_node(pool.get(), b));

    ASSERT_EQ(1, pps_ctx_ul_del(list.get(), b));
    EXPECT_EQ(0, pps_ctx_ul_del(list.get(), b)) << "deleted twice";
    EXPECT_EQ((std::vector<void*>{a, c}), walk_forward(list.get()));
    EXPECT_EQ((std::vector<void*>{c, a}), walk_backward(list.get()));

    // Header walks see the same order.
    std::vector<void*> by_header;
    // Header walks step over PPSN nodes, and pps_node_data maps each node to its unit's data.
    for (PPSN* node = pps_node_head_start(list.get()); node != nullptr; node = _pps_node_next(list.get(), node))
        by_header.push_back(pps_node_data(node));
    pps_node_end(list.get());
    EXPECT_EQ((std::vector<void*>{a, c}), by_header);
    EXPECT_TRUE(mutex_free(list.get()));

    // The deleted unit is handed out again: it can go back to the pool.
    EXPECT_EQ(1, pps_fl_push(pool.get(), b));
    EXPECT_TRUE(pps_idle_node(pool.get(), b));
}

TEST(UnitPool, UnlockedListCanBeEmptiedDuringItsOwnWalk)
{
    Pool pool = make_pool();
    PPSN_CTX list;
    // The list lives on the stack, is set up without a mutex, and is deinitialised rather than
    // freed at the end.
    ASSERT_EQ(1, pps_ctx_ul_init_nolock(pool.get(), &list));
    std::vector<void*> units = take_all(pool.get());
    for (void* unit : units)
        ASSERT_EQ(1, pps_ctx_ul_add(&list, unit));

    std::vector<void*> removed;
    void* unit = pps_lookup_start(&list);
    while (unit != nullptr) {
        removed.push_back(unit);
        // del_unlock returns the unit that followed the removed one, so a walk can delete as it
        // goes and ends on null.
        unit = pps_ctx_ul_del_unlock(&list, unit);
    }
    pps_lookup_end(&list);
    EXPECT_EQ(units, removed);
    EXPECT_EQ(0u, pps_node_count(&list));
    for (void* u : units)
        EXPECT_EQ(1, pps_ctx_ul_add(&list, u)) << "a removed unit is handed out again";

    LogCapture log;
    PPSN* first = pps_data_node(units[0]);
    // Removing the first header returns the next header; removing the same header again returns
    // null and logs.
    EXPECT_EQ(pps_data_node(units[1]), pps_ctx_ul_del_node_unlock(&list, first));
    EXPECT_EQ(nullptr, pps_ctx_ul_del_node_unlock(&list, first));
    EXPECT_TRUE(log.contains("pps_ctx_ul_del_node_unlock, unit not in used list!!!\r\n")) << log.text();
    pps_ctx_ul_deinit(&list);
}

TEST(UnitPool, ReinitRestoresEveryUnit)
{
    Pool pool = make_pool();
    std::vector<void*> units = take_all(pool.get());
    // One unit is dirtied so the test can see that reinit zeroes unit data.
    memset(units[1], 0xAB, kSize);
    // Reinit puts every unit back in address order, whether it was taken or not, and keeps the
    // counters.
    pps_fl_reinit(pool.get());
    EXPECT_EQ(kUnits, pps_node_count(pool.get()));
    EXPECT_EQ(kUnits, pool->pop_count) << "statistics are kept";
    std::vector<void*> again = take_all(pool.get());
    EXPECT_EQ(units, again);
    std::vector<char> zeros(kSize, 0);
    EXPECT_EQ(0, memcmp(zeros.data(), units[1], kSize));
}

TEST(UnitPool, DumpStopsOnACycle)
{
    Pool pool = make_pool();
    {
        LogCapture log;
        pps_ctx_dump(pool.get());
        // A sound list gives one debug line per free unit plus the linked count.
        EXPECT_EQ(4u, log.count("[DEBUG] 0x")) << log.text();
        EXPECT_TRUE(log.contains("[INFO] \r\nFreeList Linked item count[4]\r\n")) << log.text();
    }
    // Point the last unit back at the first.
    PPSN* last = pps_data_node(pps_get_node_by_index(pool.get(), kUnits - 1));
    // Pointing the last unit at the head turns the free list into a loop.
    last->next = pool->head;
    LogCapture log;
    pps_ctx_dump(pool.get());
    // The dump stops once its count passes the real 4 units, reports 5, and still releases the
    // mutex.
    EXPECT_TRUE(log.contains("[WARN] \r\n!!!FreeList Error,Linked item count[5] > real item count[4]\r\n"))
        << log.text();
    EXPECT_TRUE(mutex_free(pool.get()));
}

TEST(UnitPool, NullArgumentsDoNothing)
{
    LogCapture log;
    EXPECT_EQ(nullptr, pps_fl_get_idle(nullptr));
    EXPECT_EQ(0, pps_fl_push(nullptr, nullptr));
    EXPECT_EQ(nullptr, pps_ctx_ul_init(nullptr, true));
    EXPECT_EQ(0, pps_ctx_ul_add(nullptr, nullptr));
    EXPECT_EQ(0u, pps_node_count(nullptr));
    EXPECT_EQ(0xFFFFFFFFu, pps_get_index(nullptr, nullptr));
    pps_fl_free(nullptr);
    pps_ctx_ul_free(nullptr);
    pps_lookup_end(nullptr);
    // At least one of the null calls reaches the mutex release and logs this warning.
    EXPECT_TRUE(log.contains("[WARN] pps_post_mutex, pps_ctx == NULL!!!\r\n")) << log.text();
}

// Workers take units, publish them on a shared used list, check that nobody
// else touched them, and give them back; nothing may be lost or shared.
TEST(UnitPool, ConcurrentTakersNeverShareAUnit)
{
    constexpr uint32_t kPoolUnits = 8;
    constexpr int kThreads = 4;
    constexpr int kRounds = 5000;
    // Each unit holds one int, its taker's thread number, so a unit given to two threads at once
    // would show the other number after the yield.
    Pool pool = make_pool(kPoolUnits, sizeof(int));
    List list(pps_ctx_ul_init(pool.get(), true));
    std::atomic<int> faults{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; round++) {
                int* unit = static_cast<int*>(pps_fl_get_idle(pool.get()));
                // Each thread holds at most one unit at a time, so four threads cannot empty eight
                // units; the null check is only a guard.
                if (unit == nullptr)
                    continue;
                *unit = t;
                if (!pps_ctx_ul_add(list.get(), unit))
                    faults++;
                std::this_thread::yield();
                if (*unit != t)
                    faults++;
                if (!pps_ctx_ul_del(list.get(), unit) || !pps_fl_push(pool.get(), unit))
                    faults++;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, faults.load());
    EXPECT_EQ(kPoolUnits, pps_node_count(pool.get()));
    EXPECT_EQ(0u, pps_node_count(list.get()));
    // Every take was matched by a push.
    EXPECT_EQ(pool->pop_count, pool->push_count);
    std::set<void*> distinct;
    for (void* unit : take_all(pool.get()))
        distinct.insert(unit);
    // All eight units came back distinct, so none was lost or handed out twice.
    EXPECT_EQ(kPoolUnits, distinct.size());
}

} // namespace
