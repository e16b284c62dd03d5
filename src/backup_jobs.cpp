#include "backup_jobs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "backup_ledger.h"
#include "backup_name.h"
#include "backup_room.h"
#include "backup_work.h"
#include "copy_job.h"
#include "escape.h"
#include "frontend.h"
#include "util.h"

namespace {

// The data one slice copies at most: a few milliseconds of reading and
// writing from the page cache, some tens on slow flash.
constexpr uint64_t slice_bytes = 4ULL << 20;
// Copies left unfinished by their first slice, at most: each holds two
// descriptors. A copy that would be one more is given up, and said.
constexpr size_t max_jobs = 16;
// While events keep coming, a slice runs at least this often, between two
// events, even when the loop never comes to wait.
constexpr long due_after_ns = 20'000'000;

struct Job {
    CopyRequest req;
    CopySource src;
    std::unique_ptr<CopyJob> copy;
    FileVersion version;
    CopyResult result = CopyResult::ok;
    CopyFailure failure;
    bool directory = false;  // a special source that is a directory
    bool skipped = false;    // nothing to copy, or said already why not
    bool finished = false;   // nothing more to do
    // Asked for again while under way: run again once it is finished.
    std::optional<CopyRequest> next;
};

struct Copies {
    const FileMonitor *fm = nullptr;
    std::deque<std::unique_ptr<Job>> jobs;
    BackupLedger ledger;
    BackupRoom room;
    timespec last_slice{};
};

Copies &copies() {
    static Copies c;
    return c;
}

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// The data a copy of st writes at most: its size, or less for a file with
// holes.
uint64_t data_size(const struct stat &st) {
    const auto size = static_cast<uint64_t>(st.st_size > 0 ? st.st_size : 0);
    return std::min(size, static_cast<uint64_t>(st.st_blocks) * 512);
}

// Within the size limit and the reserve. Said once for the file at its size
// when not.
bool allowed(Job &j, int dir) {
    Copies &c = copies();
    const uint64_t size = static_cast<uint64_t>(j.src.st.st_size);
    const uint64_t max = backup_limits().max_size;
    const bool told = c.ledger.told(j.req.name, j.version);
    if (size > max) {
        if (!told)
            fprintf(stderr,
                    "[I] Not copied, larger than the backup size limit: %s is %llu bytes, the limit %llu "
                    "(--backup-max)\n",
                    escaped(j.req.src).c_str(), ull(size), ull(max));
        c.ledger.note_told(j.req.name, j.version);
        return false;
    }
    BackupRoom::Space space;
    const BackupRoom::Verdict v = c.room.check(dir, data_size(j.src.st), space);
    if (v == BackupRoom::Verdict::too_big && !told) {
        fprintf(stderr,
                "[I] Not copied, the backup file system would keep less than its reserve: %s is %llu bytes, "
                "%llu are free, the reserve %llu (--backup-reserve)\n",
                escaped(j.req.src).c_str(), ull(size), ull(space.free), ull(space.reserve));
        c.ledger.note_told(j.req.name, j.version);
    }
    return v == BackupRoom::Verdict::fits;
}

void finished(Job &j) {
    j.finished = true;
    if (j.copy) j.failure = j.copy->failure();
}

// Closes the source of a finished copy.
bool close_access(void *ctx) {
    Job &j = *static_cast<Job *>(ctx);
    const bool open = static_cast<bool>(j.src.fd);
    j.src.fd.reset();
    j.src.at.reset();
    return open;
}

// One slice of the copy, and its end once the copy is whole.
void step(Job &j) {
    Copies &c = copies();
    j.result = j.copy->slice(j.src, slice_bytes, nullptr, &c.fm->running);
    if (j.result == CopyResult::ok && !j.copy->done()) return;
    if (j.result == CopyResult::ok) j.result = j.copy->finish(j.src, j.req.name);
    finished(j);
}

bool fail(Job &j, CopyResult r, const char *step, int error) {
    j.result = r;
    j.failure = CopyFailure{step, error, nullptr};
    j.finished = true;
    return false;
}

// The start of a copy, as the monitor's own access to its source: true once
// it opened the source. What is not a regular file, an unchanged file, and
// one over the bounds are never opened.
bool begin_access(void *ctx) {
    Job &j = *static_cast<Job *>(ctx);
    Copies &c = copies();
    j.result = reach_copy_source(backup_source_root(), j.req.rel, true, j.src);
    j.directory = j.result == CopyResult::special && S_ISDIR(j.src.st.st_mode);
    if (j.result != CopyResult::ok) return fail(j, j.result, "opening the source", j.src.error);
    bool fresh = false;
    const int dir = backup_directory(fresh);
    if (dir < 0) return fail(j, CopyResult::dest_failed, "opening the backup directory", errno);
    if (fresh) c.ledger.clear();
    j.version = FileVersion::of(j.src.st);
    if ((!j.req.write && c.ledger.copied(j.req.name, j.version)) || !allowed(j, dir)) {
        j.skipped = j.finished = true;
        return false;
    }
    // An empty file (the usual one at its creation) is copied without being
    // opened: its writer may be opening it right now, and the kernel would
    // merge that open with the copy's into one notification, which would be
    // taken for the copy's own and not reported.
    const bool empty = j.src.st.st_size == 0;
    if (!empty) {
        j.result = open_copy_source(j.src);
        if (j.result != CopyResult::ok) return fail(j, j.result, "opening the source", j.src.error);
    }
    j.copy = std::make_unique<CopyJob>(dir, backup_temp_prefix);
    if (!j.copy->opened()) {
        j.result = CopyResult::dest_failed;
        finished(j);
    } else {
        step(j);
    }
    if (j.finished) close_access(&j);
    return !empty && opened_source(j.result);
}

// A slice of a copy under way, as the monitor's own access to its source.
bool slice_access(void *ctx) {
    Job &j = *static_cast<Job *>(ctx);
    Copies &c = copies();
    if (c.fm->running == 0) {
        j.result = CopyResult::stopped;
        finished(j);
        return true;
    }
    bool fresh = false;
    const int dir = backup_directory(fresh);
    if (dir < 0) {
        fail(j, CopyResult::dest_failed, "writing the copy", errno);
        finished(j);
        return true;
    }
    if (fresh) {
        // The backup directory was removed and made again: this copy went
        // into the old one. It is made again in the new one.
        c.ledger.clear();
        if (!j.next) j.next = j.req;
        j.next->write = true;
        j.skipped = true;
        finished(j);
        return true;
    }
    BackupRoom::Space space;
    if (c.room.check(dir, 0, space) != BackupRoom::Verdict::fits) {
        // The reserve was reached meanwhile (said as the step paused): given
        // up, and copied again at the file's next event.
        j.skipped = true;
        finished(j);
        return true;
    }
    step(j);
    return true;
}

// Runs access as the monitor's own access to the job's source, so that the
// backend keeps the copy's open, reads and close out of the report. The
// slices after the first only read the source held open (reads_only).
void as_own_access(Job &j, bool (*access)(void *), bool reads_only = false) {
    const FileMonitor *fm = copies().fm;
    if (reads_only && fm->backend.own_reads != nullptr)
        fm->backend.own_reads(fm, j.req.src.c_str(), access, &j);
    else if (fm->backend.own_access != nullptr)
        fm->backend.own_access(fm, j.req.src.c_str(), access, &j);
    else
        access(&j);
}

void tell(const Job &j) {
    const std::string dst = escaped(j.req.dst);
    switch (j.result) {
        case CopyResult::ok: break;
        case CopyResult::symlink: fputs("[I] Symbolic links not copied\n", stderr); break;
        case CopyResult::special:
            fputs(j.directory ? "[I] Directories not copied\n" : "[I] Special files not copied\n", stderr);
            break;
        case CopyResult::stopped:
            fprintf(stderr, "[I] Copy left unfinished, the run is stopping: %s\n", dst.c_str());
            break;
        case CopyResult::source_failed:
        case CopyResult::dest_failed:
        case CopyResult::io_failed:
            fprintf(stderr, "[E] Error copying %s: %s\n", dst.c_str(), describe(j.failure).c_str());
            break;
    }
}

// What a finished job comes to: its backup is known to hold its version,
// or what went wrong is said.
void conclude(Job &j) {
    if (j.skipped) return;
    if (j.result == CopyResult::ok) copies().ledger.note_copied(j.req.name, j.version);
    tell(j);
}

void note_slice() { clock_gettime(CLOCK_MONOTONIC_COARSE, &copies().last_slice); }

bool slice_due() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    const timespec &last = copies().last_slice;
    const long long ns = (now.tv_sec - last.tv_sec) * 1'000'000'000LL + (now.tv_nsec - last.tv_nsec);
    return ns >= due_after_ns;
}

}  // namespace

void backup_request(const FileMonitor *fm, CopyRequest r) {
    Copies &c = copies();
    c.fm = fm;
    for (const std::unique_ptr<Job> &j : c.jobs) {
        if (j->req.name != r.name) continue;
        // The copy under way is finished first; this one follows it.
        const bool write = r.write || (j->next && j->next->write);
        j->next = std::move(r);
        j->next->write = write;
        return;
    }
    auto j = std::make_unique<Job>();
    j->req = std::move(r);
    as_own_access(*j, begin_access);
    // Within the first slice's bracket, a copy made in one slice closes its
    // source as it opened it.
    if (!j->finished && c.jobs.size() >= max_jobs) {
        j->result = CopyResult::dest_failed;
        j->failure = CopyFailure{"starting the copy", 0, "too many large copies are under way"};
        finished(*j);
        as_own_access(*j, close_access);
    }
    if (j->finished) {
        conclude(*j);
    } else {
        if (c.jobs.empty()) note_slice();
        c.jobs.push_back(std::move(j));
    }
    if (!c.jobs.empty() && slice_due()) backup_work_run();
}

bool backup_work_pending() {
    const Copies &c = copies();
    return !c.jobs.empty() && c.fm != nullptr;
}

bool backup_work_run() {
    Copies &c = copies();
    if (c.jobs.empty() || c.fm == nullptr) return false;
    // Each copy under way in turn, so that a small one is not held behind a
    // large one.
    std::unique_ptr<Job> j = std::move(c.jobs.front());
    c.jobs.pop_front();
    as_own_access(*j, slice_access, true);
    if (j->finished) as_own_access(*j, close_access);
    note_slice();
    if (!j->finished) {
        c.jobs.push_back(std::move(j));
        return true;
    }
    conclude(*j);
    if (j->next && c.fm->running != 0) backup_request(c.fm, std::move(*j->next));
    return !c.jobs.empty();
}

void backup_end() {
    Copies &c = copies();
    for (const std::unique_ptr<Job> &j : c.jobs) {
        j->result = CopyResult::stopped;
        tell(*j);
    }
    c.jobs.clear();
}
