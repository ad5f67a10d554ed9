// Reads a media file from the working directory with FFmpeg and hands its
// video (as Annex B, passed through or re-encoded) and its re-encoded audio
// to a session callback, replaying the file as many times as configured.
#pragma once

#include <cstdint>
#include <memory>

#include "media/media_path.h"
#include "media/transcode_chain.h"

struct AVFormatContext;
struct AVPacket;
struct AVStream;

// Called once per delivered frame; data is valid only during the call.
// mediaKind: 0 video, 1 audio. paceFlag: non-zero when the sender should wait
// one frame duration after this frame (0 for parameter sets).
typedef void (*FILE_FRAME_CB)(const uint8_t* data, int length, int mediaKind, int sampleCount,
                              int paceFlag, void* context);

class CFileDemuxer {
public:
    CFileDemuxer();
    ~CFileDemuxer();
    CFileDemuxer(const CFileDemuxer&) = delete;
    CFileDemuxer& operator=(const CFileDemuxer&) = delete;

    // Opens path (refused unless media_path_check accepts it). Whether
    // anything usable was found shows in the stream indexes (-1 when none).
    void openFile(const char* path, int loopNums);
    int getVideoIndex() const { return m_videoIndex; }
    int getAudioIndex() const { return m_audioIndex; }

    // FFmpeg codec ids and stream properties; without the stream: codec,
    // size and frame rate 0, sample rate 8000, channels 2.
    int getVideoCodec() const;
    int getWidth() const;
    int getHeight() const;
    double getFrameRate() const;
    int getAudioCodec() const;
    int getSampleRate() const;
    int getChannels() const;

    // codec: program video codec number; bitrate in kbit/s. Another codec or
    // size than the file's makes the video decoded and encoded again.
    bool setVideoFormat(int codec, int width, int height, int bitrate, double framerate);
    // codec: program audio codec number; bitrate in kbit/s. Without this
    // call audio packets go out as stored, counted as 1024 samples each.
    bool setAudioFormat(int codec, int samplerate, int channels, int bitrate);
    void setFrameCallback(FILE_FRAME_CB callback, void* context);

    // Reads and delivers one packet: true to call again, false at the end of
    // the last play (after the codecs have given up what they held) or on a
    // read error.
    bool readFrame();

private:
    struct InputCloser {
        void operator()(AVFormatContext* input) const;
    };

    bool open();
    bool convertExtradata();
    AVStream* stream(int index) const;
    int64_t timestamp(const AVPacket* packet) const;
    void handleVideo(uint8_t* data, int length, int64_t ts);
    void handleAudio(const AVPacket* packet);
    static void onEncodedVideo(uint8_t* data, int length, int flag, void* context);
    static void onEncodedAudio(uint8_t* data, int length, int samples, void* context);
    void passVideo(const uint8_t* data, int length);
    void sendParameterSetsIfDue(int nalType);
    void sendMpeg4ConfigIfDue(const uint8_t* data, int length);

    char m_path[MEDIA_PATH_SIZE];
    int m_audioIndex = -1;
    int m_videoIndex = -1;
    int m_nalLengthSize = 0;
    std::unique_ptr<AVFormatContext, InputCloser> m_input;
    // Declared after the input so that the codecs are flushed and freed first.
    CTranscodeChain m_chain;
    uint8_t m_lastNalType = 255;
    uint8_t m_firstFrame = 1;
    FILE_FRAME_CB m_callback = nullptr;
    void* m_context = nullptr;
    int m_playCount = 0;
    int m_loopNums = 0;
    bool m_readThisPlay = false;
};
