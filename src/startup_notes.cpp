// The start-up's notes on standard error in text mode, while standard error
// is a terminal: the walk's progress, and the ready line once the walk is
// done. Neither is a record, and neither goes into a pipe or a file: what a
// script or a log collects from standard error stays as it was (under
// --envelope, TRAWLET_READY tells a program the same).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "frontend.h"
#include "output_control.h"
#include "run_notice.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often the progress is written at most, and how many directories go
// by between two looks at the clock.
constexpr auto progress_every = std::chrono::milliseconds(250);
constexpr size_t directories_per_look = 64;

struct StartupNotes {
    bool ready_on = false;     // the ready line is still to be said
    bool progress_on = false;  // a terminal shows the progress
    bool shown = false;        // a progress line stands on the terminal
    size_t watched = 0;
    Clock::time_point last{};  // when progress was last written, or the start
};

StartupNotes notes;

void clear_progress() {
    if (!notes.shown) return;
    fputs("\r\x1b[K", stderr);
    notes.shown = false;
}

void on_notice(const RunNotice &n) {
    if (n.kind != RunNoticeKind::ready || !notes.ready_on) return;
    notes.ready_on = false;
    notes.progress_on = false;
    clear_progress();
    fputs(ready_line(n.watches, n.filesystems).c_str(), stderr);
}

}  // namespace

std::string ready_line(long long watches, long long filesystems) {
    std::string line = "Ready: ";
    if (watches >= 0) {
        line += std::to_string(watches) + (watches == 1 ? " watch" : " watches");
    } else if (filesystems >= 0) {
        line += std::to_string(filesystems) + (filesystems == 1 ? " filesystem mark" : " filesystem marks");
    } else {
        line += "watching";
    }
    return line + "\n";
}

void startup_notes_begin(bool text_mode) {
    notes = StartupNotes{};
    if (!text_mode || output_control().quiet || isatty(STDERR_FILENO) == 0) return;
    notes.ready_on = true;
    notes.progress_on = true;
    notes.last = Clock::now();
    run_notice_listen(on_notice);
}

void startup_notes_done() {
    notes.progress_on = false;
    notes.ready_on = false;
    clear_progress();
}

void note_walk_progress() {
    if (!notes.progress_on) return;
    ++notes.watched;
    if (notes.watched % directories_per_look != 0) return;
    const Clock::time_point now = Clock::now();
    if (now - notes.last < progress_every) return;
    notes.last = now;
    fprintf(stderr, "\rWalking the tree: %zu directories watched", notes.watched);
    notes.shown = true;
}
