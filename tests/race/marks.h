// Which marks the workload's log owes the monitor (the model is in checker.h,
// under Marks): the log replayed once, keeping for each entry the times of
// the operations that may be reported of it, with the directories that held
// it then, and for each directory the windows in which it was adrift.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "workload.h"

namespace race {

class MarkOracle {
public:
    MarkOracle(const std::vector<Logged> &log, bool sees_every_move);

    // Whether an operation on the entry named name, of a kind reported as
    // type, done at or before until, lay beneath a directory adrift at its
    // time.
    bool owed(const std::string &name, const std::string &type, int until) const;
    // Whether the entry named name ever existed, in the tree or out of it.
    bool known(const std::string &name) const { return ids_.count(name) != 0; }

private:
    // An operation that may be reported of an entry: its time, and the
    // directories (by Entry::id) that held the entry then.
    struct Moment {
        int time;
        std::vector<int> holders;
    };
    struct Candidates {
        std::vector<Moment> writes;  // created or appended to
        std::vector<Moment> starts;  // came to a path: made, moved, or with a directory that moved
        std::vector<Moment> ends;    // left a path: removed, moved, or with a directory that moved
    };
    struct Window {
        int from;
        int to;
    };

    void replay(const std::vector<Logged> &log, bool sees_every_move);
    // An unseen move of a directory opens a window of it; a seen one, or a
    // sync, closes it.
    void track_move(const Model &before, const Logged &l, bool sees_every_move, int settled);
    // The entries that came to a path or left one at time, and the one
    // written.
    void note_changes(const std::map<int, std::string> &before, const std::map<int, std::string> &after,
                      const Logged &l);
    bool adrift(int id, int time) const;
    bool any_adrift(const std::vector<Moment> &moments, int until) const;

    std::map<std::string, std::vector<int>> ids_;  // by base name
    std::map<int, Candidates> candidates_;         // by Entry::id
    std::map<int, std::vector<Window>> windows_;   // by Entry::id
    std::map<int, int> open_;                      // by Entry::id: the start of its open window
};

}  // namespace race
