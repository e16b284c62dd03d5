// The options of daily use that shape the report and standard error rather
// than what is watched: --format and --timefmt, -0, --kind, -q, -x; and the
// start-up's ready line and progress on standard error.
#pragma once

#include <optional>
#include <string>

#include "line_format.h"
#include "trawlet.h"

struct OutputControl {
    bool quiet = false;             // -q: no noise on standard error
    bool nul = false;               // -0: records end with a NUL
    bool kind = false;              // --kind: -j and -J records carry "kind"
    bool one_file_system = false;   // -x
    const char *format = nullptr;   // --format, as given
    const char *timefmt = nullptr;  // --timefmt
    LineFormat line;                // --format, read
};

// The command line's choices, filled by the option parser.
OutputControl &output_control();

// Reads --format's text into output_control(); says what is wrong with it
// on standard error and yields the exit status when it cannot be used.
std::optional<int> choose_format(const char *format);

// Combinations of these options with the others that cannot run, each said
// on standard error. json: -j, -J or --envelope; stats: --stats.
bool output_control_acceptable(bool json, bool stats);

// The report's text line of ev under --format (null: none given), without
// its end.
const LineFormat *run_line_format();

// Around the backend's start: in text mode (neither JSON nor --stats),
// without -q and while standard error is a terminal, the ready line goes to
// standard error once the start-up walk is done, and the walk's progress
// meanwhile. done clears what progress is still shown (a start that failed
// or was stopped).
void startup_notes_begin(bool text_mode);
void startup_notes_done();
// The ready line: "Ready: 12 watches\n" (inotify), "Ready: 2 filesystem
// marks\n" (fanotify, which tells no watches).
std::string ready_line(long long watches, long long filesystems);
