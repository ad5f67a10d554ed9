/*
 * Parses options in the manner of getopt, but a group may start with '-' or '/', several letters
 * may share one group, and an argument may follow its letter directly or come as the next word.
 * The position is kept in the libc optind plus g_group_pos, so srt_getopt_reset must run before
 * parsing again.
 */
#include "server/cmdline.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

// Offset of the next letter inside the current option group; 0 between groups.
static int g_group_pos = 0;

void srt_getopt_reset()
{
    optind = 1;
    optarg = nullptr;
    g_group_pos = 0;
}

static bool is_leader(char c) { return c == '-' || c == '/'; }

// Moves to the next argument group; false when parsing ends there.
static bool enter_group(int argc, char* const argv[])
{
    if (optind >= argc)
        return false;
    const char* arg = argv[optind];
    // A word without a leader ends parsing and is left in place for the caller.
    if (!is_leader(arg[0]))
        return false;
    // A bare leader or "--" ends parsing and is consumed.
    if (arg[1] == '\0' || strcmp(arg, "--") == 0) {
        ++optind;
        return false;
    }
    g_group_pos = 1;
    return true;
}

static void leave_group_if_done(char* const argv[])
{
    if (argv[optind][g_group_pos] == '\0') {
        ++optind;
        g_group_pos = 0;
    }
}

int srt_getopt(int argc, char* const argv[], const char* optstring)
{
    optarg = nullptr;
    if (g_group_pos == 0 && !enter_group(argc, argv))
        return -1;
    const char* group = argv[optind];
    char letter = group[g_group_pos++];
    // ':' is never a letter, since in optstring it marks options that take an argument.
    const char* entry = letter == ':' ? nullptr : strchr(optstring, letter);
    if (entry == nullptr) {
        if (opterr)
            fprintf(stderr, "%s: unknown option -- %c\n", argv[0], letter);
        leave_group_if_done(argv);
        return '?';
    }
    if (entry[1] != ':') {
        leave_group_if_done(argv);
        return letter;
    }
    // "-ofile" gives optarg "file"; "-o file" takes the next word instead.
    if (group[g_group_pos] != '\0') {
        optarg = const_cast<char*>(group + g_group_pos);
        ++optind;
    } else if (optind + 1 < argc) {
        optarg = argv[optind + 1];
        optind += 2;
    } else {
        if (opterr)
            fprintf(stderr, "%s: option requires an argument -- %c\n", argv[0], letter);
        // A missing argument drops the rest of the group.
        ++optind;
        g_group_pos = 0;
        return '?';
    }
    g_group_pos = 0;
    return letter;
}
