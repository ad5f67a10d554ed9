// Program entry: reads the command line, prints a listing or detaches and
// runs the server until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

#include "base/log.h"
#include "base/sys_os.h"
#include "server/cmdline.h"
#include "server/device_listing.h"
#include "server/srt_server.h"

namespace {

volatile sig_atomic_t g_signal = 0;

void sig_handler(int sig) { g_signal = sig; }

constexpr int kExitListed = 255;

// Prints the listing named by the -l argument; anything else gets the usage.
void print_listing(const char* what)
{
    if (strcasecmp(what, "device") == 0) {
        srt_list_video_devices();
        srt_list_audio_devices();
    } else if (strcasecmp(what, "videodevice") == 0) {
        srt_list_video_devices();
    } else if (strcasecmp(what, "audiodevice") == 0) {
        srt_list_audio_devices();
    } else if (strcasecmp(what, "window") == 0) {
        srt_list_windows();
    } else {
        puts(kUsageText);
    }
}

// Returns -1 to go on serving, or the exit status.
int parse_command_line(int argc, char* argv[], SRT_START_OPTS* opts)
{
    int ch;
    while ((ch = srt_getopt(argc, argv, "c:l:h")) != -1) {
        switch (ch) {
        case 'c':
            snprintf(opts->config, sizeof(opts->config), "%s", optarg);
            break;
        case 'l':
            print_listing(optarg);
            return kExitListed;
        default:
            puts(kUsageText);
            return kExitListed;
        }
    }
    return -1;
}

} // namespace

int main(int argc, char* argv[])
{
    SRT_START_OPTS opts;
    memset(&opts, 0, sizeof(opts));
    int status = parse_command_line(argc, argv, &opts);
    if (status >= 0)
        return status;

    fflush(stdout);
    sys_os_daemonize();
    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, sig_handler);
    signal(SIGTERM, sig_handler);
    av_log_set_callback(srt_av_log_bridge);
    av_log_set_level(AV_LOG_QUIET);

    if (!srt_start(&opts)) {
        printf("srt server start failed, view the log file (%s) for details.\r\n", kLogName);
        return 0;
    }
    while (g_signal == 0)
        sleep(1);
    log_printf(LVL_DEBUG, "%s, sig=%d\r\n", "sig_handler", static_cast<int>(g_signal));
    srt_stop();
    return 0;
}
