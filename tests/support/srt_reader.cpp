/*
 * Connects test SRT callers to the server and reads from them. connect_srt builds an IPv4 or IPv6
 * address, sets the stream id, a 10-second connect timeout and an optional receive buffer, and
 * returns the socket or -1. receive reduces each srt_recvmsg to a length, 0 on timeout or -1 on a
 * broken connection, and srt_capture and SrtViewer loop over it until a deadline. libsrt is
 * started lazily once, on the first connection, and cleaned up at program exit.
 */
#include "support/srt_reader.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <srt/srt.h>

namespace {

struct SrtLibrary {
    SrtLibrary() { srt_startup(); srt_setloglevel(2); }
    ~SrtLibrary() { srt_cleanup(); }
};

void ensure_started()
{
    // A function-local static, so srt_startup runs on the first connect only and srt_cleanup runs
    // when the program exits.
    static SrtLibrary library;
}

int connect_srt(const std::string& host, int port, const std::string& sid, int rcvbuf_bytes = 0)
{
    ensure_started();
    sockaddr_storage addr {};
    int len;
    // Only numeric literals are parsed: a host with a colon, such as ::1, is taken as IPv6 and
    // anything else as IPv4, and len must match that family for srt_connect.
    if (host.find(':') != std::string::npos) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr);
        len = sizeof(*a6);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, host.c_str(), &a4->sin_addr);
        len = sizeof(*a4);
    }
    SRTSOCKET sock = srt_create_socket();
    // The stream id travels in the handshake, so it must be set before srt_connect; an empty sid
    // sends none.
    if (!sid.empty())
        srt_setsockflag(sock, SRTO_STREAMID, sid.data(), static_cast<int>(sid.size()));
    int timeout_ms = 10000;
    srt_setsockflag(sock, SRTO_CONNTIMEO, &timeout_ms, sizeof(timeout_ms));
    if (rcvbuf_bytes > 0)
        srt_setsockflag(sock, SRTO_RCVBUF, &rcvbuf_bytes, sizeof(rcvbuf_bytes));
    // A failed connect closes the socket so no handle is left behind, and callers test for a
    // negative result.
    if (srt_connect(sock, reinterpret_cast<sockaddr*>(&addr), len) == SRT_ERROR) {
        srt_close(sock);
        return -1;
    }
    return sock;
}

// Receives one message waiting at most timeout_ms: its length, 0 on timeout,
// -1 when the connection is gone.
int receive(int sock, char* buffer, int size, int timeout_ms)
{
    // Set on every call because each caller polls with its own step: 500, 100 or 200 ms.
    srt_setsockflag(sock, SRTO_RCVTIMEO, &timeout_ms, sizeof(timeout_ms));
    int n = srt_recvmsg(sock, buffer, size);
    if (n >= 0)
        return n;
    // libsrt reports an expired receive timeout as either of these.
    int error = srt_getlasterror(nullptr);
    return error == SRT_EASYNCRCV || error == SRT_ETIMEOUT ? 0 : -1;
}

} // namespace

size_t SrtCapture::bytes() const
{
    size_t total = 0;
    for (const auto& m : messages)
        total += m.size();
    return total;
}

std::vector<uint8_t> SrtCapture::joined() const
{
    std::vector<uint8_t> all;
    for (const auto& m : messages)
        all.insert(all.end(), m.begin(), m.end());
    return all;
}

// Returns connected false with no messages when the connection fails. max_bytes is checked only
// before each read, so the total may exceed it by up to one message, and the deadline may be
// overrun by up to one 500 ms poll.
SrtCapture srt_capture(const std::string& host, int port, const std::string& sid, int timeout_s, size_t max_bytes)
{
    SrtCapture capture;
    int sock = connect_srt(host, port, sid);
    if (sock < 0)
        return capture;
    capture.connected = true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    // Large enough for a 1316-byte live message of seven TS packets.
    char buffer[1500];
    size_t total = 0;
    while (std::chrono::steady_clock::now() < deadline && total < max_bytes) {
        int n = receive(sock, buffer, sizeof(buffer), 500);
        if (n < 0)
            break;
        if (n > 0) {
            capture.messages.emplace_back(buffer, buffer + n);
            total += n;
        }
    }
    srt_close(sock);
    return capture;
}

SrtViewer::SrtViewer(const std::string& host, int port, const std::string& sid, int rcvbuf_bytes)
    : sock_(connect_srt(host, port, sid, rcvbuf_bytes))
{
}

SrtViewer::~SrtViewer() { close(); }

// Once something has arrived, a break returns the bytes read so far: 3000 bytes followed by a
// close gives 3000. -1 means nothing arrived, or there was no connection.
long SrtViewer::read_for(int timeout_ms)
{
    if (sock_ < 0)
        return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    long total = 0;
    char buffer[1500];
    while (std::chrono::steady_clock::now() < deadline) {
        int n = receive(sock_, buffer, sizeof(buffer), 100);
        if (n < 0)
            return total > 0 ? total : -1;
        total += n;
    }
    return total;
}

bool SrtViewer::send(const uint8_t* data, int length)
{
    // Sent in message mode with ttl -1 and in-order delivery; it succeeds only when the whole
    // length is accepted.
    return sock_ >= 0 && srt_sendmsg(sock_, reinterpret_cast<const char*>(data), length, -1, 1) == length;
}

// Incoming data is read and discarded. A broken receive returns true at once; after the deadline,
// any state other than connected also counts as closed.
bool SrtViewer::closed_by_server(int timeout_s)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    char buffer[1500];
    while (sock_ >= 0 && std::chrono::steady_clock::now() < deadline) {
        if (receive(sock_, buffer, sizeof(buffer), 200) < 0)
            return true;
    }
    return sock_ < 0 || srt_getsockstate(sock_) != SRTS_CONNECTED;
}

// Resetting sock_ makes close idempotent, so the destructor after an explicit close does nothing.
void SrtViewer::close()
{
    if (sock_ >= 0)
        srt_close(sock_);
    sock_ = -1;
}
