// The backup step: a copy of each reported file, named after its path, in
// one flat directory.
//
// The step runs as whoever runs the monitor, often root, in trees where
// others write. Nothing it is handed is trusted: the source is reached
// beneath the watched root without following any link; the backup directory
// is held by a descriptor from the start, so that what its path comes to
// name later does not matter (once removed, a directory made again where it
// was is opened by that path, with no link followed); and a copy replaces a
// backup by a rename, once whole, so that nothing planted in the directory
// is written through. Which events copy, and the copies under way, are
// backup_jobs.cpp's.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backup_jobs.h"
#include "backup_name.h"
#include "common/fd.h"
#include "common/long_path.h"
#include "common/path.h"
#include "escape.h"
#include "frontend.h"

namespace {

// The directory the sources are reached beneath: the watched root (its
// directory, when the root is a file), or the working directory without
// one.
struct SourceRoot {
    UniqueFd fd;
    std::string path;  // its absolute path, as resolved at the start
};

// The backup directory, opened once, and again when it was removed and made
// again.
struct BackupDir {
    const char *typed = nullptr;
    UniqueFd fd;
    // Where it is, as resolved when it was opened, and then followed through
    // the renames the report shows.
    std::string path;
    bool gone_said = false;  // said that it was removed
};

SourceRoot source_root;
BackupDir backup_dir;

std::string real_path(const char *p) {
    char *real = realpath(p, nullptr);
    if (real == nullptr) return {};
    std::string out = real;
    free(real);
    return out;
}

void open_source_root(const char *root) {
    const char *dir = root != nullptr ? root : ".";
    source_root.path = real_path(dir);
    source_root.fd.reset(open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!source_root.fd && errno == ENOTDIR && !source_root.path.empty()) {
        source_root.path = std::string(path::parent(source_root.path));
        source_root.fd.reset(open(source_root.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
}

// Opens the backup directory unless it is open: the path as typed is
// resolved, and what it resolved to is opened with no link followed, so a
// link put anywhere on that path meanwhile makes the open fail. False while
// it cannot be opened (it may not exist yet).
bool open_backup_dir() {
    if (backup_dir.fd) return true;
    if (backup_dir.typed == nullptr) return false;
    std::string resolved = real_path(backup_dir.typed);
    if (resolved.empty()) return false;
    backup_dir.fd.reset(open_long(resolved, O_PATH | O_DIRECTORY));
    if (!backup_dir.fd) return false;
    backup_dir.path = std::move(resolved);
    return true;
}

// path as an absolute path: a relative one (an event of a run without a
// root) is taken from the working directory, where the run started.
std::string absolute(std::string_view p) {
    if (!p.empty() && p.front() == '/') return std::string(p);
    return path::join(source_root.path, path::without_dot(p));
}

// The path of the file at p relative to the source root; null for a path
// outside the tree.
std::optional<std::string> beneath_root(std::string_view p) {
    std::optional<std::string_view> rel;
    if (!p.empty() && p.front() == '/')
        rel = path::beneath(p, source_root.path);
    else
        rel = path::without_dot(p);
    if (!rel) return std::nullopt;
    return rel->empty() ? std::string(".") : std::string(*rel);
}

}  // namespace

void backup_init(const char *link, const char *root) {
    backup_dir = BackupDir{};
    backup_dir.typed = link;
    open_source_root(root);
    open_backup_dir();
}

bool backup_dir_holds(const char *path) {
    if (backup_dir.path.empty()) return false;
    return path::is_within(absolute(path), backup_dir.path);
}

void backup_follow(const FileMonitorEvent *ev, const char *whole_file) {
    const char *other = ev->full_newfile != nullptr ? ev->full_newfile : ev->newfile;
    if (ev->type != FSE_RENAME || other == nullptr || backup_dir.path.empty()) return;
    // A move into the tree went from newfile, outside, to file.
    const bool in = ev->moved == FSE_MOVED_IN;
    const std::string from = absolute(in ? other : whole_file);
    const char *to = in ? whole_file : other;
    if (const std::optional<std::string_view> rest = path::beneath(backup_dir.path, from))
        backup_dir.path = path::join(absolute(to), *rest);
}

int backup_source_root() { return source_root.fd.get(); }

int backup_directory(bool &fresh) {
    fresh = false;
    if (!backup_dir.fd) {
        if (open_backup_dir()) return backup_dir.fd.get();
        return -1;
    }
    struct stat st {};
    if (fstat(backup_dir.fd.get(), &st) == 0 && st.st_nlink > 0) return backup_dir.fd.get();
    // Removed: a directory made again where it was is opened by that path,
    // with no link followed on it, and said once.
    UniqueFd again(open_long(backup_dir.path, O_PATH | O_DIRECTORY));
    if (!again) {
        if (!backup_dir.gone_said)
            fprintf(stderr, "[I] The backup directory was removed; copies go on once it is made again: %s\n",
                    escaped(backup_dir.path).c_str());
        backup_dir.gone_said = true;
        errno = ENOENT;
        return -1;
    }
    backup_dir.fd = std::move(again);
    backup_dir.gone_said = false;
    fprintf(stderr, "[I] The backup directory was made again; copies go into it: %s\n",
            escaped(backup_dir.path).c_str());
    fresh = true;
    return backup_dir.fd.get();
}

void backup_event(const FileMonitor *fm, const FileMonitorEvent *ev, const char *whole_file) {
    // Once the run is stopping, the events still handed out are only
    // reported: a queue of copies would hold the end for as long as it takes.
    if (fm->link == nullptr || fm->running == 0) return;
    // Named after the old path of a rename, copied from the new one; a move
    // into the tree by the path it came to (newfile is where it came from).
    const char *whole_new = ev->full_newfile != nullptr ? ev->full_newfile : ev->newfile;
    if (ev->moved == FSE_MOVED_IN) whole_new = nullptr;
    const char *src = whole_new != nullptr ? whole_new : whole_file;
    CopyRequest r;
    try {
        r.name = backup_name(path::without_dot(whole_file));
        r.dst = std::string(fm->link) + '/' + r.name;
        r.src = src;
    } catch (const std::bad_alloc &) {
        fputs("Cannot allocate ev->file\n", stderr);
        return;
    }
    const std::optional<std::string> rel = beneath_root(src);
    if (!rel) {
        // Moved out of the tree: what lies outside is not the monitor's to
        // read.
        errno = EXDEV;
        perror("open");
        fprintf(stderr, "[E] Error copying %s: opening the source: it lies outside the watched tree\n",
                escaped(r.dst).c_str());
        return;
    }
    r.rel = *rel;
    // Each write is a modification event of its own, unless the kernel
    // merged it into one still queued, whose copy is then made after it.
    r.write = ev->type == FSE_CONTENT_MODIFIED;
    backup_request(fm, std::move(r));
}
