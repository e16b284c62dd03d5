#include "run.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// True when args have the monitor use fanotify (the last backend named
// counts).
bool selects_fanotify(const std::vector<std::string> &args) {
    std::string backend;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if ((a == "-B" || a == "--backend") && i + 1 < args.size())
            backend = args[++i];
        else if (a.starts_with("--backend="))
            backend = a.substr(10);
        else if (a.starts_with("-B") && a.size() > 2)
            backend = a.substr(2);
    }
    return backend == "fanotify";
}

// A fanotify monitor's own work shows in the report of every other monitor
// of its filesystem (see tests/fanotify_alone.cmake): CTest runs a test that
// starts one alone, and tells the others by TRAWLET_BESIDE_OTHERS. A test
// that would start one beside others fails here, not now and then.
void refuse_fanotify_beside_others(const std::vector<std::string> &args) {
    const char *beside = getenv("TRAWLET_BESIDE_OTHERS");
    if (beside != nullptr && std::string(beside) == "1" && selects_fanotify(args))
        throw std::runtime_error(
            "this test starts a fanotify monitor but runs beside others: say fanotify in its name "
            "(tests/fanotify_alone.cmake)");
}

// True while pid sleeps in ppoll on one descriptor without a time limit,
// as /proc/PID/syscall shows it: the number of the call, then its arguments
// in hex ("running" while it is not sleeping in a call).
bool waits_for_notifications(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long nr = -1;
    unsigned long fds = 0, nfds = 0, timeout = 1;
    if (!(in >> nr) || nr != SYS_ppoll) return false;
    // Its own descriptor, and the mount table's beside it when it could open it.
    return static_cast<bool>(in >> std::hex >> fds >> nfds >> timeout) && (nfds == 1 || nfds == 2) &&
           timeout == 0;
}

// The process's scheduling state ('S' while it sleeps) and how often it has
// given up the processor of its own accord: a monitor woken by a
// notification is runnable ('R') before it runs, and one that ran meanwhile
// has switched once more.
bool sleep_state(pid_t pid, char &state, long &switches) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const size_t paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= line.size()) return false;
    state = line[paren + 2];
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string l; std::getline(status, l);)
        if (l.rfind("voluntary_ctxt_switches:", 0) == 0) {
            switches = std::stol(l.substr(l.find(':') + 1));
            return true;
        }
    return false;
}

// Asleep in its wait for notifications, and still so a moment later without
// having run in between.
bool idle_now(pid_t pid) {
    char state = 0;
    long before = 0, after = 0;
    if (!waits_for_notifications(pid) || !sleep_state(pid, state, before) || state != 'S') return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return waits_for_notifications(pid) && sleep_state(pid, state, after) && state == 'S' && after == before;
}

}  // namespace

bool wait_stopped(pid_t pid) {
    char state = 0;
    long switches = 0;
    for (int i = 0; i < 2000; ++i) {
        if (sleep_state(pid, state, switches) && state == 'T') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

const char *trawlet_bin() {
    const char *over = getenv("TRAWLET_BIN");
    return over != nullptr && *over != '\0' ? over : TRAWLET_BIN;
}

namespace {

// A directory of root's under /tmp holding a copy of the binary, both
// readable and executable by all; removed with the test process's end.
class CopyForAnyUser {
public:
    explicit CopyForAnyUser(const std::string &binary) {
        std::string tmpl = "/tmp/trawlet-bin-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        // The same name, so that the process is named as the binary is.
        path_ = dir_ + "/" + std::filesystem::path(binary).filename().string();
        std::filesystem::copy_file(binary, path_);
        if (chmod(dir_.c_str(), 0755) != 0 || chmod(path_.c_str(), 0755) != 0)
            throw std::runtime_error("chmod " + dir_ + ": " + strerror(errno));
    }
    ~CopyForAnyUser() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    CopyForAnyUser(const CopyForAnyUser &) = delete;
    CopyForAnyUser &operator=(const CopyForAnyUser &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string dir_, path_;
};

}  // namespace

const std::string &binary_for_any_user() {
    static const CopyForAnyUser copy(trawlet_bin());
    return copy.path();
}

tst::Launch trawlet_launch(const std::vector<std::string> &args, const char *binary) {
    refuse_fanotify_beside_others(args);
    if (binary == nullptr) binary = trawlet_bin();
    tst::Launch launch;
    // An emulator, for a binary of another architecture, runs it in the same
    // process: the pid, its descriptors and its signals are the monitor's.
    const char *launcher = getenv("TRAWLET_LAUNCHER");
    if (launcher != nullptr && *launcher != '\0') {
        launch.program = launcher;
        launch.args.emplace_back(binary);
    } else {
        launch.program = binary;
    }
    launch.args.insert(launch.args.end(), args.begin(), args.end());
    return launch;
}

Outcome run(const std::vector<std::string> &args, std::chrono::milliseconds limit,
            const std::vector<std::string> &env) {
    Monitor m(args, "", env);
    return m.stop(0, limit);
}

Monitor::Monitor(const tst::Launch &launch) { start(launch); }

Monitor::Monitor(const std::vector<std::string> &args, const std::string &cwd,
                 const std::vector<std::string> &env) {
    tst::Launch launch = trawlet_launch(args);
    launch.cwd = cwd;
    launch.env = env;
    start(launch);
}

Monitor::Monitor(const std::vector<std::string> &args, const RunAs &as) {
    tst::Launch launch = trawlet_launch(args, binary_for_any_user().c_str());
    launch.as_user = true;
    launch.uid = as.uid;
    launch.gid = as.gid;
    start(launch);
}

Monitor::Monitor(const Program &program, const std::vector<std::string> &args, const std::string &cwd) {
    tst::Launch launch;
    launch.program = program.path;
    launch.args = args;
    launch.cwd = cwd;
    start(launch);
}

Outcome run_program(const Program &program, const std::vector<std::string> &args,
                    std::chrono::milliseconds limit) {
    Monitor m(program, args);
    return m.stop(0, limit);
}

std::string find_program(const std::vector<std::string> &paths) {
    for (const std::string &p : paths) {
        struct stat st {};
        if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
}

Monitor::Monitor(const std::vector<std::string> &args, const StdoutTo &to, const std::string &cwd) {
    tst::Launch launch = trawlet_launch(args);
    launch.out = tst::Stream::to_file(to.path);
    launch.cwd = cwd;
    start(launch);
}

Monitor::Monitor(const std::vector<std::string> &args, void (*prepare)()) {
    tst::Launch launch = trawlet_launch(args);
    launch.prepare = prepare;
    start(launch);
}

void Monitor::start(const tst::Launch &launch) {
    const tst::Spawned child = tst::spawn(launch);
    pid_ = child.pid;
    out_fd_ = child.out_fd;
    err_fd_ = child.err_fd;
}

Monitor::~Monitor() {
    if (!ended_) stop(SIGKILL, 5s);
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
}

bool Monitor::pump(std::chrono::milliseconds wait) {
    pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    const int r = poll(p, 2, static_cast<int>(wait.count()));
    if (r <= 0) return false;
    bool got = false;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
        if (p[i].fd < 0) continue;
        for (;;) {
            const ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n <= 0) break;
            (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
            got = true;
        }
    }
    return got;
}

size_t Monitor::watches() const {
    const std::string fddir = "/proc/" + std::to_string(pid_) + "/fd";
    DIR *d = opendir(fddir.c_str());
    if (d == nullptr) return 0;
    size_t count = 0;
    while (const dirent *de = readdir(d)) {
        char target[256];
        const std::string link = fddir + "/" + de->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (strstr(target, "inotify") == nullptr) continue;
        std::ifstream info("/proc/" + std::to_string(pid_) + "/fdinfo/" + de->d_name);
        std::string line;
        while (std::getline(info, line))
            if (line.rfind("inotify wd:", 0) == 0) ++count;
    }
    closedir(d);
    return count;
}

bool Monitor::wait_watches(size_t n, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (watches() >= n) return true;
        pump(10ms);
    }
    return watches() >= n;
}

bool Monitor::wait_out(const std::string &text, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (out_.find(text) == std::string::npos) {
        if (Clock::now() >= deadline) return false;
        pump(20ms);
    }
    return true;
}

bool Monitor::wait_err(const std::string &text, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (err_.find(text) == std::string::npos) {
        if (Clock::now() >= deadline) return false;
        pump(20ms);
    }
    return true;
}

bool Monitor::wait_idle(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!idle_now(pid_)) {
        if (Clock::now() >= deadline) return false;
        pump(5ms);
    }
    while (pump(0ms)) {
    }
    return true;
}

void Monitor::settle(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    auto last = Clock::now();
    while (Clock::now() < deadline && Clock::now() - last < quiet) {
        if (pump(10ms)) last = Clock::now();
    }
}

Outcome Monitor::stop(int sig, std::chrono::milliseconds limit) {
    Outcome o;
    if (!ended_) {
        if (sig != 0) kill(pid_, sig);
        const auto deadline = Clock::now() + limit;
        int st = 0;
        for (;;) {
            pump(10ms);
            const pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) break;
            if (r < 0 && errno != EINTR) break;
            if (Clock::now() >= deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &st, 0);
                break;
            }
        }
        ended_ = true;
        status_ = tst::exit_status(st);
    }
    while (pump(0ms)) {
    }
    o.status = status_;
    o.out = out_;
    o.err = err_;
    return o;
}

void make_dirs(const std::string &path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) throw std::runtime_error("mkdir " + path + ": " + ec.message());
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

int sh(const std::string &cmd) {
    const int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace e2e
