// A process that reads a log the way a shipper that tails it does.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace tst {

// Reads the file at path, opened by its name, again and again without
// pause; each round opens, reads and closes it. Killed at the end: once the
// object is gone, the process and all it did are over.
class LogReader {
public:
    explicit LogReader(const std::string &path) {
        pid_ = fork();
        if (pid_ != 0) return;
        char buf[4096];
        for (;;) {
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                while (read(fd, buf, sizeof buf) > 0) {
                }
                close(fd);
            }
            usleep(500);
        }
    }
    ~LogReader() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    LogReader(const LogReader &) = delete;
    LogReader &operator=(const LogReader &) = delete;

private:
    pid_t pid_ = -1;
};

}  // namespace tst
