// What a process runs, beside its name: the executable's path, its command
// line and its cgroup, read from /proc/PID through one handle of the
// process's directory, so that every fact read is of the same process (a
// handle of a /proc/PID directory whose process ended reads nothing, even
// once the pid went to another).
//
// Each fact is kept only when it was read whole and holds: a fact that
// cannot be read (a process gone or a zombie, a kernel thread) or that does
// not parse is not known, never a guess.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The most bytes of a command line kept: its arguments, each followed by a
// NUL byte, as the kernel gives them.
constexpr size_t max_cmdline_bytes = 4096;

struct ProcFacts {
    ProcFacts() = default;
    ProcFacts(const ProcFacts &) = delete;
    ProcFacts &operator=(const ProcFacts &) = delete;
    ~ProcFacts();

    std::string exe;      // the executable's path, as /proc/PID/exe names it
    std::string cmdline;  // the arguments, each followed by a NUL byte
    std::string cgroup;   // the cgroup path (v2, else the name=systemd hierarchy's)
    bool exe_known = false;
    bool cmdline_known = false;
    bool cmdline_cut = false;  // the command line was longer than max_cmdline_bytes
    bool cgroup_known = false;

    // Counts the bytes held in proc_facts_held(), once they are all set.
    void count();

private:
    size_t counted_ = 0;
};

// The bytes the facts alive hold, for the bound on what is kept.
size_t proc_facts_held();

// The cgroup path of the text of /proc/PID/cgroup: the path of the "0::"
// line (cgroup v2), else that of the hierarchy named "name=systemd". Each
// line is "ID:CONTROLLERS:PATH", with PATH beginning with "/". Not known when
// a line does not parse or an ID comes twice: a cgroup's name may hold a
// newline, and the lines it makes are not taken for the kernel's.
std::optional<std::string> parse_cgroup(std::string_view text);

// The command line of the bytes read from /proc/PID/cmdline (read asks for
// one more than max_cmdline_bytes, to tell a cut): kept up to the bound,
// with a NUL after its last argument. Nothing read is not known: a zombie or
// a kernel thread shows an empty command line.
void take_cmdline(std::string_view read, ProcFacts &f);

// Reads the file name under dir (a /proc/PID directory), up to limit bytes
// and one more, to tell a longer file. False when it cannot be read.
bool read_proc_file(int dir, const char *name, size_t limit, std::string &out);

// The facts of the process whose /proc directory dir is open.
std::shared_ptr<const ProcFacts> read_proc_facts(int dir);
