#include "copy_job.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "own_output.h"
#include "util.h"

namespace {

// A name for a new file: prefix and 16 random hex digits.
std::string temp_name(const char *prefix) {
    static uint64_t counter = 0;
    uint64_t v = 0;
    if (getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v))
        v = (static_cast<uint64_t>(getpid()) << 32) ^ static_cast<uint64_t>(time(nullptr)) ^ ++counter;
    char hex[17];
    snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(v));
    return std::string(prefix) + hex;
}

bool write_all_at(int fd, const char *p, size_t n, uint64_t at) {
    while (n > 0) {
        const ssize_t w = pwrite(fd, p, n, static_cast<off_t>(at));
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) {
            errno = EIO;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
        at += static_cast<uint64_t>(w);
    }
    return true;
}

}  // namespace

std::string describe(const CopyFailure &f) {
    if (f.step == nullptr) return {};
    return std::string(f.step) + ": " + (f.reason != nullptr ? f.reason : strerror(f.error));
}

CopyJob::CopyJob(int dir, const char *temp_prefix) : dir_(dir) {
    // O_EXCL and O_NOFOLLOW: the name is new, so nothing planted under it is
    // ever opened; 0600 until the copy is whole. A name taken (planted, or
    // chance) is given up for another.
    for (int attempt = 0; attempt < 8 && !fd_; ++attempt) {
        temp_ = temp_name(temp_prefix);
        fd_.reset(openat(dir, temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                         0600));
        if (!fd_ && errno != EEXIST) break;
    }
    if (!fd_) {
        fail(CopyResult::dest_failed, "creating the copy", errno);
        temp_.clear();
    }
}

CopyJob::~CopyJob() {
    fd_.reset();
    if (!kept_ && !temp_.empty()) unlinkat(dir_, temp_.c_str(), 0);
}

CopyResult CopyJob::fail(CopyResult r, const char *step, int error, const char *reason) {
    failure_ = CopyFailure{step, error, reason};
    return r;
}

bool CopyJob::next_extent(int in, uint64_t end, uint64_t &from, uint64_t &to, CopyResult &result) {
    from = at_;
    to = end;
    if (!seek_data_) return from < end;
    // SEEK_DATA finds where data begins again after a hole, SEEK_HOLE where
    // it stops: the holes are skipped, and left as holes in the copy, which
    // is given its size at the end. ENXIO: no data from here to the end.
    const off_t data = lseek(in, static_cast<off_t>(at_), SEEK_DATA);
    if (data < 0 && errno == ENXIO) return false;
    if (data < 0 && errno != EINVAL && errno != EOPNOTSUPP) {
        result = fail(CopyResult::io_failed, "reading the source", errno);
        return false;
    }
    if (data < 0) {
        seek_data_ = false;  // a file system that cannot tell: every byte is read
        return from < end;
    }
    from = static_cast<uint64_t>(data);
    const off_t hole = lseek(in, data, SEEK_HOLE);
    if (hole > data) to = std::min(end, static_cast<uint64_t>(hole));
    return from < end;
}

bool CopyJob::copy_range(int in, uint64_t from, uint64_t to, unsigned *reads,
                         const volatile sig_atomic_t *running, CopyResult &result) {
    char buf[65536];
    while (from < to) {
        if (running != nullptr && *running == 0) {
            result = fail(CopyResult::stopped, "copying", EINTR, "the run is stopping");
            return false;
        }
        const size_t want = static_cast<size_t>(std::min<uint64_t>(to - from, sizeof buf));
        const ssize_t n = pread(in, buf, want, static_cast<off_t>(from));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result = fail(CopyResult::io_failed, "reading the source", errno);
            return false;
        }
        if (n == 0) {  // it shrank meanwhile
            shrank_ = true;
            at_ = from;
            return true;
        }
        if (reads != nullptr) ++*reads;
        if (!write_all_at(fd_.get(), buf, static_cast<size_t>(n), from)) {
            result = fail(CopyResult::io_failed, "writing the copy", errno);
            return false;
        }
        from += static_cast<uint64_t>(n);
        at_ = from;
    }
    return true;
}

CopyResult CopyJob::slice(const CopySource &src, uint64_t budget, unsigned *reads,
                          const volatile sig_atomic_t *running) {
    if (!fd_) return CopyResult::dest_failed;
    // Bounded by the size the source had when it was reached: a file that
    // grows as fast as it is read would otherwise make the copy endless.
    const uint64_t end = src.st.st_size > 0 ? static_cast<uint64_t>(src.st.st_size) : 0;
    const uint64_t began = at_;
    // What the slice before wrote reaches the disk before this one writes
    // more: the flush at the end then waits for one slice at most.
    if (synced_ < began)
        sync_file_range(fd_.get(), static_cast<off_t>(synced_), static_cast<off_t>(began - synced_),
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    synced_ = began;
    uint64_t spent = 0;
    CopyResult result = CopyResult::ok;
    if (at_ >= end) done_ = true;  // an empty source is not even opened
    while (!done_ && spent < budget) {
        uint64_t from = 0, to = 0;
        if (!next_extent(src.fd.get(), end, from, to, result)) {
            if (result != CopyResult::ok) return result;
            done_ = true;
            break;
        }
        if (to - from > budget - spent) to = from + (budget - spent);  // no overflow for any budget
        if (!copy_range(src.fd.get(), from, to, reads, running, result)) return result;
        spent += to - from;
        done_ = shrank_ || at_ >= end;
    }
    // What this slice wrote starts on its way to the disk now.
    if (at_ > began)
        sync_file_range(fd_.get(), static_cast<off_t>(began), static_cast<off_t>(at_ - began),
                        SYNC_FILE_RANGE_WRITE);
    return CopyResult::ok;
}

CopyResult CopyJob::finish(const CopySource &src, const std::string &name) {
    if (!fd_) return CopyResult::dest_failed;
    // The size the source had when reached, its trailing hole included; a
    // source that shrank meanwhile gives what it still had.
    uint64_t size = src.st.st_size > 0 ? static_cast<uint64_t>(src.st.st_size) : 0;
    struct stat now {};
    if (src.fd && fstat(src.fd.get(), &now) == 0 && now.st_size >= 0)
        size = std::min(size, static_cast<uint64_t>(now.st_size));
    if (shrank_) size = std::min(size, at_);
    if (ftruncate(fd_.get(), static_cast<off_t>(size)) != 0)
        return fail(CopyResult::io_failed, "writing the copy", errno);
    // On disk before it replaces anything.
    if (fsync(fd_.get()) != 0) return fail(CopyResult::io_failed, "writing the copy", errno);
    // The source's permissions of now, never those of an earlier file that
    // had the same name; no set-user-ID, set-group-ID or sticky bit, so that
    // a root monitor hands out no privileged executable.
    if (fchmod(fd_.get(), src.st.st_mode & 0777) != 0)
        return fail(CopyResult::io_failed, "writing the copy", errno);
    if (::close(fd_.release()) != 0) return fail(CopyResult::io_failed, "writing the copy", errno);
    // The destination side is a regular file only, as a copy in place would
    // have it: a link or anything else planted there stays, and is said. One
    // of the monitor's own output files (the report, its messages) is never
    // replaced, wherever it was moved to. Whoever could move it here between
    // this look and the rename could as well replace it where it was.
    struct stat there {};
    if (fstatat(dir_, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(there.st_mode))
            return fail(CopyResult::dest_failed, "renaming the copy", 0,
                        "the backup's name is not a regular file");
        if (own_output_holds(there.st_dev, there.st_ino))
            return fail(CopyResult::dest_failed, "renaming the copy", 0,
                        "the backup's name is the monitor's own output");
    } else if (errno != ENOENT) {
        return fail(CopyResult::dest_failed, "renaming the copy", errno);
    }
    if (renameat(dir_, temp_.c_str(), dir_, name.c_str()) != 0)
        return fail(CopyResult::dest_failed, "renaming the copy", errno);
    kept_ = true;
    return CopyResult::ok;
}
