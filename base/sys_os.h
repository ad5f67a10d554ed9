// Operating-system primitives: mutexes and semaphores over POSIX unnamed
// semaphores, detached threads, clocks and detaching from the terminal.
#pragma once

#include <cstdint>

// Opaque handle of a mutex or semaphore; null makes every operation a no-op.
typedef void* SYS_SEM;

SYS_SEM sys_os_create_mutex();
SYS_SEM sys_os_create_sem();
void sys_os_destroy_sem(SYS_SEM sem);
int sys_os_mutex_lock(SYS_SEM mutex);
int sys_os_mutex_unlock(SYS_SEM mutex);
int sys_os_sem_wait(SYS_SEM sem);
int sys_os_sem_wait_timeout(SYS_SEM sem, uint32_t ms);
void sys_os_sem_post(SYS_SEM sem);

// Starts function(argument) on a detached thread; returns its id, 0 on failure.
typedef void* (*SYS_THREAD_FUNC)(void* argument);
uint64_t sys_os_create_thread(SYS_THREAD_FUNC function, void* argument);

uint32_t sys_os_get_ms();
uint32_t sys_os_get_uptime();
uint32_t sys_os_get_ticks(int rate);
uint64_t sys_os_get_ntp_us();
const char* sys_os_get_errstr();
int sys_os_get_errno();
void sys_os_sleep_ms(uint32_t ms);

int sys_os_daemonize();
