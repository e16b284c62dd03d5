/*
 * Hands out lines from a block buffer: next() scans it for a newline and calls fill() when it runs
 * dry, so one line may be pieced together from several blocks.
 */
#include "line_reader.h"

#include <cstring>

namespace report {

bool LineReader::fill() {
    at_ = 0;
    end_ = fread(buf_.data(), 1, buf_.size(), in_);
    return end_ != 0;
}

bool LineReader::next(std::string &line, bool &too_long) {
    line.clear();
    too_long = false;
    if (at_ == end_ && !fill()) return false;
    for (;;) {
        const char *start = buf_.data() + at_;
        const auto *nl = static_cast<const char *>(memchr(start, '\n', end_ - at_));
        const size_t n = nl != nullptr ? static_cast<size_t>(nl - start) : end_ - at_;
        const size_t room = max_ - line.size();
        // With a bound of 4, "abcdef" keeps "abcd"; at_ still passes all six.
        if (n > room) too_long = true;
        line.append(start, n < room ? n : room);
        at_ += n;
        if (nl != nullptr) {
            ++at_;
            return true;
        }
        if (!fill()) return true;  // the last line, without its newline
    }
}

}  // namespace report
