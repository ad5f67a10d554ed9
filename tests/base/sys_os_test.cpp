/*
 * Tests the operating-system wrapper: mutex and semaphore handles, timed waits, detached threads,
 * the millisecond, tick, microsecond and uptime clocks, errno text, and daemonizing. Handles are
 * opaque pointers held in a unique_ptr, so they are destroyed even when an assertion returns
 * early. Each timing check bounds elapsed time only on the side a slow machine cannot break, with
 * a 20-second deadline as the outer limit.
 */
#include "base/sys_os.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <memory>
#include <sys/time.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Generous: only a machine that stopped running would miss it.
constexpr uint32_t kDeadlineMs = 20000;

// Mutex handles are also released through this destroy call, so one deleter covers both kinds.
struct SemDeleter {
    void operator()(void* sem) const { sys_os_destroy_sem(sem); }
};
using Sem = std::unique_ptr<void, SemDeleter>;

// Wall-clock milliseconds from gettimeofday, read before and after the calls under test to bracket
// their results.
uint64_t wall_ms()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return uint64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

TEST(SysOs, NullHandlesDoNothing)
{
    // With null handles, the waits return -1 and the void calls return without effect.
    EXPECT_EQ(-1, sys_os_mutex_lock(nullptr));
    EXPECT_EQ(-1, sys_os_sem_wait(nullptr));
    EXPECT_EQ(-1, sys_os_sem_wait_timeout(nullptr, 10));
    sys_os_mutex_unlock(nullptr);
    sys_os_sem_post(nullptr);
    sys_os_destroy_sem(nullptr);
}

TEST(SysOs, MutexIsBinaryAndReleasableByAnotherThread)
{
    Sem mutex(sys_os_create_mutex());
    ASSERT_NE(nullptr, mutex);
    ASSERT_EQ(0, sys_os_mutex_lock(mutex.get()));
    // The semaphore timed wait accepts a mutex handle, and it fails here because the lock is held.
    EXPECT_EQ(-1, sys_os_sem_wait_timeout(mutex.get(), 20)) << "a held mutex cannot be taken again";
    std::thread releaser([&] { sys_os_mutex_unlock(mutex.get()); });
    // Joining before the wait makes sure the unlock from the other thread has already happened.
    releaser.join();
    EXPECT_EQ(0, sys_os_sem_wait_timeout(mutex.get(), kDeadlineMs));
    sys_os_mutex_unlock(mutex.get());
}

TEST(SysOs, SemaphoreCountsPostsAcrossThreads)
{
    Sem sem(sys_os_create_sem());
    ASSERT_NE(nullptr, sem);
    EXPECT_EQ(-1, sys_os_sem_wait_timeout(sem.get(), 0)) << "a new semaphore starts at 0";
    std::thread poster([&] {
        for (int i = 0; i < 3; i++)
            sys_os_sem_post(sem.get());
    });
    // The waits may run before or after the posts, because the count keeps posts made ahead of the
    // waits.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(0, sys_os_sem_wait(sem.get())) << "wait " << i;
    poster.join();
    // Exactly three posts were consumed, so the count is back at zero.
    EXPECT_EQ(-1, sys_os_sem_wait_timeout(sem.get(), 0));
}

// Only a lower bound on the elapsed time: a busy machine can make it longer.
TEST(SysOs, TimedWaitGivesUpAfterItsDeadline)
{
    Sem sem(sys_os_create_sem());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, sys_os_sem_wait_timeout(sem.get(), 1500));
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(elapsed.count(), 1490);
}

struct Worker {
    std::atomic<uint64_t> marker{0};
    void* seen = nullptr;
};

void* run_worker(void* argument)
{
    Worker* worker = static_cast<Worker*>(argument);
    while (worker->marker.load() == 0) // the creator stores the id after the call returns
        sys_os_sleep_ms(1);
    // Records the argument so the test can check that the thread got the pointer it was given,
    // then clears marker to signal that it is done.
    worker->seen = argument;
    worker->marker = 0;
    return nullptr;
}

TEST(SysOs, DetachedThreadClearsItsMarker)
{
    Worker worker;
    uint64_t id = sys_os_create_thread(run_worker, &worker);
    ASSERT_NE(0u, id);
    // The id is published only after creation returns, and the worker spins until it sees a
    // non-zero value.
    worker.marker = id;
    uint32_t start = sys_os_get_ms();
    while (worker.marker.load() != 0 && sys_os_get_ms() - start < kDeadlineMs)
        sys_os_sleep_ms(10);
    EXPECT_EQ(0u, worker.marker.load());
    EXPECT_EQ(&worker, worker.seen);
}

TEST(SysOs, ClocksAgreeWithTheWallClock)
{
    uint64_t before = wall_ms();
    uint32_t ms = sys_os_get_ms();
    // At 90000 ticks per second there are 90 ticks per millisecond, so the reference below is
    // before*90, with 90 ticks of slack for rounding.
    uint32_t ticks = sys_os_get_ticks(90000);
    uint64_t ntp = sys_os_get_ntp_us();
    uint64_t after = wall_ms();

    // Unsigned differences stay right across the 32-bit wrap of the reading.
    EXPECT_LE(uint32_t(ms - uint32_t(before)), uint32_t(after - before));
    uint32_t ticks_before = uint32_t(before * 90);
    EXPECT_LE(uint32_t(ticks - ticks_before), uint32_t((after - before) * 90 + 90));
    // The microsecond reading must be whole milliseconds and lie between the bracketing wall
    // readings, both shifted by the same fixed offset.
    EXPECT_EQ(0u, ntp % 1000) << "whole milliseconds";
    EXPECT_GE(ntp, before * 1000 + 2208988800000000ULL);
    EXPECT_LE(ntp, after * 1000 + 2208988800000000ULL);
}

TEST(SysOs, UptimeIsTheWholeSecondsOfProcUptime)
{
    std::ifstream in("/proc/uptime");
    double before = 0;
    ASSERT_TRUE(in >> before);
    uint32_t uptime = sys_os_get_uptime();
    // Uptime read after the file can only be equal or larger, and no more than the deadline's
    // seconds above it.
    EXPECT_GE(uptime, uint32_t(std::floor(before)));
    EXPECT_LE(uptime, uint32_t(std::floor(before)) + kDeadlineMs / 1000);
}

TEST(SysOs, ErrnoAndItsText)
{
    errno = ENOENT;
    EXPECT_EQ(ENOENT, sys_os_get_errno());
    EXPECT_STREQ(strerror(ENOENT), sys_os_get_errstr());
}

// Run in a child so that the exiting parent side is not the test process.
TEST(SysOs, DaemonizeLeavesAChildInANewSession)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        // The process in which daemonize returns 0 writes its pid and session id to the pipe; the
        // forked child itself must still exit with status 0.
        if (sys_os_daemonize() == 0) {
            pid_t ids[2] = {getpid(), getsid(0)};
            (void)!write(fds[1], ids, sizeof(ids));
        }
        _exit(0);
    }
    close(fds[1]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    pid_t ids[2] = {0, 0};
    // The parent closed its write end, so read returns the two ids, or returns early if nothing
    // was written.
    EXPECT_EQ(ssize_t(sizeof(ids)), read(fds[0], ids, sizeof(ids)));
    close(fds[0]);
    EXPECT_NE(child, ids[0]) << "the caller's process went on in a new child";
    EXPECT_EQ(ids[0], ids[1]) << "the child leads its own session";
}

} // namespace
