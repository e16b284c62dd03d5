// The key under which the fanotify backend remembers an object (see
// HandlePaths): the filesystem's id, then the kernel's handle of it.
#pragma once

#include <fcntl.h>
#include <sys/statfs.h>

#include <string>

namespace tst {

// The handle key of the object at path; empty when the kernel gives none.
inline std::string handle_key(const std::string &path) {
    union {
        file_handle fh;
        unsigned char raw[sizeof(file_handle) + MAX_HANDLE_SZ];
    } h{};
    h.fh.handle_bytes = MAX_HANDLE_SZ;
    int mount_id = 0;
    if (name_to_handle_at(AT_FDCWD, path.c_str(), &h.fh, &mount_id, 0) != 0) return {};
    struct statfs sf {};
    if (statfs(path.c_str(), &sf) != 0) return {};
    std::string key(reinterpret_cast<const char *>(&sf.f_fsid), sizeof sf.f_fsid);
    key.append(reinterpret_cast<const char *>(h.raw), sizeof(file_handle) + h.fh.handle_bytes);
    return key;
}

}  // namespace tst
