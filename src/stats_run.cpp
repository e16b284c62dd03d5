#include "stats_run.h"

#include <string>

namespace {

StatsRequest request;

stats::Summary current;

}  // namespace

StatsRequest &stats_request() { return request; }

void stats_start() { current = stats::Summary(request.by); }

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
