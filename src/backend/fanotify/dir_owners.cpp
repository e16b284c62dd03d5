#include "backend/fanotify/dir_owners.h"

#include <sys/stat.h>

bool DirOwners::get(std::string_view key, const std::string &path, const HandlePaths &handles, Owner &out) {
    if (const auto it = owners_.find(key); it != owners_.end()) {
        out = it->second;
        return true;
    }
    struct stat st {};
    if (key.empty() || !handles.stat_live(key, st)) {
        if (lstat(path.c_str(), &st) != 0) return false;
        out = Owner{st.st_uid, st.st_gid};
        return true;
    }
    out = Owner{st.st_uid, st.st_gid};
    if (owners_.size() >= max_entries) owners_.clear();
    owners_.emplace(std::string(key), out);
    return true;
}

void DirOwners::changed(std::string_view key) {
    if (const auto it = owners_.find(key); it != owners_.end()) owners_.erase(it);
}
