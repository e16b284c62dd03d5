// The front end: the monitor record, the backend table, the command line and
// the run driver.
#include <getopt.h>  // optind
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "backup_room.h"
#include "common/standard_fds.h"
#include "envelope.h"
#include "frontend.h"
#include "options.h"
#include "output_control.h"
#include "output_file.h"
#include "own_output.h"
#include "start_checks.h"
#include "stats_run.h"
#include "trawlet.h"

namespace {

FileMonitor fm;
char absroot[PATH_MAX];
struct sigaction int_handler;
volatile sig_atomic_t stop_signal = 0;  // the signal that stopped the run, 0 for none

// Every stop: SIGINT, SIGTERM, SIGHUP, and SIGALRM (the -a alarm). Once the
// run is stopping, whatever still blocks (a write to a reader that takes
// nothing) is interrupted within a second, and each second after: alarm is
// safe in a handler, and this handler answers it.
void control_c(int sig) {
    if (stop_signal == 0) stop_signal = sig;
    fm.running = 0;
    alarm(1);
}

// With -o, SIGHUP asks for the output file to be reopened (logrotate moved
// it away) and the run goes on.
void hangup(int) { output_file_ask_reopen(); }

// With -o, SIGHUP reopens the file, even when the run was started to ignore
// it: it ends nothing then. A call it interrupts is restarted (a backend's
// wait sees it anyway, and serves the reopen).
bool setup_hangup() {
    struct sigaction reopen {};
    reopen.sa_handler = hangup;
    sigemptyset(&reopen.sa_mask);
    reopen.sa_flags = SA_RESTART;
    if (sigaction(SIGHUP, &reopen, nullptr) == 0) return true;
    fputs("Cannot setup the SIGHUP handler\n", stderr);
    return false;
}

bool ignored(int sig) {
    struct sigaction now {};
    return sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

// Before begin, so that a stop during the start-up walk ends the run too; the
// alarm then counts from here. Without automatic restart: a blocked call
// fails with EINTR and its caller sees the stop. A SIGHUP that the run was
// started to ignore (nohup) stays ignored. fm.running is left as it is: a
// write of the report that failed before (the first record) has cleared it
// for good.
bool setup_signals() {
    static const struct {
        int sig;
        const char *failed;
    } stops[] = {
        {SIGINT, "Cannot setup the SIGINT handler\n"},
        {SIGTERM, "Cannot setup the SIGTERM handler\n"},
        {SIGHUP, "Cannot setup the SIGHUP handler\n"},
        {SIGALRM, "Cannot setup the SIGALRM handler.\n"},
    };
    bool ok = true;
    int_handler.sa_handler = control_c;
    sigemptyset(&int_handler.sa_mask);
    int_handler.sa_flags = 0;
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const auto &s : stops) {
        if (s.sig == SIGHUP && output_file_active()) {
            ok = setup_hangup() && ok;
            sigaddset(&blocked, s.sig);
            continue;
        }
        if (s.sig == SIGHUP && ignored(SIGHUP)) continue;
        if (sigaction(s.sig, &int_handler, nullptr) != 0) {
            fputs(s.failed, stderr);
            ok = false;
        }
        sigaddset(&blocked, s.sig);
    }
    // Held back by whoever started the run, a stop would never come in.
    sigprocmask(SIG_UNBLOCK, &blocked, nullptr);
    if (fm.alarm != 0 && alarm(static_cast<unsigned>(fm.alarm)) != 0) {
        fputs("Warning: A previous alarm was found.\n", stderr);
        ok = false;
    }
    return ok;
}

}  // namespace

bool colorful = true;
bool firstnode = true;

FileMonitorBackend *backends[] = {&fmb_inotify, &fmb_fanotify, nullptr};

bool use_backend(const char *name) {
    for (FileMonitorBackend **b = backends; *b != nullptr; ++b) {
        if (strcmp((*b)->name, name) == 0) {
            fm.backend = **b;
            return true;
        }
    }
    return false;
}

void list_backends(void) {
    for (FileMonitorBackend **b = backends; *b != nullptr; ++b) printf("%s\n", (*b)->name);
}

namespace {

void read_environment() {
    const char *no_color = getenv("NO_COLOR");
    if (no_color != nullptr && no_color[0] != '\0') colorful = false;
}

// The first operand, resolved, becomes the root; without one the backend
// watches the working directory. False when the operand does not resolve.
bool resolve_root(int argc, char **argv) {
    if (optind >= argc) return true;
    if (argc - optind > 1)
        fputs("Warning: Too many arguments passed, capturing events only from the first path.\n", stderr);
    if (realpath(argv[optind], absroot) == nullptr) {
        fputs("Invalid path\n", stderr);
        return false;
    }
    fm.root = absroot;
    return true;
}

// Combinations of options that cannot run, and a backup directory that
// would blind the monitor or meet its report.
bool check_arguments() {
    if (fm.child != 0 && fm.pid == 0) {
        fputs("-c requires -p\n", stderr);
        return false;
    }
    if (stats_request().top_given && !stats_request().on) {
        fputs("--stats-top requires --stats\n", stderr);
        return false;
    }
    if (stats_request().max_bytes_given && !stats_request().on) {
        fputs("--stats-max-bytes requires --stats\n", stderr);
        return false;
    }
    if (envelope_key_file() != nullptr && !fm.envelope) {
        fputs("--envelope-key requires --envelope\n", stderr);
        return false;
    }
    if (backup_limits().given != nullptr && fm.link == nullptr) {
        fprintf(stderr, "%s requires -b\n", backup_limits().given);
        return false;
    }
    if (!output_control_acceptable(fm.json || fm.jsonStream || fm.envelope, stats_request().on)) return false;
    return backup_dir_acceptable(fm.link, fm.root) && output_outside_backup(fm.output, fm.link);
}

// Under --stats the one JSON object of the table stands alone.
bool json_array() { return fm.json && !fm.jsonStream && !stats_request().on; }

// The backup directory, the output file and the monitor's own output files,
// the opening of a JSON array, and the first record of an envelope stream.
// False when the chain's key or the output file cannot be opened.
bool prepare_outputs(int argc, char **argv) {
    if (fm.link != nullptr) backup_init(fm.link, fm.root);
    // The key first: a refused key leaves no output file behind.
    if (envelope_key_file() != nullptr && !envelope_key_use(envelope_key_file())) return false;
    if (fm.output != nullptr && !output_file_open(fm.output, &fm)) return false;
    own_outputs().add(STDOUT_FILENO);
    own_outputs().add(STDERR_FILENO);
    if (json_array()) fputs("[", report_stream());
    if (fm.envelope) envelope_start(&fm, argc, argv);
    if (stats_request().on) stats_start();
    return true;
}

// Starts the backend and runs its loop until a stop or the backend ends it.
// A stop during begin leaves the loop nothing to do, and a report that
// could not be written before (its first record) starts no backend. The exit
// status: 1 when the backend could not start.
int run_backend() {
    if (fm.running == 0) return 0;
    startup_notes_begin(!fm.json && !fm.jsonStream && !stats_request().on);
    const bool began = fm.backend.begin(&fm);
    startup_notes_done();
    if (!began) return 1;
    if (fm.envelope) envelope_ready(&fm);
    fm.backend.loop(&fm, callback);
    if (fm.link != nullptr) backup_end();
    return 0;
}

// Why the run ended, for the envelope's last record: the stop signal, a
// start that failed, a report that could not be written; null for what the
// backend decided (the root is gone).
const char *stop_reason(int status) {
    switch (stop_signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        case SIGALRM: return "alarm";
        default: break;
    }
    if (status != 0) return "start_failed";
    if (report_error() != 0) return "report_failed";
    return nullptr;
}

// The envelope's last records: the --stats table of a run that started, then
// TRAWLET_STOP.
void close_envelope(int status) {
    if (stats_request().on && status == 0) stats_write_record(report_stream());
    envelope_stop(stop_reason(status));
}

// Closes a JSON array, or writes the --stats table of a run that started
// (without an envelope: with one it is a record of its own), and writes out
// what is still buffered. False when the report could not be written.
bool close_output(bool started) {
    FILE *out = report_stream();
    if (json_array()) fputs("]\n", out);
    if (stats_request().on && started && !fm.envelope) stats_write(out, fm.json || fm.jsonStream);
    fflush(out);
    if (const int error = report_error()) {
        fprintf(stderr, "Cannot write the report: %s\n", strerror(error));
        return false;
    }
    if (report_cut())
        fputs("Warning: the report is cut short: its reader took nothing after the stop\n", stderr);
    return true;
}

}  // namespace

// The passes of a run, in order. The standard descriptors come first, before
// anything is opened. The run counts as going on from the start: a write of
// the report that fails at any time clears fm.running, and nothing sets it
// again. The backend's end runs whether or not it started, after the report
// is complete. A report that could not be written makes the exit status 1.
int trawlet_main(int argc, char **argv) {
    if (!open_standard_descriptors()) return 1;
    fm.backend = fmb_inotify;
    fm.running = 1;
    report_open(&fm.running);
    read_environment();
    if (const std::optional<int> done = parse_options(argc, argv, fm)) return *done;
    if (fm.envelope) fm.jsonStream = true;
    if (!resolve_root(argc, argv) || !check_arguments() || !prepare_outputs(argc, argv)) return 1;
    setup_signals();
    const int status = run_backend();
    if (fm.envelope) close_envelope(status);
    const bool written = close_output(status == 0);
    fm.backend.end(&fm);
    return written ? status : 1;
}
