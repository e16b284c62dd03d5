// Putting directory trees under watch.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "../fd.h"
#include "inotify_monitor.h"

namespace {

bool is_dot(const char *n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

}  // namespace

int InotifyMonitor::add_watch(const std::string &path) {
    if (fd_ < 0) return -1;
    const int wd = inotify_add_watch(fd_, path.c_str(), IN_ALL_EVENTS);
    if (wd < 0 && errno == ENOSPC && !warned_watch_limit_) {
        warned_watch_limit_ = true;
        fputs("Warning: the inotify watch limit fs.inotify.max_user_watches is reached; "
              "directories beyond it are not watched\n",
              stderr);
    }
    return wd;
}

bool InotifyMonitor::list_dir(const std::string &path, std::vector<Entry> &out) {
    out.clear();
    UniqueDir dir(opendir(path.c_str()));
    if (!dir) return false;
    while (const dirent *de = readdir(dir.get())) {
        if (is_dot(de->d_name)) continue;
        bool is_dir = de->d_type == DT_DIR;
        if (de->d_type == DT_UNKNOWN) {
            struct stat st {};
            is_dir = fstatat(dirfd(dir.get()), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        out.push_back(Entry{de->d_name, is_dir});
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
        if (!list_dir(path, entries)) return;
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
        reg_.set_wd(node, add_watch(path));
    }
}

// Pre-order, watch first: a directory gets its watch before it is listed, so
// that whatever appears in it is either found by the listing or reported by
// the kernel. The listing's own notifications are marked to be dropped, and
// entries the listing found are marked so that their creation, if the kernel
// reports it too before the listing ends, is reported only once.
void InotifyMonitor::walk_created(int parent, std::string_view name, std::vector<Entry> &found) {
    struct Frame {
        int node;
        std::vector<Entry> entries;
        size_t next = 0;
    };
    std::vector<Frame> stack;
    std::string path;
    auto enter = [&](int up, std::string_view entry) {
        path.clear();
        reg_.append_path(up, path);
        if (path != "/") path += '/';
        path.append(entry);
        const int node = reg_.add(-1, up, entry);
        const int wd = add_watch(path);
        reg_.set_wd(node, wd);
        Frame f{node, {}, 0};
        if (!list_dir(path, f.entries)) return;
        expect_child_close(up, entry);
        if (wd >= 0) {
            ListingMarks &m = marks_[wd];
            ++m.own_closes;
            for (const Entry &e : f.entries) m.listed.insert(e.name);
        }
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
        path += e.name;
        found.push_back(Entry{path, e.is_dir});
        if (e.is_dir) enter(node, e.name);
    }
}

void InotifyMonitor::expect_child_close(int parent, std::string_view name) {
    const int wd = reg_.wd(parent);
    if (wd < 0) return;
    auto &closes = marks_[wd].child_closes;
    for (auto &c : closes) {
        if (c.first == name) {
            ++c.second;
            return;
        }
    }
    closes.emplace_back(std::string(name), 1);
}

bool InotifyMonitor::take_listing_close(int wd, std::string_view name) {
    auto it = marks_.find(wd);
    if (it == marks_.end()) return false;
    ListingMarks &m = it->second;
    bool taken = false;
    if (name.empty()) {
        if (m.own_closes > 0) {
            --m.own_closes;
            if (m.own_closes == 0) m.listed.clear();
            taken = true;
        }
    } else {
        for (auto c = m.child_closes.begin(); c != m.child_closes.end(); ++c) {
            if (c->first == name) {
                if (--c->second == 0) m.child_closes.erase(c);
                taken = true;
                break;
            }
        }
    }
    if (m.own_closes == 0 && m.child_closes.empty() && m.listed.empty()) marks_.erase(it);
    return taken;
}

bool InotifyMonitor::take_listed(int wd, std::string_view name) {
    auto it = marks_.find(wd);
    if (it == marks_.end()) return false;
    auto l = it->second.listed.find(std::string(name));
    if (l == it->second.listed.end()) return false;
    it->second.listed.erase(l);
    return true;
}

void InotifyMonitor::unwatch_subtree(int node, int kernel_removed_wd) {
    reg_.remove_subtree(node, [&](int wd) {
        marks_.erase(wd);
        if (wd == kernel_removed_wd) return;
        if (fd_ >= 0 && inotify_rm_watch(fd_, wd) == 0) removed_.insert(wd);
    });
}
