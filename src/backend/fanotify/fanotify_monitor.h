// The fanotify monitor: kernel event records taken apart, placed in the tree
// by path, attributed to the process the kernel names, and turned into
// events, one per kind of access a record carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "trawlet.h"
#include "backend/fanotify/fanotify_paths.h"

// One kernel event record, taken apart. The handle keys (see HandlePaths)
// and names point into the buffer the record was read into.
struct FanRecord {
    uint64_t mask = 0;
    int32_t pid = 0;
    int32_t fd = -1;
    std::string_view dir;       // the directory the event names an entry of
    std::string_view name;      // that entry; "." for the directory itself
    std::string_view new_dir;   // of a rename: where the entry went
    std::string_view new_name;  //
    std::string_view child;     // the object itself, when reported
};

// Takes apart the record at p, of which avail bytes were read. False when it
// is not a whole, well-formed record.
bool parse_fan_record(const unsigned char *p, size_t avail, FanRecord &out);

// The marks the monitor places on the filesystem that holds its root.
uint64_t fan_event_mask();

class FanotifyMonitor {
public:
    // root: the absolute watch root ("/" keeps every event); self: the
    // monitor's own pid, whose events are not reported; mount_fd: a
    // descriptor on the marked filesystem (not owned).
    void start(std::string root, int32_t self, int mount_fd);
    // Forgets the root, the descriptor and every remembered path.
    void reset();

    // Reports what one record stands for through cb. tstamp: when it was
    // read, seconds << 20 | microseconds.
    void handle(FileMonitor *fm, const FanRecord &r, FileMonitorCallback cb, uint64_t tstamp);

    // True when path is the root or lies beneath it.
    bool inside(std::string_view path) const;
    HandlePaths &paths() { return paths_; }

private:
    // The path of entry name of directory key into path, and the
    // directory's own path into dir. False when the directory is gone.
    bool locate(std::string_view key, std::string_view name, std::string &dir, std::string &path);
    // Keeps the remembered directory paths in step with a record.
    void follow_directories(const FanRecord &r, bool have_old, bool have_new);
    // True when path names the object child now.
    bool names_now(const std::string &path, std::string_view child) const;
    void attribute(const FanRecord &r, const std::string &path, const std::string &dir, FileMonitorEvent &ev);

    std::string root_;
    int32_t self_ = 0;
    HandlePaths paths_;
    std::string dir_, file_, new_dir_, newfile_, proc_;
};
