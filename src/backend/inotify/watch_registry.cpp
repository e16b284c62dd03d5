/*
 * Keeps directories as nodes in an indexed pool, linked by parent, first child and next sibling,
 * beside an index from watch descriptor to node. Adding, moving and dropping nodes edit those
 * links; paths are built by walking up the parents and cached per node. The cache is valid for a
 * single era, so code that renames, moves or releases a node must advance the era counter. A
 * released node's number goes on a free list and is handed out again, so callers must not hold on
 * to it.
 */
#include "backend/inotify/watch_registry.h"

int WatchRegistry::add(int wd, int parent, std::string_view name) {
    int n;
    // A reused slot still holds its last owner, parent and sibling values, so the whole node is
    // reset below before it is linked.
    if (!free_.empty()) {
        n = free_.back();
        free_.pop_back();
    } else {
        n = static_cast<int>(nodes_.size());
        nodes_.emplace_back();
    }
    Node &node = nodes_[n];
    node = Node{};
    node.name.assign(name);
    node.live = true;
    ++live_;
    if (parent != none) link_child(n, parent);
    set_wd(n, wd);
    return n;
}

void WatchRegistry::set_wd(int node, int wd) {
    if (nodes_[node].wd == wd) return;
    // Must run before the new wd is stored, since it reads the old one from the node.
    unmap_wd(node);
    nodes_[node].wd = wd;
    if (wd < 0) return;
    // If wd 7 was on node 2 and now goes to node 5, this returns 2; the index is then pointed at
    // 5, and node 2 loses its wd and goes if it is childless.
    const int earlier = by_wd_.try_emplace(wd, node);
    if (earlier == node) return;
    by_wd_.assign(wd, node);
    nodes_[earlier].wd = -1;
    drop_wd(earlier);
}

int WatchRegistry::node_of(int wd) const { return by_wd_.find(wd); }

int WatchRegistry::child(int parent, std::string_view name) const {
    for (int c = nodes_[parent].first_child; c != none; c = nodes_[c].next_sibling)
        if (nodes_[c].name == name) return c;
    return none;
}

void WatchRegistry::append_path(int node, std::string &out) const {
    if (node < 0) return;
    if (kept_.empty()) kept_.resize(kept_slots);
    // Nodes 1 and 4097 share slot 1, so the node number is compared as well as the era.
    Kept &k = kept_[static_cast<size_t>(node) % kept_slots];
    if (k.node == node && k.era == era_) {
        out += k.path;
        return;
    }
    // The caller's out may already hold text; only what is appended from here on is kept.
    const size_t at = out.size();
    build_path(node, out);
    if (out.size() - at > kept_max_bytes) return;
    k.node = node;
    k.era = era_;
    k.path.assign(out, at);
}

void WatchRegistry::build_path(int node, std::string &out) const {
    // The chain from node up to its root, reused between calls. A chain
    // longer than the live nodes would be a loop: the bound ends it.
    static thread_local std::vector<int> chain;
    chain.clear();
    for (int n = node; n != none && chain.size() <= live_; n = nodes_[n].parent) chain.push_back(n);
    const size_t start = out.size();
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const std::string &name = nodes_[*it].name;
        if (it == chain.rbegin()) {
            out += name;  // the topmost node carries its whole path
        } else {
            // A topmost node named "/" already ends in the separator: "/" and "etc" give "/etc",
            // while "/home" and "a" give "/home/a".
            if (!(out.size() - start == 1 && out[start] == '/')) out += '/';
            out += name;
        }
    }
}

std::string WatchRegistry::path(int node) const {
    std::string out;
    append_path(node, out);
    return out;
}

bool WatchRegistry::within(int node, int ancestor) const {
    size_t steps = 0;
    for (int n = node; n != none && steps <= live_; n = nodes_[n].parent, ++steps)
        if (n == ancestor) return true;
    return false;
}

bool WatchRegistry::move(int node, int new_parent, std::string_view name) {
    // Tested before anything is changed, so a refused move leaves the tree and the era as they
    // were.
    if (new_parent != none && within(new_parent, node)) return false;
    ++era_;  // its path, and those of the nodes beneath it
    // Must precede link_child, which overwrites next_sibling and would cut the old parent's list
    // or splice it into the new one.
    unlink_child(node);
    nodes_[node].name.assign(name);
    link_child(node, new_parent);
    return true;
}

bool WatchRegistry::invalidate(int wd) {
    const int n = node_of(wd);
    if (n == none) return false;
    unmap_wd(n);
    drop_wd(n);
    return true;
}

void WatchRegistry::clear() {
    nodes_.clear();
    free_.clear();
    by_wd_.clear();
    kept_.clear();
    kept_.shrink_to_fit();
    // Advanced, not reset to its starting value.
    ++era_;
    live_ = 0;
}

void WatchRegistry::link_child(int node, int parent) {
    nodes_[node].parent = parent;
    if (parent == none) return;
    // New children go to the front, so this takes constant time and lists run newest first. The
    // node must not be in another list.
    nodes_[node].next_sibling = nodes_[parent].first_child;
    nodes_[parent].first_child = node;
}

void WatchRegistry::unlink_child(int node) {
    const int p = nodes_[node].parent;
    if (p == none) return;
    // Walks the links themselves, so removing the first child needs no special case; the cost
    // grows with the number of siblings.
    int *link = &nodes_[p].first_child;
    while (*link != none && *link != node) link = &nodes_[*link].next_sibling;
    if (*link == node) *link = nodes_[node].next_sibling;
    nodes_[node].parent = none;
    nodes_[node].next_sibling = none;
}

void WatchRegistry::unmap_wd(int node) {
    const int wd = nodes_[node].wd;
    if (wd < 0) return;
    // The index may already point wd at a newer node, whose entry must survive.
    if (by_wd_.find(wd) == node) by_wd_.erase(wd);
    nodes_[node].wd = -1;
}

void WatchRegistry::drop_wd(int node) {
    // Children keep their place: their paths still run through this node.
    if (nodes_[node].first_child != none) return;
    // release does not touch the parent's list, so the node has to leave it first.
    unlink_child(node);
    release(node);
}

void WatchRegistry::release(int node) {
    Node &n = nodes_[node];
    // A second release would put the number on the free list twice, and two directories would then
    // share one node.
    if (!n.live) return;
    ++era_;  // the node may come back with another name and place
    n.live = false;
    n.name.clear();
    n.name.shrink_to_fit();
    n.first_child = none;
    --live_;
    free_.push_back(node);
}

std::string WatchRegistry::check_node(int node) const {
    const Node &n = nodes_[node];
    const std::string which = "node " + std::to_string(node);
    if (n.parent != none && !live(n.parent)) return which + ": its parent is not live";
    size_t depth = 0;
    // depth counts the node itself: with 3 live nodes a chain of 3 passes, and a fourth step
    // proves a loop.
    for (int up = node; up != none; up = nodes_[up].parent)
        if (++depth > live_) return which + ": its parents loop";
    if (n.parent != none && times_listed(n.parent, node) != 1)
        return which + ": its parent lists it not once";
    size_t children = 0;
    for (int c = n.first_child; c != none; c = nodes_[c].next_sibling) {
        if (++children > live_) return which + ": its children loop";
        if (!live(c) || nodes_[c].parent != node) return which + ": a child is not its own";
    }
    if (n.wd >= 0 && node_of(n.wd) != node) return which + ": its wd finds another node";
    return {};
}

// How many times parent's children list holds node (once per live node at
// most, however the list came to be).
size_t WatchRegistry::times_listed(int parent, int node) const {
    size_t found = 0, steps = 0;
    for (int c = nodes_[parent].first_child; c != none && steps <= live_; c = nodes_[c].next_sibling, ++steps)
        found += c == node ? 1 : 0;
    return found;
}

std::string WatchRegistry::check() const {
    size_t counted = 0;
    for (size_t i = 0; i < nodes_.size(); ++i) {
        if (!nodes_[i].live) continue;
        ++counted;
        std::string wrong = check_node(static_cast<int>(i));
        if (!wrong.empty()) return wrong;
    }
    if (counted != live_) return std::to_string(counted) + " live nodes, counted " + std::to_string(live_);
    std::string wrong;
    // check_node goes from node to index; this goes from index to node, catching entries left for
    // released nodes. The first fault found is the one kept.
    by_wd_.for_each([&](int wd, int node) {
        if (wrong.empty() && (!live(node) || nodes_[node].wd != wd))
            wrong = "wd " + std::to_string(wd) + " maps to a stale node";
    });
    return wrong;
}
