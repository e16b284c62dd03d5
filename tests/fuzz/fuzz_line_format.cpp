// Fuzz target of --format's line: whatever the format and the names, a
// format that is refused names a piece of it that begins with "%", and the
// names cannot change the shape of the line: the control bytes of the line
// (its newlines, NULs, escapes to a terminal) are the same whatever the
// names hold, for every name is escaped.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "line_format.h"
#include "trawlet.h"

namespace {

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "property broken: %s\n", what);
    abort();
}

// The control bytes of s, in order.
std::string controls(std::string_view s) {
    std::string out;
    for (const char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) out += c;
    return out;
}

std::string line(const LineFormat &f, const std::string &name, uint32_t kind) {
    FileMonitorEvent ev{};
    ev.type = FSE_RENAME;
    ev.kind = kind;
    ev.file = name.c_str();
    ev.newfile = name.c_str();
    ev.proc = name.c_str();
    std::string out;
    f.append(out, &ev, nullptr);
    return out;
}

}  // namespace

// The input: one byte, the format's length; the format; the rest, the name.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const size_t format_size = std::min<size_t>(data[0], size - 1);
    const std::string format(reinterpret_cast<const char *>(data) + 1, format_size);
    const std::string name(reinterpret_cast<const char *>(data) + 1 + format_size, size - 1 - format_size);
    LineFormat f;
    std::string bad;
    if (!f.parse(format, bad)) {
        if (bad.empty() || bad[0] != '%' || format.find(bad) == std::string::npos)
            fail("refusal names no directive");
        return 0;
    }
    const uint32_t kind =
        name.empty() ? 0 : static_cast<uint32_t>(static_cast<unsigned char>(name[0])) * 0x01010101U;
    if (controls(line(f, name, kind)) != controls(line(f, "x", kind)))
        fail("a name changed the line's controls");
    return 0;
}
