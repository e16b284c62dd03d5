// What one pass of the monitor reports, in order, kept until it is delivered.
//
// The monitor's steps put events here as they find them; once the pass is
// over (a notification and everything it released, or a catch-up), the
// events go to the sink, in the order they were put, from deliver alone. An
// event's texts are copied when it is put: what they pointed into (a
// notification, a held rename) may be gone by then. The storage is kept from
// pass to pass, so a pass allocates only while it grows.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "trawlet.h"

class EventOutbox {
public:
    void put(const FileMonitorEvent &ev) {
        if (used_ == items_.size()) items_.emplace_back();
        Item &it = items_[used_++];
        it.ev = ev;
        keep(it.file, ev.file);
        keep(it.newfile, ev.newfile);
        keep(it.full_file, ev.full_file);
        keep(it.full_newfile, ev.full_newfile);
        keep(it.proc, ev.proc);
        keep(it.event, ev.event);
    }
    bool empty() const { return used_ == 0; }

    // Hands each event to sink(ev), in order, and empties the outbox. The
    // sink puts nothing here (its texts point into the outbox).
    template <typename Sink>
    void deliver(Sink &&sink) {
        for (size_t i = 0; i < used_; ++i) {
            Item &it = items_[i];
            FileMonitorEvent ev = it.ev;
            ev.file = text(it.file, it.ev.file);
            ev.newfile = text(it.newfile, it.ev.newfile);
            ev.full_file = text(it.full_file, it.ev.full_file);
            ev.full_newfile = text(it.full_newfile, it.ev.full_newfile);
            ev.proc = text(it.proc, it.ev.proc);
            ev.event = text(it.event, it.ev.event);
            sink(ev);
        }
        used_ = 0;
    }
    void clear() { used_ = 0; }

private:
    struct Item {
        FileMonitorEvent ev{};  // its texts only say which were given
        std::string file, newfile, full_file, full_newfile, proc, event;
    };
    static void keep(std::string &to, const char *from) {
        if (from != nullptr) to.assign(from);
    }
    static const char *text(const std::string &kept, const char *given) {
        return given != nullptr ? kept.c_str() : nullptr;
    }

    std::vector<Item> items_;
    size_t used_ = 0;
};
