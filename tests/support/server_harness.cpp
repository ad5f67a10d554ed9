/*
 * Runs the flumecast server under test in its own temp directory on a free UDP port. start writes
 * an XML config, runs the binary and waits for that launcher to exit 0. Because this process is a
 * child subreaper, the server left running is re-parented here, found by scanning /proc, and later
 * reaped. Startup is judged from banner text in stdout.txt. stop sends SIGTERM through
 * stop_process, and the destructor stops the server and deletes the directory.
 */
#include "support/server_harness.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sstream>
#include <sys/prctl.h>
#include <unistd.h>

#include "support/process.h"

#ifndef FLUMECAST_BIN
#define FLUMECAST_BIN "flumecast"
#endif

namespace {

// The server detaches; as a subreaper this process inherits it, so it can
// find its pid and collect its exit status.
pid_t find_server_child()
{
    // /proc entries with non-numeric names give 0 from atoi and are skipped.
    DIR* proc = opendir("/proc");
    pid_t found = -1;
    pid_t self = getpid();
    while (dirent* entry = proc ? readdir(proc) : nullptr) {
        pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
        if (pid <= 0)
            continue;
        std::string stat = read_file("/proc/" + std::string(entry->d_name) + "/stat");
        // The command name in stat is parenthesised and may contain spaces, so fields are parsed
        // after the last ')': state, then parent pid. When several match, the last one read wins.
        size_t close_paren = stat.rfind(')');
        if (close_paren == std::string::npos || stat.find("(flumecast)") == std::string::npos)
            continue;
        int ppid = 0;
        char state = 0;
        if (sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) == 2 && ppid == self)
            found = pid;
    }
    if (proc)
        closedir(proc);
    return found;
}

// applications is inserted as raw XML inside <config>.
std::string config_text(const ServerOptions& o, int port)
{
    std::ostringstream c;
    c << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n"
      << "  <serverip>" << o.serverip << "</serverip>\n"
      << "  <serverport>" << port << "</serverport>\n"
      << "  <ipv6_enable>" << o.ipv6 << "</ipv6_enable>\n"
      << "  <loop_nums>" << o.loop_nums << "</loop_nums>\n"
      << "  <log_enable>1</log_enable>\n"
      << "  <log_level>" << o.log_level << "</log_level>\n"
      << "  " << o.applications << "\n</config>\n";
    return c.str();
}

} // namespace

ServerHarness::ServerHarness() : dir_(make_temp_dir()), port_(free_udp_port())
{
    // Set before any start so the server, once its launcher exits, is re-parented to this process
    // instead of init.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

ServerHarness::~ServerHarness()
{
    stop();
    remove_tree(dir_);
}

bool ServerHarness::start(const ServerOptions& options)
{
    // IPv6 literals contain ':' and are bracketed for url, so "::1" becomes "[::1]".
    host_ = options.serverip.find(':') != std::string::npos ? "[" + options.serverip + "]" : options.serverip;
    return start_with_config(config_text(options, port_));
}

bool ServerHarness::start_with_config(const std::string& config_text)
{
    write_file(dir_ + "/flumecast.cfg", config_text);
    // The relative config name resolves because the launcher runs with dir_ as its working
    // directory.
    pid_t launcher = start_process({FLUMECAST_BIN, "-c", "flumecast.cfg"}, dir_, dir_ + "/stdout.txt");
    launcher_status_ = wait_process(launcher, 30);
    if (launcher_status_ != 0)
        return false;
    // pid_ is assigned inside the lambda, so on success it already holds the found server.
    if (!wait_until([&] { return (pid_ = find_server_child()) > 0; }, 30))
        return false;
    auto said = [&](const char* text) { return banner().find(text) != std::string::npos; };
    // If neither banner line appears within 30 s, the start counts as failed below.
    wait_until([&] { return said("See the log file") || said("start failed"); }, 30);
    if (said("See the log file"))
        return true;
    // server_status_ holds the server's exit status, or -2 if it is still running after 30 s.
    server_status_ = wait_process(pid_, 30);
    pid_ = -1;
    return false;
}

int ServerHarness::stop(int grace_s)
{
    if (pid_ <= 0)
        return -1;
    int status = stop_process(pid_, grace_s);
    // Resetting pid_ makes a second stop, including the destructor's, return -1 without
    // signalling.
    pid_ = -1;
    return status;
}

std::string ServerHarness::url(const std::string& sid) const
{
    return "srt://" + host_ + ":" + std::to_string(port_) + "?streamid=" + sid;
}

std::string ServerHarness::log() const { return read_file(dir_ + "/flumecast-1.log"); }

std::string ServerHarness::banner() const { return read_file(dir_ + "/stdout.txt"); }

// The whole log file is read again on each 50 ms poll.
bool ServerHarness::log_contains(const std::string& text, int timeout_s) const
{
    return wait_until([&] { return log().find(text) != std::string::npos; }, timeout_s);
}

bool make_media(const std::string& dir, const std::string& args, const std::string& name)
{
    // args is split on whitespace, so no single argument can contain a space; name is appended
    // last as the output, and -y overwrites an existing file.
    std::vector<std::string> argv = {"ffmpeg", "-y", "-v", "error"};
    std::istringstream words(args);
    for (std::string w; words >> w;)
        argv.push_back(w);
    argv.push_back(name);
    return run_command(argv, 120, dir).status == 0;
}
