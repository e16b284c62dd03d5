// The bounds of the backup step: the largest file it copies, and the free
// space it leaves on the backup directory's file system.
#pragma once

#include <cstdint>
#include <optional>

struct BackupLimits {
    // The largest file copied, in bytes of its size (--backup-max). 64 MiB
    // holds the documents, configurations, scripts and most programs a
    // review looks for, while a single copy of it costs a phone's flash
    // well under a second and a busy server little; bigger files (disk
    // images, databases, media) are said and left.
    static constexpr uint64_t default_max_size = 64ULL << 20;
    uint64_t max_size = default_max_size;
    // The free space kept on the backup file system (--backup-reserve), in
    // bytes; absent: reserve_percent of its size. 5% is what a file system
    // keeps back for its owner by default, and leaves a report that shares
    // the disk room to go on.
    static constexpr uint64_t reserve_percent = 5;
    std::optional<uint64_t> reserve;
    // The option that set either, for the message that it needs -b.
    const char *given = nullptr;
};
BackupLimits &backup_limits();

// Whether a copy fits above the reserve. The step is paused while the file
// system has less than the reserve free, and says so once as it pauses and
// once as it goes on.
class BackupRoom {
public:
    enum class Verdict {
        fits,     // the copy leaves the reserve free
        paused,   // the file system is below the reserve: nothing is copied
        too_big,  // this copy would bring it below the reserve
    };
    struct Space {
        uint64_t free = 0;     // bytes available
        uint64_t reserve = 0;  // bytes to keep
    };

    // Checks the file system of the directory dir for a copy of need bytes.
    // A file system that cannot be asked lets the copy go (its writes say
    // whether it fits).
    Verdict check(int dir, uint64_t need, Space &space);
    bool paused() const { return paused_; }
    void reset() { paused_ = false; }

private:
    bool paused_ = false;
};
