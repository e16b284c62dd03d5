#include "own_output.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

uint64_t OwnOutputs::add(int fd, bool report, bool created) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    // A descriptor of its own, above the standard three: the entry keeps the
    // file whatever its owner does with fd.
    UniqueFd own(fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!own) return 0;
    File f;
    f.id = next_id_++;
    f.fd = std::move(own);
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.report = report;
    f.created = created;
    files_.push_back(std::move(f));
    ++version_;
    return files_.back().id;
}

void OwnOutputs::close(uint64_t id) {
    auto it = std::find_if(files_.begin(), files_.end(), [id](const File &f) { return f.id == id; });
    if (it == files_.end() || !it->fd) return;
    it->fd.reset();
    ++version_;
    // Closed entries are in the order they were closed only once the oldest
    // goes first: it moves behind the open ones.
    std::rotate(it, it + 1, files_.end());
    const auto closed = std::count_if(files_.begin(), files_.end(), [](const File &f) { return !f.fd; });
    if (static_cast<size_t>(closed) <= max_closed) return;
    auto oldest = std::find_if(files_.begin(), files_.end(), [](const File &f) { return !f.fd; });
    files_.erase(oldest);
}

void OwnOutputs::forget(uint64_t id) {
    auto it = std::find_if(files_.begin(), files_.end(), [id](const File &f) { return f.id == id; });
    if (it == files_.end() || it->fd) return;
    files_.erase(it);
    ++version_;
}

const OwnOutputs::File *OwnOutputs::find(uint64_t id) const {
    auto it = std::find_if(files_.begin(), files_.end(), [id](const File &f) { return f.id == id; });
    return it == files_.end() ? nullptr : &*it;
}

void OwnOutputs::clear() {
    files_.clear();
    ++version_;
}

OwnOutputs &own_outputs() {
    static OwnOutputs outputs;
    return outputs;
}

bool own_output_holds(dev_t dev, ino_t ino) {
    for (const OwnOutputs::File &f : own_outputs().files())
        if (f.dev == dev && f.ino == ino) return true;
    return false;
}
