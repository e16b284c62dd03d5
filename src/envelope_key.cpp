#include "envelope_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fd.h"

namespace {

// Checked on the descriptor opened, not on the name: what was read is what
// was checked.
const char *refusal(const struct stat &st) {
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_uid != geteuid()) return "it belongs to another user";
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return "its group or other users have access to it (chmod 600 it)";
    if (st.st_size == 0) return "it is empty";
    if (st.st_size > static_cast<off_t>(max_key_bytes)) return "it is larger than 4096 bytes";
    return nullptr;
}

KeyFile refused(const char *why) { return {{}, why}; }

}  // namespace

KeyFile read_key_file(const char *path) {
    // O_NOFOLLOW: a link planted at the name is never read through.
    // O_NONBLOCK: a FIFO cannot hold the open.
    const UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (!fd) return refused(errno == ELOOP ? "it is a symbolic link" : strerror(errno));
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return refused(strerror(errno));
    if (const char *why = refusal(st)) return refused(why);
    KeyFile k;
    k.key.resize(max_key_bytes + 1);
    size_t got = 0;
    while (got < k.key.size()) {
        const ssize_t n = read(fd.get(), k.key.data() + got, k.key.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return refused(strerror(errno));
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    // The file may have changed since fstat.
    if (got == 0) return refused("it is empty");
    if (got > max_key_bytes) return refused("it is larger than 4096 bytes");
    k.key.resize(got);
    return k;
}
