/*
 * Binds a viewer session (SRT_SUA) to its source and drives the sending of its media.
 * srt_media_init picks the source in a fixed order: first a published stream registered under
 * "app/source", then a capture-device name, then a file. Formats come from the configured output
 * rule, and the name's query parameters override them. srt_media_main_thread sends PAT and PMT,
 * then runs the file or published-stream loop, which starts one sender thread per medium. Each
 * source frame is copied into a heap block and queued; the video and audio threads take frames
 * from their own queue, send them and, for file frames, pace themselves to the media clock.
 * Stopping a medium queues an empty end marker, waits for the thread handle to clear, then drains
 * and deletes the queue.
 */
#include "server/media_pipeline.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <thread>

#include <srt/srt.h>

#include "base/log.h"
#include "base/str_util.h"
#include "base/sys_os.h"
#include "media/codec_map.h"
#include "media/file_demuxer.h"
#include "server/config.h"
#include "server/published_stream.h"
#include "server/session.h"
#include "server/ts_muxer.h"

namespace {

// Free bytes kept ahead of each copied frame inside its block; a frame records both the block, for
// free, and the data after it.
constexpr int kFrameHeadroom = 64;
constexpr int kFileQueueSlots = 30;
constexpr int kLiveQueueSlots = 10;
// Poll step for the live loop's running check and for waiting on a thread handle to clear.
constexpr int kThreadPollMs = 10;
// Buffer size for one name-parameter value, including its terminator.
constexpr int kParamSize = 32;
constexpr int kKeySize = 256;

// Read with acquire ordering because other threads change state_flags while this session runs.
bool running(const SRT_SUA* sua) { return (__atomic_load_n(&sua->state_flags, __ATOMIC_ACQUIRE) & SUA_STATE_RUNNING) != 0; }

// media_flags is read plainly; it is settled during init, before any sender thread starts.
bool has(const SRT_SUA* sua, uint8_t flag) { return (sua->media_flags & flag) != 0; }

// Reads one name parameter; the parameters start after '?' or, without one, '&'.
bool name_param(const char* name, const char* key, char* value)
{
    // Example: "cam.mp4?w=640&h=360" searches "w=640&h=360"; with no '?', the text after the first
    // '&' is searched.
    const char* params = strchr(name, '?');
    if (params == nullptr)
        params = strchr(name, '&');
    if (params == nullptr)
        return false;
    ++params;
    return get_param(params, static_cast<int>(strlen(params)), key, value, kParamSize) != 0;
}

void param_int(const char* name, const char* key, int32_t* field)
{
    char value[kParamSize];
    // strtol without checks: a non-numeric value stores 0, which later code treats as unset.
    if (name_param(name, key, value))
        *field = static_cast<int32_t>(strtol(value, nullptr, 10));
}

// Audio codec names accepted in the "ae" parameter, compared case-insensitively; an unlisted name
// leaves the codec as it was.
constexpr struct {
    const char* text;
    int codec;
} kAudioCodecNames[] = {
    {"PCMU", AUDIO_CODEC_G711U}, {"G711U", AUDIO_CODEC_G711U}, {"PCMA", AUDIO_CODEC_G711A},
    {"G711A", AUDIO_CODEC_G711A}, {"MP4A-LATM", AUDIO_CODEC_AAC}, {"AAC", AUDIO_CODEC_AAC},
};

constexpr int kStandardRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 96000};

// Rounds up to the nearest listed rate: 44000 gives 44100, and 0 gives 8000. Anything above 96000
// falls back to 48000.
int standard_rate(int rate)
{
    for (int candidate : kStandardRates)
        if (candidate >= rate)
            return candidate;
    return 48000;
}

ZQUEUE* create_queue(int slots, bool file)
{
    // Every queue waits on get; file queues also pass ZQ_PUT_WAIT, while live queues do not.
    return zqCreate(slots, sizeof(SRT_FRAME), file ? (ZQ_PUT_WAIT | ZQ_GET_WAIT) : ZQ_GET_WAIT);
}

void start_sender(SRT_SUA* sua, ZQUEUE** queue, uint64_t* thread, void* (*body)(void*), int slots, bool file)
{
    // An existing queue is reused. When creation fails, no thread starts, so the handle stays 0
    // and queue_frame drops that medium's frames.
    if (*queue == nullptr)
        *queue = create_queue(slots, file);
    if (*queue == nullptr)
        return;
    *thread = sys_os_create_thread(body, sua);
}

void put_end_marker(ZQUEUE* queue)
{
    // A zeroed frame, with null data and length 0, is the end marker that send_loop stops on;
    // freeing its null block does nothing.
    SRT_FRAME marker {};
    zqBufPut(queue, &marker);
}

// Copies one frame into the medium's queue; a refused put frees the copy.
void queue_frame(SRT_SUA* sua, int kind, const uint8_t* data, int length, int samples, int pace)
{
    // Kind 0 is video and any other kind is audio here; callers pass only kinds that kind_wanted
    // accepted.
    ZQUEUE* queue = kind == 0 ? sua->video_queue : sua->audio_queue;
    uint64_t thread = kind == 0 ? __atomic_load_n(&sua->video_thread, __ATOMIC_ACQUIRE)
                                : __atomic_load_n(&sua->audio_thread, __ATOMIC_ACQUIRE);
    if (queue == nullptr)
        return;
    // An empty frame from the source becomes an end marker. It is queued even after running has
    // cleared, so the sender wakes and exits.
    if (data == nullptr || length <= 0) {
        put_end_marker(queue);
        return;
    }
    // Real frames are dropped once stopping has begun, or when no sender thread is running to take
    // them.
    if (!running(sua) || thread == 0)
        return;
    // Example: a 1000-byte frame takes a 1064-byte block, with the data copied to offset 64.
    uint8_t* block = static_cast<uint8_t*>(malloc(static_cast<size_t>(length) + kFrameHeadroom));
    if (block == nullptr)
        return;
    memcpy(block + kFrameHeadroom, data, length);
    SRT_FRAME frame {block, block + kFrameHeadroom, length, samples, pace};
    // A refused put drops the frame; the block is freed here because no sender will ever see it.
    if (!zqBufPut(queue, &frame))
        free(block);
}

bool kind_wanted(const SRT_SUA* sua, int kind)
{
    return (kind == 0 && has(sua, SUA_MEDIA_VIDEO)) || (kind == 1 && has(sua, SUA_MEDIA_AUDIO));
}

void wait_cleared(const uint64_t* handle, int step_ms)
{
    // Each thread body stores 0 into its handle as its last step, so 0 means the thread has ended
    // or never started.
    while (__atomic_load_n(handle, __ATOMIC_ACQUIRE) != 0)
        sys_os_sleep_ms(step_ms);
}

void stop_sender(ZQUEUE** queue, const uint64_t* thread)
{
    // The marker wakes a sender blocked in zqBufGet. Only after its handle clears are the
    // leftovers drained and the queue deleted, so the thread never touches a freed queue.
    if (*queue != nullptr)
        put_end_marker(*queue);
    wait_cleared(thread, kThreadPollMs);
    srt_media_clear_queue(*queue);
    zqDelete(*queue);
    *queue = nullptr;
}

struct SendSide {
    const char* name;
    bool video;
};

// The send loop shared by the video and audio threads.
void send_loop(SRT_SUA* sua, const SendSide& side)
{
    ZQUEUE* queue = side.video ? sua->video_queue : sua->audio_queue;
    // Per-frame video duration in microseconds: 25 fps gives 40000.
    int64_t video_duration = 0;
    if (side.video && sua->video_fmt.framerate > 0)
        video_duration = static_cast<int64_t>(1000000 / sua->video_fmt.framerate);
    SRT_PACER pacer {};
    while (running(sua)) {
        SRT_FRAME frame;
        if (!zqBufGet(queue, &frame)) {
            log_printf(LVL_ERROR, "%s, zqBufGet failed\r\n", side.name);
            break;
        }
        // An end marker stops the loop, and so does a send result of -1 below.
        if (frame.data == nullptr || frame.length == 0)
            break;
        int ret = side.video ? srt_send_video(sua, frame.data, frame.length)
                             : srt_send_audio(sua, frame.data, frame.length);
        // The block is freed right after sending, whatever the result.
        free(frame.block);
        if (ret == -1)
            break;
        // Unpaced frames, which include every relayed frame, are sent as soon as they are taken.
        if (!frame.pace)
            continue;
        int64_t duration = video_duration;
        // Audio uses the frame's sample count: 1024 samples at 48000 Hz gives about 21333 us.
        if (!side.video && sua->audio_fmt.samplerate > 0)
            duration = static_cast<int64_t>(1000000.0 / sua->audio_fmt.samplerate * frame.samples);
        if (duration <= 0)
            continue;
        int64_t wait = srt_pacer_wait_us(&pacer, duration, sys_os_get_ms());
        if (wait > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(wait));
    }
    // Frames left after an early exit are freed here; stop_sender drains again after the thread
    // has ended.
    srt_media_clear_queue(queue);
}

void fill_video_format(SRT_SUA* sua)
{
    VIDEO_FMT fmt {};
    // The output rule comes first and the name's parameters override it: a rule width of 1280 with
    // "?w=640" ends as 640. With no matching rule, the zeroed format stays.
    srt_cfg_get_video_fmt(sua->app, sua->name, &fmt);
    srt_media_apply_video_params(sua->name, &fmt);
    sua->video_fmt = fmt;
}

void fill_audio_format(SRT_SUA* sua)
{
    AUDIO_FMT fmt {};
    srt_cfg_get_audio_fmt(sua->app, sua->name, &fmt);
    srt_media_apply_audio_params(sua->name, &fmt);
    sua->audio_fmt = fmt;
}

void setup_file_video(SRT_SUA* sua, CFileDemuxer* demux)
{
    fill_video_format(sua);
    VIDEO_FMT* fmt = &sua->video_fmt;
    // Unset values fall back to the file. The codec becomes the demuxer's, else H264; the frame
    // rate becomes the file's, else 25; width and height are replaced together when either is 0.
    if (fmt->codec == 0) {
        fmt->codec = codec_map_video_number(demux->getVideoCodec());
        if (fmt->codec == 0)
            fmt->codec = VIDEO_CODEC_H264;
    }
    if (fmt->framerate == 0)
        fmt->framerate = demux->getFrameRate() > 0 ? demux->getFrameRate() : 25;
    if (fmt->width == 0 || fmt->height == 0) {
        fmt->width = demux->getWidth();
        fmt->height = demux->getHeight();
    }
    // A rejected format drops video for this session, so no video sender starts.
    if (!demux->setVideoFormat(fmt->codec, fmt->width, fmt->height, fmt->bitrate, fmt->framerate)) {
        sua->media_flags &= ~SUA_MEDIA_VIDEO;
        log_printf(LVL_ERROR, "%s, setVideoFormat failed\r\n", "srt_media_file_init");
    }
}

void setup_file_audio(SRT_SUA* sua, CFileDemuxer* demux)
{
    fill_audio_format(sua);
    AUDIO_FMT* fmt = &sua->audio_fmt;
    // The transport stream carries AAC only, so a file's audio is re-encoded
    // to AAC unless the viewer or the output rule asks otherwise.
    if (fmt->codec == 0)
        fmt->codec = AUDIO_CODEC_AAC;
    // File audio takes the demuxer's sample rate and channel count as defaults before the rate is
    // rounded.
    srt_media_normalize_audio(fmt, demux->getSampleRate(), demux->getChannels());
    if (!demux->setAudioFormat(fmt->codec, fmt->samplerate, fmt->channels, fmt->bitrate)) {
        sua->media_flags &= ~SUA_MEDIA_AUDIO;
        log_printf(LVL_ERROR, "%s, setAudioFormat failed\r\n", "srt_media_file_init");
    }
}

bool srt_media_file_init(SRT_SUA* sua, const char* path)
{
    CFileDemuxer* demux = new CFileDemuxer();
    demux->openFile(path, g_srt_cfg.loop_nums);
    sua->demuxer = demux;
    sua->media_flags |= SUA_MEDIA_FILE;
    // An index of -1 means the file has no stream of that kind.
    if (demux->getVideoIndex() != -1) {
        sua->media_flags |= SUA_MEDIA_VIDEO;
        setup_file_video(sua, demux);
    }
    if (demux->getAudioIndex() != -1) {
        sua->media_flags |= SUA_MEDIA_AUDIO;
        setup_file_audio(sua, demux);
    }
    // Both media may have been dropped by rejected formats; the demuxer is then freed and the
    // session refused.
    if (has(sua, SUA_MEDIA_VIDEO) || has(sua, SUA_MEDIA_AUDIO))
        return true;
    delete demux;
    sua->demuxer = nullptr;
    return false;
}

// Capture sources join with the capture modules; until then a device name
// binds nothing and the viewer is refused.
bool srt_media_device_init(SRT_SUA* sua)
{
    log_printf(LVL_ERROR, "%s, capture device '%s' is not available\r\n", "srt_media_device_init", sua->name);
    return false;
}

void srt_media_file_send(SRT_SUA* sua)
{
    CFileDemuxer* demux = sua->demuxer;
    if (demux == nullptr) {
        log_printf(LVL_ERROR, "%s, pDemux object is null\r\n", "srt_media_file_send");
        return;
    }
    // Each readFrame delivers frames through srt_media_file_callback, so the senders start before
    // the read loop.
    demux->setFrameCallback(srt_media_file_callback, sua);
    if (has(sua, SUA_MEDIA_VIDEO))
        start_sender(sua, &sua->video_queue, &sua->video_thread, srt_media_video_thread, kFileQueueSlots, true);
    if (has(sua, SUA_MEDIA_AUDIO))
        start_sender(sua, &sua->audio_queue, &sua->audio_thread, srt_media_audio_thread, kFileQueueSlots, true);
    // Reading ends at the end of the file or when running clears; both senders then get an end
    // marker and are waited for.
    while (running(sua) && demux->readFrame()) {
    }
    srt_media_stop_video(sua);
    srt_media_stop_audio(sua);
}

// Device-name grammar: one part of a name split at its first '+'.
enum DevicePart { PART_NONE, PART_CAMERA, PART_SOUND, PART_SCREEN, PART_WINDOW };

// index is used for camera, sound and screen parts, and title only for window parts.
struct ParsedPart {
    DevicePart kind;
    int index;
    char title[256];
};

// Removes quotation marks, then URL-decodes (a '+' becomes a blank).
void unquote_decode(const char* text, char* out, int size)
{
    // Quotes are removed anywhere in the text, not only at its ends; input beyond 511 characters
    // is cut. Example: "My%20App" gives My App.
    char stripped[512];
    int n = 0;
    for (const char* p = text; *p && n < static_cast<int>(sizeof(stripped)) - 1; ++p)
        if (*p != '"' && *p != '\'')
            stripped[n++] = *p;
    stripped[n] = '\0';
    int len = url_decode(stripped, stripped, n);
    stripped[len < 0 ? 0 : len] = '\0';
    snprintf(out, size, "%s", stripped);
}

bool starts_with_nocase(const char* text, const char* word)
{
    return strncasecmp(text, word, strlen(word)) == 0;
}

// A device word followed by nothing (index 0), '=' and a name, or a number.
int device_index(const char* rest, int (*by_name)(const char*))
{
    // Examples: "" gives 0 and "2" gives 2. The '=' form needs a by_name lookup; both callers pass
    // none, so it gives 0.
    if (*rest == '\0')
        return 0;
    if (*rest != '=')
        return static_cast<int>(strtol(rest, nullptr, 10));
    char name[256];
    unquote_decode(rest + 1, name, sizeof(name));
    if (name[0] == '\0' || by_name == nullptr)
        return 0;
    int index = by_name(name);
    return index < 0 ? 0 : index;
}

bool parse_part(const char* part, ParsedPart* out)
{
    out->kind = PART_NONE;
    // Prefixes compare case-insensitively, so "VideoDevice1" is a camera with index 1; a part that
    // matches no prefix rejects the whole name.
    if (starts_with_nocase(part, "videodevice")) {
        out->kind = PART_CAMERA;
        out->index = device_index(part + strlen("videodevice"), nullptr);
    } else if (starts_with_nocase(part, "audiodevice")) {
        out->kind = PART_SOUND;
        out->index = device_index(part + strlen("audiodevice"), nullptr);
    } else if (starts_with_nocase(part, "screenlive")) {
        out->kind = PART_SCREEN;
        out->index = static_cast<int>(strtol(part + strlen("screenlive"), nullptr, 10));
    } else if (starts_with_nocase(part, "window=") && part[7] != '\0') {
        unquote_decode(part + 7, out->title, sizeof(out->title));
        if (out->title[0] != '\0')
            out->kind = PART_WINDOW;
    }
    return out->kind != PART_NONE;
}

// The camera wins over the screen and the screen over the window.
int picture_rank(uint8_t media_flags)
{
    // Rank 0 means no picture has been chosen yet.
    if (!(media_flags & SUA_MEDIA_VIDEO))
        return 0;
    if (media_flags & SUA_MEDIA_SCREEN)
        return 2;
    if (media_flags & SUA_MEDIA_WINDOW)
        return 1;
    return 3;
}

// The index (or title) is always taken from the part written last; the
// picture kind follows the ranking.
void apply_part(SRT_SUA* sua, const ParsedPart& part)
{
    // Ranks indexed by DevicePart, matching picture_rank: none and sound 0, camera 3, screen 2,
    // window 1.
    static constexpr int kRank[] = {0, 3, 0, 2, 1};
    if (part.kind == PART_SOUND) {
        sua->media_flags |= SUA_MEDIA_AUDIO;
        sua->audio_device = static_cast<uint8_t>(part.index);
        return;
    }
    if (part.kind == PART_WINDOW)
        snprintf(sua->window_title, sizeof(sua->window_title), "%s", part.title);
    else
        sua->video_device = static_cast<uint8_t>(part.index);
    // A lower-ranked picture keeps the current kind, though its index or title is already written.
    // Example: "screenlive0+videodevice1" first sets screen with index 0, then the camera outranks
    // it and ends with index 1.
    if (kRank[part.kind] < picture_rank(sua->media_flags))
        return;
    // The screen and window bits are cleared before the new kind's bit is set, so at most one of
    // them is on.
    sua->media_flags = static_cast<uint8_t>((sua->media_flags & ~(SUA_MEDIA_SCREEN | SUA_MEDIA_WINDOW)) | SUA_MEDIA_VIDEO);
    if (part.kind == PART_SCREEN)
        sua->media_flags |= SUA_MEDIA_SCREEN;
    else if (part.kind == PART_WINDOW)
        sua->media_flags |= SUA_MEDIA_WINDOW;
}

bool srt_media_pusher_init(SRT_SUA* sua, const SRT_PUSHER_ENTRY* entry)
{
    // srt_pusher_get takes a hold on the stream under its key; release_pusher pairs it with
    // srt_pusher_put.
    SRT_PUSHER* pusher = srt_pusher_get(entry->key, entry);
    if (pusher == nullptr) {
        log_printf(LVL_WARN, "%s, pusher uninit, app = %s, key = %s\r\n", "srt_media_pusher_init", sua->app, entry->key);
        return false;
    }
    sua->role_flags |= SUA_ROLE_PUSHER_VIEWER;
    sua->pusher = pusher;
    const SRT_PUSHER_INFO& info = pusher->info;
    if (info.media_flags & SRT_PUSHER_HAS_VIDEO) {
        sua->media_flags |= SUA_MEDIA_VIDEO;
        // A decision of 1 selects the publisher's output formats; any other value selects its
        // incoming formats.
        sua->video_fmt = pusher->video_decision == 1 ? info.output_video : info.video;
    }
    if (info.media_flags & SRT_PUSHER_HAS_AUDIO) {
        sua->media_flags |= SUA_MEDIA_AUDIO;
        sua->audio_fmt = pusher->audio_decision == 1 ? info.output_audio : info.audio;
    }
    return true;
}

// Frames arrive from the publisher's path on the event thread; the queues
// drop when full, so a slow viewer never holds that thread up. The event
// thread also tears a leaving viewer down and waits for this loop to end,
// reading no publisher meanwhile, so the loop checks its running flag at the
// short thread-end step rather than the source loops' 200 ms.
void srt_media_pusher_send(SRT_SUA* sua)
{
    SRT_PUSHER* pusher = sua->pusher;
    if (pusher == nullptr) {
        log_printf(LVL_ERROR, "%s, pusher object is null\r\n", "srt_media_pusher_send");
        return;
    }
    if (has(sua, SUA_MEDIA_VIDEO))
        start_sender(sua, &sua->video_queue, &sua->video_thread, srt_media_video_thread, kLiveQueueSlots, false);
    if (has(sua, SUA_MEDIA_AUDIO))
        start_sender(sua, &sua->audio_queue, &sua->audio_thread, srt_media_audio_thread, kLiveQueueSlots, false);
    // The consumer is added only after the queues exist and removed before they are stopped, so
    // the relay callback never queues into a deleted queue.
    srt_pusher_add_consumer(pusher, srt_media_relay_callback, sua);
    while (running(sua))
        sys_os_sleep_ms(kThreadPollMs);
    srt_pusher_del_consumer(pusher, srt_media_relay_callback, sua);
    srt_media_stop_video(sua);
    srt_media_stop_audio(sua);
}

void run_source_loop(SRT_SUA* sua)
{
    // A session that is neither a file nor a published-stream viewer has no loop, and the main
    // thread ends at once.
    if (has(sua, SUA_MEDIA_FILE))
        srt_media_file_send(sua);
    else if (sua->role_flags & SUA_ROLE_PUSHER_VIEWER)
        srt_media_pusher_send(sua);
}

// Releases the session's hold on a published stream; a publisher also
// takes its key out of the registry.
void release_pusher(SRT_SUA* sua)
{
    if (sua->pusher == nullptr)
        return;
    char key[kKeySize];
    srt_media_stream_key(sua, key, sizeof(key));
    // A publisher takes its key out of the registry before dropping its own hold.
    if (sua->role_flags & SUA_ROLE_PUBLISHER)
        srt_pusher_del(key);
    srt_pusher_put(key);
    sua->pusher = nullptr;
}

} // namespace

void srt_media_source_name(const char* name, char* out, int size)
{
    // Cuts at the first '?', or at the first '&' when there is no '?': "clip.mp4?fps=30" and
    // "clip.mp4&fps=30" both give "clip.mp4".
    size_t len = strcspn(name, "?");
    if (name[len] == '\0')
        len = strcspn(name, "&");
    snprintf(out, size, "%.*s", static_cast<int>(len), name);
}

void srt_media_apply_video_params(const char* name, VIDEO_FMT* fmt)
{
    char value[kParamSize];
    // Only H264 and H265 are recognized; other values leave the codec as it was.
    if (name_param(name, "ve", value)) {
        if (strcasecmp(value, "H264") == 0)
            fmt->codec = VIDEO_CODEC_H264;
        else if (strcasecmp(value, "H265") == 0)
            fmt->codec = VIDEO_CODEC_H265;
    }
    if (name_param(name, "fps", value))
        fmt->framerate = strtod(value, nullptr);
    param_int(name, "w", &fmt->width);
    param_int(name, "h", &fmt->height);
    param_int(name, "vb", &fmt->bitrate);
}

void srt_media_apply_audio_params(const char* name, AUDIO_FMT* fmt)
{
    char value[kParamSize];
    if (name_param(name, "ae", value)) {
        // The loop does not stop at a match; the names are distinct, so at most one applies.
        for (const auto& entry : kAudioCodecNames)
            if (strcasecmp(value, entry.text) == 0)
                fmt->codec = entry.codec;
    }
    param_int(name, "sr", &fmt->samplerate);
    param_int(name, "ch", &fmt->channels);
    param_int(name, "ab", &fmt->bitrate);
}

void srt_media_normalize_audio(AUDIO_FMT* fmt, int default_rate, int default_channels)
{
    if (fmt->codec == 0)
        fmt->codec = AUDIO_CODEC_AAC;
    if (fmt->samplerate == 0)
        fmt->samplerate = default_rate;
    // The codec is settled first because G.711 takes one channel when none is given, e.g. PCMU
    // with channels 0 ends mono.
    bool g711 = fmt->codec == AUDIO_CODEC_G711A || fmt->codec == AUDIO_CODEC_G711U;
    if (fmt->channels == 0)
        fmt->channels = g711 ? 1 : default_channels;
    // Channels above 2 are clamped before the per-codec rules, which may set them again.
    if (fmt->channels > 2)
        fmt->channels = 2;
    switch (fmt->codec) {
    case AUDIO_CODEC_G726:
        fmt->channels = 1;
        fmt->samplerate = 8000;
        if (fmt->bitrate == 0)
            fmt->bitrate = 16;
        break;
    case AUDIO_CODEC_G722:
        fmt->channels = 1;
        fmt->samplerate = 16000;
        break;
    case AUDIO_CODEC_OPUS:
        fmt->channels = 2;
        fmt->samplerate = 48000;
        break;
    default:
        // Other codecs round up to a standard rate, e.g. 44000 becomes 44100.
        fmt->samplerate = standard_rate(fmt->samplerate);
        break;
    }
}

int64_t srt_pacer_wait_us(SRT_PACER* pacer, int64_t duration_us, uint32_t now_ms)
{
    // Every wait, and every deficit of a sender running late, is carried to
    // the next frame, so the stream keeps to the media clock and its audio and
    // video stay in step; a deficit beyond kMaxDeficitUs is given up.
    constexpr int64_t kMaxDeficitUs = 1000000;
    // The first call returns the full duration, e.g. 40000 us at 25 fps.
    int64_t wait = duration_us;
    if (pacer->started) {
        // The 32-bit difference survives the millisecond clock wrapping. Example: a carry of
        // 40000, a duration of 40000 and 42 ms since the last call give a wait of 38000 us.
        int64_t elapsed_us = static_cast<int64_t>(static_cast<uint32_t>(now_ms - pacer->last_ms)) * 1000;
        wait = pacer->carry_us + duration_us - elapsed_us;
    }
    pacer->started = true;
    pacer->last_ms = now_ms;
    // The carry keeps the full signed wait, including short waits that were not slept; a deficit
    // is limited to one second so a long stall is not made up afterwards.
    pacer->carry_us = wait < -kMaxDeficitUs ? -kMaxDeficitUs : wait;
    // Waits under 1 ms are not slept, but they remain in the carry.
    return wait > 999 ? wait : 0;
}

bool srt_media_parse_device(SRT_SUA* sua, const char* name)
{
    char first[256];
    const char* plus = strchr(name, '+');
    // Only the first '+' splits the name; the first part is cut to 255 characters.
    snprintf(first, sizeof(first), "%.*s", plus ? static_cast<int>(plus - name) : static_cast<int>(strlen(name)), name);
    ParsedPart parts[2];
    if (!parse_part(first, &parts[0]))
        return false;
    // Both parts are parsed before either is applied, so a rejected name leaves the session
    // unchanged.
    if (plus != nullptr && !parse_part(plus + 1, &parts[1]))
        return false;
    sua->media_flags |= SUA_MEDIA_DEVICE;
    apply_part(sua, parts[0]);
    if (plus != nullptr)
        apply_part(sua, parts[1]);
    return true;
}

void srt_media_stream_key(const SRT_SUA* sua, char* out, int size)
{
    char source[kKeySize];
    srt_media_source_name(sua->name, source, sizeof(source));
    snprintf(out, size, "%s/%s", sua->app, source);
}

bool srt_media_init(SRT_SUA* sua)
{
    // Only configured applications are served, matched case-insensitively.
    if (!srt_cfg_is_app(sua->app))
        return false;
    char source[kKeySize];
    srt_media_source_name(sua->name, source, sizeof(source));
    char key[kKeySize];
    srt_media_stream_key(sua, key, sizeof(key));
    // A published stream under this key wins over a device name or a file of the same name.
    if (const SRT_PUSHER_ENTRY* entry = srt_pusher_find(key))
        return srt_media_pusher_init(sua, entry);
    if (srt_media_parse_device(sua, source))
        return srt_media_device_init(sua);
    // Anything else is tried as a file path with its parameters removed.
    return srt_media_file_init(sua, source);
}

void srt_media_uninit(SRT_SUA* sua)
{
    // A socket of 0 or below counts as none; resetting it to 0 keeps a second call from closing it
    // again.
    if (sua->sock > 0) {
        srt_close(sua->sock);
        sua->sock = 0;
    }
    release_pusher(sua);
    // Deleting a null demuxer does nothing, so sessions without a file pass through.
    delete sua->demuxer;
    sua->demuxer = nullptr;
    ts_parser_free(&sua->ts_parser);
}

void* srt_media_main_thread(void* arg)
{
    SRT_SUA* sua = static_cast<SRT_SUA*>(arg);
    // PAT and PMT go out before the source loop starts any sender.
    srt_send_pat(sua);
    srt_send_pmt(sua);
    run_source_loop(sua);
    // A release store, seen by acquire loads of the handle, made only after the source loop has
    // stopped its senders.
    __atomic_store_n(&sua->main_thread, 0, __ATOMIC_RELEASE);
    return nullptr;
}

void* srt_media_video_thread(void* arg)
{
    SRT_SUA* sua = static_cast<SRT_SUA*>(arg);
    send_loop(sua, {"srt_media_video_thread", true});
    // The sender clears its own handle last; stop_sender waits for exactly this store before
    // deleting the queue.
    __atomic_store_n(&sua->video_thread, 0, __ATOMIC_RELEASE);
    return nullptr;
}

void* srt_media_audio_thread(void* arg)
{
    SRT_SUA* sua = static_cast<SRT_SUA*>(arg);
    send_loop(sua, {"srt_media_audio_thread", false});
    __atomic_store_n(&sua->audio_thread, 0, __ATOMIC_RELEASE);
    return nullptr;
}

void srt_media_stop_video(SRT_SUA* sua) { stop_sender(&sua->video_queue, &sua->video_thread); }

void srt_media_stop_audio(SRT_SUA* sua) { stop_sender(&sua->audio_queue, &sua->audio_thread); }

void srt_media_clear_queue(ZQUEUE* queue)
{
    // Emptiness is checked before each get, so draining does not wait for new frames; each block
    // is freed, including an end marker's null one.
    while (queue != nullptr && !zqBufEmpty(queue)) {
        SRT_FRAME frame;
        if (!zqBufGet(queue, &frame)) {
            log_printf(LVL_ERROR, "%s, zqBufGet failed\r\n", "srt_media_clear_queue");
            return;
        }
        free(frame.block);
    }
}

void srt_media_file_callback(const uint8_t* data, int length, int kind, int samples, int pace, void* context)
{
    SRT_SUA* sua = static_cast<SRT_SUA*>(context);
    // Samples are passed for audio only; video is paced by its frame rate.
    if (kind_wanted(sua, kind))
        queue_frame(sua, kind, data, length, kind == 1 ? samples : 0, pace);
}

void srt_media_relay_callback(const uint8_t* data, int length, int kind, void* context)
{
    SRT_SUA* sua = static_cast<SRT_SUA*>(context);
    // Relayed frames carry no sample count and no pacing flag, so send_loop sends them as they
    // come.
    if (kind_wanted(sua, kind))
        queue_frame(sua, kind, data, length, 0, 0);
}
