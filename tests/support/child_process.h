// A child of the test process under a process name of its own and, when
// asked, under another user: the actor that attribution and the process
// filters must name. It stays alive, doing nothing but what it is told,
// until it is ended, so that /proc keeps its name, owner and parent.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>

namespace tst {

class ChildProcess {
public:
    // Starts a child named name (the kernel keeps 15 bytes of it) and
    // returns once it runs under that name; throws if it cannot.
    explicit ChildProcess(const std::string &name);
    // The same under uid and gid, without supplementary groups. Its /proc
    // files belong to uid, as those of any process the user started.
    ChildProcess(const std::string &name, uid_t uid, gid_t gid);
    ~ChildProcess() { end(); }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t pid() const { return pid_; }
    // Has the child create path (or empty it) with one open, one write of
    // "c\n" and one close; returns once it has. Any byte but NUL may be in
    // path.
    ::testing::AssertionResult create(const std::string &path);
    // Ends the child and reaps it; its pid may then be reused.
    void end();

private:
    void start(const std::string &name, bool switch_user, uid_t uid, gid_t gid);
    pid_t pid_ = -1;
    int sock_ = -1;  // requests to the child, and its answers
};

}  // namespace tst
