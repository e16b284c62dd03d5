// Reaching directories of the watched tree by paths of any length, and
// without following a symbolic link on the way.
//
// The kernel takes at most PATH_MAX bytes of path in one call; a longer path
// is opened piece by piece, each piece relative to the directory the one
// before reached, with no more than two descriptors open at a time.
//
// The paths are the monitor's own: the root the user gave, resolved by the
// front end, and entry names below it. Anyone who may write in the tree can
// swap one of its directories for a link while the monitor is behind, and a
// path built from what the monitor knew would then lead out of the tree.
// So open_long follows no link in any component: such a path fails (ELOOP
// or ENOTDIR) as if the directory were gone.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

// open(2) for a path of any length, with no link followed in any of its
// components, the last one included.
int open_long(const std::string &path, int flags);
// openat(2) of the relative path rel beneath the directory dir, for a path
// of any length: no link is followed in any of its components, and neither
// an absolute rel nor a ".." may lead out of dir (EXDEV). A link on the way
// fails with ELOOP; as the last component it does too, unless flags hold
// O_PATH, which opens the link itself.
int open_beneath(int dir, const std::string &rel, int flags);
// stat(2) for a path of any length; links are followed, as stat(2) does.
int stat_long(const std::string &path, struct stat *st);
// inotify_add_watch(2) for a path of any length; a link as its last
// component is never followed. A path shorter than PATH_MAX goes to the
// kernel whole, in one call, and the kernel's lookup follows links before
// the last component; a longer one is opened as open_long opens it, with
// no link followed anywhere.
int add_watch_long(int inotify_fd, const std::string &path, uint32_t mask);
// inotify_add_watch(2) for a path of any length, with no link followed in any
// of its components: it is opened as open_long opens it and watched through
// its descriptor's entry in /proc (where /proc is missing, a short path is
// watched as add_watch_long watches it).
int add_watch_no_links(int inotify_fd, const std::string &path, uint32_t mask);
// readlink(2) into out, however long the target (up to 1 MiB): what a link
// of /proc (/proc/self/fd/N, /proc/self/cwd) says. False when it cannot be
// read.
bool read_link(const std::string &path, std::string &out);
