// The one way the tests start another program: fork and exec, never through
// a shell or PATH, with the child's standard streams, working directory,
// environment, user and signals set as asked and nothing else inherited
// (every descriptor of the test is close-on-exec, or closed here).
#pragma once

#include <sys/types.h>

#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace tst {

// Where one of the child's standard streams goes, or comes from.
struct Stream {
    enum class Kind { pipe, file, fd, null } kind = Kind::pipe;
    std::string path;  // file: read from, or made (emptied) and written to
    int fd = -1;       // fd: a descriptor of the test's, duplicated

    static Stream to_pipe() { return {}; }
    static Stream to_file(std::string path) { return {Kind::file, std::move(path), -1}; }
    static Stream to_fd(int fd) { return {Kind::fd, {}, fd}; }
    static Stream to_null() { return {Kind::null, {}, -1}; }
};

struct Launch {
    std::string program;            // an absolute path: no PATH is searched
    std::vector<std::string> args;  // after argv[0], which is program
    std::string cwd;                // "" for the test's own
    std::vector<std::string> env;   // NAME=value, added to the test's environment
    bool empty_env = false;         // start from no environment at all (env is then all there is)
    bool as_user = false;           // run as uid and gid, without supplementary groups
    uid_t uid = 0;
    gid_t gid = 0;
    Stream in = Stream::to_null();  // a pipe stands for /dev/null here
    Stream out, err;                // pipes unless told otherwise
    // Signals left ignored; every other signal the child may get starts with
    // its default action and unblocked, whatever the test did with it.
    std::vector<int> ignored;
    // Runs in the child right before the exec (to put it under a seccomp
    // filter, say); it may only make system calls.
    void (*prepare)() = nullptr;
};

// A child started. out_fd and err_fd are the test's ends of the pipes asked
// for, non-blocking (-1 where the stream is no pipe); the caller owns them
// and the child, which it must reap.
struct Spawned {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
};

// Starts launch's program. Throws std::runtime_error when no child could be
// made. A child that cannot become the program ends with a status of its
// own: 124 when a stream could not be set, 125 the user, 126 the working
// directory, 127 when the exec failed.
Spawned spawn(const Launch &launch);

// Held exclusively around each fork of the test's own process, and shared
// by code that holds a file open for writing for a moment: a child forked
// while another thread held such a file would hold it too until its exec,
// and the last close, with its notification, would come then, long after
// the writer closed it (an inotify monitor watching then reports a close
// of a file that may be gone or renamed by then).
std::shared_mutex &fork_guard();

// The exit status of a wait status, or 128 + the number of the signal that
// ended the process.
int exit_status(int wait_status);

}  // namespace tst
