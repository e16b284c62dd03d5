// Owning wrappers for file descriptors and directory streams.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <utility>

// Closes a descriptor or directory stream when its owner is destroyed. A descriptor passes between
// UniqueFd objects through release, which leaves -1 behind, so that just one of them closes it; a
// UniqueDir can be neither copied nor assigned.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&o) noexcept : fd_(o.release()) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        // Descriptor 0 is valid, hence the test against negatives. Passing the descriptor already
        // held would close it and keep its stale number.
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

class UniqueDir {
public:
    explicit UniqueDir(DIR *d) : d_(d) {}
    UniqueDir(const UniqueDir &) = delete;
    UniqueDir &operator=(const UniqueDir &) = delete;
    ~UniqueDir() {
        if (d_ != nullptr) closedir(d_);
    }
    DIR *get() const { return d_; }
    explicit operator bool() const { return d_ != nullptr; }

private:
    DIR *d_;
};
