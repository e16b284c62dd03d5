// The event sink: filters, the text and JSON report formats, the report's
// way out, and the hand-off to the backup step.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "common/path.h"
#include "envelope.h"
#include "escape.h"
#include "event_kind.h"
#include "event_types.h"
#include "frontend.h"
#include "output_control.h"
#include "output_file.h"
#include "path_filter.h"
#include "stats_run.h"
#include "timestamp.h"
#include "util.h"

namespace {

bool has_prefix(const char *s, const char *prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

template <typename T>
void append_number(std::string &out, T v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Appends the member key with the JSON string of value and, when that
// string cannot give back the bytes of value, the member key_raw with them.
void append_json_member(std::string &out, const char *key, std::string_view value) {
    out += '"';
    out += key;
    out += "\":";
    if (!json::append_string(out, value)) {
        out += ",\"";
        out += key;
        out += "_raw\":";
        json::append_bytes(out, value);
    }
    out += ',';
}

// The owner is written when both ids are known and not 0; in the shipped
// records whenever the backend knows it, root's too.
bool owner_shown(const FileMonitor *fm, const FileMonitorEvent *ev) {
    if (fm->envelope) return ev->owner_known || ev->uid != 0 || ev->gid != 0;
    return ev->uid != 0 && ev->gid != 0;
}

// -t and --envelope: the time the event was read, right after "filename";
// the envelope's own members follow it.
void append_time_and_envelope(std::string &out, const FileMonitor *fm, const FileMonitorEvent *ev) {
    if (!fm->timestamps && !fm->envelope) return;
    out += "\"ts\":\"";
    append_rfc3339(out, event_read_time(ev));
    out += "\",";
    if (fm->envelope) append_envelope(out);
}

// The paths of a rename beyond "filename", and its direction when one side
// lies outside the tree. "filename" is always the side in the tree and
// "newfile" always the new path: a move in names where it came from, when
// that is known, as "oldfile", so that a reader that knows nothing of
// "moved" never takes it for where the file went.
void append_json_rename(std::string &out, const FileMonitorEvent *ev) {
    const bool rename = ev->type == FSE_RENAME;
    const bool in = rename && ev->moved == FSE_MOVED_IN;
    if (ev->newfile != nullptr && ev->newfile[0] != '\0')
        append_json_member(out, in ? "oldfile" : "newfile", ev->newfile);
    if (rename && ev->moved == FSE_MOVED_OUT) out += "\"moved\":\"out\",";
    if (in) out += "\"moved\":\"in\",";
}

const char *pid_from_word(const FileMonitorEvent *ev) {
    if (ev->pid == 0) return "none";
    if (ev->pid_from == FSE_PID_KERNEL) return "kernel";
    return ev->pid_from == FSE_PID_OWNER_GUESS ? "owner_guess" : "none";
}

// key with the JSON string of value, or null when value is not known; the
// member key_raw beside it as append_json_member gives it.
void append_json_or_null(std::string &out, const char *key, const char *value) {
    if (value != nullptr) {
        append_json_member(out, key, value);
        return;
    }
    out += '"';
    out += key;
    out += "\":null,";
}

// Calls take with each argument of the command line.
template <typename F>
void each_argument(const FileMonitorEvent *ev, F take) {
    const std::string_view all(ev->cmdline, ev->cmdline_size);
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find('\0', at);
        if (end == std::string_view::npos) end = all.size();
        take(all.substr(at, end - at));
        at = end + 1;
    }
}

// "cmdline" as an array of strings, or null; when a string cannot give back
// the bytes of its argument, "cmdline_raw" with the bytes of each; and
// "cmdline_cut":true when it was cut.
void append_json_cmdline(std::string &out, const FileMonitorEvent *ev) {
    if (ev->cmdline == nullptr) {
        out += "\"cmdline\":null,";
        return;
    }
    out += "\"cmdline\":[";
    bool whole = true;
    const char *comma = "";
    each_argument(ev, [&](std::string_view arg) {
        out += comma;
        comma = ",";
        whole = json::append_string(out, arg) && whole;
    });
    out += "],";
    if (!whole) {
        out += "\"cmdline_raw\":[";
        comma = "";
        each_argument(ev, [&](std::string_view arg) {
            out += comma;
            comma = ",";
            json::append_bytes(out, arg);
        });
        out += "],";
    }
    if (ev->cmdline_cut) out += "\"cmdline_cut\":true,";
}

// How the process was found, and under a backend that reads them, what it
// runs.
void append_json_actor(std::string &out, const FileMonitorEvent *ev) {
    out += "\"pid_from\":\"";
    out += pid_from_word(ev);
    out += "\",";
    if (!ev->actor_facts) return;
    append_json_or_null(out, "exe", ev->exe);
    append_json_cmdline(out, ev);
    append_json_or_null(out, "cgroup", ev->cgroup);
}

void format_json(std::string &out, const FileMonitor *fm, const FileMonitorEvent *ev) {
    if (fm->jsonStream) firstnode = true;
    out += firstnode ? "{" : ",{";
    append_json_member(out, "filename", ev->file != nullptr ? ev->file : "");
    append_time_and_envelope(out, fm, ev);
    if (ev->pid != 0) {
        out += "\"pid\":";
        append_number(out, ev->pid);
        out += ',';
    }
    if (owner_shown(fm, ev)) {
        out += "\"uid\":";
        append_number(out, ev->uid);
        out += ",\"gid\":";
        append_number(out, ev->gid);
        out += ',';
    }
    firstnode = false;
    if (ev->inode != 0) {
        out += "\"inode\":";
        append_number(out, ev->inode);
        out += ',';
    }
    if (ev->tstamp != 0) {
        out += "\"time\":";
        append_number(out, __sys_now());
        out += ",\"timestamp\":";
        append_number(out, ev->tstamp);
        out += ',';
    }
    if (ev->inode != 0) {
        out += "\"dev\":{\"major\":";
        append_number(out, ev->dev_major);
        out += ",\"minor\":";
        append_number(out, ev->dev_minor);
        out += "},";
    }
    if (ev->mode != 0) {
        out += "\"mode\":";
        append_number(out, ev->mode);
        out += ',';
    }
    if (ev->ppid != 0) {
        out += "\"ppid\":";
        append_number(out, ev->ppid);
        out += ',';
    }
    if (ev->proc != nullptr && ev->proc[0] != '\0') append_json_member(out, "proc", ev->proc);
    if (ev->event != nullptr && ev->event[0] != '\0') append_json_member(out, "event", ev->event);
    append_json_rename(out, ev);
    if (ev->place_unknown) out += "\"place_known\":false,";
    append_json_actor(out, ev);
    if (fm->envelope || output_control().kind) append_kind_member(out, ev->kind);
    if (fm->envelope) append_envelope_prev(out);
    out += "\"type\":\"";
    out += fm_typestr(ev->type);
    out += "\"}";
    if (fm->jsonStream) out += '\n';
}

// A path of the text line, escaped, with the mark of a place the backend
// could not tell for sure; "?" for the unknown side of a rename.
void append_shown_path(std::string &out, const FileMonitorEvent *ev, const char *path) {
    if (path == nullptr) {
        out += '?';
        return;
    }
    append_escaped(out, path);
    if (ev->place_unknown) out += path::unknown_place;
}

void format_text(std::string &out, const FileMonitor *fm, const FileMonitorEvent *ev) {
    const char *color_begin = colorful ? fm_colorstr(ev->type) : "";
    const char *color_begin2 = colorful ? "\x1b[35m" : "";
    const char *color_end = colorful ? "\x1b[0m" : "";
    if (fm->timestamps) {
        append_rfc3339(out, event_read_time(ev));
        out += '\t';
    }
    out += color_begin;
    out += fm_typestr(ev->type);
    out += color_end;
    out += '\t';
    append_number(out, ev->pid);
    out += "\t\"";
    out += color_begin2;
    append_escaped(out, ev->proc != nullptr ? ev->proc : "");
    out += color_end;
    out += "\"\t";
    const char *file = ev->file != nullptr ? ev->file : "";
    if (ev->type != FSE_RENAME) {
        append_shown_path(out, ev, file);
    } else if (ev->moved == FSE_MOVED_IN) {
        // Told the way it went: from where it came (or "?") into the tree.
        append_shown_path(out, ev, ev->newfile);
        out += " -> ";
        append_shown_path(out, ev, file);
    } else {
        append_shown_path(out, ev, file);
        out += " -> ";
        append_shown_path(out, ev, ev->newfile);
    }
    out += '\n';
}

// --format: the user's line, after the time as -t writes it.
void append_own_line(std::string &out, const LineFormat &own, const FileMonitor *fm,
                     const FileMonitorEvent *ev) {
    if (fm->timestamps) {
        append_rfc3339(out, event_read_time(ev));
        out += '\t';
    }
    own.append(out, ev, output_control().timefmt);
    out += '\n';
}

// The report's way out: standard output, behind a buffer of stdio's, written
// by a loop that tells a stop from a failure. Stdio itself would drop what it
// holds at the first EINTR or EAGAIN; this loop tries again unless the run is
// stopping, so a signal that is no stop costs nothing. A stop that interrupts
// a write lets the reader take the rest, but does not wait for one that takes
// nothing. Any other failure ends the run.
struct ReportOutput {
    volatile sig_atomic_t *running;
    int fd = STDOUT_FILENO;  // standard output, or the -o file (owned then)
    int error = 0;           // errno of the write that failed
    bool cut = false;        // a stop found the reader taking nothing
};

ReportOutput output{nullptr};
FILE *report = nullptr;
char report_buffer[1 << 16];
RunCounts counts;

using Clock = std::chrono::steady_clock;

// After a stop interrupted a write: true when the reader makes room before
// the deadline.
bool room_before(int fd, Clock::time_point deadline) {
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready >= 0) return ready > 0;
        if (errno != EINTR) return false;
    }
}

// A write of the report wrote nothing, for error. Interrupted: tried again,
// unless the run is stopping and the reader took nothing for a second since
// taken. Would block (a standard output shared in non-blocking mode): tried
// again once there is room. Anything else: the report failed, the run ends.
void wrote_nothing(ReportOutput &o, int error, Clock::time_point taken) {
    if (error == EAGAIN || error == EWOULDBLOCK) {
        pollfd p{o.fd, POLLOUT, 0};
        if (poll(&p, 1, -1) >= 0) return;
        error = errno;
    }
    if (error == EINTR) {
        if (*o.running == 0 && !room_before(o.fd, taken + std::chrono::seconds(1))) o.cut = true;
        return;
    }
    o.error = error;
    *o.running = 0;
}

// The stream's write: the number of bytes written, short once the report
// failed or was cut (stdio then drops the rest of its buffer).
ssize_t write_out(void *cookie, const char *data, size_t size) {
    ReportOutput &o = *static_cast<ReportOutput *>(cookie);
    Clock::time_point taken = Clock::now();  // when the reader last took bytes, or the start
    size_t done = 0;
    while (done < size && o.error == 0 && !o.cut) {
        const ssize_t n = write(o.fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            taken = Clock::now();
        } else {
            wrote_nothing(o, n < 0 ? errno : EIO, taken);
        }
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

void report_open(volatile sig_atomic_t *running) {
    // Into a file or a pipe, reports go out in large writes: the loop flushes
    // before any wait that may last, and while events flow at least every
    // few milliseconds, so nothing lingers.
    output.running = running;
    report = fopencookie(&output, "w", cookie_io_functions_t{nullptr, write_out, nullptr, nullptr});
    if (report == nullptr) {
        perror("fopencookie");
        report = stdout;
    }
    setvbuf(report, report_buffer, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, sizeof report_buffer);
}

bool report_to(int fd) {
    if (report == stdout) return false;
    fflush(report);
    // The first file: nothing was written yet, and a file takes large writes
    // even when standard output is a terminal.
    if (output.fd == STDOUT_FILENO) setvbuf(report, report_buffer, _IOFBF, sizeof report_buffer);
    const int old = output.fd;
    output.fd = fd;
    if (old != STDOUT_FILENO) close(old);
    return true;
}

FILE *report_stream() { return report != nullptr ? report : stdout; }

int report_error() {
    if (output.error != 0) return output.error;
    return report == stdout && ferror(stdout) ? EIO : 0;
}

bool report_cut() { return output.cut; }

void report_fail(int error) {
    output.error = error != 0 ? error : EIO;
    if (output.running != nullptr) *output.running = 0;
}

uint64_t __sys_now(void) { return encoded_now(); }

const RunCounts &run_counts() { return counts; }

bool event_type_wanted(int type) { return run_event_types().wants(type); }

bool directory_excluded(const char *path) { return run_path_filter().excludes(path); }

bool directories_excluded() { return run_path_filter().has_excludes(); }

namespace {

// A rename passes when either of its paths does: what leaves an excluded
// directory for one that is not, or comes the other way, is shown.
bool path_passes(const FileMonitorEvent *ev) {
    const PathFilter &f = run_path_filter();
    if (f.empty() || ev->file == nullptr) return true;
    if (f.passes(ev->file)) return true;
    return ev->type == FSE_RENAME && ev->newfile != nullptr && f.passes(ev->newfile);
}

}  // namespace

bool event_passes(const FileMonitor *fm, const FileMonitorEvent *ev) {
    if (!run_event_types().wants(ev->type)) return false;
    if (fm->pid != 0 && ev->pid != fm->pid && !(fm->child != 0 && ev->ppid == fm->pid)) return false;
    if (fm->root != nullptr && ev->file != nullptr && !has_prefix(ev->file, fm->root)) return false;
    // The backup directory, by its text as typed and by where it is, on
    // whole components of the event's whole path.
    if (fm->link != nullptr && ev->file != nullptr) {
        const char *whole = event_whole_path(ev);
        if (fm->link[0] == '\0' || path::is_within(whole, fm->link) || backup_dir_holds(whole)) return false;
    }
    if (fm->proc != nullptr && ev->proc != nullptr && strstr(ev->proc, fm->proc) == nullptr) return false;
    return path_passes(ev);
}

void apply_fileonly(FileMonitorEvent *ev) {
    const size_t n = strlen(ev->file);
    for (size_t i = n; i-- > 1;) {
        if (ev->file[i] == '/') {
            ev->file += i + 1;
            return;
        }
    }
}

void write_report(FILE *out, const FileMonitor *fm, const FileMonitorEvent *ev) {
    // One buffer for the whole run: formatting allocates only while it grows.
    static std::string line;
    line.clear();
    if (fm->json || fm->jsonStream)
        format_json(line, fm, ev);
    else if (const LineFormat *own = run_line_format())
        append_own_line(line, *own, fm, ev);
    else
        format_text(line, fm, ev);
    if (output_control().nul) line.back() = '\0';  // -0: instead of the newline
    if (fm->envelope) envelope_chain(line);        // the record whole, as it is written
    fwrite_unlocked(line.data(), 1, line.size(), out);
    if (fm->jsonStream) fflush(out);
}

void write_record(const std::string &record) {
    output_file_serve();
    FILE *out = report_stream();
    fwrite_unlocked(record.data(), 1, record.size(), out);
    fflush(out);
}

bool callback(FileMonitor *fm, FileMonitorEvent *ev) {
    ++counts.seen;
    const bool passes = event_passes(fm, ev);
    const char *whole = event_whole_path(ev);
    if (fm->link != nullptr && whole != nullptr) backup_follow(ev, whole);
    if (!passes) return false;
    ++counts.reported;
    if (fm->fileonly && ev->file != nullptr) apply_fileonly(ev);
    // Between two records: where the -o file may be reopened.
    output_file_serve();
    if (stats_request().on) {
        stats_count(ev->type, ev->kind, ev->file, whole != nullptr ? whole : ev->file);
        if (ev->actor_facts) stats_count_actor(ev->type, ev->pid, ev->proc, ev->cgroup);
    } else
        write_report(report_stream(), fm, ev);
    if (fm->link != nullptr) backup_event(fm, ev, whole);
    return false;
}
