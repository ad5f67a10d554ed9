// Starts the real flumecast binary in a temporary directory on a free port,
// finds the detached server process and stops it by its pid.
#pragma once

#include <string>
#include <sys/types.h>

struct ServerOptions {
    std::string serverip = "127.0.0.1";
    int ipv6 = 0;
    int loop_nums = 0;
    int log_level = 2;
    std::string applications = "<application><name>myapp</name></application>";
};

class ServerHarness {
public:
    ServerHarness();
    ~ServerHarness();

    // Writes the configuration and starts the server; false when the banner
    // does not appear.
    bool start(const ServerOptions& options = ServerOptions());
    // Writes raw configuration text instead of the generated one.
    bool start_with_config(const std::string& config_text);
    // SIGTERM and wait; the server's exit status, or -1.
    int stop(int grace_s = 10);

    std::string url(const std::string& sid) const;
    std::string log() const;
    std::string banner() const;
    bool log_contains(const std::string& text, int timeout_s) const;

    const std::string& dir() const { return dir_; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // Status of the launching process (the parent that detaches), once started.
    int launcher_status() const { return launcher_status_; }
    // Exit status of a server that failed to start.
    int server_status() const { return server_status_; }

private:
    std::string dir_;
    int port_;
    pid_t pid_ = -1;
    int launcher_status_ = -1;
    int server_status_ = -1;
    std::string host_ = "127.0.0.1";
};

// Generates a media file in dir with ffmpeg's test sources; the arguments are
// the encoding options and the output name.
bool make_media(const std::string& dir, const std::string& args, const std::string& name);
