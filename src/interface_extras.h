// The helpers offered to backends and tools as part of the published
// interface: the program itself calls none of them. Defined, all of them, in
// interface_extras.cpp, apart from the helpers a run uses (util.h).
#pragma once

#include <cstdint>

// Name of an event argument kind code, or "".
const char *fm_argstr(int type);
// A heap copy of s holding only the bytes isPrintable keeps; the caller
// frees it. Null only when the copy cannot be allocated.
char *fmu_jsonfilter(const char *s);
// Hex and character dump of buf, w bytes a line (16 when w <= 0), on stdout.
void hexdump(const uint8_t *buf, unsigned int len, int w);
// True when src was copied whole to dst.
bool copy_file(const char *src, const char *dst);
// Command name of process pid from /proc/PID/stat, and its parent's pid into
// *ppid when ppid is not null. The result points into a static buffer that
// the next call overwrites; null when the process or its name is missing.
const char *get_proc_name(int pid, int *ppid);
