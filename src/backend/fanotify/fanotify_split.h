// The event types one fanotify record stands for, and their order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// True when the record of mask carries both the creation and the deletion of
// its name: only then does the order of the two depend on the filesystem.
bool creates_and_deletes(uint64_t mask);

// The event types (FSE_*) that a record of mask reports, in the order they
// are reported. The kernel merges identical-looking events into one record
// and keeps no order; they are reported in the order in which one file's
// life goes through them: created, opened, read, written, its attributes
// changed (as touch does before it closes), closed, deleted. relinked: the
// record's name still names the object the record is about, which makes a
// record that creates and deletes a deletion followed by a new link; its
// deletion is reported first then. A directory's opening and listing are not
// reported; a rename is not split (its record is reported whole).
// kinds, when given, gets the kernel's kind of each (FSK_ bits: the bit it
// comes of, and FSK_ISDIR for a directory's), in the same order.
std::vector<int> split_record(uint64_t mask, bool relinked, std::vector<uint32_t> *kinds = nullptr);

// The same, into fixed room: no record stands for more events than it has
// kinds of access.
struct RecordSplit {
    static constexpr size_t most = 8;
    int types[most] = {};
    uint32_t kinds[most] = {};
    size_t size = 0;
};
RecordSplit split_record_into(uint64_t mask, bool relinked);

// The kernel's kind of a rename record of mask: both halves of a move.
uint32_t rename_kind(uint64_t mask);
