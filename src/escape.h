// Writing names that come from outside (file paths, process names) so that
// no byte of them can break the output: escaped for a terminal in the text
// report and in messages, encoded losslessly as JSON strings in the JSON
// reports. Both read the bytes with one UTF-8 decoder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utf8 {

// The well-formed UTF-8 sequence at the start of a text: its length in bytes
// (1 to 4) and the code point it encodes. length is 0 when the text does not
// start with one: it is empty, starts with a stray continuation byte, a byte
// that never occurs (C0, C1, F5 to FF), an overlong form, an encoded
// surrogate (U+D800 to U+DFFF), a value above U+10FFFF, or a sequence cut
// short.
struct Sequence {
    size_t length;
    char32_t code;
};
Sequence decode(std::string_view s);

}  // namespace utf8

// Appends s to out for a terminal, so that it always stays on its line and
// sends no control to it: the backslash as "\\", tab, line feed and carriage
// return as "\t", "\n", "\r", every other byte below 0x20, DEL, each byte of
// a C1 control (U+0080 to U+009F) and each byte that is not part of
// well-formed UTF-8 as "\xHH" (lower-case hex). Well-formed printable UTF-8
// stays as it is.
void append_escaped(std::string &out, std::string_view s);
// s escaped as append_escaped does: for names in messages on standard error.
std::string escaped(std::string_view s);

namespace json {

// Appends s as a JSON string, quotes included: '"' and '\' escaped with a
// backslash, the control bytes with a short escape (\b \f \n \r \t) or as
// \u00XX (lower-case hex), DEL and the C1 controls as \u007f and \u0080 to
// \u009f, other well-formed UTF-8 as it is. Each byte that is not part of
// well-formed UTF-8 becomes U+FFFD. Returns false when that happened, that
// is when the string does not give back the bytes of s.
bool append_string(std::string &out, std::string_view s);
// Appends the bytes of s as a JSON array of numbers: "[47,97]".
void append_bytes(std::string &out, std::string_view s);

}  // namespace json
