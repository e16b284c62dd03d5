/*
 * Keeps a ledger, by path, of the copies the monitor makes itself, so that the notifications they
 * cause can be told from those of other processes. Each declared copy carries a mark of the
 * stream's position; a matching open, then any reads, then a close use it up. A separate list
 * remembers output files by device, inode and last name, and answers whether a path leads to one
 * of them.
 */
#include "own_access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "string_hash.h"

namespace {

// One declared copy of a file: its open is expected at or after from; once
// the open was seen, any number of reads (the kernel merges identical
// consecutive notifications) and one close belong to it.
struct Copy {
    uint64_t from;
    bool opened = false;
};

bool tracking = false;
uint64_t (*stream_horizon)() = nullptr;
std::unordered_map<std::string, std::vector<Copy>, StringHash, std::equal_to<>> ledger;

}  // namespace

void own_access_tracking(bool on, uint64_t (*horizon)()) {
    tracking = on;
    stream_horizon = on ? horizon : nullptr;
    if (!on) ledger.clear();
}

// Without a horizon the mark is 0, so an open at any position can match.
uint64_t own_access_mark() { return stream_horizon != nullptr ? stream_horizon() : 0; }

void own_access_declare(std::string_view path, uint64_t mark) {
    if (!tracking) return;
    auto it = ledger.find(path);
    if (it == ledger.end()) it = ledger.emplace(std::string(path), std::vector<Copy>{}).first;
    it->second.push_back(Copy{mark});
}

bool own_access_take(std::string_view path, OwnAccess kind, uint64_t position) {
    if (ledger.empty()) return false;
    auto it = ledger.find(path);
    if (it == ledger.end()) return false;
    std::vector<Copy> &copies = it->second;
    bool taken = false;
    for (auto c = copies.begin(); c != copies.end(); ++c) {
        // With from at 100, an open at 90 is not taken; one at 120 is, and a second at 130 finds
        // opened set and needs another copy.
        if (kind == OwnAccess::open && !c->opened && c->from <= position) {
            c->opened = true;
            taken = true;
            break;
        }
        if (kind == OwnAccess::read && c->opened) {
            taken = true;
            break;
        }
        if (kind == OwnAccess::close && c->opened) {
            // The erase invalidates c, so the loop must end here.
            copies.erase(c);
            taken = true;
            break;
        }
    }
    if (copies.empty()) ledger.erase(it);
    return taken;
}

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
    // Without a slash, npos + 1 wraps to 0 and the whole text is the name.
    const size_t slash = path.rfind('/');
    outputs.push_back(Output{st.st_dev, st.st_ino, std::string(path.substr(slash + 1))});
}

bool own_output_is(const char *path, std::string_view name) {
    for (const Output &o : outputs) {
        // Comparing names first spares a stat for other names.
        if (o.name != name) continue;
        struct stat st {};
        if (stat(path, &st) == 0 && st.st_dev == o.dev && st.st_ino == o.ino) return true;
    }
    return false;
}
