#include "common/long_path.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/inotify.h>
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

// openat(2) of rel from dir, one component at a time, none followed if it
// is a link: the fallback where openat2 is missing.
int openat_by_component(int dir, const char *rel, int flags) {
    if (*rel == '\0') {
        errno = ENOENT;
        return -1;
    }
    UniqueFd at;
    if (*rel == '/') {
        at.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!at) return -1;
        while (*rel == '/') ++rel;
    }
    for (;;) {
        const char *slash = strchr(rel, '/');
        const char *next = slash;
        while (next != nullptr && *next == '/') ++next;
        const int from = at ? at.get() : dir;
        if (slash == nullptr || *next == '\0') {
            const std::string last = *rel == '\0' ? "." : std::string(rel, slash ? slash : rel + strlen(rel));
            return openat(from, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
        }
        const std::string component(rel, slash);
        const int fd = openat(from, component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return -1;
        at.reset(fd);
        rel = next;
    }
}

// openat(2) of rel from dir with no link followed in any component.
int openat_no_links(int dir, const char *rel, int flags) {
    if (!without_openat2.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
        how.resolve = RESOLVE_NO_SYMLINKS;
        const long fd = syscall(SYS_openat2, dir, rel, &how, sizeof how);
        if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
        without_openat2.store(true, std::memory_order_relaxed);
    }
    return openat_by_component(dir, rel, flags);
}

// openat(2), links followed.
int openat_following(int dir, const char *rel, int flags) { return openat(dir, rel, flags | O_CLOEXEC); }

// Opens path with open_at(dir, rel, flags), in pieces shorter than PATH_MAX
// when it is longer: each piece but the last is opened as a directory to
// start the next one from.
int open_in_pieces(const std::string &path, int flags, int (*open_at)(int, const char *, int)) {
    if (path.size() < PATH_MAX) return open_at(AT_FDCWD, path.c_str(), flags);
    UniqueFd dir;
    size_t start = 0;
    while (path.size() - start >= PATH_MAX) {
        // The longest piece that ends at a "/" and fits.
        const size_t cut = path.rfind('/', start + PATH_MAX - 1);
        if (cut == std::string::npos || cut <= start) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const std::string piece = path.substr(start, cut - start);
        const int next = open_at(dir ? dir.get() : AT_FDCWD, piece.c_str(), O_PATH | O_DIRECTORY);
        if (next < 0) return -1;
        dir.reset(next);
        start = cut + 1;
        while (start < path.size() && path[start] == '/') ++start;  // a piece from dir is never absolute
    }
    return open_at(dir.get(), path.c_str() + start, flags);
}

}  // namespace

int open_long(const std::string &path, int flags) { return open_in_pieces(path, flags, openat_no_links); }

int stat_long(const std::string &path, struct stat *st) {
    if (path.size() < PATH_MAX) return stat(path.c_str(), st);
    UniqueFd f(open_in_pieces(path, O_PATH, openat_following));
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
