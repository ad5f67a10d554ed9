/*
 * Drives the published-stream relay from the publisher's side: payloads go through srt_pusher_rx
 * with a transport-stream stream type, and subscribed consumers record what they are handed. The
 * tests fix how H.264 and H.265 payloads are split into units and which units are dropped. They
 * also fix when the stored parameter-set block goes ahead of a key frame or to a late viewer, and
 * how ADTS headers fill in the audio format. Further tests cover the registry entries, the
 * reference-counted pusher objects and their consumer lists. The last test feeds a stream encoded
 * by ffmpeg through the demultiplexer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/bitstream.h"
#include "base/frame_queue.h"
#include "server/media_pipeline.h"
#include "server/published_stream.h"
#include "server/session.h"
#include "server/ts_parser.h"
#include "support/process.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Joins byte vectors in order, so expected units and payloads can be built from the constants
// below.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Parameter sets of real 320x240 H.264 and 352x288 H.265 encodes.
const Bytes kSps = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x0d, 0xda, 0x05, 0x07, 0xec, 0x04, 0x40,
                    0, 0, 0x03, 0, 0x40, 0, 0, 0x0c, 0x83, 0xc5, 0x0a, 0xa8};
const Bytes kPps = {0, 0, 0, 1, 0x68, 0xce, 0x0f, 0xc8};
const Bytes kSei = {0, 0, 1, 0x06, 0x05, 0x01, 0x80};
const Bytes kAud = {0, 0, 0, 1, 0x09, 0xf0};
const Bytes kIdr = {0, 0, 1, 0x65, 0x88, 0x84, 0x21};
const Bytes kP = {0, 0, 0, 1, 0x41, 0x9a, 0x02};

const Bytes kVps = {0, 0, 0, 1, 0x40, 0x01, 0x0c, 0x01, 0xff, 0xff, 0x01, 0x60, 0, 0, 0x03, 0, 0x90, 0, 0,
                    0x03, 0, 0, 0x03, 0, 0x3c, 0x95, 0x94, 0x09};
const Bytes kHevcSps = {0, 0, 0, 1, 0x42, 0x01, 0x01, 0x01, 0x60, 0, 0, 0x03, 0, 0x90, 0, 0, 0x03, 0, 0, 0x03,
                        0, 0x3c, 0xa0, 0x0b, 0x08, 0x04, 0x85, 0x96, 0x56, 0x54, 0xa4, 0xc2, 0xf0, 0x16,
                        0x80, 0x80, 0, 0, 0x03, 0, 0x80, 0, 0, 0x0c, 0x84};
const Bytes kHevcPps = {0, 0, 0, 1, 0x44, 0x01, 0xc0, 0x73, 0xc1, 0x89};
const Bytes kHevcAud = {0, 0, 0, 1, 0x46, 0x01, 0x50};
const Bytes kHevcSei = {0, 0, 0, 1, 0x4e, 0x01, 0x05, 0x80};
const Bytes kHevcSeiSuffix = {0, 0, 1, 0x50, 0x01, 0x05, 0x80};
const Bytes kHevcIdr = {0, 0, 1, 0x28, 0x01, 0xac, 0x74};
const Bytes kHevcCra = {0, 0, 1, 0x2a, 0x01, 0xaf, 0x10};
const Bytes kHevcTrail = {0, 0, 0, 1, 0x02, 0x01, 0xd0, 0x12};

// ADTS header of one AAC LC frame: rate index, channels, frame length.
Bytes adts(int rate_index, int channels, int frame_length)
{
    // Builds a 7-byte header. The channel configuration is split into its top bit in the third
    // byte and its low two bits in the fourth. The 13-bit frame length is split into its top two,
    // middle eight and low three bits across the fourth to sixth bytes. The tests treat 7, the
    // header alone, as the smallest valid length.
    return {0xFF, 0xF1, static_cast<uint8_t>(0x40 | (rate_index << 2) | (channels >> 2)),
            static_cast<uint8_t>(((channels & 3) << 6) | (frame_length >> 11)),
            static_cast<uint8_t>(frame_length >> 3), static_cast<uint8_t>(((frame_length & 7) << 5) | 0x1F), 0xFC};
}

// Collects every frame a pusher hands its consumers as (kind, bytes) pairs; in these tests kind 0
// is video and kind 1 is audio.
struct Recorder {
    std::vector<std::pair<int, Bytes>> frames;

    // Copies the bytes into the Recorder given as context, so the record does not depend on the
    // caller's buffer after the call returns.
    static void on_frame(const uint8_t* data, int length, int kind, void* context)
    {
        static_cast<Recorder*>(context)->frames.emplace_back(kind, Bytes(data, data + length));
    }
    // Returns the video units received since the last call and forgets all recorded frames, audio
    // included, so each step compares only its own output.
    std::vector<Bytes> take_video()
    {
        std::vector<Bytes> out;
        for (auto& f : frames)
            if (f.first == 0)
                out.push_back(f.second);
        frames.clear();
        return out;
    }
};

// A publisher session with its registry entry and pusher object, as the
// listener sets it up.
class Publisher {
public:
    // Sets up a zeroed session flagged as publisher. It registers the key, then takes a pusher
    // reference bound to that entry, in the same order a listener uses.
    explicit Publisher(const std::string& key) : key_(key), sua_(new SRT_SUA{})
    {
        sua_->role_flags = SUA_ROLE_PUBLISHER;
        entry_ = srt_pusher_add(key.c_str());
        sua_->pusher = srt_pusher_get(key.c_str(), entry_);
    }
    // Releases in reverse order: the pusher reference first, then the registry entry.
    ~Publisher()
    {
        srt_pusher_put(key_.c_str());
        srt_pusher_del(key_.c_str());
    }
    void rx(uint32_t type, const Bytes& payload) { srt_pusher_rx(payload.data(), int(payload.size()), type, 0, sua_.get()); }
    SRT_PUSHER* pusher() const { return sua_->pusher; }
    SRT_SUA* sua() const { return sua_.get(); }
    void subscribe(Recorder* r) { srt_pusher_add_consumer(pusher(), Recorder::on_frame, r); }
    void unsubscribe(Recorder* r) { srt_pusher_del_consumer(pusher(), Recorder::on_frame, r); }

private:
    std::string key_;
    std::unique_ptr<SRT_SUA> sua_;
    SRT_PUSHER_ENTRY* entry_;
};

// One PES after another; what the early and the late viewer receive.
struct Step {
    const char* what;
    Bytes pes;
    bool late_joins; // the late viewer subscribes before this PES
    std::vector<Bytes> early;
    std::vector<Bytes> late;
};

// The early viewer subscribes before the first step. The late one subscribes at the step flagged
// late_joins. After every payload both viewers' video is compared and cleared.
void run_steps(uint32_t stream_type, const std::vector<Step>& steps, Publisher& pub)
{
    Recorder early, late;
    pub.subscribe(&early);
    for (const Step& s : steps) {
        if (s.late_joins)
            pub.subscribe(&late);
        pub.rx(stream_type, s.pes);
        EXPECT_EQ(s.early, early.take_video()) << s.what;
        EXPECT_EQ(s.late, late.take_video()) << s.what;
    }
    pub.unsubscribe(&early);
    pub.unsubscribe(&late);
}

TEST(PublishedSplit, H264UnitsWithParameterSetsAheadOfKeyFrames)
{
    Publisher pub("t/h264");
    const Bytes block = cat({kSps, kPps});
    // In the first access unit the AUD and SEI are dropped and the SPS and PPS are relayed as they
    // came. Their stored concatenation then goes out again just ahead of the IDR. A viewer joining
    // mid-GOP gets that block before its first unit, and an IDR directly following another gets no
    // block.
    std::vector<Step> steps = {
        {"first access unit", cat({kAud, kSps, kPps, kSei, kIdr}), false, {kSps, kPps, block, kIdr}, {}},
        {"P", kP, false, {kP}, {}},
        {"joined mid-GOP", kP, true, {kP}, {block, kP}},
        {"next IDR with its own sets", cat({kAud, kSps, kPps, kIdr}), false,
         {kSps, kPps, block, kIdr}, {kSps, kPps, block, kIdr}},
        {"IDR slice right after IDR", kIdr, false, {kIdr}, {kIdr}},
    };
    run_steps(0x1B, steps, pub);
    // The width and height come from the SPS, only the video flag is set, and the stored block is
    // SPS followed by PPS.
    const SRT_PUSHER* p = pub.pusher();
    EXPECT_EQ(VIDEO_CODEC_H264, p->info.video.codec);
    EXPECT_EQ(320, p->info.video.width);
    EXPECT_EQ(240, p->info.video.height);
    EXPECT_EQ(SRT_PUSHER_HAS_VIDEO, p->info.media_flags);
    EXPECT_EQ(-1, p->video_decision);
    EXPECT_EQ(Bytes(p->param_block, p->param_block + p->param_len), block);
}

TEST(PublishedSplit, H265UnitsWithParameterSetsAheadOfIrap)
{
    Publisher pub("t/h265");
    const Bytes block = cat({kVps, kHevcSps, kHevcPps});
    // H.265 keeps VPS, SPS and PPS in one block, and the AUD and both prefix and suffix SEI are
    // dropped. A CRA arriving without its own sets still gets the block ahead of it. A second IRAP
    // straight after one gets none.
    std::vector<Step> steps = {
        {"first access unit", cat({kHevcAud, kVps, kHevcSps, kHevcPps, kHevcSei, kHevcIdr, kHevcSeiSuffix}), false,
         {kVps, kHevcSps, kHevcPps, block, kHevcIdr}, {}},
        {"trail", kHevcTrail, false, {kHevcTrail}, {}},
        {"joined mid-GOP", kHevcTrail, true, {kHevcTrail}, {block, kHevcTrail}},
        {"CRA", kHevcCra, false, {block, kHevcCra}, {block, kHevcCra}},
        {"IRAP right after IRAP", kHevcIdr, false, {kHevcIdr}, {kHevcIdr}},
    };
    run_steps(0x24, steps, pub);
    EXPECT_EQ(VIDEO_CODEC_H265, pub.pusher()->info.video.codec);
    EXPECT_EQ(352, pub.pusher()->info.video.width);
    EXPECT_EQ(288, pub.pusher()->info.video.height);
}

TEST(PublishedSplit, OnlyTheFirstFittingParameterSetsAreKept)
{
    Publisher pub("t/limits");
    Bytes big_sps = kSps;
    big_sps.resize(300, 0x11); // above the 256-byte buffer: relayed, never kept
    Bytes other_pps = {0, 0, 0, 1, 0x68, 0xee, 0x3c, 0x80};
    // The 300-byte SPS does not fit the 256-byte buffer, so no block precedes the first IDR. The
    // later fitting SPS is stored and paired with the PPS kept from the first step. other_pps is
    // relayed but not stored, and a plain IDR then gets that same block.
    std::vector<Step> steps = {
        {"oversized SPS", cat({big_sps, kPps, kIdr}), false, {big_sps, kPps, kIdr}, {}},
        {"fitting SPS", cat({kSps, other_pps, kIdr}), false, {kSps, other_pps, cat({kSps, kPps}), kIdr}, {}},
        {"first PPS stays", cat({kP, kIdr}), false, {kP, cat({kSps, kPps}), kIdr}, {}},
    };
    run_steps(0x1B, steps, pub);
    // The session's sps_len confirms which SPS was stored.
    EXPECT_EQ(int(kSps.size()), pub.sua()->sps_len);
}

TEST(PublishedSplit, PayloadWithoutStartCodesIsOneUnit)
{
    struct Case {
        uint32_t type;
        Bytes pes;
        std::vector<Bytes> units;
    } cases[] = {
        {0x1B, {0x41, 0x9a, 0x02, 0x03}, {{0x41, 0x9a, 0x02, 0x03}}},
        {0x1B, {0x41, 0x9a, 0, 0, 1, 0x41, 0x07}, {{0x41, 0x9a}, {0, 0, 1, 0x41, 0x07}}},
        {0x10, {0, 0, 1, 0xb6, 0x10, 0, 0, 1, 0xb6, 0x20}, {{0, 0, 1, 0xb6, 0x10, 0, 0, 1, 0xb6, 0x20}}},
    };
    for (const Case& c : cases) {
        Publisher pub("t/raw");
        Recorder r;
        pub.subscribe(&r);
        pub.rx(c.type, c.pes);
        EXPECT_EQ(c.units, r.take_video()) << "stream type " << c.type;
        pub.unsubscribe(&r);
    }
}

TEST(PublishedAudio, AdtsHeaderGivesRateAndChannels)
{
    struct Case {
        const char* what;
        Bytes pes;
        int rate;
        int channels;
    } cases[] = {
        {"44100 stereo", cat({adts(4, 2, 300), Bytes(293, 0)}), 44100, 2},
        {"48000 mono", adts(3, 1, 7), 48000, 1},
        {"7350, channel config 0", adts(12, 0, 20), 7350, 0},
        {"rate index 13", adts(13, 2, 300), 0, 0},
        {"frame length 6", adts(4, 2, 6), 0, 0},
        {"no sync", {0xFE, 0xF1, 0x50, 0x80, 0x25, 0x9F, 0xFC}, 0, 0},
        {"cut header", {0xFF, 0xF1, 0x50, 0x80}, 0, 0},
    };
    for (const Case& c : cases) {
        Publisher pub("t/aac");
        Recorder r;
        pub.subscribe(&r);
        pub.rx(0x0F, c.pes);
        const SRT_PUSHER_INFO& info = pub.pusher()->info;
        EXPECT_EQ(SRT_PUSHER_HAS_AUDIO, info.media_flags) << c.what;
        EXPECT_EQ(AUDIO_CODEC_AAC, info.audio.codec) << c.what;
        EXPECT_EQ(c.rate, info.audio.samplerate) << c.what;
        EXPECT_EQ(c.channels, info.audio.channels) << c.what;
        // Whatever the header held, the audio flag and the AAC codec are set, and the whole
        // payload is relayed as one audio frame.
        ASSERT_EQ(1u, r.frames.size()) << c.what;
        EXPECT_EQ(1, r.frames[0].first) << c.what;
        EXPECT_EQ(c.pes, r.frames[0].second) << c.what;
        pub.unsubscribe(&r);
    }
}

TEST(PublishedSplit, OtherStreamTypesAndASecondVideoCodecAreIgnored)
{
    Publisher pub("t/other");
    Recorder r;
    pub.subscribe(&r);
    // Stream type 0x03 is ignored: neither the session nor the pusher gets a media flag.
    pub.rx(0x03, {0xFF, 0xFB, 0x90, 0x00});
    EXPECT_EQ(0, pub.sua()->media_flags);
    EXPECT_EQ(0, pub.pusher()->info.media_flags);
    pub.rx(0x1B, kP);
    // An H.265 stream beside the H.264 one would corrupt the viewers' video.
    pub.rx(0x24, kHevcTrail);
    // Once H.264 is the video codec, the H.265 unit is not relayed and the codec stays H.264.
    EXPECT_EQ(std::vector<Bytes>{kP}, r.take_video());
    EXPECT_EQ(VIDEO_CODEC_H264, pub.pusher()->info.video.codec);
    pub.unsubscribe(&r);
}

TEST(PublishedRegistry, KeysAreExactAndCounted)
{
    int before = srt_pusher_count();
    // Keys are compared byte for byte, so entries that differ only in case are separate and each
    // is counted.
    SRT_PUSHER_ENTRY* a = srt_pusher_add("live/Cam");
    SRT_PUSHER_ENTRY* b = srt_pusher_add("live/cam");
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(before + 2, srt_pusher_count());
    EXPECT_EQ(a, srt_pusher_find("live/Cam"));
    EXPECT_EQ(b, srt_pusher_find("live/cam"));
    EXPECT_EQ(nullptr, srt_pusher_find("live/CAM"));
    EXPECT_EQ(0, a->flags);
    // The lower-case publisher leaving must not take the other one's entry.
    srt_pusher_del("live/cam");
    EXPECT_EQ(a, srt_pusher_find("live/Cam"));
    EXPECT_EQ(nullptr, srt_pusher_find("live/cam"));
    // Deleting a key that has no entry leaves the count unchanged.
    srt_pusher_del("live/CAM");
    EXPECT_EQ(before + 1, srt_pusher_count());
    std::string long_key(400, 'k');
    // A 400-byte key is kept cut to 255 bytes.
    SRT_PUSHER_ENTRY* cut = srt_pusher_add(long_key.c_str());
    ASSERT_NE(nullptr, cut);
    EXPECT_EQ(255u, strlen(cut->key));
    // srt_pusher_free_all removes every entry in the list, so the count reaches 0 and no old key
    // is found.
    srt_pusher_free_all();
    EXPECT_EQ(0, srt_pusher_count());
    EXPECT_EQ(nullptr, srt_pusher_find("live/Cam"));
    // The list is usable again after being emptied.
    ASSERT_NE(nullptr, srt_pusher_add("live/again"));
    EXPECT_EQ(1, srt_pusher_count());
    srt_pusher_del("live/again");
}

TEST(PublishedObjects, SharedPerKeyUntilTheLastReference)
{
    SRT_PUSHER_ENTRY* entry = srt_pusher_add("t/ref");
    entry->info.media_flags = SRT_PUSHER_HAS_AUDIO;
    entry->info.audio = {AUDIO_CODEC_AAC, 48000, 2, 0};
    // A pusher made with an entry takes that entry's media info and key. Later gets with a null
    // entry return the same object and add a reference, while a different key gets its own object.
    SRT_PUSHER* first = srt_pusher_get("t/ref", entry);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(1, first->ref_count);
    EXPECT_EQ(48000, first->info.audio.samplerate);
    EXPECT_STREQ("t/ref", first->key);
    EXPECT_EQ(first, srt_pusher_get("t/ref", nullptr));
    EXPECT_EQ(2, first->ref_count);
    EXPECT_NE(first, srt_pusher_get("t/other-ref", nullptr));
    srt_pusher_put("t/other-ref");

    srt_pusher_put("t/ref");
    EXPECT_EQ(1, first->ref_count);
    // This put drops the last reference, so the next put finds no object and the following get
    // builds a fresh one with no media info.
    srt_pusher_put("t/ref");
    srt_pusher_put("t/ref"); // no object left: nothing happens
    SRT_PUSHER* fresh = srt_pusher_get("t/ref", nullptr);
    ASSERT_NE(nullptr, fresh);
    EXPECT_EQ(1, fresh->ref_count);
    EXPECT_EQ(0, fresh->info.media_flags);
    srt_pusher_put("t/ref");
    srt_pusher_del("t/ref");
}

TEST(PublishedObjects, ConsumersAreListedOnceAndLeaveForGood)
{
    Publisher pub("t/consumers");
    Recorder r;
    pub.subscribe(&r);
    // Adding the same callback and context twice lists it once, so one audio payload yields one
    // frame. Removing twice does no harm, and nothing more arrives.
    pub.subscribe(&r);
    pub.rx(0x0F, adts(4, 2, 7));
    EXPECT_EQ(1u, r.frames.size());
    pub.unsubscribe(&r);
    pub.unsubscribe(&r);
    pub.rx(0x0F, adts(4, 2, 7));
    EXPECT_EQ(1u, r.frames.size());
}

TEST(PublishedObjects, ParameterSetBlockIsBounded)
{
    Publisher pub("t/block");
    Bytes big(SRT_PUSHER_BLOCK_SIZE + 1, 0xAB);
    // A block of exactly SRT_PUSHER_BLOCK_SIZE bytes is accepted. One byte more is refused and
    // leaves no block stored. Null data with a nonzero length succeeds and stores nothing.
    EXPECT_TRUE(srt_pusher_set_param_sets(pub.pusher(), big.data(), SRT_PUSHER_BLOCK_SIZE));
    EXPECT_EQ(SRT_PUSHER_BLOCK_SIZE, pub.pusher()->param_len);
    EXPECT_FALSE(srt_pusher_set_param_sets(pub.pusher(), big.data(), SRT_PUSHER_BLOCK_SIZE + 1));
    EXPECT_EQ(0, pub.pusher()->param_len);
    EXPECT_TRUE(srt_pusher_set_param_sets(pub.pusher(), nullptr, 10));
    EXPECT_EQ(0, pub.pusher()->param_len);
}

TEST(PublishedObjects, NullArgumentsDoNothing)
{
    // Every entry point given a null key, pusher or session returns null or false and changes
    // nothing. A session without a pusher gets no media flag either.
    EXPECT_EQ(nullptr, srt_pusher_add(nullptr));
    EXPECT_EQ(nullptr, srt_pusher_find(nullptr));
    EXPECT_EQ(nullptr, srt_pusher_get(nullptr, nullptr));
    srt_pusher_del(nullptr);
    srt_pusher_put(nullptr);
    EXPECT_FALSE(srt_pusher_add_consumer(nullptr, Recorder::on_frame, nullptr));
    srt_pusher_del_consumer(nullptr, Recorder::on_frame, nullptr);
    srt_pusher_set_video_info(nullptr, nullptr);
    srt_pusher_set_audio_info(nullptr, nullptr);
    EXPECT_FALSE(srt_pusher_set_param_sets(nullptr, nullptr, 0));
    srt_pusher_video(nullptr, kP.data(), int(kP.size()));
    srt_pusher_audio(nullptr, kP.data(), int(kP.size()));
    srt_pusher_rx(kP.data(), int(kP.size()), 0x1B, 0, nullptr);
    SRT_SUA no_pusher {};
    srt_pusher_rx(kP.data(), int(kP.size()), 0x1B, 0, &no_pusher);
    EXPECT_EQ(0, no_pusher.media_flags);
}

// The relay into a viewer whose queue is full drops the frame instead of
// waiting: the publisher's path runs on the event thread.
TEST(PublishedFanOut, FullViewerQueueDropsWithoutBlocking)
{
    Publisher pub("t/fanout");
    auto viewer = std::make_unique<SRT_SUA>();
    viewer->state_flags = SUA_STATE_RUNNING;
    viewer->media_flags = SUA_MEDIA_VIDEO;
    // The viewer is a running video session with a 10-slot queue that nothing reads.
    viewer->video_queue = zqCreate(10, sizeof(SRT_FRAME), ZQ_GET_WAIT);
    viewer->video_thread = 1; // stands in for a send thread that never reads
    ASSERT_TRUE(srt_pusher_add_consumer(pub.pusher(), srt_media_relay_callback, viewer.get()));
    for (int i = 0; i < 40; ++i)
        pub.rx(0x1B, kP);
    int queued = 0;
    for (SRT_FRAME frame; !zqBufEmpty(viewer->video_queue); ++queued) {
        ASSERT_TRUE(zqBufGet(viewer->video_queue, &frame));
        EXPECT_EQ(Bytes(frame.data, frame.data + frame.length), kP);
        // A dequeued frame carries a block that its reader releases with free.
        free(frame.block);
    }
    // Of 40 relayed units, the queue holds 9 copies of the unit sent. The rest were dropped rather
    // than stalling srt_pusher_rx.
    EXPECT_EQ(9, queued);
    srt_pusher_del_consumer(pub.pusher(), srt_media_relay_callback, viewer.get());
    zqDelete(viewer->video_queue);
}

// A real publisher's transport stream through the demultiplexer.
TEST(PublishedFromTs, EncodedStreamsAreSplitAndDescribed)
{
    struct Case {
        const char* video_args;
        int codec;
        int width;
        int height;
    } cases[] = {
        {"-c:v libx264 -preset ultrafast -g 10", VIDEO_CODEC_H264, 320, 240},
        {"-c:v libx265 -preset ultrafast -x265-params log-level=none:keyint=10", VIDEO_CODEC_H265, 320, 240},
    };
    // For each encoder, ffmpeg writes two seconds of 320x240, 25 fps video with a key frame every
    // 10 frames, plus 44100 Hz stereo AAC, into one transport stream.
    std::string dir = make_temp_dir();
    for (const Case& c : cases) {
        std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                          "sine=sample_rate=44100 -t 2 -pix_fmt yuv420p " + std::string(c.video_args) +
                          " -c:a aac -ac 2 -f mpegts " + dir + "/in.ts";
        ASSERT_EQ(0, run_command({"sh", "-c", cmd}, 60).status) << c.video_args;
        std::string ts = read_file(dir + "/in.ts");
        ASSERT_GT(ts.size(), 10000u);

        Publisher pub("t/ts");
        Recorder r;
        pub.subscribe(&r);
        ts_parser_init(&pub.sua()->ts_parser);
        ts_parser_set_callback(&pub.sua()->ts_parser, srt_pusher_rx, pub.sua());
        const auto* bytes = reinterpret_cast<const uint8_t*>(ts.data());
        // The file is fed in 1316-byte pieces, seven 188-byte TS packets each, with a shorter last
        // piece. The parser hands each payload to srt_pusher_rx with the session as context.
        for (size_t at = 0; at < ts.size(); at += 1316)
            ts_parser_input(&pub.sua()->ts_parser, bytes + at, int(std::min<size_t>(1316, ts.size() - at)));
        ts_parser_free(&pub.sua()->ts_parser);

        const SRT_PUSHER_INFO& info = pub.pusher()->info;
        EXPECT_EQ(c.codec, info.video.codec) << c.video_args;
        EXPECT_EQ(c.width, info.video.width) << c.video_args;
        EXPECT_EQ(c.height, info.video.height) << c.video_args;
        EXPECT_EQ(AUDIO_CODEC_AAC, info.audio.codec);
        EXPECT_EQ(44100, info.audio.samplerate);
        EXPECT_EQ(2, info.audio.channels);
        EXPECT_GT(pub.pusher()->param_len, 0);

        int audio = 0, keys = 0;
        const Bytes block(pub.pusher()->param_block, pub.pusher()->param_block + pub.pusher()->param_len);
        Bytes previous;
        for (const auto& f : r.frames) {
            if (f.first == 1) {
                ++audio;
                continue;
            }
            int type = c.codec == VIDEO_CODEC_H264 ? avc_nal_type(f.second.data(), int(f.second.size()))
                                                   : hevc_nal_type(f.second.data(), int(f.second.size()));
            // These are standard NAL types: H.264 6 and 9 are SEI and AUD, and H.265 35, 39 and 40
            // are AUD, prefix SEI and suffix SEI. None of them may reach a viewer. Key frames are
            // H.264 type 5 and the H.265 IRAP types 16 to 23.
            bool dropped = c.codec == VIDEO_CODEC_H264 ? (type == 6 || type == 9)
                                                       : (type == 35 || type == 39 || type == 40);
            EXPECT_FALSE(dropped) << c.video_args << ": type " << type;
            bool key = c.codec == VIDEO_CODEC_H264 ? type == 5 : (type >= 16 && type <= 23);
            // Each key frame must come right after a unit equal to the stored parameter-set block.
            if (key && previous != block) {
                ADD_FAILURE() << c.video_args << ": key frame " << keys << " without the parameter sets ahead";
            }
            keys += key;
            previous = f.second;
        }
        EXPECT_GT(audio, 10);
        // 50 frames with a key frame every 10 give about 5 key frames, so at least 4 are required.
        // Audio must show more than 10 frames.
        EXPECT_GE(keys, 4) << c.video_args;
        pub.unsubscribe(&r);
    }
    remove_tree(dir);
}

} // namespace
