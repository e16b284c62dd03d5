// The report's file (-o FILE): created 0640 when missing, appended to when it
// is a regular file of the user running the monitor that no one else may
// write, never opened through a symbolic link, and reopened on SIGHUP, which is how
// logrotate asks a program to let go of a file it moved away.
#pragma once

#include "trawlet.h"

// Opens path and sends the report there (before anything is reported). False
// with the reason said on standard error when it cannot be opened.
bool output_file_open(const char *path, const FileMonitor *fm);
// True once the report goes to a file.
bool output_file_active();
// Asks for the file to be reopened at the next record boundary. Safe in a
// signal handler.
void output_file_ask_reopen();
// Between two records (before each is written, and before each wait of a
// backend's loop): reopens the file when that was asked. What was written
// before stays in the old file, whole; a JSON array is closed there and a
// new one begun. A file that cannot be reopened is said on standard error,
// and the report goes on into the old one. When a backend saw a name of an
// own output file go, the check below is done first.
void output_file_serve();
// Before each wait of a backend's loop (and before a record, when a backend
// saw a name of an own output file go): when the file has no link left (it
// was deleted, or moved away and deleted), it is made anew at its path and
// the report goes on there, said once on standard error. When it cannot be
// made, the report fails: the run ends with status 1.
void output_file_check_deleted();
