#include "ere_bounds.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace ere {

namespace {

// Past the bound: a sum or a product stops growing here.
constexpr size_t over = max_expanded + 1;

size_t capped(size_t n) { return std::min(n, over); }

// The elements of one group so far: those before its last element, and
// the last one, which a repetition that follows multiplies.
struct Group {
    size_t before = 0;
    size_t last = 0;
    void next(size_t element) {
        before = capped(before + last);
        last = element;
    }
    size_t total() const { return capped(before + last); }
};

// The end of the bracket expression that starts at s[at] == '[': the index
// after its "]", or s.size() when it is not closed. A "]" first (after an
// optional "^") is a member, and so is everything within "[:", "[=", "[."
// up to its closing ":]", "=]", ".]".
size_t bracket_end(std::string_view s, size_t at) {
    size_t i = at + 1;
    if (i < s.size() && s[i] == '^') ++i;
    if (i < s.size() && s[i] == ']') ++i;
    while (i < s.size() && s[i] != ']') {
        const bool opens =
            s[i] == '[' && i + 1 < s.size() && (s[i + 1] == ':' || s[i + 1] == '=' || s[i + 1] == '.');
        if (!opens) {
            ++i;
            continue;
        }
        const char kind = s[i + 1];
        size_t j = i + 2;
        while (j + 1 < s.size() && !(s[j] == kind && s[j + 1] == ']')) ++j;
        i = j + 2;
    }
    return std::min(i + 1, s.size());
}

struct Interval {
    size_t end;     // the index after its "}"
    size_t count;   // the largest count written in it
    size_t copies;  // the copies regcomp makes of what it repeats
};

// The decimal number at s[i], i moved past it; empty without a digit. It is
// read up to a digit past max_count: a count above is refused either way.
std::optional<size_t> count_at(std::string_view s, size_t &i) {
    const size_t from = i;
    size_t n = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
        n = std::min(n * 10 + static_cast<size_t>(s[i] - '0'), max_count * 10);
    if (i == from) return std::nullopt;
    return n;
}

// The interval {m}, {m,} or {m,n} at s[at] == '{'; empty when the brace
// starts none (regcomp then says what it is).
std::optional<Interval> interval(std::string_view s, size_t at) {
    size_t i = at + 1;
    const std::optional<size_t> m = count_at(s, i);
    if (!m) return std::nullopt;
    Interval r{0, *m, *m};
    if (i < s.size() && s[i] == ',') {
        ++i;
        const std::optional<size_t> n = count_at(s, i);
        r.count = std::max(*m, n.value_or(0));
        r.copies = n ? r.count : *m + 1;  // {m,}: m copies and one starred
    }
    if (i >= s.size() || s[i] != '}') return std::nullopt;
    r.end = i + 1;
    return r;
}

// The walk over the expression, one token at a time.
class Counter {
public:
    explicit Counter(std::string_view s) : s_(s), groups_(1) {}

    // Takes the token at i; the index after it.
    size_t take(size_t i) {
        Group &g = groups_.back();
        switch (s_[i]) {
            case '(': groups_.emplace_back(); return i + 1;
            case ')':
                if (groups_.size() == 1) break;  // a plain character then
                close_group();
                return i + 1;
            case '|': g.next(0); return i + 1;                    // every branch is built
            case '+': g.last = capped(g.last * 2); return i + 1;  // "x+" is built as "xx*"
            case '*':
            case '?': return i + 1;
            case '{': return repeat(i);
            case '[': g.next(1); return bracket_end(s_, i);
            case '\\': g.next(1); return std::min(i + 2, s_.size());
            default: break;
        }
        g.next(1);
        return i + 1;
    }
    size_t total() {
        while (groups_.size() > 1) close_group();
        return groups_.back().total();
    }
    bool count_too_large() const { return count_too_large_; }

private:
    void close_group() {
        const size_t inside = groups_.back().total();
        groups_.pop_back();
        groups_.back().next(inside);
    }
    size_t repeat(size_t i) {
        Group &g = groups_.back();
        const std::optional<Interval> r = interval(s_, i);
        if (!r) {
            g.next(1);
            return i + 1;
        }
        if (r->count > max_count) count_too_large_ = true;
        g.last = capped(g.last * std::max<size_t>(r->copies, 1));
        return r->end;
    }

    std::string_view s_;
    std::vector<Group> groups_;
    bool count_too_large_ = false;
};

}  // namespace

std::string refusal(std::string_view s) {
    if (s.size() > max_length) return "longer than " + std::to_string(max_length) + " bytes";
    Counter counter(s);
    for (size_t i = 0; i < s.size() && !counter.count_too_large();) i = counter.take(i);
    if (counter.count_too_large()) return "a repetition count above " + std::to_string(max_count);
    if (counter.total() > max_expanded)
        return "more than " + std::to_string(max_expanded) + " elements once its repetitions are written out";
    return "";
}

}  // namespace ere
