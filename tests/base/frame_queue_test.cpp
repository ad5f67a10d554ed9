/*
 * Tests the fixed-size ring queue built by zqCreate, with 32-byte Unit records as payload. The
 * single-threaded tests pin down capacity (one slot stays unused, so ten slots hold nine) and drop
 * counting. They also cover null handling, peek and pop, and the in-place zqBufPutPtr/zqBufPutPost
 * pair. The threaded tests run several producers against one consumer, and consume checks each
 * producer's order until that producer's kEnd marker arrives. As the tests expect, ZQ_GET_WAIT and
 * ZQ_PUT_WAIT make get and put wait. ZQ_NO_SYNC creates no put mutex and never blocks.
 */
#include "base/frame_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Shaped like the 32-byte frame descriptors the sessions queue.
struct Unit {
    uint32_t producer;
    uint32_t seq;
    char rest[24];
};
static_assert(sizeof(Unit) == 32, "descriptor size");

// A seq of kEnd marks a producer's last unit; consume counts these markers instead of checking
// their order.
constexpr uint32_t kEnd = 0xFFFFFFFF;

// Lets unique_ptr release queues through zqDelete, so a failing ASSERT still frees the queue.
struct QueueDeleter {
    void operator()(ZQUEUE* queue) const { zqDelete(queue); }
};
using Queue = std::unique_ptr<ZQUEUE, QueueDeleter>;

Queue make_queue(uint32_t slots, uint32_t flags) { return Queue(zqCreate(slots, sizeof(Unit), flags)); }

Unit unit(uint32_t producer, uint32_t seq) { return Unit{producer, seq, {}}; }

TEST(FrameQueue, TenSlotsHoldNineAndCountTheDrop)
{
    // Ten slots with ZQ_GET_WAIT but no ZQ_PUT_WAIT: a put on a full queue fails at once and
    // raises drop_count.
    Queue queue = make_queue(10, ZQ_GET_WAIT);
    ASSERT_NE(nullptr, queue);
    for (uint32_t i = 0; i < 9; i++) {
        Unit u = unit(0, i);
        ASSERT_EQ(1, zqBufPut(queue.get(), &u)) << "put " << i;
    }
    EXPECT_EQ(1, zqBufFull(queue.get()));
    Unit extra = unit(0, 9);
    EXPECT_EQ(0, zqBufPut(queue.get(), &extra));
    EXPECT_EQ(1u, queue->drop_count.load());
    for (uint32_t i = 0; i < 9; i++) {
        Unit out{};
        ASSERT_EQ(1, zqBufGet(queue.get(), &out));
        EXPECT_EQ(i, out.seq);
    }
    EXPECT_EQ(1, zqBufEmpty(queue.get()));
}

TEST(FrameQueue, NoSyncNeverBlocksNorCountsDrops)
{
    Queue queue = make_queue(3, ZQ_NO_SYNC | ZQ_PUT_WAIT | ZQ_GET_WAIT);
    ASSERT_NE(nullptr, queue);
    EXPECT_EQ(nullptr, queue->put_mutex);
    Unit out{};
    // Under ZQ_NO_SYNC a get on the empty queue returns 0 at once despite ZQ_GET_WAIT.
    EXPECT_EQ(0, zqBufGet(queue.get(), &out));
    Unit u = unit(0, 0);
    EXPECT_EQ(1, zqBufPut(queue.get(), &u));
    EXPECT_EQ(1, zqBufPut(queue.get(), &u));
    // Three slots hold two, so the third put fails, yet under ZQ_NO_SYNC no drop is counted.
    EXPECT_EQ(0, zqBufPut(queue.get(), &u));
    EXPECT_EQ(0u, queue->drop_count.load());
    EXPECT_EQ(nullptr, zqBufPutPtr(queue.get()));
}

TEST(FrameQueue, NullAndDegenerateArguments)
{
    Unit u{};
    EXPECT_EQ(1, zqBufEmpty(nullptr));
    EXPECT_EQ(0, zqBufFull(nullptr));
    EXPECT_EQ(0, zqBufPut(nullptr, &u));
    EXPECT_EQ(0, zqBufGet(nullptr, &u));
    EXPECT_EQ(nullptr, zqBufPeek(nullptr));
    zqBufPop(nullptr);
    zqBufPutPost(nullptr, 1);
    zqDelete(nullptr);
    // A zero-slot queue cannot be created.
    EXPECT_EQ(nullptr, zqCreate(0, 32, 0));

    Queue queue = make_queue(4, 0);
    EXPECT_EQ(0, zqBufPut(queue.get(), nullptr));
    EXPECT_EQ(0, zqBufGet(queue.get(), nullptr));
    zqBufPop(queue.get()); // nothing to remove: must not move front past rear
    EXPECT_EQ(1, zqBufEmpty(queue.get()));
    EXPECT_EQ(1, zqBufPut(queue.get(), &u));
    EXPECT_EQ(0, zqBufEmpty(queue.get()));
}

TEST(FrameQueue, PeekPopAndInPlacePut)
{
    Queue queue = make_queue(3, 0);
    // zqBufPutPtr exposes the next free slot; the unit is written there directly and zqBufPutPost
    // with 1 commits it.
    Unit* slot = static_cast<Unit*>(zqBufPutPtr(queue.get()));
    ASSERT_NE(nullptr, slot);
    *slot = unit(1, 7);
    zqBufPutPost(queue.get(), 1);

    ASSERT_NE(nullptr, zqBufPutPtr(queue.get()));
    zqBufPutPost(queue.get(), 0); // abandoned: nothing added, the lock is free again
    // Lock then unlock would hang here if the abandoned post had left the put lock held.
    zqPutLock(queue.get());
    zqPutUnlock(queue.get());

    Unit copy{};
    ASSERT_EQ(1, zqBufPeekCopy(queue.get(), &copy));
    EXPECT_EQ(7u, copy.seq);
    Unit* peeked = static_cast<Unit*>(zqBufPeek(queue.get()));
    ASSERT_NE(nullptr, peeked);
    EXPECT_EQ(7u, peeked->seq);
    zqBufPop(queue.get());
    EXPECT_EQ(1, zqBufEmpty(queue.get()));
    EXPECT_EQ(nullptr, zqBufPeek(queue.get()));

    Unit u = unit(1, 8);
    ASSERT_EQ(1, zqBufPut(queue.get(), &u));
    ASSERT_EQ(1, zqBufPut(queue.get(), &u));
    // Two units fill the three slots, so in-place put returns null, and without ZQ_NO_SYNC this
    // counts as the one drop.
    EXPECT_EQ(nullptr, zqBufPutPtr(queue.get()));
    EXPECT_EQ(1u, queue->drop_count.load());
}

// Starts a consumer that waits for one unit; the result is read after join.
struct WaitingGet {
    // The thread starts inside the constructor; the owner must join thread before the object is
    // destroyed, because destroying a joinable std::thread terminates the program.
    explicit WaitingGet(ZQUEUE* queue)
        : thread([this, queue] {
              result = zqBufGet(queue, &out);
              done = true;
          })
    {
    }
    std::thread thread;
    std::atomic<bool> done{false};
    int result = -1;
    Unit out{};
};

// With stale wake-ups banked by earlier puts, a waiting get must still block
// until a real unit arrives and then return exactly that unit.
TEST(FrameQueue, WaitingGetBlocksUntilAPutDespiteStaleSignals)
{
    // stale 0 tests a fresh queue; stale 5 first runs five put/get pairs, each of which may leave
    // a wake-up behind.
    for (int stale : {0, 5}) {
        Queue queue = make_queue(10, ZQ_GET_WAIT);
        for (int i = 0; i < stale; i++) {
            Unit u = unit(0, uint32_t(i)), out{};
            ASSERT_EQ(1, zqBufPut(queue.get(), &u));
            ASSERT_EQ(1, zqBufGet(queue.get(), &out));
        }
        WaitingGet get(queue.get());
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // gives a faulty get the chance to return
        EXPECT_FALSE(get.done.load()) << "get returned on an empty queue, stale signals " << stale;
        Unit u = unit(0, 42);
        ASSERT_EQ(1, zqBufPut(queue.get(), &u));
        get.thread.join();
        EXPECT_EQ(1, get.result) << "stale signals " << stale;
        EXPECT_EQ(42u, get.out.seq) << "stale signals " << stale;
    }
}

// Counters started just below the 32-bit wrap: the queue fills to exactly
// unit_num - 1 every round and hands the units back in order.
TEST(FrameQueue, OrderAndCapacityHoldAcrossCounterWrap)
{
    for (uint32_t slots : {2u, 3u, 7u, 10u, 16u, 30u}) {
        Queue queue = make_queue(slots, 0);
        // Example: with 10 slots the counters start at 0xFFFFFFFF - 20; round 0 takes 9 puts and
        // each later round takes 5, so 29 puts carry rear past the wrap.
        uint32_t start = 0xFFFFFFFFu - 2 * slots;
        // Setting front equal to rear keeps the queue empty at the chosen starting point.
        queue->front = start;
        queue->rear = start;
        uint32_t next_in = 0, next_out = 0;
        for (int round = 0; round < 5; round++) {
            uint32_t accepted = 0;
            for (;;) {
                Unit u = unit(0, next_in);
                if (!zqBufPut(queue.get(), &u))
                    break;
                next_in++;
                accepted++;
            }
            // Round 0 fills an empty queue to slots - 1, and later rounds refill only the (slots +
            // 1) / 2 drained before. That is 9 then 5 for 10 slots, or 1 each round for 2 slots.
            EXPECT_EQ(round == 0 ? slots - 1 : (slots + 1) / 2, accepted) << slots << " slots, round " << round;
            EXPECT_EQ(1, zqBufFull(queue.get())) << slots << " slots, round " << round;
            // Drain half (at least one), leaving the rest to straddle the wrap.
            for (uint32_t i = 0; i < (slots + 1) / 2; i++) {
                Unit out{};
                ASSERT_EQ(1, zqBufGet(queue.get(), &out)) << slots << " slots, round " << round;
                EXPECT_EQ(next_out, out.seq) << slots << " slots, round " << round;
                next_out++;
            }
        }
        Unit out{};
        while (zqBufGet(queue.get(), &out)) {
            EXPECT_EQ(next_out, out.seq) << slots << " slots, final drain";
            next_out++;
        }
        EXPECT_EQ(next_in, next_out) << slots << " slots";
        // After the wrap rear is a small number below start, which shows the puts crossed zero.
        EXPECT_LT(queue->rear.load(), start) << slots << " slots: the counters never wrapped";
    }
}

struct Totals {
    // Indexed by producer id; counts only non-marker units that passed the order check.
    std::vector<uint32_t> received; // per producer
    bool in_order = true;
};

// The consumer checks that each producer's units arrive in order, without gaps
// when nothing was dropped, until every producer's end marker has arrived.
Totals consume(ZQUEUE* queue, uint32_t producers, bool gapless)
{
    Totals totals;
    totals.received.assign(producers, 0);
    // Starting at -1 lets seq 0 pass both checks as a producer's first unit.
    std::vector<int64_t> last(producers, -1);
    uint32_t ended = 0;
    while (ended < producers) {
        Unit u{};
        // A failed get on these waiting queues counts as an error and ends the loop.
        if (!zqBufGet(queue, &u)) {
            totals.in_order = false;
            break;
        }
        if (u.seq == kEnd) {
            ended++;
            continue;
        }
        // A unit fails if its producer id is out of range, its seq goes backwards or, when
        // gapless, its seq skips a value.
        bool ok = u.producer < producers && int64_t(u.seq) > last[u.producer] &&
                  (!gapless || int64_t(u.seq) == last[u.producer] + 1);
        if (!ok) {
            totals.in_order = false;
            break;
        }
        last[u.producer] = u.seq;
        totals.received[u.producer]++;
    }
    return totals;
}

TEST(FrameQueue, WaitingProducersLoseNothing)
{
    constexpr uint32_t kProducers = 4;
    constexpr uint32_t kUnits = 20000;
    // With both wait flags, producers block on a full queue, so all 80000 units plus four markers
    // must reach consume.
    Queue queue = make_queue(30, ZQ_PUT_WAIT | ZQ_GET_WAIT);
    std::vector<std::thread> producers;
    for (uint32_t p = 0; p < kProducers; p++) {
        producers.emplace_back([&queue, p] {
            for (uint32_t i = 0; i < kUnits; i++) {
                Unit u = unit(p, i);
                zqBufPut(queue.get(), &u);
            }
            Unit end = unit(p, kEnd);
            zqBufPut(queue.get(), &end);
        });
    }
    // consume runs on this thread while the producers run; they are joined only after it returns.
    Totals totals = consume(queue.get(), kProducers, true);
    for (std::thread& thread : producers)
        thread.join();
    EXPECT_TRUE(totals.in_order);
    for (uint32_t p = 0; p < kProducers; p++)
        EXPECT_EQ(kUnits, totals.received[p]) << "producer " << p;
    EXPECT_EQ(0u, queue->drop_count.load());
    EXPECT_EQ(1, zqBufEmpty(queue.get()));
}

// A live queue drops when full; every unit is either delivered once or counted
// as a drop, and the producer learns which.
TEST(FrameQueue, DroppingProducersAccountForEveryUnit)
{
    constexpr uint32_t kProducers = 4;
    constexpr uint32_t kUnits = 20000;
    Queue queue = make_queue(10, ZQ_GET_WAIT);
    std::vector<uint32_t> accepted(kProducers, 0);
    uint32_t producer_drops = 0;
    std::vector<std::thread> producers;
    for (uint32_t p = 0; p < kProducers; p++) {
        producers.emplace_back([&queue, &accepted, p] {
            for (uint32_t i = 0; i < kUnits; i++) {
                Unit u = unit(p, i);
                // zqBufPut returns 1 or 0 here, so the sum is this producer's accepted count.
                accepted[p] += uint32_t(zqBufPut(queue.get(), &u));
            }
        });
    }
    std::thread ender([&] {
        for (std::thread& thread : producers)
            thread.join();
        // Read after every producer has joined, so the drop count is final before any marker is
        // queued.
        producer_drops = queue->drop_count.load();
        for (uint32_t p = 0; p < kProducers; p++) {
            Unit end = unit(p, kEnd);
            // Without ZQ_PUT_WAIT a marker put fails while the queue is full, so it is retried
            // until the consumer makes room.
            while (!zqBufPut(queue.get(), &end))
                std::this_thread::yield();
        }
    });
    // Gaps are allowed because dropped units leave holes in each producer's sequence.
    Totals totals = consume(queue.get(), kProducers, false);
    ender.join();
    EXPECT_TRUE(totals.in_order);
    uint32_t delivered = 0;
    for (uint32_t p = 0; p < kProducers; p++) {
        EXPECT_EQ(accepted[p], totals.received[p]) << "producer " << p;
        delivered += totals.received[p];
    }
    // Example: if 600 puts were dropped, 80000 - 600 = 79400 units must have been delivered.
    EXPECT_EQ(kProducers * kUnits, delivered + producer_drops);
}

} // namespace
