// Paths of the directories that fanotify names by file handle.
//
// A handle is looked up as its key: the filesystem id followed by the
// struct file_handle (handle_bytes, handle_type, the handle bytes), exactly as
// they lie in a kernel record. Two filesystems may give the same handle bytes
// (the root directories of two ext4 filesystems do): the id tells them
// apart. Directories are resolved through a descriptor of the mounted
// filesystem the id names and remembered, so that a busy directory costs a hash lookup instead of an
// open and a readlink per event. What the event stream itself says keeps the
// remembered paths right: a directory created is known without asking, a
// directory rename rewrites every remembered path beneath it, and a removed
// directory stays known, since records of what happened in it may still be
// queued (the kernel merges a removal into the record of the creation).
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

struct stat;

#include "common/fd.h"
#include "common/string_hash.h"

// Where the handles of each marked filesystem are opened.
class MountDirs {
public:
    // A descriptor on a mount of the filesystem fsid names, through which
    // its handles resolve to paths: a borrowed one, or one that hold owns
    // from now on. -1 when none may serve it.
    virtual int mount_fd(uint64_t fsid, UniqueFd &hold) = 0;

protected:
    ~MountDirs() = default;
};

class HandlePaths {
public:
    HandlePaths() = default;
    HandlePaths(const HandlePaths &) = delete;
    HandlePaths &operator=(const HandlePaths &) = delete;

    // fd: a descriptor on the filesystem whose handles are resolved (not
    // owned), or -1. It serves every filesystem id when no MountDirs is set.
    void set_mount_fd(int fd) { mount_fd_ = fd; }
    // The mounts by filesystem id (not owned), or null.
    void set_mounts(MountDirs *mounts) { mounts_ = mounts; }

    // The remembered path of key, into out; false when none is.
    bool cached(std::string_view key, std::string &out) const;
    // The remembered path of key, or null.
    const std::string *find(std::string_view key) const;
    // Asks the kernel, remembering nothing: the object's path now.
    bool resolve_live(std::string_view key, std::string &out) const;
    // What the object key names is like now (fstat of it), into st. False
    // when it cannot be opened any more.
    bool stat_live(std::string_view key, struct stat &st) const;
    // A descriptor (O_PATH) on the directory key names; -1 when it cannot
    // be opened, or is no directory. The caller owns it.
    int open_directory(std::string_view key) const { return open_live(key, O_PATH | O_DIRECTORY); }

    // The directory key now has path (it was just created there).
    void learn(std::string_view key, std::string_view path);
    // The directory at from is now at to: every remembered path at or below
    // from follows it.
    void moved(std::string_view from, std::string_view to);
    // Forgets everything (after lost events, nothing remembered can be
    // trusted).
    void clear() {
        paths_.clear();
        last_ = nullptr;
    }

    // Called between batches: past max_entries, the memory starts over. Never
    // within a batch: a directory that the batch's history did not ask the
    // kernel about, since it was remembered, would then be found only by
    // asking later, at its path of after the batch (a busy filesystem around
    // the tree fills the memory with the directories of its records).
    void bound();

    // The most paths remembered at once between batches; beyond it the
    // memory starts over.
    static constexpr size_t max_entries = 1u << 16;

private:
    // A descriptor (O_PATH, or flags) on the object key names; invalid when
    // it cannot be opened.
    int open_live(std::string_view key, int flags = O_PATH) const;
    void remember(std::string_view key, std::string_view path);

    int mount_fd_ = -1;
    MountDirs *mounts_ = nullptr;
    std::unordered_map<std::string, std::string, StringHash, std::equal_to<>> paths_;
    // The key found last and its path in paths_: the records of a batch come
    // mostly a few to a directory, and a comparison is cheaper than a hash
    // lookup. An element of the map stays where it is until it is erased,
    // which only clear() does.
    mutable std::string last_key_;
    mutable const std::string *last_ = nullptr;
};

// The handle key of a kernel filesystem id followed by a struct file_handle,
// laid out at p with room for avail bytes: empty when it does not fit.
std::string_view handle_key(const unsigned char *p, size_t avail);
// The filesystem id of a handle key (0 when key is too short for one).
uint64_t key_fsid(std::string_view key);
// What of a handle key is the struct file_handle: the key without its
// filesystem id.
std::string_view key_handle(std::string_view key);
