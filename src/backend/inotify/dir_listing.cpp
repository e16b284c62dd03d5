/*
 * Opens directories and reads their entries in two layers: open_dir and list_dir hand the request
 * to the kernel object in use, while the _of_system pair makes the real system calls. The path
 * overload of list_dir goes through the first layer for both steps, and its UniqueFd closes the
 * descriptor on return.
 */
#include "backend/inotify/dir_listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "backend/inotify/inotify_kernel.h"
#include "common/fd.h"
#include "common/long_path.h"

namespace {

struct linux_dirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

bool is_dot(const char *n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

// Some filesystems report DT_UNKNOWN, and only then is the entry examined. A symbolic link to a
// directory counts as no directory, as does an entry gone before fstatat.
bool entry_is_dir(int dir, const linux_dirent64 *de) {
    if (de->d_type != DT_UNKNOWN) return de->d_type == DT_DIR;
    struct stat st {};
    return fstatat(dir, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int open_dir(int at, const std::string &name) { return inotify_kernel().open_dir(at, name); }

bool list_dir(int fd, std::vector<DirEntry> &out, bool dirs_only) {
    return inotify_kernel().list_dir(fd, out, dirs_only);
}

bool list_dir(const std::string &path, std::vector<DirEntry> &out, bool dirs_only) {
    out.clear();
    const UniqueFd dir(open_dir(AT_FDCWD, path));
    return dir && list_dir(dir.get(), out, dirs_only);
}

int open_dir_of_system(int at, const std::string &name) {
    // No link is followed to a directory to list: in any component of a
    // path, and as an entry name, which is the last component.
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    return at == AT_FDCWD ? open_long(name, flags) : openat(at, name.c_str(), flags);
}

bool list_dir_of_system(int fd, std::vector<DirEntry> &out, bool dirs_only) {
    out.clear();
    // One buffer per thread suffices because names are copied into out before returning, so a
    // nested walk may overwrite it.
    static thread_local std::vector<char> buf(32 * 1024);
    for (;;) {
        const long n = syscall(SYS_getdents64, fd, buf.data(), buf.size());
        if (n <= 0) return true;
        for (long off = 0; off < n;) {
            const auto *de = reinterpret_cast<const linux_dirent64 *>(buf.data() + off);
            // Advance before the dot check, or its continue would reread the same record forever.
            off += de->d_reclen;
            if (is_dot(de->d_name)) continue;
            const bool is_dir = entry_is_dir(fd, de);
            if (is_dir || !dirs_only) out.push_back(DirEntry{de->d_name, is_dir});
        }
    }
}
