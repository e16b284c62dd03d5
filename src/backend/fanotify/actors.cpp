#include "backend/fanotify/actors.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "common/proc_stat.h"
#include "escape.h"

namespace {

// How long the thread rests after taking in the events of a wake-up.
constexpr long coalesce_ns = 1'000'000;
// The events of one wake-up from which it rests.
constexpr size_t rest_after_events = 8;

uint64_t clock_ns(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000U + static_cast<uint64_t>(t.tv_nsec);
}

// The real user id of the "Uid:" line of the text of /proc/PID/status, or -1.
int32_t parse_uid(std::string_view text) {
    const size_t at = text.find("\nUid:\t");
    if (at == std::string_view::npos) return -1;
    int32_t uid = -1;
    const char *from = text.data() + at + 6;
    std::from_chars(from, text.data() + text.size(), uid);
    return uid;
}

// Reads and parses the stat file under dir (a /proc/PID directory).
bool read_stat(int dir, std::string &text, ProcStat &st) {
    // The name is at most 16 bytes and the numbers are short: the line fits.
    return read_proc_file(dir, "stat", 1024, text) && parse_proc_stat(text, st);
}

// False amid an exec: the process has memory of its own that is not set up
// yet (no code), and its name and executable may already be the new
// program's while its command line is not there yet. A process with no
// memory (ended, a kernel thread) is as it will stay.
bool settled(const ProcStat &st) { return st.vsize == 0 || st.start_code != 0; }

// Who pid is now, name, parent, user and what it runs, all read through one
// handle of its /proc directory: of the same process, or nothing. The stat
// file is read first and last, and both must show one set-up image, the
// same (or the process ended): an exec in between, or one still under way,
// leaves nothing read.
bool read_identity(int32_t pid, ProcIdentity &who) {
    const std::string p = "/proc/" + std::to_string(pid);
    const UniqueFd dir(open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return false;
    std::string text;
    ProcStat st, last;
    if (!read_stat(dir.get(), text, st) || !settled(st)) return false;
    who.name = std::move(st.name);
    who.ppid = st.ppid;
    who.uid = read_proc_file(dir.get(), "status", 4096, text) ? parse_uid(text) : -1;
    who.facts = read_proc_facts(dir.get());
    // Ended since (no memory, or reaped): an exec before its end was sent
    // before it, and the events that follow the read tell it.
    const bool again = read_stat(dir.get(), text, last);
    const bool ended = !again || (last.vsize == 0 && st.vsize != 0);
    if (!ended && (!settled(last) || last.start_stack != st.start_stack || last.start_code != st.start_code))
        return false;
    who.image = st.start_stack != 0 ? st.start_stack : ProcIdentity::unmarked;
    who.named = true;
    return true;
}

// No signal is for the thread: they are the loop's to wait for.
class AllSignalsHeld {
public:
    AllSignalsHeld() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before_);
    }
    ~AllSignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    AllSignalsHeld(const AllSignalsHeld &) = delete;
    AllSignalsHeld &operator=(const AllSignalsHeld &) = delete;

private:
    sigset_t before_;
};

}  // namespace

void Actors::start(int group, RecordBatch &batch) {
    stop();
    group_ = group;
    batch_ = &batch;
    std::string why;
    if (!connector_.open(why)) {
        fprintf(stderr,
                "Warning: the kernel's process events cannot be had (%s): a process that ends before its "
                "events are read is not named\n",
                escaped(why).c_str());
        return;
    }
    have_exits_ = exits_.open(why);
    if (!have_exits_)
        fprintf(
            stderr,
            "Warning: the kernel's task statistics cannot be had (%s): a process that ends at once may not "
            "be named\n",
            escaped(why).c_str());
    wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake_) {
        try {
            const AllSignalsHeld held;
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error &e) {
            fprintf(stderr, "Warning: no thread for the kernel's process events (%s)\n", e.what());
        }
    }
    if (thread_.joinable()) batch.share_position(&position_mutex_);
    if (!thread_.joinable()) {
        connector_.close();
        exits_.close();
        wake_.reset();
    }
}

void Actors::stop() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        if (write(wake_.get(), &one, sizeof one) < 0) perror("eventfd");
        thread_.join();
    }
    if (batch_ != nullptr) batch_->share_position(nullptr);
    batch_ = nullptr;
    connector_.close();
    exits_.close();
    have_exits_ = false;
    wake_.reset();
    const std::lock_guard<PiMutex> lock(mutex_);
    history_ = ActorHistory{};
    exit_names_.clear();
    events_.clear();
    fallback_.clear();
    idle_ = false;
    failed_ = false;
    restart_said_ = false;
}

void Actors::run() {
    // The events are read as they come, ahead of the busy processes around:
    // the snapshot after an exit must come before the pid is handed out again
    // for the two processes to be told apart. The work per event is small
    // and bounded.
    const sched_param rt{1};
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt) != 0 &&
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -20) != 0) {
        // Not allowed: the thread runs as the rest does.
    }
    for (;;) {
        pollfd p[3] = {{wake_.get(), POLLIN, 0}, {connector_.fd(), POLLIN, 0}, {exits_.fd(), POLLIN, 0}};
        if (poll(p, have_exits_ ? 3 : 2, -1) < 0 && errno != EINTR) return;
        if (p[0].revents != 0 || (p[1].revents & POLLNVAL)) return;
        size_t taken = 0;
        if (!take_in(taken)) return;
        // The whole system's processes wake the thread: a moment's rest lets
        // the events of a busy machine come in batches rather than one a
        // wake-up. It is far shorter than a pid takes to come round again.
        // A wake-up of a few events takes none: the exec that follows a fork
        // is read at once, before a process that lives a millisecond ends.
        if (taken < rest_after_events) continue;
        const timespec rest{0, coalesce_ns};
        nanosleep(&rest, nullptr);
    }
}

bool Actors::take_in(size_t &taken) {
    // Where the queue stands as the events come in, and once they are taken
    // in: each snapshot is one more point at which an exit and a fork of the
    // same pid can be told apart.
    const Look first = look();
    const std::lock_guard<PiMutex> lock(mutex_);
    if (first.ok) history_.snapshot(first.before_ns, first.after_ns, first.position);
    pump();
    taken = events_.size();
    if (const Look then = look(); then.ok) history_.snapshot(then.before_ns, then.after_ns, then.position);
    // The loop waits with every record read handled: what ended can be let
    // go.
    if (idle_) history_.handled(idle_position_);
    if (!failed_) return true;
    // No more events: a process started from now on is not named (its pid
    // is not adopted, for no event speaks of its fork).
    fputs(
        "Warning: the kernel's process events could not be read: processes started from now on are not "
        "named\n",
        stderr);
    return false;
}

void Actors::pump() {
    events_.clear();
    const ProcConnector::Read r = connector_.read(events_);
    if (r == ProcConnector::Read::lost) restart("process events were lost");
    if (r == ProcConnector::Read::failed) failed_ = true;
    drain_exits();
    for (size_t i = 0; i < events_.size(); ++i) apply(i);
    if (history_.generations() > ActorHistory::max_generations ||
        proc_facts_held() > ActorHistory::max_facts_bytes)
        restart("too many processes to follow");
}

void Actors::drain_exits() {
    if (!have_exits_) return;
    exit_batch_.clear();
    if (exits_.read(exit_batch_) == TaskExits::Read::lost) {
        restart("process exits were lost");
        return;
    }
    for (TaskExit &e : exit_batch_) exit_names_[e.pid].push_back(std::move(e.who));
    if (exit_names_.size() > ActorHistory::max_generations) restart("too many processes to follow");
}

void Actors::name_exit(size_t at, int32_t pid) {
    auto it = exit_names_.find(pid);
    // Its statistics were sent before its exit event, which was read: they
    // are there unless lost.
    if (it == exit_names_.end() && have_exits_) {
        drain_exits();
        it = exit_names_.find(pid);
    }
    if (it != exit_names_.end()) {
        history_.named(pid, std::move(it->second.front()));
        it->second.pop_front();
        if (it->second.empty()) exit_names_.erase(it);
    } else if (history_.unnamed(pid)) {
        // The name may still be read while it waits to be reaped.
        history_.named(pid, read_now(at, pid));
    }
}

void Actors::restart(const char *why) {
    history_.lost(clock_ns(CLOCK_MONOTONIC));
    exit_names_.clear();
    if (restart_said_) return;
    restart_said_ = true;
    fprintf(stderr, "Warning: %s: the processes of some events are not named\n", why);
}

void Actors::apply(size_t at) {
    const ProcEvent e = events_[at];
    switch (e.kind) {
        // Who a process is after an exec is read at once, while it runs its
        // new program: what it runs (its executable, command line and
        // cgroup) is only to be had then, also for one that ends at once.
        // Where that read fails, or after a fork of an unknown parent, its
        // name is read when one of its records asks, while it runs, or told
        // by its exit.
        case ProcEvent::Kind::fork: history_.fork(e.parent, e.pid, e.time_ns); break;
        case ProcEvent::Kind::exec: history_.exec(e.pid, e.time_ns, read_now(at, e.pid)); break;
        case ProcEvent::Kind::comm: history_.renamed(e.pid, e.time_ns, e.comm); break;
        case ProcEvent::Kind::exit:
            history_.exit(e.pid, e.time_ns);
            name_exit(at, e.pid);
            break;
    }
}

ProcIdentity Actors::read_now(size_t at, int32_t pid) {
    ProcIdentity who;
    if (!read_identity(pid, who)) return ProcIdentity{};
    // Whatever happened before the read was sent before it: a fork that gave
    // pid to another process, or an exec that began its next image, is among
    // the events that follow. (An exec that ended only as it was read shows
    // the same image to the read at its own event: ActorHistory::exec.)
    if (connector_.read(events_) == ProcConnector::Read::lost) restart("process events were lost");
    for (size_t j = at + 1; j < events_.size(); ++j) {
        const ProcEvent &later = events_[j];
        if (later.pid == pid && (later.kind == ProcEvent::Kind::fork || later.kind == ProcEvent::Kind::exec))
            return ProcIdentity{};
    }
    return who;
}

void Actors::snapshot(uint64_t position) {
    const uint64_t before = clock_ns(CLOCK_MONOTONIC);
    int queued = 0;
    if (ioctl(group_, FIONREAD, &queued) != 0) return;
    const uint64_t after = clock_ns(CLOCK_MONOTONIC);
    history_.snapshot(before, after, position + static_cast<uint64_t>(queued) / FAN_EVENT_METADATA_LEN);
}

Actors::Look Actors::look() {
    const std::lock_guard<PiMutex> lock(position_mutex_);
    Look l;
    l.before_ns = clock_ns(CLOCK_MONOTONIC);
    int queued = 0;
    l.ok = ioctl(group_, FIONREAD, &queued) == 0;
    l.after_ns = clock_ns(CLOCK_MONOTONIC);
    l.position = batch_->position() + static_cast<uint64_t>(queued) / FAN_EVENT_METADATA_LEN;
    return l;
}

void Actors::read_batch(uint64_t position, const std::vector<FanRecord> &records, size_t count) {
    answers_.clear();
    answered_.clear();
    if (!listening()) return;
    const std::lock_guard<PiMutex> lock(mutex_);
    pump();
    snapshot(position);
    count = std::min(count, records.size());
    answers_.resize(count);
    answered_.assign(count, false);
    for (size_t i = 0; i < count; ++i) {
        if (const ProcIdentity *p = find(records[i].pid, records[i].position)) {
            answers_[i] = *p;
            answered_[i] = true;
        }
    }
}

const ProcIdentity *Actors::who(size_t at, const FanRecord &r, uint64_t batch) {
    if (at < answers_.size()) return answered_[at] ? &answers_[at] : nullptr;
    return lookup(r.pid, r.position, batch);
}

void Actors::handled(uint64_t position) {
    if (!listening()) return;
    const std::lock_guard<PiMutex> lock(mutex_);
    history_.handled(position);
}

void Actors::idle(bool waiting, uint64_t position) {
    if (!listening()) return;
    const std::lock_guard<PiMutex> lock(mutex_);
    idle_ = waiting;
    idle_position_ = position;
    if (waiting) {
        snapshot(position);
        history_.handled(position);
    }
}

const ProcIdentity *Actors::adopt(int32_t pid, uint64_t position) {
    // No event spoke of pid since the history began: the record's process
    // ran before, and still did when the events were last taken in (its
    // exit would have been among them). /proc names it unless pid went to a
    // new process since, whose fork is then among the events sent before
    // the read.
    ProcIdentity who;
    const bool read = read_identity(pid, who);
    pump();
    const ProcIdentity *known = nullptr;
    switch (history_.lookup(pid, position, known)) {
        case ActorHistory::Found::known: answer_ = *known; return &answer_;
        case ActorHistory::Found::unread:
        case ActorHistory::Found::unknown: return nullptr;
        case ActorHistory::Found::none: break;
    }
    if (!read) return nullptr;
    answer_ = who;
    history_.adopt(pid, std::move(who));
    return &answer_;
}

const ProcIdentity *Actors::lookup(int32_t pid, uint64_t position, uint64_t batch) {
    if (pid <= 0) return nullptr;
    if (!listening()) {
        const ProcStat *p = fallback_.lookup(pid, batch);
        if (p == nullptr) return nullptr;
        answer_.name = p->name;
        answer_.ppid = p->ppid;
        answer_.uid = -1;
        answer_.named = true;
        answer_.facts = nullptr;
        return &answer_;
    }
    const std::lock_guard<PiMutex> lock(mutex_);
    return find(pid, position);
}

const ProcIdentity *Actors::find(int32_t pid, uint64_t position) {
    if (pid <= 0) return nullptr;
    const ProcIdentity *who = nullptr;
    switch (history_.lookup(pid, position, who)) {
        case ActorHistory::Found::known: answer_ = *who; return &answer_;
        case ActorHistory::Found::unread: return read_running(pid, position);
        case ActorHistory::Found::unknown: return nullptr;
        case ActorHistory::Found::none: return adopt(pid, position);
    }
    return nullptr;
}

const ProcIdentity *Actors::read_running(int32_t pid, uint64_t position) {
    // The events sent before the read are taken in after it: a new process
    // on pid, or its exec (whose own read is of the program it runs now,
    // where this one may have been made amid the exec), changes who it is,
    // and the read is not kept.
    const uint64_t before = history_.changes(pid);
    ProcIdentity now;
    const bool read = read_identity(pid, now);
    pump();
    if (read && history_.changes(pid) == before) history_.named(pid, std::move(now));
    const ProcIdentity *who = nullptr;
    if (history_.lookup(pid, position, who) != ActorHistory::Found::known) return nullptr;
    answer_ = *who;
    return &answer_;
}
