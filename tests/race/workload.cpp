/*
 * Plans a seeded random sequence of file operations, predicts with a model which paths exist after
 * each, and carries out single operations with system calls. generate() runs a Generator, whose
 * emit() puts an op in the Plan and applies it to the Generator's own Model at once, so the next
 * choice is made from the tree as it will then be. Model::apply() does not check its op: the
 * Generator picks paths that fit, and replayable() asks valid() first. execute() knows nothing of
 * the model and returns failures as text. describe() and parse_op() turn ops into log lines and
 * back, sharing the words of op_name().
 */
#include "workload.h"

#include "process_spawn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <utility>

namespace race {

namespace {

// The first word of a name is what parse_op() matches, so it must stay unique among the kinds;
// text after a space is for the reader.
const char *op_name(OpKind k) {
    switch (k) {
        case OpKind::mkdir: return "mkdir";
        case OpKind::rmdir: return "rmdir";
        case OpKind::create: return "create";
        case OpKind::append: return "append";
        case OpKind::unlink: return "unlink";
        case OpKind::rename: return "rename";
        case OpKind::symlink: return "symlink";
        case OpKind::stall: return "stall (SIGSTOP)";
        case OpKind::resume: return "resume (SIGCONT)";
        case OpKind::sync: return "sync";
    }
    return "?";
}

// True for "root", "out" and "outside", which valid() thereby keeps from being removed or moved;
// an empty path counts as top too.
bool is_top(const std::string &path) { return path.find('/') == std::string::npos; }

}  // namespace

std::string describe(const Op &op) {
    std::string s = op_name(op.kind);
    if (!op.path.empty()) s += " " + op.path;
    if (!op.to.empty()) s += " -> " + op.to;
    return s;
}

std::string describe(const std::vector<Op> &ops, int first_index, int step) {
    std::string s;
    int i = first_index;
    for (const Op &op : ops) {
        std::string n = std::to_string(i);
        i += step;
        // Right-aligns the number in four columns: 7 gets three spaces, 12345 none. The size test
        // comes first because the subtraction is unsigned and would wrap for longer numbers.
        s += std::string(n.size() < 4 ? 4 - n.size() : 0, ' ') + n + "  " + describe(op) + "\n";
    }
    return s;
}

std::optional<Op> parse_op(const std::string &line) {
    std::istringstream in(line);
    std::string word;
    if (!(in >> word)) return std::nullopt;
    // A first word that starts with a digit is dropped whole, so "  12  mkdir root/d1" goes on
    // with "mkdir". A line holding nothing but a number is no op.
    if (std::isdigit(static_cast<unsigned char>(word[0])) && !(in >> word)) return std::nullopt;
    for (OpKind k : {OpKind::mkdir, OpKind::rmdir, OpKind::create, OpKind::append, OpKind::unlink,
                     OpKind::rename, OpKind::symlink, OpKind::stall, OpKind::resume, OpKind::sync}) {
        const std::string name = op_name(k);
        // Compares up to the first space, so "stall" matches "stall (SIGSTOP)". Without a space
        // find() gives npos and the whole name is compared.
        if (name.substr(0, name.find(' ')) != word) continue;
        Op op{k, "", ""};
        // Returns before paths are read; otherwise "(SIGSTOP)" would be taken for the path.
        if (k == OpKind::stall || k == OpKind::resume) return op;
        std::string arrow;
        in >> op.path >> arrow >> op.to;
        const bool two = k == OpKind::rename || k == OpKind::symlink;
        // A failed read leaves its string empty, which is how missing words are noticed. The arrow
        // and second path are required for rename and symlink alone.
        if (op.path.empty() || (two && (arrow != "->" || op.to.empty()))) return std::nullopt;
        return op;
    }
    return std::nullopt;
}

const char *kind_name(Kind k) {
    switch (k) {
        case Kind::dir: return "directory";
        case Kind::file: return "file";
        case Kind::link: return "symbolic link";
    }
    return "?";
}

// Plain prefix comparison is not enough: "outside" starts with "out" but is not under it, so the
// next character must be a slash. A path counts as under itself.
bool is_under(const std::string &path, const std::string &dir) {
    return path.size() >= dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           (path.size() == dir.size() || path[dir.size()] == '/');
}

// Gives "" for a path without a slash. The model holds no entry of that name, so valid() refuses
// to create or move anything to the top level.
std::string parent_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string base_name(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---------------------------------------------------------------------------
// The model

Model::Model() {
    // Going through add() also opens the life of "root" in the history at time 0.
    for (const char *top : {"root", "out", "outside"}) add(top, Kind::dir, 0);
}

const Entry *Model::find(const std::string &path) const {
    const auto it = entries_.find(path);
    return it == entries_.end() ? nullptr : &it->second;
}

bool Model::is_dir(const std::string &path) const {
    const Entry *e = find(path);
    return e != nullptr && e->kind == Kind::dir;
}

bool Model::valid_rename(const Op &op) const {
    // The target must be free, so a rename in the model never replaces an entry. The last test
    // refuses to move a directory into itself or beneath itself.
    return find(op.path) != nullptr && !is_top(op.path) && is_dir(parent_of(op.to)) &&
           find(op.to) == nullptr && !is_under(op.to, op.path);
}

bool Model::valid(const Op &op) const {
    switch (op.kind) {
        case OpKind::mkdir:
        case OpKind::create:
        case OpKind::symlink:
        // A sync creates its marker as a new file, so it has the same conditions as create. The
        // target of a symlink is not looked at.
        case OpKind::sync: return !is_top(op.path) && is_dir(parent_of(op.path)) && find(op.path) == nullptr;
        case OpKind::rmdir: return !is_top(op.path) && is_dir(op.path) && children(op.path).empty();
        case OpKind::append: {
            const Entry *e = find(op.path);
            return e != nullptr && e->kind == Kind::file;
        }
        case OpKind::unlink: {
            const Entry *e = find(op.path);
            return e != nullptr && e->kind != Kind::dir;
        }
        case OpKind::rename: return valid_rename(op);
        case OpKind::stall:
        case OpKind::resume: return true;
    }
    return false;
}

// An id of 0 asks for a new one; since ids_ is incremented before use, real ids start at 1. move()
// passes the old id to keep an entry's identity.
void Model::add(const std::string &path, Kind kind, int time, int id) {
    if (id == 0) id = ++ids_;
    entries_[path] = Entry{kind, time, id};
    // A path can collect several lives: an entry moved out and later back to the same place adds a
    // second one with the same id.
    if (is_under(path, "root")) history_[path].push_back(Life{kind, time, forever, id});
}

void Model::remove(const std::string &path, int time) {
    entries_.erase(path);
    // Closes the latest life of the path. back() needs one to be there, so the path must have gone
    // through add() before.
    if (is_under(path, "root")) history_[path].back().to = time;
}

void Model::move(const std::string &from, const std::string &to, int time) {
    std::vector<std::pair<std::string, Entry>> moved;
    // Copies the entry and all beneath it before anything is removed, as the loops below erase and
    // insert in entries_. at() throws if the source does not exist.
    moved.emplace_back(from, entries_.at(from));
    for (const std::string &p : subtree_deepest_first(from)) moved.emplace_back(p, entries_.at(p));
    // Within the tree an entry keeps its arrival: whatever watched it goes
    // on watching it. Coming in from outside is an arrival.
    const bool arrives = !is_under(from, "root") && is_under(to, "root");
    for (const auto &[path, entry] : moved) remove(path, time);
    for (const auto &[path, entry] : moved) {
        // Swaps the leading part of the path: moving root/d1 to root/d2/r9 turns root/d1/f3 into
        // root/d2/r9/f3. For the moved entry itself the rest is empty and dest equals to.
        const std::string dest = to + path.substr(from.size());
        add(dest, entry.kind, time, entry.id);
        // add() has set the arrival to the time of the move, so the old one is put back. The new
        // Life in the history still starts at the move, because the path is new even if the entry
        // is not.
        if (!arrives) entries_[dest].arrival = entry.arrival;
    }
}

void Model::apply(const Op &op, int time) {
    switch (op.kind) {
        case OpKind::mkdir: add(op.path, Kind::dir, time); return;
        case OpKind::create:
        case OpKind::sync: add(op.path, Kind::file, time); return;
        case OpKind::symlink: add(op.path, Kind::link, time); return;
        case OpKind::rmdir:
        case OpKind::unlink: remove(op.path, time); return;
        case OpKind::rename: move(op.path, op.to, time); return;
        // An append changes no path, and the model keeps no file contents.
        case OpKind::append:
        case OpKind::stall:
        case OpKind::resume: return;
    }
}

std::map<int, std::string> Model::places() const {
    std::map<int, std::string> m;
    for (const auto &[path, entry] : entries_) m[entry.id] = path;
    return m;
}

std::vector<std::string> Model::all(Kind kind, const std::string &dir) const {
    std::vector<std::string> v;
    // The map is sorted, so paths sharing the prefix are adjacent and the scan can stop at the
    // first that does not. is_under() then drops neighbours such as root/d10 when dir is root/d1.
    // Results come out sorted, which keeps the generator's picks repeatable.
    for (auto it = entries_.lower_bound(dir); it != entries_.end() && it->first.rfind(dir, 0) == 0; ++it)
        if (it->second.kind == kind && is_under(it->first, dir)) v.push_back(it->first);
    return v;
}

std::vector<std::string> Model::children(const std::string &dir) const {
    std::vector<std::string> v;
    // The trailing slash leaves out dir itself and siblings with longer names; children are those
    // with no further slash after it.
    const std::string prefix = dir + "/";
    for (auto it = entries_.lower_bound(prefix); it != entries_.end() && it->first.rfind(prefix, 0) == 0;
         ++it)
        if (it->first.find('/', prefix.size()) == std::string::npos) v.push_back(it->first);
    return v;
}

std::vector<std::string> Model::subtree_deepest_first(const std::string &dir) const {
    std::vector<std::string> v;
    const std::string prefix = dir + "/";
    for (auto it = entries_.lower_bound(prefix); it != entries_.end() && it->first.rfind(prefix, 0) == 0;
         ++it)
        v.push_back(it->first);
    // Every descendant of an entry sorts after it.
    std::reverse(v.begin(), v.end());
    return v;
}

std::vector<Op> replayable(const std::vector<Op> &ops, Model &model, int first) {
    std::vector<Op> kept;
    int time = first;
    for (const Op &op : ops) {
        if (!model.valid(op)) continue;
        // Time advances for kept ops alone, so there are no gaps: if the second of four ops is
        // dropped, the rest get first, first + 1 and first + 2.
        model.apply(op, time++);
        kept.push_back(op);
    }
    return kept;
}

// ---------------------------------------------------------------------------
// The generator

namespace {

// splitmix64: the same numbers for a seed on every platform, unlike the
// standard distributions.
class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // With n of 0 no number is drawn, so the state and all later draws stay the same.
    size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }
    // below(100) gives 0 to 99, so 0 is never true and 100 is always true.
    bool percent(unsigned p) { return below(100) < p; }

private:
    uint64_t state_;
};

// Counts slashes: "root" is 0, "root/d1" is 1.
size_t depth(const std::string &path) {
    return static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

// Good for a single run(), which moves the plan out at the end. The order of random draws is part
// of the result: adding, dropping or reordering a draw changes the plan of a seed from there on.
class Generator {
public:
    explicit Generator(uint64_t seed) : rng_(seed) {}

    Plan run(size_t count) {
        lay_out();
        // From here emit() numbers the ops and counts them; what lay_out() emitted went to the
        // setup list at time 0.
        setup_ = false;
        sync_gap_ = next_sync_gap();
        while (primitive_ < count) step();
        // A plan that ends during a stall still continues the monitor. A step may emit several
        // ops, so the total can pass count, and stalls, resumes and syncs come on top of it.
        if (stalled_) emit({OpKind::resume, "", ""});
        return std::move(plan_);
    }

private:
    struct Step {
        unsigned weight;
        bool (Generator::*make)();
    };

    void lay_out() {
        for (int i = 0; i < 3; ++i) {
            const std::string d = fresh("d", "root");
            emit({OpKind::mkdir, d, ""});
            if (rng_.percent(60)) emit({OpKind::mkdir, fresh("d", d), ""});
            if (rng_.percent(70)) emit({OpKind::create, fresh("f", d), ""});
        }
        emit({OpKind::create, fresh("f", "root"), ""});
        // The fixed names cannot clash with fresh(): its counter starts at 1, and that number went
        // to the first directory in root. These files are never removed, so write_outside() has
        // something to append to.
        emit({OpKind::create, "outside/f0", ""});
        emit({OpKind::mkdir, "outside/sub", ""});
        emit({OpKind::create, "outside/sub/f1", ""});
    }

    void emit(const Op &op) {
        if (setup_) {
            model_.apply(op, 0);
            plan_.setup.push_back(op);
            return;
        }
        plan_.ops.push_back(op);
        // The size after the push is the op's time, so the first is 1. Stalls, resumes and syncs
        // take a number too.
        model_.apply(op, static_cast<int>(plan_.ops.size()));
        if (op.kind == OpKind::stall) stalled_ = true;
        if (op.kind == OpKind::resume) stalled_ = false;
        // These three do not count towards the length of the plan, the distance between syncs or
        // the length of a stall.
        if (op.kind == OpKind::stall || op.kind == OpKind::resume || op.kind == OpKind::sync) return;
        ++primitive_;
        ++since_sync_;
        if (stalled_) --stall_left_;
    }

    // Gives 10 to 25 operations.
    size_t next_sync_gap() { return 10 + rng_.below(16); }

    void step() {
        // Tests for zero or less because one step can emit several ops and take the counter below
        // zero.
        if (stalled_ && stall_left_ <= 0) {
            emit({OpKind::resume, "", ""});
            return;
        }
        // No sync during a stall: the run waits for the marker to be reported, which a stopped
        // monitor cannot do. since_sync_ goes on counting, so an overdue sync follows right after
        // the resume.
        if (!stalled_ && since_sync_ >= sync_gap_) {
            emit({OpKind::sync, fresh("sync", "root"), ""});
            since_sync_ = 0;
            sync_gap_ = next_sync_gap();
            return;
        }
        if (!stalled_ && rng_.percent(10)) {
            emit({OpKind::stall, "", ""});
            // The stall lasts for 2 to 8 operations, or a few more if the last step overshoots.
            stall_left_ = 2 + static_cast<int>(rng_.below(7));
            return;
        }
        static const Step steps[] = {
            {14, &Generator::make_dir},         {5, &Generator::remove_dir},
            {14, &Generator::create_file},      {14, &Generator::write_file},
            {6, &Generator::delete_file},       {6, &Generator::rename_file},
            {6, &Generator::rename_dir},        {4, &Generator::move_out},
            {4, &Generator::move_back},         {5, &Generator::move_into_fresh},
            {3, &Generator::link_swap},         {5, &Generator::write_outside},
            {3, &Generator::tmp_then_rename},   {3, &Generator::write_then_remove},
            {3, &Generator::mkdir_then_rename},
        };
        unsigned total = 0;
        for (const Step &s : steps) total += s.weight;
        // Draws again when the chosen maker returns false. A maker must therefore decide to give
        // up before its first emit(). The loop ends because write_outside() always succeeds.
        for (;;) {
            size_t r = rng_.below(total);
            for (const Step &s : steps) {
                // Walks the weights, subtracting as it goes. With r = 20, make_dir leaves 6,
                // remove_dir leaves 1, and 1 is below the 14 of create_file, which is chosen.
                if (r < s.weight) {
                    if ((this->*s.make)()) return;
                    break;
                }
                r -= s.weight;
            }
        }
    }

    std::string fresh(const char *prefix, const std::string &dir) {
        // One counter serves all prefixes, so the last part of a path is unique in the whole run
        // and can be kept when an entry changes directory.
        return dir + "/" + prefix + std::to_string(++names_);
    }

    std::string pick(const std::vector<std::string> &v) { return v.empty() ? "" : v[rng_.below(v.size())]; }

    // The depth limit holds for the directory picked, not for what is put there: a subtree moved
    // into it can reach deeper. Callers that move an entry pass it as skip, so that it is not
    // moved into itself.
    std::string dirs_not_under(const std::string &skip, size_t max_depth) {
        std::vector<std::string> v;
        for (std::string &d : model_.all(Kind::dir, "root"))
            if ((skip.empty() || !is_under(d, skip)) && depth(d) <= max_depth) v.push_back(std::move(d));
        return pick(v);
    }

    std::string some_dir() { return dirs_not_under("", 4); }
    std::string some_subdir() {
        std::vector<std::string> v = model_.all(Kind::dir, "root");
        v.erase(v.begin());  // the root itself, which sorts first
        return pick(v);
    }
    // Any entry beneath the root.
    std::string some_entry() {
        std::vector<std::string> v;
        for (Kind k : {Kind::dir, Kind::file, Kind::link})
            for (std::string &p : model_.all(k, "root"))
                if (p != "root") v.push_back(std::move(p));
        std::sort(v.begin(), v.end());
        return pick(v);
    }
    // The count includes the root. make_dir() and mkdir_then_rename() alone ask this, so
    // move_into_fresh() can still go past the limit.
    bool crowded() const { return model_.all(Kind::dir, "root").size() > 25; }

    void remove_tree(const std::string &dir) {
        // The list is complete before the first emit(), so the model may shrink during the loop.
        // Deepest first means each directory is empty when its rmdir comes.
        for (const std::string &p : model_.subtree_deepest_first(dir)) {
            const Entry *e = model_.find(p);
            emit({e->kind == Kind::dir ? OpKind::rmdir : OpKind::unlink, p, ""});
        }
        emit({OpKind::rmdir, dir, ""});
    }

    bool make_dir() {
        if (crowded()) return false;
        emit({OpKind::mkdir, fresh("d", some_dir()), ""});
        return true;
    }

    bool remove_dir() {
        const std::string d = some_subdir();
        if (d.empty()) return false;
        remove_tree(d);
        return true;
    }

    bool create_file() {
        if (model_.all(Kind::file, "root").size() > 40) return false;
        emit({OpKind::create, fresh("f", some_dir()), ""});
        return true;
    }

    bool write_file() {
        const std::string f = pick(model_.all(Kind::file, "root"));
        if (f.empty()) return false;
        emit({OpKind::append, f, ""});
        return true;
    }

    bool delete_file() {
        std::vector<std::string> v = model_.all(Kind::file, "root");
        // Symbolic links are deleted as well; unlink takes away the link and leaves its target.
        for (std::string &l : model_.all(Kind::link, "root")) v.push_back(std::move(l));
        std::sort(v.begin(), v.end());
        const std::string f = pick(v);
        if (f.empty()) return false;
        emit({OpKind::unlink, f, ""});
        return true;
    }

    bool rename_file() {
        const std::string f = pick(model_.all(Kind::file, "root"));
        if (f.empty()) return false;
        emit({OpKind::rename, f, fresh("r", some_dir())});
        return true;
    }

    bool rename_dir() {
        const std::string d = some_subdir();
        if (d.empty()) return false;
        const std::string to = dirs_not_under(d, 4);
        if (to.empty()) return false;
        emit({OpKind::rename, d, fresh("r", to)});
        return true;
    }

    bool move_out() {
        const std::string e = some_entry();
        if (e.empty()) return false;
        // A directory goes with all it holds. The unique base name cannot be taken in out/
        // already.
        emit({OpKind::rename, e, "out/" + base_name(e)});
        return true;
    }

    bool move_back() {
        const std::string e = pick(model_.children("out"));
        if (e.empty()) return false;
        // The base name is kept, so an entry can return to the very path it left and give that
        // path another life.
        const std::string to = some_dir() + "/" + base_name(e);
        if (model_.find(to) != nullptr) return false;
        emit({OpKind::rename, e, to});
        return true;
    }

    // mkdir A; mv W A/
    bool move_into_fresh() {
        const std::string w = some_entry();
        if (w.empty()) return false;
        // The limit of 3 is one less than elsewhere, to leave room for the new directory between p
        // and w.
        const std::string p = dirs_not_under(w, 3);
        if (p.empty()) return false;
        const std::string a = fresh("a", p);
        emit({OpKind::mkdir, a, ""});
        emit({OpKind::rename, w, a + "/" + base_name(w)});
        return true;
    }

    // mkdir X; rmdir X; ln -s OUTSIDE_DIR X
    bool link_swap() {
        // One path is a directory and then a link. With the mkdir at time 20, its lives are a
        // directory from 20 to 21 (exclusive) and a link from 22 on.
        const std::string x = fresh("x", some_dir());
        emit({OpKind::mkdir, x, ""});
        emit({OpKind::rmdir, x, ""});
        emit({OpKind::symlink, x, rng_.percent(50) ? "outside" : "outside/sub"});
        return true;
    }

    bool write_outside() {
        if (rng_.percent(25)) {
            emit({OpKind::create, fresh("f", rng_.percent(50) ? "outside" : "outside/sub"), ""});
            return true;
        }
        emit({OpKind::append, pick(model_.all(Kind::file, "outside")), ""});
        return true;
    }

    // echo x > P/tmp; rm P/tmp; mv P Q
    bool tmp_then_rename() {
        const std::string p = some_subdir();
        if (p.empty()) return false;
        const std::string to = dirs_not_under(p, 4);
        if (to.empty()) return false;
        // The file is created and gone again before its directory is renamed, so its path lives
        // for one time step and never exists under the new name.
        const std::string t = fresh("t", p);
        emit({OpKind::create, t, ""});
        emit({OpKind::unlink, t, ""});
        emit({OpKind::rename, p, fresh("r", to)});
        return true;
    }

    // Writes into a directory, which is then removed with all it holds.
    bool write_then_remove() {
        const std::string p = some_subdir();
        if (p.empty()) return false;
        std::vector<std::string> files = model_.all(Kind::file, p);
        if (files.empty()) {
            // An empty directory gets a file first, so pick() below has something to choose.
            files.push_back(fresh("f", p));
            emit({OpKind::create, files[0], ""});
        }
        // One or two appends, possibly both to the same file.
        for (size_t i = 0, n = 1 + rng_.below(2); i < n; ++i) emit({OpKind::append, pick(files), ""});
        remove_tree(p);
        return true;
    }

    // A directory with content, renamed at once.
    bool mkdir_then_rename() {
        if (crowded()) return false;
        // Picked before d is made, so it cannot be d or lie beneath it.
        const std::string to = some_dir();
        const std::string d = fresh("d", some_dir());
        const std::string e = fresh("d", d);
        emit({OpKind::mkdir, d, ""});
        emit({OpKind::mkdir, e, ""});
        emit({OpKind::create, fresh("f", e), ""});
        emit({OpKind::rename, d, fresh("r", to)});
        return true;
    }

    Rng rng_;
    Model model_;
    Plan plan_;
    int names_ = 0;
    bool setup_ = true;
    bool stalled_ = false;
    // Operations still to come before the resume; meaningful while stalled_ is set.
    int stall_left_ = 0;
    size_t primitive_ = 0;
    size_t since_sync_ = 0;
    size_t sync_gap_ = 0;
};

}  // namespace

Plan generate(uint64_t seed, size_t count) { return Generator(seed).run(count); }

// ---------------------------------------------------------------------------
// Execution

namespace {

// Each write holds its file open under the fork guard, so that no child
// forked meanwhile holds it past the close.
std::string write_new(const std::string &path, bool with_data) {
    // The lock is shared, so writers do not keep each other out.
    const std::shared_lock<std::shared_mutex> no_fork(tst::fork_guard());
    // O_EXCL makes an existing path an error, even a dangling link, so a disagreement with the
    // model shows up here.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return strerror(errno);
    const bool ok = !with_data || write(fd, "data\n", 5) == 5;
    // Saved before close(), which may change errno.
    const int e = errno;
    close(fd);
    return ok ? "" : strerror(e);
}

std::string write_more(const std::string &path) {
    const std::shared_lock<std::shared_mutex> no_fork(tst::fork_guard());
    // Without O_CREAT a missing file is an error, and O_NOFOLLOW refuses a symbolic link as the
    // last part of the path, so the write cannot land in its target.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return strerror(errno);
    const bool ok = write(fd, "more\n", 5) == 5;
    const int e = errno;
    close(fd);
    return ok ? "" : strerror(e);
}

// Must be given the call's return value directly, as another library call in between could change
// errno.
std::string result(int r) { return r == 0 ? "" : strerror(errno); }

}  // namespace

std::string execute(const std::string &base, const Op &op) {
    const std::string p = base + "/" + op.path;
    const std::string to = base + "/" + op.to;
    std::string failed;
    switch (op.kind) {
        case OpKind::mkdir: failed = result(mkdir(p.c_str(), 0755)); break;
        case OpKind::rmdir: failed = result(rmdir(p.c_str())); break;
        case OpKind::create: failed = write_new(p, true); break;
        // The marker stays empty: creating it is the whole operation.
        case OpKind::sync: failed = write_new(p, false); break;
        case OpKind::append: failed = write_more(p); break;
        case OpKind::unlink: failed = result(unlink(p.c_str())); break;
        case OpKind::rename: failed = result(rename(p.c_str(), to.c_str())); break;
        // symlink() takes the target first and the new link second, the reverse of the order in
        // Op. The target is absolute if base is.
        case OpKind::symlink: failed = result(symlink(to.c_str(), p.c_str())); break;
        case OpKind::stall:
        case OpKind::resume: break;
    }
    // A failure reads like "mkdir root/d3: File exists". A stall or resume does nothing here and
    // returns "".
    return failed.empty() ? "" : describe(op) + ": " + failed;
}

}  // namespace race
