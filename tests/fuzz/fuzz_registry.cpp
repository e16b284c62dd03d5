// Fuzzing the watch registry, alone and under the monitor's handling of
// notifications: the input is a program of operations on a registry filled
// with a small tree (adds with watch numbers that come again, moves, removals,
// invalidations, new watch numbers) mixed with hand-made inotify records that
// InotifyMonitor::handle takes as the kernel's. After every step the registry
// must still be a tree whose links agree, with one live node per watch
// number; handle must return (libFuzzer's -timeout catches one that does
// not).
//
// The tree is an in-memory one (support/fake_kernel_tree.h), watched through
// the monitor's own start-up walk: the input also changes that tree behind
// the monitor's back (directories made, moved within it, out of it and back,
// removed) and has the monitor read what it queued, so that its walks find
// directories whose watches are registered already, under another parent:
// adoption. The fuzzer touches nothing outside itself.
#include <sys/inotify.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "backend/inotify/inotify_monitor.h"
#include "backend/inotify/watch_registry.h"
#include "fake_kernel_tree.h"

namespace {

constexpr const char *root = "/trawlet-fuzz";
constexpr const char *outside = "/trawlet-fuzz-out";
constexpr int none = WatchRegistry::none;

// The input, read a byte at a time; zeros once it runs out.
class Input {
public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    // A watch number from -1 to 6: few, so that they come again.
    int wd() { return byte() % 8 - 1; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

const char *const names[] = {"a", "b", "c", "d", "e"};

// The masks handle acts on, alone or with IN_ISDIR; others are made from raw
// bits.
const uint32_t masks[] = {
    IN_CREATE,    IN_DELETE,        IN_MOVED_FROM, IN_MOVED_TO, IN_IGNORED, IN_DELETE_SELF,
    IN_MOVE_SELF, IN_CLOSE_NOWRITE, IN_ATTRIB,     IN_MODIFY,   IN_OPEN,    IN_UNMOUNT,
};

void fail(const std::string &what, const char *step) {
    fprintf(stderr, "registry broken after %s: %s\n", step, what.c_str());
    abort();
}

void check(const WatchRegistry &reg, const char *step) {
    const std::string wrong = reg.check();
    if (!wrong.empty()) fail(wrong, step);
}

// The sink: reads what it is handed, as the report would.
bool sink(FileMonitor *, FileMonitorEvent *ev) {
    volatile size_t n = strlen(ev->file);
    if (ev->newfile != nullptr) n = n + strlen(ev->newfile);
    if (ev->proc != nullptr) n = n + strlen(ev->proc);
    (void)n;
    return true;
}

class Program {
public:
    Program(InotifyMonitor &mon, tst::FakeKernelTree &tree, Input &in)
        : mon_(mon), tree_(tree), reg_(mon.registry()), in_(in) {
        fm_.root = root;
        for (const char *d : {"", "/a", "/b", "/a/c", "/a/d"}) tree_.mkdir(std::string(root) + d);
        tree_.mkdir(outside);
        mon_.stream().open();
        mon_.watch_tree(root);
        reg_.for_each_node([&](int n) {
            if (static_cast<size_t>(n) >= slots_) slots_ = static_cast<size_t>(n) + 1;
        });
    }

    void step() {
        // The pairer holds the node of a moved-from until the next
        // notification, and nothing else changes the registry meanwhile:
        // while one waits, the next step is a notification, or a read of
        // what the kernel queued.
        const int chosen = in_.byte() % 8;
        const int op = mon_.has_pending() && chosen != 6 ? 7 : chosen;
        switch (op) {
            case 0: add(in_.wd(), node(), names[in_.byte() % 5]); return check(reg_, "add");
            case 1: return move();
            case 2: return remove();
            case 3: reg_.invalidate(in_.wd()); return check(reg_, "invalidate");
            case 4: return set_wd();
            case 5: return change_tree();
            case 6: return read_queued();
            default: return notification();
        }
    }

    void finish() {
        mon_.flush_pending(&fm_, sink);
        check(reg_, "the last flush");
    }

private:
    int add(int wd, int parent, std::string_view name) {
        // A root of its own lies beneath the one that does not exist.
        const std::string top = std::string(root) + (name.empty() ? "" : "/") + std::string(name);
        const int n = reg_.add(wd, parent, parent == none ? std::string_view(top) : name);
        if (static_cast<size_t>(n) >= slots_) slots_ = static_cast<size_t>(n) + 1;
        return n;
    }

    // A live node, by its index or by its watch, or none.
    int node() {
        const uint8_t b = in_.byte();
        const int n = b & 1 ? reg_.node_of(b / 2 % 8 - 1) : static_cast<int>(b / 2 % (slots_ + 1));
        return reg_.live(n) ? n : none;
    }

    void move() {
        const int n = node(), to = node();
        if (n == none || to == none) return;
        const bool beneath = reg_.within(to, n);
        if (reg_.move(n, to, names[in_.byte() % 5]) == beneath)
            fail("a move beneath itself went ahead", "move");
        check(reg_, "move");
    }

    void remove() {
        const int n = node();
        if (n == none) return;
        reg_.remove_subtree(n, [](int) {});
        check(reg_, "remove_subtree");
    }

    void set_wd() {
        const int n = node();
        if (n == none) return;
        const int wd = in_.wd();
        reg_.set_wd(n, wd);
        if (wd >= 0 && reg_.node_of(wd) != n) fail("the new registration is not the one found", "set_wd");
        check(reg_, "set_wd");
    }

    // A directory path of the tree, or outside it: a few levels of the few
    // names.
    std::string dir_path() {
        const uint8_t b = in_.byte();
        std::string p = b & 0x80 ? outside : root;
        for (int depth = b & 3; depth >= 0; --depth) p += std::string("/") + names[in_.byte() % 5];
        return p;
    }

    // The tree changes while the monitor is behind: it hears of it only by
    // reading what the kernel queued.
    void change_tree() {
        const uint8_t how = in_.byte() % 3;
        const std::string a = dir_path();
        if (how == 0) tree_.mkdir(a);
        if (how == 1) tree_.rmdir(a);
        if (how == 2) tree_.rename(a, dir_path());
    }

    void read_queued() {
        if (mon_.has_backlog() || mon_.stream().queued() != 0)
            mon_.read_batch(&fm_, sink);
        else
            mon_.catch_up(&fm_, sink);
        check(reg_, "read_batch");
    }

    // One record, laid out as the kernel lays it out: header, then the name
    // padded with zeros.
    void notification() {
        const uint8_t how = in_.byte();
        uint32_t mask = how & 0x80 ? (static_cast<uint32_t>(in_.byte()) << 4 | in_.byte()) & 0xFFF
                                   : masks[in_.byte() % std::size(masks)];
        if (how & 0x40) mask |= IN_ISDIR;
        std::string name;
        if (how & 0x20) {
            const size_t len = in_.byte() % 12;
            for (size_t i = 0; i < len; ++i) name += static_cast<char>(in_.byte());
        } else if (how & 0x10) {
            name = names[in_.byte() % 5];
        }
        record_.assign(sizeof(inotify_event) + (name.empty() ? 0 : (name.size() / 16 + 1) * 16), 0);
        inotify_event header{};
        header.wd = in_.wd();
        header.mask = mask;
        header.cookie = in_.byte() % 3;
        header.len = static_cast<uint32_t>(record_.size() - sizeof header);
        memcpy(record_.data(), &header, sizeof header);
        memcpy(record_.data() + sizeof header, name.data(), name.size());
        fm_.root = how & 0x08 ? nullptr : root;
        mon_.handle(&fm_, reinterpret_cast<const inotify_event *>(record_.data()), sink, position_);
        position_ += record_.size();
        check(reg_, "handle");
    }

    InotifyMonitor &mon_;
    tst::FakeKernelTree &tree_;
    WatchRegistry &reg_;
    Input &in_;
    FileMonitor fm_{};
    size_t slots_ = 0;  // node indices handed out so far
    uint64_t position_ = 0;
    std::vector<char> record_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The monitor is big; one serves every input, emptied in between. The
    // tree is made first: the monitor's stream asks it for its instances.
    static tst::FakeKernelTree *tree = new tst::FakeKernelTree;
    static InotifyMonitor *mon = new InotifyMonitor;
    mon->reset();
    tree->clear();
    Input in(data, size);
    Program program(*mon, *tree, in);
    for (int steps = 0; !in.done() && steps < 512; ++steps) program.step();
    program.finish();
    mon->reset();
    return 0;
}
