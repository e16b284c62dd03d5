// The timeline drawn as inline SVG: one bar group a bucket of time (a second
// while the span allows), stacked by type, and a line for each loss, gap in
// the sequence, start and stop.
#pragma once

#include <string>

#include "aggregate.h"

namespace report {

// Appends the timeline section's SVG and legend to out; a sentence instead
// when no record carries a time.
void append_timeline(std::string &out, const Aggregate &a);
// The n busiest directories, each a strip of its events over the same time
// axis; nothing when no record carries a time.
void append_dir_timelines(std::string &out, const Aggregate &a, size_t n);

}  // namespace report
