// Stateless text and byte helpers shared by the protocol layers: Base64, the
// MPEG-2 CRC, big-endian access, hex and URL coding, and the header scanners.
// Nothing here allocates or logs.
#pragma once

#include <cstdint>

// Standard Base64 with '=' padding, NUL-terminated; the text length, or 0 when
// the text and its NUL do not fit in size.
int base64_encode(const uint8_t* data, int len, char* out, int size);
// Bytes written; characters outside the alphabet are skipped, '=' ends a group.
// -1 when out fills up before the text is consumed.
int base64_decode(const char* text, int len, uint8_t* out, int size);

// CRC-32/MPEG-2 (poly 0x04C11DB7, init 0xFFFFFFFF, no reflection, no final xor).
uint32_t crc32_mpeg(const uint8_t* data, int len);

int hex_encode_lower(const uint8_t* data, int len, char* out, int size);
int hex_decode(const char* text, int len, uint8_t* out, int size);

// Keeps letters, digits and * - . _; space becomes '+', the rest %XX.
// The text length, or 0 when it does not fit.
int url_encode(const uint8_t* data, int len, char* out, int size);
// '+' to space, %XX to its byte; out may equal in. Returns the output length.
int url_decode(char* out, const char* in, int len);

uint16_t read_u16_be(const uint8_t* p);
uint32_t read_u32_be(const uint8_t* p);
uint32_t read_u64_be_low32(const uint8_t* p);
int write_u16_be(uint8_t* p, uint16_t value);
int write_u32_be(uint8_t* p, uint32_t value);

// Splits scheme://user:password@host:port/path; any output may be null.
// Texts are emptied and port set to -1 first. Returns 1, or 0 for a null url.
int url_split(const char* url, char* scheme, int scheme_size, char* user, int user_size,
              char* password, int password_size, char* host, int host_size, int* port,
              char* path, int path_size);

char* str_to_lower(char* text);
char* str_to_upper(char* text);

// Finds one line (a line ending in ',' continues on the next); the line end is
// overwritten with NULs. 1 when a complete line was found, 0 otherwise.
int get_line(char* text, int len, int* line_len, int* more);

enum { WORD_TYPE_ANY = 0, WORD_TYPE_SEPARATOR = 1, WORD_TYPE_DIGITS = 2 };
// Copies the word at pos into word; returns whether more text follows it.
int get_word(const char* text, int pos, int len, char* word, int size, int* next, int type);
// Finds name=value in a list separated by ',', ';' or '&'; 1 when found.
int get_param(const char* text, int len, const char* name, char* value, int size);

int is_separator(char c);
int is_all_digits(const char* text);
