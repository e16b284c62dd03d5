// A kernel setting under /proc/sys, put back as it was however the test ends.
// Every test that changes one holds a lock for the whole time, so that none
// of them saves a value another one set for a moment, and none changes a
// setting another one relies on.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace tst {

inline constexpr const char *max_queued_events = "/proc/sys/fs/inotify/max_queued_events";

class SysctlGuard {
public:
    explicit SysctlGuard(std::string path) : path_(std::move(path)) {
        lock_ = open("/tmp/trawlet-e2e-sysctl.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock_ >= 0) flock(lock_, LOCK_EX);
        saved_ = value();
    }
    ~SysctlGuard() {
        restore();
        if (lock_ >= 0) close(lock_);
    }
    SysctlGuard(const SysctlGuard &) = delete;
    SysctlGuard &operator=(const SysctlGuard &) = delete;
    bool usable() const { return !saved_.empty() && access(path_.c_str(), W_OK) == 0; }
    bool set(const std::string &value) const { return write_value(value); }
    void restore() const {
        if (!saved_.empty()) write_value(saved_);
    }
    // The setting now, without its line end.
    std::string value() const {
        std::ifstream f(path_);
        std::ostringstream s;
        s << f.rdbuf();
        std::string v = s.str();
        while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
        return v;
    }
    const std::string &saved() const { return saved_; }

private:
    bool write_value(const std::string &value) const {
        std::ofstream f(path_);
        f << value << "\n";
        f.flush();
        return static_cast<bool>(f);
    }
    std::string path_;
    std::string saved_;
    int lock_ = -1;
};

}  // namespace tst
