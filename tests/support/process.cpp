/*
 * Runs test child processes and waits for them with deadlines. Each child is forked, moved into a
 * directory, given /dev/null as stdin and one descriptor for both stdout and stderr, then exec'd.
 * run_command sends that output to a mkstemp file, which it reads back and unlinks; start_process
 * sends it to a log the caller names. wait_process and stop_process poll waitpid with WNOHANG
 * through wait_until, with -2 meaning the child is still running. File, temp-directory and
 * loopback-port helpers support the same tests.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs only in the forked child. It exits with 126 when dir cannot be entered and with 127 when
// exec fails, so the parent sees these as ordinary exit statuses; _exit skips the copied parent's
// atexit handlers and stdio buffers.
void exec_child(const std::vector<std::string>& argv, const std::string& dir, int out_fd)
{
    if (chdir(dir.c_str()) != 0)
        _exit(126);
    dup2(out_fd, STDOUT_FILENO);
    dup2(out_fd, STDERR_FILENO);
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0)
        dup2(null_fd, STDIN_FILENO);
    // execvp needs a null-terminated char* array; the pointers borrow from argv's strings, which
    // outlive the call because exec replaces the image or _exit follows.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

// The parent gets the child pid, or -1 when fork fails; the child never returns from here.
pid_t spawn(const std::vector<std::string>& argv, const std::string& dir, int out_fd)
{
    pid_t pid = fork();
    if (pid == 0)
        exec_child(argv, dir, out_fd);
    return pid;
}

// A normal exit gives its exit code, and a child ended by a signal gives -1.
int decode_status(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Binding to port 0 on loopback makes the kernel choose an unused port, which is read back before
// the socket closes. The port is known free only at that moment, and -1 comes back if bind or
// getsockname fails.
int free_port(int type)
{
    int fd = socket(AF_INET, type, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

} // namespace

int wait_process(pid_t pid, int timeout_s)
{
    // -2 survives only when the deadline passes with the child still running; a waitpid error,
    // such as a pid that is not our child, gives -1.
    int result = -2;
    wait_until([&] {
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            result = decode_status(status);
        else if (r < 0)
            result = -1;
        return result != -2;
    }, timeout_s);
    return result;
}

CommandResult run_command(const std::vector<std::string>& argv, int timeout_s, const std::string& dir)
{
    CommandResult result;
    // mkstemp rewrites the XXXXXX in place, so path must be a writable array, and it then names
    // the file read below.
    char path[] = "/tmp/fc-cmd-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return result;
    pid_t pid = spawn(argv, dir, fd);
    // Only the parent's copy is closed; the child keeps its own duplicate.
    close(fd);
    if (pid > 0) {
        result.status = wait_process(pid, timeout_s);
        // The timed-out child is killed and reaped so no zombie is left behind.
        if (result.status == -2) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            result.status = -1;
        }
    }
    // Whatever was written is returned, even after a timeout or a failed fork.
    result.output = read_file(path);
    unlink(path);
    return result;
}

pid_t start_process(const std::vector<std::string>& argv, const std::string& dir, const std::string& log_path)
{
    int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return -1;
    pid_t pid = spawn(argv, dir, fd);
    close(fd);
    return pid;
}

int stop_process(pid_t pid, int grace_s)
{
    if (pid <= 0)
        return -1;
    kill(pid, SIGTERM);
    int status = wait_process(pid, grace_s);
    if (status == -2) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return status;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string make_temp_dir()
{
    char path[] = "/tmp/fc-test-XXXXXX";
    return mkdtemp(path) ? path : "";
}

void remove_tree(const std::string& path)
{
    // Deletes only paths under the /tmp/fc- prefix used by make_temp_dir, so an empty path left by
    // a failed mkdtemp removes nothing.
    if (path.rfind("/tmp/fc-", 0) == 0)
        run_command({"rm", "-rf", path}, 60);
}

int free_udp_port() { return free_port(SOCK_DGRAM); }

int free_tcp_port() { return free_port(SOCK_STREAM); }
