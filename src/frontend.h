// The front end's own interface: its globals, the event sink and the pieces
// it is made of, so that each can be driven on its own.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>

#include "trawlet.h"

extern bool colorful;   // colour the text report
extern bool firstnode;  // no JSON object written yet in array mode

// The program: reads the command line, drives the backend, returns the exit
// status.
int trawlet_main(int argc, char **argv);

// The event sink handed to the backend's loop. Always returns false.
bool callback(FileMonitor *fm, FileMonitorEvent *ev);

// The report's stream: standard output with a buffer and a write loop of its
// own once report_open ran (before anything is reported), standard output
// itself until then. A write that fails clears *running: the run ends.
void report_open(volatile sig_atomic_t *running);
FILE *report_stream();
// From now on the report goes to fd (the -o file), which it then owns; what
// was buffered goes out first, to where it was bound. Call between records.
// False when the report has no stream of its own.
bool report_to(int fd);
// Writes one whole record (a line) and flushes it.
void write_record(const std::string &record);
// The errno of the report's write that failed, 0 while none did.
int report_error();
// True when a stop found the report's reader taking nothing for a second:
// what was left to write was dropped.
bool report_cut();
// The report has nowhere to go any more, for error: the run ends as for a
// write that failed.
void report_fail(int error);

// Seconds since the epoch shifted left by 20, or-ed with the microseconds.
uint64_t __sys_now(void);

// What the sink was handed and what it reported, this run.
struct RunCounts {
    uint64_t seen = 0;
    uint64_t reported = 0;
};
const RunCounts &run_counts();

// What backends ask of the front end. Whether events of type (an FSE_ code)
// are reported at all (-e): a backend leaves out of its kernel mask what
// only such events need.
bool event_type_wanted(int type);
// True when the directory at path is excluded (--exclude): it is neither
// watched nor walked.
bool directory_excluded(const char *path);
// True when some directory may be excluded: an --exclude was given.
bool directories_excluded();
// -q: what is only noise on standard error (each search of /proc for a
// process, a directory's "ignored event") is not said; errors, losses and
// the stop still are.
bool quiet_run();
// -x: filesystems mounted beneath the root are neither watched nor walked.
bool one_file_system();
// -x left out the filesystem mounted at point: said on standard error and
// as a notice, once per mount point for the run.
void note_other_filesystem(const char *point);
// The start-up walk gave one more directory its watch: its progress, on a
// terminal, in text mode.
void note_walk_progress();
// A batch of notifications was read from the kernel just now: the events
// handed to the sink from here on were read at this time (-t, --envelope),
// unless they carry a tstamp of their own.
void note_batch_read();

// The filters of the sink, in order: event type, process, root, backup
// directory, process name, include and exclude. True when the event is to be
// reported.
bool event_passes(const FileMonitor *fm, const FileMonitorEvent *ev);
// Moves ev->file behind its last "/" that is not its first byte.
void apply_fileonly(FileMonitorEvent *ev);
// Writes the report of one event to out: a text line, or a JSON object with
// its separator (and, in stream mode, its newline). Updates firstnode.
void write_report(FILE *out, const FileMonitor *fm, const FileMonitorEvent *ev);

// The backup step. backup_init opens the directory the sources are reached
// beneath (root, or the working directory when root is null) and the backup
// directory link; the step opens the latter later if it did not exist yet.
void backup_init(const char *link, const char *root);
// True when the whole path of an event lies in the backup directory, where
// it is now, on a component boundary.
bool backup_dir_holds(const char *path);
// Follows a rename that moves the backup directory (or a directory above
// it) within the tree: its copies are then found under the new path.
// whole_file: the event's whole path, as the event gave it.
void backup_follow(const FileMonitorEvent *ev, const char *whole_file);
// Copies the file of a reported event into the backup directory. whole_file
// is the event's whole path (it differs from ev->file without a root, or
// under -f).
void backup_event(const FileMonitor *fm, const FileMonitorEvent *ev, const char *whole_file);
// At the end of the run: the copies still under way are given up, and each
// is said.
void backup_end();
// The whole path of an event's file: full_file when the backend set it.
inline const char *event_whole_path(const FileMonitorEvent *ev) {
    return ev->full_file != nullptr ? ev->full_file : ev->file;
}
