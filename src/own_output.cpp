#include "own_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Output {
    dev_t dev;
    ino_t ino;
    std::string name;
};
std::vector<Output> outputs;

}  // namespace

void own_output_add(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return;
    const std::string_view path(target, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    outputs.push_back(Output{st.st_dev, st.st_ino, std::string(path.substr(slash + 1))});
}

bool own_output_is(const char *path, std::string_view name) {
    for (const Output &o : outputs) {
        if (o.name != name) continue;
        struct stat st {};
        if (stat(path, &st) == 0 && st.st_dev == o.dev && st.st_ino == o.ino) return true;
    }
    return false;
}

bool own_output_holds(dev_t dev, ino_t ino) {
    for (const Output &o : outputs)
        if (o.dev == dev && o.ino == ino) return true;
    return false;
}
