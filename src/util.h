// Shared utilities: event type names and colours, the JSON byte test, and
// small file helpers. The helpers the interface offers but the program does
// not call are in interface_extras.h.
#pragma once

#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <string>

#include "common/fd.h"
#include "copy_job.h"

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
    source_failed,  // the source could not be reached or opened ("open" perror printed)
    symlink,        // the source is a symbolic link, or lies behind one: nothing copied
    special,        // the source is not a regular file (its mode tells what): nothing copied
    dest_failed,    // the destination could not be made a regular file with the copy
    io_failed,      // a read, write, flush or close failed: the copy is incomplete
    stopped,        // *running turned 0 before the end: the copy is incomplete
};

// The source of a copy: reached first without being opened, so that its
// type is known before anything could notice it, and opened for reading
// only when it is a regular file.
struct CopySource {
    UniqueFd at;        // an O_PATH descriptor of the file reached
    struct stat st {};  // its status when reached; the copy reads at most st.st_size bytes
    UniqueFd fd;        // open for reading, once open_copy_source succeeded
    // How it was reached, to reach it again where /proc is missing.
    int dir = -1;
    std::string path;
    bool beneath = false;
    int error = 0;  // the errno of a failed reach or open
};
// Reaches path from the directory dir (AT_FDCWD, or a descriptor) without
// following a final link; beneath: nor a link in any other component, and
// nothing outside dir (see open_beneath). ok only for a regular file.
CopyResult reach_copy_source(int dir, const std::string &path, bool beneath, CopySource &src);
// Opens the regular file that reach_copy_source reached, for reading.
CopyResult open_copy_source(CopySource &src);
// Puts a copy of the open source into the directory dir under name, in place
// of what was there, only once the copy is whole: it is written to a new
// file whose name begins with temp_prefix (a name no destination has), with
// the source's holes kept, flushed, given the source's permission bits, and
// renamed over name. A copy that fails leaves name as it was. Anything at
// name but a regular file, or one of the monitor's own output files, is
// refused (dest_failed), and nothing is ever written through an entry that
// was there. The copy in one go: CopyJob (copy_job.h) makes it in slices.
// failure, when given, receives why it failed.
CopyResult copy_into_dir(const CopySource &src, int dir, const std::string &name, const char *temp_prefix,
                         unsigned *reads = nullptr, const volatile sig_atomic_t *running = nullptr,
                         CopyFailure *failure = nullptr);

// Copies the regular file src to dst without following a final link on
// either side; a new dst gets src's permission bits through the umask, but
// never a set-user-ID, set-group-ID or sticky bit. At most the size src had
// when it was reached is copied.
// reads, when given, receives the number of reads that returned data.
// running, when given, is tested before each read: the copy of a large file
// gives way to a stop.
CopyResult copy_regular_file(const char *src, const char *dst, unsigned *reads = nullptr,
                             const volatile sig_atomic_t *running = nullptr);
// True when a copy that came to r opened its source: the source then saw an
// open, perhaps reads, and a close.
inline bool opened_source(CopyResult r) {
    return r == CopyResult::ok || r == CopyResult::dest_failed || r == CopyResult::io_failed ||
           r == CopyResult::stopped;
}
