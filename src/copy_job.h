// One copy of a regular file into a directory, made in slices: each slice
// copies a bounded amount of the source's data, so that a large copy can be
// resumed between other work rather than hold it back. Only the source's
// data is copied: its holes stay holes in the copy.
//
// The copy is written to a new file in the directory and renamed over its
// name only once whole and flushed; a copy that fails or is given up leaves
// the name as it was, and its new file is removed. Anything at the name but
// a regular file, or one of the monitor's own output files, is never
// replaced, and nothing is ever written through an entry that was there.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <string>

#include "common/fd.h"

enum class CopyResult;
struct CopySource;

// Why a copy failed: the step that failed, and the errno of the call (or a
// reason of its own when no call failed).
struct CopyFailure {
    const char *step = nullptr;  // "reading the source", "writing the copy", ...
    int error = 0;
    const char *reason = nullptr;  // said instead of strerror(error) when set
};
// "STEP: REASON", or "" when nothing failed.
std::string describe(const CopyFailure &f);

class CopyJob {
public:
    // Makes the copy's new file in dir, with a name that begins with
    // temp_prefix (a name no destination has).
    CopyJob(int dir, const char *temp_prefix);
    ~CopyJob();
    CopyJob(const CopyJob &) = delete;
    CopyJob &operator=(const CopyJob &) = delete;

    // False when the new file could not be made (failure() tells why).
    bool opened() const { return static_cast<bool>(fd_); }
    // Copies at most budget bytes of the source's data from where the last
    // slice ended, and never beyond the size the source had when it was
    // reached (src.st.st_size). ok while it went well; done() then says
    // whether all of it is copied. running, when given, is tested before
    // each read. reads, when given, is increased by the reads that returned
    // data.
    CopyResult slice(const CopySource &src, uint64_t budget, unsigned *reads = nullptr,
                     const volatile sig_atomic_t *running = nullptr);
    bool done() const { return done_; }
    // Once done: gives the copy the size the source had when it was reached
    // (less, when it shrank meanwhile), flushes it, gives it the source's
    // permission bits, and renames it over name.
    CopyResult finish(const CopySource &src, const std::string &name);
    const CopyFailure &failure() const { return failure_; }

private:
    CopyResult fail(CopyResult r, const char *step, int error, const char *reason = nullptr);
    // Copies the source's bytes [from, to) into the copy; false on a failure
    // or a stop, with result set.
    bool copy_range(int in, uint64_t from, uint64_t to, unsigned *reads, const volatile sig_atomic_t *running,
                    CopyResult &result);
    // The next extent of data at or after at_: [from, to); false when none
    // is left before the end.
    bool next_extent(int in, uint64_t end, uint64_t &from, uint64_t &to, CopyResult &result);

    int dir_;
    std::string temp_;
    UniqueFd fd_;
    bool kept_ = false;
    uint64_t at_ = 0;        // where the next slice goes on from
    uint64_t synced_ = 0;    // the copy is on disk up to here
    bool seek_data_ = true;  // the source's file system tells its holes
    bool shrank_ = false;    // a read found the end before the size reached
    bool done_ = false;
    CopyFailure failure_;
};
