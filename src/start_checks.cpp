#include "start_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/fd.h"
#include "common/path.h"
#include "escape.h"

namespace {

// More levels than any path can have: a walk that goes on is no walk up.
constexpr int max_levels = 4096;

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when the directory start, or one above it, is dir. The walk goes up
// by "..", as the kernel resolves it (across mount points, and ending at
// the process's root), so that no name of a link or a bind mount hides that
// two paths are one directory. A start that cannot be opened is within
// nothing.
bool lies_within(const char *start, const struct stat &dir) {
    UniqueFd at(open(start, O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; at && level < max_levels; ++level) {
        struct stat here {};
        if (fstat(at.get(), &here) != 0) return false;
        if (same_file(here, dir)) return true;
        UniqueFd up(openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat above {};
        if (!up || fstat(up.get(), &above) != 0 || same_file(above, here)) return false;
        at = std::move(up);
    }
    return false;
}

// The backup directory as it is now; false when it is not (yet) a
// directory: the backup step then waits for it, and a directory made later
// holds nothing that is already there.
bool backup_dir_now(const char *link, struct stat &st) { return stat(link, &st) == 0 && S_ISDIR(st.st_mode); }

std::string watched_path(const char *root) {
    if (root != nullptr) return root;
    char *cwd = realpath(".", nullptr);
    std::string s = cwd != nullptr ? cwd : ".";
    free(cwd);
    return s;
}

}  // namespace

bool backup_dir_acceptable(const char *link, const char *root) {
    if (link == nullptr) return true;
    if (*link == '\0') {
        fputs("Invalid backup directory: the name is empty\n", stderr);
        return false;
    }
    struct stat dir {};
    if (!backup_dir_now(link, dir)) return true;
    // A root that is a file is watched in its directory.
    const std::string tree = watched_path(root);
    struct stat st {};
    const bool is_dir = stat(tree.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    const std::string start = is_dir ? tree : std::string(path::parent(tree));
    if (!lies_within(start.c_str(), dir)) return true;
    fprintf(stderr, "Invalid backup directory %s: the watched path %s lies within it\n",
            escaped(link).c_str(), escaped(tree).c_str());
    return false;
}

bool output_outside_backup(const char *output, const char *link) {
    struct stat dir {};
    if (output == nullptr || link == nullptr || !backup_dir_now(link, dir)) return true;
    if (!lies_within(std::string(path::parent(output)).c_str(), dir)) return true;
    fprintf(stderr, "Cannot open the output file %s: it lies in the backup directory %s\n",
            escaped(output).c_str(), escaped(link).c_str());
    return false;
}
