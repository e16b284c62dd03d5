// Fuzz target of the JSON report: one event formatted by the real report
// writer into a memory stream. For any names, the object is strict JSON,
// holds no raw control byte, is well-formed UTF-8, and "filename", "proc", "event"
// and "newfile" (or "oldfile", for a move in) give back their exact bytes,
// from the "_raw" member that follows the string where the string had to
// replace some; "moved" and "place_known" appear exactly when they apply.
//
// The input: one byte of flags (output mode, separator, and which numeric
// members are known), then file, proc, event and newfile, each ended by a
// NUL byte; texts that the input does not reach stay null. The input's size
// gives the direction of the rename and whether its place is known.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend.h"
#include "json_reader.h"
#include "trawlet.h"
#include "utf8_check.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &out) {
    fprintf(stderr, "property broken: %s\noutput: %s\n", what, out.c_str());
    abort();
}

struct Input {
    bool stream, first;
    FileMonitorEvent ev{};
    std::optional<std::string> texts[4];  // file, proc, event, newfile
};

const char *const keys[4] = {"filename", "proc", "event", "newfile"};

Input read_input(const uint8_t *data, size_t size) {
    Input in;
    const uint8_t flags = size > 0 ? data[0] : 0;
    in.stream = (flags & 1) != 0;
    in.first = (flags & 2) != 0;
    // Extreme values, so that every number format meets its widest case.
    if (flags & 4) in.ev.pid = INT32_MIN;
    if (flags & 8) in.ev.uid = INT32_MAX, in.ev.gid = -1;
    if (flags & 16) in.ev.inode = UINT32_MAX, in.ev.dev_major = INT32_MIN, in.ev.dev_minor = INT32_MAX;
    if (flags & 32) in.ev.tstamp = UINT64_MAX;
    if (flags & 64) in.ev.mode = INT32_MAX;
    if (flags & 128) in.ev.ppid = -1;
    in.ev.type = FSE_RENAME;
    in.ev.moved = static_cast<int8_t>(size % 3);  // FSE_MOVED_WITHIN, _OUT or _IN
    in.ev.place_unknown = size / 3 % 2 != 0;
    const std::string_view rest =
        size > 0 ? std::string_view(reinterpret_cast<const char *>(data) + 1, size - 1) : std::string_view();
    size_t at = 0;
    for (auto &t : in.texts) {
        if (at > rest.size()) break;
        const size_t end = rest.find('\0', at);
        t = std::string(rest.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        at = end == std::string_view::npos ? rest.size() + 1 : end + 1;
    }
    if (!in.texts[0]) in.texts[0] = "";  // the sink never gets a null file
    return in;
}

std::string format(const Input &in, FileMonitorEvent ev) {
    ev.file = in.texts[0]->c_str();
    const char **fields[3] = {&ev.proc, &ev.event, &ev.newfile};
    for (int k = 0; k < 3; ++k) *fields[k] = in.texts[k + 1] ? in.texts[k + 1]->c_str() : nullptr;
    FileMonitor fm{};
    fm.jsonStream = in.stream;
    fm.json = !in.stream;
    firstnode = in.first;
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    if (out == nullptr) abort();
    write_report(out, &fm, &ev);
    fclose(out);
    std::string s(buf, len);
    free(buf);
    return s;
}

// The object of the output, without its framing: a separator before it in
// array mode after the first object, a newline after it in stream mode.
std::string_view object_text(const Input &in, const std::string &out) {
    std::string_view s = out;
    if (in.stream) {
        if (s.empty() || s.back() != '\n') fail("no newline after the object", out);
        s.remove_suffix(1);
    } else if (!in.first) {
        if (s.empty() || s.front() != ',') fail("no separator before the object", out);
        s.remove_prefix(1);
    }
    return s;
}

const tst::JsonValue *member(const tst::JsonValue &o, std::string_view key, size_t &index) {
    for (size_t i = 0; i < o.keys.size(); ++i)
        if (o.keys[i] == key) {
            index = i;
            return &o.items[i];
        }
    return nullptr;
}

// The bytes the member key stands for, checked against its _raw member.
void check_text(const tst::JsonValue &o, const char *key, const std::string &want, const std::string &out) {
    size_t at = 0, raw_at = 0;
    const tst::JsonValue *s = member(o, key, at);
    if (s == nullptr || s->kind != tst::JsonValue::Kind::string) fail("a text member is missing", out);
    const tst::JsonValue *raw = member(o, std::string(key) + "_raw", raw_at);
    if (raw == nullptr) {
        if (s->text != want) fail("a string does not give back its bytes", out);
        return;
    }
    if (raw_at != at + 1) fail("a raw member does not follow its string", out);
    if (check::is_utf8(want)) fail("a raw member for well-formed UTF-8", out);
    if (raw->kind != tst::JsonValue::Kind::array) fail("a raw member is not an array", out);
    std::string bytes;
    for (const auto &b : raw->items) {
        if (b.kind != tst::JsonValue::Kind::number || b.text.size() > 3 ||
            b.text.find_first_not_of("0123456789") != std::string::npos)
            fail("a raw member holds something else than a byte", out);
        const int v = std::stoi(b.text);
        if (v > 255) fail("a raw member holds something else than a byte", out);
        bytes += static_cast<char>(v);
    }
    if (bytes != want) fail("a raw member does not give back the bytes", out);
}

void check_members(const Input &in, const tst::JsonValue &o, const std::string &out) {
    if (o.kind != tst::JsonValue::Kind::object || o.keys.empty()) fail("not an object", out);
    if (o.keys.front() != "filename" || o.keys.back() != "type")
        fail("filename is not first or type not last", out);
    for (size_t i = 0; i < o.keys.size(); ++i)
        for (size_t j = i + 1; j < o.keys.size(); ++j)
            if (o.keys[i] == o.keys[j]) fail("a repeated member", out);
    const bool in_moved = in.ev.moved == FSE_MOVED_IN;
    for (int k = 0; k < 4; ++k) {
        // The sink leaves out texts that are null or empty, but always has a filename.
        const bool expected = k == 0 || (in.texts[k] && !in.texts[k]->empty());
        // The other path of a move in is where it came from.
        const char *key = k == 3 && in_moved ? "oldfile" : keys[k];
        const char *other = k == 3 ? (in_moved ? "newfile" : "oldfile") : nullptr;
        size_t at = 0;
        if (other != nullptr && member(o, other, at) != nullptr)
            fail("the other path under the wrong name", out);
        if (!expected) {
            if (member(o, key, at) != nullptr) fail("a member that should be absent", out);
            continue;
        }
        check_text(o, key, *in.texts[k], out);
    }
    const char *moved = in.ev.moved == FSE_MOVED_OUT ? "out" : in_moved ? "in" : nullptr;
    size_t at = 0;
    const tst::JsonValue *m = member(o, "moved", at);
    if ((m != nullptr) != (moved != nullptr) || (m != nullptr && m->text != moved))
        fail("\"moved\" does not tell the direction", out);
    const tst::JsonValue *p = member(o, "place_known", at);
    if ((p != nullptr) != in.ev.place_unknown || (p != nullptr && p->kind != tst::JsonValue::Kind::boolean))
        fail("\"place_known\" does not tell the mark", out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const Input in = read_input(data, size);
    const std::string out = format(in, in.ev);
    const std::string_view object = object_text(in, out);
    for (const char ch : object) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) fail("a raw control byte", out);
    }
    const auto points = check::code_points(object);
    if (!points) fail("not well-formed UTF-8", out);
    tst::JsonValue v;
    if (!tst::read_json(object, v).empty()) fail("not strict JSON", out);
    check_members(in, v, out);
    if (!in.stream && firstnode) fail("firstnode still set after an object", out);
    return 0;
}
