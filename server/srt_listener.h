// The SRT listeners and the event thread: accepts peers, binds them to
// sessions, reads what publishers send and tears sessions down when their
// socket breaks.
#pragma once

#include <cstdint>
#include <srt/srt.h>

enum {
    SRV_FLAG_RUNNING = 0x01,
    SRV_FLAG_IPV4 = 0x02,
    SRV_FLAG_IPV6 = 0x04,
};

struct SRT_SRV {
    uint8_t flags;
    uint16_t port;
    char ipv4_text[32];
    char ipv6_text[64];
    SRTSOCKET ipv4_sock;
    SRTSOCKET ipv6_sock;
    int epoll;
    uint64_t event_thread;
};

extern SRT_SRV g_srt_srv;

bool srt_srv_init();
SRTSOCKET srt_listen_init(const struct sockaddr* address, int length);
bool srt_epoll_init();
void* srt_event_thread(void* argument);
void srt_listen_rx(SRTSOCKET sock);
void srt_data_rx(SRTSOCKET sock);
