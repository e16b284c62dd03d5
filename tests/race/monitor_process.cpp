/*
 * Runs the monitor as a child process, collects what it writes, stops and ends it with signals,
 * and reads its state from /proc. Output gathers in buffers that pump() fills, so a caller must
 * pump regularly or the child may block on a full pipe. The exit status is set when the child is
 * reaped, and from then on its pid may belong to another process. The signals_ mutex therefore
 * covers both reaping and signalling, and status_ is checked before a signal is sent.
 */
#include "monitor_process.h"

#include "process_spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace race {

namespace {

using Clock = std::chrono::steady_clock;

// Gives an empty string when the process or the file is gone; the callers turn that into their own
// value for unknown.
std::string proc_file(pid_t pid, const std::string &name) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/" + name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The fields of /proc/PID/stat after the process name (which may hold
// spaces and parentheses): field 3, the state, comes first.
std::vector<std::string> stat_fields(pid_t pid) {
    const std::string stat = proc_file(pid, "stat");
    // The last parenthesis is the one that closes the name: in "12 (a) b) S 1" the fields start at
    // S.
    const size_t close = stat.rfind(')');
    std::vector<std::string> fields;
    if (close == std::string::npos) return fields;
    std::istringstream in(stat.substr(close + 1));
    std::string f;
    while (in >> f) fields.push_back(f);
    return fields;
}

}  // namespace

MonitorProcess::MonitorProcess(const std::string &binary, const std::vector<std::string> &args,
                               std::optional<Credentials> as) {
    tst::Launch launch;
    launch.program = binary;
    launch.args = args;
    if (as) {
        launch.as_user = true;
        launch.uid = as->uid;
        launch.gid = as->gid;
    }
    const tst::Spawned child = tst::spawn(launch);
    pid_ = child.pid;
    out_fd_ = child.out_fd;
    err_fd_ = child.err_fd;
}

// The child is killed and reaped before its pipes are closed, so it leaves no zombie.
MonitorProcess::~MonitorProcess() {
    kill_now();
    close(out_fd_);
    close(err_fd_);
}

// Does nothing once the child is reaped. SIGKILL also ends a stopped process, so the blocking
// waitpid does not hang on a stalled one.
void MonitorProcess::kill_now() {
    const std::lock_guard<std::mutex> lock(signals_);
    if (status_ || pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int st = 0;
    if (waitpid(pid_, &st, 0) == pid_) status_ = tst::exit_status(st);
}

void MonitorProcess::pump(std::chrono::milliseconds wait) {
    pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    // A timeout or an error leaves the buffers as they were.
    if (poll(p, 2, static_cast<int>(wait.count())) <= 0) return;
    char buf[65536];
    // Reads until nothing is left, so both descriptors have to be non-blocking, or the call would
    // hang here once the pipe is empty.
    for (;;) {
        const ssize_t n = read(out_fd_, buf, sizeof buf);
        if (n <= 0) break;
        partial_.append(buf, static_cast<size_t>(n));
    }
    // Only whole lines are handed on: "ab\ncd" gives the line ab, and cd waits in partial_ for the
    // rest of it.
    for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
        lines_.push_back(partial_.substr(0, nl));
        partial_.erase(0, nl + 1);
    }
    for (;;) {
        const ssize_t n = read(err_fd_, buf, sizeof buf);
        if (n <= 0) break;
        err_.append(buf, static_cast<size_t>(n));
    }
}

// Also reaps the child when it has ended and keeps its exit status, so later calls need no
// waitpid.
bool MonitorProcess::alive() {
    const std::lock_guard<std::mutex> lock(signals_);
    if (status_) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) != pid_) return true;
    status_ = tst::exit_status(st);
    return false;
}

char MonitorProcess::state() const {
    const std::vector<std::string> f = stat_fields(pid_);
    return f.empty() || f[0].empty() ? '?' : f[0][0];
}

// Stalls nest: the first sends SIGSTOP, further ones just raise the count. The signal takes effect
// some time after kill() returns, so this waits until /proc shows the process stopped.
bool MonitorProcess::stall() {
    if (!alive()) return false;
    {
        const std::lock_guard<std::mutex> lock(signals_);
        // Asked again under the lock, since another thread may have reaped the child after alive()
        // let it go.
        if (status_) return false;
        if (stalls_++ == 0) kill(pid_, SIGSTOP);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        const char s = state();
        if (s == 'T' || s == 't') return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

// Continues the child when the last stall is lifted, so two stalls need two calls; a call with no
// stall in force is ignored.
void MonitorProcess::resume() {
    const std::lock_guard<std::mutex> lock(signals_);
    if (stalls_ > 0 && --stalls_ == 0 && !status_) kill(pid_, SIGCONT);
}

bool MonitorProcess::interrupt(std::chrono::milliseconds limit) {
    if (!alive()) return true;
    {
        const std::lock_guard<std::mutex> lock(signals_);
        // Cancels all stalls at once, because a stopped process would not act on SIGINT until it
        // is continued.
        stalls_ = 0;
        if (!status_) {
            kill(pid_, SIGCONT);
            kill(pid_, SIGINT);
        }
    }
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        // Reading goes on during the wait, or a monitor blocked on a full pipe could not finish.
        pump(std::chrono::milliseconds(10));
        if (!alive()) {
            // Fetches what the child wrote between the last read and its end.
            pump(std::chrono::milliseconds(0));
            return true;
        }
    }
    kill_now();
    pump(std::chrono::milliseconds(0));
    return false;
}

// Counts matching fdinfo lines over the descriptors whose link target contains kind. For an
// inotify descriptor the kernel prints one such line per watch, so this yields the number of
// watches. It is 0 when /proc cannot be read.
size_t MonitorProcess::fdinfo_lines(const char *kind, const char *prefix) const {
    const std::string fd_dir = "/proc/" + std::to_string(pid_) + "/fd";
    DIR *d = opendir(fd_dir.c_str());
    if (d == nullptr) return 0;
    size_t count = 0;
    while (const dirent *de = readdir(d)) {
        char target[256];
        const std::string link = fd_dir + "/" + de->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        // Skips "." and "..", which are not links, and descriptors closed since the listing.
        if (n <= 0) continue;
        // readlink does not end the text with a zero byte; the size passed above leaves room for
        // it.
        target[n] = '\0';
        if (strstr(target, kind) == nullptr) continue;
        std::istringstream info(proc_file(pid_, std::string("fdinfo/") + de->d_name));
        for (std::string line; std::getline(info, line);)
            if (line.rfind(prefix, 0) == 0) ++count;
    }
    closedir(d);
    return count;
}

// The number starts after the 6 characters of the label. The result is -1 when there is no such
// line, as for a process that has ended.
long MonitorProcess::rss_kib() const {
    std::istringstream in(proc_file(pid_, "status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// The line lists the real id first and the effective one second, so the first is read just to get
// past it.
long MonitorProcess::euid() const {
    std::istringstream in(proc_file(pid_, "status"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream ids(line.substr(4));
        long real = -1, effective = -1;
        ids >> real >> effective;
        return effective;
    }
    return -1;
}

size_t MonitorProcess::fd_count() const {
    DIR *d = opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str());
    if (d == nullptr) return 0;
    size_t count = 0;
    while (const dirent *de = readdir(d))
        if (de->d_name[0] != '.') ++count;
    closedir(d);
    return count;
}

long MonitorProcess::cpu_ticks() const {
    // utime and stime: fields 14 and 15, so 11 and 12 after the state.
    const std::vector<std::string> f = stat_fields(pid_);
    // Index 12 is used below, so 13 fields are needed. The sum is in clock ticks, not seconds.
    if (f.size() < 13) return -1;
    return strtol(f[11].c_str(), nullptr, 10) + strtol(f[12].c_str(), nullptr, 10);
}

// For a blocked process this file starts with the number of its system call; the listed calls are
// taken as waiting for input. An ended process gives an empty text, and so false.
bool MonitorProcess::waiting() const {
    const std::string call = proc_file(pid_, "syscall");
    if (call.empty() || call[0] < '0' || call[0] > '9') return false;  // "running", or not ours to see
    const long nr = strtol(call.c_str(), nullptr, 10);
    return nr == SYS_ppoll || nr == SYS_pselect6 || nr == SYS_epoll_pwait || nr == SYS_read;
}

}  // namespace race
