/*
 * Exercises the two pools that sys_buf_init sets up: net buffers, whose size net_buf_get_size
 * reports, and header-line nodes from zdrv_buf_get_idle, eight per net buffer. Each test calls
 * sys_buf_init itself, and the fixture tears the pools down afterwards, so tests do not depend on
 * each other's order. LogCapture checks the init messages and warnings the pool writes. The last
 * test runs four threads against six buffers to show units are never shared.
 */
#include "base/buffer_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "log_capture.h"

namespace {

class BufferPool : public ::testing::Test {
protected:
    // sys_buf_deinit runs after every test so the next one starts with no pools;
    // NoPoolMeansNoUnits depends on this, since it never calls sys_buf_init.
    void TearDown() override { sys_buf_deinit(); }
};

TEST_F(BufferPool, InitSizesBothPoolsOnce)
{
    LogCapture log(LVL_INFO);
    // With 8 net buffers the expected line-node count is 8 * 8 = 64, the same ratio the concurrent
    // test checks.
    ASSERT_EQ(1, sys_buf_init(8));
    EXPECT_EQ(2048u, net_buf_get_size());
    EXPECT_EQ(8u, net_buf_idle_num());
    EXPECT_EQ(64u, zdrv_buf_idle_num());
    EXPECT_EQ(1u, log.count("[INFO] net_buf_init, num = 8\r\n")) << log.text();
    EXPECT_EQ(1u, log.count("[INFO] zdrv_buf_init, num = 64\r\n")) << log.text();

    // Holding one buffer makes the repeated init visible: a rebuilt pool would report 4 idle,
    // while the kept one reports 8 - 1 = 7.
    char* held = net_buf_get_idle();
    ASSERT_NE(nullptr, held);
    EXPECT_EQ(1, sys_buf_init(4)) << "a second call keeps the pools";
    EXPECT_EQ(7u, net_buf_idle_num());
    // The substring matches only the init message, so a count of one shows the second call logged
    // nothing.
    EXPECT_EQ(1u, log.count("net_buf_init, num")) << log.text();
    net_buf_free(held);
}

TEST_F(BufferPool, NoPoolMeansNoUnits)
{
    // Without sys_buf_init every getter reports an empty pool: null pointers and zero sizes rather
    // than a failure.
    EXPECT_EQ(nullptr, net_buf_get_idle());
    EXPECT_EQ(0u, net_buf_get_size());
    EXPECT_EQ(0u, net_buf_idle_num());
    EXPECT_EQ(nullptr, zdrv_buf_get_idle());
    PPSN_CTX list;
    EXPECT_EQ(0, zdrv_ctx_ul_init(&list));
    zdrv_ctx_ul_free(&list);
    net_buf_free(malloc(4096)); // still released to the heap
    net_buf_free(nullptr);
}

TEST_F(BufferPool, FreedBufferIsReusedLastAndHeapBlocksGoToTheHeap)
{
    ASSERT_EQ(1, sys_buf_init(4));
    LogCapture log;
    char* first = net_buf_get_idle();
    ASSERT_NE(nullptr, first);
    memset(first, 'x', net_buf_get_size());
    net_buf_free(first);

    net_buf_free(malloc(3000)); // a large message's buffer; ASan reports it if it leaks
    // The heap block did not join the pool, so the count stays at the four pool buffers.
    EXPECT_EQ(4u, net_buf_idle_num());
    EXPECT_EQ("", log.text()) << "neither free is worth a warning";

    std::vector<char*> order;
    // Draining the whole pool records hand-out order; the buffer freed earlier must come out last,
    // so net buffers go back at the tail.
    while (char* buffer = net_buf_get_idle())
        order.push_back(buffer);
    ASSERT_EQ(4u, order.size());
    EXPECT_EQ(first, order.back());
    for (char* buffer : order)
        net_buf_free(buffer);
}

// A pointer into the middle of a pool buffer is neither a unit nor a heap
// block: it is reported and left alone, never handed to free().
TEST_F(BufferPool, MisalignedPointerIsReportedNotFreed)
{
    ASSERT_EQ(1, sys_buf_init(2));
    char* buffer = net_buf_get_idle();
    LogCapture log;
    // buffer + 16 lies inside the first pool entry, which the expected warning spells out as
    // offset 0x10 like entry[0].
    net_buf_free(buffer + 16);
    EXPECT_TRUE(log.contains("[WARN] pps_safe_node, unit ptr error,")) << log.text();
    EXPECT_TRUE(log.contains("offset[0x00000010],like entry[0]")) << log.text();
    EXPECT_EQ(1u, net_buf_idle_num());
    net_buf_free(buffer);
    EXPECT_EQ(2u, net_buf_idle_num());
}

TEST_F(BufferPool, LineListFreeReturnsAndClearsEveryNode)
{
    ASSERT_EQ(1, sys_buf_init(1));
    char text[] = "value";
    PPSN_CTX lines;
    ASSERT_EQ(1, zdrv_ctx_ul_init(&lines));
    EXPECT_EQ(nullptr, lines.mutex);
    std::vector<HDR_LINE*> taken;
    for (int i = 0; i < 5; i++) {
        HDR_LINE* line = zdrv_buf_get_idle();
        ASSERT_NE(nullptr, line);
        snprintf(line->name, sizeof(line->name), "Header-%d", i);
        line->value = text;
        ASSERT_EQ(1, pps_ctx_ul_add(&lines, line));
        taken.push_back(line);
    }
    // sys_buf_init(1) gives eight line nodes; five are on the list, which leaves three idle.
    EXPECT_EQ(3u, zdrv_buf_idle_num());
    zdrv_ctx_ul_free(&lines);
    EXPECT_EQ(0u, pps_node_count(&lines));
    EXPECT_EQ(8u, zdrv_buf_idle_num());
    for (HDR_LINE* line : taken) {
        EXPECT_EQ('\0', line->name[0]);
        EXPECT_EQ(nullptr, line->value);
    }
    // Returned to the head: the last node freed is the next one handed out.
    EXPECT_EQ(taken.back(), zdrv_buf_get_idle());
}

TEST_F(BufferPool, NodeFreeReturnsThePushResult)
{
    ASSERT_EQ(1, sys_buf_init(1));
    HDR_LINE* line = zdrv_buf_get_idle();
    LogCapture log;
    EXPECT_EQ(1, zdrv_buf_free(line));
    // A second free of the same node is refused with 0 and logged, so the freelist never holds it
    // twice.
    EXPECT_EQ(0, zdrv_buf_free(line));
    EXPECT_TRUE(log.contains("already in freelist")) << log.text();
    EXPECT_EQ(0, zdrv_buf_free(nullptr));
}

TEST_F(BufferPool, ConcurrentUsersShareTheBuffers)
{
    constexpr uint32_t kBuffers = 6;
    ASSERT_EQ(1, sys_buf_init(kBuffers));
    std::atomic<int> faults{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&faults, t] {
            for (int round = 0; round < 5000; round++) {
                // Either get may return null while other threads hold every unit; zdrv_buf_free is
                // then called with null and only returns 0.
                char* buffer = net_buf_get_idle();
                HDR_LINE* line = zdrv_buf_get_idle();
                if (buffer != nullptr) {
                    // Each thread fills the whole buffer with its own id and yields; a different
                    // byte at either end afterwards would mean two threads held the buffer at
                    // once.
                    memset(buffer, t, net_buf_get_size());
                    std::this_thread::yield();
                    if (buffer[0] != t || buffer[2047] != t)
                        faults++;
                    net_buf_free(buffer);
                }
                zdrv_buf_free(line);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, faults.load());
    // After all threads join, every buffer and all 8 * 6 = 48 nodes must be idle again.
    EXPECT_EQ(kBuffers, net_buf_idle_num());
    EXPECT_EQ(8 * kBuffers, zdrv_buf_idle_num());
}

} // namespace
