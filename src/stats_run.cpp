#include "stats_run.h"

#include <string>

#include "envelope.h"

namespace {

StatsRequest request;

stats::Summary current;

}  // namespace

StatsRequest &stats_request() { return request; }

void stats_start() { current = stats::Summary(request.by, stats::default_cap, request.max_bytes); }

void stats_count(int type, const char *name, const char *full_path) {
    const char *counted = request.by == stats::By::path ? name : full_path;
    stats::count_event(current, type, counted != nullptr ? counted : "");
}

void stats_note_loss() { ++current.losses; }

void stats_write(FILE *out, bool json) {
    const std::string text =
        json ? stats::json_object(current, request.top) : stats::text_table(current, request.top);
    fwrite(text.data(), 1, text.size(), out);
}

void stats_write_record() { envelope_record("TRAWLET_STATS", stats::json_members(current, request.top)); }
