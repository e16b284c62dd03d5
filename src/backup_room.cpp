/*
 * Decides whether one more copy may go onto the backup file system. The limits are one object for
 * the whole process, while each BackupRoom holds its own paused state, which changes, with a
 * message, just when the free space crosses the reserve.
 */
#include "backup_room.h"

#include <sys/statvfs.h>

#include <cstdio>

BackupLimits &backup_limits() {
    static BackupLimits limits;
    return limits;
}

BackupRoom::Verdict BackupRoom::check(int dir, uint64_t need, Space &space) {
    struct statvfs vfs {};
    // On failure neither space nor the paused state is touched.
    if (fstatvfs(dir, &vfs) != 0) return Verdict::fits;
    // f_bavail: what anyone but root may still use. A root monitor could
    // write on into the blocks kept for root, which is just what the
    // reserve is to spare.
    space.free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    const uint64_t total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    constexpr uint64_t percent = BackupLimits::reserve_percent;
    // Dividing first keeps a huge total from overflowing: 1050 bytes give 10 * 5 + 50 * 5 / 100 =
    // 52.
    space.reserve = backup_limits().reserve.value_or(total / 100 * percent + total % 100 * percent / 100);
    const bool below = space.free < space.reserve;
    if (below != paused_) {
        paused_ = below;
        if (below)
            fprintf(stderr,
                    "[I] Backups paused: the backup file system has %llu bytes free, less than the reserve "
                    "of %llu (--backup-reserve)\n",
                    static_cast<unsigned long long>(space.free),
                    static_cast<unsigned long long>(space.reserve));
        else
            fprintf(stderr,
                    "[I] Backups resumed: the backup file system has %llu bytes free, the reserve is %llu\n",
                    static_cast<unsigned long long>(space.free),
                    static_cast<unsigned long long>(space.reserve));
    }
    if (below) return Verdict::paused;
    // Free is at least the reserve here, so the subtraction cannot wrap. With 100 free and 60
    // reserved, 40 fits and 41 is too big.
    return space.free - space.reserve < need ? Verdict::too_big : Verdict::fits;
}
