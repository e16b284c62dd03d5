/*
 * Hands each notice to the registered listeners, in the order they were added and before the
 * sender goes on; with none registered it goes nowhere. The notice_ functions fill in a RunNotice
 * of the fitting kind and send it through run_notice.
 */
#include "run_notice.h"

#include <vector>

namespace {

std::vector<RunNoticeListener> &listeners() {
    // Built at the first call, so registering works even during static initialisation.
    static std::vector<RunNoticeListener> l;
    return l;
}

}  // namespace

void run_notice(const RunNotice &n) {
    // A listener must not add or forget listeners from here: that can invalidate this loop's
    // iterators.
    for (const RunNoticeListener l : listeners()) l(n);
}

void run_notice_listen(RunNoticeListener listener) { listeners().push_back(listener); }

void run_notice_forget_listeners() { listeners().clear(); }

void notice_ready(long long watches, long long filesystems) {
    run_notice({.kind = RunNoticeKind::ready, .watches = watches, .filesystems = filesystems});
}

void notice_lost(const char *cause, long long watched, long long created, long long gone, int error,
                 const char *path) {
    run_notice({.kind = RunNoticeKind::lost,
                .cause = cause,
                .path = path,
                .error = error,
                .watches = watched,
                .created = created,
                .gone = gone});
}

void notice_unwatched(const char *dir, int error, const char *why) {
    run_notice({.kind = RunNoticeKind::unwatched, .path = dir, .error = error, .why = why});
}

void notice_stopping(const char *cause) { run_notice({.kind = RunNoticeKind::stopping, .cause = cause}); }
