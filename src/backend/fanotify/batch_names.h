// Which entries named by the records of a read batch are gone once the batch
// is read.
//
// A record is handled after its whole batch was read, and what the file it
// names is like (owner, inode, mode) is asked of the filesystem then. When a
// later record of the same batch removed the entry's name (deleted it or
// renamed it away) and none made it again, nothing is there to ask: the
// answer is known without a system call. The batch's files made, written,
// renamed and deleted in quick succession are the common case.
#pragma once

#include <cstddef>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/fanotify/fanotify_record.h"

class BatchNames {
public:
    // Learns what the records do to the names they carry, from the last back
    // to the first.
    void build(const std::vector<FanRecord> &records);
    // True when the entry of record at (its old end, for a rename) is gone
    // by the end of the batch.
    bool gone(size_t at) const { return at < old_gone_.size() && old_gone_[at]; }
    // True when the new end of the rename at is gone by the end of the batch.
    bool new_gone(size_t at) const { return at < new_gone_.size() && new_gone_[at]; }
    void clear();

private:
    // A name in a directory, both in the batch's buffer.
    struct Entry {
        std::string_view dir, name;
        bool operator==(const Entry &) const = default;
    };
    struct EntryHash {
        size_t operator()(const Entry &e) const noexcept;
    };
    enum class Fate { present, removed, unsure };

    // The fate of e at the end of the batch: the first one set (by the
    // latest record) holds. True when that is removed.
    bool settle(const Entry &e, Fate f);
    bool removed(const Entry &e) const;

    std::unordered_map<Entry, Fate, EntryHash> fates_;
    std::vector<bool> old_gone_, new_gone_;
};
