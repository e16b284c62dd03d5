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

// O_NOFOLLOW: a link planted where the file is to be is never written
// through. A new file gets exactly 0640 whatever the umask; an existing one
// keeps its mode, but must be a regular file (O_NONBLOCK: a FIFO cannot
// hold the open).
int open_output(const std::string &path) {
    constexpr int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = open(path.c_str(), flags | O_CREAT | O_EXCL, 0640);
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
    const int fd = open_output(output_path);
    if (fd < 0 || !report_to(fd)) {
        fprintf(stderr, "Cannot open the output file %s: %s\n", escaped(path).c_str(),
                fd < 0 ? reason(errno) : "no stream");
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
    const int fd = open_output(output_path);
    if (fd < 0) {
        fprintf(stderr,
                "Warning: cannot reopen the output file %s: %s; the report goes on into the old one\n",
                escaped(output_path).c_str(), reason(errno));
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
