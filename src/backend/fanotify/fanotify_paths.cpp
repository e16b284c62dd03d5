/*
 * Turns the file handles in kernel records into keys, opens and resolves those handles through a
 * mount descriptor, and keeps a map from key to path. The live lookups ask the kernel and leave
 * the map untouched; the cached ones read only the map. Paths enter the map through learn, are
 * rewritten in place by moved, and leave it only when everything is cleared.
 */
#include "backend/fanotify/fanotify_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "common/fd.h"
#include "common/long_path.h"
#include "common/path.h"

namespace {

// The kernel never makes a handle longer than this.
constexpr size_t max_handle_bytes = 128;
// A key's bytes before the handle bytes: the filesystem id, handle_bytes and
// handle_type.
constexpr size_t key_fixed = sizeof(uint64_t) + sizeof(uint32_t) + sizeof(int);
constexpr std::string_view deleted_suffix = " (deleted)";

}  // namespace

std::string_view handle_key(const unsigned char *p, size_t avail) {
    uint32_t bytes = 0;
    if (avail < key_fixed) return {};
    memcpy(&bytes, p + sizeof(uint64_t), sizeof bytes);
    // The check of avail above keeps this subtraction from wrapping. With 24 bytes available, a
    // handle of up to 8 bytes fits after the 16 fixed ones.
    if (bytes == 0 || bytes > max_handle_bytes || avail - key_fixed < bytes) return {};
    // The key is a view into p, not a copy, so it lasts only as long as that buffer.
    return {reinterpret_cast<const char *>(p), key_fixed + bytes};
}

uint64_t key_fsid(std::string_view key) {
    uint64_t fsid = 0;
    if (key.size() >= sizeof fsid) memcpy(&fsid, key.data(), sizeof fsid);
    return fsid;
}

std::string_view key_handle(std::string_view key) {
    return key.size() < sizeof(uint64_t) ? std::string_view{} : key.substr(sizeof(uint64_t));
}

int HandlePaths::open_live(std::string_view key, int flags) const {
    if (key.size() <= key_fixed || key.size() - key_fixed > max_handle_bytes) return -1;
    // Declared here so that a descriptor it comes to own stays open until open_by_handle_at has
    // returned.
    UniqueFd hold;
    const int mount_fd = mounts_ != nullptr ? mounts_->mount_fd(key_fsid(key), hold) : mount_fd_;
    if (mount_fd < 0) return -1;
    // open_by_handle_at wants a whole, aligned struct file_handle.
    union {
        file_handle fh;
        unsigned char raw[sizeof(file_handle) + max_handle_bytes];
    } h;
    // The length comes from the key's size, not from its stored handle_bytes: a key of 24 bytes
    // gives 8.
    h.fh.handle_bytes = static_cast<unsigned>(key.size() - key_fixed);
    memcpy(&h.fh.handle_type, key.data() + key_fixed - sizeof(int), sizeof(int));
    memcpy(h.raw + sizeof(file_handle), key.data() + key_fixed, h.fh.handle_bytes);
    return open_by_handle_at(mount_fd, &h.fh, flags | O_CLOEXEC);
}

bool HandlePaths::resolve_live(std::string_view key, std::string &out) const {
    const UniqueFd fd(open_live(key));
    if (!fd || !read_link("/proc/self/fd/" + std::to_string(fd.get()), out)) return false;
    // An object that no longer has a name is shown with a suffix; only then
    // (no links left) is the suffix not part of the name.
    struct stat st {};
    if (out.ends_with(deleted_suffix) && fstat(fd.get(), &st) == 0 && st.st_nlink == 0)
        out.resize(out.size() - deleted_suffix.size());
    // Anything but an absolute path counts as a failure, though out has been overwritten by then.
    return !out.empty() && out[0] == '/';
}

bool HandlePaths::stat_live(std::string_view key, struct stat &st) const {
    const UniqueFd fd(open_live(key));
    return fd && fstat(fd.get(), &st) == 0;
}

const std::string *HandlePaths::find(std::string_view key) const {
    if (last_ != nullptr && key == last_key_) return last_;
    const auto it = paths_.find(key);
    if (it == paths_.end()) return nullptr;
    // The key is copied because the caller's view may point into a record buffer that is reused.
    // Misses are not kept, so a key learned later is found.
    last_key_.assign(key);
    last_ = &it->second;
    return last_;
}

bool HandlePaths::cached(std::string_view key, std::string &out) const {
    const std::string *p = find(key);
    if (p == nullptr) return false;
    out = *p;
    return true;
}

void HandlePaths::bound() {
    if (paths_.size() > max_entries) clear();
}

void HandlePaths::remember(std::string_view key, std::string_view path) {
    auto it = paths_.find(key);
    if (it == paths_.end())
        paths_.emplace(std::string(key), std::string(path));
    else
        it->second.assign(path);
}

void HandlePaths::learn(std::string_view key, std::string_view path) {
    if (!key.empty() && !path.empty()) remember(key, path);
}

void HandlePaths::moved(std::string_view from, std::string_view to) {
    if (from.empty() || from == to) return;
    for (auto &[key, path] : paths_) {
        // With from "/a/b" and to "/c", "/a/b/x" becomes "/c/x". Editing the string in place keeps
        // last_ valid.
        if (path::is_within(path, from)) path.replace(0, from.size(), to);
    }
}
