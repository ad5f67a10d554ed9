// Delay the server adds to a published stream: one libsrt publisher sends a
// synthetic H.264-like transport stream at 25 frames per second whose slices
// carry their frame number, viewers in the same process read it back through
// the server, and the same stream sent over direct SRT hops in each direction
// (caller to listener as a publisher sends, listener to caller as the server
// sends to viewers) gives the baseline. Every hop uses the same SRT latency,
// and all times are taken at the first message of a frame: when the publisher
// hands it to SRT and when a viewer reads it. At the end one viewer leaves,
// and the delay of the others while it is torn down is shown apart.
// Usage: publish_latency PORT SECONDS VIEWERS
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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
constexpr int kMsgSize = 1316;
// libsrt's default receive latency, which players keep; set on every caller
// so that both hops of the server path and both baseline hops agree. A hop
// with no latency is no baseline: libsrt 1.5 then hands messages on 3 to 15 ms
// late, varying from frame to frame and from run to run.
constexpr int kLatencyMs = 120;
// Frames sent after the measured ones, while one viewer leaves after the first
// half second of them.
constexpr int kLeaveFrames = 2 * kFps;
constexpr int kLeaveAfterFrames = kFps / 2;
constexpr uint16_t kVideoPid = 0x100;
constexpr uint8_t kMarker[] = {'T', 'S', 'T', 'A', 'M', 'P'};
constexpr int kIndexNibbles = 8;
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

// One frame: PAT, PMT and parameter sets once a second, then a slice whose
// first bytes after its header are the marker and the frame number.
Bytes make_frame(int index, uint8_t cc[3])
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
    for (int shift = 4 * (kIndexNibbles - 1); shift >= 0; shift -= 4)
        es.push_back(static_cast<uint8_t>(0x40 + ((index >> shift) & 0x0F)));
    es.resize(kFrameBytes, 0x55);
    Bytes pes = {0, 0, 1, 0xE0, 0, 0, 0x80, 0, 0};
    pes.insert(pes.end(), es.begin(), es.end());
    packetize(kVideoPid, pes, &cc[2], &ts);
    return ts;
}

// Sends frames at the frame rate and notes when each one's first message
// goes to SRT.
struct Publisher {
    SRTSOCKET sock;
    int frames;
    uint8_t cc[3] = {0, 0, 0};
    std::vector<int64_t> handoff_us;

    Publisher(SRTSOCKET s, int count) : sock(s), frames(count), handoff_us(count, 0) {}

    void send(int index)
    {
        Bytes ts = make_frame(index, cc);
        handoff_us[index] = now_us();
        for (size_t at = 0; at < ts.size(); at += kMsgSize)
            srt_sendmsg(sock, reinterpret_cast<char*>(ts.data() + at),
                        static_cast<int>(std::min<size_t>(kMsgSize, ts.size() - at)), -1, 1);
    }

    void run(int first, int count)
    {
        auto next = Clock::now();
        for (int i = first; i < first + count && i < frames; i++) {
            send(i);
            next += std::chrono::microseconds(1000000 / kFps);
            std::this_thread::sleep_until(next);
        }
    }
};

struct Arrival {
    int frame;
    int64_t at_us;
};

// Notes the arrival of the first packet of each video PES that carries a
// frame number.
struct Receiver {
    std::mutex lock;
    std::vector<Arrival> arrivals;

    void message(const uint8_t* data, int length)
    {
        int64_t at = now_us();
        for (int off = 0; off + 188 <= length; off += 188) {
            const uint8_t* p = data + off;
            if (p[0] != 0x47 || !(p[1] & 0x40) || (((p[1] & 0x1F) << 8) | p[2]) != kVideoPid)
                continue;
            int start = 4 + ((p[3] & 0x20) ? 1 + p[4] : 0);
            const uint8_t* end = p + 188;
            const uint8_t* found = std::search(p + start, end, kMarker, kMarker + sizeof(kMarker));
            if (found + sizeof(kMarker) + kIndexNibbles > end)
                continue;
            int frame = 0;
            for (int i = 0; i < kIndexNibbles; i++)
                frame = (frame << 4) | (found[sizeof(kMarker) + i] & 0x0F);
            std::lock_guard<std::mutex> guard(lock);
            arrivals.push_back({frame, at});
        }
    }

    // Delay of each frame from `first` up to `end`, counted from the
    // hand-off of frame + lag.
    std::vector<int64_t> delays(const Publisher& pub, int lag, int first, int end)
    {
        std::vector<int64_t> out;
        for (const Arrival& a : arrivals) {
            int from = a.frame + lag;
            if (a.frame >= first && a.frame < end && from < pub.frames && pub.handoff_us[from] != 0)
                out.push_back(a.at_us - pub.handoff_us[from]);
        }
        return out;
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
    int latency = kLatencyMs;
    srt_setsockflag(s, SRTO_LATENCY, &latency, sizeof(latency));
    srt_setsockflag(s, SRTO_STREAMID, sid.data(), static_cast<int>(sid.size()));
    sockaddr_in a = loopback(port);
    if (srt_connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == SRT_ERROR) {
        fprintf(stderr, "connect %s: %s\n", sid.c_str(), srt_getlasterror_str());
        exit(1);
    }
    return s;
}

int option(SRTSOCKET s, SRT_SOCKOPT opt)
{
    int value = -1;
    int len = sizeof(value);
    srt_getsockflag(s, opt, &value, &len);
    return value;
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

double percentile(std::vector<int64_t> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))] / 1000.0;
}

// One direct connection of the baseline: its sender, and what its receiver saw.
struct Link {
    Publisher pub;
    Receiver rx;
    Link(SRTSOCKET sender, int frames) : pub(sender, frames) {}
};

// The stream over `connections` direct hops at once, to or from a listener
// with the server's default latency settings; returns every frame's delay
// and the latency the hops agreed on. Each connection fixes its own SRT time
// base, off by up to a millisecond or two, so several are pooled.
std::vector<int64_t> direct_hops(bool listener_sends, int connections, int seconds, int* latency_ms)
{
    SRTSOCKET listener = srt_create_socket();
    sockaddr_in a = loopback(0);
    srt_bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    srt_listen(listener, connections);
    int len = sizeof(a);
    srt_getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::vector<SRTSOCKET> socks;
    std::vector<std::unique_ptr<Link>> links;
    std::atomic<bool> stop {false};
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; i++) {
        SRTSOCKET other = caller(ntohs(a.sin_port), "");
        sockaddr_storage peer;
        int plen = sizeof(peer);
        SRTSOCKET accepted = srt_accept(listener, reinterpret_cast<sockaddr*>(&peer), &plen);
        socks.insert(socks.end(), {other, accepted});
        SRTSOCKET receiver = listener_sends ? other : accepted;
        *latency_ms = option(receiver, SRTO_RCVLATENCY);
        links.push_back(std::make_unique<Link>(listener_sends ? accepted : other, seconds * kFps));
        threads.emplace_back(read_loop, receiver, &links.back()->rx, &stop);
    }
    std::vector<std::thread> senders;
    for (auto& link : links)
        senders.emplace_back([&link] { link->pub.run(0, link->pub.frames); });
    for (auto& t : senders)
        t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(kLatencyMs + 500));
    stop = true;
    for (auto& t : threads)
        t.join();
    for (SRTSOCKET s : socks)
        srt_close(s);
    srt_close(listener);
    std::vector<int64_t> delays;
    for (auto& link : links) {
        std::vector<int64_t> one = link->rx.delays(link->pub, 0, 0, link->pub.frames);
        delays.insert(delays.end(), one.begin(), one.end());
    }
    return delays;
}

void print_figures(const char* what, const std::vector<int64_t>& v)
{
    printf("%s: median %.2f ms, p99 %.2f ms\n", what, percentile(v, 0.5), percentile(v, 0.99));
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
    int to_listener_ms = 0;
    int from_listener_ms = 0;
    std::vector<int64_t> to_listener = direct_hops(false, viewers, seconds / 2 + 1, &to_listener_ms);
    std::vector<int64_t> from_listener = direct_hops(true, viewers, seconds / 2 + 1, &from_listener_ms);

    // Viewers are announced video only once the server has seen its first
    // PES, which takes the publisher hop's latency and one frame; a second
    // of frames comes first and is left out of the figures. After the
    // measured frames one viewer leaves while the stream goes on, which
    // shows how long its teardown holds up the others.
    const int window = seconds * kFps;
    const int leave_first = kFps + window;
    Publisher pub(caller(port, "myapp/bench,m=publish"), leave_first + kLeaveFrames);
    int publisher_hop_ms = option(pub.sock, SRTO_PEERLATENCY);
    pub.run(0, kFps);
    Receiver rx;
    std::atomic<bool> stop {false};
    std::vector<std::thread> readers;
    std::vector<SRTSOCKET> socks;
    int viewer_hop_ms = -1;
    for (int v = 0; v < viewers; v++) {
        socks.push_back(caller(port, "myapp/bench"));
        viewer_hop_ms = option(socks.back(), SRTO_RCVLATENCY);
        readers.emplace_back(read_loop, socks.back(), &rx, &stop);
    }
    pub.run(kFps, window);
    // The measured frames are all sent on by the server before the viewer
    // leaves; the frames in flight at that moment show the hold-up.
    pub.run(leave_first, kLeaveAfterFrames);
    srt_close(socks.back());
    socks.pop_back();
    pub.run(leave_first + kLeaveAfterFrames, kLeaveFrames - kLeaveAfterFrames);
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kLatencyMs + 500));
    stop = true;
    for (auto& t : readers)
        t.join();
    for (SRTSOCKET s : socks)
        srt_close(s);
    srt_close(pub.sock);

    // The server hands a PES on when the next one begins, so each frame's
    // delay through it counts from the hand-off of the frame after it.
    std::vector<int64_t> relayed = rx.delays(pub, 1, kFps, leave_first);
    std::vector<int64_t> through = rx.delays(pub, 0, kFps, leave_first);
    int64_t hops_us = static_cast<int64_t>((percentile(to_listener, 0.5) + percentile(from_listener, 0.5)) * 1000);
    std::vector<int64_t> added;
    for (int64_t d : relayed)
        added.push_back(d - hops_us);
    std::vector<int64_t> leaving;
    for (int64_t d : rx.delays(pub, 1, leave_first, pub.frames))
        leaving.push_back(d - hops_us);

    printf("SRT latency agreed: direct hops %d and %d ms, publisher hop %d ms, viewer hop %d ms\n", to_listener_ms,
           from_listener_ms, publisher_hop_ms, viewer_hop_ms);
    printf("frames received by %d viewers: %zu (sent %d each)\n", viewers, through.size(), window);
    print_figures("direct hop, caller to listener", to_listener);
    print_figures("direct hop, listener to caller", from_listener);
    print_figures("through the server, from the frame's hand-off", through);
    print_figures("through the server, from the next frame's hand-off", relayed);
    print_figures("added by the server beyond the two direct hops and the frame interval", added);
    if (viewers > 1)
        printf("while a viewer leaves, added for the others: median %.2f ms, worst %.2f ms\n", percentile(leaving, 0.5),
               percentile(leaving, 1.0));
    srt_cleanup();
    return 0;
}
