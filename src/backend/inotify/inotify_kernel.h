// What the inotify backend asks of the kernel about the watched tree: an
// instance, its watches, its queue, the opening and listing of a directory
// and the stat of one. The system's calls are the default; a test installs a kernel of its
// own (an in-memory tree) and drives the real monitor through it.
//
// The kernel in use is one for the whole process: the stream asks for it when
// it is made, a listing each time it lists. Descriptors stay with their one
// owner: init hands out a descriptor (a real one, whichever kernel made it)
// that the stream keeps in its UniqueFd and closes; a kernel never closes
// what it handed out.
//
// One indirect call per system call: the stream's read of a batch is one
// call, as before.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "backend/inotify/dir_listing.h"

class InotifyKernel {
public:
    InotifyKernel() = default;
    InotifyKernel(const InotifyKernel &) = delete;
    InotifyKernel &operator=(const InotifyKernel &) = delete;
    virtual ~InotifyKernel() = default;

    // inotify_init1(IN_CLOEXEC): a new instance, -1 with errno set when
    // refused. The caller owns the descriptor.
    virtual int init() = 0;
    // inotify_add_watch(2) for a path of any length, a link as the last
    // component never followed; no_links: no link followed in any component.
    virtual int add_watch(int fd, const std::string &path, uint32_t mask, bool no_links) = 0;
    // inotify_rm_watch(2): 0, or -1 with errno set.
    virtual int rm_watch(int fd, int wd) = 0;
    // The bytes queued and not yet read (FIONREAD); 0 when it cannot be told.
    virtual size_t queued(int fd) = 0;
    // read(2) of whole notifications: the bytes read, or 0 or -1 with errno.
    virtual ssize_t read(int fd, char *buf, size_t size) = 0;
    // A directory opened for a listing, as open_dir says (dir_listing.h):
    // the caller owns the descriptor.
    virtual int open_dir(int at, const std::string &name) = 0;
    // The listing of the directory open at fd, as list_dir says.
    virtual bool list_dir(int fd, std::vector<DirEntry> &out, bool dirs_only) = 0;
    // stat(2), links followed: 0, or -1 with errno set.
    virtual int stat(const std::string &path, struct stat &st) = 0;
    // fstatat(2) of the entry name in the directory open at dir, a link not
    // followed: 0, or -1 with errno set.
    virtual int stat_at(int dir, const std::string &name, struct stat &st) = 0;
    // True when the filesystem of the directory open at dir is known to count
    // in each directory's links one for each of its subdirectories (st_nlink
    // 2 + subdirectories, kept under the directory's lock); its device goes
    // to dev. False when it cannot be told.
    virtual bool counts_subdirs(int dir, dev_t &dev) = 0;
};

// The kernel in use: the system's, unless a test installed another.
InotifyKernel &inotify_kernel();
// Installs kernel as the one in use (nullptr: the system's again) and returns
// the one it replaces. Streams made before keep the kernel they were made
// with: a test installs its kernel before it makes the monitor, and puts the
// system's back after the monitor is gone.
InotifyKernel *install_inotify_kernel(InotifyKernel *kernel);
