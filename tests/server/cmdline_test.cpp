/*
 * Runs srt_getopt over command lines from a table, with c and l taking an argument and h as a
 * flag. For each line it compares a rendering of the returned options, their arguments and the
 * final optind against expected text.
 */
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "server/cmdline.h"

namespace {

// Parses a command line and renders what the parser saw: "c=path h ? end@N".
std::string parse(std::vector<std::string> words)
{
    words.insert(words.begin(), "flumecast");
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    // getopt keeps its state in globals such as optind, so that state is reset before each line.
    // opterr 0 silences its messages while errors still come back as '?'.
    srt_getopt_reset();
    opterr = 0;
    std::string seen;
    int ch;
    while ((ch = srt_getopt(static_cast<int>(words.size()), argv.data(), "c:l:h")) != -1) {
        seen += static_cast<char>(ch);
        if (optarg)
            seen += "=" + std::string(optarg);
        seen += " ";
    }
    return seen + "end@" + std::to_string(optind);
}

TEST(Cmdline, Table)
{
    struct Case {
        std::vector<std::string> words;
        const char* seen;
    } cases[] = {
        {{}, "end@1"},
        {{"-c", "a.cfg"}, "c=a.cfg end@3"},
        {{"-ca.cfg"}, "c=a.cfg end@2"},
        {{"/c", "a.cfg"}, "c=a.cfg end@3"},
        {{"/ca.cfg"}, "c=a.cfg end@2"},
        {{"-hc", "x"}, "h c=x end@3"},
        {{"-hcx"}, "h c=x end@2"},
        {{"-c"}, "? end@2"},
        {{"-x"}, "? end@2"},
        {{"-:"}, "? end@2"},
        {{"word", "-h"}, "end@1"},
        {{"-", "-h"}, "end@2"},
        {{"--", "-h"}, "end@2"},
        {{"-c", "a", "b", "-h"}, "c=a end@3"},
        {{"-l", "device", "-c", "x"}, "l=device c=x end@5"},
        {{"-c", "-h"}, "c=-h end@3"},
    };
    // The table shows a leading '/' acting like '-', parsing stopping at the first plain word, and
    // a lone '-' consumed just like '--'.
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& w : c.words)
            joined += w + " ";
        EXPECT_EQ(c.seen, parse(c.words)) << "command line: " << joined;
    }
}

} // namespace
