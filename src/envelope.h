// Records a fleet can ship (--envelope): every event object carries the
// record format's version, its time, its number in the run, the host, the
// run and the backend, and the stream carries lifecycle records of the run
// besides: TRAWLET_START, TRAWLET_READY, TRAWLET_LOST, TRAWLET_UNWATCHED,
// TRAWLET_STATS and TRAWLET_STOP (docs/trawlet-event.schema.json describes
// them all).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "trawlet.h"

// Takes the host name and a new run id, listens for the backends' notices
// and writes TRAWLET_START: the version, the root and the command line's
// arguments (argv after the program's name).
void envelope_start(const FileMonitor *fm, int argc, char **argv);
// The backend started: TRAWLET_READY, unless the backend said it was ready
// already (with its watches) or the run is stopping.
void envelope_ready(const FileMonitor *fm);
// The start of a lifecycle record of type whose own members come from
// elsewhere (the --stats table's), up to its "type" member; the record takes
// the next number. The caller writes the members, each after a comma, and
// the end, "}\n", on the same line, and hands the record's bytes to the
// chain (envelope_chain_begin ...) as they are written.
std::string envelope_record_head(const char *type);
// TRAWLET_STOP with the reason (null: what the backend said, else
// "backend_ended") and the counts of the run.
void envelope_stop(const char *reason);

// Appends "v", "seq", "host", "run" and "backend" to an event object, each
// member with its comma; the record takes the next number.
void append_envelope(std::string &out);

// Appends "prev", with its comma: the digest of the record written before
// this one, which chain_digest.h describes. Just before "type".
void append_envelope_prev(std::string &out);
// The record just made, whole, exactly as it is written, newline included:
// the next record's "prev" is its digest.
void envelope_chain(std::string_view record);
// The same for a record written in pieces: begin, each piece as it is
// written, end.
void envelope_chain_begin();
void envelope_chain_piece(std::string_view piece);
void envelope_chain_end();
// The file --envelope-key named, null when none.
const char *&envelope_key_file();
// --envelope-key FILE: the chain becomes keyed. False, said on standard
// error with the reason, when the file is refused (envelope_key.h). Before
// envelope_start.
bool envelope_key_use(const char *path);

// The run id: 32 lower-case hex digits.
const std::string &envelope_run_id();
