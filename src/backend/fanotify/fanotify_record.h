// Kernel fanotify event records taken apart: the metadata and the file
// handle info records that follow it, with every length checked against the
// bytes that were read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// One kernel event record, taken apart. The handle keys (see HandlePaths)
// and names point into the buffer the record was read into.
struct FanRecord {
    uint64_t mask = 0;
    int32_t pid = 0;
    std::string_view dir;       // the directory the event names an entry of
    std::string_view name;      // that entry; "." for the directory itself
    std::string_view new_dir;   // of a rename: where the entry went
    std::string_view new_name;  //
    std::string_view child;     // the object itself, when reported
    uint64_t child_fsid = 0;    // the filesystem id of child's record, as its bytes lie
    uint64_t position = 0;      // its place in the group's queue: records read before it
};

// Takes apart the record at p, of which avail bytes were read. False when it
// is not a whole, well-formed record. Info records of a kind not asked for,
// or whose handle is not a valid one, are skipped.
bool parse_fan_record(const unsigned char *p, size_t avail, FanRecord &out);
