// The backup step: a copy of each reported file, named after its path, in
// one flat directory.
//
// The step runs as whoever runs the monitor, often root, in trees where
// others write. Nothing it is handed is trusted: the source is reached
// beneath the watched root without following any link; the backup directory
// is held by a descriptor from the start, so that what its path comes to
// name later does not matter; and a copy replaces a backup by a rename,
// once whole, so that nothing planted in the directory is written through.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "backup_name.h"
#include "common/fd.h"
#include "common/long_path.h"
#include "common/path.h"
#include "escape.h"
#include "frontend.h"
#include "util.h"

namespace {

// The directory the sources are reached beneath: the watched root (its
// directory, when the root is a file), or the working directory without
// one.
struct SourceRoot {
    UniqueFd fd;
    std::string path;  // its absolute path, as resolved at the start
};

// The backup directory, opened once.
struct BackupDir {
    const char *typed = nullptr;
    UniqueFd fd;
    // Where it is, as resolved when it was opened, and then followed through
    // the renames the report shows.
    std::string path;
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
    const char *to = ev->full_newfile != nullptr ? ev->full_newfile : ev->newfile;
    if (ev->type != FSE_RENAME || to == nullptr || backup_dir.path.empty()) return;
    const std::string from = absolute(whole_file);
    if (const std::optional<std::string_view> rest = path::beneath(backup_dir.path, from))
        backup_dir.path = path::join(absolute(to), *rest);
}

namespace {

// One copy: the source, relative to the source root, into name in the
// backup directory.
struct Copy {
    const std::string &rel;
    const std::string &name;
    const volatile sig_atomic_t *running;
    CopyResult result = CopyResult::source_failed;
    bool directory = false;  // a special source that is a directory
};

// The copy's access to its source: true once it opened it. Its type and size
// are known before: what is not a regular file is never opened.
bool copy_access(void *ctx) {
    Copy &c = *static_cast<Copy *>(ctx);
    CopySource src;
    c.result = reach_copy_source(source_root.fd.get(), c.rel, true, src);
    c.directory = c.result == CopyResult::special && S_ISDIR(src.st.st_mode);
    if (c.result != CopyResult::ok) return false;
    if (!open_backup_dir()) {
        c.result = CopyResult::dest_failed;
        return false;
    }
    // An empty file (the usual one at its creation) is copied without being
    // opened: its writer may be opening it right now, and the kernel would
    // merge that open with the copy's into one notification, which would be
    // taken for the copy's own and not reported.
    const bool empty = src.st.st_size == 0;
    if (!empty) {
        c.result = open_copy_source(src);
        if (c.result != CopyResult::ok) return false;
    }
    c.result = copy_into_dir(src, backup_dir.fd.get(), c.name, backup_temp_prefix, nullptr, c.running);
    return !empty && opened_source(c.result);
}

// Runs the copy as the monitor's own access to src (the whole path the
// event gave), so that the backend keeps the copy's open, reads and close
// out of the report.
void copy_as_own_access(const FileMonitor *fm, const char *src, Copy &copy) {
    if (fm->backend.own_access != nullptr)
        fm->backend.own_access(fm, src, copy_access, &copy);
    else
        copy_access(&copy);
}

void tell(const Copy &copy, const std::string &dst) {
    switch (copy.result) {
        case CopyResult::ok: break;
        case CopyResult::symlink: fputs("[I] Symbolic links not copied\n", stderr); break;
        case CopyResult::special:
            fputs(copy.directory ? "[I] Directories not copied\n" : "[I] Special files not copied\n", stderr);
            break;
        case CopyResult::stopped:
            fprintf(stderr, "[I] Copy left unfinished, the run is stopping: %s\n", escaped(dst).c_str());
            break;
        case CopyResult::source_failed:
        case CopyResult::dest_failed:
        case CopyResult::io_failed: fprintf(stderr, "[E] Error copying %s\n", escaped(dst).c_str()); break;
    }
}

}  // namespace

void backup_event(const FileMonitor *fm, const FileMonitorEvent *ev, const char *whole_file) {
    // Once the run is stopping, the events still handed out are only
    // reported: a queue of copies would hold the end for as long as it takes.
    if (fm->link == nullptr || fm->running == 0) return;
    // Named after the old path of a rename, copied from the new one.
    const char *whole_new = ev->full_newfile != nullptr ? ev->full_newfile : ev->newfile;
    const char *src = whole_new != nullptr ? whole_new : whole_file;
    std::string name, dst;
    try {
        name = backup_name(path::without_dot(whole_file));
        dst = std::string(fm->link) + '/' + name;
    } catch (const std::bad_alloc &) {
        fputs("Cannot allocate ev->file\n", stderr);
        return;
    }
    const std::optional<std::string> rel = beneath_root(src);
    const std::string rel_path = rel.value_or(std::string());
    Copy copy{rel_path, name, &fm->running};
    if (!rel) {
        // Moved out of the tree: what lies outside is not the monitor's to
        // read.
        errno = EXDEV;
        perror("open");
    } else {
        copy_as_own_access(fm, src, copy);
    }
    tell(copy, dst);
}
