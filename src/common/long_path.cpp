#include "common/long_path.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/fd.h"

int open_long(const std::string &path, int flags) {
    if (path.size() < PATH_MAX) return open(path.c_str(), flags | O_CLOEXEC);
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
        const int next = piece.empty() ? open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                         : dir         ? openat(dir.get(), piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)
                                       : open(piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (next < 0) return -1;
        dir.reset(next);
        start = cut + 1;
    }
    return openat(dir.get(), path.c_str() + start, flags | O_CLOEXEC);
}

int stat_long(const std::string &path, struct stat *st) {
    if (path.size() < PATH_MAX) return stat(path.c_str(), st);
    UniqueFd f(open_long(path, O_PATH));
    if (!f) return -1;
    return fstat(f.get(), st);
}

int add_watch_long(int inotify_fd, const std::string &path, uint32_t mask) {
    if (path.size() < PATH_MAX) return inotify_add_watch(inotify_fd, path.c_str(), mask);
    UniqueFd f(open_long(path, O_PATH | O_DIRECTORY));
    if (!f) return -1;
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", f.get());
    return inotify_add_watch(inotify_fd, self, mask);
}
