// The monitor under test as a child process: its output read line by line as
// it comes, stops and continues on demand, what /proc tells of it, and an end
// that always comes (SIGKILL after a limit).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace race {

// The user a child runs as: its ids, dropped to (groups, gid, then uid)
// before the exec.
struct Credentials {
    uid_t uid;
    gid_t gid;
};

class MonitorProcess {
public:
    MonitorProcess(const std::string &binary, const std::vector<std::string> &args,
                   std::optional<Credentials> as = std::nullopt);
    ~MonitorProcess();
    MonitorProcess(const MonitorProcess &) = delete;
    MonitorProcess &operator=(const MonitorProcess &) = delete;

    pid_t pid() const { return pid_; }
    // Reads what has come, waiting at most wait for the first of it.
    void pump(std::chrono::milliseconds wait);
    // The complete lines of standard output so far.
    const std::vector<std::string> &lines() const { return lines_; }
    // Lets go of the lines read so far (a long run that need not keep them).
    void forget_lines() { lines_.clear(); }
    const std::string &err() const { return err_; }

    // Whether it still runs (a stopped process does); records its status
    // once it has ended.
    bool alive();
    std::optional<int> status() const { return status_; }

    // SIGSTOP, then waits until the kernel shows it stopped. Stops nest:
    // it goes on only when every stall has been resumed (the workload's own
    // stalls and those of a thread that stops it at random moments).
    // Safe to call from another thread than the one that reads it.
    bool stall();
    void resume();

    // SIGINT, then waits for its end while reading its output; SIGKILL
    // after limit. Returns whether it ended by itself.
    bool interrupt(std::chrono::milliseconds limit);

    // What /proc shows of it: the watches of its inotify instance, the
    // filesystem marks of its fanotify group.
    size_t inotify_watches() const { return fdinfo_lines("inotify", "inotify wd:"); }
    size_t fanotify_marks() const { return fdinfo_lines("fanotify", "fanotify sdev:"); }
    long rss_kib() const;
    // Its effective user id (-1 when it cannot be read).
    long euid() const;
    size_t fd_count() const;
    long cpu_ticks() const;
    // Blocked in a wait for its descriptors or a signal (the read loops of
    // both backends wait in ppoll).
    bool waiting() const;

private:
    // Lines starting with prefix in the fdinfo of its descriptors whose
    // target names kind.
    size_t fdinfo_lines(const char *kind, const char *prefix) const;
    void kill_now();
    char state() const;

    // Signals and the reaping of the child, so that a stop from another
    // thread never reaches a pid that was reaped and handed out again.
    std::mutex signals_;
    int stalls_ = 0;
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string partial_;
    std::vector<std::string> lines_;
    std::string err_;
    std::optional<int> status_;
};

}  // namespace race
