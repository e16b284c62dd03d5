#include "backend/inotify/watch_registry.h"

int WatchRegistry::add(int wd, int parent, std::string_view name) {
    int n;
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
    unmap_wd(node);
    nodes_[node].wd = wd;
    if (wd < 0) return;
    auto [it, inserted] = by_wd_.try_emplace(wd, node);
    if (inserted) return;
    int last = it->second;
    while (nodes_[last].next_same != none) last = nodes_[last].next_same;
    nodes_[last].next_same = node;
}

int WatchRegistry::node_of(int wd) const {
    if (wd < 0) return none;
    const auto it = by_wd_.find(wd);
    return it == by_wd_.end() ? none : it->second;
}

int WatchRegistry::child(int parent, std::string_view name) const {
    for (int c = nodes_[parent].first_child; c != none; c = nodes_[c].next_sibling)
        if (nodes_[c].name == name) return c;
    return none;
}

void WatchRegistry::append_path(int node, std::string &out) const {
    // The chain from node up to its root, reused between calls.
    static thread_local std::vector<int> chain;
    chain.clear();
    for (int n = node; n != none; n = nodes_[n].parent) chain.push_back(n);
    const size_t start = out.size();
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const std::string &name = nodes_[*it].name;
        if (it == chain.rbegin()) {
            out += name;  // the topmost node carries its whole path
        } else {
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

void WatchRegistry::move(int node, int new_parent, std::string_view name) {
    unlink_child(node);
    nodes_[node].name.assign(name);
    link_child(node, new_parent);
}

bool WatchRegistry::invalidate(int wd) {
    const int n = node_of(wd);
    if (n == none) return false;
    const int next = nodes_[n].next_same;
    nodes_[n].next_same = none;
    if (next == none)
        by_wd_.erase(wd);
    else
        by_wd_[wd] = next;
    nodes_[n].wd = -1;
    // Children keep their place: their paths still run through this node.
    if (nodes_[n].first_child == none) {
        unlink_child(n);
        release(n);
    }
    return true;
}

void WatchRegistry::clear() {
    nodes_.clear();
    nodes_.shrink_to_fit();
    free_.clear();
    by_wd_.clear();
    live_ = 0;
}

void WatchRegistry::link_child(int node, int parent) {
    nodes_[node].parent = parent;
    if (parent == none) return;
    nodes_[node].next_sibling = nodes_[parent].first_child;
    nodes_[parent].first_child = node;
}

void WatchRegistry::unlink_child(int node) {
    const int p = nodes_[node].parent;
    if (p == none) return;
    int *link = &nodes_[p].first_child;
    while (*link != none && *link != node) link = &nodes_[*link].next_sibling;
    if (*link == node) *link = nodes_[node].next_sibling;
    nodes_[node].parent = none;
    nodes_[node].next_sibling = none;
}

void WatchRegistry::unmap_wd(int node) {
    const int wd = nodes_[node].wd;
    if (wd < 0) return;
    auto it = by_wd_.find(wd);
    if (it == by_wd_.end()) return;
    if (it->second == node) {
        if (nodes_[node].next_same == none)
            by_wd_.erase(it);
        else
            it->second = nodes_[node].next_same;
    } else {
        int prev = it->second;
        while (nodes_[prev].next_same != none && nodes_[prev].next_same != node)
            prev = nodes_[prev].next_same;
        if (nodes_[prev].next_same == node) nodes_[prev].next_same = nodes_[node].next_same;
    }
    nodes_[node].next_same = none;
    nodes_[node].wd = -1;
}

void WatchRegistry::release(int node) {
    Node &n = nodes_[node];
    if (!n.live) return;
    n.live = false;
    n.name.clear();
    n.name.shrink_to_fit();
    n.first_child = none;
    --live_;
    free_.push_back(node);
}
