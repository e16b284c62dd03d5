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

// O_NOFOLLOW: a link planted where the file is to be is never written
// through. A new file gets exactly 0640 whatever the umask; an existing one
// keeps its mode, but must be a regular file (O_NONBLOCK: a FIFO cannot
// hold the open). created: the open made the file.
int open_output(const std::string &path, bool &created) {
    constexpr int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = open(path.c_str(), flags | O_CREAT | O_EXCL, 0640);
        created = fd >= 0;
        if (fd >= 0) {
            fchmod(fd, 0640);
            return fd;
        }
        if (errno != EEXIST) return -1;
        fd = open(path.c_str(), flags | O_NONBLOCK);
        if (fd < 0 && errno == ENOENT) continue;       // removed in between: made anew
        if (fd < 0 && errno == ENXIO) errno = EINVAL;  // a FIFO without a reader
        if (fd < 0) return -1;
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            errno = EINVAL;
            return -1;
        }
        fcntl(fd, F_SETFL, O_APPEND);  // blocking again, as a file is written
        return fd;
    }
    return -1;
}

const char *reason(int err) { return err == EINVAL ? "not a regular file" : strerror(err); }

bool json_array() { return monitor != nullptr && monitor->json && !monitor->jsonStream; }

}  // namespace

bool output_file_open(const char *path, const FileMonitor *fm) {
    output_path = path;
    monitor = fm;
    bool created = false;
    const int fd = open_output(output_path, created);
    if (fd < 0 || !report_to(fd)) {
        fprintf(stderr, "Cannot open the output file %s: %s\n", escaped(path).c_str(),
                fd < 0 ? reason(errno) : "no stream");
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
    bool created = false;
    const int fd = open_output(output_path, created);
    if (fd < 0) {
        fprintf(stderr,
                "Warning: cannot reopen the output file %s: %s; the report goes on into the old one\n",
                escaped(output_path).c_str(), reason(errno));
        return;
    }
    switch_to(fd, created);
}

// Its last link gone, the file would take the report where no one can read
// it. It is made anew at its path, as a reopen would; when that fails the
// report has nowhere to go, and the run ends as for a failed write.
void output_file_check_deleted() {
    const OwnOutputs::File *f = output_id != 0 ? own_outputs().find(output_id) : nullptr;
    struct stat st {};
    if (f == nullptr || !f->fd || fstat(f->fd.get(), &st) != 0 || st.st_nlink != 0) return;
    bool created = false;
    const int fd = open_output(output_path, created);
    if (fd < 0) {
        const int err = errno;
        fprintf(stderr, "Warning: the output file %s was deleted and cannot be made anew: %s\n",
                escaped(output_path).c_str(), reason(err));
        report_fail(err);
        return;
    }
    fprintf(stderr, "Warning: the output file %s was deleted: made anew\n", escaped(output_path).c_str());
    switch_to(fd, created);
}
