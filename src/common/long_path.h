// Reaching files by paths of any length. The kernel takes at most PATH_MAX
// bytes of path in one call; a longer path is opened piece by piece, each
// piece relative to the directory the one before reached, with no more than
// two descriptors open at a time.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

// open(2) for a path of any length.
int open_long(const std::string &path, int flags);
// stat(2) for a path of any length.
int stat_long(const std::string &path, struct stat *st);
// inotify_add_watch(2) for a path of any length.
int add_watch_long(int inotify_fd, const std::string &path, uint32_t mask);
