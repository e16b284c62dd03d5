// What the backup step remembers of each backup: the version of the file its
// copy was made from, and the version it last said it would not copy. A
// version is the file's identity (device and inode), size and modification
// time, and its permission bits: a file whose version is that of its backup
// is not copied again, so that opens, reads, closes and attribute changes of
// an unchanged file cost nothing. A change of its permissions copies it
// again, since the backup takes them: a file made private never leaves a
// backup others may read. A write copies whatever the version says, since a write within
// the clock's granularity leaves the modification time as it was.
//
// Bounded: at most cap backups are remembered. One more makes it forget
// them all, so that every file is copied again at its next event: a file
// forgotten costs a copy, never a skipped change.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/string_hash.h"

struct FileVersion {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    mode_t mode = 0;  // the permission bits

    static FileVersion of(const struct stat &st) {
        return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_mode & 0777};
    }
    bool operator==(const FileVersion &o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && mode == o.mode;
    }
};

class BackupLedger {
public:
    // Backups remembered at most: each takes its name (at most 255 bytes)
    // and about 100 bytes more, so a few MiB at most.
    static constexpr size_t cap = 16384;

    // True when the backup name holds a copy of version v.
    bool copied(std::string_view name, const FileVersion &v) const;
    // True when the step said already that it does not copy the file of
    // version v to name, at v's size: a file that stays over a bound is
    // said once, however often its contents or times change, and again once
    // its size changes.
    bool told(std::string_view name, const FileVersion &v) const;
    void note_copied(std::string_view name, const FileVersion &v);
    void note_told(std::string_view name, const FileVersion &v);
    // Forgets what name holds: its next event copies it.
    void forget(std::string_view name);
    void clear() { entries_.clear(); }
    size_t size() const { return entries_.size(); }

private:
    struct Entry {
        FileVersion copied;
        FileVersion told;
        bool has_copied = false;
        bool has_told = false;
    };
    Entry &entry(std::string_view name);
    const Entry *find(std::string_view name) const;

    std::unordered_map<std::string, Entry, StringHash, std::equal_to<>> entries_;
};
