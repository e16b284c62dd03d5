// Fuzz target of the fanotify record parser: any bytes, read as a buffer of
// records the way the read loop walks it. Every view a parsed record holds
// lies inside the record's own bytes, names hold no NUL, and the split of its
// mask into event types never fails.
#include <sys/fanotify.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "backend/fanotify/fanotify_record.h"
#include "backend/fanotify/fanotify_split.h"

namespace {

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "property broken: %s\n", what);
    abort();
}

void check_inside(std::string_view v, const unsigned char *p, size_t len, const char *what) {
    if (v.empty()) return;
    const auto *b = reinterpret_cast<const unsigned char *>(v.data());
    if (b < p || b + v.size() > p + len) fail(what);
}

void check_name(std::string_view v, const char *what) {
    if (v.find('\0') != std::string_view::npos) fail(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A copy of exactly the input's size, so that a read past it is caught.
    std::vector<unsigned char> buf(data, data + size);
    for (size_t off = 0; size - off >= FAN_EVENT_METADATA_LEN;) {
        fanotify_event_metadata md{};
        memcpy(&md, buf.data() + off, sizeof md);
        if (md.event_len < FAN_EVENT_METADATA_LEN || md.event_len > size - off) break;
        FanRecord r;
        if (parse_fan_record(buf.data() + off, size - off, r)) {
            const unsigned char *p = buf.data() + off;
            check_inside(r.dir, p, md.event_len, "dir outside the record");
            check_inside(r.name, p, md.event_len, "name outside the record");
            check_inside(r.new_dir, p, md.event_len, "new_dir outside the record");
            check_inside(r.new_name, p, md.event_len, "new_name outside the record");
            check_inside(r.child, p, md.event_len, "child outside the record");
            check_name(r.name, "NUL in name");
            check_name(r.new_name, "NUL in new_name");
            if (r.mask != md.mask) fail("mask not the metadata's");
            for (const bool relinked : {false, true}) (void)split_record(r.mask, relinked);
        }
        off += md.event_len;
    }
    return 0;
}
