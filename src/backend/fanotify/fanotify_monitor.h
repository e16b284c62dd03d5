// The fanotify monitor: kernel event records placed in the tree by path,
// attributed to the process the kernel names, and turned into events, one
// per kind of access a record carries.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/fanotify/actors.h"
#include "backend/fanotify/batch_history.h"
#include "backend/fanotify/batch_names.h"
#include "backend/fanotify/dir_owners.h"
#include "backend/fanotify/fanotify_paths.h"
#include "backend/fanotify/fanotify_record.h"
#include "backend/fanotify/ignore_marks.h"
#include "backend/fanotify/own_handles.h"
#include "trawlet.h"

// What the monitor marks each filesystem for: the one that holds its root,
// and each one mounted beneath it.
uint64_t fan_event_mask();

class FanotifyMonitor {
public:
    FanotifyMonitor();
    // root: the absolute watch root ("/" keeps every event); self: the
    // monitor's own pid, whose events are not reported; mount_fd: a
    // descriptor on the marked filesystem (not owned).
    void start(std::string root, int32_t self, int mount_fd);
    // Where the handles of the filesystems mounted beneath the root are
    // resolved (not owned), or null: the start's descriptor serves all.
    void set_mounts(MountDirs *mounts) { paths_.set_mounts(mounts); }
    // Busy directories outside the root get ignore marks of group (see
    // IgnoreMarks); after start.
    void ignore_busy_outside(int group);
    // Filesystems were marked or unmarked, or are resolved through another
    // mount: no remembered path of a directory can be trusted.
    void mounts_changed();
    // Forgets the root, the descriptor and every remembered path.
    void reset();

    // Takes out of a batch, before anything else is done with it, the
    // records from index from on of directories known to lie outside the
    // root, which would report nothing. extends: they were read into the
    // batch dated last, whose answers of the kernel tell too. A directory
    // that gives many of them gets an ignore mark.
    void drop_foreign(std::vector<FanRecord> &records, size_t from = 0, bool extends = false);
    // The records of the next batch, before any of them is handled: what
    // they say of directories moved or deleted dates the paths of the others.
    // extends: they are those dated last, with more records behind them.
    // True when the kernel was asked where a directory is.
    bool date_batch(const std::vector<FanRecord> &records, bool extends = false);
    // The records of the next batch, once dated, before the first of them is
    // handled.
    void begin_batch(const std::vector<FanRecord> &records);
    // Reports what one record stands for through cb: record at of the batch
    // begun last (or a batch of its own, when at is npos). tstamp: when it was
    // read, seconds << 20 | microseconds.
    void handle(FileMonitor *fm, const FanRecord &r, FileMonitorCallback cb, uint64_t tstamp,
                size_t at = SIZE_MAX);

    // How many events were reported so far.
    uint64_t reported() const { return reported_; }

    // True when path is the root or lies beneath it.
    bool inside(std::string_view path) const;
    // True when path lies beneath a directory of the tree that an exclude
    // matches (--exclude): such a directory is out of view, with all it
    // holds, as if it were not watched.
    bool beneath_excluded(std::string_view path);

    // Who made the records (started with the group, before its mark).
    Actors &actors() { return actors_; }

private:
    // True when the directory key is remembered at a path outside the root,
    // or (dated) the kernel found it there when the batch asked.
    bool known_outside(std::string_view key, bool dated) const;
    // True when r could report nothing in the tree, as far as the paths
    // remembered before its batch tell, and (dated) the batch's answers.
    bool foreign(const FanRecord &r, bool dated) const;
    // The path of entry name of directory key into path, and the
    // directory's own path into dir. False when the directory is gone.
    bool locate(std::string_view key, std::string_view name, std::string &dir, std::string &path);
    // Keeps the remembered directory paths in step with a record.
    void follow_directories(const FanRecord &r, bool have_old, bool have_new);
    // A record of directory key was dropped, and the directory is due for an
    // ignore mark: placed where it is known to be (dated: or where the batch
    // found it).
    void mark_ignored(std::string_view key, bool dated);
    // The ignore marks after a directory rename, whose ends were located as
    // have_old and have_new say: a move that may bring marked directories
    // into the tree takes their marks away, and says so.
    void follow_ignored(bool have_old, bool have_new);
    // The directory renamed by r is where its records leave it, as far as
    // the root's side goes.
    void check_side(const FanRecord &r);
    // True when path names the object child now.
    bool names_now(const std::string &path, std::string_view child) const;
    // Fills in who did it and what the file is like: of the rename's new end
    // when new_end, else of the record's entry.
    void attribute(const FanRecord &r, bool new_end, FileMonitorEvent &ev);
    // The one event of a rename record whose ends (file_, newfile_) were
    // located as have_old and have_new say.
    void report_rename(FileMonitor *fm, const FanRecord &r, FileMonitorCallback cb, uint64_t tstamp,
                       bool have_old, bool have_new);
    // The events of any other record, whose entry is at file_.
    void report_entry(FileMonitor *fm, const FanRecord &r, FileMonitorCallback cb, uint64_t tstamp);

    std::string root_;
    int32_t self_ = 0;
    // Whether each directory asked of lately is excluded.
    std::unordered_map<std::string, bool> excluded_;
    HandlePaths paths_;
    // The root was deleted or moved away: the run ends.
    void follow_root(FileMonitor *fm, const FanRecord &r);
    bool root_present() const;

    struct RootId {
        dev_t dev = 0;
        ino_t ino = 0;
    };
    RootId root_id_;
    bool root_gone_ = false;
    std::string dir_, file_, new_dir_, newfile_;
    Actors actors_;
    BatchHistory history_;
    BatchNames names_;
    DirOwners owners_;
    OwnHandles own_;
    std::optional<GroupIgnoreMarks> ignore_kernel_;
    IgnoreMarks ignores_;
    size_t at_ = SIZE_MAX;  // the record's place in its batch
    uint64_t batch_ = 0;    // the read batch of the record being handled: when it was read
    uint64_t reported_ = 0;
};
