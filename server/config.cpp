/*
 * Reads the XML configuration into the global g_srt_cfg and into a proxy list kept in file order,
 * then answers lookups against both. srt_read_config loads the whole file into memory and passes
 * it to srt_read_config_text. That function parses a tree, walks it through read_root,
 * read_application, read_output and read_proxy, and frees the tree on return. Every string kept is
 * copied out, so nothing refers to the text afterwards. An absent or empty element leaves the
 * current value as it was, and numbers are clamped field by field. Applications and their output
 * rules are heap lists appended at the tail and freed by srt_cfg_free_apps, while proxies live in
 * a separate head, tail and count list freed by srt_proxy_free_all.
 */
#include "server/config.h"

#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/log.h"
#include "base/xml_reader.h"

// Starts zeroed as a global; read_root appends applications after any already listed here.
SRT_CFG g_srt_cfg;

namespace {

constexpr const char* kDefaultConfig = "flumecast.cfg";
// Name of the single application added when a read finds no application element, so srt_cfg_is_app
// still accepts one name.
constexpr const char* kDefaultApp = "myapp";

// The tail pointer gives constant-time appends in file order; count backs srt_proxy_count.
struct ProxyList {
    SRT_PROXY* head = nullptr;
    SRT_PROXY* tail = nullptr;
    int count = 0;
};

ProxyList g_proxies;

// Deleters for unique_ptr, so every early return in the readers closes the file or frees the
// parsed tree.
struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
struct TreeDeleter {
    void operator()(XML_NODE* n) const { xml_node_del(n); }
};

// The element's text, or null when it is absent or empty.
const char* child_text(XML_NODE* parent, const char* name)
{
    XML_NODE* node = xml_node_find(parent, name);
    // An empty element counts as absent, so <user></user> leaves the field as it was.
    return node != nullptr && node->text != nullptr && node->text_len > 0 ? node->text : nullptr;
}

// Base-10 number with strtol's leniency, held to the 32-bit range so that an
// over-long number cannot wrap into a different valid value.
bool child_number(XML_NODE* parent, const char* name, int32_t* out)
{
    const char* text = child_text(parent, name);
    if (text == nullptr)
        return false;
    // strtol skips leading blanks and stops at the first non-digit: "30fps" gives 30, and "abc"
    // gives 0 while still counting as present.
    long value = strtol(text, nullptr, 10);
    // Example: "99999999999" yields a long above INT32_MAX where long is 64-bit, and is stored as
    // 2147483647.
    if (value > INT32_MAX)
        value = INT32_MAX;
    if (value < INT32_MIN)
        value = INT32_MIN;
    *out = static_cast<int32_t>(value);
    return true;
}

// An absent element leaves *out unchanged; a negative value such as "-5" is stored as 0.
void read_non_negative(XML_NODE* parent, const char* name, int32_t* out)
{
    int32_t value;
    if (child_number(parent, name, &value))
        *out = value < 0 ? 0 : value;
}

// Copies at most size-1 characters and always terminates; absent or empty text leaves out
// untouched.
void read_text(XML_NODE* parent, const char* name, char* out, size_t size)
{
    const char* text = child_text(parent, name);
    if (text != nullptr)
        snprintf(out, size, "%s", text);
}

void read_flag(XML_NODE* parent, const char* name, uint8_t* flags, uint8_t bit)
{
    int32_t value;
    if (!child_number(parent, name, &value))
        return;
    // Only the low bit decides: "1" or "3" sets bit, "0" or "2" clears it, and an absent element
    // leaves the flags as they were.
    if (value & 1)
        *flags |= bit;
    else
        *flags &= static_cast<uint8_t>(~bit);
}

void read_video(XML_NODE* node, VIDEO_FMT* fmt)
{
    const char* codec = child_text(node, "codec");
    // Any codec text other than h265, in any case, selects H264.
    if (codec != nullptr)
        fmt->codec = strcasecmp(codec, "h265") == 0 ? VIDEO_CODEC_H265 : VIDEO_CODEC_H264;
    read_non_negative(node, "width", &fmt->width);
    read_non_negative(node, "height", &fmt->height);
    read_non_negative(node, "bitrate", &fmt->bitrate);
    int32_t rate;
    if (child_number(node, "framerate", &rate))
        fmt->framerate = rate < 0 ? 0 : rate;
}

void read_audio(XML_NODE* node, AUDIO_FMT* fmt)
{
    // Any non-empty codec text selects AAC; the value itself is not read.
    if (child_text(node, "codec") != nullptr)
        fmt->codec = AUDIO_CODEC_AAC;
    read_non_negative(node, "samplerate", &fmt->samplerate);
    read_non_negative(node, "bitrate", &fmt->bitrate);
    read_non_negative(node, "channels", &fmt->channels);
    // Together with read_non_negative this holds channels to the range 0..2.
    if (fmt->channels > 2)
        fmt->channels = 2;
}

// Walks the run of siblings named name that starts at its first occurrence;
// a sibling with another name ends the run.
template <typename Visit>
void for_each_run(XML_NODE* parent, const char* name, Visit visit)
{
    // Example: the children output, output, proxy, output visit only the first two outputs.
    for (XML_NODE* node = xml_node_find(parent, name); node != nullptr; node = node->next) {
        if (node->name == nullptr || strcasecmp(node->name, name) != 0)
            break;
        visit(node);
    }
}

int parse_transfer(const char* text)
{
    // A missing transfer element, or unrecognized text, falls back to TCP.
    if (text == nullptr)
        return PROXY_TRANSFER_TCP;
    if (strcasecmp(text, "UDP") == 0)
        return PROXY_TRANSFER_UDP;
    if (strcasecmp(text, "MULTICAST") == 0)
        return PROXY_TRANSFER_MULTICAST;
    return PROXY_TRANSFER_TCP;
}

void read_proxy_output(XML_NODE* output, PROXY_CFG* cfg)
{
    // Set even when output has neither a video nor an audio child; output_flags then stays 0.
    cfg->flags |= PROXY_FLAG_OUTPUT;
    if (XML_NODE* video = xml_node_find(output, "video")) {
        read_video(video, &cfg->output_video);
        cfg->output_flags |= PROXY_OUTPUT_VIDEO;
    }
    if (XML_NODE* audio = xml_node_find(output, "audio")) {
        read_audio(audio, &cfg->output_audio);
        cfg->output_flags |= PROXY_OUTPUT_AUDIO;
    }
}

void read_proxy(XML_NODE* node, const char* app_name)
{
    const char* suffix = child_text(node, "suffix");
    const char* url = child_text(node, "url");
    // A proxy lacking either suffix or url is skipped without a log entry.
    if (suffix == nullptr || url == nullptr)
        return;
    PROXY_CFG cfg;
    // Zeroing gives absent fields empty strings and 0, and the flags start clear before read_flag.
    memset(&cfg, 0, sizeof(cfg));
    snprintf(cfg.url, sizeof(cfg.url), "%s", url);
    read_text(node, "user", cfg.user, sizeof(cfg.user));
    read_text(node, "pass", cfg.pass, sizeof(cfg.pass));
    cfg.transfer = parse_transfer(child_text(node, "transfer"));
    read_flag(node, "ondemand", &cfg.flags, PROXY_FLAG_ONDEMAND);
    if (XML_NODE* output = xml_node_find(node, "output"))
        read_proxy_output(output, &cfg);
    // The suffix is cut to the key size, then the key is formed as application/suffix and cut
    // again. For example, app "live" with suffix "cam1" gives "live/cam1", which is the form
    // srt_proxy_find compares exactly.
    char written_suffix[sizeof(cfg.key)];
    snprintf(written_suffix, sizeof(written_suffix), "%s", suffix);
    snprintf(cfg.key, sizeof(cfg.key), "%s/%s", app_name, written_suffix);
    // The entry is linked before cfg is copied in; its proxy stays null from calloc. If allocation
    // fails, this proxy is dropped.
    SRT_PROXY* entry = srt_proxy_add();
    if (entry != nullptr)
        entry->cfg = cfg;
}

SRT_OUTPUT* read_output(XML_NODE* node)
{
    // calloc zeroes the formats, so 0 means unset to later readers. A missing url leaves an empty
    // pattern, which output_matches treats as matching every name.
    SRT_OUTPUT* output = static_cast<SRT_OUTPUT*>(calloc(1, sizeof(SRT_OUTPUT)));
    if (output == nullptr)
        return nullptr;
    read_text(node, "url", output->url, sizeof(output->url));
    if (XML_NODE* video = xml_node_find(node, "video"))
        read_video(video, &output->video);
    if (XML_NODE* audio = xml_node_find(node, "audio"))
        read_audio(audio, &output->audio);
    return output;
}

// Appends at the tail of a list; tail points at the last next field.
template <typename T>
void append(T*** tail, T* item)
{
    // A null item from a failed allocation is skipped and the tail stays put, so the list is never
    // broken.
    if (item == nullptr)
        return;
    **tail = item;
    *tail = &item->next;
}

SRT_APP* read_application(XML_NODE* node)
{
    SRT_APP* app = static_cast<SRT_APP*>(calloc(1, sizeof(SRT_APP)));
    if (app == nullptr)
        return nullptr;
    read_text(node, "name", app->name, sizeof(app->name));
    // Output rules keep file order, which matters because find_output returns the first match.
    SRT_OUTPUT** tail = &app->outputs;
    for_each_run(node, "output", [&tail](XML_NODE* n) { append(&tail, read_output(n)); });
    // Proxy keys use the name read above; an application without a name gives keys such as
    // "/cam1".
    for_each_run(node, "proxy", [app](XML_NODE* n) { read_proxy(n, app->name); });
    return app;
}

SRT_APP** last_app_link()
{
    SRT_APP** tail = &g_srt_cfg.applications;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    return tail;
}

void read_root(XML_NODE* root)
{
    read_text(root, "serverip", g_srt_cfg.serverip, sizeof(g_srt_cfg.serverip));
    // Port, loop count and log level go through child_number with no floor at 0, unlike the format
    // fields.
    child_number(root, "serverport", &g_srt_cfg.serverport);
    read_flag(root, "ipv6_enable", &g_srt_cfg.flags, SRT_CFG_IPV6_ENABLE);
    child_number(root, "loop_nums", &g_srt_cfg.loop_nums);
    read_flag(root, "log_enable", &g_srt_cfg.flags, SRT_CFG_LOG_ENABLE);
    child_number(root, "log_level", &g_srt_cfg.log_level);
    SRT_APP** tail = last_app_link();
    // first marks where this read starts appending; if tail has not moved afterwards, no
    // application was read.
    SRT_APP** first = tail;
    for_each_run(root, "application", [&tail](XML_NODE* n) { append(&tail, read_application(n)); });
    // The default application is added only when this read found none, even if earlier reads left
    // some.
    if (tail == first) {
        SRT_APP* app = static_cast<SRT_APP*>(calloc(1, sizeof(SRT_APP)));
        if (app != nullptr)
            snprintf(app->name, sizeof(app->name), "%s", kDefaultApp);
        append(&tail, app);
    }
}

bool output_matches(const char* pattern, const char* name)
{
    // An empty pattern matches every name.
    if (pattern[0] == '\0')
        return true;
    // A pattern "*.x" matches names that end in ".x" and are longer than ".x": "*.ts" matches
    // "a.ts" but not ".ts". Any other pattern matches as a substring.
    if (pattern[0] == '*' && pattern[1] == '.') {
        size_t tail = strlen(pattern + 1);
        size_t len = strlen(name);
        return len > tail && strcmp(name + len - tail, pattern + 1) == 0;
    }
    return strstr(name, pattern) != nullptr;
}

const SRT_OUTPUT* find_output(const char* app, const char* name)
{
    if (app == nullptr || name == nullptr)
        return nullptr;
    // Application names compare case-insensitively; the first match wins, and its rules are tried
    // in file order.
    const SRT_APP* a = g_srt_cfg.applications;
    while (a != nullptr && strcasecmp(a->name, app) != 0)
        a = a->next;
    if (a == nullptr)
        return nullptr;
    for (const SRT_OUTPUT* o = a->outputs; o != nullptr; o = o->next)
        if (output_matches(o->url, name))
            return o;
    return nullptr;
}

} // namespace

int srt_read_config(const char* path)
{
    if (path == nullptr || path[0] == '\0')
        path = kDefaultConfig;
    std::unique_ptr<FILE, FileCloser> file(fopen(path, "rb"));
    // A file that cannot be opened or seeked gives 0, the failure result.
    if (!file || fseek(file.get(), 0, SEEK_END) != 0)
        return 0;
    long size = ftell(file.get());
    // Empty files are refused, and the size must fit the int length passed on.
    if (size <= 0 || size >= INT_MAX || fseek(file.get(), 0, SEEK_SET) != 0)
        return 0;
    // One extra byte holds the terminator written after the read.
    std::unique_ptr<char, decltype(&free)> text(static_cast<char*>(malloc(static_cast<size_t>(size) + 1)), free);
    if (!text)
        return 0;
    size_t rlen = fread(text.get(), 1, static_cast<size_t>(size), file.get());
    if (rlen < 1) {
        log_printf(LVL_ERROR, "%s, rlen = %d, len=%d\r\n", "srt_read_config", static_cast<int>(rlen), static_cast<int>(size));
        return 0;
    }
    // Terminates after the bytes actually read, which may be fewer than size.
    text.get()[rlen] = '\0';
    return srt_read_config_text(text.get(), static_cast<int>(rlen));
}

int srt_read_config_text(char* text, int len)
{
    if (text == nullptr || len <= 0)
        return 0;
    // The tree is freed on every return; read_root copies each string it keeps, so nothing refers
    // to the tree afterward.
    std::unique_ptr<XML_NODE, TreeDeleter> root(xxx_zxml_parse(text, len));
    if (!root)
        return 0;
    read_root(root.get());
    return 1;
}

int srt_cfg_get_video_fmt(const char* app, const char* name, VIDEO_FMT* fmt)
{
    const SRT_OUTPUT* output = find_output(app, name);
    // A null fmt is checked only after the lookup, giving 0 either way.
    if (output == nullptr || fmt == nullptr)
        return 0;
    *fmt = output->video;
    return 1;
}

int srt_cfg_get_audio_fmt(const char* app, const char* name, AUDIO_FMT* fmt)
{
    const SRT_OUTPUT* output = find_output(app, name);
    if (output == nullptr || fmt == nullptr)
        return 0;
    *fmt = output->audio;
    return 1;
}

int srt_cfg_is_app(const char* name)
{
    if (name == nullptr)
        return 0;
    for (const SRT_APP* a = g_srt_cfg.applications; a != nullptr; a = a->next)
        if (strcasecmp(a->name, name) == 0)
            return 1;
    return 0;
}

void srt_cfg_free_apps()
{
    SRT_APP* app = g_srt_cfg.applications;
    while (app != nullptr) {
        // Each application's output rules are freed before the application itself; the proxy list
        // is not touched.
        SRT_OUTPUT* output = app->outputs;
        while (output != nullptr) {
            SRT_OUTPUT* next = output->next;
            free(output);
            output = next;
        }
        SRT_APP* next = app->next;
        free(app);
        app = next;
    }
    // Reset so a later read starts a new list.
    g_srt_cfg.applications = nullptr;
}

int srt_proxy_count()
{
    return g_proxies.count;
}

SRT_PROXY* srt_proxy_first()
{
    return g_proxies.head;
}

SRT_PROXY* srt_proxy_find(const char* key)
{
    if (key == nullptr)
        return nullptr;
    for (SRT_PROXY* p = g_proxies.head; p != nullptr; p = p->next)
        if (strcmp(p->cfg.key, key) == 0)
            return p;
    return nullptr;
}

SRT_PROXY* srt_proxy_add()
{
    SRT_PROXY* entry = static_cast<SRT_PROXY*>(calloc(1, sizeof(SRT_PROXY)));
    if (entry == nullptr)
        return nullptr;
    // The first entry becomes the head; later ones link after the old tail.
    if (g_proxies.tail != nullptr)
        g_proxies.tail->next = entry;
    else
        g_proxies.head = entry;
    g_proxies.tail = entry;
    g_proxies.count++;
    return entry;
}

void srt_proxy_free_all()
{
    SRT_PROXY* entry = g_proxies.head;
    while (entry != nullptr) {
        SRT_PROXY* next = entry->next;
        free(entry);
        entry = next;
    }
    // Resets head, tail and count so later adds start a fresh list; running stream pointers in the
    // entries are not released here.
    g_proxies = ProxyList();
}
