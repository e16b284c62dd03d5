// Listing a directory for a walk: entry names and whether each is a
// directory, read with getdents64 into a buffer kept between calls, with no
// stream and no stat of the directory.
//
// A walk opens each directory relative to its parent's descriptor, by its
// entry name alone: one step of lookup in place of the whole path, and no
// link followed, since the name is the last and only component. The path
// from the root is what the first directory of a walk is opened by, and any
// other whose parent's descriptor the walk no longer holds.
#pragma once

#include <ctime>
#include <string>
#include <vector>

struct DirEntry {
    std::string name;
    bool is_dir;
};

// Opens a directory to list: the entry name in the directory open at at, or,
// with at AT_FDCWD, the path name, with no link followed in any component
// (long_path.h). The caller owns the descriptor; -1 with errno set when it
// cannot be opened as a directory. Asks the kernel in use (inotify_kernel.h).
int open_dir(int at, const std::string &name);
// Lists the directory open at fd (not read from before) into out, only its
// subdirectories when dirs_only. False when it cannot be read.
bool list_dir(int fd, std::vector<DirEntry> &out, bool dirs_only);
// The directory at path, opened, listed and closed: false when it cannot be
// opened as a directory.
bool list_dir(const std::string &path, std::vector<DirEntry> &out, bool dirs_only);
// The same, through the system's calls: what the system's kernel does.
int open_dir_of_system(int at, const std::string &name);
bool list_dir_of_system(int fd, std::vector<DirEntry> &out, bool dirs_only);
