#include "common/standard_fds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

bool open_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free number is taken: fd itself, since those below it
        // are open by now. Not O_CLOEXEC: a standard descriptor is inherited.
        const int opened = open("/dev/null", O_RDWR | O_NOCTTY);
        if (opened < 0) return false;
        if (opened == fd) continue;
        const bool placed = dup2(opened, fd) == fd;
        close(opened);
        if (!placed) return false;
    }
    return true;
}
