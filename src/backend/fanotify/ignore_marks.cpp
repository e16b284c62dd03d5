#include "backend/fanotify/ignore_marks.h"

#include <fcntl.h>
#include <sys/fanotify.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "backend/fanotify/fanotify_paths.h"
#include "common/fd.h"
#include "common/path.h"
#include "escape.h"
#include "run_notice.h"
#include "stats_run.h"

// Headers older than the kernels that know them (6.0 and 5.19).
#ifndef FAN_MARK_EVICTABLE
#define FAN_MARK_EVICTABLE 0x00000200
#endif
#ifndef FAN_MARK_IGNORE
#define FAN_MARK_IGNORE 0x00000400
#endif
#ifndef FAN_MARK_IGNORE_SURV
#define FAN_MARK_IGNORE_SURV (FAN_MARK_IGNORE | FAN_MARK_IGNORED_SURV_MODIFY)
#endif

// Creations and deletions of files, and what is done to their content and
// attributes. Never FAN_RENAME: the kernel applies the ignore mask of either
// end's directory to a rename, so a file moved from a marked directory into
// the tree would be lost. Never FAN_ONDIR: subdirectories made, removed or
// changed are always seen.
const uint64_t IgnoreMarks::ignored_kinds = FAN_CREATE | FAN_DELETE | FAN_MODIFY | FAN_ATTRIB | FAN_OPEN |
                                            FAN_ACCESS | FAN_CLOSE_WRITE | FAN_CLOSE_NOWRITE;

void IgnoreMarks::start(Kernel *kernel, std::string root) {
    reset();
    kernel_ = kernel;
    root_ = std::move(root);
}

void IgnoreMarks::reset() {
    kernel_ = nullptr;
    root_.clear();
    entries_.clear();
    marked_ = 0;
    refused_ = false;
    full_ = false;
}

bool IgnoreMarks::covers(const FanRecord &r) {
    return !r.dir.empty() && (r.mask & ~ignored_kinds) == 0 && r.mask != 0;
}

bool IgnoreMarks::dropped(const FanRecord &r) {
    if (kernel_ == nullptr || refused_ || !covers(r)) return false;
    auto it = entries_.find(r.dir);
    if (it == entries_.end()) {
        // A directory not marked yet, with no room left: not counted.
        if (full_ || marked_ >= max_marks) return false;
        if (entries_.size() - marked_ >= max_counted) forget_counts();
        it = entries_.emplace(std::string(r.dir), Entry{}).first;
    }
    Entry &e = it->second;
    if (e.state == State::refused) return false;
    // A marked directory that gives such records again lost its mark to
    // eviction (or they were queued before it was placed): placed again.
    return ++e.records >= busy_records;
}

void IgnoreMarks::mark(std::string_view key, std::string_view path) {
    const auto it = entries_.find(key);
    if (it == entries_.end() || kernel_ == nullptr || refused_) return;
    Entry &e = it->second;
    e.records = 0;
    const bool again = e.state == State::marked;
    // Never a directory of the tree, nor one above the root: the root's own
    // records (a file watched on its own, the root removed) come through it.
    if (path.empty() || path[0] != '/' || in_tree(path) || path::is_within(root_, path)) {
        if (again) {
            kernel_->remove(key);
            --marked_;
        }
        e.state = State::refused;
        return;
    }
    if (!again && (full_ || marked_ >= max_marks)) {
        entries_.erase(it);
        return;
    }
    const int err = kernel_->add(key);
    if (err == 0) {
        if (!again) ++marked_;
        e.state = State::marked;
        e.path.assign(path);
        return;
    }
    if (err == EINVAL) refused_ = true;  // no such marks on this kernel
    if (err == ENOSPC || err == ENOMEM) full_ = true;
    // Refused again after eviction: no longer counted as marked.
    if (again) --marked_;
    e.state = State::refused;
}

bool IgnoreMarks::in_tree(std::string_view path) const {
    return !root_.empty() && path::is_within(path, root_);
}

void IgnoreMarks::forget_counts() {
    std::erase_if(entries_, [](const auto &kv) { return kv.second.state != State::marked; });
}

void IgnoreMarks::moved(std::string_view from, std::string_view to) {
    if (marked_ == 0 || from.empty() || from == to) return;
    for (auto &[key, e] : entries_)
        if (e.state == State::marked && path::is_within(e.path, from)) e.path.replace(0, from.size(), to);
}

IgnoreMarks::CameIn IgnoreMarks::came_in(bool sure) {
    CameIn out;
    if (marked_ == 0) return out;
    if (!sure) {
        out.unsure = true;
        remove_all();
        return out;
    }
    std::string now;
    for (auto it = entries_.begin(); it != entries_.end();) {
        Entry &e = it->second;
        if (e.state != State::marked) {
            ++it;
            continue;
        }
        const bool found = kernel_->where(it->first, now);
        // In the tree by the records (it may have left again since), or by
        // where it is now.
        const bool was_in = in_tree(e.path);
        const bool is_in = found && in_tree(now);
        if (!found || was_in || is_in) {
            // Gone: its mark went with its inode.
            if (found) kernel_->remove(it->first);
            if (was_in || is_in) out.missed.push_back(was_in ? e.path : now);
            --marked_;
            it = entries_.erase(it);
            continue;
        }
        e.path = now;  // where it is now, outside
        ++it;
    }
    return out;
}

void IgnoreMarks::removed(std::string_view key) {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return;
    if (it->second.state == State::marked) --marked_;
    entries_.erase(it);
}

void IgnoreMarks::remove_all() {
    if (marked_ == 0) return;
    kernel_->remove_all();
    entries_.clear();
    marked_ = 0;
}

namespace {

// The marks' flags: an ignore mask on the directory's inode, that applies to
// its children (FAN_EVENT_ON_CHILD, FAN_MARK_IGNORE) and survives their
// writes (FAN_MARK_IGNORED_SURV_MODIFY, which FAN_MARK_IGNORE wants on a
// directory), and that the kernel may drop with the inode under memory
// pressure rather than pin it (FAN_MARK_EVICTABLE).
constexpr unsigned mark_flags = FAN_MARK_IGNORE_SURV | FAN_MARK_EVICTABLE | FAN_MARK_ONLYDIR;

// Changes the mark of the directory key (flags: FAN_MARK_ADD or
// FAN_MARK_REMOVE, and the rest): 0, or an errno value. The directory is
// opened by its handle, O_PATH, so no path is walked (no link planted on the
// way counts) and nothing watching it sees it opened. fanotify_mark takes no
// O_PATH descriptor, but follows the descriptor's own link in /proc to the
// very object it stands for.
int change_mark(int group, const HandlePaths &paths, std::string_view key, unsigned flags) {
    const UniqueFd dir(paths.open_directory(key));
    if (!dir) return errno != 0 ? errno : ENOENT;
    const std::string self = "/proc/self/fd/" + std::to_string(dir.get());
    const uint64_t mask = IgnoreMarks::ignored_kinds | FAN_EVENT_ON_CHILD;
    return fanotify_mark(group, flags, mask, AT_FDCWD, self.c_str()) == 0 ? 0 : errno;
}

}  // namespace

int GroupIgnoreMarks::add(std::string_view key) {
    return change_mark(group_, paths_, key, FAN_MARK_ADD | mark_flags);
}

void GroupIgnoreMarks::remove(std::string_view key) {
    change_mark(group_, paths_, key, FAN_MARK_REMOVE | FAN_MARK_IGNORE_SURV | FAN_MARK_ONLYDIR);
}

void GroupIgnoreMarks::remove_all() {
    // The group's marks of inodes: those of the filesystems stay.
    fanotify_mark(group_, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
}

bool GroupIgnoreMarks::where(std::string_view key, std::string &out) { return paths_.resolve_live(key, out); }

void say_ignored_moved_in(const std::string &path) {
    if (path.empty()) {
        fputs(
            "Warning: a directory came into the tree from a place not known while directories outside it "
            "were ignored: events in it may have been missed until now\n",
            stderr);
    } else {
        fprintf(stderr,
                "Warning: events in %s may have been missed: it was ignored outside the tree until its move "
                "into it was read\n",
                escaped(path).c_str());
    }
    notice_lost("moved_too_fast", -1, -1, -1, 0, path.empty() ? nullptr : path.c_str());
    stats_note_loss();
}
