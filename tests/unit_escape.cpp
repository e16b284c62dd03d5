// The encoders of outside names: the UTF-8 decoder, JSON strings (with the
// raw bytes where the string cannot hold them) and the terminal escaping.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "escape.h"
#include "frontend.h"
#include "report_capture.h"
#include "trawlet.h"

namespace {

// U+FFFD, the replacement character, in UTF-8.
#define FFFD "\xef\xbf\xbd"

// Makes bytes that are not printable readable in failure messages.
std::string shown(const std::string &s) { return testing::PrintToString(s); }

// ---------------------------------------------------------------- decoder

TEST(Utf8Decode, LengthAndCodePoint) {
    // A length of 0 stands for no character at the start of the input, whether it is empty or
    // malformed. The code is then not compared.
    struct Case {
        std::string in;
        size_t length;
        char32_t code;
    };
    // The well-formed rows sit at the edges of each length: 0x80 and 0x7ff, 0x800 and 0xffff,
    // 0x10000 and 0x10ffff, and 0xd7ff and 0xe000 on both sides of the surrogates. For c3 a9 the
    // code is 3 * 64 + 0x29 = 0xe9. The refused rows lie just outside: e0 9f bf would be 0x7ff in
    // a byte too many, ed a0 80 the surrogate 0xd800, and f4 90 80 80 would be 0x110000.
    const Case cases[] = {
        {"", 0, 0},
        {std::string(1, '\0'), 1, 0},
        {"A", 1, 0x41},
        {"\x7f", 1, 0x7f},
        {"\xc2\x80", 2, 0x80},
        {"\xc3\xa9xyz", 2, 0xe9},  // only the first character
        {"\xdf\xbf", 2, 0x7ff},
        {"\xe0\xa0\x80", 3, 0x800},
        {"\xed\x9f\xbf", 3, 0xd7ff},
        {"\xee\x80\x80", 3, 0xe000},
        {"\xef\xbf\xbf", 3, 0xffff},
        {"\xf0\x90\x80\x80", 4, 0x10000},
        {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},
        {"\x80", 0, 0},
        {"\xc0\x80", 0, 0},
        {"\xe0\x9f\xbf", 0, 0},
        {"\xed\xa0\x80", 0, 0},
        {"\xf0\x8f\xbf\xbf", 0, 0},
        {"\xf4\x90\x80\x80", 0, 0},
        {"\xe2\x82", 0, 0},
        {"\xe2\x82\x41", 0, 0},
    };
    for (const auto &c : cases) {
        // The NUL row is a std::string of length 1, so the decoder can tell it from empty input:
        // length 1 against length 0.
        const utf8::Sequence s = utf8::decode(c.in);
        EXPECT_EQ(s.length, c.length) << shown(c.in);
        if (c.length != 0) {
            EXPECT_EQ(static_cast<unsigned>(s.code), static_cast<unsigned>(c.code)) << shown(c.in);
        }
    }
}

// ---------------------------------------------------------------- JSON

// The object write_report makes of a creation of file, in stream mode.
std::string json_object(const char *file) {
    // What is not set stays zero: no owner is known, so the object has no uid or gid, and its
    // pid_from is "none". The name is a C string and ends at its first NUL, which is why NUL bytes
    // are tested on the encoder itself.
    FileMonitor fm{};
    fm.jsonStream = true;
    FileMonitorEvent ev{};
    ev.file = file;
    ev.type = FSE_CREATE_FILE;
    return tst::report_of(fm, ev);
}

// The member holds the quoted string and, where bytes were replaced, the filename_raw array after
// it. check_json puts the members that stay the same around it.
struct JsonCase {
    const char *what;
    const char *in;
    const char *member;  // what follows "filename": up to the comma before "type"
};

// Takes a range so that tables of different lengths share one check. A case that fails does not
// stop the ones after it.
void check_json(const JsonCase *begin, const JsonCase *end) {
    for (const JsonCase *c = begin; c != end; ++c)
        EXPECT_EQ(json_object(c->in), std::string("{\"filename\":") + c->member +
                                          ",\"pid_from\":\"none\",\"type\":\"FSE_CREATE_FILE\"}\n")
            << c->what << ": " << shown(c->in);
}

TEST(JsonString, AsciiQuotesAndBackslashes) {
    // Each quote and backslash gets a backslash of its own, whatever stands next to it: the four
    // bytes of the row with both become eight. The slash is left alone. In the last row the name
    // tries to end its string and add a second "type", and stays one string.
    const JsonCase cases[] = {
        {"empty", "", "\"\""},
        {"plain", "/data/notes.txt", "\"/data/notes.txt\""},
        {"printable ends", " ~/!#$%&'()*+,-.:;<=>?@[]^_`{|}", "\" ~/!#$%&'()*+,-.:;<=>?@[]^_`{|}\""},
        {"quote", "a\"b", "\"a\\\"b\""},
        {"backslash", "a\\b", "\"a\\\\b\""},
        {"escape-looking text", "\\u0041\\n", "\"\\\\u0041\\\\n\""},
        {"quotes and backslashes in a row", "\"\\\\\"", "\"\\\"\\\\\\\\\\\"\""},
        {"a name closing the string", "x\",\"type\":\"FSE_DELETE", "\"x\\\",\\\"type\\\":\\\"FSE_DELETE\""},
    };
    check_json(std::begin(cases), std::end(cases));
}

// JSON demands escapes below 0x20 but not for DEL, which is escaped here all the same. Five bytes
// have the short forms \b, \t, \n, \f and \r, and the others get four hex digits.
TEST(JsonString, EveryControlByteAndDel) {
    struct Case {
        char byte;
        const char *escape;
    };
    const Case cases[] = {
        {'\x01', "\\u0001"}, {'\x02', "\\u0002"}, {'\x03', "\\u0003"}, {'\x04', "\\u0004"},
        {'\x05', "\\u0005"}, {'\x06', "\\u0006"}, {'\x07', "\\u0007"}, {'\x08', "\\b"},
        {'\x09', "\\t"},     {'\x0a', "\\n"},     {'\x0b', "\\u000b"}, {'\x0c', "\\f"},
        {'\x0d', "\\r"},     {'\x0e', "\\u000e"}, {'\x0f', "\\u000f"}, {'\x10', "\\u0010"},
        {'\x11', "\\u0011"}, {'\x12', "\\u0012"}, {'\x13', "\\u0013"}, {'\x14', "\\u0014"},
        {'\x15', "\\u0015"}, {'\x16', "\\u0016"}, {'\x17', "\\u0017"}, {'\x18', "\\u0018"},
        {'\x19', "\\u0019"}, {'\x1a', "\\u001a"}, {'\x1b', "\\u001b"}, {'\x1c', "\\u001c"},
        {'\x1d', "\\u001d"}, {'\x1e', "\\u001e"}, {'\x1f', "\\u001f"}, {'\x7f', "\\u007f"},
    };
    for (const auto &c : cases) {
        // Put together from pieces because in a literal like "\x01b" the b would be read as a
        // third hex digit.
        const std::string in = std::string("a") + c.byte + "b";
        EXPECT_EQ(json_object(in.c_str()), std::string("{\"filename\":\"a") + c.escape +
                                               "b\",\"pid_from\":\"none\",\"type\":\"FSE_CREATE_FILE\"}\n")
            << static_cast<int>(c.byte);
    }
}

TEST(JsonString, WellFormedUtf8AsItIs) {
    // No row expects a filename_raw, not even the one with U+FFFD in the name itself: the array
    // depends on whether a byte was replaced, and not on the character being in the output.
    const JsonCase cases[] = {
        {"2 bytes", "r\xc3\xa9sum\xc3\xa9.txt", "\"r\xc3\xa9sum\xc3\xa9.txt\""},
        {"2 bytes, first printable", "\xc2\xa0", "\"\xc2\xa0\""},
        {"2 bytes, last", "\xdf\xbf", "\"\xdf\xbf\""},
        {"3 bytes, first", "\xe0\xa0\x80", "\"\xe0\xa0\x80\""},
        {"3 bytes", "\xe6\x96\x87\xe4\xbb\xb6", "\"\xe6\x96\x87\xe4\xbb\xb6\""},
        {"3 bytes, around the surrogates", "\xed\x9f\xbf\xee\x80\x80", "\"\xed\x9f\xbf\xee\x80\x80\""},
        {"3 bytes, last", "\xef\xbf\xbf", "\"\xef\xbf\xbf\""},
        {"U+FFFD itself is not a loss", FFFD, "\"" FFFD "\""},
        {"4 bytes, first", "\xf0\x90\x80\x80", "\"\xf0\x90\x80\x80\""},
        {"4 bytes", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        {"U+10FFFF", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
        // C1 controls are well-formed UTF-8: copied as they are.
        {"C1, first", "\xc2\x80", "\"\xc2\x80\""},
        {"C1, CSI",
         "a\xc2\x9b"
         "31mb",
         "\"a\xc2\x9b"
         "31mb\""},
        {"C1, last", "\xc2\x9f", "\"\xc2\x9f\""},
    };
    check_json(std::begin(cases), std::end(cases));
}

TEST(JsonString, MalformedUtf8ByteByByteWithTheRawBytes) {
    // Each bad byte gets its own U+FFFD, and decoding goes on at the next byte. So c3 c3 a9 gives
    // one replacement and then the whole character c3 a9, and e2 82 z gives two and the z.
    // filename_raw lists the complete name in decimal, good bytes included, as in [195,195,169],
    // so that the name can be rebuilt from it alone.
    const JsonCase cases[] = {
        {"stray continuation", "a\x80z", "\"a" FFFD "z\",\"filename_raw\":[97,128,122]"},
        {"stray continuations", "\xbf\xbf", "\"" FFFD FFFD "\",\"filename_raw\":[191,191]"},
        {"2 bytes truncated at the end", "a\xc3", "\"a" FFFD "\",\"filename_raw\":[97,195]"},
        {"3 bytes truncated at the end", "a\xe2\x82", "\"a" FFFD FFFD "\",\"filename_raw\":[97,226,130]"},
        {"4 bytes truncated at the end", "\xf0\x9f\x98",
         "\"" FFFD FFFD FFFD "\",\"filename_raw\":[240,159,152]"},
        {"truncated, then ASCII", "\xc3z", "\"" FFFD "z\",\"filename_raw\":[195,122]"},
        {"truncated twice, then ASCII", "\xe2\x82z", "\"" FFFD FFFD "z\",\"filename_raw\":[226,130,122]"},
        {"truncated, then a character", "\xc3\xc3\xa9",
         "\"" FFFD "\xc3\xa9\",\"filename_raw\":[195,195,169]"},
        {"overlong 2 bytes", "\xc0\xaf", "\"" FFFD FFFD "\",\"filename_raw\":[192,175]"},
        {"overlong 2 bytes, C1", "\xc1\xbf", "\"" FFFD FFFD "\",\"filename_raw\":[193,191]"},
        {"overlong 3 bytes", "\xe0\x80\xaf", "\"" FFFD FFFD FFFD "\",\"filename_raw\":[224,128,175]"},
        {"overlong 3 bytes, last", "\xe0\x9f\xbf", "\"" FFFD FFFD FFFD "\",\"filename_raw\":[224,159,191]"},
        {"overlong 4 bytes", "\xf0\x80\x80\xaf",
         "\"" FFFD FFFD FFFD FFFD "\",\"filename_raw\":[240,128,128,175]"},
        {"overlong 4 bytes, last", "\xf0\x8f\xbf\xbf",
         "\"" FFFD FFFD FFFD FFFD "\",\"filename_raw\":[240,143,191,191]"},
        {"surrogate, first", "\xed\xa0\x80", "\"" FFFD FFFD FFFD "\",\"filename_raw\":[237,160,128]"},
        {"surrogate, last", "\xed\xbf\xbf", "\"" FFFD FFFD FFFD "\",\"filename_raw\":[237,191,191]"},
        {"above U+10FFFF", "\xf4\x90\x80\x80",
         "\"" FFFD FFFD FFFD FFFD "\",\"filename_raw\":[244,144,128,128]"},
        {"F5", "\xf5\x80\x80\x80", "\"" FFFD FFFD FFFD FFFD "\",\"filename_raw\":[245,128,128,128]"},
        {"F7, the largest 4-byte form", "\xf7\xbf\xbf\xbf",
         "\"" FFFD FFFD FFFD FFFD "\",\"filename_raw\":[247,191,191,191]"},
        {"F8 to FF", "\xf8\xfb\xfc\xfd\xfe\xff",
         "\"" FFFD FFFD FFFD FFFD FFFD FFFD "\",\"filename_raw\":[248,251,252,253,254,255]"},
        {"lone C0 and C1", "\xc0z\xc1", "\"" FFFD "z" FFFD "\",\"filename_raw\":[192,122,193]"},
        {"escapes and malformed bytes together", "/t\"\n\xff",
         "\"/t\\\"\\n" FFFD "\",\"filename_raw\":[47,116,34,10,255]"},
    };
    check_json(std::begin(cases), std::end(cases));
}

// Names come in as C strings, but the encoder takes any bytes.
TEST(JsonString, NulByteAndResult) {
    std::string out;
    // The result is true when the string holds the input exactly and false when a byte was
    // replaced. The length of 3 is given because the view would otherwise end at the NUL.
    EXPECT_TRUE(json::append_string(out, std::string_view("a\0b", 3)));
    EXPECT_EQ(out, "\"a\\u0000b\"");
    // Text already in the output has to stay in front of what is appended.
    std::string after = "x";
    EXPECT_FALSE(json::append_string(after, "\xff"));
    EXPECT_EQ(after, "x\"" FFFD "\"");
    out.clear();
    json::append_bytes(out, "");
    EXPECT_EQ(out, "[]");
    // The output is not cleared before this call, so the empty array of the call before stays in
    // front.
    json::append_bytes(out, std::string_view("\0\x7f\x80", 3));
    EXPECT_EQ(out, "[][0,127,128]");
}

// ---------------------------------------------------------------- text

TEST(TextEscape, C1AndMalformedBytesAsHex) {
    struct Case {
        const char *what;
        const char *in;
        const char *out;
    };
    // Backslashes are doubled, so a name that spells out \x01 cannot pass for an escaped byte. C1
    // controls are well-formed UTF-8 but can steer a terminal, so both of their bytes become hex
    // here, while JSON copies them: c2 9f is escaped and c2 a0, the next character, is not. In the
    // last row the newline and the tabs become text, and the name cannot start a line of its own.
    const Case cases[] = {
        {"ASCII escapes", "a\\b\t\n\r\x01\x1b[m\x7f", "a\\\\b\\t\\n\\r\\x01\\x1b[m\\x7f"},
        {"quote as it is", "\"q\"", "\"q\""},
        {"C1, first", "\xc2\x80", "\\xc2\\x80"},
        {"C1, CSI",
         "a\xc2\x9b"
         "31mb",
         "a\\xc2\\x9b31mb"},
        {"C1, last", "\xc2\x9f", "\\xc2\\x9f"},
        {"first printable after C1", "\xc2\xa0", "\xc2\xa0"},
        {"well-formed UTF-8",
         "r\xc3\xa9sum\xc3\xa9 \xe6\x96\x87\xe4\xbb\xb6 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
         "r\xc3\xa9sum\xc3\xa9 \xe6\x96\x87\xe4\xbb\xb6 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
        {"stray continuation", "a\x80z", "a\\x80z"},
        {"truncated at the end", "a\xe2\x82", "a\\xe2\\x82"},
        {"truncated, then ASCII", "\xc3z", "\\xc3z"},
        {"truncated, then a character", "\xc3\xc3\xa9", "\\xc3\xc3\xa9"},
        {"overlong", "\xc0\xaf\xe0\x80\xaf\xf0\x80\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf\\xf0\\x80\\x80\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"F5 to FF", "\xf5\xfe\xff", "\\xf5\\xfe\\xff"},
        {"a forged line", "x\nFSE_DELETE\t0\t\"\"\t/etc/passwd", "x\\nFSE_DELETE\\t0\\t\"\"\\t/etc/passwd"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(escaped(c.in), c.out) << c.what;
        // The appending form must give the same text as escaped() and keep what was in the string.
        std::string appended = "kept";
        append_escaped(appended, c.in);
        EXPECT_EQ(appended, std::string("kept") + c.out) << c.what;
    }
    EXPECT_EQ(escaped(std::string_view("a\0b", 3)), "a\\x00b");
}

// plain with the byte at at replaced by one, escaped in both forms: as the
// plain bytes around it and the byte escaped on its own.
void expect_escaped_alone(const std::string &plain, size_t at, const std::string &one) {
    std::string json_one;
    // The encoder's own answer for the single byte is what the whole path is measured against, in
    // its result as well as its text.
    const bool json_exact = json::append_string(json_one, one);
    json_one = json_one.substr(1, json_one.size() - 2);
    std::string in = plain;
    in[at] = one[0];
    // The parts around the byte are expected unchanged, so plain must hold nothing that either
    // form escapes. It must be ASCII too: a continuation byte after the place could join a lead
    // byte put there into a character.
    const std::string head = plain.substr(0, at), tail = plain.substr(at + 1);
    EXPECT_EQ(escaped(in), head + escaped(one) + tail);
    std::string json;
    EXPECT_EQ(json::append_string(json, in), json_exact);
    EXPECT_EQ(json, "\"" + head + json_one + tail + "\"");
}

// Long runs of plain bytes are scanned a word at a time: every byte value,
// at every place of a path longer than a few words, is escaped as it is on
// its own, in the text form and in JSON strings.
TEST(TextEscape, AnyByteAnywhereInALongPath) {
    // 26 bytes, which is three words of 8 and 2 bytes over, so the byte lands at each place in a
    // word and in the rest after the last whole one.
    const std::string plain = "/srv/data/some/long/path/x";
    for (int b = 0; b < 256; ++b) {
        for (size_t at = 0; at < plain.size(); ++at) {
            // The checks are in a helper, whose failures would not say which byte and place they
            // came from.
            SCOPED_TRACE("byte " + std::to_string(b) + " at " + std::to_string(at));
            expect_escaped_alone(plain, at, std::string(1, static_cast<char>(b)));
        }
    }
}

}  // namespace
