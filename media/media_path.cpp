#include "media/media_path.h"

#include <cstring>
#include <string_view>

extern "C" {
#include <libavformat/avio.h>
}

namespace {

bool refuse(const char** reason, const char* text)
{
    if (reason != nullptr)
        *reason = text;
    return false;
}

// FFmpeg takes the text before a ':' as a protocol name ("concat:", "pipe:",
// "http:") unless a '/' comes first.
bool has_protocol_prefix(std::string_view name)
{
    size_t colon = name.find(':');
    return colon != std::string_view::npos && colon < name.find('/');
}

// Empty components ("a//b", "a/") and ".." are refused; "." is harmless.
const char* bad_component(std::string_view name)
{
    while (true) {
        size_t slash = name.find('/');
        std::string_view part = name.substr(0, slash);
        if (part.empty())
            return "empty path component";
        if (part == "..")
            return "parent directory component";
        if (slash == std::string_view::npos)
            return nullptr;
        name.remove_prefix(slash + 1);
    }
}

// Names end up in log lines, where control bytes could forge entries.
bool has_control_byte(std::string_view name)
{
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F)
            return true;
    }
    return false;
}

} // namespace

bool media_path_check(const char* name, const char** reason)
{
    if (name == nullptr || name[0] == '\0')
        return refuse(reason, "empty name");
    std::string_view text(name);
    if (text.size() > static_cast<size_t>(MEDIA_PATH_SIZE - 1))
        return refuse(reason, "name too long");
    if (has_control_byte(text))
        return refuse(reason, "control character");
    if (text.front() == '/')
        return refuse(reason, "absolute path");
    if (has_protocol_prefix(text))
        return refuse(reason, "protocol or device prefix");
    if (const char* why = bad_component(text))
        return refuse(reason, why);
    // FFmpeg has further prefixes (e.g. "subfile,...:"); ask it directly.
    const char* protocol = avio_find_protocol_name(name);
    if (protocol == nullptr || strcmp(protocol, "file") != 0)
        return refuse(reason, "not read as a plain file");
    return true;
}
