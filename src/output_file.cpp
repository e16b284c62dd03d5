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
};

Opened failed(int err) { return {-1, strerror(err)}; }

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
            return {fd, nullptr};
        }
        if (errno != EEXIST) return failed(errno);
        fd = open(path.c_str(), flags | O_NONBLOCK);
        if (fd < 0 && errno == ENOENT) continue;  // removed in between: made anew
        if (fd < 0)
            return errno == ENXIO ? Opened{-1, "not a regular file"} : failed(errno);  // ENXIO: a FIFO
        struct stat st {};
        const char *why = fstat(fd, &st) != 0 ? strerror(errno) : refusal(st);
        if (why != nullptr) {
            close(fd);
            return {-1, why};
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
    own_output_add(fd);
    return true;
}

bool output_file_active() { return !output_path.empty(); }

void output_file_ask_reopen() { reopen_asked = 1; }

void output_file_serve() {
    if (reopen_asked == 0) return;
    reopen_asked = 0;
    if (output_path.empty()) return;
    const Opened opened = open_output(output_path);
    const int fd = opened.fd;
    if (fd < 0) {
        fprintf(stderr,
                "Warning: cannot reopen the output file %s: %s; the report goes on into the old one\n",
                escaped(output_path).c_str(), opened.why);
        return;
    }
    FILE *out = report_stream();
    if (json_array()) fputs("]\n", out);
    report_to(fd);
    own_output_add(fd);
    if (json_array()) {
        fputs("[", out);
        firstnode = true;
    }
}
