// Renames of directories the monitor has followed, with the stream position
// of each. A notification handled late (held back while its directory's
// place was unknown) names its directory's path of now; undoing the renames
// that came after it in the stream gives the path it had when it was queued.
// Bounded: when full, the oldest rename goes, and a notification older than
// it can no longer be dated (history_full.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class RenameLog {
public:
    // The directory at from was renamed to to by the rename at position.
    void add(uint64_t position, std::string from, std::string to);
    // path, of now, as it was at position: the renames after it undone,
    // latest first. False when a rename after position may have been let go
    // (the log was full): path is then the best known, not sure.
    bool date(uint64_t position, std::string &path) const;
    bool empty() const { return renames_.empty(); }
    void clear() {
        renames_.clear();
        forgotten_ = 0;
        full_ = false;
    }

    static constexpr size_t max_renames = 4096;

private:
    struct Rename {
        uint64_t position;
        std::string from;
        std::string to;
    };
    std::vector<Rename> renames_;
    // The latest position of a rename let go: what is older cannot be dated.
    uint64_t forgotten_ = 0;
    bool full_ = false;  // told
};
