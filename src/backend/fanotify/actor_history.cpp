#include "backend/fanotify/actor_history.h"

#include <algorithm>

namespace {

// Snapshots kept to bound the forks read late: a fork older than all of them
// takes 0, which is always safe.
constexpr size_t kept_snapshots = 64;

}  // namespace

ActorHistory::Generation *ActorHistory::latest(int32_t pid) {
    const auto it = pids_.find(pid);
    return it == pids_.end() || it->second.empty() ? nullptr : &it->second.back();
}

const ActorHistory::Generation *ActorHistory::latest(int32_t pid) const {
    const auto it = pids_.find(pid);
    return it == pids_.end() || it->second.empty() ? nullptr : &it->second.back();
}

ActorHistory::Generation &ActorHistory::begin(int32_t pid, uint64_t lower) {
    ++count_;
    Generation &g = pids_[pid].emplace_back();
    g.lower = lower;
    g.changed = ++tick_;
    return g;
}

uint64_t ActorHistory::lower_bound(uint64_t t) const {
    for (auto it = snapshots_.rbegin(); it != snapshots_.rend(); ++it)
        if (it->after_ns < t) return it->position;
    return 0;
}

void ActorHistory::snapshot(uint64_t before_ns, uint64_t after_ns, uint64_t position) {
    snapshots_.push_back(Snapshot{before_ns, after_ns, position});
    if (snapshots_.size() > kept_snapshots) snapshots_.pop_front();
    if (loss_pending_ && lost_at_ < before_ns) {
        loss_pending_ = false;
        blind_below_ = position;
    }
    // The exits read since the last snapshot are bounded by this one when
    // they came before it; an exit read late waits for the next.
    auto keep = unbounded_.begin();
    for (const Ended &e : unbounded_) {
        if (e.exit_ns < before_ns)
            bound(e, position);
        else
            *keep++ = e;
    }
    unbounded_.erase(keep, unbounded_.end());
}

void ActorHistory::bound(const Ended &e, uint64_t position) {
    const auto it = pids_.find(e.pid);
    if (it == pids_.end()) return;
    for (Generation &g : it->second) {
        if (!g.ended || g.exit_ns != e.exit_ns) continue;
        g.upper = position;
        bounded_.push_back(e);
        return;
    }
}

bool ActorHistory::fork(int32_t parent, int32_t child, uint64_t t) {
    // An exit not heard of: the child's pid was free again.
    if (const Generation *old = latest(child); old != nullptr && !old->ended) exit(child, t);
    Generation &g = begin(child, lower_bound(t));
    g.forked = true;
    const Generation *p = latest(parent);
    if (p != nullptr && !p->ended && p->who.named) g.who = p->who;
    // A copy of its parent, as the kernel made it.
    g.who.image = 0;
    g.who.ppid = parent;
    return g.who.named;
}

ActorHistory::Generation &ActorHistory::next_image(int32_t pid, uint64_t t) {
    Generation *g = latest(pid);
    g->ended = true;
    g->exit_ns = t;
    unbounded_.push_back(Ended{pid, t});
    // Its records before t lie below the next snapshot, those of the next
    // image at or above the last one before t.
    Generation &n = begin(pid, lower_bound(t));
    n.continues = true;
    return n;
}

namespace {

// True when what was read of an image (before) may be of the image read
// next (now): a read from /proc that shows the same mark, or that cannot be
// compared. What the kernel told (mark 0) holds.
bool may_be_next(const ProcIdentity &before, const ProcIdentity &now) {
    if (before.image == 0 || !before.named) return false;
    return !now.named || before.image == ProcIdentity::unmarked || now.image == ProcIdentity::unmarked ||
           now.image == before.image;
}

}  // namespace

void ActorHistory::forget_reads(int32_t pid) {
    std::vector<Generation> &v = pids_[pid];
    for (size_t i = v.size(); i-- > 0;) {
        ProcIdentity &w = v[i].who;
        if (w.image == 0) return;
        const int32_t ppid = w.ppid;
        w = ProcIdentity{};
        w.ppid = ppid;
        if (!v[i].continues) return;
    }
}

void ActorHistory::exec(int32_t pid, uint64_t t, ProcIdentity who) {
    // A process whose fork was not heard of (it ran before): its image before
    // may have records anywhere before.
    Generation *g = latest(pid);
    if (g == nullptr || g->ended) g = &begin(pid, 0);
    const int32_t ppid = g->who.ppid;
    if (g->forked) {
        // Its first exec: who it is from its fork on.
        g->forked = false;
        g->changed = ++tick_;
        g->who = std::move(who);
        if (ppid != 0) g->who.ppid = ppid;
        if (!g->who.named) g->who.name.clear();
        return;
    }
    if (may_be_next(g->who, who)) forget_reads(pid);
    Generation &n = next_image(pid, t);
    n.who = std::move(who);
    if (ppid != 0) n.who.ppid = ppid;
    if (!n.who.named) n.who.name.clear();
}

void ActorHistory::named(int32_t pid, ProcIdentity who) {
    Generation *g = latest(pid);
    if (g == nullptr || !who.named) return;
    const int32_t ppid = g->who.ppid;
    // What it runs was read at its exec; its exit does not tell it.
    if (!who.facts) who.facts = std::move(g->who.facts);
    g->changed = ++tick_;
    g->who = std::move(who);
    if (ppid != 0) g->who.ppid = ppid;
}

void ActorHistory::renamed(int32_t pid, uint64_t t, std::string_view name) {
    Generation *g = latest(pid);
    if (g == nullptr || g->ended) return;
    if (g->forked) {
        // A fork's copy that names itself before it runs a program, as at
        // its first exec: that name is who it is from its fork on. A
        // program it runs later is another image of it.
        g->forked = false;
        g->changed = ++tick_;
        g->who.name.assign(name);
        g->who.named = true;
        return;
    }
    ProcIdentity who = g->who;
    who.name.assign(name);
    who.named = true;
    next_image(pid, t).who = std::move(who);
}

void ActorHistory::exit(int32_t pid, uint64_t t) {
    Generation *g = latest(pid);
    // The exit of a process from before the events were listened to.
    if (g == nullptr || g->ended) g = &begin(pid, 0);
    g->ended = true;
    g->exit_ns = t;
    unbounded_.push_back(Ended{pid, t});
}

uint64_t ActorHistory::changes(int32_t pid) const {
    const Generation *g = latest(pid);
    return g != nullptr ? g->changed : 0;
}

bool ActorHistory::unnamed(int32_t pid) const {
    const Generation *g = latest(pid);
    return g != nullptr && !g->who.named;
}

void ActorHistory::adopt(int32_t pid, ProcIdentity who) { begin(pid, 0).who = std::move(who); }

ActorHistory::Found ActorHistory::lookup(int32_t pid, uint64_t position, const ProcIdentity *&who) const {
    who = nullptr;
    if (loss_pending_ || position < blind_below_) return Found::unknown;
    const auto it = pids_.find(pid);
    if (it == pids_.end()) return Found::none;
    const Generation *found = nullptr;
    for (const Generation &g : it->second) {
        if (position < g.lower || position >= g.upper) continue;
        // Two processes could have made it: only the same answer of both holds.
        if (found != nullptr && !(found->who == g.who)) return Found::unknown;
        found = &g;
    }
    if (found == nullptr) return Found::unknown;
    if (!found->who.named)
        return !found->ended && found == &it->second.back() ? Found::unread : Found::unknown;
    who = &found->who;
    return Found::known;
}

void ActorHistory::handled(uint64_t position) {
    while (!bounded_.empty()) {
        const Ended e = bounded_.front();
        const auto it = pids_.find(e.pid);
        if (it != pids_.end()) {
            std::vector<Generation> &v = it->second;
            const auto g = std::find_if(
                v.begin(), v.end(), [&e](const Generation &x) { return x.ended && x.exit_ns == e.exit_ns; });
            if (g != v.end()) {
                if (g->upper > position) return;
                v.erase(g);
                --count_;
            }
            if (v.empty()) pids_.erase(it);
        }
        bounded_.pop_front();
    }
}

void ActorHistory::lost(uint64_t t) {
    pids_.clear();
    unbounded_.clear();
    bounded_.clear();
    count_ = 0;
    loss_pending_ = true;
    lost_at_ = t;
}
