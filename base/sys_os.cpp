#include "base/sys_os.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <semaphore.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/log.h"

static SYS_SEM create_sem(unsigned int count)
{
    sem_t* sem = static_cast<sem_t*>(malloc(sizeof(sem_t)));
    if (sem == nullptr)
        return nullptr;
    if (sem_init(sem, 0, count) != 0) {
        free(sem);
        return nullptr;
    }
    return sem;
}

SYS_SEM sys_os_create_mutex() { return create_sem(1); }

SYS_SEM sys_os_create_sem() { return create_sem(0); }

void sys_os_destroy_sem(SYS_SEM sem)
{
    if (sem == nullptr)
        return;
    sem_destroy(static_cast<sem_t*>(sem));
    free(sem);
}

// A wait cut short by a signal counts as taken only for the timed wait, whose
// callers re-check their condition; the plain waits retry.
static int wait_sem(SYS_SEM sem)
{
    if (sem == nullptr)
        return -1;
    int ret;
    do {
        ret = sem_wait(static_cast<sem_t*>(sem));
    } while (ret != 0 && errno == EINTR);
    return ret == 0 ? 0 : -1;
}

int sys_os_mutex_lock(SYS_SEM mutex) { return wait_sem(mutex); }

int sys_os_mutex_unlock(SYS_SEM mutex)
{
    if (mutex == nullptr)
        return -1;
    return sem_post(static_cast<sem_t*>(mutex));
}

int sys_os_sem_wait(SYS_SEM sem) { return wait_sem(sem); }

int sys_os_sem_wait_timeout(SYS_SEM sem, uint32_t ms)
{
    if (sem == nullptr)
        return -1;
    struct timeval now;
    gettimeofday(&now, nullptr);
    long usec = now.tv_usec + static_cast<long>(ms % 1000) * 1000;
    struct timespec deadline;
    deadline.tv_sec = now.tv_sec + ms / 1000 + usec / 1000000;
    deadline.tv_nsec = (usec % 1000000) * 1000;
    if (sem_timedwait(static_cast<sem_t*>(sem), &deadline) != 0 && errno == ETIMEDOUT)
        return -1;
    return 0;
}

void sys_os_sem_post(SYS_SEM sem)
{
    if (sem != nullptr)
        sem_post(static_cast<sem_t*>(sem));
}

uint64_t sys_os_create_thread(SYS_THREAD_FUNC function, void* argument)
{
    pthread_t tid;
    int ret = pthread_create(&tid, nullptr, function, argument);
    if (ret != 0) {
        log_printf(LVL_ERROR, "%s, pthread_create failed, ret = %d\r\n", "sys_os_create_thread", ret);
        return 0;
    }
    pthread_detach(tid);
    return static_cast<uint64_t>(tid);
}

uint32_t sys_os_get_ms()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000);
}

uint32_t sys_os_get_uptime()
{
    FILE* file = fopen("/proc/uptime", "rb");
    if (file == nullptr)
        return static_cast<uint32_t>(time(nullptr));
    char text[512];
    size_t len = fread(text, 1, sizeof(text) - 1, file);
    fclose(file);
    text[len] = '\0';
    size_t end = strcspn(text, " \r\n");
    if (text[end] != ' ')
        return static_cast<uint32_t>(time(nullptr));
    text[end] = '\0';
    return static_cast<uint32_t>(strtod(text, nullptr));
}

uint32_t sys_os_get_ticks(int rate)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    uint32_t whole = static_cast<uint32_t>(rate) * static_cast<uint32_t>(tv.tv_sec);
    return whole + static_cast<uint32_t>(static_cast<double>(rate) * tv.tv_usec / 1000000 + 0.5);
}

uint64_t sys_os_get_ntp_us()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    uint64_t us = static_cast<uint64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
    return (us / 1000) * 1000 + 2208988800000000ULL;
}

const char* sys_os_get_errstr() { return strerror(errno); }

int sys_os_get_errno() { return errno; }

// nanosleep takes the whole range of ms, which usleep's 32-bit microseconds do not.
void sys_os_sleep_ms(uint32_t ms)
{
    struct timespec span;
    span.tv_sec = ms / 1000;
    span.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
    nanosleep(&span, nullptr);
}

int sys_os_daemonize()
{
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid > 0)
        exit(0);
    setsid();
    return 0;
}
