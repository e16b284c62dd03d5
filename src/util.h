// Shared utilities: event type names and colours, the JSON byte test, and
// small file and process helpers; last, the helpers the interface offers but
// the program does not call.
#pragma once

#include <csignal>
#include <cstdint>

// Printable name of an event type code, or "" for a code without a name.
const char *fm_typestr(int type);
// Terminal colour sequence of an event type code, or "" for none.
const char *fm_colorstr(int type);

// True when the byte may stand unescaped inside a JSON string: printable
// ASCII except the double quote and the backslash.
bool isPrintable(char ch);

// True when str names a directory (links followed).
bool is_directory(const char *str);

// What copying one file came to.
enum class CopyResult {
    ok,
    source_failed,  // the source could not be opened ("open" perror printed)
    symlink,        // the source is a symbolic link: nothing copied
    special,        // the source is not a regular file: nothing copied
    dest_failed,    // the destination could not be opened as a regular file
    io_failed,      // a read, write or close failed: the copy is incomplete
    stopped,        // *running turned 0 before the end: the copy is incomplete
};
// Copies the regular file src to dst without following a final link on
// either side; a new dst gets src's permission bits through the umask, but
// never a set-user-ID, set-group-ID or sticky bit.
// reads, when given, receives the number of reads that returned data.
// running, when given, is tested before each read: the copy of a large file
// gives way to a stop.
CopyResult copy_regular_file(const char *src, const char *dst, unsigned *reads = nullptr,
                             const volatile sig_atomic_t *running = nullptr);
// True when a copy that came to r opened its source: the source then saw an
// open, perhaps reads, and a close.
inline bool opened_source(CopyResult r) { return r != CopyResult::source_failed && r != CopyResult::symlink; }

// Command name of process pid from /proc/PID/stat, and its parent's pid into
// *ppid when ppid is not null. The result points into a static buffer that
// the next call overwrites; null when the process or its name is missing.
const char *get_proc_name(int pid, int *ppid);

// Offered to backends and tools as part of the published interface; the
// program itself calls none of them. Defined in interface_extras.cpp.

// Name of an event argument kind code, or "".
const char *fm_argstr(int type);
// A heap copy of s holding only the bytes isPrintable keeps; the caller
// frees it. Null only when the copy cannot be allocated.
char *fmu_jsonfilter(const char *s);
// Hex and character dump of buf, w bytes a line (16 when w <= 0), on stdout.
void hexdump(const uint8_t *buf, unsigned int len, int w);
// True when src was copied whole to dst.
bool copy_file(const char *src, const char *dst);
