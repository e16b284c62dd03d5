/*
 * Finds a directory's owner by the last key found, then the map, then the filesystem, and
 * remembers only what was read through the handle.
 */
#include "backend/fanotify/dir_owners.h"

#include <sys/stat.h>

bool DirOwners::get(std::string_view key, const std::string &path, const HandlePaths &handles, Owner &out) {
    if (last_ && !key.empty() && key == last_key_) {
        out = *last_;
        return true;
    }
    if (const auto it = owners_.find(key); it != owners_.end()) {
        out = it->second;
        last_key_.assign(key);
        last_ = out;
        return true;
    }
    struct stat st {};
    if (key.empty() || !handles.stat_live(key, st)) {
        if (lstat(path.c_str(), &st) != 0) return false;
        out = Owner{st.st_uid, st.st_gid};
        return true;
    }
    out = Owner{st.st_uid, st.st_gid};
    // At 65536 entries all are dropped, and owners still needed are read again.
    if (owners_.size() >= max_entries) clear();
    owners_.emplace(std::string(key), out);
    last_key_.assign(key);
    last_ = out;
    return true;
}

void DirOwners::changed(std::string_view key) {
    // get looks here before the map, so a copy left behind would outlive the erase.
    if (key == last_key_) last_.reset();
    if (const auto it = owners_.find(key); it != owners_.end()) owners_.erase(it);
}
