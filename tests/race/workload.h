// The workload of the race test: operations on a small tree, a model of what
// the tree holds after each of them (with the lifetime of every path that was
// ever in it), a seeded generator of operations, and their execution with
// plain system calls.
//
// Paths are relative to the run's base directory, which holds three
// directories side by side:
//   root/     the tree the monitor watches;
//   out/      where entries go when they are moved out of the tree, and come
//             back from;
//   outside/  files and a subdirectory that symbolic links in the tree point
//             to, written to during the run: nothing of it may ever be
//             reported.
// Names are ASCII, made from a counter, so that each one is new.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace race {

enum class OpKind {
    mkdir,
    rmdir,
    create,   // a new file, one write
    append,   // one more write to an existing file
    unlink,   // a file or a symbolic link
    rename,   // path -> to
    symlink,  // path, pointing to the absolute form of to
    stall,    // the monitor is stopped (SIGSTOP) ...
    resume,   // ... and continued (SIGCONT)
    sync,     // a marker file created in path; the run waits until it is reported
};

struct Op {
    OpKind kind = OpKind::sync;
    std::string path;
    std::string to;

    bool operator==(const Op &) const = default;
};

// One line for the operations log: "rename root/d3 -> out/d3"; a numbered
// line for each op of a list, their times first_index, first_index + step...
std::string describe(const Op &op);
std::string describe(const std::vector<Op> &ops, int first_index = 1, int step = 1);

// An op from its line in an operations log (a leading number is skipped);
// nothing for a line that is no op.
std::optional<Op> parse_op(const std::string &line);

enum class Kind { dir, file, link };
const char *kind_name(Kind k);

// The time of an operation is its number: 0 for the tree laid out before the
// monitor started, 1 for the first operation of the workload, and so on.
constexpr int forever = std::numeric_limits<int>::max();

// A path held by one entry from the end of operation `from` until operation
// `to` (exclusive) took it away: it existed at the times from .. to-1.
// Entries are told apart by a number of their own, which renames keep.
struct Life {
    Kind kind;
    int from;
    int to = forever;
    int id = 0;
};

struct Entry {
    Kind kind;
    // When the entry came into the tree as it is now: created there, or
    // moved in from outside it. A rename within the tree keeps it.
    int arrival;
    int id = 0;
};

bool is_under(const std::string &path, const std::string &dir);
std::string parent_of(const std::string &path);
std::string base_name(const std::string &path);

class Model {
public:
    Model();

    // Whether op can be done on the tree as it is (replays of a reduced
    // workload skip those that cannot).
    bool valid(const Op &op) const;
    // Applies a valid op done at time `time`.
    void apply(const Op &op, int time);

    const Entry *find(const std::string &path) const;
    // Entries of one kind under dir (dir itself included when it matches).
    std::vector<std::string> all(Kind kind, const std::string &dir) const;
    // Entries directly in dir.
    std::vector<std::string> children(const std::string &dir) const;
    // Everything beneath dir, dir excluded, in the order a removal takes.
    std::vector<std::string> subtree_deepest_first(const std::string &dir) const;
    // The lives of every path that was ever in root/ (root itself included).
    const std::map<std::string, std::vector<Life>> &history() const { return history_; }
    // The path of every entry now, in the tree or out of it, by Entry::id.
    std::map<int, std::string> places() const;

private:
    bool valid_rename(const Op &op) const;
    bool is_dir(const std::string &path) const;
    void add(const std::string &path, Kind kind, int time, int id = 0);
    void remove(const std::string &path, int time);
    void move(const std::string &from, const std::string &to, int time);

    std::map<std::string, Entry> entries_;
    std::map<std::string, std::vector<Life>> history_;
    int ids_ = 0;
};

// One line of the workload's log: an operation and its time (0 for the tree
// laid out before the monitor started, and its ready markers).
struct Logged {
    int time;
    Op op;
};

// Applies to model all the ops it takes, in order, from time first on;
// returns those, the others being left out.
std::vector<Op> replayable(const std::vector<Op> &ops, Model &model, int first = 1);

// The tree and the workload of a seed.
struct Plan {
    std::vector<Op> setup;  // done before the monitor starts
    std::vector<Op> ops;
};

Plan generate(uint64_t seed, size_t count);

// Does one file-system op (not stall, resume) under base; sync creates its
// marker. Returns "" or what failed.
std::string execute(const std::string &base, const Op &op);

}  // namespace race
