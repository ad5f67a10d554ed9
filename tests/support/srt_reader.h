// A minimal SRT caller for tests: connects with a stream id and collects the
// messages the server sends, keeping their boundaries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SrtCapture {
    bool connected = false;
    std::vector<std::vector<uint8_t>> messages;
    size_t bytes() const;
    std::vector<uint8_t> joined() const;
};

// Connects to host:port with sid and reads until the peer closes, max_bytes
// have arrived, or timeout_s passes.
SrtCapture srt_capture(const std::string& host, int port, const std::string& sid, int timeout_s,
                       size_t max_bytes = SIZE_MAX);

// An open connection that a test holds while it does other things.
class SrtViewer {
public:
    // rcvbuf_bytes, when not 0, sets the receive buffer (SRTO_RCVBUF).
    SrtViewer(const std::string& host, int port, const std::string& sid, int rcvbuf_bytes = 0);
    ~SrtViewer();
    bool connected() const { return sock_ >= 0; }
    // Reads for up to timeout_ms; bytes received, or -1 when the connection broke.
    long read_for(int timeout_ms);
    // Sends one message (a publisher's datagram); false when the send failed.
    bool send(const uint8_t* data, int length);
    // Whether the server closed the connection within timeout_s.
    bool closed_by_server(int timeout_s);
    void close();

private:
    int sock_ = -1;
};
