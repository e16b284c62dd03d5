// Fuzz target of the text escaping: for any bytes, the escaped form is
// terminal-safe (no byte below 0x20, no DEL, no C1 control, so no newline
// either), well-formed UTF-8, and gives back the bytes when unescaped.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "escape.h"
#include "utf8_check.h"

namespace {

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "property broken: %s\n", what);
    abort();
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The bytes an escaped text stands for; nothing when it holds a backslash
// that starts no escape of the text form.
std::optional<std::string> unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        if (++i == s.size()) return std::nullopt;
        switch (s[i]) {
            case '\\': out += '\\'; break;
            case 't': out += '\t'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 'x': {
                if (s.size() - i < 3) return std::nullopt;
                const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
                if (hi < 0 || lo < 0) return std::nullopt;
                out += static_cast<char>(hi << 4 | lo);
                i += 2;
                break;
            }
            default: return std::nullopt;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view in(reinterpret_cast<const char *>(data), size);
    const std::string out = escaped(in);

    for (const char ch : out) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) fail("a control byte is left");
    }
    const auto points = check::code_points(out);
    if (!points) fail("not well-formed UTF-8");
    for (const char32_t cp : *points)
        if (cp >= 0x80 && cp <= 0x9f) fail("a C1 control is left");
    const auto back = unescape(out);
    if (!back || *back != in) fail("does not give back the input");

    std::string appended = "\\";
    append_escaped(appended, in);
    if (appended.compare(1, std::string::npos, out) != 0 || appended[0] != '\\')
        fail("append_escaped differs from escaped");
    return 0;
}
