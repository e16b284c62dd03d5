/*
 * Turns an inotify event into a Notification in one pass: translate copies the raw fields, lets
 * classify_mask set type, reported and notice from the mask, then builds two paths with the
 * registry's help. The whole path, full, stays empty when the event concerns a watched directory
 * itself; file is what the report shows. kind_of_mask and notice_text are plain mappings that keep
 * no state.
 */
#include "backend/inotify/translator.h"

#include "backend/inotify/notification_stream.h"
#include "common/path.h"

int classify_mask(uint32_t m, bool &reported, Notice &notice) {
    reported = true;
    notice = Notice::none;
    const bool dir = (m & IN_ISDIR) != 0;
    if (m & IN_ACCESS) {
        reported = !dir;  // listing a directory
        return dir ? FSE_INVALID : FSE_STAT_CHANGED;
    }
    // Tested before IN_ATTRIB, so a mask holding both bits gives FSE_CONTENT_MODIFIED.
    if (m & IN_MODIFY) return FSE_CONTENT_MODIFIED;
    if (m & IN_ATTRIB) return FSE_STAT_CHANGED;
    if (m & IN_OPEN) {
        reported = !dir;
        return dir ? FSE_INVALID : FSE_OPEN;
    }
    if (m & IN_CREATE) return dir ? FSE_CREATE_DIR : FSE_CREATE_FILE;
    if (m & (IN_DELETE | IN_DELETE_SELF)) return FSE_DELETE;
    if (m & (IN_MOVE_SELF | IN_MOVED_FROM | IN_MOVED_TO)) return FSE_RENAME;
    if (m & IN_CLOSE_NOWRITE) return FSE_CLOSE;
    if (m & IN_CLOSE_WRITE) return FSE_CLOSE_WRITABLE;
    if (m & IN_IGNORED) {
        notice = Notice::watch_removed;
        return FSE_UNKNOWN;
    }
    if (m & IN_UNMOUNT) {
        notice = Notice::unmounted;
        return FSE_CLOSE_WRITABLE;
    }
    // An equality, not a bit test: IN_Q_OVERFLOW together with another leftover bit is told as
    // unknown.
    notice = m == IN_Q_OVERFLOW ? Notice::overflow : Notice::unknown;
    return FSE_INVALID;
}

// The kind's bits are the kernel's own, IN_ISDIR's place aside.
static_assert(FSK_ACCESS == IN_ACCESS && FSK_MODIFY == IN_MODIFY && FSK_ATTRIB == IN_ATTRIB &&
              FSK_CLOSE_WRITE == IN_CLOSE_WRITE && FSK_CLOSE_NOWRITE == IN_CLOSE_NOWRITE &&
              FSK_OPEN == IN_OPEN && FSK_MOVED_FROM == IN_MOVED_FROM && FSK_MOVED_TO == IN_MOVED_TO &&
              FSK_CREATE == IN_CREATE && FSK_DELETE == IN_DELETE && FSK_DELETE_SELF == IN_DELETE_SELF &&
              FSK_MOVE_SELF == IN_MOVE_SELF && FSK_UNMOUNT == IN_UNMOUNT);

uint32_t kind_of_mask(uint32_t m) {
    constexpr uint32_t events = IN_ALL_EVENTS | IN_UNMOUNT;
    // IN_IGNORED and IN_Q_OVERFLOW lie outside events, so a mask of either alone gives 0.
    return (m & events) | ((m & IN_ISDIR) != 0 ? static_cast<uint32_t>(FSK_ISDIR) : 0U);
}

void translate(const inotify_event *ie, const WatchRegistry &reg, bool rooted, Notification &out,
               int file_wd) {
    out.wd = ie->wd;
    out.mask = ie->mask;
    out.cookie = ie->cookie;
    out.name = notification_name(ie);
    out.dir_node = reg.node_of(ie->wd);
    out.type = classify_mask(ie->mask, out.reported, out.notice);
    // append_path adds to what is there, and out still holds the previous notification's path.
    out.full.clear();
    out.place_unknown = false;
    // Once the file's watch has left the registry, its events fall through to the fd(N) form
    // below.
    if (ie->len == 0 && ie->wd == file_wd && out.dir_node != WatchRegistry::none) {
        reg.append_path(out.dir_node, out.full);
        out.file = rooted ? out.full : std::string(path::base_name(out.full));
        return;
    }
    if (ie->len == 0) {
        // About the watched directory itself: shown by its watch number.
        out.file = "fd(" + std::to_string(ie->wd) + ")";
        return;
    }
    if (out.dir_node != WatchRegistry::none) reg.append_path(out.dir_node, out.full);
    path::push(out.full, out.name);
    // Keeps named() true for an event that carried a name field, though file is left empty.
    if (out.full.empty()) out.full.push_back('/');  // a name of padding only, in no registered directory
    if (out.name.empty())
        out.file.clear();
    else if (rooted)
        out.file = out.full;
    else
        out.file.assign(out.name);
}

const char *notice_text(Notice notice) {
    switch (notice) {
        case Notice::watch_removed: return "Warning: ignored event\n";
        case Notice::unmounted: return "Warning: filesystem was unmounted\n";
        case Notice::none:
        case Notice::overflow:
        case Notice::unknown: break;
    }
    // Overflow and unknown get null as well as none, so test the result before printing it.
    return nullptr;
}
