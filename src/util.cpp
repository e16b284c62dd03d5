#include "util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/fd.h"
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

CopyResult copy_regular_file(const char *src, const char *dst, unsigned *reads,
                             const volatile sig_atomic_t *running) {
    if (reads != nullptr) *reads = 0;
    // Non-blocking so that a FIFO or a device cannot stall the open, and
    // O_NOFOLLOW so that a planted link cannot redirect the copy.
    UniqueFd in(open(src, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!in) {
        if (errno == ELOOP) return CopyResult::symlink;
        perror("open");
        return CopyResult::source_failed;
    }
    struct stat st {};
    if (fstat(in.get(), &st) != 0) return CopyResult::io_failed;
    if (!S_ISREG(st.st_mode)) return CopyResult::special;

    // No set-user-ID, set-group-ID or sticky bit: a copy made by a root
    // monitor must not hand out a privileged executable.
    UniqueFd out(open(dst, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                      st.st_mode & 0777));
    if (!out) return CopyResult::dest_failed;
    struct stat dst_st {};
    if (fstat(out.get(), &dst_st) != 0 || !S_ISREG(dst_st.st_mode)) return CopyResult::dest_failed;

    char buf[65536];
    for (;;) {
        if (running != nullptr && *running == 0) return CopyResult::stopped;
        const ssize_t n = read(in.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return CopyResult::io_failed;
        }
        if (n == 0) break;
        if (reads != nullptr) ++*reads;
        if (!write_all(out.get(), buf, static_cast<size_t>(n))) return CopyResult::io_failed;
    }
    if (close(out.release()) != 0) return CopyResult::io_failed;
    return CopyResult::ok;
}

const char *get_proc_name(int pid, int *ppid) {
    static char path[4096];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    UniqueFd f(open(path, O_RDONLY | O_CLOEXEC));
    if (!f) return nullptr;
    path[0] = '\0';
    const ssize_t n = read(f.get(), path, sizeof path - 1);
    path[n > 0 ? n : 0] = '\0';
    path[sizeof path - 1] = '\0';
    char *open_paren = strchr(path, '(');
    // The name may itself hold ")": the kernel's line ends it at the last one.
    char *close_paren = strrchr(path, ')');
    if (open_paren == nullptr || close_paren == nullptr || close_paren < open_paren) return nullptr;
    if (close_paren[1] == '\0' || close_paren[2] == '\0') return nullptr;
    *close_paren = '\0';
    if (ppid != nullptr) {
        const char *blank = strchr(close_paren + 2, ' ');
        if (blank != nullptr) *ppid = atoi(blank + 1);
    }
    return open_paren + 1;
}
