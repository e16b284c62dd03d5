// The backup step: a copy of each reported file, named after its path, in
// one flat directory.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include "common/path.h"
#include "escape.h"
#include "frontend.h"
#include "backend/inotify/own_access.h"
#include "util.h"

namespace {

std::string resolved_link;  // the backup directory's real path, once it exists
const char *typed_link = nullptr;

bool resolve() {
    if (!resolved_link.empty() || typed_link == nullptr) return !resolved_link.empty();
    char *real = realpath(typed_link, nullptr);
    if (real == nullptr) return false;
    resolved_link = real;
    free(real);
    if (resolved_link.size() > 1 && resolved_link.back() == '/') resolved_link.pop_back();
    return true;
}

}  // namespace

void backup_init(const char *link) {
    typed_link = link;
    resolved_link.clear();
    resolve();
}

bool backup_dir_holds(const char *path) {
    if (resolved_link.empty()) return false;
    return path::is_within(path, resolved_link);
}

void backup_event(const FileMonitor *fm, const FileMonitorEvent *ev, const char *src_path) {
    if (fm->link == nullptr) return;
    if (resolved_link.empty()) resolve();
    const char *src = src_path;
    std::string fname;
    try {
        fname = src_path;
    } catch (const std::bad_alloc &) {
        fputs("Cannot allocate ev->file\n", stderr);
        return;
    }
    for (char &c : fname)
        if (c == '/') c = '_';
    if (ev->newfile != nullptr) src = ev->newfile;
    struct stat st {};
    if (lstat(src, &st) == 0 && S_ISLNK(st.st_mode)) {
        fputs("[I] Symbolic links not copied\n", stderr);
        return;
    }
    if (is_directory(src)) {
        fputs("[I] Directories not copied\n", stderr);
        return;
    }
    std::string dst = fm->link;
    dst += '/';
    dst += fname;
    const uint64_t mark = own_access_mark();
    const CopyResult r = copy_regular_file(src, dst.c_str());
    // An open that got as far as the source shows up as the monitor's own
    // open, reads and close of it.
    if (r == CopyResult::ok || r == CopyResult::dest_failed || r == CopyResult::io_failed ||
        r == CopyResult::special)
        own_access_declare(src, mark);
    switch (r) {
        case CopyResult::ok: break;
        case CopyResult::symlink: fputs("[I] Symbolic links not copied\n", stderr); break;
        case CopyResult::special: fputs("[I] Special files not copied\n", stderr); break;
        case CopyResult::source_failed:
        case CopyResult::dest_failed:
        case CopyResult::io_failed: fprintf(stderr, "[E] Error copying %s\n", escaped(dst).c_str()); break;
    }
}
