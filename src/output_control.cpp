/*
 * Keeps the run's choices about output in one shared object, which the option parser fills and the
 * small accessors read back. A format is parsed as soon as its option is met, but combinations can
 * be judged only after the last option, since options come in any order. Mount points left out are
 * reported here too.
 */
#include "output_control.h"

#include <cstdio>
#include <string>
#include <unordered_set>

#include "escape.h"
#include "frontend.h"
#include "run_notice.h"

namespace {

OutputControl control;

}  // namespace

OutputControl &output_control() { return control; }

std::optional<int> choose_format(const char *format) {
    std::string bad;
    if (control.line.parse(format, bad)) {
        // Set only after a successful parse, so non-null means control.line is usable. Only the
        // pointer is kept: the text must outlive its readers.
        control.format = format;
        return std::nullopt;
    }
    fprintf(stderr, "Unknown --format directive: %s\n", escaped(bad).c_str());
    return 1;
}

bool output_control_acceptable(bool json, bool stats) {
    if (control.format != nullptr && (json || stats)) {
        fputs("--format does not go with -j, -J, --envelope or --stats\n", stderr);
        return false;
    }
    if (control.nul && (json || stats)) {
        fputs("-0 does not go with -j, -J, --envelope or --stats\n", stderr);
        return false;
    }
    if (control.timefmt != nullptr && control.format == nullptr) {
        fputs("--timefmt requires --format\n", stderr);
        return false;
    }
    // "%T %f" without --timefmt passes the checks above and stops here, as %T has no default
    // layout.
    if (control.format != nullptr && control.line.uses_time() && control.timefmt == nullptr) {
        fputs("--format's %T requires --timefmt\n", stderr);
        return false;
    }
    if (control.kind && !json && !stats) {
        fputs("--kind requires -j, -J or --stats\n", stderr);
        return false;
    }
    return true;
}

const LineFormat *run_line_format() { return control.format != nullptr ? &control.line : nullptr; }

bool quiet_run() { return control.quiet; }

bool one_file_system() { return control.one_file_system; }

void note_other_filesystem(const char *point) {
    // Once per mount point for the run, however often a walk or the mount
    // table comes to it.
    static std::unordered_set<std::string> told;
    // Compared as exact text: "/mnt" and "/mnt/" would each be told once.
    if (!told.insert(point).second) return;
    static constexpr const char *why = "another filesystem (-x): neither watched nor walked";
    fprintf(stderr, "Left out %s: %s\n", escaped(point).c_str(), why);
    notice_unwatched(point, 0, why);
}
