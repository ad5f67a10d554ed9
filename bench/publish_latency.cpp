// Delay the server adds to a published stream: one libsrt publisher sends a
// synthetic H.264-like transport stream at 25 frames per second whose slices
// carry their send time, viewers in the same process read it back through the
// server, and the same stream sent over one direct SRT hop gives the baseline.
// Usage: publish_latency PORT SECONDS VIEWERS
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <srt/srt.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr int kFps = 25;
constexpr int kFrameBytes = 8000000 / 8 / kFps; // 8 Mbit/s
constexpr uint16_t kVideoPid = 0x100;
constexpr uint8_t kMarker[] = {'T', 'S', 'T', 'A', 'M', 'P'};
const Bytes kSps = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x0d, 0xda, 0x05, 0x07, 0xec, 0x04, 0x40,
                    0, 0, 0x03, 0, 0x40, 0, 0, 0x0c, 0x83, 0xc5, 0x0a, 0xa8};
const Bytes kPps = {0, 0, 0, 1, 0x68, 0xce, 0x0f, 0xc8};

int64_t now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

uint32_t crc32_mpeg(const uint8_t* data, size_t length)
{
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < length; i++) {
        crc ^= static_cast<uint32_t>(data[i]) << 24;
        for (int b = 0; b < 8; b++)
            crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
    }
    return crc;
}

// Cuts one PES (or section) into packets; the last one is padded with
// adaptation-field stuffing so that the payload stays exact.
void packetize(uint16_t pid, const Bytes& payload, uint8_t* cc, Bytes* out)
{
    size_t at = 0;
    bool first = true;
    while (at < payload.size()) {
        size_t left = payload.size() - at;
        size_t take = std::min<size_t>(left, 184);
        uint8_t head[4] = {0x47, static_cast<uint8_t>((first ? 0x40 : 0) | (pid >> 8)), static_cast<uint8_t>(pid),
                           static_cast<uint8_t>((take < 184 ? 0x30 : 0x10) | (*cc & 0x0F))};
        out->insert(out->end(), head, head + 4);
        if (take < 184) {
            size_t af = 183 - take;
            out->push_back(static_cast<uint8_t>(af));
            if (af > 0) {
                out->push_back(0);
                out->insert(out->end(), af - 1, 0xFF);
            }
        }
        out->insert(out->end(), payload.begin() + at, payload.begin() + at + take);
        at += take;
        first = false;
        ++*cc;
    }
}

Bytes section(std::initializer_list<uint8_t> body)
{
    Bytes s = {0};
    s.insert(s.end(), body);
    uint32_t crc = crc32_mpeg(s.data() + 1, s.size() - 1);
    for (int shift = 24; shift >= 0; shift -= 8)
        s.push_back(static_cast<uint8_t>(crc >> shift));
    return s;
}

struct Publisher {
    uint8_t cc[3] = {0, 0, 0};

    // One frame: PAT, PMT and parameter sets once a second, then a slice
    // whose first bytes after its header are the marker and the send time.
    Bytes frame(int index, int64_t sent_us)
    {
        Bytes ts;
        Bytes es;
        if (index % kFps == 0) {
            packetize(0, section({0x00, 0xB0, 13, 0, 1, 0xC1, 0, 0, 0, 1, 0xE0, 0x20}), &cc[0], &ts);
            packetize(0x20, section({0x02, 0xB0, 18, 0, 1, 0xC1, 0, 0, 0xE1, 0, 0xF0, 0, 0x1B, 0xE1, 0, 0xF0, 0}),
                      &cc[1], &ts);
            es = kSps;
            es.insert(es.end(), kPps.begin(), kPps.end());
        }
        es.insert(es.end(), {0, 0, 0, 1, static_cast<uint8_t>(index % kFps == 0 ? 0x65 : 0x41)});
        es.insert(es.end(), kMarker, kMarker + sizeof(kMarker));
        for (int shift = 60; shift >= 0; shift -= 4)
            es.push_back(static_cast<uint8_t>(0x40 + ((sent_us >> shift) & 0x0F)));
        es.resize(kFrameBytes, 0x55);
        Bytes pes = {0, 0, 1, 0xE0, 0, 0, 0x80, 0, 0};
        pes.insert(pes.end(), es.begin(), es.end());
        packetize(kVideoPid, pes, &cc[2], &ts);
        return ts;
    }
};

// Reads the send time from the first packet of each video PES that has one.
struct Receiver {
    std::mutex lock;
    std::vector<int64_t> delays_us;

    void message(const uint8_t* data, int length)
    {
        for (int at = 0; at + 188 <= length; at += 188) {
            const uint8_t* p = data + at;
            if (p[0] != 0x47 || !(p[1] & 0x40) || (((p[1] & 0x1F) << 8) | p[2]) != kVideoPid)
                continue;
            int start = 4 + ((p[3] & 0x20) ? 1 + p[4] : 0);
            const uint8_t* end = p + 188;
            const uint8_t* found = std::search(p + start, end, kMarker, kMarker + sizeof(kMarker));
            if (found + sizeof(kMarker) + 16 > end)
                continue;
            int64_t sent = 0;
            for (int i = 0; i < 16; i++)
                sent = (sent << 4) | (found[sizeof(kMarker) + i] & 0x0F);
            std::lock_guard<std::mutex> guard(lock);
            delays_us.push_back(now_us() - sent);
        }
    }
};

sockaddr_in loopback(int port)
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    return a;
}

SRTSOCKET caller(int port, const std::string& sid)
{
    SRTSOCKET s = srt_create_socket();
    int zero = 0;
    srt_setsockflag(s, SRTO_RCVLATENCY, &zero, sizeof(zero));
    srt_setsockflag(s, SRTO_PEERLATENCY, &zero, sizeof(zero));
    srt_setsockflag(s, SRTO_STREAMID, sid.data(), static_cast<int>(sid.size()));
    sockaddr_in a = loopback(port);
    if (srt_connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == SRT_ERROR) {
        fprintf(stderr, "connect %s: %s\n", sid.c_str(), srt_getlasterror_str());
        exit(1);
    }
    return s;
}

void read_loop(SRTSOCKET s, Receiver* rx, const std::atomic<bool>* stop)
{
    int timeout = 200;
    srt_setsockflag(s, SRTO_RCVTIMEO, &timeout, sizeof(timeout));
    char buffer[1500];
    while (!*stop) {
        int n = srt_recvmsg(s, buffer, sizeof(buffer));
        if (n > 0)
            rx->message(reinterpret_cast<uint8_t*>(buffer), n);
        else if (srt_getlasterror(nullptr) != SRT_EASYNCRCV)
            return;
    }
}

void publish_for(SRTSOCKET s, int seconds)
{
    Publisher pub;
    auto next = Clock::now();
    for (int i = 0; i < seconds * kFps; i++) {
        Bytes ts = pub.frame(i, now_us());
        for (size_t at = 0; at < ts.size(); at += 1316)
            srt_sendmsg(s, reinterpret_cast<char*>(ts.data() + at), static_cast<int>(std::min<size_t>(1316, ts.size() - at)),
                        -1, 1);
        next += std::chrono::microseconds(1000000 / kFps);
        std::this_thread::sleep_until(next);
    }
}

double percentile(std::vector<int64_t> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))] / 1000.0;
}

// The same stream over one direct hop with the server's default options on
// the listening side.
std::vector<int64_t> baseline(int seconds)
{
    SRTSOCKET listener = srt_create_socket();
    sockaddr_in a = loopback(0);
    srt_bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    srt_listen(listener, 1);
    int len = sizeof(a);
    srt_getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    Receiver rx;
    std::atomic<bool> stop {false};
    std::thread accept_and_read([&] {
        sockaddr_storage peer;
        int plen = sizeof(peer);
        SRTSOCKET s = srt_accept(listener, reinterpret_cast<sockaddr*>(&peer), &plen);
        read_loop(s, &rx, &stop);
        srt_close(s);
    });
    SRTSOCKET pub = caller(ntohs(a.sin_port), "");
    publish_for(pub, seconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop = true;
    accept_and_read.join();
    srt_close(pub);
    srt_close(listener);
    return rx.delays_us;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s PORT SECONDS VIEWERS\n", argv[0]);
        return 2;
    }
    int port = atoi(argv[1]);
    int seconds = atoi(argv[2]);
    int viewers = atoi(argv[3]);
    srt_startup();
    srt_setloglevel(2);
    std::vector<int64_t> direct = baseline(seconds / 2 + 1);

    SRTSOCKET pub = caller(port, "myapp/bench,m=publish");
    Publisher warmup;
    // Viewers are announced video only once the server has seen its first
    // PES, which takes the publisher hop's latency and one frame.
    for (int i = 0; i < kFps; i++) {
        Bytes ts = warmup.frame(i * kFps, now_us());
        for (size_t at = 0; at < ts.size(); at += 1316)
            srt_sendmsg(pub, reinterpret_cast<char*>(ts.data() + at), static_cast<int>(std::min<size_t>(1316, ts.size() - at)), -1, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    Receiver rx;
    std::atomic<bool> stop {false};
    std::vector<std::thread> readers;
    std::vector<SRTSOCKET> socks;
    for (int v = 0; v < viewers; v++) {
        socks.push_back(caller(port, "myapp/bench"));
        readers.emplace_back(read_loop, socks.back(), &rx, &stop);
    }
    publish_for(pub, seconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop = true;
    for (auto& t : readers)
        t.join();
    for (SRTSOCKET s : socks)
        srt_close(s);
    srt_close(pub);

    double interval_ms = 1000.0 / kFps;
    double base = percentile(direct, 0.5);
    printf("frames received by %d viewers: %zu (sent %d each)\n", viewers, rx.delays_us.size(), seconds * kFps);
    printf("direct SRT hop: median %.2f ms, p99 %.2f ms\n", base, percentile(direct, 0.99));
    printf("through the server: median %.2f ms, p99 %.2f ms\n", percentile(rx.delays_us, 0.5),
           percentile(rx.delays_us, 0.99));
    printf("added by the server beyond the direct hop and one frame interval (%.0f ms): median %.2f ms, p99 %.2f ms\n",
           interval_ms, percentile(rx.delays_us, 0.5) - base - interval_ms,
           percentile(rx.delays_us, 0.99) - base - interval_ms);
    srt_cleanup();
    return 0;
}
