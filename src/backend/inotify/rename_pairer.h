// The halves of a rename. The kernel reports a rename within the watched tree
// as a moved-from and a moved-to that share a cookie (fsnotify_move), and
// inotify(7) says they are usually consecutive: nothing guarantees it.
// A moved-from is held until its moved-to, matched by cookie. What the
// monitor reads meanwhile is kept by the monitor and stepped after the
// rename, in stream order, until it has read everything the kernel had
// queued at the end of a batch or kept InotifyMonitor::max_between records:
// then the entry is told as moved out of the tree, and a moved-to that comes
// later with that cookie as moved in. A directory that may still be in the
// tree is detached rather than unwatched (docs/DESIGN.md, I2), so a split
// pair costs a pair of lines, not a blind directory.
#pragma once

#include <sys/inotify.h>

#include <cstdint>
#include <optional>
#include <string>

#include "backend/inotify/watch_registry.h"
#include "trawlet.h"

class RenamePairer {
public:
    // A moved-from waiting for its moved-to, with its texts owned.
    struct Held {
        uint32_t cookie = 0;
        std::string file;                // the old path as registered
        int node = WatchRegistry::none;  // the moved directory's registry node, or none
        FileMonitorEvent ev{};
        std::string proc;
        bool owed_walk = false;  // a walk of it as a new directory was owed where it was
        int wd = -1;             // the watch it was reported on, and its name there
        std::string name;
        uint64_t position = UINT64_MAX;  // the moved-from's, in the stream
        // The directory's path in the registry when its moved-from came
        // (file may give the path it had when it was queued): a walk that
        // found it elsewhere since moved it from there.
        std::string registered;
        // Where it left from, when not file: the place it had before a
        // directory it left went away, when that one was found again after
        // it left (detached, it is named so).
        std::string left_from;
        bool told = false;  // reported as moved out already
        // node is where a walk found it, ahead of this move: maybe ahead of
        // more moves than this one.
        bool adopted = false;
        // A directory's moved-from no adoption was found for, while
        // adoptions were not kept: a walk found it in the tree, most likely,
        // at a place not known here.
        bool unkept_adoption = false;

        // The event with its texts pointing into this record.
        FileMonitorEvent event() const {
            FileMonitorEvent e = ev;
            e.file = file.c_str();  // whole already
            e.newfile = nullptr;
            e.full_file = nullptr;  // pointed into the notification it came with
            e.full_newfile = nullptr;
            if (e.proc != nullptr) e.proc = proc.c_str();
            return e;
        }
    };

    // h.proc is taken from h.ev.
    void hold(Held h) {
        h.proc = h.ev.proc != nullptr ? h.ev.proc : "";
        held_ = std::move(h);
    }
    bool pending() const { return held_.has_value(); }
    // The held moved-from, or null.
    const Held *held() const { return held_ ? &*held_ : nullptr; }
    // True when ie is the moved-to of the held moved-from.
    bool completes(const inotify_event &ie) const {
        return held_ && (ie.mask & IN_MOVED_TO) && ie.cookie == held_->cookie;
    }
    // The held moved-from, when cookie is its.
    std::optional<Held> take_match(uint32_t cookie) {
        if (!held_ || held_->cookie != cookie) return std::nullopt;
        return take();
    }
    std::optional<Held> take() {
        std::optional<Held> h = std::move(held_);
        held_.reset();
        return h;
    }
    void reset() { held_.reset(); }

private:
    std::optional<Held> held_;
};
