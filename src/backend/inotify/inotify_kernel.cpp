/*
 * Carries out the InotifyKernel operations with system calls and holds the process-wide pointer to
 * the kernel in use. inotify_kernel() returns whatever that pointer names, at first the system's
 * object, and install_inotify_kernel swaps it. The pointer does not own its target, so an
 * installed kernel must live as long as anything still uses it.
 */
#include "backend/inotify/inotify_kernel.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "common/long_path.h"

namespace {

class SystemKernel final : public InotifyKernel {
public:
    int init() override { return inotify_init1(IN_CLOEXEC); }
    int add_watch(int fd, const std::string &path, uint32_t mask, bool no_links) override {
        return no_links ? add_watch_no_links(fd, path, mask) : add_watch_long(fd, path, mask);
    }
    int rm_watch(int fd, int wd) override { return inotify_rm_watch(fd, wd); }
    size_t queued(int fd) override {
        int n = 0;
        // A negative count would become a huge size in the cast below, so it is treated like a
        // failed call.
        if (ioctl(fd, FIONREAD, &n) != 0 || n < 0) return 0;
        return static_cast<size_t>(n);
    }
    ssize_t read(int fd, char *buf, size_t size) override { return ::read(fd, buf, size); }
    int open_dir(int at, const std::string &name) override { return open_dir_of_system(at, name); }
    bool list_dir(int fd, std::vector<DirEntry> &out, bool dirs_only) override {
        return list_dir_of_system(fd, out, dirs_only);
    }
    int stat(const std::string &path, struct stat &st) override { return stat_long(path, &st); }
    int stat_at(int dir, const std::string &name, struct stat &st) override {
        // Looking at an entry must not mount anything, hence AT_NO_AUTOMOUNT.
        return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT);
    }
    bool counts_subdirs(int dir, dev_t &dev) override {
        struct stat st {};
        struct statfs fs {};
        if (fstat(dir, &st) != 0 || fstatfs(dir, &fs) != 0) return false;
        // Set before the filesystem type is checked, so dev may be filled in even when the result
        // is false.
        dev = st.st_dev;
        // ext2, 3 and 4 (past 65,000 subdirectories ext4 counts 1), tmpfs,
        // xfs, f2fs: each adds a link to the parent in mkdir and a rename in.
        switch (fs.f_type) {
            // ext2 and ext3 share this magic number, so one case covers all three.
            case EXT4_SUPER_MAGIC:
            case TMPFS_MAGIC:
            case XFS_SUPER_MAGIC:
            case F2FS_SUPER_MAGIC: return true;
            default: return false;
        }
    }
};

SystemKernel system_kernel;
InotifyKernel *in_use = &system_kernel;

}  // namespace

InotifyKernel &inotify_kernel() { return *in_use; }

InotifyKernel *install_inotify_kernel(InotifyKernel *kernel) {
    InotifyKernel *before = in_use;
    in_use = kernel != nullptr ? kernel : &system_kernel;
    return before;
}
