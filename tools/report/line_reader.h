// Lines of a log, one at a time, none longer than a bound: a line past it is
// handed out cut, marked so, and the rest of it skipped, so that no input
// makes the reader hold more than the bound.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace report {

class LineReader {
public:
    LineReader(FILE *in, size_t max_line) : in_(in), max_(max_line), buf_(1 << 16) {}

    // The next line without its newline into line; false at the end of the
    // input. too_long: the line was longer than the bound.
    bool next(std::string &line, bool &too_long);
    // True when a read failed (not the end of the input).
    bool failed() const { return ferror(in_) != 0; }

private:
    bool fill();

    FILE *in_;
    size_t max_;
    std::vector<char> buf_;
    size_t at_ = 0, end_ = 0;
};

}  // namespace report
