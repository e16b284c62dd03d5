// trawlet-report --verify: the check of the chain of an --envelope log
// (chain_digest.h states the chain's model). The records are taken by run
// and by "seq", from any number of files in any order (a run's rotated
// files), and each run is walked from its TRAWLET_START to its TRAWLET_STOP:
// the first record that breaks the chain is named by file, line and seq,
// with what was done to it: edited (its bytes are not those the next record
// chains to), missing (a number no file holds), added (a line that is no
// record, a second record of one number, a record after the stop) or out of
// order (in the files, before a record of a lower number).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace report {

// The exit statuses of the check.
constexpr int verify_intact = 0;     // every run intact, from its start to its stop
constexpr int verify_broken = 1;     // a break, or a run's end missing
constexpr int verify_unchecked = 2;  // a file unreadable, a key refused or needed, no chain at all

// Checks the logs named, with the key in key_file (null: the plain chain).
// One line for each run on out: "intact: ...", "broken: ..." or
// "incomplete: ..."; what could not be read on err. Names are escaped.
int verify_logs(const std::vector<std::string> &files, const char *key_file, FILE *out, FILE *err);

}  // namespace report
