// The files the monitor writes its own report and messages to.
#pragma once

#include <string_view>

// Files the monitor writes its report or messages to. When standard output
// or error is redirected into the watched tree, each line written modifies
// that file; reporting those modifications would write further lines
// without end.
void own_output_add(int fd);
// True when path (whose last component is name) is one of those files.
bool own_output_is(const char *path, std::string_view name);
