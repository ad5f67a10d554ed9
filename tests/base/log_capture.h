// Test helper: points the process log at a file in a fresh temporary
// directory, lets every level through, and reads back what was written.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"

// Creates a uniquely named directory under /tmp with mkdtemp; if that fails, path_ stays empty and
// the destructor deletes nothing.
class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/flumecast_test_XXXXXX";
        const char* made = mkdtemp(pattern);
        path_ = made != nullptr ? made : "";
    }
    ~TempDir()
    {
        // The whole directory is removed through the shell, and the command's result is ignored.
        if (!path_.empty())
            (void)!system(("rm -rf '" + path_ + "'").c_str());
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool file_exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class LogCapture {
public:
    // Saves the current level and numbering and turns numbering off, so messages match exact
    // strings such as the pool's init lines. It then sends the log to capture.log; the destructor
    // closes it and restores both settings.
    explicit LogCapture(int level = LVL_TRACE)
        : saved_level_(log_get_level()), saved_numbered_(log_get_numbered()), path_(dir_.file("capture.log"))
    {
        log_set_numbered(false);
        log_set_level(level);
        log_open(path_.c_str());
    }
    ~LogCapture()
    {
        log_close();
        log_set_level(saved_level_);
        log_set_numbered(saved_numbered_);
    }
    std::string text() const { return read_file(path_); }
    bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }
    size_t count(const std::string& needle) const
    {
        std::string all = text();
        size_t n = 0;
        // The search resumes one past each hit, so overlaps count: "aa" in "aaa" counts 2.
        for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1))
            n++;
        return n;
    }

private:
    // Declared before path_, so the directory exists by the time path_ is built from dir_.file.
    TempDir dir_;
    int saved_level_;
    bool saved_numbered_;
    std::string path_;
};
