#include "backend/fanotify/own_handles.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cstring>

#include "backend/fanotify/fanotify_paths.h"
#include "own_output.h"

namespace {

// The handle of the file open at fd, laid out as a record's key, and the id
// of its filesystem as a record carries it. False when it has none.
bool take_handle(int fd, std::string &key, uint64_t &fsid) {
    union {
        file_handle fh;
        unsigned char raw[sizeof(file_handle) + MAX_HANDLE_SZ];
    } h;
    h.fh.handle_bytes = MAX_HANDLE_SZ;
    int mount_id = 0;
    if (name_to_handle_at(fd, "", &h.fh, &mount_id, AT_EMPTY_PATH) != 0) return false;
    struct statfs sfs {};
    if (fstatfs(fd, &sfs) != 0) return false;
    static_assert(sizeof sfs.f_fsid == sizeof fsid);
    memcpy(&fsid, &sfs.f_fsid, sizeof fsid);
    // The filesystem id, then the struct file_handle: handle_key's layout.
    key.assign(reinterpret_cast<const char *>(&fsid), sizeof fsid);
    key.append(reinterpret_cast<const char *>(&h.fh.handle_bytes), sizeof h.fh.handle_bytes);
    key.append(reinterpret_cast<const char *>(&h.fh.handle_type), sizeof h.fh.handle_type);
    key.append(reinterpret_cast<const char *>(h.fh.f_handle), h.fh.handle_bytes);
    return true;
}

}  // namespace

void OwnHandles::sync() {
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
        } else if (!take_handle(f.fd.get(), o.key, o.fsid)) {
            continue;  // on a filesystem without handles
        }
        o.id = f.id;
        o.open = static_cast<bool>(f.fd);
        now.push_back(std::move(o));
    }
    own_ = std::move(now);
    for (const uint64_t id : unseen) outputs_.forget(id);
    version_ = outputs_.version();
}

bool OwnHandles::claims(const FanRecord &r, int32_t self) {
    if (outputs_.version() != version_) sync();
    if (own_.empty() || r.child.empty()) return false;
    for (const Own &o : own_) {
        if (o.key != r.child || o.fsid != r.child_fsid) continue;
        // A name of it went: the -o file may have no link left.
        if (r.mask & (FAN_DELETE | FAN_RENAME | FAN_ATTRIB)) outputs_.suspect_deletion();
        // The monitor's close of a file it let go of: the last of its
        // records, in the stream's order.
        if (!o.open && r.pid == self && (r.mask & FAN_CLOSE_WRITE)) outputs_.forget(o.id);
        return true;
    }
    return false;
}

void OwnHandles::clear() {
    own_.clear();
    version_ = UINT64_MAX;
}
