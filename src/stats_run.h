// The run's summary under --stats: what the command line asked for, the one
// table the event sink counts into, and the losses the backends note, for
// the driver to write when the run ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "stats.h"

struct StatsRequest {
    bool on = false;                 // --stats: count instead of reporting
    stats::By by = stats::By::path;  // --stats=dirs
    size_t top = 50;                 // --stats-top: rows shown, 0 for all
    bool top_given = false;
    size_t max_bytes = stats::default_max_bytes;  // --stats-max-bytes
    bool max_bytes_given = false;
};

// The command line's request, filled by the option parser.
StatsRequest &stats_request();

// Begins the count anew, keyed as the request says: before the run, once the
// command line is read.
void stats_start();

// Counts one event that is to be reported: under its reported name, or under
// the directory of full_path (its path before -f) when counting by directory.
// kind: the kernel's (FSK_ bits), for --kind's columns.
void stats_count(int type, uint32_t kind, const char *name, const char *full_path);

// Counts one event under its process's command and cgroup, for a backend
// that names the process for sure (null: not known).
void stats_count_actor(int type, int32_t pid, const char *command, const char *cgroup);

// Events were lost (a queue overflowed): said under the table. Backends call
// it where they warn of it; harmless without --stats.
void stats_note_loss();

// Writes the table (one JSON object when json) to out, piece by piece.
void stats_write(FILE *out, bool json);
// Writes the table to out as the envelope's TRAWLET_STATS record.
void stats_write_record(FILE *out);
