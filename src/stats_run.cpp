#include "stats_run.h"

#include <unistd.h>

#include <string>

#include "envelope.h"
#include "output_control.h"
#include "output_file.h"

namespace {

StatsRequest request;

stats::Summary current;

}  // namespace

StatsRequest &stats_request() { return request; }

void stats_start() {
    current = stats::Summary(request.by, stats::default_cap, request.max_bytes);
    current.details = output_control().kind;
}

void stats_count(int type, uint32_t kind, const char *name, const char *full_path) {
    const char *counted = request.by == stats::By::path ? name : full_path;
    stats::count_event(current, type, counted != nullptr ? counted : "", kind);
}

void stats_count_actor(int type, int32_t pid, const char *command, const char *cgroup) {
    stats::count_actor(current, type, pid, command, cgroup);
}

void stats_note_loss() { ++current.losses; }

void stats_write(FILE *out, bool json) {
    const stats::Sink put = [out](std::string_view piece) { fwrite(piece.data(), 1, piece.size(), out); };
    if (!json) {
        // On a terminal the columns line up; elsewhere a tab ends each cell.
        const bool terminal = !output_file_active() && isatty(STDOUT_FILENO) != 0;
        stats::write_text_table(current, request.top, put,
                                terminal ? stats::Layout::aligned : stats::Layout::tabs);
        return;
    }
    put("{");
    stats::write_json_members(current, request.top, put);
    put("}\n");
}

void stats_write_record(FILE *out) {
    output_file_serve();  // a reopen asked for goes before the record, not through it
    // Written as it is made, however long the table: the chain takes the
    // record's bytes piece by piece.
    const stats::Sink put = [out](std::string_view piece) {
        envelope_chain_piece(piece);
        fwrite(piece.data(), 1, piece.size(), out);
    };
    envelope_chain_begin();
    put(envelope_record_head("TRAWLET_STATS"));
    put(",");
    stats::write_json_members(current, request.top, put);
    put("}\n");
    envelope_chain_end();
    fflush(out);
}
