#include "util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/fd.h"
#include "common/long_path.h"
#include "copy_job.h"
#include "trawlet.h"

namespace {

const char *const types[] = {
    "FSE_CREATE_FILE",
    "FSE_DELETE",
    "FSE_STAT_CHANGED",
    "FSE_RENAME",
    "FSE_CONTENT_MODIFIED",
    "FSE_EXCHANGE",
    "FSE_FINDER_INFO_CHANGED",
    "FSE_CREATE_DIR",
    "FSE_CHOWN",
    "FSE_XATTR_MODIFIED",
    "FSE_XATTR_REMOVED",
};

const char *const colors[] = {
    "\x1b[35m", "\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[33m", "\x1b[34m",
    "\x1b[33m", "\x1b[32m", "\x1b[33m", "\x1b[33m", "\x1b[31m",
};

}  // namespace

const char *fm_typestr(int type) {
    switch (type) {
        case FSE_UNKNOWN: return "FSE_UNKNOWN";
        case FSE_OPEN: return "FSE_OPEN";
        case FSE_CLOSE: return "FSE_CLOSE";
        case FSE_CLOSE_WRITABLE: return "FSE_CLOSE_WRITABLE";
        case FSE_ARG_DONE: return "FSE_ARG_DONE";
        default: break;
    }
    if (type >= 0 && type <= 10) return types[type];
    return "";
}

const char *fm_colorstr(int type) {
    switch (type) {
        case FSE_UNKNOWN: return "\x1b[31m";
        case FSE_OPEN:
        case FSE_ARG_DONE: return "\x1b[32m";
        default: break;
    }
    if (type >= 0 && type <= 10) return colors[type];
    return "";
}

bool isPrintable(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') return false;
    return c >= 0x20 && c <= 0x7e;
}

bool is_directory(const char *str) {
    if (str == nullptr || *str == '\0') return false;
    struct stat st {};
    if (stat(str, &st) != 0) return false;
    return S_ISDIR(st.st_mode);
}

namespace {

bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

namespace {

// Copies at most limit bytes from in to out.
CopyResult copy_bytes(int in, int out, off_t limit, unsigned *reads, const volatile sig_atomic_t *running) {
    char buf[65536];
    // Bounded by the size the source had when it was reached: a file that
    // grows as fast as it is read would otherwise make the copy endless.
    auto left = static_cast<uint64_t>(limit > 0 ? limit : 0);
    while (left > 0) {
        if (running != nullptr && *running == 0) return CopyResult::stopped;
        const ssize_t n = read(in, buf, left < sizeof buf ? left : sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return CopyResult::io_failed;
        }
        if (n == 0) break;  // it shrank meanwhile
        if (reads != nullptr) ++*reads;
        if (!write_all(out, buf, static_cast<size_t>(n))) return CopyResult::io_failed;
        left -= static_cast<uint64_t>(n);
    }
    return CopyResult::ok;
}

}  // namespace

CopyResult reach_copy_source(int dir, const std::string &path, bool beneath, CopySource &src) {
    // O_PATH opens nothing: a FIFO's writer waiting for a reader, or a
    // device, is not touched by it, and no open is notified. O_NOFOLLOW
    // reaches a final link itself rather than what it points to.
    const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    src.at.reset(beneath ? open_beneath(dir, path, flags) : openat(dir, path.c_str(), flags));
    if (!src.at) {
        if (errno == ELOOP) return CopyResult::symlink;  // a link on the way
        src.error = errno;
        perror("open");
        return CopyResult::source_failed;
    }
    if (fstat(src.at.get(), &src.st) != 0) {
        src.error = errno;
        perror("open");
        return CopyResult::source_failed;
    }
    src.dir = dir;
    src.path = path;
    src.beneath = beneath;
    if (S_ISLNK(src.st.st_mode)) return CopyResult::symlink;
    if (!S_ISREG(src.st.st_mode)) return CopyResult::special;
    return CopyResult::ok;
}

CopyResult open_copy_source(CopySource &src) {
    // The very file reached, through its descriptor's entry in /proc: it is
    // known to be a regular file, whatever took its name since.
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", src.at.get());
    src.fd.reset(open(self, O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!src.fd && errno == ENOENT) {
        // No /proc: reached again by its path, non-blocking so that a
        // special file put in its place meanwhile cannot stall the open,
        // and kept only if it is still the same file.
        const int flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
        src.fd.reset(src.beneath ? open_beneath(src.dir, src.path, flags)
                                 : openat(src.dir, src.path.c_str(), flags));
        struct stat now {};
        if (src.fd &&
            (fstat(src.fd.get(), &now) != 0 || now.st_dev != src.st.st_dev || now.st_ino != src.st.st_ino)) {
            src.fd.reset();
            errno = ENOENT;
        }
    }
    if (!src.fd) {
        src.error = errno;
        perror("open");
        return CopyResult::source_failed;
    }
    return CopyResult::ok;
}

CopyResult copy_into_dir(const CopySource &src, int dir, const std::string &name, const char *temp_prefix,
                         unsigned *reads, const volatile sig_atomic_t *running, CopyFailure *failure) {
    if (reads != nullptr) *reads = 0;
    CopyJob job(dir, temp_prefix);
    CopyResult r = job.opened() ? CopyResult::ok : CopyResult::dest_failed;
    while (r == CopyResult::ok && !job.done()) r = job.slice(src, UINT64_MAX, reads, running);
    if (r == CopyResult::ok) r = job.finish(src, name);
    if (failure != nullptr) *failure = job.failure();
    return r;
}

CopyResult copy_regular_file(const char *src, const char *dst, unsigned *reads,
                             const volatile sig_atomic_t *running) {
    if (reads != nullptr) *reads = 0;
    CopySource in;
    const CopyResult reached = reach_copy_source(AT_FDCWD, src, false, in);
    if (reached != CopyResult::ok) return reached;
    if (const CopyResult opened = open_copy_source(in); opened != CopyResult::ok) return opened;

    // No set-user-ID, set-group-ID or sticky bit: a copy made by a root
    // monitor must not hand out a privileged executable. Non-blocking and
    // O_NOFOLLOW, so that a FIFO or a link planted as the destination can
    // neither stall the open nor redirect the copy.
    UniqueFd out(open(dst, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                      in.st.st_mode & 0777));
    if (!out) return CopyResult::dest_failed;
    struct stat dst_st {};
    if (fstat(out.get(), &dst_st) != 0 || !S_ISREG(dst_st.st_mode)) return CopyResult::dest_failed;

    const CopyResult r = copy_bytes(in.fd.get(), out.get(), in.st.st_size, reads, running);
    if (r != CopyResult::ok) return r;
    if (close(out.release()) != 0) return CopyResult::io_failed;
    return CopyResult::ok;
}
