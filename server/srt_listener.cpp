/*
 * Runs the SRT side of the server. srt_srv_init binds one or two listeners, on a configured
 * address or the host's defaults, and srt_epoll_init registers them in one epoll set kept in
 * g_srt_srv. srt_event_thread then loops while SRV_FLAG_RUNNING is set, waiting on that set and
 * dispatching each ready socket by its state. A listener event runs srt_listen_rx, which accepts
 * the peer, takes an idle session, parses the stream id and binds the peer as publisher or viewer.
 * A connected socket is read by srt_data_rx, and a broken or closed one is torn down. On exit the
 * thread clears g_srt_srv.event_thread, which srt_stop polls.
 */
#include "server/srt_listener.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>

#include "base/log.h"
#include "base/net_util.h"
#include "base/sys_os.h"
#include "server/config.h"
#include "server/media_pipeline.h"
#include "server/published_stream.h"
#include "server/session.h"
#include "server/ts_parser.h"

SRT_SRV g_srt_srv;

namespace {

// Readable and error events; the same mask serves listeners and accepted peers.
const int kEpollEvents = SRT_EPOLL_IN | SRT_EPOLL_ERR;
// Byte size given to the SRT and UDP send and receive buffers of every socket.
constexpr int kSocketBuffer = 0x200000;
// SRT payload size, and also the size of srt_data_rx's buffer, so one message fits whole.
constexpr int kPayloadSize = 1316;
constexpr int kStreamIdSize = 512;

bool ipv6_enabled() { return (g_srt_cfg.flags & SRT_CFG_IPV6_ENABLE) != 0; }

bool listen_v4(sockaddr_in* address)
{
    // The port goes into the caller's address just before binding, so g_srt_srv.port must already
    // be set.
    address->sin_port = htons(g_srt_srv.port);
    g_srt_srv.ipv4_sock = srt_listen_init(reinterpret_cast<sockaddr*>(address), sizeof(*address));
    // srt_listen_init returns -1 on failure, so only a positive id counts; the flag set below is
    // what later steps test.
    if (g_srt_srv.ipv4_sock <= 0)
        return false;
    g_srt_srv.flags |= SRV_FLAG_IPV4;
    return true;
}

bool listen_v6(sockaddr_in6* address)
{
    address->sin6_port = htons(g_srt_srv.port);
    g_srt_srv.ipv6_sock = srt_listen_init(reinterpret_cast<sockaddr*>(address), sizeof(*address));
    if (g_srt_srv.ipv6_sock <= 0)
        return false;
    g_srt_srv.flags |= SRV_FLAG_IPV6;
    return true;
}

bool listen_on_configured_address()
{
    DUAL_ADDR addr;
    // Only a failed name lookup fails here; a bind that fails just leaves its flag clear, and
    // srt_srv_init then rejects the case where neither flag was set.
    if (!get_address_by_name(g_srt_cfg.serverip, 1, &addr)) {
        log_printf(LVL_ERROR, "%s, get_address_by_name (%s) failed\r\n", "srt_srv_init", g_srt_cfg.serverip);
        return false;
    }
    if (addr.has_v4 && listen_v4(&addr.ipv4))
        snprintf(g_srt_srv.ipv4_text, sizeof(g_srt_srv.ipv4_text), "%s", g_srt_cfg.serverip);
    // IPv6 is tried only when the configuration enables it, even if the name also resolves to an
    // IPv6 address.
    if (addr.has_v6 && ipv6_enabled() && listen_v6(&addr.ipv6))
        snprintf(g_srt_srv.ipv6_text, sizeof(g_srt_srv.ipv6_text), "%s", g_srt_cfg.serverip);
    return true;
}

// Without a configured address IPv6 binds the host's own address, and IPv4
// binds the host's own address too when IPv6 is up, else any address.
void listen_on_default_addresses()
{
    // IPv6 goes first because whether it came up decides which address IPv4 binds.
    if (ipv6_enabled()) {
        sockaddr_in6 v6 {};
        v6.sin6_family = AF_INET6;
        get_default_if_addr(reinterpret_cast<sockaddr*>(&v6));
        if (listen_v6(&v6))
            get_sockaddr_ip(reinterpret_cast<sockaddr*>(&v6), g_srt_srv.ipv6_text, sizeof(g_srt_srv.ipv6_text));
    }
    sockaddr_in v4 {};
    v4.sin_family = AF_INET;
    // Left zeroed, the IPv4 address is the wildcard, which is used when IPv6 did not come up.
    if (g_srt_srv.flags & SRV_FLAG_IPV6)
        get_default_if_addr(reinterpret_cast<sockaddr*>(&v4));
    if (listen_v4(&v4))
        get_default_if_ip(AF_INET, g_srt_srv.ipv4_text, sizeof(g_srt_srv.ipv4_text));
}

void set_flag(SRTSOCKET sock, SRT_SOCKOPT option, int value)
{
    srt_setsockflag(sock, option, &value, sizeof(value));
}

void set_session_options(SRTSOCKET sock)
{
    set_flag(sock, SRTO_SNDBUF, kSocketBuffer);
    set_flag(sock, SRTO_RCVBUF, kSocketBuffer);
    set_flag(sock, SRTO_UDP_RCVBUF, kSocketBuffer);
    set_flag(sock, SRTO_UDP_SNDBUF, kSocketBuffer);
    set_flag(sock, SRTO_PAYLOADSIZE, kPayloadSize);
}

// The socket leaves the epoll set first so it is not reported again. A session that owns it is
// stopped, then its media is released, and only then does the unit return to the pool.
void teardown_socket(SRTSOCKET sock)
{
    srt_epoll_remove_usock(g_srt_srv.epoll, sock);
    SRT_SUA* sua = srt_sua_lookup(sock);
    if (sua == nullptr)
        return;
    srt_media_stop(sua);
    srt_media_uninit(sua);
    srt_sua_free(sua);
}

// States not listed, such as connecting, are left alone and the socket stays in the epoll set.
void serve_socket(SRTSOCKET sock)
{
    switch (srt_getsockstate(sock)) {
    case SRTS_LISTENING:
        srt_listen_rx(sock);
        break;
    case SRTS_CONNECTED:
        srt_data_rx(sock);
        break;
    case SRTS_BROKEN:
    case SRTS_CLOSED:
    case SRTS_NONEXIST:
        teardown_socket(sock);
        break;
    default:
        break;
    }
}

// For sessions not yet on the used list: the unit goes back to the pool, then the peer is closed.
void refuse(SRT_SUA* sua, SRTSOCKET sock)
{
    srt_sua_free(sua);
    srt_close(sock);
}

// On failure the peer is already refused and the unit freed, so the caller must not touch either
// again.
bool bind_viewer(SRT_SUA* sua, SRTSOCKET sock)
{
    if (srt_media_init(sua))
        return true;
    refuse(sua, sock);
    log_printf(LVL_ERROR, "%s, srt_media_init failed\r\n", "srt_listen_rx");
    return false;
}

// Registers the publisher's key and routes its transport stream to the key's
// pusher object. Without memory for the entry the publisher stays connected
// and its data is dropped.
bool bind_publisher(SRT_SUA* sua, SRTSOCKET sock)
{
    // One publisher per key: a second one with the same key is refused and closed.
    char key[SRT_PUSHER_KEY_SIZE];
    srt_media_stream_key(sua, key, sizeof(key));
    if (srt_pusher_find(key) != nullptr) {
        refuse(sua, sock);
        log_printf(LVL_ERROR, "%s, key=%s, pusher already exist!\r\n", "srt_listen_rx", key);
        return false;
    }
    SRT_PUSHER_ENTRY* entry = srt_pusher_add(key);
    if (entry == nullptr)
        return true;
    sua->pusher = srt_pusher_get(key, entry);
    if (sua->pusher == nullptr) {
        // The entry added above is removed so the key is not left registered without a pusher.
        srt_pusher_del(key);
        return true;
    }
    // The parser is set up only here, so only publishers' sessions have one; its callback is
    // srt_pusher_rx, with the session as context.
    ts_parser_init(&sua->ts_parser);
    ts_parser_set_callback(&sua->ts_parser, srt_pusher_rx, sua);
    return true;
}

void log_new_user(const sockaddr* peer)
{
    char text[64] = "";
    get_sockaddr_ip(peer, text, sizeof(text));
    log_printf(LVL_INFO, "new user from[%s,%u]\r\n", text, get_sockaddr_port(peer));
}

} // namespace

// Succeeds when at least one listener is up and the epoll set exists.
bool srt_srv_init()
{
    g_srt_srv.port = static_cast<uint16_t>(g_srt_cfg.serverport);
    if (g_srt_cfg.serverip[0] != '\0') {
        if (!listen_on_configured_address())
            return false;
    } else {
        listen_on_default_addresses();
    }
    if (!(g_srt_srv.flags & (SRV_FLAG_IPV4 | SRV_FLAG_IPV6)))
        return false;
    return srt_epoll_init();
}

// Returns a listening socket or -1, closing the socket on any failure after it was created.
SRTSOCKET srt_listen_init(const sockaddr* address, int length)
{
    SRTSOCKET sock = srt_create_socket();
    if (sock == SRT_INVALID_SOCK) {
        log_printf(LVL_ERROR, "%s, srt_socket: %s\r\n", "srt_listen_init", srt_getlasterror_str());
        return -1;
    }
    set_flag(sock, SRTO_REUSEADDR, 1);
    set_flag(sock, SRTO_IPV6ONLY, 1);
    // Buffer sizes and the payload size only take effect before connecting,
    // so the listener carries them for the sockets it accepts.
    set_session_options(sock);
    if (srt_bind(sock, address, length) == SRT_ERROR) {
        srt_close(sock);
        log_printf(LVL_ERROR, "%s, srt_bind: %s\r\n", "srt_listen_init", srt_getlasterror_str());
        return -1;
    }
    if (srt_listen(sock, 5) == SRT_ERROR) {
        srt_close(sock);
        log_printf(LVL_ERROR, "%s, srt_listen: %s\r\n", "srt_listen_init", srt_getlasterror_str());
        return -1;
    }
    return sock;
}

// A negative result is logged with the socket and the event mask.
static bool add_listener(int epoll, SRTSOCKET sock)
{
    int events = kEpollEvents;
    int ret = srt_epoll_add_usock(epoll, sock, &events);
    if (ret >= 0)
        return true;
    log_printf(LVL_ERROR, "%s, srt_epoll_add_usock failed, ret=%d, epoll=%d, sock=%d, modes=%d, %s\r\n",
               "srt_epoll_init", ret, epoll, sock, events, srt_getlasterror_str());
    return false;
}

bool srt_epoll_init()
{
    int epoll = srt_epoll_create();
    if (epoll < 0) {
        log_printf(LVL_ERROR, "%s, srt_epoll_create failed, ret = %d, %s\r\n", "srt_epoll_init", epoll,
                   srt_getlasterror_str());
        return false;
    }
    // Lets srt_epoll_wait run while the set holds no sockets instead of failing.
    srt_epoll_set(epoll, SRT_EPOLL_ENABLE_EMPTY);
    // Stored before the listeners are added, so srt_stop can release the set even when an add
    // fails.
    g_srt_srv.epoll = epoll;
    // A listener is added only if its flag and socket are both set; failing to add either one
    // fails the whole init.
    if ((g_srt_srv.flags & SRV_FLAG_IPV4) && g_srt_srv.ipv4_sock > 0 && !add_listener(epoll, g_srt_srv.ipv4_sock))
        return false;
    if ((g_srt_srv.flags & SRV_FLAG_IPV6) && g_srt_srv.ipv6_sock > 0 && !add_listener(epoll, g_srt_srv.ipv6_sock))
        return false;
    return true;
}

void* srt_event_thread(void*)
{
    // Set by srt_start1 before this thread starts and cleared by srt_stop from another thread, so
    // it is read atomically.
    while (__atomic_load_n(&g_srt_srv.flags, __ATOMIC_ACQUIRE) & SRV_FLAG_RUNNING) {
        // One slot per session in use plus one, sized anew on each pass; with two sessions in use,
        // up to three ready sockets are taken per wait.
        int capacity = srt_sua_used_count() + 1;
        SRTSOCKET* ready = static_cast<SRTSOCKET*>(malloc(sizeof(SRTSOCKET) * capacity));
        if (ready == nullptr) {
            // On allocation failure the pass is retried after 10 ms.
            sys_os_sleep_ms(10);
            continue;
        }
        int count = capacity;
        // Only read readiness is collected. The 1000 ms timeout bounds how long a cleared running
        // flag goes unnoticed.
        int ret = srt_epoll_wait(g_srt_srv.epoll, ready, &count, nullptr, nullptr, 1000, nullptr, nullptr,
                                 nullptr, nullptr);
        // ret is the number of ready sockets; the bound on capacity keeps the loop inside the
        // array.
        if (ret >= 0) {
            for (int i = 0; i < ret && i < capacity; ++i)
                serve_socket(ready[i]);
        }
        free(ready);
    }
    // Clearing the handle is how srt_stop learns that the thread has ended.
    __atomic_store_n(&g_srt_srv.event_thread, 0, __ATOMIC_RELEASE);
    return nullptr;
}

// Reads one message, at most kPayloadSize bytes, per ready event. Sockets without a session in use
// are ignored. A failed read is only logged, and the session is torn down once the socket's state
// shows it broken or closed.
void srt_data_rx(SRTSOCKET sock)
{
    SRT_SUA* sua = srt_sua_lookup(sock);
    if (sua == nullptr)
        return;
    char buffer[kPayloadSize];
    int ret = srt_recvmsg(sock, buffer, sizeof(buffer));
    if (ret < 0) {
        log_printf(LVL_WARN, "%s, srt_recvmsg failed, sock=%d, ret=%d, err=%s\r\n", "srt_data_rx", sock, ret,
                   srt_getlasterror_str());
        return;
    }
    // Only publishers' data is used; what viewers send is read and dropped.
    if (sua->pusher != nullptr && (sua->role_flags & SUA_ROLE_PUBLISHER))
        ts_parser_input(&sua->ts_parser, reinterpret_cast<const uint8_t*>(buffer), ret);
}

void srt_listen_rx(SRTSOCKET listener)
{
    int addr_len;
    // The listener's identity picks the address length srt_accept expects; any other socket is
    // ignored.
    if (listener == g_srt_srv.ipv4_sock && listener > 0)
        addr_len = sizeof(sockaddr_in);
    else if (listener == g_srt_srv.ipv6_sock && listener > 0)
        addr_len = sizeof(sockaddr_in6);
    else
        return;
    sockaddr_storage peer {};
    SRTSOCKET sock = srt_accept(listener, reinterpret_cast<sockaddr*>(&peer), &addr_len);
    if (sock == SRT_INVALID_SOCK) {
        log_printf(LVL_ERROR, "%s, srt_accept failed. %s\r\n", "srt_listen_rx", srt_getlasterror_str());
        return;
    }
    // Zero-filled and one byte longer than the length offered to srt_getsockflag, so the id always
    // ends in a terminator.
    char sid[kStreamIdSize + 1] = "";
    int sid_len = kStreamIdSize;
    srt_getsockflag(sock, SRTO_STREAMID, sid, &sid_len);
    // With all SRT_SUA_COUNT units taken, the peer is closed at once.
    SRT_SUA* sua = srt_sua_get_idle_sua();
    if (sua == nullptr) {
        srt_close(sock);
        log_printf(LVL_ERROR, "%s, srt_sua_get_idle_sua return NULL, close cfd(%d)!!!\r\n", "srt_listen_rx", sock);
        return;
    }
    if (!srt_parse_sid(sua, sid)) {
        refuse(sua, sock);
        log_printf(LVL_ERROR, "%s, srt_parse_sid failed\r\n", "srt_listen_rx");
        return;
    }
    bool publisher = (sua->role_flags & SUA_ROLE_PUBLISHER) != 0;
    // Each bind function refuses the peer itself on failure, so this only returns. A publisher can
    // pass without a pusher when its key could not be added.
    if (publisher ? !bind_publisher(sua, sock) : !bind_viewer(sua, sock))
        return;
    // The socket is stored only after binding succeeds.
    sua->sock = sock;
    // The first PAT and PMT therefore carry continuity counter 15, and the next ones carry 0.
    sua->pat_cc = 15;
    sua->pmt_cc = 15;
    // Repeats on the accepted socket the options the listener carried.
    set_session_options(sock);
    int events = kEpollEvents;
    srt_epoll_add_usock(g_srt_srv.epoll, sock, &events);
    log_new_user(reinterpret_cast<sockaddr*>(&peer));
    // The session joins the used list last. This runs on the event thread, so no event on the new
    // socket is handled before the session is complete.
    srt_sua_set_used(sua);
    // Only viewers get media threads; a publisher's session is driven by what srt_data_rx reads.
    if (!publisher)
        srt_media_start(sua);
}
