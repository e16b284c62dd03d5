#include "stats_run.h"

#include <string>

#include "envelope.h"
#include "output_file.h"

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
    const stats::Sink put = [out](std::string_view piece) { fwrite(piece.data(), 1, piece.size(), out); };
    if (!json) {
        stats::write_text_table(current, request.top, put);
        return;
    }
    put("{");
    stats::write_json_members(current, request.top, put);
    put("}\n");
}

void stats_write_record(FILE *out) {
    output_file_serve();  // a reopen asked for goes before the record, not through it
    // Made whole before it is written: the chain takes the record's bytes.
    std::string record = envelope_record_head("TRAWLET_STATS");
    record += ',';
    const stats::Sink put = [&record](std::string_view piece) { record += piece; };
    stats::write_json_members(current, request.top, put);
    record += "}\n";
    envelope_chain(record);
    fwrite(record.data(), 1, record.size(), out);
    fflush(out);
}
