/*
 * Unit tests for the string, encoding and byte-order helpers: Base64, the MPEG CRC-32, hex and URL
 * coding, URL splitting, line, word and parameter scanning, and big-endian reads and writes. Most
 * tests are tables of cases run through one loop, and each failure message echoes its input. The
 * test sizes every output buffer, so several cases check what a helper does when the buffer is too
 * small: it refuses, returns 0 or -1, or cuts the text.
 */
#include "base/str_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Casts text literals to the byte pointers the encoders take.
const uint8_t* bytes(const char* s)
{
    return reinterpret_cast<const uint8_t*>(s);
}

// Lengths in this API are int, so strlen is narrowed here once rather than at every call.
int slen(const char* s)
{
    return static_cast<int>(strlen(s));
}

TEST(Base64, Rfc4648Vectors)
{
    struct Case { const char* plain; const char* coded; };
    // Each pair is checked both ways: encoding must return the coded length without its
    // terminator, and decoding the coded text must give back the plain bytes.
    const Case cases[] = {
        {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"},
    };
    for (const Case& c : cases) {
        char text[32];
        EXPECT_EQ(slen(c.coded), base64_encode(bytes(c.plain), slen(c.plain), text, sizeof(text))) << c.plain;
        EXPECT_STREQ(c.coded, text) << c.plain;
        uint8_t back[32];
        int n = base64_decode(c.coded, slen(c.coded), back, sizeof(back));
        ASSERT_EQ(slen(c.plain), n) << c.coded;
        EXPECT_EQ(0, memcmp(c.plain, back, static_cast<size_t>(n))) << c.coded;
    }
}

TEST(Base64, EncodeNeedsRoomForTerminator)
{
    char text[8];
    memset(text, 'x', sizeof(text));
    // "abc" encodes to four characters, so five bytes are needed with the terminator; a capacity
    // of 4 must return 0.
    EXPECT_EQ(0, base64_encode(bytes("abc"), 3, text, 4));
    EXPECT_EQ('x', text[0]) << "nothing may be written when it does not fit";
    EXPECT_EQ(4, base64_encode(bytes("abc"), 3, text, 5));
}

TEST(Base64, DecodeSkipsForeignCharactersAndReportsFullBuffer)
{
    uint8_t out[16];
    // The CR and LF inside the text are skipped, so ten characters decode to the six bytes of
    // "foobar".
    EXPECT_EQ(6, base64_decode("Zm9v\r\nYmFy", 10, out, sizeof(out)));
    EXPECT_EQ(0, memcmp("foobar", out, 6));
    EXPECT_EQ(2, base64_decode("YWI=", 4, out, sizeof(out)));
    // Eight characters decode to six bytes; a five-byte buffer makes decode return -1 rather than
    // a cut result.
    EXPECT_EQ(-1, base64_decode("Zm9vYmFy", 8, out, 5));
    EXPECT_EQ(3, base64_decode("Zm9vYmFy", 4, out, sizeof(out))) << "length limits the text";
}

TEST(Crc32Mpeg, KnownValues)
{
    // An empty input is expected to yield all ones.
    EXPECT_EQ(0x0376E6E7u, crc32_mpeg(bytes("123456789"), 9));
    EXPECT_EQ(0xFFFFFFFFu, crc32_mpeg(bytes(""), 0));
    // A PAT section followed by its CRC leaves a zero remainder.
    const uint8_t pat[] = {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xF0, 0x00};
    uint8_t with_crc[sizeof(pat) + 4];
    memcpy(with_crc, pat, sizeof(pat));
    // Appending the CRC big-endian and running the CRC over the longer buffer must leave zero.
    write_u32_be(with_crc + sizeof(pat), crc32_mpeg(pat, sizeof(pat)));
    EXPECT_EQ(0u, crc32_mpeg(with_crc, sizeof(with_crc)));
}

TEST(Hex, EncodeAndDecode)
{
    char text[9];
    const uint8_t data[] = {0x00, 0xAB, 0x7F, 0xFF};
    // Four bytes give eight hex digits plus a terminator, so nine bytes succeed (return 1) and
    // eight fail (return 0).
    EXPECT_EQ(1, hex_encode_lower(data, 4, text, sizeof(text)));
    EXPECT_STREQ("00ab7fff", text);
    EXPECT_EQ(0, hex_encode_lower(data, 4, text, 8));
    uint8_t out[4];
    // Decoding accepts both upper and lower case digits and returns the byte count.
    EXPECT_EQ(4, hex_decode("00AB7fff", 8, out, sizeof(out)));
    EXPECT_EQ(0, memcmp(data, out, 4));
    // A non-hex character, an odd length or an output buffer one byte short all return 0.
    EXPECT_EQ(0, hex_decode("0g", 2, out, sizeof(out)));
    EXPECT_EQ(0, hex_decode("0", 1, out, sizeof(out)));
    EXPECT_EQ(0, hex_decode("00112233", 8, out, 3));
}

TEST(Url, EncodeDecode)
{
    char text[64];
    const char* raw = "a b/c*-._~%";
    // A space becomes '+', while '/', '~' and '%' become %XX escapes and '*', '-', '.', '_' pass
    // unchanged, giving 17 characters; a 10-byte buffer returns 0.
    EXPECT_EQ(slen("a+b%2Fc*-._%7E%25"), url_encode(bytes(raw), slen(raw), text, sizeof(text)));
    EXPECT_STREQ("a+b%2Fc*-._%7E%25", text);
    EXPECT_EQ(0, url_encode(bytes(raw), slen(raw), text, 10));

    struct Case { const char* in; const char* out; };
    // Escapes that are cut short or are not hex, such as "100%", "x%4" and "%zz", are copied as
    // they stand.
    const Case cases[] = {
        {"a+b%2Fc", "a b/c"}, {"p%40ss", "p@ss"}, {"100%", "100%"}, {"x%4", "x%4"}, {"%zz", "%zz"},
    };
    for (const Case& c : cases) {
        char out[32];
        EXPECT_EQ(slen(c.out), url_decode(out, c.in, slen(c.in))) << c.in;
        EXPECT_STREQ(c.out, out) << c.in;
    }
    // Decoding never makes text longer, so the same buffer may serve as source and destination;
    // "a%20b+c" shrinks to five characters.
    char in_place[] = "a%20b+c";
    EXPECT_EQ(5, url_decode(in_place, in_place, slen(in_place)));
    EXPECT_STREQ("a b c", in_place);
}

TEST(Url, Split)
{
    struct Case {
        const char* url;
        const char* scheme;
        const char* user;
        const char* pass;
        const char* host;
        int port;
        const char* path;
    };
    // Credentials are filled only from a user:pass pair, so a bare user leaves both empty.
    // Brackets around an IPv6 host are removed, and a missing port reads -1. Text with no scheme
    // all lands in the path, and the path keeps the query even when it follows the port directly.
    // With two '@' signs, the pair just before the host is taken.
    const Case cases[] = {
        {"rtsp://admin:p%40ss@[fe80::1]:8554/live?x=1", "rtsp", "admin", "p@ss", "fe80::1", 8554, "/live?x=1"},
        {"rtsp://admin@cam:554/a", "rtsp", "", "", "cam", 554, "/a"},
        {"no-colon-here", "", "", "", "", -1, "no-colon-here"},
        {"srt://127.0.0.1:9000?streamid=live/a", "srt", "", "", "127.0.0.1", 9000, "?streamid=live/a"},
        {"http://host", "http", "", "", "host", -1, ""},
        {"rtmp://[::1]/app", "rtmp", "", "", "::1", -1, "/app"},
        {"http://a:b@c:d@host:80/", "http", "c", "d", "host", 80, "/"},
    };
    for (const Case& c : cases) {
        char scheme[16], user[16], pass[16], host[32], path[64];
        int port = 0;
        EXPECT_EQ(1, url_split(c.url, scheme, sizeof(scheme), user, sizeof(user), pass, sizeof(pass), host,
                               sizeof(host), &port, path, sizeof(path)));
        EXPECT_STREQ(c.scheme, scheme) << c.url;
        EXPECT_STREQ(c.user, user) << c.url;
        EXPECT_STREQ(c.pass, pass) << c.url;
        EXPECT_STREQ(c.host, host) << c.url;
        EXPECT_EQ(c.port, port) << c.url;
        EXPECT_STREQ(c.path, path) << c.url;
    }
}

TEST(Url, SplitCutsOutputsAndSkipsNullOnes)
{
    char host[5];
    int port = 0;
    // Null outputs with zero size are skipped, and a five-byte host buffer keeps the first four
    // characters plus its terminator, while the port is still parsed.
    EXPECT_EQ(1, url_split("rtsp://verylonghost:1/x", nullptr, 0, nullptr, 0, nullptr, 0, host, sizeof(host), &port,
                           nullptr, 0));
    EXPECT_STREQ("very", host);
    EXPECT_EQ(1, port);
}

TEST(Case, LowerUpper)
{
    char text[] = "MiXeD-9";
    // A null input gives back null.
    EXPECT_STREQ("mixed-9", str_to_lower(text));
    EXPECT_STREQ("MIXED-9", str_to_upper(text));
    EXPECT_EQ(nullptr, str_to_lower(nullptr));
}

TEST(GetLine, Cases)
{
    struct Case { const char* text; int len; int ok; const char* line; int line_len; int more; };
    // line_len counts every byte consumed, terminator included, and more says whether text
    // follows. A line that ends in a comma continues: its CRLF becomes two spaces, so
    // "a,\r\nb\r\n" reads as "a,  b" over all 7 bytes. "ab\n\n" consumes 4 bytes. Text with no
    // terminator, or a comma with nothing after it, fails. A NUL ends the line without being
    // counted.
    const Case cases[] = {
        {"a,\r\nb\r\n", 7, 1, "a,  b", 7, 0},
        {"ab\r\ncd", 6, 1, "ab", 4, 1},
        {"ab\ncd", 5, 1, "ab", 3, 1},
        {"ab\n\ncd", 6, 1, "ab", 4, 1},
        {"ab\rcd", 5, 1, "ab", 3, 1},
        {"abcd", 4, 0, "abcd", 0, 0},
        {"a,\r\n", 4, 0, "", 0, 0},
        {"ab\0cd", 5, 1, "ab", 2, 1},
    };
    for (const Case& c : cases) {
        char text[32];
        // Copies the terminator too, since get_line writes into the buffer and the line is then
        // read back as a C string.
        memcpy(text, c.text, static_cast<size_t>(c.len) + 1);
        int line_len = -1;
        int more = -1;
        EXPECT_EQ(c.ok, get_line(text, c.len, &line_len, &more)) << c.text;
        if (c.ok) {
            EXPECT_STREQ(c.line, text) << c.text;
            EXPECT_EQ(c.line_len, line_len) << c.text;
            EXPECT_EQ(c.more, more) << c.text;
        }
    }
}

TEST(GetWord, Cases)
{
    struct Case { const char* text; int pos; int type; int more; const char* word; int next; };
    // The return value says whether text remains after the word, and next is the position just
    // past it. The separator type returns a single separator character. Asking for digits at "OK"
    // gives an empty word and moves next to the end. A bracketed host comes back without its
    // brackets, with next past ']', and blank text gives an empty word and next -1.
    const Case cases[] = {
        {"Host: example", 0, WORD_TYPE_ANY, 1, "Host", 4},
        {"Host: example", 4, WORD_TYPE_SEPARATOR, 1, ":", 5},
        {"Host: example", 5, WORD_TYPE_ANY, 0, "example", 13},
        {"200 OK", 0, WORD_TYPE_DIGITS, 1, "200", 3},
        {"200 OK", 3, WORD_TYPE_DIGITS, 0, "", 6},
        {"[::1]:8554", 0, WORD_TYPE_ANY, 1, "::1", 5},
        {"  \t", 0, WORD_TYPE_ANY, 0, "", -1},
    };
    for (const Case& c : cases) {
        char word[32];
        int next = -1;
        EXPECT_EQ(c.more, get_word(c.text, c.pos, slen(c.text), word, sizeof(word), &next, c.type)) << c.text;
        EXPECT_STREQ(c.word, word) << c.text << " at " << c.pos;
        EXPECT_EQ(c.next, next) << c.text << " at " << c.pos;
    }
}

TEST(GetWord, TooLongWordIsNotCopied)
{
    char word[4];
    int next = -1;
    // A word longer than the buffer is not cut: the output is left empty and next stays -1, though
    // the call still reports more text.
    EXPECT_EQ(1, get_word("abcdef gh", 0, 9, word, sizeof(word), &next, WORD_TYPE_ANY));
    EXPECT_STREQ("", word);
    EXPECT_EQ(-1, next);
}

TEST(GetParam, Cases)
{
    const char* challenge = "realm=\"a, b\", nonce=\"n1\" , qop=auth";
    struct Case { const char* text; const char* name; int found; const char* value; };
    // Pairs may be split by ',', '&' or ';', and names match case-sensitively. A quoted value
    // keeps its commas. Spaces before a value are dropped but trailing ones are kept ("2 "). A
    // name with no '=', or with an empty value, is found with an empty value. An unclosed quote,
    // text after a closing quote, or a word without '=' ends the search, so names after it are not
    // found.
    const Case cases[] = {
        {challenge, "qop", 1, "auth"},
        {challenge, "realm", 1, "a, b"},
        {challenge, "nonce", 1, "n1"},
        {challenge, "Nonce", 0, ""},
        {"m=publish", "m", 1, "publish"},
        {"a=1&m=publish", "m", 1, "publish"},
        {"a=1;b = 2 ;c", "b", 1, "2 "},
        {"a=1;b;c=3", "b", 1, ""},
        {"a=1;c", "c", 1, ""},
        {"a=", "a", 1, ""},
        {"a=\"open", "a", 0, ""},
        {"a=\"open, m=x", "m", 0, ""},
        {"a=\"q\" x, m=1", "m", 0, ""},
        {"a b, m=1", "m", 0, ""},
        {"", "m", 0, ""},
    };
    for (const Case& c : cases) {
        // Starting from "junk" shows that the output is emptied even when the name is not found.
        char value[16] = "junk";
        EXPECT_EQ(c.found, get_param(c.text, slen(c.text), c.name, value, sizeof(value))) << c.text << " / " << c.name;
        EXPECT_STREQ(c.value, value) << c.text << " / " << c.name;
    }
}

TEST(GetParam, ValueIsCutToBuffer)
{
    char value[4];
    // "h265long" is cut to the three characters a four-byte buffer holds.
    EXPECT_EQ(1, get_param("ve=h265long", 11, "ve", value, sizeof(value)));
    EXPECT_STREQ("h26", value);
}

TEST(GetParam, EndsOnLongUnbrokenText)
{
    // A 100000-character run with no separator must end the search without a match; the 5000 short
    // pairs that follow check that the last of many pairs is still reached.
    std::string text(100000, 'x');
    char value[8];
    EXPECT_EQ(0, get_param(text.c_str(), static_cast<int>(text.size()), "m", value, sizeof(value)));
    std::string pairs;
    for (int i = 0; i < 5000; i++)
        pairs += "k=v;";
    pairs += "m=last";
    EXPECT_EQ(1, get_param(pairs.c_str(), static_cast<int>(pairs.size()), "m", value, sizeof(value)));
    EXPECT_STREQ("last", value);
}

TEST(Scanners, SeparatorsAndDigits)
{
    const char separators[] = " \t\r\n,:{}()'\"?<>=;";
    for (size_t i = 0; i < sizeof(separators); i++) // includes the NUL
        EXPECT_EQ(1, is_separator(separators[i])) << static_cast<int>(separators[i]);
    for (char c : std::string("aZ09-_/[]&@%"))
        EXPECT_EQ(0, is_separator(c)) << c;
    EXPECT_EQ(1, is_all_digits("0123"));
    // An empty string counts as all digits; only a null pointer is refused.
    EXPECT_EQ(1, is_all_digits(""));
    EXPECT_EQ(0, is_all_digits("12a"));
    EXPECT_EQ(0, is_all_digits(nullptr));
}

TEST(ByteOrder, ReadWrite)
{
    uint8_t buf[8] = {};
    EXPECT_EQ(2, write_u16_be(buf, 0x1234));
    EXPECT_EQ(4, write_u32_be(buf + 4, 0xDEADBEEF));
    EXPECT_EQ(0x12, buf[0]);
    EXPECT_EQ(0xEF, buf[7]);
    EXPECT_EQ(0x1234, read_u16_be(buf));
    EXPECT_EQ(0xDEADBEEFu, read_u32_be(buf + 4));
    // Reads eight bytes big-endian and keeps the low 32 bits, which are the last four bytes of
    // buf, where 0xDEADBEEF was written.
    EXPECT_EQ(0xDEADBEEFu, read_u64_be_low32(buf));
}

} // namespace
