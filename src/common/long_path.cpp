#include "common/long_path.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/fd.h"

namespace {

// Set once openat2(2) turned out missing (kernels before 5.6).
std::atomic<bool> without_openat2{false};

// A component of a walk that failed with ENOTDIR is a link when it is one:
// the caller is told ELOOP, as openat2 tells it.
void tell_link(int from, const std::string &component) {
    struct stat st {};
    if (errno == ENOTDIR && fstatat(from, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        errno = ELOOP;
}

// The first component of rel, into component ("." for an empty rel); the
// rest after it, past its slashes, into rest. True when it is the last.
bool first_component(const char *rel, std::string &component, const char *&rest) {
    const char *slash = strchr(rel, '/');
    if (slash == nullptr) {
        component = *rel == '\0' ? "." : rel;
        return true;
    }
    component.assign(rel, slash);
    rest = slash;
    while (*rest == '/') ++rest;
    return *rest == '\0';
}

// Where a walk of rel from dir starts: from "/" for an absolute rel, which
// beneath refuses (EXDEV). rel moves past its leading slashes. False on
// failure.
bool walk_start(const char *&rel, bool beneath, UniqueFd &at) {
    if (*rel == '\0') {
        errno = ENOENT;
        return false;
    }
    if (*rel != '/') return true;
    if (beneath) {
        errno = EXDEV;
        return false;
    }
    at.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    while (*rel == '/') ++rel;
    return static_cast<bool>(at);
}

// openat(2) of rel from dir, one component at a time, none followed if it
// is a link: the fallback where openat2 is missing. beneath: rel may be
// neither absolute nor climb out of dir by "..", as RESOLVE_BENEATH has it.
int openat_by_component(int dir, const char *rel, int flags, bool beneath) {
    UniqueFd at;
    if (!walk_start(rel, beneath, at)) return -1;
    std::string component;
    for (;;) {
        const int from = at ? at.get() : dir;
        const bool last = first_component(rel, component, rel);
        if (beneath && component == "..") {
            errno = EXDEV;
            return -1;
        }
        if (last) return openat(from, component.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
        const int fd = openat(from, component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            tell_link(from, component);
            return -1;
        }
        at.reset(fd);
    }
}

// openat(2) of rel from dir with no link followed in any component, and
// with the further restrictions of resolve (RESOLVE_BENEATH or none).
int openat_resolving(int dir, const char *rel, int flags, uint64_t resolve) {
    if (!without_openat2.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
        how.resolve = RESOLVE_NO_SYMLINKS | resolve;
        const long fd = syscall(SYS_openat2, dir, rel, &how, sizeof how);
        if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
        without_openat2.store(true, std::memory_order_relaxed);
    }
    return openat_by_component(dir, rel, flags, (resolve & RESOLVE_BENEATH) != 0);
}

int openat_no_links(int dir, const char *rel, int flags) { return openat_resolving(dir, rel, flags, 0); }

int openat_beneath(int dir, const char *rel, int flags) {
    return openat_resolving(dir, rel, flags, RESOLVE_BENEATH);
}

// openat(2), links followed.
int openat_following(int dir, const char *rel, int flags) { return openat(dir, rel, flags | O_CLOEXEC); }

// Opens path from start with open_at(dir, rel, flags), in pieces shorter
// than PATH_MAX when it is longer: each piece but the last is opened as a
// directory to start the next one from.
int open_in_pieces(int start, const std::string &path, int flags, int (*open_at)(int, const char *, int)) {
    if (path.size() < PATH_MAX) return open_at(start, path.c_str(), flags);
    UniqueFd dir;
    size_t from = 0;
    while (path.size() - from >= PATH_MAX) {
        // The longest piece that ends at a "/" and fits.
        const size_t cut = path.rfind('/', from + PATH_MAX - 1);
        if (cut == std::string::npos || cut <= from) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const std::string piece = path.substr(from, cut - from);
        const int next = open_at(dir ? dir.get() : start, piece.c_str(), O_PATH | O_DIRECTORY);
        if (next < 0) return -1;
        dir.reset(next);
        from = cut + 1;
        while (from < path.size() && path[from] == '/') ++from;  // a piece from dir is never absolute
    }
    return open_at(dir.get(), path.c_str() + from, flags);
}

}  // namespace

int open_long(const std::string &path, int flags) {
    return open_in_pieces(AT_FDCWD, path, flags, openat_no_links);
}

int open_beneath(int dir, const std::string &rel, int flags) {
    return open_in_pieces(dir, rel, flags, openat_beneath);
}

int stat_long(const std::string &path, struct stat *st) {
    if (path.size() < PATH_MAX) return stat(path.c_str(), st);
    UniqueFd f(open_in_pieces(AT_FDCWD, path, O_PATH, openat_following));
    if (!f) return -1;
    return fstat(f.get(), st);
}

int add_watch_long(int inotify_fd, const std::string &path, uint32_t mask) {
    // One call for the paths of nearly every directory.
    if (path.size() < PATH_MAX) return inotify_add_watch(inotify_fd, path.c_str(), mask | IN_DONT_FOLLOW);
    return add_watch_no_links(inotify_fd, path, mask);
}

int add_watch_no_links(int inotify_fd, const std::string &path, uint32_t mask) {
    // The directory is opened with no link followed, and watched through its
    // descriptor's entry in /proc. That entry is itself a link, to the very
    // directory opened: following it is what reaches the directory, so
    // IN_DONT_FOLLOW, which would stop at the entry, is taken off here.
    UniqueFd f(open_long(path, O_PATH | O_DIRECTORY));
    if (!f) return -1;
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", f.get());
    const int wd = inotify_add_watch(inotify_fd, self, mask & ~static_cast<uint32_t>(IN_DONT_FOLLOW));
    if (wd >= 0 || errno != ENOENT || path.size() >= PATH_MAX) return wd;
    // No /proc: the kernel takes the path whole, its last component not
    // followed, rather than the directory going unwatched.
    return inotify_add_watch(inotify_fd, path.c_str(), mask | IN_DONT_FOLLOW);
}

bool read_link(const std::string &path, std::string &out) {
    out.resize(256);
    for (;;) {
        const ssize_t n = readlink(path.c_str(), out.data(), out.size());
        if (n < 0) return false;
        if (static_cast<size_t>(n) < out.size()) {
            out.resize(static_cast<size_t>(n));
            return true;
        }
        if (out.size() >= (1u << 20)) return false;
        out.resize(out.size() * 2);
    }
}
