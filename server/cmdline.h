// The server's own getopt-style command-line reader: option letters after a
// '-' or '/' leader, grouping, and arguments attached or in the next word.
#pragma once

constexpr char kUsageText[] =
    "Usage : flumecast {option}\r\n\r\n"
    "-c config\t\t\t\tspecify the configuration file\r\n"
    "-l [device|videodevice|audiodevice]\tlist available video or audio capture device\r\n"
    "-l [window]\t\t\t\tlist available application window\r\n"
    "-h \t\t\t\t\tprint this information\r\n\r";

// Returns the next option letter, '?' for an unknown letter or a missing
// argument, or -1 when parsing ends. Position lives in optind; an option's
// argument is left in optarg.
int srt_getopt(int argc, char* const argv[], const char* optstring);

// Restarts parsing at the first argument (tests parse several command lines).
void srt_getopt_reset();
