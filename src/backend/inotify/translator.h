// From one kernel notification to what it says: its event type, the path of
// the entry it names and the path the report shows. Translation is a pure
// function of the notification and the registry: it touches nothing else,
// prints nothing and asks the system nothing. What follows from the result
// (a warning, attribution, pairing, watching) is the monitor's.
#pragma once

#include <sys/inotify.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "backend/inotify/watch_registry.h"
#include "trawlet.h"

// What the user is to be told of a notification, besides its report.
enum class Notice {
    none,
    watch_removed,  // the kernel removed a watch
    unmounted,      // the watched file system was unmounted
    overflow,       // the kernel's queue overflowed: notifications were lost
    unknown,        // a mask this monitor does not know
};

struct Notification {
    int wd = -1;
    uint32_t mask = 0;
    uint32_t cookie = 0;
    std::string_view name;               // the entry's name; empty for the watched directory itself
    int dir_node = WatchRegistry::none;  // the registry node of the watched directory
    int type = FSE_INVALID;
    bool reported = true;  // false for what is never reported (opening or listing a directory)
    Notice notice = Notice::none;
    std::string full;  // the entry's whole path, when the notification names one
    std::string file;  // the path the report shows
    // The path is the last one known: the directory may have been
    // elsewhere when the notification was queued. Set by the monitor.
    bool place_unknown = false;

    bool named() const { return !full.empty(); }
    bool is_dir() const { return (mask & IN_ISDIR) != 0; }
    bool moved_from() const { return (mask & IN_MOVED_FROM) && type == FSE_RENAME; }
    bool moved_to() const { return (mask & IN_MOVED_TO) && type == FSE_RENAME; }
};

// The event type of a mask: the first row of the classification that
// matches decides. reported is cleared for what is never reported.
int classify_mask(uint32_t mask, bool &reported, Notice &notice);

// The kernel's kind of a notification of mask (FileMonitorEvent::kind):
// its event bits and IN_ISDIR, as FSK_ bits.
uint32_t kind_of_mask(uint32_t mask);

// Translates ie into out, reusing out's storage. rooted: the report shows
// whole paths (a root was given) rather than entry names. file_wd: the watch
// of a file given as the root, whose notifications name no entry but are
// about that file; -1 for none.
void translate(const inotify_event *ie, const WatchRegistry &reg, bool rooted, Notification &out,
               int file_wd = -1);

// The line that tells the user of a notice, or null for none.
const char *notice_text(Notice notice);
