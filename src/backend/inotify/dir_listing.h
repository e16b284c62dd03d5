// Listing a directory for a walk: entry names and whether each is a
// directory, read with getdents64 into a buffer kept between calls, with no
// stream and no stat of the directory.
#pragma once

#include <ctime>
#include <string>
#include <vector>

struct DirEntry {
    std::string name;
    bool is_dir;
};

// Lists the directory at path into out (only its subdirectories when
// dirs_only). False when it cannot be opened as a directory. Asks the kernel
// in use (inotify_kernel.h).
bool list_dir(const std::string &path, std::vector<DirEntry> &out, bool dirs_only);
// The same, through the system's calls: what the system's kernel does.
bool list_dir_of_system(const std::string &path, std::vector<DirEntry> &out, bool dirs_only);
