// An in-memory tree of directories and files with inode numbers, behind the
// inotify backend's kernel interface: the real monitor watches it, lists it
// and reads its notifications, and a test script changes it and orders what
// it queued.
//
// What it queues is what the kernel queues for the same calls (inotify(7);
// fs/notify/fsnotify.c, fsnotify_move and fsnotify_nameremove; observed on
// 6.18):
//   mkdir      IN_CREATE|IN_ISDIR name, on the parent's watch
//   rmdir      IN_DELETE_SELF and IN_IGNORED on its own watch, then
//              IN_DELETE|IN_ISDIR name on the parent's
//   create     IN_CREATE, IN_OPEN name on the parent's watch
//   write      IN_MODIFY name;  close  IN_CLOSE_WRITE name
//   append     IN_OPEN, IN_MODIFY, IN_CLOSE_WRITE name
//   unlink     IN_DELETE name
//   rename     IN_MOVED_FROM old on the old parent's watch, IN_MOVED_TO new
//              on the new parent's, one cookie for both (IN_ISDIR on both
//              for a directory); when an empty directory was replaced,
//              IN_ATTRIB|IN_ISDIR on its own watch; IN_MOVE_SELF on the
//              moved directory's own watch; then, for the replaced one,
//              IN_DELETE_SELF and IN_IGNORED
//   listing    IN_OPEN|IN_ISDIR, two IN_ACCESS|IN_ISDIR (a read of the
//              entries and the read that finds no more), IN_CLOSE_NOWRITE|
//              IN_ISDIR, each on the parent's watch with the name and then
//              on the directory's own
// A record is queued only when the watch's mask asks for it (IN_IGNORED and
// IN_Q_OVERFLOW always are); one equal to the last queued is merged into it.
// Watch numbers start at 1 and are never handed out again in an instance
// (the kernel allocates them cyclically); a path watched already gets its
// watch's number back. A queue given a limit, once full, takes one
// IN_Q_OVERFLOW (wd -1) and drops everything after it until it is read.
//
// The script may hold back the next records whose masks have given bits, and
// release them later at the tail, so that records of other operations come
// between (the halves of a rename split apart, a MOVE_SELF after later
// records). Whatever the monitor lists or stats is the tree as it is now, so
// a monitor that has not read yet walks a tree that has moved on. A
// directory opened to list is the inode it was when opened, wherever it has
// moved since; its listing queues the open, reads and close at once, when it
// is listed. A directory's links are 2 and one for each subdirectory, as on
// ext4.
//
// It installs itself as the kernel in use while it lives: make it before the
// monitor, so that the monitor's stream is gone before it is.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/inotify/inotify_kernel.h"

namespace tst {

class FakeKernelTree final : public InotifyKernel {
public:
    struct Record {
        int wd;
        uint32_t mask;
        uint32_t cookie;
        std::string name;
        bool operator==(const Record &) const = default;
    };

    FakeKernelTree();
    ~FakeKernelTree() override;
    // Back to "/" alone, with no instance and nothing held back.
    void clear();

    // The tree. Paths are absolute; each call fails (false, errno set) as
    // the system call would, and queues nothing then.
    bool mkdir(const std::string &path);
    bool rmdir(const std::string &path);
    bool create(const std::string &path);  // made and left open for writing
    bool write(const std::string &path);
    bool close(const std::string &path);
    bool append(const std::string &path);  // opened, written, closed
    bool unlink(const std::string &path);
    bool rename(const std::string &from, const std::string &to);
    bool exists(const std::string &path) const;
    // The directories at and beneath path.
    size_t directories(const std::string &path) const;
    uint64_t inode(const std::string &path) const;  // 0 when there is none

    // The queue of the instance made last.
    // The next records whose masks hold any of bits are held back.
    void hold(uint32_t bits, int count = 1);
    // Queues what was held back, in the order it was held.
    void release();
    // The queue holds at most max records (the kernel's max_queued_events).
    void limit_queue(size_t max);
    const std::deque<Record> &queue() const;
    // The watches of the instance made last.
    size_t watches() const;
    // Runs f once, right after the next listing of path (it may change the
    // tree: the walk goes on in a tree that moved while it listed).
    void on_listed(const std::string &path, std::function<void()> f);
    // Runs f once, in the next listing of path, before its close (a rename
    // then moves the close to the directory's new name and parent).
    void amid_listing(const std::string &path, std::function<void()> f);
    // Runs f once, right after the next stat of path from its parent's
    // descriptor (stat_at).
    void on_asked(const std::string &path, std::function<void()> f);
    // Dates the directory's last change at t: as the coarse clock may date a
    // change made while a listing began.
    void set_mtime(const std::string &path, timespec t);

    // The kernel interface.
    int init() override;
    int add_watch(int fd, const std::string &path, uint32_t mask, bool no_links) override;
    int rm_watch(int fd, int wd) override;
    size_t queued(int fd) override;
    ssize_t read(int fd, char *buf, size_t size) override;
    int open_dir(int at, const std::string &name) override;
    bool list_dir(int fd, std::vector<DirEntry> &out, bool dirs_only) override;
    int stat(const std::string &path, struct stat &st) override;
    int stat_at(int dir, const std::string &name, struct stat &st) override;
    bool counts_subdirs(int dir, dev_t &dev) override;

private:
    struct Node {
        bool dir = false;
        uint64_t parent = 0;
        std::map<std::string, uint64_t> entries;  // of a directory
        timespec mtime{};
    };
    struct Instance {
        std::map<int, std::pair<uint64_t, uint32_t>> watches;  // wd: inode, mask
        std::map<uint64_t, int> wd_of;                         // inode: wd
        std::deque<Record> queue;
        int next_wd = 1;
        // No limit unless a test sets one: an overflow makes the monitor ask
        // the system for a larger queue, a real setting.
        size_t max_queued = SIZE_MAX;
    };

    // The inode at path, and the directory it is in with its entry name.
    struct Lookup {
        uint64_t ino = 0;
        uint64_t parent = 0;
        std::string name;
    };
    bool resolve(const std::string &path, Lookup &out) const;
    // The entry name in the directory open at at (a path when at is
    // AT_FDCWD), as resolve finds it.
    bool resolve_at(int at, const std::string &name, Lookup &out) const;
    // The path of a node in the tree now.
    std::string path_of(uint64_t ino) const;
    void fill_stat(uint64_t ino, struct stat &st) const;
    bool within(uint64_t ino, uint64_t dir) const;
    uint64_t make(uint64_t parent, const std::string &name, bool dir);
    void touch(uint64_t dir);
    // Queues a record on ino's watch in every instance that has one.
    void notify(uint64_t ino, uint32_t mask, const std::string &name = {}, uint32_t cookie = 0);
    void queue_on(Instance &in, Record r);
    // The inode is gone: its watches go, each with IN_DELETE_SELF and
    // IN_IGNORED.
    void gone(uint64_t ino);
    Instance *instance(int fd);
    static void run_hook(std::map<std::string, std::function<void()>> &hooks, const std::string &path);

    std::map<uint64_t, Node> nodes_;
    uint64_t next_ino_ = 2;  // 1 is "/"
    uint32_t next_cookie_ = 1000;
    std::map<int, std::unique_ptr<Instance>> instances_;
    int last_fd_ = -1;
    struct Held {
        uint32_t bits;
        int count;
    };
    std::vector<Held> holds_;
    std::vector<std::pair<int, Record>> held_;  // instance descriptor, record
    std::map<std::string, std::function<void()>> on_listed_;
    std::map<std::string, std::function<void()>> amid_listing_;
    std::map<std::string, std::function<void()>> on_asked_;
    std::map<int, uint64_t> open_dirs_;  // descriptor handed out by open_dir: the directory's inode
    InotifyKernel *before_;
};

}  // namespace tst
