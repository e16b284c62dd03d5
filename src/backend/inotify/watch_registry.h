// The watch registry: which directory each inotify watch descriptor stands
// for. Directories are kept as a tree of names, so that a path is built from
// its parents and a directory rename or move is one update, whatever lies
// beneath it.
//
// Paths built are kept, for the directories that are busy: a table of 4096
// slots, one path per slot (the node's number picks it), each path of at
// most 256 bytes, so about 1 MiB at most. A kept path is good for the era
// it was built in; any move (which may be of a directory above it) and any
// release of a node starts a new era, which forgets them all at once.
// Names change only by a move, a node with live children is only released
// with them, and a released node is forgotten, so a kept path is always
// the one the tree gives now.
//
// Two rules keep it a tree, so that the walk up from any node to build its
// path ends:
// - A watch descriptor has one registration. The kernel hands out a number
//   again for a directory watched anew (one reached twice, or found again by
//   a walk at the place it has moved to), and the latest registration is the
//   one that knows where the directory is now: it replaces the earlier one.
// - A node is never moved beneath itself. The kernel never reports such a
//   move; a registry that would make it has an out-of-date picture of that
//   part of the tree, and the move is refused for the caller to repair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/inotify/wd_index.h"
#include "common/chunked_vector.h"

class WatchRegistry {
public:
    static constexpr int none = -1;

    // Registers a directory. With a parent, name is its entry name there;
    // without one (none), name is the directory's whole path. wd may be -1
    // for a directory without a watch. Returns the new node.
    int add(int wd, int parent, std::string_view name);
    // Gives a node its watch descriptor once the watch is set. A node
    // registered under wd before loses it, and is released unless paths
    // still run through it (it has children).
    void set_wd(int node, int wd);

    // The node registered under wd, or none.
    int node_of(int wd) const;
    // The child of parent named name, or none.
    int child(int parent, std::string_view name) const;
    int wd(int node) const { return nodes_[node].wd; }
    int parent(int node) const { return nodes_[node].parent; }
    const std::string &name(int node) const { return nodes_[node].name; }
    bool has_children(int node) const { return nodes_[node].first_child != none; }
    // True when node is live and is the entry name of parent.
    bool is_at(int node, int parent, std::string_view name) const {
        return live(node) && nodes_[node].parent == parent && nodes_[node].name == name;
    }
    bool live(int node) const {
        return node >= 0 && static_cast<size_t>(node) < nodes_.size() && nodes_[node].live;
    }
    // True when node is ancestor or lies beneath it.
    bool within(int node, int ancestor) const;
    // Appends the path of node to out. However the registry came to be, this
    // takes no more steps than there are live nodes.
    void append_path(int node, std::string &out) const;
    std::string path(int node) const;

    // The owner of the directory, remembered until forget_owner.
    bool owner(int node, int &uid, int &gid) const {
        const Node &n = nodes_[node];
        if (!n.owner_known) return false;
        uid = n.uid;
        gid = n.gid;
        return true;
    }
    void set_owner(int node, int uid, int gid) {
        Node &n = nodes_[node];
        n.uid = uid;
        n.gid = gid;
        n.owner_known = true;
    }
    void forget_owner(int node) { nodes_[node].owner_known = false; }

    // The directory node now has the entry name name in new_parent. Refused
    // (false, nothing changed) when new_parent is node or lies beneath it.
    bool move(int node, int new_parent, std::string_view name);
    // Unregisters node and everything beneath it; on_wd is called with each
    // watch descriptor that goes, so that the caller can remove the watch.
    template <typename F>
    void remove_subtree(int node, F &&on_wd);
    // Takes wd from its node; the node is released unless paths still run
    // through it. False when wd is not registered.
    bool invalidate(int wd);
    void clear();

    // Number of live registrations.
    size_t size() const { return live_; }
    // Calls f(node) for node and the nodes beneath it, parents first; below
    // a node for which f returns false, nothing more.
    template <typename F>
    void for_each_beneath(int node, F &&f) const;
    // Calls f(node) for every live node.
    template <typename F>
    void for_each_node(F &&f) const {
        for (size_t n = 0; n < nodes_.size(); ++n)
            if (nodes_[n].live) f(static_cast<int>(n));
    }

    // Checks the rules the registry keeps, for tests and fuzzing: the live
    // nodes form trees whose parent and child links agree, and each watch
    // descriptor is registered on exactly one live node. Returns what is
    // wrong, or an empty string.
    std::string check() const;

private:
    struct Node {
        int wd = -1;
        int parent = none;
        int first_child = none;
        int next_sibling = none;
        int uid = 0;
        int gid = 0;
        bool owner_known = false;
        bool live = false;
        std::string name;
    };

    // append_path without the kept path.
    void build_path(int node, std::string &out) const;
    void link_child(int node, int parent);
    void unlink_child(int node);
    void unmap_wd(int node);
    // Takes node's wd from it; releases it unless it has children.
    void drop_wd(int node);
    void release(int node);
    std::string check_node(int node) const;
    size_t times_listed(int parent, int node) const;

    ChunkedVector<Node> nodes_;  // chunked: start-up's growth copies nothing
    std::vector<int> free_;
    WdIndex by_wd_;  // wd -> the node registered under it
    size_t live_ = 0;
    // Paths append_path built, by node: kept_[node % kept_slots], good while
    // its era is era_ (allocated at the first path).
    struct Kept {
        int node = none;
        uint64_t era = 0;
        std::string path;
    };
    static constexpr size_t kept_slots = 4096;
    static constexpr size_t kept_max_bytes = 256;
    mutable std::vector<Kept> kept_;
    uint64_t era_ = 1;
};

template <typename F>
void WatchRegistry::remove_subtree(int node, F &&on_wd) {
    unlink_child(node);
    std::vector<int> todo{node};
    while (!todo.empty()) {
        const int n = todo.back();
        todo.pop_back();
        for (int c = nodes_[n].first_child; c != none; c = nodes_[c].next_sibling) todo.push_back(c);
        if (nodes_[n].wd >= 0) on_wd(nodes_[n].wd);
        unmap_wd(n);
        release(n);
    }
}

template <typename F>
void WatchRegistry::for_each_beneath(int node, F &&f) const {
    std::vector<int> todo{node};
    while (!todo.empty()) {
        const int n = todo.back();
        todo.pop_back();
        if (!f(n)) continue;
        for (int c = nodes_[n].first_child; c != none; c = nodes_[c].next_sibling) todo.push_back(c);
    }
}
