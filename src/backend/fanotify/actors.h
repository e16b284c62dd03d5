// Who made each fanotify record: the process behind its pid, named as it was
// while it ran, also when it ended before the record was read.
//
// A thread listens to the kernel's process events (ProcConnector) and keeps
// their history (ActorHistory): a fork makes a new generation of the child's
// pid, inheriting who its parent is; after an exec, who it is is read from
// /proc when one of its records asks while it runs; an exit closes the
// generation, named as it ended by the task statistics the kernel sends just
// before (TaskExits), for a process gone before /proc could be read. What a
// process runs (ProcFacts) is read as its exec is taken in, and handed on by
// its forks. The loop tells it where the fanotify
// queue stands as it reads (read_batch, idle), and which records it is done with (handled), after which ended
// generations are forgotten. Where the events cannot be had (no CAP_NET_ADMIN, another pid namespace), names
// come from /proc as records are read, as ProcessNames does, and that is said once.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "backend/fanotify/actor_history.h"
#include "backend/fanotify/proc_connector.h"
#include "backend/fanotify/process_names.h"
#include "backend/fanotify/record_batch.h"
#include "backend/fanotify/task_exits.h"
#include "common/fd.h"
#include "common/pi_mutex.h"

class Actors {
public:
    Actors() = default;
    Actors(const Actors &) = delete;
    Actors &operator=(const Actors &) = delete;
    ~Actors() { stop(); }

    // Starts listening before group (not owned) is marked; batch (not
    // owned) reads its records.
    void start(int group, RecordBatch &batch);
    void stop();
    bool listening() const { return thread_.joinable(); }

    // A batch was read: position records in all so far. Brings the history
    // up to now, notes where the queue stands, and finds who made each of
    // the first count records, all under one hold of the history.
    void read_batch(uint64_t position, const std::vector<FanRecord> &records, size_t count);
    // Who made record at of the batch read last (r, when at is past it),
    // or null when it is not known. Valid until the next call.
    const ProcIdentity *who(size_t at, const FanRecord &r, uint64_t batch);
    // Every record below position was handled.
    void handled(uint64_t position);
    // waiting: the loop waits with nothing queued and every record read
    // (position in all) handled; false once it wakes.
    void idle(bool waiting, uint64_t position);

    // Who made the record at position of pid, or null when it is not known.
    // batch: when the record was read. Valid until the next call.
    const ProcIdentity *lookup(int32_t pid, uint64_t position, uint64_t batch);

private:
    // lookup, with the history held.
    const ProcIdentity *find(int32_t pid, uint64_t position);
    std::vector<ProcIdentity> answers_;  // of the batch read last
    std::vector<bool> answered_;

    void run();
    // Takes in what came, between two snapshots (taken: how many events);
    // false once the events can no longer be read.
    bool take_in(size_t &taken);
    // Reads and applies what the connector holds (under mutex_).
    void pump();
    void apply(size_t at);
    // Who pid is now, from /proc, for event at: unnamed when an event after
    // it shows that pid went to another process before it was read.
    ProcIdentity read_now(size_t at, int32_t pid);
    void snapshot(uint64_t position);
    // Where the queue stands, seen from the thread while records may be
    // read: taken before the history's lock, so that nothing delays it.
    struct Look {
        uint64_t before_ns = 0, after_ns = 0, position = 0;
        bool ok = false;
    };
    Look look();
    // The history starts anew: what it held can no longer be trusted.
    void restart(const char *why);
    // The running process behind the record at position, not named yet.
    const ProcIdentity *read_running(int32_t pid, uint64_t position);
    // A process no event spoke of, for the record at position.
    const ProcIdentity *adopt(int32_t pid, uint64_t position);
    // Takes in the exits the task statistics tell of.
    void drain_exits();
    // Names the generation of pid that exit (at) ended.
    void name_exit(size_t at, int32_t pid);

    int group_ = -1;
    RecordBatch *batch_ = nullptr;
    // Held by each read of the batch and by a look at where the queue stands.
    PiMutex position_mutex_;
    ProcConnector connector_;
    TaskExits exits_;
    bool have_exits_ = false;
    std::vector<TaskExit> exit_batch_;
    // Who each process was as it exited, by pid, oldest first, until its exit
    // event comes (sent after these).
    std::unordered_map<int32_t, std::deque<ProcIdentity>> exit_names_;
    UniqueFd wake_;  // ends the thread
    std::thread thread_;
    PiMutex mutex_;
    ActorHistory history_;
    std::vector<ProcEvent> events_;
    bool idle_ = false;
    bool failed_ = false;  // the connector could not be read
    uint64_t idle_position_ = 0;
    bool restart_said_ = false;
    ProcessNames fallback_;
    ProcIdentity answer_;
};
