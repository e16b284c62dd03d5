// What a backend tells the front end besides events: the start-up walk is
// done, events were lost, a directory could not be watched, the run ends of
// itself. Each place that says one of these on standard error posts it here
// too, right beside its message (which stays as it is); the front end's
// listeners (the lifecycle records of --envelope, a summary's count of
// losses) take it from here.
#pragma once

#include <cstddef>

enum class RunNoticeKind {
    ready,      // the start-up walk is done: watches, filesystems
    lost,       // events were lost: cause; for a rescan, what it found
    unwatched,  // a directory is not watched: path, error, why
    stopping,   // the run ends of itself: cause
};

struct RunNotice {
    RunNoticeKind kind;
    const char *cause = nullptr;  // lost: "queue_overflow" or "moved_too_fast"; stopping: "root_gone"
    const char *path = nullptr;   // unwatched: the directory; lost: the part of the tree watched anew
    int error = 0;                // an errno value, 0 for none
    const char *why = nullptr;    // unwatched: the reason in words; null: the text of error
    // ready: the watches (-1: not told); lost by a rescan: the directories
    // watched after it (-1: no rescan), the entries it found new and the
    // directories it found gone.
    long long watches = -1;
    long long created = -1;
    long long gone = -1;
    // ready: the filesystems marked (-1: not told).
    long long filesystems = -1;
};

// Hands n to every listener, in the order they listen.
void run_notice(const RunNotice &n);
using RunNoticeListener = void (*)(const RunNotice &n);
// Adds a listener for the rest of the run.
void run_notice_listen(RunNoticeListener listener);
// Removes every listener.
void run_notice_forget_listeners();

// The notices in one call each.
void notice_ready(long long watches, long long filesystems = -1);
void notice_lost(const char *cause, long long watched = -1, long long created = -1, long long gone = -1,
                 int error = 0, const char *path = nullptr);
void notice_unwatched(const char *dir, int error, const char *why = nullptr);
void notice_stopping(const char *cause);
