// The files the monitor writes its own report and messages to.
#pragma once

#include <sys/types.h>

#include <string_view>

// Files the monitor writes its report or messages to. When standard output
// or error is redirected into the watched tree, each line written modifies
// that file; reporting those modifications would write further lines
// without end.
void own_output_add(int fd);
// True when path (whose last component is name) is one of those files.
bool own_output_is(const char *path, std::string_view name);
// True when the file dev/ino is one of those files: the backup step never
// replaces one.
bool own_output_holds(dev_t dev, ino_t ino);
