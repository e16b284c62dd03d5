#include "escape.h"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace {

constexpr char hex_digits[] = "0123456789abcdef";
constexpr char replacement[] = "\xef\xbf\xbd";  // U+FFFD in UTF-8

unsigned char byte(char c) { return static_cast<unsigned char>(c); }

// The first code point that is printable past ASCII: below it lie DEL and
// the C1 controls.
constexpr char32_t first_printable_non_ascii = 0xa0;

void append_hex_byte(std::string &out, unsigned char c) {
    out += "\\x";
    out += hex_digits[c >> 4];
    out += hex_digits[c & 0xf];
}

// A byte the text form writes as it is without looking further.
bool plain_text(char c) { return byte(c) >= 0x20 && byte(c) < 0x7f && c != '\\'; }

// Eight bytes at a time, for the long runs of plain bytes paths are made
// of. Each mask has the high bit of a byte set where the byte may be what
// it looks for: exact as to whether there is one at all, which is all that
// is asked (a word with one is looked at byte by byte).
constexpr uint64_t ones = 0x0101010101010101ULL;
constexpr uint64_t highs = 0x8080808080808080ULL;

uint64_t bytes_equal(uint64_t w, char c) {
    const uint64_t x = w ^ (ones * byte(c));
    return (x - ones) & ~x & highs;
}

// No byte of w is below 0x20, DEL or above, or a backslash.
bool all_plain_text(uint64_t w) {
    const uint64_t below_space = (w - ones * 0x20) & ~w & highs;
    const uint64_t del_or_above = ((w + ones) | w) & highs;
    return (below_space | del_or_above | bytes_equal(w, '\\')) == 0;
}

// The end of the run of bytes from i on for which plain(byte) holds, whole
// words first while all_plain(word) does.
template <bool (*all_plain)(uint64_t), bool (*plain)(char)>
size_t plain_run_end(std::string_view s, size_t i) {
    for (uint64_t w = 0; s.size() - i >= sizeof w; i += sizeof w) {
        memcpy(&w, s.data() + i, sizeof w);
        if (!all_plain(w)) break;
    }
    while (i < s.size() && plain(s[i])) ++i;
    return i;
}

// Escapes the ASCII byte c that plain_text refused.
void append_text_escape(std::string &out, unsigned char c) {
    switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: append_hex_byte(out, c); break;
    }
}

// Writes the character that starts s (its first byte 0x80 or above) for a
// terminal; returns the number of bytes it took.
size_t append_text_non_ascii(std::string &out, std::string_view s) {
    const utf8::Sequence seq = utf8::decode(s);
    if (seq.length != 0 && seq.code >= first_printable_non_ascii) {
        out.append(s.data(), seq.length);
        return seq.length;
    }
    // A C1 control byte by byte; of anything else not well formed, only the
    // first byte, so that what follows it is read afresh.
    const size_t n = seq.length != 0 ? seq.length : 1;
    for (size_t i = 0; i < n; ++i) append_hex_byte(out, byte(s[i]));
    return n;
}

// A byte a JSON string holds as it is without looking further.
bool plain_json(char c) { return byte(c) >= 0x20 && byte(c) < 0x7f && c != '"' && c != '\\'; }

bool all_plain_json(uint64_t w) { return all_plain_text(w) && bytes_equal(w, '"') == 0; }

void append_json_u00(std::string &out, char32_t code) {
    out += "\\u00";
    out += hex_digits[(code >> 4) & 0xf];
    out += hex_digits[code & 0xf];
}

// Escapes the ASCII byte c that plain_json refused.
void append_json_escape(std::string &out, unsigned char c) {
    switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: append_json_u00(out, c); break;
    }
}

}  // namespace

namespace utf8 {

Sequence decode(std::string_view s) {
    constexpr Sequence none{0, 0};
    if (s.empty()) return none;
    const unsigned char lead = byte(s[0]);
    if (lead < 0x80) return {1, lead};
    // The range of the second byte narrows for the leads whose full range
    // would allow overlong forms, surrogates or values above U+10FFFF.
    size_t length = 0;
    char32_t code = 0;
    unsigned char low = 0x80, high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code = lead & 0x0f;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code = lead & 0x07;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return none;
    }
    if (s.size() < length) return none;
    for (size_t i = 1; i < length; ++i) {
        const unsigned char b = byte(s[i]);
        if (b < low || b > high) return none;
        code = code << 6 | (b & 0x3f);
        low = 0x80;
        high = 0xbf;
    }
    return {length, code};
}

}  // namespace utf8

void append_escaped(std::string &out, std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        // The run of bytes that stand as they are, in one piece.
        const size_t run = i;
        i = plain_run_end<all_plain_text, plain_text>(s, i);
        out.append(s.data() + run, i - run);
        if (i == s.size()) return;
        const unsigned char c = byte(s[i]);
        if (c >= 0x80) {
            i += append_text_non_ascii(out, s.substr(i));
        } else {
            append_text_escape(out, c);
            ++i;
        }
    }
}

std::string escaped(std::string_view s) {
    std::string out;
    append_escaped(out, s);
    return out;
}

namespace json {

bool append_string(std::string &out, std::string_view s) {
    bool exact = true;
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        const size_t run = i;
        i = plain_run_end<all_plain_json, plain_json>(s, i);
        out.append(s.data() + run, i - run);
        if (i == s.size()) break;
        const unsigned char c = byte(s[i]);
        if (c < 0x80) {
            append_json_escape(out, c);
            ++i;
            continue;
        }
        const utf8::Sequence seq = utf8::decode(s.substr(i));
        if (seq.length == 0) {
            out += replacement;
            exact = false;
            ++i;
        } else {
            // Well-formed UTF-8 stands as it is, C1 controls included: they
            // are characters to JSON, and a reader gets them back unchanged.
            out.append(s.data() + i, seq.length);
            i += seq.length;
        }
    }
    out += '"';
    return exact;
}

void append_bytes(std::string &out, std::string_view s) {
    out += '[';
    for (size_t i = 0; i < s.size(); ++i) {
        if (i != 0) out += ',';
        char buf[4];
        const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(byte(s[i])));
        out.append(buf, r.ptr);
    }
    out += ']';
}

}  // namespace json
