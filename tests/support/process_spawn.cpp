#include "process_spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>

extern char **environ;

namespace tst {

namespace {

// The name of a NAME=value entry, with its "=".
std::string_view env_name(std::string_view entry) {
    const size_t eq = entry.find('=');
    return eq == std::string_view::npos ? entry : entry.substr(0, eq + 1);
}

// The child's environment: the test's unless empty_env, less the names env
// sets again, then env.
std::vector<std::string> child_env(const Launch &launch) {
    std::vector<std::string> out;
    for (char **e = environ; !launch.empty_env && e != nullptr && *e != nullptr; ++e) {
        bool replaced = false;
        for (const std::string &set : launch.env) replaced = replaced || env_name(set) == env_name(*e);
        if (!replaced) out.emplace_back(*e);
    }
    out.insert(out.end(), launch.env.begin(), launch.env.end());
    return out;
}

std::vector<char *> pointers(std::vector<std::string> &strings) {
    std::vector<char *> out;
    for (std::string &s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// The two ends of a pipe, or -1 and -1 for a stream that is none.
struct Pipe {
    int read = -1, write = -1;
};

Pipe open_pipe(const Stream &s) {
    int p[2];
    if (s.kind != Stream::Kind::pipe) return {};
    if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + strerror(errno));
    return {p[0], p[1]};
}

void close_pipe(Pipe &p) {
    if (p.read >= 0) close(p.read);
    if (p.write >= 0) close(p.write);
    p = {};
}

// In the child: makes target (a standard stream) what s says; false when it
// cannot. The pipe's end is the child's one, write for output.
bool set_stream(int target, const Stream &s, int pipe_end, bool input) {
    int fd = -1;
    switch (s.kind) {
        case Stream::Kind::pipe: fd = input ? open("/dev/null", O_RDONLY | O_CLOEXEC) : pipe_end; break;
        case Stream::Kind::fd: fd = s.fd; break;
        case Stream::Kind::null: fd = open("/dev/null", (input ? O_RDONLY : O_WRONLY) | O_CLOEXEC); break;
        case Stream::Kind::file:
            fd = input ? open(s.path.c_str(), O_RDONLY | O_CLOEXEC)
                       : open(s.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            break;
    }
    if (fd < 0) return false;
    // dup2 leaves the copy open across the exec; a descriptor that is the
    // stream already must be told so.
    return fd == target ? fcntl(target, F_SETFD, 0) == 0 : dup2(fd, target) == target;
}

// In the child: every signal with its default action and unblocked, but for
// those left ignored.
void reset_signals(const std::vector<int> &ignored) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);  // SIGKILL and SIGSTOP refuse: as they are
    for (const int s : ignored) signal(s, SIG_IGN);
}

// The child's whole life after the fork: system calls only, no allocation.
[[noreturn]] void become(const Launch &launch, const Pipe &out, const Pipe &err, char *const *argv,
                         char *const *envp) {
    if (!set_stream(STDIN_FILENO, launch.in, -1, true) ||
        !set_stream(STDOUT_FILENO, launch.out, out.write, false) ||
        !set_stream(STDERR_FILENO, launch.err, err.write, false))
        _exit(124);
    reset_signals(launch.ignored);
    if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0) _exit(126);
    if (launch.as_user && (setgroups(0, nullptr) != 0 || setgid(launch.gid) != 0 || setuid(launch.uid) != 0))
        _exit(125);
    if (launch.prepare != nullptr) launch.prepare();
    execve(launch.program.c_str(), argv, envp);
    _exit(127);
}

}  // namespace

Spawned spawn(const Launch &launch) {
    // Everything the child needs is made before the fork.
    std::vector<std::string> args{launch.program};
    args.insert(args.end(), launch.args.begin(), launch.args.end());
    std::vector<std::string> env = child_env(launch);
    const std::vector<char *> argv = pointers(args), envp = pointers(env);
    Pipe out = open_pipe(launch.out), err;
    try {
        err = open_pipe(launch.err);
    } catch (...) {
        close_pipe(out);
        throw;
    }
    pid_t pid;
    {
        const std::unique_lock<std::shared_mutex> no_writer(fork_guard());
        pid = fork();
    }
    if (pid == 0) become(launch, out, err, argv.data(), envp.data());
    const int fork_err = errno;
    if (out.write >= 0) close(out.write);
    if (err.write >= 0) close(err.write);
    if (pid < 0) {
        if (out.read >= 0) close(out.read);
        if (err.read >= 0) close(err.read);
        throw std::runtime_error(std::string("fork: ") + strerror(fork_err));
    }
    for (const int fd : {out.read, err.read})
        if (fd >= 0) fcntl(fd, F_SETFL, O_NONBLOCK);
    return {pid, out.read, err.read};
}

std::shared_mutex &fork_guard() {
    static std::shared_mutex guard;
    return guard;
}

int exit_status(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

}  // namespace tst
