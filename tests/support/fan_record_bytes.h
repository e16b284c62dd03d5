// fanotify records made by hand, byte for byte as the kernel lays them out,
// for tests of what takes them apart.
#pragma once

#include <sys/fanotify.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace fan_bytes {

using Bytes = std::vector<unsigned char>;

constexpr int handle_type = 0x4d;
constexpr uint64_t fsid = 0x1122334455667788;

// The bytes of a plain value, as they lie in memory.
template <typename T>
requires std::is_trivially_copyable_v<T>
void put(Bytes &b, T v) {
    const size_t at = b.size();
    b.resize(at + sizeof v);
    memcpy(b.data() + at, &v, sizeof v);
}

inline void put_str(Bytes &b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

inline bool is_named(uint8_t type) {
    return type == FAN_EVENT_INFO_TYPE_DFID_NAME || type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME ||
           type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME;
}

// One info record as the kernel lays it out: the header, the filesystem id,
// a struct file_handle, for the named kinds the entry name and its NUL, and
// NULs up to a multiple of 4 bytes.
struct Info {
    uint8_t type = FAN_EVENT_INFO_TYPE_FID;
    std::string handle{};                    // f_handle
    std::string name{};                      // of the named kinds
    bool nul = true;                         // false: the name, then nothing (no padding either)
    size_t extra = 0;                        // 'x' bytes of room at the end
    std::optional<uint32_t> handle_bytes{};  // what the handle says, when not its size
    std::optional<uint16_t> len{};           // what the header says, when not the record's size
};

// An info record given byte for byte: a header saying type and len, then body.
struct RawInfo {
    uint8_t type;
    uint16_t len;
    Bytes body;
};

inline Bytes info_bytes(const Info &i) {
    Bytes b;
    put(b, fanotify_event_info_header{i.type, 0, 0});
    put(b, fsid);
    put(b, i.handle_bytes.value_or(static_cast<uint32_t>(i.handle.size())));
    put(b, handle_type);
    put_str(b, i.handle);
    if (is_named(i.type) || !i.name.empty()) put_str(b, i.name);
    if (i.nul) {
        if (is_named(i.type)) b.push_back(0);
        while (b.size() % 4 != 0) b.push_back(0);
    }
    b.insert(b.end(), i.extra, 'x');
    const auto len = i.len.value_or(static_cast<uint16_t>(b.size()));
    memcpy(b.data() + offsetof(fanotify_event_info_header, len), &len, sizeof len);
    return b;
}

inline Bytes info_bytes(const RawInfo &i) {
    Bytes b;
    // One allocation: g++ 12 misjudges the bounds of an insert that grows
    // the vector (-Warray-bounds).
    b.reserve(sizeof(fanotify_event_info_header) + i.body.size());
    put(b, fanotify_event_info_header{i.type, 0, i.len});
    b.insert(b.end(), i.body.begin(), i.body.end());
    return b;
}

// One event record: the metadata, then the info records in the order given.
struct Record {
    uint64_t mask = FAN_CREATE | FAN_ONDIR;
    int32_t pid = 4242;
    std::vector<Bytes> infos{};
    size_t metadata_extra = 0;  // 0xff bytes between the metadata and the first info record
    Bytes tail{};               // raw bytes after the info records, inside the record
    std::optional<uint32_t> event_len{};
    std::optional<uint16_t> metadata_len{};
};

inline Bytes record_bytes(const Record &r) {
    Bytes b;
    b.resize(sizeof(fanotify_event_metadata) + r.metadata_extra, 0xff);
    for (const Bytes &i : r.infos) b.insert(b.end(), i.begin(), i.end());
    b.insert(b.end(), r.tail.begin(), r.tail.end());
    fanotify_event_metadata md{};
    md.event_len = r.event_len.value_or(static_cast<uint32_t>(b.size()));
    md.vers = FANOTIFY_METADATA_VERSION;
    md.metadata_len = r.metadata_len.value_or(static_cast<uint16_t>(sizeof md + r.metadata_extra));
    md.mask = r.mask;
    md.fd = FAN_NOFD;
    md.pid = r.pid;
    memcpy(b.data(), &md, sizeof md);
    return b;
}

// A copy of b in a block of its own size: a vector keeps spare room that the
// address sanitizer does not guard.
inline Bytes exactly(const Bytes &b) { return Bytes(b.begin(), b.end()); }

// The handle key of handle, as HandlePaths looks it up: the filesystem id,
// then the struct file_handle. bytes: what its handle_bytes says.
inline std::string key(std::string_view handle, std::optional<uint32_t> bytes = {}) {
    Bytes k;
    put(k, fsid);
    put(k, bytes.value_or(static_cast<uint32_t>(handle.size())));
    put(k, handle_type);
    return std::string(k.begin(), k.end()).append(handle);
}

}  // namespace fan_bytes
