// Which process a fanotify record came from, told from the kernel's process
// events (fork, exec, name change, exit) and from where the record lies in
// the fanotify queue.
//
// A pid names one process at a time, but a process that ended leaves its pid
// to the next one, and a record is read after the fact: by then its process
// may have ended and its pid gone to another. So each process is kept as a
// generation of its pid: who it is (name, parent, user) and the stretch of
// the fanotify queue its records can lie in. Positions count the records of
// the queue from the first one read (0, 1, ...), merged records once. A
// snapshot says where the queue stood at one moment: the records read so far
// plus those waiting. Records made before the moment lie below that
// position, and records made after it at or above (a record the kernel
// merges into a waiting one is of the same process, whose stretch holds it).
// The kernel stamps each process event with the monotonic clock, so a
// process forked after a snapshot has all its records at or above it, and
// one that exited before a snapshot has all of them below it: the kernel
// sends the exit after the process closed its files.
//
// A process that runs a new program again (a second exec, or one of a
// process from before the events were listened to) or sets its own name
// after it ran a program is a new generation of its pid from then on, placed
// the same way: its records before and after are told apart across a
// snapshot, and one that either image could have made is not told, rather
// than given the program that ran after. A child's first exec is not: its
// records from before it (a shell's redirection, made by the copy of its
// parent) are given the program it ran, as are those of a child that ends at
// once, made before the listener noted where the queue stood after the exec.
// Who an image is was read from /proc after it began, and the kernel sends
// the exec event at the exec's end: a read made as the next exec ran shows
// the next image. So each read is marked with the image it saw (where its
// stack begins, new at each exec), and the image before an exec keeps what
// was read of it only when the next image read shows another mark.
//
// A record is given the generation whose stretch holds its position. When
// two generations of a pid could hold it and they differ (the pid changed
// hands between two snapshots), or what the events said is gone, the answer
// is that it is not known: never the name of another process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/fanotify/proc_facts.h"

// Who a process is.
struct ProcIdentity {
    std::string name;  // the command name the kernel keeps (15 bytes at most)
    int32_t ppid = 0;
    int32_t uid = -1;    // the real user id, -1 when not known
    bool named = false;  // name, ppid and uid hold: they were read
    // What it runs, as read when it ran its program, shared with the
    // processes it forks; null when none of it is known.
    std::shared_ptr<const ProcFacts> facts;
    // The image read: 0 when the kernel told who it is (a fork's copy of its
    // parent, the statistics of its exit); else where the stack of the image
    // /proc showed begins, or unmarked where /proc did not show it.
    uint64_t image = 0;
    static constexpr uint64_t unmarked = UINT64_MAX;
    // The same answer: how it was had is not part of it.
    bool operator==(const ProcIdentity &o) const {
        return name == o.name && ppid == o.ppid && uid == o.uid && named == o.named && facts == o.facts;
    }
};

class ActorHistory {
public:
    // What lookup found. unread: the process is the latest of its pid, has
    // not ended and was not named yet: who it is is to be read now.
    enum class Found { known, unread, unknown, none };

    // Where the queue stood: records made before before_ns lie below
    // position, records made after after_ns at or above it.
    void snapshot(uint64_t before_ns, uint64_t after_ns, uint64_t position);

    // child was forked by parent at t; it is who the parent is until it
    // execs. False when the parent is not known: who the child is must be
    // read (named()).
    bool fork(int32_t parent, int32_t child, uint64_t t);
    // pid ran a new program at t: who it is now, or unnamed when that could
    // not be read for sure. It is a new generation from t on, but for a
    // child's first exec.
    void exec(int32_t pid, uint64_t t, ProcIdentity who);
    // Who the latest generation of pid is, now read (after a fork whose
    // parent was not known, or at its exit when it was not named).
    void named(int32_t pid, ProcIdentity who);
    // pid set its own name at t: a new generation from t on, but for a
    // fork's copy that has not run a program yet.
    void renamed(int32_t pid, uint64_t t, std::string_view name);
    // pid exited at t.
    void exit(int32_t pid, uint64_t t);
    // True when the latest generation of pid is not named yet.
    bool unnamed(int32_t pid) const;

    // A process the events never spoke of, found alive now (it started
    // before they were listened to): who it is, for the records to come.
    void adopt(int32_t pid, ProcIdentity who);

    // The process of the record at position of pid. known: who; unknown: it
    // cannot be told; none: the events never spoke of pid (a process from
    // before they were listened to, if it is alive now).
    Found lookup(int32_t pid, uint64_t position, const ProcIdentity *&who) const;

    // Every record below position was handled: the generations that ended
    // before it are forgotten.
    void handled(uint64_t position);

    // Events were lost from t on: nothing known before can be trusted, and
    // the records made before the next snapshot are not told.
    void lost(uint64_t t);

    size_t generations() const { return count_; }
    // Changes whenever an event changes who pid is (a new generation, an
    // exec, a name told): a read of /proc made before such a change is not
    // to be kept.
    uint64_t changes(int32_t pid) const;
    // The most generations kept; beyond it the history starts anew as
    // after a loss.
    static constexpr size_t max_generations = 65536;
    // The most bytes of process facts kept (proc_facts_held()); beyond it,
    // the same.
    static constexpr size_t max_facts_bytes = size_t{32} << 20;

private:
    struct Generation {
        ProcIdentity who;
        uint64_t lower = 0;           // its records lie at or above
        uint64_t upper = UINT64_MAX;  // and below, once it ended and a snapshot followed
        uint64_t exit_ns = 0;         // when it ended: its exit, or the exec or rename that followed
        bool ended = false;
        // It began where the generation before it, of the same process,
        // left off (at an exec or a rename).
        bool continues = false;
        bool forked = false;   // a fork's copy that did not exec yet
        uint64_t changed = 0;  // when who it is last changed, on a count of changes
    };
    struct Snapshot {
        uint64_t before_ns, after_ns, position;
    };
    struct Ended {
        int32_t pid;
        uint64_t exit_ns;
    };

    Generation *latest(int32_t pid);
    const Generation *latest(int32_t pid) const;
    Generation &begin(int32_t pid, uint64_t lower);
    // Ends the latest generation of pid at t and begins the next of the same
    // process: the one to fill.
    Generation &next_image(int32_t pid, uint64_t t);
    // The latest generation of pid was read as an image that now shows again
    // (or cannot be compared): what was read of it, and of the images before
    // it that were checked against it, is forgotten.
    void forget_reads(int32_t pid);
    // The greatest position at or below which nothing made after t lies.
    uint64_t lower_bound(uint64_t t) const;
    void bound(const Ended &e, uint64_t position);

    std::unordered_map<int32_t, std::vector<Generation>> pids_;
    std::deque<Snapshot> snapshots_;  // the latest ones
    std::vector<Ended> unbounded_;    // ended, no snapshot since
    std::deque<Ended> bounded_;       // ended, in the order of their upper bounds
    size_t count_ = 0;
    // Records below this position are not told (events were lost); while a
    // loss waits for its snapshot, none is.
    uint64_t blind_below_ = 0;
    uint64_t lost_at_ = 0;
    bool loss_pending_ = false;
    uint64_t tick_ = 0;  // changes so far, never reset
};
