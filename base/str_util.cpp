#include "base/str_util.h"

#include <array>
#include <cstring>

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

constexpr std::array<uint32_t, 256> make_crc_table()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t crc = i << 24;
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();

int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

bool is_alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Copies len bytes of src into a field of size bytes, cut and terminated.
void copy_cut(char* dst, int size, const char* src, int len)
{
    if (dst == nullptr || size <= 0)
        return;
    if (len > size - 1)
        len = size - 1;
    if (len > 0)
        memcpy(dst, src, static_cast<size_t>(len));
    dst[len > 0 ? len : 0] = '\0';
}

void clear_text(char* dst, int size)
{
    if (dst != nullptr && size > 0)
        dst[0] = '\0';
}

// Copies a URL-decoded range into a field: decodes into a bounded scratch copy.
void copy_decoded(char* dst, int size, const char* src, int len)
{
    if (dst == nullptr || size <= 0)
        return;
    char scratch[1024];
    if (len > static_cast<int>(sizeof(scratch)) - 1)
        len = static_cast<int>(sizeof(scratch)) - 1;
    memcpy(scratch, src, static_cast<size_t>(len));
    scratch[len] = '\0';
    int decoded = url_decode(scratch, scratch, len);
    copy_cut(dst, size, scratch, decoded);
}

int parse_port(const char* p, const char* end)
{
    long port = 0;
    for (; p < end && *p >= '0' && *p <= '9'; p++) {
        port = port * 10 + (*p - '0');
        if (port > 0x7FFFFFFF)
            return -1;
    }
    return static_cast<int>(port);
}

void split_host_port(const char* p, const char* end, char* host, int host_size, int* port)
{
    if (p < end && *p == '[') {
        const char* close = static_cast<const char*>(memchr(p, ']', static_cast<size_t>(end - p)));
        if (close != nullptr) {
            copy_cut(host, host_size, p + 1, static_cast<int>(close - p - 1));
            if (port != nullptr && close + 1 < end && close[1] == ':')
                *port = parse_port(close + 2, end);
            return;
        }
    }
    const char* colon = static_cast<const char*>(memchr(p, ':', static_cast<size_t>(end - p)));
    if (colon == nullptr) {
        copy_cut(host, host_size, p, static_cast<int>(end - p));
        return;
    }
    copy_cut(host, host_size, p, static_cast<int>(colon - p));
    if (port != nullptr)
        *port = parse_port(colon + 1, end);
}

// End of the word that starts at pos: past a bracketed literal, then up to the
// first separator or len.
int word_end(const char* text, int pos, int len)
{
    int end = pos;
    if (text[pos] == '[') {
        const char* close = static_cast<const char*>(memchr(text + pos, ']', static_cast<size_t>(len - pos)));
        if (close != nullptr)
            end = static_cast<int>(close - text) + 1;
    }
    while (end < len && !is_separator(text[end]))
        end++;
    return end;
}

bool is_param_separator(char c)
{
    return c == ',' || c == ';' || c == '&';
}

int skip_blanks(const char* text, int pos, int len)
{
    while (pos < len && is_blank(text[pos]))
        pos++;
    return pos;
}

bool at_end(const char* text, int pos, int len)
{
    return pos >= len || text[pos] == '\0';
}

// Position of the closing quote of a value whose opening quote is at pos, or -1.
int closing_quote(const char* text, int pos, int len)
{
    for (int i = pos + 1; i < len && text[i] != '\0'; i++)
        if (text[i] == '"')
            return i;
    return -1;
}

int bare_value_end(const char* text, int pos, int len)
{
    while (!at_end(text, pos, len) && !is_param_separator(text[pos]))
        pos++;
    return pos;
}

// Steps over "=value" and the separator behind it; the next parameter's
// position, len at the end of the list, or -1 on a malformed list.
int skip_param(const char* text, int pos, int len)
{
    pos = skip_blanks(text, pos, len);
    if (at_end(text, pos, len))
        return len;
    if (is_param_separator(text[pos]))
        return pos + 1;
    if (text[pos] != '=')
        return -1;
    pos = skip_blanks(text, pos + 1, len);
    if (pos < len && text[pos] == '"') {
        int close = closing_quote(text, pos, len);
        if (close < 0)
            return -1;
        pos = skip_blanks(text, close + 1, len);
        if (at_end(text, pos, len))
            return len;
        return is_param_separator(text[pos]) ? pos + 1 : -1;
    }
    pos = bare_value_end(text, pos, len);
    return at_end(text, pos, len) ? len : pos + 1;
}

// Copies the value that follows a matched name at pos; 1, or 0 when malformed.
int read_param_value(const char* text, int pos, int len, char* value, int size)
{
    clear_text(value, size);
    pos = skip_blanks(text, pos, len);
    if (at_end(text, pos, len) || text[pos] == ',' || text[pos] == ';')
        return 1;
    if (text[pos] != '=')
        return 0;
    pos = skip_blanks(text, pos + 1, len);
    if (pos < len && text[pos] == '"') {
        int close = closing_quote(text, pos, len);
        if (close < 0)
            return 0;
        copy_cut(value, size, text + pos + 1, close - pos - 1);
        return 1;
    }
    copy_cut(value, size, text + pos, bare_value_end(text, pos, len) - pos);
    return 1;
}

} // namespace

int base64_encode(const uint8_t* data, int len, char* out, int size)
{
    if (data == nullptr || out == nullptr || len < 0 || size <= 0)
        return 0;
    long need = 4L * ((len + 2L) / 3);
    if (size - 1 < need)
        return 0;
    int n = 0;
    for (int i = 0; i < len; i += 3) {
        uint32_t group = static_cast<uint32_t>(data[i]) << 16;
        int left = len - i;
        if (left > 1)
            group |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (left > 2)
            group |= data[i + 2];
        out[n++] = kBase64Alphabet[(group >> 18) & 0x3F];
        out[n++] = kBase64Alphabet[(group >> 12) & 0x3F];
        out[n++] = left > 1 ? kBase64Alphabet[(group >> 6) & 0x3F] : '=';
        out[n++] = left > 2 ? kBase64Alphabet[group & 0x3F] : '=';
    }
    out[n] = '\0';
    return n;
}

int base64_decode(const char* text, int len, uint8_t* out, int size)
{
    if (text == nullptr || out == nullptr || len < 0 || size < 0)
        return -1;
    uint32_t bits = 0;
    int nbits = 0;
    int n = 0;
    for (int i = 0; i < len && text[i] != '\0'; i++) {
        if (text[i] == '=') {
            bits = 0;
            nbits = 0;
            continue;
        }
        int v = base64_value(text[i]);
        if (v < 0)
            continue;
        bits = ((bits << 6) | static_cast<uint32_t>(v)) & 0xFFFFFF;
        nbits += 6;
        if (nbits >= 8) {
            nbits -= 8;
            if (n >= size)
                return -1;
            out[n++] = static_cast<uint8_t>(bits >> nbits);
        }
    }
    return n;
}

uint32_t crc32_mpeg(const uint8_t* data, int len)
{
    uint32_t crc = 0xFFFFFFFFu;
    if (data == nullptr)
        return crc;
    for (int i = 0; i < len; i++)
        crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ data[i]) & 0xFF];
    return crc;
}

int hex_encode_lower(const uint8_t* data, int len, char* out, int size)
{
    if (data == nullptr || out == nullptr || len < 0 || 2L * len >= size)
        return 0;
    for (int i = 0; i < len; i++) {
        out[2 * i] = kHexLower[data[i] >> 4];
        out[2 * i + 1] = kHexLower[data[i] & 0x0F];
    }
    out[2 * len] = '\0';
    return 1;
}

int hex_decode(const char* text, int len, uint8_t* out, int size)
{
    if (text == nullptr || out == nullptr || len < 2 || size < len / 2)
        return 0;
    int n = 0;
    for (int i = 0; i + 1 < len; i += 2) {
        int hi = hex_value(text[i]);
        int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0)
            return 0;
        out[n++] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return n;
}

int url_encode(const uint8_t* data, int len, char* out, int size)
{
    if (data == nullptr || out == nullptr || len < 0 || size <= 0)
        return 0;
    int n = 0;
    for (int i = 0; i < len; i++) {
        char c = static_cast<char>(data[i]);
        bool keep = is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_';
        int need = keep || c == ' ' ? 1 : 3;
        if (n + need > size - 1)
            return 0;
        if (keep) {
            out[n++] = c;
        } else if (c == ' ') {
            out[n++] = '+';
        } else {
            out[n++] = '%';
            out[n++] = kHexUpper[data[i] >> 4];
            out[n++] = kHexUpper[data[i] & 0x0F];
        }
    }
    out[n] = '\0';
    return n;
}

int url_decode(char* out, const char* in, int len)
{
    if (out == nullptr || in == nullptr)
        return 0;
    int n = 0;
    for (int i = 0; i < len && in[i] != '\0'; i++) {
        char c = in[i];
        if (c == '+') {
            out[n++] = ' ';
        } else if (c == '%' && i + 2 < len && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
            out[n++] = static_cast<char>(hex_value(in[i + 1]) << 4 | hex_value(in[i + 2]));
            i += 2;
        } else {
            out[n++] = c;
        }
    }
    out[n] = '\0';
    return n;
}

uint16_t read_u16_be(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t read_u32_be(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint32_t read_u64_be_low32(const uint8_t* p)
{
    return read_u32_be(p + 4);
}

int write_u16_be(uint8_t* p, uint16_t value)
{
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
    return 2;
}

int write_u32_be(uint8_t* p, uint32_t value)
{
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
    return 4;
}

int url_split(const char* url, char* scheme, int scheme_size, char* user, int user_size,
              char* password, int password_size, char* host, int host_size, int* port,
              char* path, int path_size)
{
    clear_text(scheme, scheme_size);
    clear_text(user, user_size);
    clear_text(password, password_size);
    clear_text(host, host_size);
    clear_text(path, path_size);
    if (port != nullptr)
        *port = -1;
    if (url == nullptr)
        return 0;
    const char* colon = strchr(url, ':');
    if (colon == nullptr) {
        copy_cut(path, path_size, url, static_cast<int>(strlen(url)));
        return 1;
    }
    copy_cut(scheme, scheme_size, url, static_cast<int>(colon - url));
    const char* p = colon + 1;
    for (int i = 0; i < 2 && *p == '/'; i++)
        p++;
    const char* end = p + strcspn(p, "/?");
    copy_cut(path, path_size, end, static_cast<int>(strlen(end)));
    const char* at;
    while ((at = static_cast<const char*>(memchr(p, '@', static_cast<size_t>(end - p)))) != nullptr) {
        const char* sep = static_cast<const char*>(memchr(p, ':', static_cast<size_t>(at - p)));
        if (sep != nullptr) {
            copy_decoded(user, user_size, p, static_cast<int>(sep - p));
            copy_decoded(password, password_size, sep + 1, static_cast<int>(at - sep - 1));
        }
        p = at + 1;
    }
    split_host_port(p, end, host, host_size, port);
    return 1;
}

char* str_to_lower(char* text)
{
    for (char* p = text; p != nullptr && *p != '\0'; p++)
        if (*p >= 'A' && *p <= 'Z')
            *p = static_cast<char>(*p - 'A' + 'a');
    return text;
}

char* str_to_upper(char* text)
{
    for (char* p = text; p != nullptr && *p != '\0'; p++)
        if (*p >= 'a' && *p <= 'z')
            *p = static_cast<char>(*p - 'a' + 'A');
    return text;
}

int get_line(char* text, int len, int* line_len, int* more)
{
    if (text == nullptr || len <= 0)
        return 0;
    int i = 0;
    for (;;) {
        while (i < len && text[i] != '\0' && text[i] != '\r' && text[i] != '\n')
            i++;
        if (i >= len)
            return 0;
        if (text[i] == '\0' || i == 0 || text[i - 1] != ',')
            break;
        // A line that ends in a comma goes on: its line end becomes blanks.
        if (text[i] == '\r' && i + 1 < len && text[i + 1] == '\n')
            text[i++] = ' ';
        text[i++] = ' ';
    }
    int count = i;
    if (text[i] != '\0') {
        bool pair = i + 1 < len && text[i + 1] == '\n';
        text[i] = '\0';
        count = i + 1;
        if (pair) {
            text[i + 1] = '\0';
            count = i + 2;
        }
    }
    if (line_len != nullptr)
        *line_len = count;
    if (more != nullptr)
        *more = count == len ? 0 : 1;
    return 1;
}

int get_word(const char* text, int pos, int len, char* word, int size, int* next, int type)
{
    clear_text(word, size);
    if (text == nullptr || word == nullptr || size <= 0 || pos < 0)
        return 0;
    pos = skip_blanks(text, pos, len);
    if (at_end(text, pos, len))
        return 0;
    int end = word_end(text, pos, len);
    const char* start = text + pos;
    int word_len = end - pos;
    if (text[pos] == '[' && word_len >= 2 && memchr(start, ']', static_cast<size_t>(word_len)) != nullptr) {
        start++;
        word_len -= 2;
    }
    if (word_len >= size)
        return 1;
    if (type == WORD_TYPE_SEPARATOR && end == pos) {
        end = pos + 1;
        word_len = size > 1 ? 1 : 0;
    }
    if (next != nullptr)
        *next = end;
    int more = !at_end(text, end, len);
    if (type == WORD_TYPE_DIGITS) {
        for (int i = 0; i < word_len; i++)
            if (start[i] < '0' || start[i] > '9')
                return more;
    }
    copy_cut(word, size, start, word_len);
    return more;
}

int get_param(const char* text, int len, const char* name, char* value, int size)
{
    if (text == nullptr || name == nullptr || value == nullptr || size <= 0)
        return 0;
    clear_text(value, size);
    int name_len = static_cast<int>(strlen(name));
    int pos = 0;
    while (pos < len) {
        pos = skip_blanks(text, pos, len);
        if (at_end(text, pos, len))
            return 0;
        int end = word_end(text, pos, len);
        if (end == pos)
            end = pos + 1;
        if (end - pos == name_len && memcmp(text + pos, name, static_cast<size_t>(name_len)) == 0)
            return read_param_value(text, end, len, value, size);
        pos = skip_param(text, end, len);
        if (pos < 0)
            return 0;
    }
    return 0;
}

int is_separator(char c)
{
    switch (c) {
    case ' ': case '\t': case '\r': case '\n': case ',': case ':': case '{': case '}': case '(':
    case ')': case '\0': case '\'': case '"': case '?': case '<': case '>': case '=': case ';':
        return 1;
    default:
        return 0;
    }
}

int is_all_digits(const char* text)
{
    if (text == nullptr)
        return 0;
    for (; *text != '\0'; text++)
        if (*text < '0' || *text > '9')
            return 0;
    return 1;
}
