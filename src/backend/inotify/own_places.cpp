#include "backend/inotify/own_places.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "escape.h"
#include "own_output.h"

void OwnPlaces::sync() {
    std::vector<Own> now;
    std::vector<uint64_t> unseen;  // closed before a notification came: nothing to know them by
    for (const OwnOutputs::File &f : outputs_.files()) {
        const auto known =
            std::find_if(own_.begin(), own_.end(), [&f](const Own &o) { return o.id == f.id; });
        Own o;
        if (known != own_.end()) {
            o = std::move(*known);
        } else if (!f.fd) {
            unseen.push_back(f.id);
            continue;
        } else {
            o.id = f.id;
            Place at;
            const bool found = world_.locate(f.fd.get(), at);
            // A file a reopen made is placed by its creation, which may still
            // be queued behind what happened at its name before.
            o.awaiting = started_ && f.created && found;
            (o.awaiting ? o.awaited : o.place) = std::move(at);
            if (!found) o.place = {};
        }
        o.fd = f.fd.get();
        if (!f.fd && o.closed_at == UINT64_MAX) o.closed_at = world_.horizon();
        now.push_back(std::move(o));
    }
    own_ = std::move(now);
    for (const uint64_t id : unseen) outputs_.forget(id);
    version_ = outputs_.version();
    started_ = true;
}

void OwnPlaces::forget_closed(uint64_t position) {
    bool forgot = false;
    for (const Own &o : own_) {
        if (o.closed_at > position) continue;
        outputs_.forget(o.id);
        forgot = true;
    }
    if (!forgot) return;
    std::erase_if(own_, [position](const Own &o) { return o.closed_at <= position; });
    version_ = outputs_.version();
}

bool OwnPlaces::claims(const inotify_event &ie, std::string_view name, uint64_t position) {
    if (outputs_.version() != version_) sync();
    if (own_.empty()) return false;
    forget_closed(position);
    bool claimed = false;
    for (Own &o : own_) {
        if (o.awaiting && (ie.mask & IN_CREATE) && ie.wd == o.awaited.wd && name == o.awaited.name) {
            o.place = std::move(o.awaited);
            o.awaited = {};
            o.awaiting = false;
            claimed = true;
        } else if (o.leaving != 0 && (ie.mask & IN_MOVED_TO) && ie.cookie == o.leaving) {
            o.place = Place{ie.wd, std::string(name)};
            o.leaving = 0;
            claimed = true;
        } else if (o.place.wd >= 0 && ie.wd == o.place.wd && !name.empty() && name == o.place.name) {
            claimed = at_place(o, ie) || claimed;
        }
    }
    return claimed;
}

bool OwnPlaces::at_place(Own &o, const inotify_event &ie) {
    if (o.unlinked) return at_unlinked(o, ie);
    if (ie.mask & IN_MOVED_FROM) {
        o.leaving = ie.cookie;
        o.place = {};
        outputs_.suspect_deletion();
        return true;
    }
    if (ie.mask & (IN_DELETE | IN_MOVED_TO)) {
        // Its name is gone: what comes there from now on is its own under
        // its last name, unless another file was moved onto it.
        o.unlinked = true;
        o.occupied = (ie.mask & IN_MOVED_TO) != 0;
        outputs_.suspect_deletion();
        return !o.occupied;
    }
    return true;
}

// At the last name of an unlinked own file: the arrival and the leaving of
// another file under that name are the other file's; anything else cannot be
// told apart.
bool OwnPlaces::at_unlinked(Own &o, const inotify_event &ie) {
    if (ie.mask & (IN_CREATE | IN_MOVED_TO)) {
        o.occupied = true;
        return false;
    }
    if (ie.mask & (IN_DELETE | IN_MOVED_FROM)) {
        if (!o.occupied) return true;
        o.occupied = false;
        return false;
    }
    if (o.occupied && !o.warned && o.fd >= 0) {
        o.warned = true;
        fprintf(stderr,
                "Warning: events of the file named %s are not reported while a deleted file the monitor "
                "writes to had that name\n",
                escaped(o.place.name).c_str());
    }
    return true;
}

void OwnPlaces::caught_up(uint64_t horizon) {
    if (outputs_.version() != version_) sync();
    forget_closed(horizon);
}

void OwnPlaces::relocate() {
    if (outputs_.version() != version_) sync();
    for (const Own &o : own_)
        if (o.fd < 0) outputs_.forget(o.id);
    std::erase_if(own_, [](const Own &o) { return o.fd < 0; });
    for (Own &o : own_) {
        const int fd = o.fd;
        const uint64_t id = o.id;
        o = Own{};
        o.id = id;
        o.fd = fd;
        if (!world_.locate(fd, o.place)) o.place = {};
    }
    version_ = outputs_.version();
}

void OwnPlaces::clear() {
    own_.clear();
    version_ = UINT64_MAX;
    started_ = false;
}
