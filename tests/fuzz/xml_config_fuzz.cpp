// Feeds arbitrary bytes to the XML reader and the configuration reader, then
// exercises the tree writer and the configuration lookups on what was read.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/xml_reader.h"
#include "server/config.h"

namespace {

// The writer must fit in the size xml_calc_buf_len reports and end with a NUL at the returned
// length. Otherwise abort() makes the fuzzer record the input.
void check_writer(const uint8_t* data, size_t size)
{
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    XML_NODE* root = xxx_zxml_parse(text.data(), static_cast<int>(size));
    if (root == nullptr)
        return;
    int need = xml_calc_buf_len(root);
    std::vector<char> out(static_cast<size_t>(need));
    int written = xml_write_buf(root, out.data(), need);
    if (written < 0 || written >= need || out[static_cast<size_t>(written)] != '\0')
        abort();
    xml_node_del(root);
}

void check_config(const uint8_t* data, size_t size)
{
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    // Cleared for every input, so nothing read from an earlier input carries over.
    memset(&g_srt_cfg, 0, sizeof(g_srt_cfg));
    // A successful read must yield at least one application, and each application name must be
    // recognised. Every proxy in the list must be found by its key, and the list length must match
    // srt_proxy_count().
    if (srt_read_config_text(text.data(), static_cast<int>(size))) {
        if (g_srt_cfg.applications == nullptr)
            abort();
        VIDEO_FMT video;
        AUDIO_FMT audio;
        for (const SRT_APP* app = g_srt_cfg.applications; app != nullptr; app = app->next) {
            srt_cfg_get_video_fmt(app->name, "screenlive+audiodevice", &video);
            srt_cfg_get_audio_fmt(app->name, "a.mp4", &audio);
            if (!srt_cfg_is_app(app->name))
                abort();
        }
        int count = 0;
        for (SRT_PROXY* p = srt_proxy_first(); p != nullptr; p = p->next, count++)
            if (srt_proxy_find(p->cfg.key) == nullptr)
                abort();
        if (count != srt_proxy_count())
            abort();
    }
    // Freed whether the read succeeded or not, so the next input starts empty.
    srt_cfg_free_apps();
    srt_proxy_free_all();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 24))
        return 0;
    check_writer(data, size);
    check_config(data, size);
    return 0;
}
