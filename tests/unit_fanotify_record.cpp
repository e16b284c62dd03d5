// fanotify records taken apart from hand-made bytes: the metadata, the file
// handle info records behind it, and every length in them that can be wrong.
// Buffers are exactly as long as the bytes given, so that a read past them
// shows under the address sanitizer: the guards against reading past a
// record are seen to work there.
#include <gtest/gtest.h>

#include <sys/fanotify.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "backend/fanotify/fanotify_paths.h"
#include "backend/fanotify/fanotify_record.h"
#include "fan_record_bytes.h"

namespace {

using namespace fan_bytes;

// Three different texts, so that a handle stored in the wrong field of the parsed record shows up
// as a wrong key.
const std::string dir_h = "dir-handle";
const std::string new_dir_h = "new-dir-handle";
const std::string child_h = "child-handle-bytes";

// One info record holding the directory's handle and an entry name. The table also takes its size,
// to work out an event_len that ends inside the record behind it.
Bytes dfid_name(std::string_view name) {
    return info_bytes(
        Info{.type = FAN_EVENT_INFO_TYPE_DFID_NAME, .handle = dir_h, .name = std::string(name)});
}
// The object's own handle, without a name. Placed behind another info record, it shows that the
// parser went on from the right offset: the child key comes out only if the step over the record
// before it was right.
Bytes fid() { return info_bytes(Info{.type = FAN_EVENT_INFO_TYPE_FID, .handle = child_h}); }

// Each row is turned into bytes, parsed, and compared field by field. The rows fall into two
// kinds: an info record that is unusable but has a sound length is stepped over and the rest still
// counts, while a length that contradicts the bytes around it fails the whole record.
TEST(ParseFanRecord, Table) {
    // Fields a row leaves out are expected to be empty, so a row names just what the parser should
    // find, and anything extra it reports is an error.
    struct Want {
        bool ok = true;
        std::string dir{}, name{}, new_dir{}, new_name{}, child{};
    };
    struct Case {
        const char *what;
        Record record;
        Want want;
        // Taken off the end while event_len keeps its value, so the record claims more bytes than
        // the buffer has.
        size_t cut = 0;  // bytes of the record not read
        Bytes after{};   // bytes read after the record
    };
    // Only ok matters here: the loop below does not look at the fields of a record that failed to
    // parse.
    const Want failed{.ok = false};
    const Want entry{.dir = key(dir_h), .name = "f"};
    // Two rows rest on worked numbers. With metadata_len 20, parsing would start at the pid, the
    // last 4 of the 24 metadata bytes; 0x00040063 is stored little-endian as 63 00 04 00, which
    // reads as info type 99 with length 4, ending just where the real info record starts. For the
    // event_len that ends inside an info record, 24 + the first info record + 16 leaves the second
    // one its header but not its whole length.
    const Case cases[] = {
        {"metadata alone", {}, {}},
        {"an entry and its object",
         {.infos = {dfid_name("f"), fid()}},
         {.dir = key(dir_h), .name = "f", .child = key(child_h)}},
        {"both ends of a rename",
         {.mask = FAN_RENAME,
          .infos = {info_bytes(
                        Info{.type = FAN_EVENT_INFO_TYPE_OLD_DFID_NAME, .handle = dir_h, .name = "old"}),
                    info_bytes(
                        Info{.type = FAN_EVENT_INFO_TYPE_NEW_DFID_NAME, .handle = new_dir_h, .name = "new"}),
                    fid()}},
         {.dir = key(dir_h),
          .name = "old",
          .new_dir = key(new_dir_h),
          .new_name = "new",
          .child = key(child_h)}},
        {"a directory without a name",
         {.infos = {info_bytes(Info{.type = FAN_EVENT_INFO_TYPE_DFID, .handle = dir_h})}},
         {.dir = key(dir_h)}},
        {"a directory without a name, and room behind its handle",
         {.infos = {info_bytes(
              Info{.type = FAN_EVENT_INFO_TYPE_DFID, .handle = dir_h, .nul = false, .extra = 4})}},
         {.dir = key(dir_h)}},

        // Names end with their NUL, else with their info record.
        {"a name without NUL, another record behind it",
         {.infos = {info_bytes(Info{
                        .type = FAN_EVENT_INFO_TYPE_DFID_NAME, .handle = dir_h, .name = "abc", .nul = false}),
                    fid()}},
         {.dir = key(dir_h), .name = "abc", .child = key(child_h)}},
        {"a name without NUL at the end of the record",
         {.infos = {fid(), info_bytes(Info{.type = FAN_EVENT_INFO_TYPE_DFID_NAME,
                                           .handle = dir_h,
                                           .name = "abc",
                                           .nul = false})}},
         {.dir = key(dir_h), .name = "abc", .child = key(child_h)}},
        {"an oversized info record: the name ends at its NUL, the next record is where the header says",
         {.infos = {info_bytes(Info{
                        .type = FAN_EVENT_INFO_TYPE_DFID_NAME, .handle = dir_h, .name = "f", .extra = 13}),
                    fid()}},
         {.dir = key(dir_h), .name = "f", .child = key(child_h)}},

        // Info records that carry nothing usable are stepped over.
        {"unknown info types",
         {.infos = {info_bytes(RawInfo{FAN_EVENT_INFO_TYPE_PIDFD, 8, {3, 0, 0, 0}}),
                    info_bytes(Info{.type = 99, .handle = "unknown-handle"}), dfid_name("f"),
                    info_bytes(RawInfo{FAN_EVENT_INFO_TYPE_ERROR, 12, Bytes(8, 0)})}},
         entry},
        {"an info record too short for a handle",
         {.infos = {dfid_name("f"), info_bytes(RawInfo{FAN_EVENT_INFO_TYPE_FID, 8, {1, 2, 3, 4}})}},
         entry},
        {"a zero-length handle",
         {.infos = {info_bytes(Info{.type = FAN_EVENT_INFO_TYPE_DFID_NAME, .name = "lost"}), fid()}},
         {.child = key(child_h)}},
        {"a handle of the most bytes the kernel makes",
         {.infos = {info_bytes(Info{.handle = std::string(128, 'h')})}},
         {.child = key(std::string(128, 'h'))}},
        {"a handle over that",
         {.infos = {info_bytes(Info{.handle = std::string(129, 'h')}), dfid_name("f")}},
         entry},
        {"a handle longer than its info record",
         {.infos =
              {info_bytes(Info{
                   .type = FAN_EVENT_INFO_TYPE_DFID_NAME, .handle = dir_h, .name = "f", .handle_bytes = 64}),
               fid()}},
         {.child = key(child_h)}},

        // The record's own lengths.
        {"a longer metadata than this program knows is stepped over",
         {.infos = {dfid_name("f")}, .metadata_extra = 8},
         entry},
        {"trailing bytes too few for an info header", {.infos = {dfid_name("f")}, .tail = {0, 0, 0}}, entry},
        {"the record behind is not read",
         {.infos = {dfid_name("f")}},
         entry,
         0,
         record_bytes({.infos = {fid()}})},
        {"fewer bytes than the metadata", {}, failed, 1},
        {"a record longer than what was read", {.infos = {dfid_name("f")}}, failed, 4},
        {"event_len shorter than the metadata", {.event_len = 16}, failed},
        // Read from there, the pid's bytes would make an unknown info record
        // of 4 bytes, and a record that parses.
        {"metadata_len shorter than the metadata",
         {.pid = 0x00040063, .infos = {dfid_name("f")}, .metadata_len = 20},
         failed},
        {"metadata_len past event_len", {.infos = {dfid_name("f")}, .metadata_len = 200}, failed},
        {"event_len ends inside an info record",
         {.infos = {dfid_name("f"), fid()},
          .event_len = static_cast<uint32_t>(24 + dfid_name("f").size() + 16)},
         failed},
        {"an info record past the end of the record",
         {.infos = {info_bytes(
              Info{.type = FAN_EVENT_INFO_TYPE_DFID_NAME, .handle = dir_h, .name = "f", .len = 36})}},
         failed},
        {"an info header shorter than itself",
         {.infos = {info_bytes(RawInfo{FAN_EVENT_INFO_TYPE_FID, 3, {}})}},
         failed},
        {"an info header of length 0",
         {.infos = {info_bytes(RawInfo{FAN_EVENT_INFO_TYPE_FID, 0, Bytes(8, 0)})}},
         failed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes read = record_bytes(c.record);
        // The cut comes before the bytes behind are added, so that it shortens the record itself
        // and not what follows it.
        read.resize(read.size() - c.cut);
        read.insert(read.end(), c.after.begin(), c.after.end());
        // After the cut, read may still own more memory than its size, and an access past the end
        // could land there unnoticed; hence the copy of exact length.
        const Bytes buf = exactly(read);
        // What a record before it left behind must not show through.
        FanRecord out{.mask = 1,
                      .pid = 1,
                      .dir = "stale",
                      .name = "stale",
                      .new_dir = "stale",
                      .new_name = "stale",
                      .child = "stale"};
        const bool ok = parse_fan_record(buf.data(), buf.size(), out);
        EXPECT_EQ(ok, c.want.ok);
        // Past this point both the parser and the row say ok. A mismatch has already been reported
        // by the check above, and comparing fields would only add noise.
        if (!ok || !c.want.ok) continue;
        EXPECT_EQ(out.mask, c.record.mask);
        EXPECT_EQ(out.pid, c.record.pid);
        EXPECT_EQ(out.dir, c.want.dir);
        EXPECT_EQ(out.name, c.want.name);
        EXPECT_EQ(out.new_dir, c.want.new_dir);
        EXPECT_EQ(out.new_name, c.want.new_name);
        EXPECT_EQ(out.child, c.want.child);
    }
}

// An empty key is the answer for bytes that hold no whole handle. The fixed part takes 16 bytes,
// so a handle of 4 bytes needs 20: 19 is refused, 20 fits, and of 23 the last 3 stay out of the
// key.
TEST(HandleKey, FitsOrIsEmpty) {
    // The filesystem id, then a struct file_handle: handle_bytes,
    // handle_type, then f_handle.
    auto handle = [](uint32_t bytes, std::string_view data, size_t room) {
        // The length written and the bytes given are set apart from each other, so that a row can
        // make them disagree.
        Bytes b;
        put(b, fsid);
        put(b, bytes);
        put(b, handle_type);
        put_str(b, data);
        // Sets the final size whatever was put in before: room 15 takes the last byte off the
        // handle type, leaving the fixed part incomplete.
        b.resize(room, 'z');
        return exactly(b);
    };
    struct Case {
        const char *what;
        Bytes raw;
        std::string key;
    };
    // The 129-byte handle lies wholly within its 145 bytes and is refused for its size alone,
    // being over the limit of 128. For the length that wraps, 16 + 4294967295 is 15 in 32 bits,
    // which would seem to fit in 20 bytes; the length has to be compared in a way that cannot
    // overflow.
    const Case cases[] = {
        {"too short for the fixed part", handle(4, "", 15), ""},
        {"no handle bytes", handle(0, "", 16), ""},
        {"one byte short", handle(4, "abc", 19), ""},
        {"exactly fits", handle(4, "abcd", 20), key("abcd")},
        {"room to spare", handle(4, "abcdefg", 23), key("abcd")},
        {"the most bytes", handle(128, std::string(128, 'h'), 144), key(std::string(128, 'h'))},
        {"one over", handle(129, std::string(129, 'h'), 145), ""},
        {"a length that wraps", handle(UINT32_MAX, "abcd", 20), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(handle_key(c.raw.data(), c.raw.size()), c.key);
    }
}

}  // namespace
