// Ignore marks on busy directories outside the tree.
//
// The model: the filesystem mark has the kernel queue a record of
// everything done on the filesystem, and the monitor drops unread the records
// of directories known to lie outside the root. Once such a directory has
// given busy_records records that an ignore mark would have kept out, it gets
// an evictable inode mark whose ignore mask covers the content events of its
// children that are not directories (ignored_kinds, FAN_EVENT_ON_CHILD, no
// FAN_ONDIR): their records are no longer made at all. Renames and whatever
// happens to subdirectories are never covered, so every change of the tree
// of directories is still read; the marks ignore only records that the
// monitor would drop, as long as their directory lies outside the root.
//
// The window: a marked directory moved into the tree, on its own or with a
// directory above it, stays ignored until the monitor reads that move. On
// every directory move into the tree the monitor calls came_in(): each mark
// whose directory lies in the tree, by the paths the records kept in step
// (moved()) or by where the kernel finds it now, is removed, and its path is
// given back so that what may have been missed in it is said.
//
// The kernel may evict a mark with its inode: the directory then gives
// records again and is marked again after busy_records more. A kernel that
// refuses the flags (EINVAL: before 6.0) leaves the monitor as it is without
// marks, from the first refusal on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/fanotify/fanotify_record.h"
#include "common/string_hash.h"

class HandlePaths;

class IgnoreMarks {
public:
    // What the marks ask of the kernel: the group's calls, or a test's fake.
    class Kernel {
    public:
        // Adds the ignore mark to the directory key: 0, or an errno value.
        virtual int add(std::string_view key) = 0;
        // Removes the mark of the directory key (one already gone is fine).
        virtual void remove(std::string_view key) = 0;
        // Removes the marks of every directory of the group.
        virtual void remove_all() = 0;
        // Where the directory key is now; false when it is gone.
        virtual bool where(std::string_view key, std::string &out) = 0;

    protected:
        ~Kernel() = default;
    };

    // What came_in() found.
    struct CameIn {
        // The directories whose mark was removed since they lie in the tree,
        // or did since their mark was placed: what happened in them between
        // their move into the tree and now may have been missed.
        std::vector<std::string> missed;
        // Marks were removed whose directory's place the records could not
        // keep in step: the directory moved in may have held one of them.
        bool unsure = false;
    };

    // The kinds of access the ignore mask covers: every content event the
    // group asks for, never a rename.
    static const uint64_t ignored_kinds;
    // The records a directory gives before it is marked. A mark costs three
    // system calls (open_by_handle_at, fanotify_mark, close), 5 to 6 us
    // measured on a loaded machine: what reading and dropping some 6 to 12
    // records costs. Paying for about that many records before buying the
    // mark spends at most some twice what the best choice in hindsight would
    // (the rent-or-buy bound), whatever the directory does next; and a
    // directory must give them while fewer than max_counted others are
    // counted, so one merely looked at now and then takes no mark.
    static constexpr uint32_t busy_records = 16;
    // The most directories marked at once. On every directory move into the
    // tree each one is resolved (an open and a readlink): 1,024 bound that to
    // a few milliseconds, and cover the busy directories of a machine (logs,
    // caches, build trees, spools) many times over. Past it no mark is added.
    static constexpr size_t max_marks = 1024;
    // The most directories counted towards a mark; past it the counts start
    // over, so that only directories busy within a while get a mark.
    static constexpr size_t max_counted = 8192;

    // kernel: not owned; null, and nothing is marked. root: the watch root.
    void start(Kernel *kernel, std::string root);
    // Forgets every mark (the group that held them is gone).
    void reset();

    // True when r is of the kinds a mark of its directory would keep out.
    static bool covers(const FanRecord &r);
    // A record of a directory known to lie outside the root was dropped:
    // true when its directory is due for a mark, which mark() then places.
    bool dropped(const FanRecord &r);
    // Marks directory key, at path (outside the root), unless it is an
    // ancestor of the root or the marks are full or refused.
    void mark(std::string_view key, std::string_view path);

    // The directory at from is now at to (both ends known): the remembered
    // path of every mark at or beneath from follows it.
    void moved(std::string_view from, std::string_view to);
    // A directory came into the tree from outside (or from a place not
    // known). sure: its move was followed with both ends, so the remembered
    // paths are right; else every mark is removed.
    CameIn came_in(bool sure);
    // Every mark is removed: nothing remembered of their places can be
    // trusted (the queue overflowed).
    void remove_all();

    // The directory key was removed: its mark went with its inode, and its
    // place is free.
    void removed(std::string_view key);

    // The directories marked now.
    size_t marked() const { return marked_; }
    bool refused() const { return refused_; }

private:
    enum class State : uint8_t { counting, marked, refused };
    struct Entry {
        uint32_t records = 0;
        State state = State::counting;
        std::string path;  // marked: where the records say it is
    };
    // True when path, one of a mark, lies in the tree.
    bool in_tree(std::string_view path) const;
    // Drops the counts of directories not marked.
    void forget_counts();

    Kernel *kernel_ = nullptr;
    std::string root_;
    std::unordered_map<std::string, Entry, StringHash, std::equal_to<>> entries_;
    size_t marked_ = 0;
    bool refused_ = false;  // the kernel knows no such mark: none is tried again
    bool full_ = false;     // the kernel has no room for more marks
};

// The group's marks: key's directory opened by its handle through paths.
class GroupIgnoreMarks final : public IgnoreMarks::Kernel {
public:
    GroupIgnoreMarks(int group, const HandlePaths &paths) : group_(group), paths_(paths) {}
    int add(std::string_view key) override;
    void remove(std::string_view key) override;
    void remove_all() override;
    bool where(std::string_view key, std::string &out) override;

private:
    int group_;
    const HandlePaths &paths_;
};

// Says on standard error, and as a record of --envelope, that what happened
// in the directory at path (or, with path empty, in the directories moved
// into the tree) between its move into the tree and now may have been
// missed.
void say_ignored_moved_in(const std::string &path);
