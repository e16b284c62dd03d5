// The owners of directories, by handle key (see HandlePaths), for records of
// files that are gone: their owner is said to be that of their directory.
// An owner is asked of the filesystem once and kept until a record tells
// that the directory's attributes changed, or records were lost.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "backend/fanotify/fanotify_paths.h"
#include "common/string_hash.h"

class DirOwners {
public:
    struct Owner {
        uid_t uid = 0;
        gid_t gid = 0;
    };

    // The owner of directory key into out: remembered, or read from the
    // directory the handle names and remembered. A directory that cannot be
    // opened by its handle (gone, or no key) is read at path, and nothing is
    // remembered. False when neither can be read.
    bool get(std::string_view key, const std::string &path, const HandlePaths &handles, Owner &out);
    // The attributes of directory key changed: its owner is read anew.
    void changed(std::string_view key);
    void clear() {
        owners_.clear();
        last_.reset();
    }

    static constexpr size_t max_entries = 1u << 16;

private:
    std::unordered_map<std::string, Owner, StringHash, std::equal_to<>> owners_;
    // The key found last and its owner, as remembered: the records of a
    // batch come mostly a few to a directory. Forgotten with what it copies.
    std::string last_key_;
    std::optional<Owner> last_;
};
