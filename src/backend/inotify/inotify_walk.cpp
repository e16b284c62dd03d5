// Putting directory trees under watch.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "common/fd.h"
#include "backend/inotify/inotify_monitor.h"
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

}  // namespace

int InotifyMonitor::add_watch(const std::string &path, uint32_t mask) {
    if (fd_ < 0) return -1;
    const int wd = add_watch_long(fd_, path, mask);
    if (wd < 0 && errno == ENOSPC && !warned_watch_limit_) {
        warned_watch_limit_ = true;
        fputs(
            "Warning: the inotify watch limit fs.inotify.max_user_watches is reached; "
            "directories beyond it are not watched\n",
            stderr);
    }
    return wd;
}

// Reads the directory with getdents64 straight into a buffer kept between
// calls: no stream, no stat of the directory, and one entry name copied only
// for what the caller keeps.
bool InotifyMonitor::list_dir(const std::string &path, std::vector<Entry> &out, bool dirs_only) {
    out.clear();
    UniqueFd dir(open_long(path, O_RDONLY | O_DIRECTORY));
    if (!dir) return false;
    static thread_local std::vector<char> buf(32 * 1024);
    for (;;) {
        const long n = syscall(SYS_getdents64, dir.get(), buf.data(), buf.size());
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            const auto *de = reinterpret_cast<const linux_dirent64 *>(buf.data() + off);
            off += de->d_reclen;
            if (is_dot(de->d_name)) continue;
            bool is_dir = de->d_type == DT_DIR;
            if (de->d_type == DT_UNKNOWN) {
                struct stat st {};
                is_dir = fstatat(dir.get(), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            }
            if (is_dir || !dirs_only) out.push_back(Entry{de->d_name, is_dir});
        }
    }
    return true;
}

void InotifyMonitor::watch_tree(const char *root) { walk_quiet(WatchRegistry::none, root); }

// Post-order: a directory is listed first, then each subdirectory is handled
// whole, and only then does the directory get its watch. Listing a directory
// makes the kernel report an open, reads and a close on the directory's own
// watch and on its parent's, and neither exists yet at that point. Only one
// directory stream is open at a time, whatever the depth.
void InotifyMonitor::walk_quiet(int parent, std::string_view name) {
    struct Frame {
        int node;
        std::vector<std::string> subdirs;
        size_t next = 0;
    };
    std::vector<Frame> stack;
    std::vector<Entry> entries;
    std::string path;
    auto enter = [&](int up, std::string_view entry) {
        path.clear();
        if (up == WatchRegistry::none) {
            path.assign(entry);
        } else {
            reg_.append_path(up, path);
            if (path != "/") path += '/';
            path.append(entry);
        }
        if (!list_dir(path, entries, true)) return;
        Frame f{reg_.add(-1, up, entry), {}, 0};
        for (Entry &e : entries)
            if (e.is_dir) f.subdirs.push_back(std::move(e.name));
        stack.push_back(std::move(f));
    };
    enter(parent, name);
    while (!stack.empty()) {
        Frame &top = stack.back();
        if (top.next < top.subdirs.size()) {
            const std::string child = std::move(top.subdirs[top.next++]);
            enter(top.node, child);  // may reallocate the stack: top is not used after this
            continue;
        }
        const int node = top.node;
        stack.pop_back();
        path.clear();
        reg_.append_path(node, path);
        reg_.set_wd(node, add_watch(path, IN_ALL_EVENTS));
    }
}

// Pre-order, watch first: a directory gets its watch before it is listed, so
// that whatever appears in it is either found by the listing or reported by
// the kernel. Each listing makes the kernel queue an open, reads and a close
// of the directory on its own watch and on its parent's: the closes are
// marked to be dropped (the rest is dropped anyway), and what is queued is
// moved to the monitor's backlog as the walk goes, so that a directory
// holding thousands of others cannot fill the kernel's queue. Of the entries
// found, those whose arrival the kernel reports itself (created or moved in
// once the watch was there) are left out: found holds only the ones that came
// before.
void InotifyMonitor::walk_created(int parent, std::string_view name, std::vector<Found> &found) {
    struct Frame {
        int node;
        int wd;
        std::vector<Entry> entries;
        size_t next = 0;
    };
    std::vector<Frame> stack;
    std::vector<Found> all;
    std::string path;
    auto enter = [&](int up, std::string_view entry) {
        path.clear();
        reg_.append_path(up, path);
        if (path != "/") path += '/';
        path.append(entry);
        const int node = reg_.add(-1, up, entry);
        const int wd = add_watch(path, IN_ALL_EVENTS);
        reg_.set_wd(node, wd);
        Frame f{node, wd, {}, 0};
        if (!list_dir(path, f.entries, false)) return;
        expect_close(up, entry);
        if (wd >= 0) expect_close(node, {});
        spill(false);
        stack.push_back(std::move(f));
    };
    enter(parent, name);
    while (!stack.empty()) {
        Frame &top = stack.back();
        if (top.next == top.entries.size()) {
            stack.pop_back();
            continue;
        }
        const Entry e = std::move(top.entries[top.next++]);
        const int node = top.node;
        path.clear();
        reg_.append_path(node, path);
        if (path != "/") path += '/';
        all.push_back(Found{path.size(), top.wd, path + e.name, e.is_dir});
        if (e.is_dir) enter(node, e.name);
    }
    // Everything the kernel queued up to the end of the walk is in the
    // backlog now. An entry it reports as created was found by the walk too:
    // the walk's report stands (it keeps parents before children) and the
    // kernel's goes. An entry it reports as moved in is no creation: the
    // kernel's rename stands, and the walk reports nothing of it or of what
    // lies beneath it.
    spill(true);
    std::unordered_set<std::string> listed;
    for (const Found &f : all) listed.insert(arrival_key(f.wd, std::string_view(f.path).substr(f.name_at)));
    std::unordered_set<std::string> moved_in;
    std::vector<char> kept;
    kept.reserve(backlog_.size());
    for (size_t off = 0; off < backlog_.size();) {
        inotify_event h;
        memcpy(&h, backlog_.data() + off, sizeof h);
        const size_t size = sizeof h + h.len;
        bool keep = true;
        if ((h.mask & (IN_CREATE | IN_MOVED_TO)) && h.len > 0) {
            const char *n = backlog_.data() + off + sizeof h;
            std::string key = arrival_key(h.wd, std::string_view(n, strnlen(n, h.len)));
            if (listed.count(key) != 0) {
                if (h.mask & IN_CREATE)
                    keep = false;
                else
                    moved_in.insert(std::move(key));
            }
        }
        if (keep) kept.insert(kept.end(), backlog_.data() + off, backlog_.data() + off + size);
        off += size;
    }
    // The records dropped were the kernel's, before anything newer: the
    // positions of those kept shift, which only the monitor's own reads use.
    backlog_.swap(kept);
    std::string under;  // the path of the latest entry moved in
    for (Found &f : all) {
        if (!under.empty() && f.path.size() > under.size() && f.path.compare(0, under.size(), under) == 0 &&
            f.path[under.size()] == '/')
            continue;
        if (moved_in.count(arrival_key(f.wd, std::string_view(f.path).substr(f.name_at))) != 0) {
            under = f.path;
            continue;
        }
        found.push_back(std::move(f));
    }
}

void InotifyMonitor::spill(bool all) {
    if (fd_ < 0) return;
    int queued = 0;
    if (ioctl(fd_, FIONREAD, &queued) != 0 || queued == 0 || (!all && queued < 4096)) return;
    if (backlog_.empty()) backlog_pos_ = stream_end_;
    const size_t at = backlog_.size();
    backlog_.resize(at + static_cast<size_t>(queued));
    const ssize_t n = read(fd_, backlog_.data() + at, static_cast<size_t>(queued));
    backlog_.resize(at + static_cast<size_t>(n > 0 ? n : 0));
    if (n > 0) stream_end_ += static_cast<uint64_t>(n);
}

std::string InotifyMonitor::arrival_key(int wd, std::string_view name) {
    std::string key = std::to_string(wd);
    key += '/';
    key.append(name);
    return key;
}

void InotifyMonitor::expect_close(int dir, std::string_view name) {
    const int wd = reg_.wd(dir);
    if (wd < 0) return;
    ListingCloses &m = marks_[wd];
    if (name.empty()) {
        ++m.own;
        return;
    }
    for (auto &c : m.children) {
        if (c.first == name) {
            ++c.second;
            return;
        }
    }
    m.children.emplace_back(std::string(name), 1);
}

bool InotifyMonitor::take_listing_close(int wd, std::string_view name) {
    auto it = marks_.find(wd);
    if (it == marks_.end()) return false;
    ListingCloses &m = it->second;
    bool taken = false;
    if (name.empty()) {
        if (m.own > 0) {
            --m.own;
            taken = true;
        }
    } else {
        for (auto c = m.children.begin(); c != m.children.end(); ++c) {
            if (c->first == name) {
                if (--c->second == 0) m.children.erase(c);
                taken = true;
                break;
            }
        }
    }
    if (m.own == 0 && m.children.empty()) marks_.erase(it);
    return taken;
}

void InotifyMonitor::unwatch_subtree(int node, int kernel_removed_wd) {
    reg_.remove_subtree(node, [&](int wd) {
        marks_.erase(wd);
        if (wd == kernel_removed_wd) return;
        if (fd_ >= 0 && inotify_rm_watch(fd_, wd) == 0) removed_.insert(wd);
    });
}
