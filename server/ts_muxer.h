// The MPEG transport stream a viewer receives: PAT and PMT of one programme,
// then every frame as one PES packet cut into 188-byte packets and sent over
// the session's SRT socket seven packets (1316 bytes) to a message.
#pragma once

#include <cstdint>

#include "base/media_format.h"

struct SRT_SUA;

constexpr int TS_PACKET_SIZE = 188;
constexpr int TS_PACKETS_PER_MSG = 7;
constexpr int TS_MSG_SIZE = TS_PACKET_SIZE * TS_PACKETS_PER_MSG;

constexpr uint16_t TS_PID_PAT = 0x0000;
constexpr uint16_t TS_PID_PMT = 0x0020;
constexpr uint16_t TS_PID_VIDEO = 0x0100;
constexpr uint16_t TS_PID_AUDIO = 0x0101;

// Receives one message of whole packets; returning -1 drops the rest of the frame.
typedef int (*TS_MSG_FUNC)(const uint8_t* data, int length, void* context);

// Writes the PAT packet into packet (188 bytes) and advances counter.
void ts_mux_pat(uint8_t* packet, uint8_t* counter);

// Writes the PMT packet for the given streams (null: absent); 1 when written,
// 0 when there is no stream or a codec the stream cannot carry.
int ts_mux_pmt(uint8_t* packet, uint8_t* counter, const VIDEO_FMT* video, const AUDIO_FMT* audio);

// The wall clock in 90 kHz units, cut to the 33 bits a PTS holds.
uint64_t ts_mux_pts_now();

// Packetize one frame with the given PTS and hand the packets to sink; 0 when
// every message was taken, -1 when sink refused one or the arguments are bad.
int ts_mux_video(uint8_t* counter, uint64_t pts, const uint8_t* data, int length, TS_MSG_FUNC sink, void* context);
// Raw AAC gets an ADTS header built from fmt; a frame that has one is sent as is.
int ts_mux_audio(uint8_t* counter, uint64_t pts, const AUDIO_FMT* fmt, const uint8_t* data, int length,
                 TS_MSG_FUNC sink, void* context);

// Send on the session's socket; 0 when everything went out, -1 when a send failed.
int srt_send_pat(SRT_SUA* sua);
int srt_send_pmt(SRT_SUA* sua);
int srt_send_video(SRT_SUA* sua, const uint8_t* data, int length);
int srt_send_audio(SRT_SUA* sua, const uint8_t* data, int length);
