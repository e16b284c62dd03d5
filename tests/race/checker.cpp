/*
 * Judges what the monitor reported against the workload's history and gathers the differences as
 * faults. run() first takes the lines in the order they were read, carrying along the time of the
 * last sync reported before each; that time and the line's own read time bound the window in which
 * its paths must have existed. Two passes over the whole report follow, one matching writes to
 * reports and one looking for the final markers, since what is missing shows only when every line
 * has been seen. The mark oracle decides whether a line that could not be placed had cause.
 */
#include "checker.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <tuple>

#include "marks.h"

namespace race {

namespace {

// Whether the line says it cannot tell where its event happened.
bool is_marked(const JsonObject &o) {
    // Only the spelling false marks a line; a line without the member counts as placed.
    const auto member = o.others.find(place_member);
    return member != o.others.end() && member->second == "false";
}

// Whether a report of this type can concern an entry of this kind. The file types refuse only
// directories, so a symbolic link passes as a created file; types not named here fit any kind.
bool may_be(const std::string &type, Kind kind) {
    if (type == "FSE_CREATE_DIR") return kind == Kind::dir;
    if (type == "FSE_CREATE_FILE" || type == "FSE_CONTENT_MODIFIED" || type == "FSE_CLOSE_WRITABLE")
        return kind != Kind::dir;
    return true;
}

// Good for one run: run() moves the faults and the verdict out, so judge() builds a new one each
// time.
class Checker {
public:
    explicit Checker(const Observation &obs) : obs_(obs), marks_(obs.log, obs.sees_every_move) {}

    Verdict run() {
        size_t next_sync = 0;
        int since = 0;
        for (size_t i = 0; i < obs_.lines.size(); ++i) {
            while (next_sync < obs_.syncs.size() && obs_.syncs[next_sync].line < i)
                since = obs_.syncs[next_sync++].time;
            check_line(i, since);
        }
        check_writes();
        check_markers();
        verdict_.faults = std::move(faults_);
        return std::move(verdict_);
    }

private:
    // Whether the line names a process other than the workload's (fanotify
    // does): a monitor or tracer that reads the tree, whose accesses the log
    // does not hold.
    bool foreign(const Received &r) const {
        // A line without a pid is taken as the workload's.
        if (!r.json) return false;
        const auto pid = r.json->others.find("pid");
        return pid != r.json->others.end() && std::atol(pid->second.c_str()) != obs_.workload_pid;
    }

    // A fault of a line; its kind says when the line is another process's.
    Fault fault_of(const char *kind, size_t line, int since, const std::string &what) const {
        // Lines are counted from 0 here but from 1 in the message.
        const Received &r = obs_.lines[line];
        return {foreign(r) ? std::string(kind) + fault::by_another_process : std::string(kind),
                "line " + std::to_string(line + 1) + " (read after op " + std::to_string(r.time) +
                    ", after the sync of op " + std::to_string(since) + "): " + what + "\n      " + r.line};
    }
    void add(const char *kind, size_t line, int since, const std::string &what) {
        faults_.push_back(fault_of(kind, line, since, what));
    }

    // A marked line: owed by an unseen move, or a needless mark.
    void judge_mark(size_t i, int since, const JsonObject &o) {
        // Counted before the mark is judged, so owed marks are in the total too.
        ++verdict_.marked;
        const std::string type = o.get("type");
        const int until = obs_.lines[i].time;
        // One owed path is enough to clear the line, as the mark covers all its paths. The oracle
        // is asked by base name because the directory part may be out of date.
        for (const char *name : {"filename", "newfile", "oldfile"})
            if (o.has(name) && marks_.owed(base_name(o.get(name)), type, until)) return;
        const Fault f =
            fault_of(fault::needless_mark, i, since,
                     "marked, but no unseen move left its place untold (" +
                         std::string(obs_.sees_every_move ? "this backend sees every move"
                                                          : "no directory holding it was adrift") +
                         ")");
        verdict_.needless.push_back(f);
        // Listed as needless either way; strictness only decides whether the run fails for it.
        if (obs_.strict_marks) faults_.push_back(f);
    }

    void check_line(size_t i, int since) {
        const Received &r = obs_.lines[i];
        // Such a line is not counted as an event and gets no further check.
        if (!r.json || !r.json->has("filename") || !r.json->has("type")) {
            add(fault::bad_line, i, since, "not an event object");
            return;
        }
        const JsonObject &o = *r.json;
        ++verdict_.events;
        const bool marked = is_marked(o);
        if (marked) judge_mark(i, since, o);
        if (o.has("filename_raw") || o.has("newfile_raw") || o.has("oldfile_raw"))
            add(fault::raw_name, i, since, "ASCII name mangled");
        const std::string type = o.get("type");
        const auto pid = o.others.find("pid");
        const bool workload = pid == o.others.end() || std::atol(pid->second.c_str()) == obs_.workload_pid;
        // Needed because another process may well read the tree. An open counts against the
        // monitor only if the path held nothing but directories in the window, as the workload
        // does open files to write them.
        if (workload &&
            (type == "FSE_CLOSE" || (type == "FSE_OPEN" && only_dir(o.get("filename"), since, r.time))))
            add(fault::own_listing, i, since, "nothing in the workload opens that for reading");
        // Each path is judged on its own, so one rename line can yield several faults.
        check_path(i, since, type, o.get("filename"), {false, marked});
        for (const char *other : {"newfile", "oldfile"})
            if (o.has(other)) check_path(i, since, type, o.get(other), {true, marked});
    }

    struct Member {
        bool other_side;  // newfile or oldfile: the side of a rename that may lie outside
        bool marked;      // of a marked line
    };

    // Where an absolute path lies: "" when inside root/, or a fault kind.
    const char *placement(const std::string &rel, bool in_base, bool newfile, const std::string &type) const {
        if (!in_base) return fault::outside_tree;
        if (is_under(rel, "outside")) return fault::outside_dir;
        // The new side of a rename out of the tree gets a kind of its own, which check_path() lets
        // pass; any other path there is a fault.
        if (is_under(rel, "out"))
            return newfile && type == "FSE_RENAME" ? fault::moved_out_dest : fault::outside_tree;
        if (!is_under(rel, "root")) return fault::outside_tree;
        return "";
    }

    void check_path(size_t i, int since, const std::string &type, std::string path, Member m) {
        const char *member = m.other_side ? "newfile " : "filename ";
        const bool unknown = m.marked;
        const bool newfile = m.other_side;
        // The slash keeps a sibling out: with base /tmp/a, the path /tmp/ab/x is not inside.
        const std::string prefix = obs_.base + "/";
        const bool in_base = path.rfind(prefix, 0) == 0;
        const std::string rel = in_base ? path.substr(prefix.size()) : path;
        // An empty string means inside the tree. The kind can be compared by pointer because both
        // sides read the same constant.
        const char *where = placement(rel, in_base, newfile, type);
        // fanotify knows where an entry that left the tree went, and says so.
        if (where == fault::moved_out_dest) return;
        if (*where != '\0') {
            add(where, i, since, member + rel + " is not in the tree");
            return;
        }
        if (unknown) {
            // The last place known of its directory, which was in the tree.
            if (!ever(parent_of(rel), obs_.lines[i].time))
                add(fault::marked_phantom, i, since,
                    member + rel + " is marked, but its directory was never in the tree");
            return;
        }
        // The time window is not applied to marked paths, which have returned by now; a path with
        // a sure place must have existed within it.
        const char *kind = existence(rel, type, since, obs_.lines[i].time);
        if (kind != nullptr) add(kind, i, since, member + rel + " " + explain(kind));
    }

    // Whatever is not named falls to the last text, so a new kind returned by existence() needs a
    // line here.
    static std::string explain(const char *kind) {
        const std::string k = kind;
        if (k == fault::phantom) return "was never in the tree";
        if (k == fault::stale) return "was not in the tree at that time";
        if (k == fault::wrong_kind) return "was not of the kind reported at that time";
        return "lies beneath a symbolic link";
    }

    // nullptr when the tree held rel, of a kind type allows, in [since, until].
    const char *existence(const std::string &rel, const std::string &type, int since, int until) const {
        const auto it = obs_.history->find(rel);
        bool then = false;
        if (it != obs_.history->end()) {
            for (const Life &l : it->second) {
                // A life covers from up to but not including to. For the window 10 to 14, one that
                // ended at 10 is out, one that began at 14 is in, and one that began at 15 is out.
                if (l.from > until || l.to <= since) continue;
                if (may_be(type, l.kind)) return nullptr;
                // Keeps looking, since a later life in the window may be of a kind that fits.
                then = true;
            }
        }
        if (then) return fault::wrong_kind;
        // Asked before the plain verdicts, because a path reached through a link is usually
        // missing from the history as well, and the link is the more telling cause.
        if (beneath_link(rel)) return fault::followed_link;
        return it == obs_.history->end() ? fault::phantom : fault::stale;
    }

    // Whether the tree held a directory at rel at some time up to until.
    bool ever(const std::string &rel, int until) const {
        const auto it = obs_.history->find(rel);
        if (it == obs_.history->end()) return false;
        // The end of a life does not matter here: a marked path gives the last place known, which
        // may be long gone.
        return std::any_of(it->second.begin(), it->second.end(),
                           [&](const Life &l) { return l.kind == Kind::dir && l.from <= until; });
    }

    // Whether path held directories only in [since, until].
    bool only_dir(const std::string &path, int since, int until) const {
        const std::string prefix = obs_.base + "/";
        if (path.rfind(prefix, 0) != 0) return false;
        const auto it = obs_.history->find(path.substr(prefix.size()));
        if (it == obs_.history->end()) return false;
        // Stays false when no life meets the window, so a path unknown at that time is not taken
        // for a directory.
        bool dir = false;
        for (const Life &l : it->second) {
            if (l.from > until || l.to <= since) continue;
            if (l.kind != Kind::dir) return false;
            dir = true;
        }
        return dir;
    }

    bool beneath_link(const std::string &rel) const {
        // Walks the ancestors only: for root/a/b/c it asks root/a/b, then root/a. A link counts
        // whenever it existed, without regard to the window.
        for (std::string up = parent_of(rel); is_under(up, "root") && up != "root"; up = parent_of(up)) {
            const auto it = obs_.history->find(up);
            if (it == obs_.history->end()) continue;
            for (const Life &l : it->second)
                if (l.kind == Kind::link) return true;
        }
        return false;
    }

    // Other paths the file id had in the tree with more writes reported
    // under them than were done there.
    std::string elsewhere(int id, const std::string &path,
                          const std::map<std::string, size_t> &reported) const {
        std::string s;
        for (const auto &[p, lives] : *obs_.history) {
            if (p == path) continue;
            if (std::none_of(lives.begin(), lives.end(), [&](const Life &l) { return l.id == id; })) continue;
            const auto it = reported.find(obs_.base + "/" + p);
            const auto done = obs_.writes_done.find(p);
            const size_t got = it == reported.end() ? 0 : it->second;
            const size_t made = done == obs_.writes_done.end() ? 0 : done->second;
            // Only a surplus is evidence: 3 reports for 2 writes there leave one that may belong
            // to the missing write, while 2 for 2 are accounted for.
            if (got > made)
                s += " " + p + " (" + std::to_string(got) + " for " + std::to_string(made) + " writes there)";
        }
        return s;
    }

    // Writes that must be reported apart, and how many reports they need.
    struct WriteGroup {
        std::vector<const CountedWrite *> writes;
        size_t needed = 0;
    };

    // Each path's writes; where the kernel merges, those it may merge into
    // one record (one file, name and directory in one window).
    std::vector<WriteGroup> write_groups() const {
        std::map<std::tuple<int, int, std::string, int>, WriteGroup> merged;
        std::map<std::string, WriteGroup> by_path;
        for (const CountedWrite &w : obs_.writes) {
            // An id of 0 cannot show that two writes concern the same file or directory, so such
            // writes are grouped by path and window instead.
            if (obs_.merges && w.id != 0 && w.dir_id != 0)
                merged[{w.id, w.dir_id, base_name(w.path), w.window}].writes.push_back(&w);
            else
                by_path[obs_.merges ? w.path + "#" + std::to_string(w.window) : w.path].writes.push_back(&w);
        }
        std::vector<WriteGroup> groups;
        for (auto &[key, g] : merged) groups.push_back(std::move(g));
        for (auto &[key, g] : by_path) groups.push_back(std::move(g));
        // Three appends to one path need three reports, but only one when they can merge into a
        // single record.
        for (WriteGroup &g : groups) g.needed = obs_.merges ? 1 : g.writes.size();
        return groups;
    }

    void check_writes() {
        std::map<std::string, size_t> reported;
        // Keyed by base name alone, as the directory in a marked line cannot be relied on; the
        // other map holds absolute paths.
        std::map<std::string, size_t> unplaced;  // by file name: reported, at a place marked unknown
        for (const Received &r : obs_.lines) {
            if (!r.json || r.json->get("type") != "FSE_CONTENT_MODIFIED") continue;
            const std::string f = r.json->get("filename");
            if (is_marked(*r.json))
                ++unplaced[base_name(f)];
            else
                ++reported[f];
        }
        // Reports are used up from this copy so that none serves two groups; elsewhere() still
        // needs the full counts.
        std::map<std::string, size_t> left = reported;  // not yet taken by a group
        for (const WriteGroup &g : write_groups()) {
            size_t got = 0;
            std::string times;
            for (const CountedWrite *w : g.writes) {
                times += ' ';
                times += std::to_string(w->time);
                size_t &pool = left[obs_.base + "/" + w->path];
                // Takes no more than is still needed, and the inner min keeps the unsigned
                // subtraction from wrapping. With 3 needed and 2 in the pool, the first write
                // takes 2, the next of the same path finds 0, and a marked report of that name can
                // supply the third.
                const size_t taken = std::min(pool, g.needed - std::min(got, g.needed));
                pool -= taken;
                got += taken;
            }
            // A group is created by adding a write, so it is never empty. Its writes share a base
            // name, even where a renamed directory gives them different paths, so one look among
            // the marked reports is enough.
            const std::string &path = g.writes[0]->path;
            size_t &unknown = unplaced[base_name(path)];
            const size_t taken = std::min(unknown, g.needed - std::min(got, g.needed));
            unknown -= taken;
            got += taken;
            // More reports than needed are no fault.
            if (got >= g.needed) continue;
            std::string what = path + ": written by op" + times + ", " + std::to_string(got) +
                               " FSE_CONTENT_MODIFIED reported, " + std::to_string(g.needed) + " expected";
            const std::string other = elsewhere(g.writes[0]->id, path, reported);
            if (other.empty()) {
                faults_.push_back({fault::missed_write, what});
            } else {
                faults_.push_back({fault::write_misplaced, what + "; reported under" + other});
            }
        }
    }

    void check_markers() {
        std::set<std::string> created;
        std::map<std::string, std::string> by_name;
        for (const Received &r : obs_.lines) {
            if (!r.json || r.json->get("type") != "FSE_CREATE_FILE") continue;
            const std::string f = r.json->get("filename");
            created.insert(f);
            // If a name is reported at several places, the last one is kept for the message.
            by_name[base_name(f)] = f;
        }
        for (const std::string &m : obs_.markers) {
            // Only the exact path will do. The same name elsewhere means the directory was watched
            // but its path was wrong; no such name at all means it was not watched.
            if (created.count(obs_.base + "/" + m) != 0) continue;
            const auto other = by_name.find(base_name(m));
            if (other != by_name.end())
                faults_.push_back({fault::marker_misplaced, m + " reported as " + other->second});
            else
                faults_.push_back({fault::unwatched_dir,
                                   parent_of(m) + ": its marker " + base_name(m) + " was not reported"});
        }
    }

    // Held by reference, so the observation must outlive the checker, and its history must be set,
    // as it is read without a test for null.
    const Observation &obs_;
    const MarkOracle marks_;
    std::vector<Fault> faults_;
    Verdict verdict_;
};

}  // namespace

Verdict judge(const Observation &obs) { return Checker(obs).run(); }

std::vector<Fault> check(const Observation &obs) { return judge(obs).faults; }

}  // namespace race
