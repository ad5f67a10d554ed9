// The real binary: command line, detaching, start failures and stop by signal.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "server/cmdline.h"
#include "support/process.h"
#include "support/server_harness.h"

namespace {

// Usage text followed by a newline; the tests look for it as a substring of the combined output,
// so extra text around it does not matter.
const std::string kUsage = std::string(kUsageText) + "\n";

// One command line to try: the arguments placed after the binary, the exit status it must end
// with, and whether the full usage text must appear.
struct OptionCase {
    std::vector<std::string> args;
    int status;
    bool usage;
};

TEST(Startup, OptionsThatEndAtOnce)
{
    // Every case must end at once with status 255. Only the first five must print the usage text.
    // The -l forms must print no "Usage :" line, whether the name differs in case, is joined to
    // the flag or is followed by -c.
    const OptionCase cases[] = {
        {{"-h"}, 255, true},
        {{"/h"}, 255, true},
        {{"-x"}, 255, true},
        {{"-c"}, 255, true},
        {{"-l", "bogus"}, 255, true},
        {{"-l", "Device"}, 255, false},
        {{"-lvideodevice"}, 255, false},
        {{"-l", "AUDIODEVICE"}, 255, false},
        {{"-l", "window"}, 255, false},
        {{"-l", "device", "-c"}, 255, false},
    };
    // A fresh directory per test, so the check on the first log file sees only what these runs
    // created.
    std::string dir = make_temp_dir();
    for (const OptionCase& c : cases) {
        std::vector<std::string> argv = {FLUMECAST_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        CommandResult r = run_command(argv, 30, dir);
        // Failure label built from the first one or two arguments.
        std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(c.status, r.status) << what;
        if (c.usage)
            EXPECT_NE(std::string::npos, r.output.find(kUsage)) << what << ": " << r.output;
        else
            EXPECT_EQ(std::string::npos, r.output.find("Usage :")) << what;
        struct stat st;
        // The absence of the first log file is how the test tells that the server never started.
        EXPECT_NE(0, stat((dir + "/flumecast-1.log").c_str(), &st)) << what << " must not start the server";
    }
    remove_tree(dir);
}

// The "shown" field is the name the binary must echo back. It is a long path cut to 255
// characters, or the default flumecast.cfg when no -c is given or when a leading non-option
// argument comes first. The "/c" form takes the name joined to the flag.
TEST(Startup, MissingConfigurationFailsWithStatusZero)
{
    std::string dir = make_temp_dir();
    std::string long_path(300, 'a');
    struct Case {
        std::vector<std::string> args;
        std::string shown;
    } cases[] = {
        {{"-c", "missing.cfg"}, "missing.cfg"},
        {{"/cmissing.cfg"}, "missing.cfg"},
        {{"-c", long_path}, long_path.substr(0, 255)},
        {{}, "flumecast.cfg"},
        {{"extra", "-c", "ignored.cfg"}, "flumecast.cfg"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {FLUMECAST_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        pid_t pid = start_process(argv, dir, dir + "/out.txt");
        EXPECT_EQ(0, wait_process(pid, 30)) << c.shown;
        std::string expected = "Read config file " + c.shown + " failed!!!\r\n";
        // Polls for up to 30 seconds for the closing failure line before the checks below read the
        // output, so they see the complete text.
        ASSERT_TRUE(wait_until([&] { return read_file(dir + "/out.txt").find("view the log file") != std::string::npos; }, 30))
            << read_file(dir + "/out.txt");
        std::string out = read_file(dir + "/out.txt");
        EXPECT_NE(std::string::npos, out.find(expected)) << out;
        EXPECT_NE(std::string::npos,
                  out.find("srt server start failed, view the log file (flumecast.log) for details.\r\n"));
        // The log must name the same cut or default path as the console message.
        std::string log = read_file(dir + "/flumecast-1.log");
        EXPECT_NE(std::string::npos, log.find("[ERROR] srt_start, read config file " + c.shown + " failed\r\n")) << log;
    }
    remove_tree(dir);
}

// The launcher must exit with 0. The banner must list both URLs with the harness port, and no
// bracketed address form.
TEST(Startup, StartsDetachedAndStopsOnSigterm)
{
    ServerHarness server;
    ASSERT_TRUE(server.start()) << server.banner();
    EXPECT_EQ(0, server.launcher_status());
    std::string banner = server.banner();
    std::string prefix = "srt://127.0.0.1:" + std::to_string(server.port()) + "?streamid=";
    EXPECT_NE(std::string::npos, banner.find("Kestrovia srt server V2.6\r\n"));
    EXPECT_NE(std::string::npos, banner.find("\t" + prefix + "myapp/<filename>\r\n")) << banner;
    EXPECT_NE(std::string::npos, banner.find("\t" + prefix + "myapp/screenlive\r\nstream from live screen.\r\n"));
    EXPECT_EQ(std::string::npos, banner.find("srt://["));
    EXPECT_EQ(0, server.stop());
}

// SIGINT must end the server with status 0 within 10 seconds, just as a stop does.
TEST(Startup, SigintStopsToo)
{
    ServerHarness server;
    ASSERT_TRUE(server.start());
    kill(server.pid(), SIGINT);
    EXPECT_EQ(0, wait_process(server.pid(), 10));
}

// With logging disabled, the first log file must still exist after a stop, but with size zero.
TEST(Startup, DisabledLogLeavesAnEmptyFirstFile)
{
    ServerHarness server;
    ServerOptions options;
    ASSERT_TRUE(server.start_with_config("<config><serverip>127.0.0.1</serverip><serverport>" +
                                         std::to_string(server.port()) + "</serverport><log_enable>0</log_enable></config>"));
    EXPECT_EQ(0, server.stop());
    struct stat st;
    ASSERT_EQ(0, stat((server.dir() + "/flumecast-1.log").c_str(), &st));
    EXPECT_EQ(0, st.st_size);
}

// Inputs the reader must reject: 4096 bytes of a repeating multiply-and-mask pattern, 200000
// unclosed nested elements, a mismatched closing tag, empty text and a lone opening tag. For each,
// the start must fail while both processes exit with 0 and report the default file name.
TEST(Startup, BadConfigurationsFailCleanly)
{
    std::string garbage(4096, '\0');
    for (size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<char>((i * 7919) & 0xff);
    std::string nested;
    for (int i = 0; i < 200000; ++i)
        nested += "<a>";
    const std::string cases[] = {garbage, nested, "<config><serverport>8080</config>", "", "<config>"};
    for (const std::string& text : cases) {
        ServerHarness server;
        EXPECT_FALSE(server.start_with_config(text));
        EXPECT_EQ(0, server.launcher_status());
        EXPECT_EQ(0, server.server_status());
        std::string out = server.banner();
        EXPECT_NE(std::string::npos, out.find("Read config file flumecast.cfg failed!!!")) << out.substr(0, 200);
    }
}

} // namespace
