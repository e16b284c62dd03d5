#include "backend/fanotify/fanotify_record.h"

#include <sys/fanotify.h>

#include <cstddef>
#include <cstring>

#include "backend/fanotify/fanotify_paths.h"

namespace {

// The bytes of an info record before its handle key (the filesystem id and
// the file handle): the header.
constexpr size_t fid_fixed = offsetof(fanotify_event_info_fid, fsid);

bool is_named(uint8_t info_type) {
    return info_type == FAN_EVENT_INFO_TYPE_DFID_NAME || info_type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME ||
           info_type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME;
}

bool is_handle_info(uint8_t info_type) {
    return is_named(info_type) || info_type == FAN_EVENT_INFO_TYPE_DFID ||
           info_type == FAN_EVENT_INFO_TYPE_FID;
}

// Takes in the info record body of len bytes (its header included) whose
// header says info_type.
void take_info(const unsigned char *body, size_t len, uint8_t info_type, FanRecord &out) {
    if (!is_handle_info(info_type) || len < fid_fixed) return;
    const std::string_view key = handle_key(body + fid_fixed, len - fid_fixed);
    if (key.empty()) return;
    std::string_view name;
    if (is_named(info_type)) {
        // The name follows the handle; the kernel ends it with a NUL, but
        // nothing past the record is read when it does not.
        const char *n = key.data() + key.size();
        const size_t room = static_cast<size_t>(reinterpret_cast<const char *>(body) + len - n);
        name = std::string_view(n, strnlen(n, room));
    }
    switch (info_type) {
        case FAN_EVENT_INFO_TYPE_DFID_NAME:
        case FAN_EVENT_INFO_TYPE_DFID:
        case FAN_EVENT_INFO_TYPE_OLD_DFID_NAME:
            out.dir = key;
            out.name = name;
            break;
        case FAN_EVENT_INFO_TYPE_NEW_DFID_NAME:
            out.new_dir = key;
            out.new_name = name;
            break;
        default:
            out.child = key;
            memcpy(&out.child_fsid, body + offsetof(fanotify_event_info_fid, fsid), sizeof out.child_fsid);
            break;
    }
}

}  // namespace

bool parse_fan_record(const unsigned char *p, size_t avail, FanRecord &out) {
    fanotify_event_metadata md{};
    if (avail < sizeof md) return false;
    memcpy(&md, p, sizeof md);
    if (md.event_len < FAN_EVENT_METADATA_LEN || md.event_len > avail ||
        md.metadata_len < FAN_EVENT_METADATA_LEN || md.metadata_len > md.event_len)
        return false;
    out = FanRecord{};
    out.mask = md.mask;
    out.pid = md.pid;
    for (size_t off = md.metadata_len; md.event_len - off >= sizeof(fanotify_event_info_header);) {
        fanotify_event_info_header h{};
        memcpy(&h, p + off, sizeof h);
        if (h.len < sizeof h || h.len > md.event_len - off) return false;
        take_info(p + off, h.len, h.info_type, out);
        off += h.len;
    }
    return true;
}
