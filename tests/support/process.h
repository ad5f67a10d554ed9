// Child processes for tests: run a command with a deadline and capture its
// output, or start one in the background and stop it by pid.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct CommandResult {
    int status = -1;       // exit status, or -1 when killed or not started
    bool timed_out = false;
    std::string output;    // standard output and standard error together
};

// Runs argv[0] (looked up in PATH) in dir, killing it after timeout_s seconds.
CommandResult run_command(const std::vector<std::string>& argv, int timeout_s, const std::string& dir = ".");

// Starts argv in dir with output sent to log_path; returns the pid or -1.
pid_t start_process(const std::vector<std::string>& argv, const std::string& dir, const std::string& log_path);

// Sends SIGTERM (then SIGKILL after grace_s) to pid and reaps it; returns its
// exit status, or -1 when it had to be killed or could not be reaped.
int stop_process(pid_t pid, int grace_s);

// Waits up to timeout_s for pid to end by itself; returns its exit status, or
// -2 while it is still running.
int wait_process(pid_t pid, int timeout_s);

// Polls cond every 50 ms until it holds or timeout_s passes.
template <typename Cond>
bool wait_until(Cond cond, int timeout_s);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);
std::string make_temp_dir();
void remove_tree(const std::string& path);
int free_udp_port();
int free_tcp_port();

#include "support/process_inl.h"
