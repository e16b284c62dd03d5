/*
 * Keeps a tree of numbered nodes in memory and answers inotify, open, list and stat calls from it,
 * setting errno where a call fails. A call that changes the tree edits the nodes first, then hands
 * records to notify, which picks the instances watching that node and passes them to queue_on.
 * There a record is held back, dropped for overflow, merged or queued, and read packs what is
 * queued into inotify_event bytes. Holds, the queue limit and the queue and watch counts concern
 * the instance that init made last. Hooks set by path run in the middle of list_dir or after
 * stat_at, so that the tree can change between two steps of its reader.
 */
#include "fake_kernel_tree.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace tst {

namespace {

// Numbers start at 1 because 0 in a Lookup means that the name does not exist.
constexpr uint64_t root_ino = 1;

// The bytes a record takes in a read: the header, and the name with at least
// one NUL, padded to a multiple of the header's size.
size_t record_size(const FakeKernelTree::Record &r) {
    // A record without a name, such as one about the watched directory itself, is the bare header.
    if (r.name.empty()) return sizeof(inotify_event);
    // With a 16-byte header, a name of 15 bytes takes 16 + 16 = 32 bytes, and one of 16 bytes
    // takes 16 + 32 = 48, since its NUL needs another block.
    return sizeof(inotify_event) + (r.name.size() / sizeof(inotify_event) + 1) * sizeof(inotify_event);
}

// Empty parts are dropped: "/a//b/" gives "a" and "b", and "/" gives nothing, which leaves resolve
// at the root. "." and ".." get no special treatment.
std::vector<std::string> components(const std::string &path) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < path.size()) {
        const size_t slash = path.find('/', at);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > at) out.push_back(path.substr(at, end - at));
        // Steps over the slash; after the last part this is past the end, which stops the loop.
        at = end + 1;
    }
    return out;
}

}  // namespace

// What install_inotify_kernel returns is kept for the destructor to put back, so nested trees must
// be destroyed in reverse order.
FakeKernelTree::FakeKernelTree() : before_(install_inotify_kernel(this)) {
    Node root;
    root.dir = true;
    // The root is its own parent, so every walk upwards has to stop at root_ino or it would never
    // end.
    root.parent = root_ino;
    nodes_[root_ino] = root;
}

FakeKernelTree::~FakeKernelTree() { install_inotify_kernel(before_); }

// Starts over with a bare root while staying installed. Descriptors handed out before are
// forgotten, not closed: reading one then fails with EBADF. The rename cookies go on counting.
void FakeKernelTree::clear() {
    nodes_.clear();
    Node root;
    root.dir = true;
    root.parent = root_ino;
    nodes_[root_ino] = root;
    next_ino_ = 2;
    instances_.clear();
    last_fd_ = -1;
    holds_.clear();
    held_.clear();
    on_listed_.clear();
    amid_listing_.clear();
    on_asked_.clear();
    open_dirs_.clear();
}

// For a missing last component, parent and name are still filled in, which is what mkdir, create
// and rename need to add it. With only /a present, "/a/b" gives ino 0, the number of /a and "b";
// "/a/b/c" fails.
bool FakeKernelTree::resolve(const std::string &path, Lookup &out) const {
    if (path.empty() || path[0] != '/') {
        errno = ENOENT;
        return false;
    }
    out = Lookup{root_ino, root_ino, {}};
    const std::vector<std::string> parts = components(path);
    for (size_t i = 0; i < parts.size(); ++i) {
        // The number is nonzero here: a missing component with more to follow has already returned
        // below.
        const Node &n = nodes_.at(out.ino);
        if (!n.dir) {
            errno = ENOTDIR;
            return false;
        }
        out.parent = out.ino;
        out.name = parts[i];
        const auto it = n.entries.find(parts[i]);
        out.ino = it == n.entries.end() ? 0 : it->second;
        if (out.ino == 0 && i + 1 < parts.size()) {
            errno = ENOENT;
            return false;
        }
    }
    if (out.ino == 0) errno = ENOENT;
    return true;  // the last component may be missing: ino 0
}

// Relative to a descriptor, name is looked up as one entry and not split at slashes. The directory
// is found by number, so a rename since it was opened does not matter.
bool FakeKernelTree::resolve_at(int at, const std::string &name, Lookup &out) const {
    if (at == AT_FDCWD) return resolve(name, out);
    const auto open = open_dirs_.find(at);
    if (open == open_dirs_.end()) {
        errno = EBADF;
        return false;
    }
    const auto dir = nodes_.find(open->second);
    if (dir == nodes_.end()) {
        errno = ENOENT;  // removed since it was opened
        return false;
    }
    const auto it = dir->second.entries.find(name);
    out = Lookup{it == dir->second.entries.end() ? 0 : it->second, open->second, name};
    if (out.ino == 0) errno = ENOENT;
    return true;
}

// Nodes do not store their names, so each step searches the parent's entries for the child's
// number and puts the name in front. ino must exist: at() throws otherwise.
std::string FakeKernelTree::path_of(uint64_t ino) const {
    std::string path;
    for (uint64_t at = ino; at != root_ino;) {
        const uint64_t up = nodes_.at(at).parent;
        for (const auto &[entry, child] : nodes_.at(up).entries)
            if (child == at) path.insert(0, "/" + entry);
        at = up;
    }
    return path.empty() ? "/" : path;
}

// A directory counts as within itself, which is how rename refuses to move /a to /a/b: the new
// parent is /a.
bool FakeKernelTree::within(uint64_t ino, uint64_t dir) const {
    for (uint64_t at = ino;; at = nodes_.at(at).parent) {
        if (at == dir) return true;
        if (at == root_ino) return false;
    }
}

// Links a new node under parent without queueing a record; the caller notifies. The caller must
// also have checked that name is free, because an existing entry would be overwritten.
uint64_t FakeKernelTree::make(uint64_t parent, const std::string &name, bool dir) {
    const uint64_t ino = next_ino_++;
    Node n;
    n.dir = dir;
    n.parent = parent;
    clock_gettime(CLOCK_REALTIME, &n.mtime);
    nodes_[ino] = n;
    nodes_[parent].entries[name] = ino;
    touch(parent);
    return ino;
}

// dir must exist, since the index operator would otherwise add an empty node for it.
void FakeKernelTree::touch(uint64_t dir) { clock_gettime(CLOCK_REALTIME, &nodes_[dir].mtime); }

bool FakeKernelTree::mkdir(const std::string &path) {
    Lookup l;
    if (!resolve(path, l)) return false;
    if (l.ino != 0) {
        errno = EEXIST;
        return false;
    }
    make(l.parent, l.name, true);
    notify(l.parent, IN_CREATE | IN_ISDIR, l.name);
    return true;
}

bool FakeKernelTree::rmdir(const std::string &path) {
    Lookup l;
    // For a missing name, resolve has already set ENOENT.
    if (!resolve(path, l) || l.ino == 0) return false;
    const Node &n = nodes_.at(l.ino);
    if (!n.dir || l.ino == root_ino) {
        errno = n.dir ? EBUSY : ENOTDIR;
        return false;
    }
    if (!n.entries.empty()) {
        errno = ENOTEMPTY;
        return false;
    }
    nodes_[l.parent].entries.erase(l.name);
    touch(l.parent);
    // Runs before the parent is told, so a watch on the directory gets IN_DELETE_SELF and
    // IN_IGNORED ahead of the parent's IN_DELETE. It also erases the node, so n must not be used
    // after it.
    gone(l.ino);
    notify(l.parent, IN_DELETE | IN_ISDIR, l.name);
    return true;
}

// Leaves the file as if still open: IN_CLOSE_WRITE comes with a later call of close. No open state
// is kept, so the test itself must call create, write and close in a sensible order.
bool FakeKernelTree::create(const std::string &path) {
    Lookup l;
    if (!resolve(path, l)) return false;
    if (l.ino != 0) {
        errno = EEXIST;
        return false;
    }
    make(l.parent, l.name, false);
    notify(l.parent, IN_CREATE, l.name);
    notify(l.parent, IN_OPEN, l.name);
    return true;
}

// No content is stored and the node does not change; the parent's watchers get a record and
// nothing more.
bool FakeKernelTree::write(const std::string &path) {
    Lookup l;
    if (!resolve(path, l) || l.ino == 0) return false;
    notify(l.parent, IN_MODIFY, l.name);
    return true;
}

bool FakeKernelTree::close(const std::string &path) {
    Lookup l;
    if (!resolve(path, l) || l.ino == 0) return false;
    notify(l.parent, IN_CLOSE_WRITE, l.name);
    return true;
}

// One whole open, write and close of an existing file, in three records.
bool FakeKernelTree::append(const std::string &path) {
    Lookup l;
    if (!resolve(path, l) || l.ino == 0) return false;
    if (nodes_.at(l.ino).dir) {
        errno = EISDIR;
        return false;
    }
    notify(l.parent, IN_OPEN, l.name);
    notify(l.parent, IN_MODIFY, l.name);
    notify(l.parent, IN_CLOSE_WRITE, l.name);
    return true;
}

bool FakeKernelTree::unlink(const std::string &path) {
    Lookup l;
    if (!resolve(path, l) || l.ino == 0) return false;
    if (nodes_.at(l.ino).dir) {
        errno = EISDIR;
        return false;
    }
    nodes_[l.parent].entries.erase(l.name);
    nodes_.erase(l.ino);
    touch(l.parent);
    notify(l.parent, IN_DELETE, l.name);
    return true;
}

// rename(2)'s checks, then fsnotify_move's order of records.
bool FakeKernelTree::rename(const std::string &from, const std::string &to) {
    Lookup a, b;
    // The source must exist, while the target may be missing, as long as its parent directory is
    // there.
    if (!resolve(from, a) || a.ino == 0 || !resolve(to, b)) return false;
    if (a.ino == root_ino || b.ino == root_ino) {
        errno = EBUSY;
        return false;
    }
    if (a.ino == b.ino) return true;  // the same file: nothing happens
    const bool dir = nodes_.at(a.ino).dir;
    if (dir && within(b.parent, a.ino)) {
        errno = EINVAL;
        return false;
    }
    // An existing target is replaced only by its own kind, and a directory only when it is empty.
    if (b.ino != 0) {
        const Node &target = nodes_.at(b.ino);
        if (dir != target.dir) {
            errno = dir ? ENOTDIR : EISDIR;
            return false;
        }
        if (target.dir && !target.entries.empty()) {
            errno = ENOTEMPTY;
            return false;
        }
    }
    nodes_[a.parent].entries.erase(a.name);
    // Overwriting the entry unlinks a replaced target, but its node and watches stay until gone is
    // called at the end.
    nodes_[b.parent].entries[b.name] = a.ino;
    nodes_[a.ino].parent = b.parent;
    touch(a.parent);
    touch(b.parent);
    const uint32_t isdir = dir ? IN_ISDIR : 0;
    // Both halves carry the same cookie, by which a reader pairs them even when they arrive on
    // different watches.
    const uint32_t cookie = next_cookie_++;
    notify(a.parent, IN_MOVED_FROM | isdir, a.name, cookie);
    notify(b.parent, IN_MOVED_TO | isdir, b.name, cookie);
    // The replaced directory loses its last link before the moved one is
    // told of its move.
    if (b.ino != 0 && dir) notify(b.ino, IN_ATTRIB | IN_ISDIR);
    if (dir) notify(a.ino, IN_MOVE_SELF);
    // Comes last because it drops the watch that the IN_ATTRIB record above needs.
    if (b.ino != 0) gone(b.ino);
    return true;
}

bool FakeKernelTree::exists(const std::string &path) const {
    Lookup l;
    return resolve(path, l) && l.ino != 0;
}

uint64_t FakeKernelTree::inode(const std::string &path) const {
    Lookup l;
    return resolve(path, l) ? l.ino : 0;
}

// Counts path itself too: /a holding /a/b, which holds /a/b/c, gives 3. A missing path or a file
// gives 0.
size_t FakeKernelTree::directories(const std::string &path) const {
    const uint64_t top = inode(path);
    if (top == 0 || !nodes_.at(top).dir) return 0;
    size_t n = 0;
    std::vector<uint64_t> todo{top};
    while (!todo.empty()) {
        const uint64_t at = todo.back();
        todo.pop_back();
        ++n;
        for (const auto &[name, ino] : nodes_.at(at).entries)
            if (nodes_.at(ino).dir) todo.push_back(ino);
    }
    return n;
}

// Ends each instance's watch on a node that has lost its name, then erases the node. The records
// are queued before the watch is erased, and wd is copied out for them.
void FakeKernelTree::gone(uint64_t ino) {
    for (auto &[fd, in] : instances_) {
        const auto it = in->wd_of.find(ino);
        if (it == in->wd_of.end()) continue;
        const int wd = it->second;
        queue_on(*in, Record{wd, IN_DELETE_SELF, 0, {}});
        queue_on(*in, Record{wd, IN_IGNORED, 0, {}});
        in->watches.erase(wd);
        in->wd_of.erase(it);
    }
    if (!nodes_.at(ino).dir || nodes_.at(ino).entries.empty()) nodes_.erase(ino);
}

void FakeKernelTree::notify(uint64_t ino, uint32_t mask, const std::string &name, uint32_t cookie) {
    for (auto &[fd, in] : instances_) {
        const auto it = in->wd_of.find(ino);
        if (it == in->wd_of.end()) continue;
        const uint32_t wanted = in->watches.at(it->second).second;
        // IN_ISDIR only describes the event, so it does not count as a match, though the record
        // still carries it.
        if ((mask & ~IN_ISDIR & wanted) == 0) continue;
        queue_on(*in, Record{it->second, mask, cookie, name});
    }
}

void FakeKernelTree::queue_on(Instance &in, Record r) {
    // Holding comes before the limit and the merge, so a held record takes no room in the queue
    // and meets both on release.
    if (&in == instance(last_fd_)) {
        for (Held &h : holds_) {
            if (h.count == 0 || (r.mask & h.bits) == 0) continue;
            --h.count;
            held_.emplace_back(last_fd_, std::move(r));
            return;
        }
    }
    // With a limit of 3, the fourth record becomes one IN_Q_OVERFLOW entry and later ones vanish
    // until a read makes room.
    if (in.queue.size() >= in.max_queued) {
        if (in.queue.empty() || in.queue.back().mask != IN_Q_OVERFLOW)
            in.queue.push_back(Record{-1, IN_Q_OVERFLOW, 0, {}});
        return;
    }
    // inotify_merge: one equal to the last queued adds nothing.
    if (!in.queue.empty() && in.queue.back() == r) return;
    in.queue.push_back(std::move(r));
}

// Holds add up: each takes its next count matching records, and the first with any left wins.
// After hold(IN_CREATE, 2) the third creation is queued as usual.
void FakeKernelTree::hold(uint32_t bits, int count) { holds_.push_back(Held{bits, count}); }

void FakeKernelTree::release() {
    // The holds go first, or queue_on would hold the same records again. Released records join the
    // end of the queue, behind those that came meanwhile.
    holds_.clear();
    std::vector<std::pair<int, Record>> held;
    held.swap(held_);
    for (auto &[fd, r] : held)
        if (Instance *in = instance(fd)) queue_on(*in, std::move(r));
}

void FakeKernelTree::limit_queue(size_t max) {
    // Needs an instance to exist already; records queued beyond the new limit stay.
    if (Instance *in = instance(last_fd_)) in->max_queued = max;
}

const std::deque<FakeKernelTree::Record> &FakeKernelTree::queue() const {
    static const std::deque<Record> empty;
    const auto it = instances_.find(last_fd_);
    return it == instances_.end() ? empty : it->second->queue;
}

size_t FakeKernelTree::watches() const {
    const auto it = instances_.find(last_fd_);
    return it == instances_.end() ? 0 : it->second->watches.size();
}

// Write path as path_of does, absolute and without doubled or trailing slashes, or the hook is not
// found. A second hook for the same path replaces the first.
void FakeKernelTree::on_listed(const std::string &path, std::function<void()> f) {
    on_listed_[path] = std::move(f);
}

void FakeKernelTree::amid_listing(const std::string &path, std::function<void()> f) {
    amid_listing_[path] = std::move(f);
}

FakeKernelTree::Instance *FakeKernelTree::instance(int fd) {
    const auto it = instances_.find(fd);
    return it == instances_.end() ? nullptr : it->second.get();
}

// A real descriptor, so that the stream owns and closes it as it would an
// instance's. Its number comes again only once it is closed: an instance
// found under it then is one whose owner let it go.
int FakeKernelTree::init() {
    const int fd = eventfd(0, EFD_CLOEXEC);
    if (fd < 0) return -1;
    // Records held for a former instance under this number would otherwise be released into the
    // new one.
    std::erase_if(held_, [fd](const auto &h) { return h.first == fd; });
    instances_[fd] = std::make_unique<Instance>();
    last_fd_ = fd;
    return fd;
}

int FakeKernelTree::add_watch(int fd, const std::string &path, uint32_t mask, bool) {
    Instance *in = instance(fd);
    if (in == nullptr) {
        errno = EBADF;
        return -1;
    }
    Lookup l;
    if (!resolve(path, l) || l.ino == 0) return -1;
    if ((mask & IN_ONLYDIR) && !nodes_.at(l.ino).dir) {
        errno = ENOTDIR;
        return -1;
    }
    const uint32_t events = mask & IN_ALL_EVENTS;
    // Watches belong to the node, not the path: adding one again, even under a new name after a
    // rename, returns the same wd and replaces its mask.
    const auto it = in->wd_of.find(l.ino);
    if (it != in->wd_of.end()) {
        in->watches[it->second].second = events;
        return it->second;
    }
    // Numbers are not reused within an instance, so a late record of a removed watch cannot pass
    // for one of a newer watch.
    const int wd = in->next_wd++;
    in->watches[wd] = {l.ino, events};
    in->wd_of[l.ino] = wd;
    return wd;
}

int FakeKernelTree::rm_watch(int fd, int wd) {
    Instance *in = instance(fd);
    if (in == nullptr || in->watches.count(wd) == 0) {
        errno = EINVAL;
        return -1;
    }
    // Must come before the erase below, which drops the node number it looks up. Records already
    // queued for wd remain, ahead of IN_IGNORED.
    in->wd_of.erase(in->watches.at(wd).first);
    in->watches.erase(wd);
    queue_on(*in, Record{wd, IN_IGNORED, 0, {}});
    return 0;
}

size_t FakeKernelTree::queued(int fd) {
    const Instance *in = instance(fd);
    size_t n = 0;
    if (in != nullptr)
        for (const Record &r : in->queue) n += record_size(r);
    return n;
}

ssize_t FakeKernelTree::read(int fd, char *buf, size_t size) {
    Instance *in = instance(fd);
    if (in == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (in->queue.empty()) {
        errno = EAGAIN;  // the kernel would block: a test reads only what is queued
        return -1;
    }
    size_t at = 0;
    // Takes whole records only: with 40 bytes of room and two records of 32, the first is copied
    // and the second stays queued.
    while (!in->queue.empty() && record_size(in->queue.front()) <= size - at) {
        const Record &r = in->queue.front();
        inotify_event header{};
        header.wd = r.wd;
        header.mask = r.mask;
        header.cookie = r.cookie;
        header.len = static_cast<uint32_t>(record_size(r) - sizeof header);
        // Zeroing the whole record supplies the NUL and the padding after the name, which len
        // counts.
        memset(buf + at, 0, record_size(r));
        memcpy(buf + at, &header, sizeof header);
        memcpy(buf + at + sizeof header, r.name.data(), r.name.size());
        at += record_size(r);
        in->queue.pop_front();
    }
    if (at == 0) {
        errno = EINVAL;  // not even one record fits
        return -1;
    }
    return static_cast<ssize_t>(at);
}

// A real descriptor, as the system's would be, which the monitor closes; its
// number names the directory until open_dir hands it out again.
int FakeKernelTree::open_dir(int at, const std::string &name) {
    Lookup l;
    if (!resolve_at(at, name, l) || l.ino == 0) return -1;
    if (!nodes_.at(l.ino).dir) {
        errno = ENOTDIR;
        return -1;
    }
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Stores the number, not the path, so the descriptor follows the directory through renames.
    if (fd >= 0) open_dirs_[fd] = l.ino;
    return fd;
}

bool FakeKernelTree::list_dir(int fd, std::vector<DirEntry> &out, bool dirs_only) {
    out.clear();
    const auto open = open_dirs_.find(fd);
    if (open == open_dirs_.end()) {
        errno = EBADF;
        return false;
    }
    const uint64_t ino = open->second;
    if (nodes_.count(ino) == 0) return true;  // removed: it lists empty
    // Taken before any hook runs, so both hooks are found under this path even if the first one
    // moves the directory.
    const std::string path = path_of(ino);
    for (const auto &[name, child] : nodes_.at(ino).entries) {
        const bool is_dir = nodes_.at(child).dir;
        if (is_dir || !dirs_only) out.push_back(DirEntry{name, is_dir});
    }
    const bool has_parent = ino != root_ino;
    Lookup l{ino, nodes_.at(ino).parent, path.substr(path.rfind('/') + 1)};
    // When just one of the directory and its parent is watched, the two equal IN_ACCESS records
    // are neighbours and merge into one; with both watched by one instance they alternate and all
    // four stay.
    for (const uint32_t mask : {IN_OPEN, IN_ACCESS, IN_ACCESS, IN_CLOSE_NOWRITE}) {
        if (mask == IN_CLOSE_NOWRITE) run_hook(amid_listing_, path);
        // The close goes to the parent the directory has by then, under its
        // name there (__fsnotify_parent at the close); removed meanwhile, to
        // the parent it had, under the name it had.
        if (mask == IN_CLOSE_NOWRITE && has_parent && nodes_.count(l.ino) != 0) {
            const uint64_t up = nodes_.at(l.ino).parent;
            for (const auto &[entry, child] : nodes_.at(up).entries)
                if (child == l.ino) l = Lookup{l.ino, up, entry};
        }
        if (has_parent) notify(l.parent, mask | IN_ISDIR, l.name);
        notify(l.ino, mask | IN_ISDIR);
    }
    // The entries were collected at the top, so what either hook changes is not in out.
    run_hook(on_listed_, path);
    return true;
}

void FakeKernelTree::run_hook(std::map<std::string, std::function<void()>> &hooks, const std::string &path) {
    const auto hook = hooks.find(path);
    if (hook == hooks.end()) return;
    // Moved out and erased before the call, so the hook runs once and may itself set another for
    // the same path.
    const std::function<void()> f = std::move(hook->second);
    hooks.erase(hook);
    f();
}

int FakeKernelTree::stat(const std::string &path, struct stat &st) {
    Lookup l;
    if (!resolve(path, l) || l.ino == 0) return -1;
    fill_stat(l.ino, st);
    return 0;
}

int FakeKernelTree::stat_at(int dir, const std::string &name, struct stat &st) {
    Lookup l;
    if (!resolve_at(dir, name, l) || l.ino == 0) return -1;
    fill_stat(l.ino, st);
    // st is already filled, so the caller gets the state from before whatever the hook changes.
    // Plain stat runs no hook.
    run_hook(on_asked_, path_of(l.ino));
    return 0;
}

bool FakeKernelTree::counts_subdirs(int, dev_t &dev) {
    dev = 0;  // as fill_stat says
    return true;
}

void FakeKernelTree::on_asked(const std::string &path, std::function<void()> f) {
    on_asked_[path] = std::move(f);
}

void FakeKernelTree::set_mtime(const std::string &path, timespec t) {
    Lookup l;
    // A missing path is ignored. A later change to a directory's entries overwrites the time set
    // here.
    if (resolve(path, l) && l.ino != 0) nodes_.at(l.ino).mtime = t;
}

void FakeKernelTree::fill_stat(uint64_t ino, struct stat &st) const {
    const Node &n = nodes_.at(ino);
    st = {};
    st.st_ino = ino;
    st.st_mode = n.dir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    st.st_nlink = 1;
    if (n.dir) {
        // Two links plus one for each subdirectory: 3 subdirectories and 5 files give 5. This is
        // what counts_subdirs promises.
        st.st_nlink = 2;
        for (const auto &[name, child] : n.entries) st.st_nlink += nodes_.at(child).dir ? 1 : 0;
    }
    st.st_mtim = n.mtime;
}

}  // namespace tst
