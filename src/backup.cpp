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

namespace {

// Copies src to dst as the monitor's own access, so that the backend keeps
// the copy's open, reads and close out of the report. A stop cuts it short.
CopyResult copy_as_own_access(const FileMonitor *fm, const char *src, const char *dst) {
    struct Copy {
        const char *src, *dst;
        const volatile sig_atomic_t *running;
        CopyResult result = CopyResult::source_failed;
    } copy{src, dst, &fm->running};
    auto access = [](void *ctx) {
        auto *c = static_cast<Copy *>(ctx);
        c->result = copy_regular_file(c->src, c->dst, nullptr, c->running);
        return opened_source(c->result);
    };
    if (fm->backend.own_access != nullptr)
        fm->backend.own_access(fm, src, access, &copy);
    else
        access(&copy);
    return copy.result;
}

}  // namespace

void backup_event(const FileMonitor *fm, const FileMonitorEvent *ev, const char *src_path) {
    // Once the run is stopping, the events still handed out are only
    // reported: a queue of copies would hold the end for as long as it takes.
    if (fm->link == nullptr || fm->running == 0) return;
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
    const CopyResult r = copy_as_own_access(fm, src, dst.c_str());
    switch (r) {
        case CopyResult::ok: break;
        case CopyResult::symlink: fputs("[I] Symbolic links not copied\n", stderr); break;
        case CopyResult::special: fputs("[I] Special files not copied\n", stderr); break;
        case CopyResult::stopped:
            fprintf(stderr, "[I] Copy left unfinished, the run is stopping: %s\n", escaped(dst).c_str());
            break;
        case CopyResult::source_failed:
        case CopyResult::dest_failed:
        case CopyResult::io_failed: fprintf(stderr, "[E] Error copying %s\n", escaped(dst).c_str()); break;
    }
}
