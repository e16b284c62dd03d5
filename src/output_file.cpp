#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "escape.h"
#include "frontend.h"
#include "own_output.h"

namespace {

std::string output_path;
const FileMonitor *monitor = nullptr;
volatile sig_atomic_t reopen_asked = 0;
uint64_t output_id = 0;  // the file's entry among the monitor's own output files

// An existing file is appended to only when it is a regular file of the
// user running the monitor, which no group and no other user may write: a
// file someone else made (in a sticky directory where the monitor will
// write, say) is never adopted, nor one another user could rewrite under
// the monitor. Checked on the descriptor opened, not on the name. The 0640
// of a file the monitor made passes. Null when it may be written.
const char *refusal(const struct stat &st) {
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_uid != geteuid()) return "it belongs to another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "its group or other users may write it";
    return nullptr;
}

// The file opened, or -1 and why not.
struct Opened {
    int fd = -1;
    const char *why = nullptr;
    int err = 0;           // the errno of the failure; EACCES for a file refused
    bool created = false;  // the open made the file
};

Opened failed(int err) { return {-1, strerror(err), err}; }
Opened refused(const char *why) { return {-1, why, EACCES}; }

// O_NOFOLLOW: a link planted where the file is to be is never written
// through. A new file is made with O_EXCL and gets exactly 0640 whatever the
// umask; an existing one keeps its mode, but must pass refusal() (O_NONBLOCK:
// a FIFO cannot hold the open).
Opened open_output(const std::string &path) {
    constexpr int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = open(path.c_str(), flags | O_CREAT | O_EXCL, 0640);
        if (fd >= 0) {
            fchmod(fd, 0640);
            return {fd, nullptr, 0, true};
        }
        if (errno != EEXIST) return failed(errno);
        fd = open(path.c_str(), flags | O_NONBLOCK);
        if (fd < 0 && errno == ENOENT) continue;  // removed in between: made anew
        if (fd < 0) return errno == ENXIO ? refused("not a regular file") : failed(errno);  // ENXIO: a FIFO
        struct stat st {};
        const char *why = fstat(fd, &st) != 0 ? strerror(errno) : refusal(st);
        if (why != nullptr) {
            close(fd);
            return refused(why);
        }
        fcntl(fd, F_SETFL, O_APPEND);  // blocking again, as a file is written
        return {fd, nullptr};
    }
    return failed(EEXIST);
}

bool json_array() { return monitor != nullptr && monitor->json && !monitor->jsonStream; }

}  // namespace

bool output_file_open(const char *path, const FileMonitor *fm) {
    output_path = path;
    monitor = fm;
    const Opened opened = open_output(output_path);
    const int fd = opened.fd;
    if (fd < 0 || !report_to(fd)) {
        fprintf(stderr, "Cannot open the output file %s: %s\n", escaped(path).c_str(),
                fd < 0 ? opened.why : "no stream");
        if (fd >= 0) close(fd);
        output_path.clear();
        return false;
    }
    output_id = own_outputs().add(fd, true);
    return true;
}

bool output_file_active() { return !output_path.empty(); }

void output_file_ask_reopen() { reopen_asked = 1; }

namespace {

// Sends the report into the file newly open at fd; the old one is closed.
void switch_to(int fd, bool created) {
    FILE *out = report_stream();
    if (json_array()) fputs("]\n", out);
    report_to(fd);
    const uint64_t old = output_id;
    output_id = own_outputs().add(fd, true, created);
    own_outputs().close(old);
    if (json_array()) {
        fputs("[", out);
        firstnode = true;
    }
}

}  // namespace

void output_file_serve() {
    if (own_outputs().take_suspicion()) output_file_check_deleted();
    if (reopen_asked == 0) return;
    reopen_asked = 0;
    if (output_path.empty()) return;
    const Opened opened = open_output(output_path);
    if (opened.fd < 0) {
        fprintf(stderr,
                "Warning: cannot reopen the output file %s: %s; the report goes on into the old one\n",
                escaped(output_path).c_str(), opened.why);
        return;
    }
    switch_to(opened.fd, opened.created);
}

// Its last link gone, the file would take the report where no one can read
// it. It is made anew at its path, as a reopen would; when that fails the
// report has nowhere to go, and the run ends as for a failed write.
void output_file_check_deleted() {
    const OwnOutputs::File *f = output_id != 0 ? own_outputs().find(output_id) : nullptr;
    struct stat st {};
    if (f == nullptr || !f->fd || fstat(f->fd.get(), &st) != 0 || st.st_nlink != 0) return;
    const Opened opened = open_output(output_path);
    if (opened.fd < 0) {
        fprintf(stderr, "Warning: the output file %s was deleted and cannot be made anew: %s\n",
                escaped(output_path).c_str(), opened.why);
        report_fail(opened.err);
        return;
    }
    fprintf(stderr, "Warning: the output file %s was deleted: made anew\n", escaped(output_path).c_str());
    switch_to(opened.fd, opened.created);
}
