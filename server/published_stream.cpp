/*
 * Handles streams that SRT publishers push: a registry of the keys being published, and one
 * reference-counted pusher object per key that the publisher and its viewers share. A publisher's
 * TS parser hands each PES payload to srt_pusher_rx. It records the codec and audio format when
 * each first appears, splits H.264 and H.265 payloads into NAL units, and keeps the first VPS, SPS
 * and PPS as one parameter block. Each unit or audio frame then goes to every consumer callback
 * under the object's consumer lock, with the block inserted ahead of key frames. The registry and
 * the object map each have their own global mutex.
 */
#include "server/published_stream.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "base/bitstream.h"
#include "base/log.h"
#include "server/session.h"

namespace {

// PMT stream types a publisher's streams are taken from.
constexpr uint32_t kStreamTypeMpeg4 = 0x10;
constexpr uint32_t kStreamTypeAac = 0x0F;
constexpr uint32_t kStreamTypeH264 = 0x1B;
constexpr uint32_t kStreamTypeH265 = 0x24;

constexpr int kKindVideo = 0;
constexpr int kKindAudio = 1;

// H.264 NAL unit types.
constexpr int kAvcIdr = 5;
constexpr int kAvcSei = 6;
constexpr int kAvcSps = 7;
constexpr int kAvcPps = 8;
constexpr int kAvcAud = 9;

// H.265 NAL unit types.
constexpr int kHevcIrapFirst = 16;
constexpr int kHevcIrapLast = 23;
constexpr int kHevcVps = 32;
constexpr int kHevcSps = 33;
constexpr int kHevcPps = 34;
constexpr int kHevcAud = 35;
constexpr int kHevcSeiPrefix = 39;
constexpr int kHevcSeiSuffix = 40;

// ADTS fixed header (ISO/IEC 13818-7): 7 bytes, frame_length above them.
constexpr int kAdtsHeaderSize = 7;
constexpr int kAdtsMinFrameLength = 7;
constexpr int kAdtsRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

// One viewer registered on an object. first_frame starts at 1 and last_type at 0, so the viewer's
// first H.264 or H.265 unit is preceded by the parameter block; after that, last_type holds the
// type of the unit relayed last.
struct CONSUMER {
    SRT_PUSHER_CB callback;
    void* context;
    uint8_t first_frame;
    int32_t last_type;
};

// A singly linked list in insertion order. tail makes each add constant time, and count is kept
// alongside so srt_pusher_count needs no walk.
struct Registry {
    SYS_SEM lock = sys_os_create_mutex();
    SRT_PUSHER_ENTRY* head = nullptr;
    SRT_PUSHER_ENTRY* tail = nullptr;
    int count = 0;
};

// Maps a key to its live object; an object stays in the map while its reference count is positive.
struct PusherMap {
    SYS_SEM lock = sys_os_create_mutex();
    std::map<std::string, SRT_PUSHER*> objects;
};

// Both live for the whole process and are made before main runs.
Registry g_registry;
PusherMap g_pushers;

// Holds the mutex for the guard's lifetime, so every return path in the functions below unlocks
// it; copying is disabled so one lock cannot be released twice.
class Guard {
public:
    explicit Guard(SYS_SEM lock) : lock_(lock) { sys_os_mutex_lock(lock_); }
    ~Guard() { sys_os_mutex_unlock(lock_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    SYS_SEM lock_;
};

// snprintf with %s truncates to SRT_PUSHER_KEY_SIZE - 1 characters and always writes the
// terminator.
void copy_key(char* dst, const char* key)
{
    snprintf(dst, SRT_PUSHER_KEY_SIZE, "%s", key);
}

void destroy(SRT_PUSHER* pusher)
{
    ptr_list_free(pusher->consumers);
    sys_os_destroy_sem(pusher->consumer_lock);
    delete pusher;
}

// Builds an object holding one reference for its first holder. Flags and stream information come
// from the registry entry when one is given and stay zero otherwise. If the lock or the list
// cannot be made, the partial object is torn down and null is returned.
SRT_PUSHER* create(const char* key, const SRT_PUSHER_ENTRY* settings)
{
    auto* pusher = new (std::nothrow) SRT_PUSHER{};
    if (pusher == nullptr)
        return nullptr;
    pusher->ref_count = 1;
    copy_key(pusher->key, key);
    if (settings != nullptr) {
        pusher->flags = settings->flags;
        pusher->info = settings->info;
    }
    pusher->consumer_lock = sys_os_create_mutex();
    pusher->consumers = ptr_list_create(false);
    if (pusher->consumer_lock == nullptr || pusher->consumers == nullptr) {
        destroy(pusher);
        return nullptr;
    }
    return pusher;
}

// Consumers are identified by the pair of callback and context. On a match, at receives the list
// node, so the caller can unlink it without a second walk.
CONSUMER* find_consumer(SRT_PUSHER* pusher, SRT_PUSHER_CB callback, void* context, PTR_LIST_NODE** at)
{
    for (PTR_LIST_NODE* node = ptr_list_first(pusher->consumers); node != nullptr; node = node->next) {
        auto* consumer = static_cast<CONSUMER*>(node->data);
        if (consumer->callback == callback && consumer->context == context) {
            *at = node;
            return consumer;
        }
    }
    return nullptr;
}

// Published streams carry no output section, so both media are relayed
// unchanged and no transcoding objects are ever built for them.
int needVideoRecodec(SRT_PUSHER* pusher)
{
    // This code only stores -1, and only while the value is still 0, so a decision already set is
    // kept.
    if (pusher->video_decision == 0)
        pusher->video_decision = -1;
    return pusher->video_decision;
}

int needAudioRecodec(SRT_PUSHER* pusher)
{
    if (pusher->audio_decision == 0)
        pusher->audio_decision = -1;
    return pusher->audio_decision;
}

bool is_hevc_irap(int type) { return type >= kHevcIrapFirst && type <= kHevcIrapLast; }

// Whether the consumer gets the parameter-set block ahead of a unit of type t:
// before its first unit and before each key-frame unit that does not directly
// follow another, unless the unit is itself a parameter set.
bool block_needed(int codec, const CONSUMER& consumer, int type)
{
    if (codec == VIDEO_CODEC_H264) {
        if (type == kAvcSps || type == kAvcPps || consumer.last_type == kAvcIdr)
            return false;
        return type == kAvcIdr || consumer.first_frame;
    }
    if (type >= kHevcVps && type <= kHevcPps)
        return false;
    if (is_hevc_irap(consumer.last_type))
        return false;
    return is_hevc_irap(type) || consumer.first_frame;
}

void relay_video(SRT_PUSHER* pusher, CONSUMER* consumer, const uint8_t* unit, int length)
{
    // Only H.264 and H.265 get the block and type tracking; other codecs, such as MPEG-4, are
    // forwarded unit by unit as they come.
    int codec = pusher->info.video.codec;
    if (codec == VIDEO_CODEC_H264 || codec == VIDEO_CODEC_H265) {
        int type = codec == VIDEO_CODEC_H264 ? avc_nal_type(unit, length) : hevc_nal_type(unit, length);
        // No block exists until update_block has run. Key frames that arrive before then go out
        // without one.
        if (block_needed(codec, *consumer, type) && pusher->param_len > 0)
            consumer->callback(pusher->param_block, pusher->param_len, kKindVideo, consumer->context);
        // These updates happen whether or not a block was sent. A consumer that started before the
        // sets were held therefore gets the block only at the next key frame that follows a
        // non-key unit.
        consumer->last_type = type;
        consumer->first_frame = 0;
    }
    consumer->callback(unit, length, kKindVideo, consumer->context);
}

// Reads sample rate and channels from an ADTS header; false when the payload
// does not start with a usable one.
bool read_adts(const uint8_t* data, int length, AUDIO_FMT* fmt)
{
    // Example: header bytes FF F1 50 80 give rate_index (0x50 >> 2) & 0x0F = 4, which is 44100 in
    // kAdtsRates, and channels ((0x50 & 1) << 2) | (0x80 >> 6) = 2.
    if (length < kAdtsHeaderSize || data[0] != 0xFF || (data[1] & 0xF0) != 0xF0)
        return false;
    int rate_index = (data[2] >> 2) & 0x0F;
    int channels = ((data[2] & 0x01) << 2) | (data[3] >> 6);
    int frame_length = ((data[3] & 0x03) << 11) | (data[4] << 3) | (data[5] >> 5);
    // Indexes 13 to 15 have no entry in the table, and a frame_length below the 7-byte header
    // cannot hold a frame.
    if (rate_index >= static_cast<int>(sizeof(kAdtsRates) / sizeof(kAdtsRates[0])) ||
        frame_length < kAdtsMinFrameLength)
        return false;
    fmt->samplerate = kAdtsRates[rate_index];
    fmt->channels = channels;
    return true;
}

// Keeps the first parameter set of its kind that fits the session's buffer.
bool capture(uint8_t* buffer, int32_t* held, const uint8_t* unit, int length)
{
    // Only the first set of each kind is kept. A unit longer than SUA_PARAM_SET_SIZE is skipped
    // without filling the slot, so a later shorter one can still be taken.
    if (*held > 0 || length > SUA_PARAM_SET_SIZE)
        return false;
    memcpy(buffer, unit, static_cast<size_t>(length));
    *held = length;
    return true;
}

// The session's parameter sets joined into the object's block once all are held.
void update_block(SRT_SUA* sua)
{
    // Waits until SPS and PPS, plus a VPS for H.265, are all held. The block is laid out as VPS,
    // SPS, PPS, each with its start code as captured.
    const bool hevc = sua->video_fmt.codec == VIDEO_CODEC_H265;
    if (sua->sps_len == 0 || sua->pps_len == 0 || (hevc && sua->vps_len == 0))
        return;
    uint8_t block[SRT_PUSHER_BLOCK_SIZE];
    int length = 0;
    if (hevc) {
        memcpy(block, sua->vps, sua->vps_len);
        length = sua->vps_len;
    }
    memcpy(block + length, sua->sps, sua->sps_len);
    length += sua->sps_len;
    memcpy(block + length, sua->pps, sua->pps_len);
    length += sua->pps_len;
    srt_pusher_set_param_sets(sua->pusher, block, length);
}

// One NAL unit of a publisher's H.264 or H.265 stream, start code included.
void split_unit(SRT_SUA* sua, const uint8_t* unit, int length)
{
    // SEI units and access unit delimiters are dropped and never reach viewers; parameter sets are
    // both captured and relayed.
    bool captured = false;
    if (sua->video_fmt.codec == VIDEO_CODEC_H264) {
        int type = avc_nal_type(unit, length);
        if (type == kAvcSei || type == kAvcAud)
            return;
        if (type == kAvcSps)
            captured = capture(sua->sps, &sua->sps_len, unit, length);
        else if (type == kAvcPps)
            captured = capture(sua->pps, &sua->pps_len, unit, length);
    } else {
        int type = hevc_nal_type(unit, length);
        if (type == kHevcAud || type == kHevcSeiPrefix || type == kHevcSeiSuffix)
            return;
        if (type == kHevcVps)
            captured = capture(sua->vps, &sua->vps_len, unit, length);
        else if (type == kHevcSps)
            captured = capture(sua->sps, &sua->sps_len, unit, length);
        else if (type == kHevcPps)
            captured = capture(sua->pps, &sua->pps_len, unit, length);
    }
    srt_pusher_video(sua->pusher, unit, length);
    // The session's sets never change once captured, so the block only needs
    // rebuilding when one was just taken.
    if (captured)
        update_block(sua);
}

// Walks the payload unit by unit, each with its own start code; bytes ahead
// of the first start code, or a payload without any, form one unit.
void split_units(SRT_SUA* sua, const uint8_t* data, int length)
{
    while (length > 0) {
        int sc_len = 0;
        int unit_len = 0;
        // The loop stops when no further unit is reported or the unit length is not positive, so a
        // zero length cannot make it spin.
        const uint8_t* next = avc_next_nal(data, length, &sc_len, &unit_len);
        split_unit(sua, data, unit_len);
        if (next == nullptr || unit_len <= 0)
            return;
        length -= unit_len;
        data = next;
    }
}

// Marks the session's video as known on its first PES; false for a stream
// whose codec differs from the one first seen.
bool first_video(SRT_SUA* sua, int codec)
{
    // Once video is known, a stream of another codec gets false and srt_pusher_rx drops its
    // payloads, so one session carries one video codec.
    if (sua->media_flags & SUA_MEDIA_VIDEO)
        return sua->video_fmt.codec == codec;
    sua->media_flags |= SUA_MEDIA_VIDEO;
    sua->video_fmt.codec = codec;
    srt_pusher_set_video_info(sua->pusher, &sua->video_fmt);
    return true;
}

void first_audio(SRT_SUA* sua, const uint8_t* data, int length)
{
    // Only the first AAC payload sets the format. If its ADTS header is unusable, rate and
    // channels keep their earlier values and are still published to the object.
    if (sua->media_flags & SUA_MEDIA_AUDIO)
        return;
    sua->media_flags |= SUA_MEDIA_AUDIO;
    sua->audio_fmt.codec = AUDIO_CODEC_AAC;
    read_adts(data, length, &sua->audio_fmt);
    srt_pusher_set_audio_info(sua->pusher, &sua->audio_fmt);
}

} // namespace

// Keys are not checked for duplicates. Adding a key twice gives two entries, and find and del act
// on the older one first. Null is returned for a null key or when memory runs out.
SRT_PUSHER_ENTRY* srt_pusher_add(const char* key)
{
    if (key == nullptr)
        return nullptr;
    auto* entry = new (std::nothrow) SRT_PUSHER_ENTRY{};
    if (entry == nullptr)
        return nullptr;
    copy_key(entry->key, key);
    Guard guard(g_registry.lock);
    if (g_registry.tail != nullptr)
        g_registry.tail->next = entry;
    else
        g_registry.head = entry;
    g_registry.tail = entry;
    ++g_registry.count;
    return entry;
}

SRT_PUSHER_ENTRY* srt_pusher_find(const char* key)
{
    if (key == nullptr)
        return nullptr;
    Guard guard(g_registry.lock);
    // The walk starts at the head, so among duplicate keys the one added first is returned.
    SRT_PUSHER_ENTRY* entry = g_registry.head;
    while (entry != nullptr && strcmp(entry->key, key) != 0)
        entry = entry->next;
    return entry;
}

// Matches exactly, as srt_pusher_find does: a case-blind match could remove a
// live publisher's entry when another key differing only in case leaves.
void srt_pusher_del(const char* key)
{
    if (key == nullptr)
        return;
    Guard guard(g_registry.lock);
    SRT_PUSHER_ENTRY* prev = nullptr;
    SRT_PUSHER_ENTRY* entry = g_registry.head;
    while (entry != nullptr && strcmp(entry->key, key) != 0) {
        prev = entry;
        entry = entry->next;
    }
    if (entry == nullptr)
        return;
    (prev != nullptr ? prev->next : g_registry.head) = entry->next;
    if (g_registry.tail == entry)
        g_registry.tail = prev;
    --g_registry.count;
    delete entry;
}

int srt_pusher_count()
{
    Guard guard(g_registry.lock);
    return g_registry.count;
}

// Deletes every entry, so any pointer returned by add or find no longer refers to a live entry
// afterwards.
void srt_pusher_free_all()
{
    Guard guard(g_registry.lock);
    while (g_registry.head != nullptr) {
        SRT_PUSHER_ENTRY* next = g_registry.head->next;
        delete g_registry.head;
        g_registry.head = next;
    }
    g_registry.tail = nullptr;
    g_registry.count = 0;
}

// Lookup and creation happen under the same lock, so two callers with one new key get the same
// object, and the second leaves ref_count at 2.
SRT_PUSHER* srt_pusher_get(const char* key, const SRT_PUSHER_ENTRY* settings)
{
    if (key == nullptr)
        return nullptr;
    Guard guard(g_pushers.lock);
    auto found = g_pushers.objects.find(key);
    if (found != g_pushers.objects.end()) {
        ++found->second->ref_count;
        return found->second;
    }
    SRT_PUSHER* pusher = create(key, settings);
    if (pusher != nullptr)
        g_pushers.objects.emplace(key, pusher);
    return pusher;
}

void srt_pusher_put(const char* key)
{
    if (key == nullptr)
        return;
    Guard guard(g_pushers.lock);
    auto found = g_pushers.objects.find(key);
    // A key without an object is ignored. Otherwise the object is destroyed and erased only when
    // the decrement reaches zero; for example, get, get, put leaves ref_count at 1 and the object
    // live.
    if (found == g_pushers.objects.end() || --found->second->ref_count > 0)
        return;
    destroy(found->second);
    g_pushers.objects.erase(found);
}

bool srt_pusher_add_consumer(SRT_PUSHER* pusher, SRT_PUSHER_CB callback, void* context)
{
    if (pusher == nullptr || callback == nullptr)
        return false;
    Guard guard(pusher->consumer_lock);
    PTR_LIST_NODE* node = nullptr;
    // An already registered pair of callback and context returns true without a second entry, so a
    // viewer is not called twice per unit.
    if (find_consumer(pusher, callback, context, &node) != nullptr)
        return true;
    auto* consumer = static_cast<CONSUMER*>(malloc(sizeof(CONSUMER)));
    if (consumer == nullptr)
        return false;
    *consumer = CONSUMER{callback, context, 1, 0};
    if (ptr_list_add(pusher->consumers, consumer))
        return true;
    free(consumer);
    return false;
}

void srt_pusher_del_consumer(SRT_PUSHER* pusher, SRT_PUSHER_CB callback, void* context)
{
    if (pusher == nullptr)
        return;
    // The relay functions hold this same lock while calling consumers, so once this returns, no
    // relay call is running the removed callback.
    Guard guard(pusher->consumer_lock);
    PTR_LIST_NODE* node = nullptr;
    CONSUMER* consumer = find_consumer(pusher, callback, context, &node);
    if (consumer == nullptr)
        return;
    ptr_list_del_node(pusher->consumers, node);
    free(consumer);
}

void srt_pusher_set_video_info(SRT_PUSHER* pusher, const VIDEO_FMT* video)
{
    if (pusher == nullptr || video == nullptr)
        return;
    // Sets the flag and replaces the whole video format; a later call overwrites it.
    pusher->info.media_flags |= SRT_PUSHER_HAS_VIDEO;
    pusher->info.video = *video;
}

void srt_pusher_set_audio_info(SRT_PUSHER* pusher, const AUDIO_FMT* audio)
{
    if (pusher == nullptr || audio == nullptr)
        return;
    pusher->info.media_flags |= SRT_PUSHER_HAS_AUDIO;
    pusher->info.audio = *audio;
}

bool srt_pusher_set_param_sets(SRT_PUSHER* pusher, const uint8_t* data, int length)
{
    if (pusher == nullptr)
        return false;
    // param_len is cleared first, so a rejected or empty source leaves no stale block behind.
    pusher->param_len = 0;
    if (data == nullptr || length <= 0)
        return true;
    if (length > SRT_PUSHER_BLOCK_SIZE)
        return false;
    memcpy(pusher->param_block, data, static_cast<size_t>(length));
    pusher->param_len = length;
    return true;
}

void srt_pusher_video(SRT_PUSHER* pusher, const uint8_t* unit, int length)
{
    if (pusher == nullptr || unit == nullptr || length <= 0)
        return;
    VIDEO_FMT& video = pusher->info.video;
    // Each unit is tried for the frame size until both width and height are nonzero.
    if (video.width == 0 || video.height == 0)
        avc_parse_video_size(video.codec, unit, length, &video.width, &video.height);
    // Settles the relay decision before any consumer is called.
    needVideoRecodec(pusher);
    Guard guard(pusher->consumer_lock);
    for (PTR_LIST_NODE* node = ptr_list_first(pusher->consumers); node != nullptr; node = node->next)
        relay_video(pusher, static_cast<CONSUMER*>(node->data), unit, length);
}

void srt_pusher_audio(SRT_PUSHER* pusher, const uint8_t* frame, int length)
{
    if (pusher == nullptr || frame == nullptr || length <= 0)
        return;
    needAudioRecodec(pusher);
    Guard guard(pusher->consumer_lock);
    // Audio goes to each consumer unchanged, with no per-consumer state.
    for (PTR_LIST_NODE* node = ptr_list_first(pusher->consumers); node != nullptr; node = node->next) {
        auto* consumer = static_cast<CONSUMER*>(node->data);
        consumer->callback(frame, length, kKindAudio, consumer->context);
    }
}

void srt_pusher_rx(const uint8_t* data, int length, uint32_t stream_type, uint64_t, void* context)
{
    auto* sua = static_cast<SRT_SUA*>(context);
    // The PES timestamp is unused. Calls for a session without an object are dropped, and so are
    // payloads of other stream types. MPEG-4 video is passed whole, without NAL splitting.
    if (sua == nullptr || sua->pusher == nullptr || data == nullptr || length <= 0)
        return;
    switch (stream_type) {
    case kStreamTypeH264:
        if (first_video(sua, VIDEO_CODEC_H264))
            split_units(sua, data, length);
        break;
    case kStreamTypeH265:
        if (first_video(sua, VIDEO_CODEC_H265))
            split_units(sua, data, length);
        break;
    case kStreamTypeMpeg4:
        if (first_video(sua, VIDEO_CODEC_MP4))
            srt_pusher_video(sua->pusher, data, length);
        break;
    case kStreamTypeAac:
        first_audio(sua, data, length);
        srt_pusher_audio(sua->pusher, data, length);
        break;
    default:
        break;
    }
}
