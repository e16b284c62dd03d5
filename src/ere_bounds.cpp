#include "ere_bounds.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace ere {

namespace {

// Past the bound: a sum or a product stops growing here.
constexpr size_t over = max_expanded + 1;

size_t capped(size_t n) { return std::min(n, over); }

// One group so far: the elements of its branches before the last element,
// and the last one, which a repetition that follows multiplies; and whether
// what they match may be empty.
struct Group {
    size_t before = 0;
    size_t last = 0;
    bool has_last = false;      // an element to repeat
    bool last_empty = true;     // the last element may match nothing
    bool earlier_empty = true;  // so may the branch's elements before it
    bool branch_empty = false;  // so may one of the branches before this one

    void next(size_t element, bool may_be_empty) {
        before = capped(before + last);
        earlier_empty = earlier_empty && last_empty;
        last = element;
        last_empty = may_be_empty;
        has_last = true;
    }
    void new_branch() {
        branch_empty = branch_empty || empty_now();
        before = capped(before + last);
        last = 0;
        has_last = false;
        last_empty = earlier_empty = true;
    }
    bool empty_now() const { return earlier_empty && last_empty; }
    bool may_be_empty() const { return branch_empty || empty_now(); }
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
    size_t least;   // m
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

// The interval {m}, {m,}, {m,n} or, as glibc also reads it, {,n} (that is
// {0,n}) at s[at] == '{'; empty when the brace starts none (regcomp then
// says what it is).
std::optional<Interval> interval(std::string_view s, size_t at) {
    size_t i = at + 1;
    const std::optional<size_t> m = count_at(s, i);
    const bool comma = i < s.size() && s[i] == ',';
    if (!m && !comma) return std::nullopt;
    const size_t least = m.value_or(0);
    Interval r{0, least, least, least};
    if (comma) {
        ++i;
        const std::optional<size_t> n = count_at(s, i);
        r.count = std::max(least, n.value_or(0));
        r.copies = n ? r.count : least + 1;  // {m,}: m copies and one starred
    }
    if (i >= s.size() || s[i] != '}') return std::nullopt;
    r.end = i + 1;
    return r;
}

// An escaped character that matches no character but a place (a
// backreference, a word boundary), and may so match nothing.
bool matches_a_place(char c) {
    return (c >= '0' && c <= '9') || std::string_view("bB<>`'").find(c) != std::string_view::npos;
}

// The walk over the expression, one token at a time. regcomp's time and
// memory grow with the copies it makes, and beyond any bound once a loop
// repeats what may match nothing ("(a*)*", "(a?){1,8}{1,8}"), so that is
// refused.
class Counter {
public:
    enum class Fault { none, count, empty_loop };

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
            case '|': g.new_branch(); return i + 1;  // every branch is built
            case '^':
            case '$': g.next(1, true); return i + 1;
            case '*': return loop(i, 1);
            case '+': return loop(i, 2);  // "x+" is built as "xx*"
            case '?': g.last_empty = true; return i + 1;
            case '{': return repeat(i);
            case '[': g.next(1, false); return bracket_end(s_, i);
            case '\\':
                g.next(1, i + 1 < s_.size() && matches_a_place(s_[i + 1]));
                return std::min(i + 2, s_.size());
            default: break;
        }
        g.next(1, false);
        return i + 1;
    }
    size_t total() {
        while (groups_.size() > 1) close_group();
        return groups_.back().total();
    }
    Fault fault() const { return fault_; }

private:
    void close_group() {
        const size_t inside = groups_.back().total();
        const bool empty = groups_.back().may_be_empty();
        groups_.pop_back();
        groups_.back().next(inside, empty);
    }
    // A repetition of the last element by copies; a loop of what may match
    // nothing is the fault.
    void repeat_last(size_t copies, bool may_skip) {
        Group &g = groups_.back();
        if (!g.has_last) return;  // regcomp says what it makes of it
        if (g.last_empty) fault_ = Fault::empty_loop;
        g.last = capped(g.last * std::max<size_t>(copies, 1));
        g.last_empty = g.last_empty || may_skip;
    }
    size_t loop(size_t i, size_t copies) {
        repeat_last(copies, s_[i] == '*');
        return i + 1;
    }
    size_t repeat(size_t i) {
        const std::optional<Interval> r = interval(s_, i);
        if (!r) {
            groups_.back().next(1, false);
            return i + 1;
        }
        if (r->count > max_count) fault_ = Fault::count;
        repeat_last(r->copies, r->least == 0);
        return r->end;
    }

    std::string_view s_;
    std::vector<Group> groups_;
    Fault fault_ = Fault::none;
};

}  // namespace

std::string refusal(std::string_view s) {
    if (s.size() > max_length) return "longer than " + std::to_string(max_length) + " bytes";
    Counter counter(s);
    for (size_t i = 0; i < s.size() && counter.fault() == Counter::Fault::none;) i = counter.take(i);
    if (counter.fault() == Counter::Fault::count)
        return "a repetition count above " + std::to_string(max_count);
    if (counter.fault() == Counter::Fault::empty_loop) return "a repetition of what may match nothing";
    if (counter.total() > max_expanded)
        return "more than " + std::to_string(max_expanded) + " elements once its repetitions are written out";
    return "";
}

}  // namespace ere
