// The watch registry: which directory each inotify watch descriptor stands
// for. Directories are kept as a tree of names, so that a path is built from
// its parents and a directory rename or move is one update, whatever lies
// beneath it. A watch descriptor may be registered more than once (the
// kernel hands out the same one for a directory watched twice); lookups then
// find the first live registration.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class WatchRegistry {
public:
    static constexpr int none = -1;

    // Registers a directory. With a parent, name is its entry name there;
    // without one (none), name is the directory's whole path. wd may be -1
    // for a directory without a watch. Returns the new node.
    int add(int wd, int parent, std::string_view name);
    // Gives a node its watch descriptor once the watch is set.
    void set_wd(int node, int wd);

    // The first live node registered under wd, or none.
    int node_of(int wd) const;
    // The child of parent named name, or none.
    int child(int parent, std::string_view name) const;
    int wd(int node) const { return nodes_[node].wd; }
    int parent(int node) const { return nodes_[node].parent; }
    const std::string &name(int node) const { return nodes_[node].name; }
    // Appends the path of node to out.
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

    // The directory node now has the entry name name in new_parent.
    void move(int node, int new_parent, std::string_view name);
    // Unregisters node and everything beneath it; on_wd is called with each
    // watch descriptor that goes, so that the caller can remove the watch.
    template <typename F>
    void remove_subtree(int node, F &&on_wd);
    // Unregisters the first live node registered under wd and gives the next
    // registration of wd, if any, its place. False when wd is not registered.
    bool invalidate(int wd);
    void clear();

    // Number of live registrations.
    size_t size() const { return live_; }
    // Calls f(node) for every live node.
    template <typename F>
    void for_each_node(F &&f) const {
        for (size_t n = 0; n < nodes_.size(); ++n)
            if (nodes_[n].live) f(static_cast<int>(n));
    }

private:
    struct Node {
        int wd = -1;
        int parent = none;
        int first_child = none;
        int next_sibling = none;
        int next_same = none;  // the next node registered under the same wd
        int uid = 0;
        int gid = 0;
        bool owner_known = false;
        bool live = false;
        std::string name;
    };

    void link_child(int node, int parent);
    void unlink_child(int node);
    void unmap_wd(int node);
    void release(int node);

    std::vector<Node> nodes_;
    std::vector<int> free_;
    std::unordered_map<int, int> by_wd_;  // wd -> first node registered under it
    size_t live_ = 0;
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
