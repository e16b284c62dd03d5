// The front end's own interface: its globals, the event sink and the pieces
// it is made of, so that each can be driven on its own.
#pragma once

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

// Seconds since the epoch shifted left by 20, or-ed with the microseconds.
uint64_t __sys_now(void);

// The filters of the sink, in order: process, root, backup directory,
// process name. True when the event is to be reported.
bool event_passes(const FileMonitor *fm, const FileMonitorEvent *ev);
// Moves ev->file behind its last "/" that is not its first byte.
void apply_fileonly(FileMonitorEvent *ev);
// Writes the report of one event to out: a text line, or a JSON object with
// its separator (and, in stream mode, its newline). Updates firstnode.
void write_report(FILE *out, const FileMonitor *fm, const FileMonitorEvent *ev);

// The backup step. backup_init resolves the backup directory once; it is
// called again by the step while the directory does not exist yet.
void backup_init(const char *link);
// True when path lies in the backup directory, by its resolved name.
bool backup_dir_holds(const char *path);
// Copies the file of a reported event into the backup directory. src_path is
// the event's full path (it differs from ev->file under -f).
void backup_event(const FileMonitor *fm, const FileMonitorEvent *ev, const char *src_path);
