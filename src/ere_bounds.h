// The bounds put on an extended regular expression before it is compiled.
// regcomp builds a bounded repetition by copying what it repeats, once per
// count, and a nested one multiplies the copies: the 19 bytes of
// "a{1,32767}{1,32767}" ask for a billion of them, gigabytes before the
// compiler gives up. Its memory grows faster than the copies (about 9 MB for
// "a{1,1000}", 2 GB for "a{1,16384}"), so the bounds are tight: of some
// 20,000 random nested expressions they let through, none took more than
// 5 MB or 10 ms to compile.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ere {

// The longest expression taken, in bytes.
inline constexpr size_t max_length = 1024;
// The largest count of a repetition {m}, {m,} or {m,n}: the least that
// POSIX requires of every system (RE_DUP_MAX).
inline constexpr size_t max_count = 255;
// The most elements (characters, bracket expressions, anchors) the
// expression may hold once every repetition is written out: "(ab){1,32}"
// holds 64, "(a{1,32}){1,32}" 1024.
inline constexpr size_t max_expanded = 1024;

// Why expression is refused, or "" when it is within the bounds: its
// length, a count, the elements written out, or a repetition (*, +, {m,n})
// of what may match nothing, such as "(a*)*" or "(a?){2}": regcomp's time
// grows beyond any bound with such loops nested in repetitions ("((a*)*)"
// repeated {1,8}{1,8} did not compile in 30 s), and each can be written
// without it. Counts from above: what is malformed is left to regcomp to say.
std::string refusal(std::string_view expression);

}  // namespace ere
