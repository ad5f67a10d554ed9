// Transport-stream demultiplexer: learns the programmes from the PAT and their
// elementary streams from each PMT, reassembles PES packets and hands every
// complete PES payload to its owner with the stream type and the PTS.
#pragma once

#include <cstdint>

#include "base/sys_os.h"

// Largest PES the parser collects; the bytes beyond it are dropped.
constexpr int32_t TS_PARSER_MAX_PES = 2097152;

// Called once per complete PES: its payload (valid only during the call), the
// PMT stream_type of its stream and the 33-bit PTS in 90 kHz units (0 when the
// PES header has none). Runs with the parser's mutex held.
typedef void (*TS_PARSER_CB)(const uint8_t* data, int length, uint32_t stream_type, uint64_t pts,
                             void* context);

struct TS_PROGRAM;

struct TS_STREAM {
    TS_STREAM* next;
    TS_PROGRAM* program;  // the programme whose PMT announced it
    uint32_t pid;
    uint32_t stream_type;
    uint8_t pending;      // a PES has started and is being collected
    uint8_t oversized;    // the pending PES has outgrown TS_PARSER_MAX_PES
    int32_t held;         // bytes of the pending PES in buffer
    int32_t capacity;     // allocated size of buffer, grown on demand
    uint8_t* buffer;      // the pending PES from its first byte
};

struct TS_PROGRAM {
    TS_PROGRAM* next;
    uint32_t pmt_pid;
    TS_STREAM* streams_head;
    TS_STREAM* streams_tail;
};

struct TS_PARSER {
    TS_PROGRAM* programs_head;  // in the order the PAT announced them
    TS_PROGRAM* programs_tail;
    TS_PARSER_CB callback;
    void* context;
    SYS_SEM mutex;              // held while installing and calling the callback
    int32_t program_count;
    int32_t stream_count;       // over all programmes
    uint8_t limits_logged;      // which registration limits were reported
};

// Empty lists, no callback, a new mutex. Returns false on a null parser or when
// the mutex cannot be made.
bool ts_parser_init(TS_PARSER* parser);

// Installs (or, with a null callback, removes) the payload callback.
bool ts_parser_set_callback(TS_PARSER* parser, TS_PARSER_CB callback, void* context);

// Parses every whole 188-byte packet found in data; bytes before a sync byte
// are skipped and a packet cut off at the end is dropped, not carried over.
bool ts_parser_input(TS_PARSER* parser, const uint8_t* data, int length);

// Frees every programme, stream and buffer and the mutex; the record is left
// zeroed, so a second call does nothing.
void ts_parser_free(TS_PARSER* parser);
