// The command line. Each option has one row in the table below; the getopt
// tables and the list that --help writes are made from it, so an option
// cannot be listed and not work, or the other way round.
#include "options.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "backup_room.h"
#include "envelope.h"
#include "escape.h"
#include "event_types.h"
#include "frontend.h"
#include "output_control.h"
#include "path_filter.h"
#include "stats_run.h"

namespace {

constexpr const char *version = "1.8.4";

// The codes of the options that have no short letter.
constexpr int opt_stats = 0x5300;
constexpr int opt_stats_top = 0x5301;
constexpr int opt_stats_max_bytes = 0x5302;
constexpr int opt_no_guess = 0x4e47;
// The rows --stats-top may ask for: more than a table can hold.
constexpr int64_t max_stats_rows = 1000000000;
// The bytes --stats-max-bytes may give the table: 1 TiB.
constexpr int64_t max_stats_bytes = int64_t{1} << 40;

struct OptionRow {
    int key;                // the short letter, or a code above 255 for a long-only option
    const char *long_name;  // nullptr: no long spelling
    int has_arg;            // no_argument, required_argument or optional_argument
    const char *arg_name;   // in the usage text: --alarm=SEC
    const char *help;       // its line in --help's list; nullptr: not listed
};

// Codes of the long-only options of the filters and the shipped records.
enum : int {
    opt_exclude = 0x200,
    opt_excludei,
    opt_include,
    opt_includei,
    opt_envelope,
    opt_envelope_key,
    opt_backup_max,
    opt_backup_reserve,
    opt_color,
    opt_help,
    opt_format,
    opt_timefmt,
    opt_kind,
};

const OptionRow rows[] = {
    {'a', "alarm", required_argument, "SEC", "stop monitoring after SEC seconds"},
    {'b', "backup", required_argument, "DIR", "back up touched files into DIR"},
    {'B', "backend", required_argument, "NAME", "use the backend NAME (see -L)"},
    {'c', "children", no_argument, nullptr, "also show the children of -p PID"},
    {'d', nullptr, required_argument, nullptr, nullptr},
    {'f', "file-only", no_argument, nullptr, "show only the file name, no directory"},
    {'h', nullptr, no_argument, nullptr, "show the short usage text, on standard error"},
    {opt_help, "help", no_argument, nullptr, "show this list of every option, on standard output"},
    {'j', "json", no_argument, nullptr, "write one JSON array"},
    {'J', "json-stream", no_argument, nullptr, "write one JSON object a line"},
    {'l', nullptr, no_argument, nullptr, nullptr},
    {'L', "list-backends", no_argument, nullptr, "list the backends"},
    {'n', "no-color", no_argument, nullptr, "do not use colors"},
    {opt_color, "color", required_argument, "WHEN", "colours: always, never, or auto (on a terminal)"},
    {'p', "pid", required_argument, "PID", "only events of process PID"},
    {'P', "process", required_argument, "NAME", "only events of processes whose name contains NAME"},
    {opt_no_guess, "no-guess", no_argument, nullptr, "no guessed process (inotify): pid 0, no name"},
    {'v', "version", no_argument, nullptr, "show the version"},
    // Filters, timestamps, the output file and the shipped records.
    {'e', "events", required_argument, "TYPES", "only events of the TYPES listed (create,delete,...)"},
    {opt_exclude, "exclude", required_argument, "REGEX",
     "no events of paths matching REGEX; such directories are not watched"},
    {opt_excludei, "excludei", required_argument, "REGEX", "--exclude, ignoring case"},
    {opt_include, "include", required_argument, "REGEX", "only events of paths matching REGEX"},
    {opt_includei, "includei", required_argument, "REGEX", "--include, ignoring case"},
    {'o', "output", required_argument, "FILE", "append the report to FILE (SIGHUP reopens it)"},
    {'t', "timestamps", no_argument, nullptr, "begin each event with the time it was read"},
    {opt_envelope, "envelope", no_argument, nullptr, "a JSON stream of records for a log pipeline"},
    {opt_envelope_key, "envelope-key", required_argument, "FILE",
     "the records' chain is HMAC-SHA-256 keyed by FILE"},
    // Daily use: the line's own format, its end, the kernel's kind, quiet, one filesystem.
    {opt_format, "format", required_argument, "FMT",
     "write each event as FMT: %w %f %e %T %p %c %u %r %t %0 %n %% (see the manual)"},
    {opt_timefmt, "timefmt", required_argument, "FMT",
     "the time of --format's %T, as strftime's FMT, local time"},
    {'0', "null", no_argument, nullptr, "end each record with a NUL instead of a newline (xargs -0)"},
    {opt_kind, "kind", no_argument, nullptr,
     "-j, -J: the kernel's event name in \"kind\"; --stats: access, attrib"},
    {'q', "quiet", no_argument, nullptr, "on standard error, only errors, losses and the stop"},
    {'x', "one-file-system", no_argument, nullptr,
     "neither watch nor walk a filesystem mounted beneath the root"},
    // Counting instead of reporting.
    {opt_stats, "stats", optional_argument, "dirs",
     "count events per path (=dirs: per directory), table at the end"},
    {opt_stats_top, "stats-top", required_argument, "N", "rows of the --stats table (50; 0: all)"},
    {opt_stats_max_bytes, "stats-max-bytes", required_argument, "N",
     "bytes the --stats table keeps for names (268435456)"},
    // The bounds of the backup step.
    {opt_backup_max, "backup-max", required_argument, "SIZE",
     "back up no file larger than SIZE (64M; K, M, G, T suffixes)"},
    {opt_backup_reserve, "backup-reserve", required_argument, "SIZE",
     "pause backups while less than SIZE is free on DIR's file system (5% of it)"},
};

// -h: the usage text, fixed: scripts and docs quote it. It names neither -d
// nor -l, nor any long option: --help lists them all.
void help(const char *argv0) {
    fprintf(stderr,
            "Usage: %s [-Jjc] [-a sec] [-b dir] [-B name] [-p pid] [-P proc] [path]\n"
            " -a [sec]  stop monitoring after N seconds (alarm)\n"
            " -b [dir]  backup files to DIR folder (EXPERIMENTAL)\n"
            " -B [name] specify an alternative backend\n"
            " -c        follow children of -p PID\n"
            " -f        show only filename (no path)\n"
            " -h        show this help\n"
            " -j        output in JSON format\n"
            " -J        output in JSON stream format\n"
            " -n        do not use colors\n"
            " -L        list all filemonitor backends\n"
            " -p [pid]  only show events from this pid\n"
            " -P [proc] events only from process name\n"
            " -v        show version\n"
            " [path]    only get events from this path\n"
            "Examples:\n"
            " trawlet /data\n"
            " trawlet -J / | jq -r .filename\n"
            " trawlet -B fanotify /home\n",
            escaped(argv0).c_str());
}

// An option as --help lists it: " -a, --alarm=SEC", " -h", "     --envelope".
std::string spelling_of(const OptionRow &row) {
    std::string s = row.key < 256 ? std::string(" -") + static_cast<char>(row.key) : "    ";
    if (row.long_name == nullptr) return s;
    s += std::string(row.key < 256 ? ", --" : " --") + row.long_name;
    if (row.has_arg == optional_argument)
        s += std::string("[=") + row.arg_name + "]";
    else if (row.arg_name != nullptr)
        s += std::string("=") + row.arg_name;
    return s;
}

// The width --help's lines keep to: a word longer than the room left
// stands alone on its line.
constexpr size_t list_width = 80;

// One option of the list: its spelling, then its line of help from column
// on, broken at spaces onto lines of their own indented to column.
void print_option(const std::string &spelling, size_t column, std::string_view text) {
    std::string line = spelling;
    line.resize(column, ' ');
    bool line_empty = true;
    while (!text.empty()) {
        const std::string_view word = text.substr(0, text.find(' '));
        text.remove_prefix(std::min(word.size() + 1, text.size()));
        if (!line_empty && line.size() + 1 + word.size() > list_width) {
            puts(line.c_str());
            line.assign(column, ' ');
            line_empty = true;
        }
        if (!line_empty) line += ' ';
        line += word;
        line_empty = false;
    }
    puts(line.c_str());
}

// --help: what the program does and every option, from the table, on
// standard output (for a pager or grep).
void list_options(const char *argv0) {
    printf(
        "Usage: %s [option]... [path]\n"
        "Watches the directory tree at path (the working directory when none is\n"
        "given) and reports each file-system event in it.\n"
        "\n"
        "Options:\n",
        escaped(argv0).c_str());
    size_t column = 0;
    for (const OptionRow &row : rows)
        if (row.help != nullptr) column = std::max(column, spelling_of(row).size() + 2);
    for (const OptionRow &row : rows)
        if (row.help != nullptr) print_option(spelling_of(row), column, row.help);
    fputs(
        "A long option may be cut to any prefix that names only it: --vers for --version.\n"
        "\n"
        "Examples:\n"
        " trawlet /data\n"
        " trawlet -J ~/src | jq -r .filename\n"
        " trawlet -B fanotify -a 60 -b /var/tmp/seen /home\n",
        stdout);
}

std::string short_options() {
    // ':' first: a missing value is told apart from an unknown option.
    std::string s = ":";
    for (const OptionRow &row : rows) {
        if (row.key >= 256) continue;
        s += static_cast<char>(row.key);
        if (row.has_arg == required_argument) s += ':';
    }
    return s;
}

std::vector<struct option> long_options() {
    std::vector<struct option> v;
    for (const OptionRow &row : rows)
        if (row.long_name != nullptr) v.push_back({row.long_name, row.has_arg, nullptr, row.key});
    v.push_back({nullptr, 0, nullptr, 0});
    return v;
}

// A name that matches no backend ends the run: going on with another one
// would give the user events of a kind they did not ask for.
std::optional<int> choose_backend(const char *name) {
    if (use_backend(name)) return std::nullopt;
    fprintf(stderr, "Unknown backend: %s\n", escaped(name).c_str());
    std::string names;
    for (FileMonitorBackend **b = backends; *b != nullptr; ++b)
        names += std::string(names.empty() ? "" : ", ") + (*b)->name;
    fprintf(stderr, "Backends: %s\n", names.c_str());
    return 1;
}

std::optional<int> choose_event_types(const char *list) {
    std::string bad;
    if (run_event_types().add_list(list, bad)) return std::nullopt;
    fprintf(stderr, "Unknown event type: %s\nEvent types: %s\n", escaped(bad).c_str(),
            event_type_names().c_str());
    return 1;
}

// A malformed expression ends the run with regerror's account of it, and
// so does one beyond the bounds of what is compiled. An empty exclude
// matches every path: the run would report nothing and watch no directory
// below the root. (An empty include matches every path too, which leaves
// the report as it would be without it.)
std::optional<int> add_path_rule(int c, const char *expression) {
    if ((c == opt_exclude || c == opt_excludei) && *expression == '\0') {
        fprintf(stderr, "Invalid --%s: an empty expression matches every path\n",
                c == opt_exclude ? "exclude" : "excludei");
        return 1;
    }
    const PathFilter::Kind kind =
        c == opt_include || c == opt_includei ? PathFilter::Kind::include : PathFilter::Kind::exclude;
    const std::string error = run_path_filter().add(expression, kind, c == opt_excludei || c == opt_includei);
    if (error.empty()) return std::nullopt;
    fprintf(stderr, "Invalid regular expression %s: %s\n", escaped(expression).c_str(), error.c_str());
    return 1;
}

// The options of the filters, timestamps, the output file and the shipped
// records.
std::optional<int> apply_fleet_option(int c, FileMonitor &fm) {
    switch (c) {
        case 'e': return choose_event_types(optarg);
        case 'o': fm.output = optarg; break;
        case 't': fm.timestamps = true; break;
        case opt_envelope: fm.envelope = true; break;
        case opt_envelope_key: envelope_key_file() = optarg; break;
        default: return add_path_rule(c, optarg);
    }
    return std::nullopt;
}

// The options of daily use: the line's format and end, the kernel's kind,
// quiet, one filesystem.
std::optional<int> apply_daily_option(int c) {
    OutputControl &o = output_control();
    switch (c) {
        case opt_format: return choose_format(optarg);
        case opt_timefmt: o.timefmt = optarg; break;
        case '0': o.nul = true; break;
        case opt_kind: o.kind = true; break;
        case 'q': o.quiet = true; break;
        default: o.one_file_system = true; break;  // 'x'
    }
    return std::nullopt;
}

// --backup-max=SIZE and --backup-reserve=SIZE.
std::optional<int> choose_backup_bound(int c, const char *text) {
    const std::optional<uint64_t> size = size_value(text);
    if (!size) {
        fprintf(stderr, "Invalid %s: %s (a number of bytes, with K, M, G or T)\n",
                c == opt_backup_max ? "--backup-max" : "--backup-reserve",
                escaped(text != nullptr ? text : "").c_str());
        return 1;
    }
    if (c == opt_backup_max)
        backup_limits().max_size = *size;
    else
        backup_limits().reserve = *size;
    backup_limits().given = c == opt_backup_max ? "--backup-max" : "--backup-reserve";
    return std::nullopt;
}

// --stats, --stats=paths, --stats=dirs.
std::optional<int> choose_stats(const char *kind) {
    StatsRequest &r = stats_request();
    r.on = true;
    if (kind == nullptr || strcmp(kind, "paths") == 0) {
        r.by = stats::By::path;
    } else if (strcmp(kind, "dirs") == 0) {
        r.by = stats::By::directory;
    } else {
        fprintf(stderr, "Invalid --stats kind: %s (paths or dirs)\n", escaped(kind).c_str());
        return 1;
    }
    return std::nullopt;
}

std::optional<int> choose_stats_top(const char *n) {
    const auto count = whole_number(n, 0, max_stats_rows);
    if (!count) {
        fprintf(stderr, "Invalid --stats-top: %s\n", escaped(n != nullptr ? n : "").c_str());
        return 1;
    }
    stats_request().top = static_cast<size_t>(*count);
    stats_request().top_given = true;
    return std::nullopt;
}

std::optional<int> choose_stats_max_bytes(const char *n) {
    const auto bytes = whole_number(n, 0, max_stats_bytes);
    if (!bytes) {
        fprintf(stderr, "Invalid --stats-max-bytes: %s\n", escaped(n != nullptr ? n : "").c_str());
        return 1;
    }
    stats_request().max_bytes = static_cast<size_t>(*bytes);
    stats_request().max_bytes_given = true;
    return std::nullopt;
}

// --color=auto: colours only when the report goes to a terminal, which is
// known once every option is read (-o may come later).
bool color_auto = false;

// --color=WHEN; -n and NO_COLOR turn colours off as before, and the last of
// -n and --color wins.
std::optional<int> choose_color(const char *when) {
    const std::string_view w = when;
    if (w == "always" || w == "never") {
        colorful = w == "always";
        color_auto = false;
        return std::nullopt;
    }
    if (w == "auto") {
        color_auto = true;
        return std::nullopt;
    }
    fprintf(stderr, "Invalid --color: %s (always, never or auto)\n", escaped(when).c_str());
    return 1;
}

// Applies one option. An option that ends the program (help, version, the
// backend list, a bad value) yields its exit status.
std::optional<int> apply_option(int c, const char *argv0, FileMonitor &fm) {
    switch (c) {
        case 'a':
            if (const auto seconds = whole_number(optarg, 1, max_alarm_seconds)) {
                fm.alarm = static_cast<int>(*seconds);
                break;
            }
            fputs("Invalid alarm time\n", stderr);
            return 1;
        case 'b': fm.link = optarg; break;
        case 'B': return choose_backend(optarg);
        case 'c': fm.child = 1; break;
        case 'd': break;
        case 'f': fm.fileonly = true; break;
        case 'h': help(argv0); return 0;
        case opt_help: list_options(argv0); return 0;
        case 'j': fm.json = true; break;
        case 'J': fm.jsonStream = true; break;
        case 'l':
        case 'L': list_backends(); return 0;
        case 'n':
            colorful = false;
            color_auto = false;
            break;
        case opt_color: return choose_color(optarg);
        case 'p':
            if (const auto pid = whole_number(optarg, 0, max_process_id)) {
                fm.pid = static_cast<int>(*pid);
                break;
            }
            fprintf(stderr, "Invalid process id: %s\n", escaped(optarg).c_str());
            return 1;
        case 'P': fm.proc = optarg; break;
        case opt_no_guess: fm.no_guess = true; break;
        case 'v': printf("trawlet %s\n", version); return 0;
        case 'e':
        case 'o':
        case 't':
        case opt_exclude:
        case opt_excludei:
        case opt_include:
        case opt_includei:
        case opt_envelope:
        case opt_envelope_key: return apply_fleet_option(c, fm);
        case opt_backup_max:
        case opt_backup_reserve: return choose_backup_bound(c, optarg);
        case opt_format:
        case opt_timefmt:
        case '0':
        case opt_kind:
        case 'q':
        case 'x': return apply_daily_option(c);
        case opt_stats: return choose_stats(optarg);
        case opt_stats_top: return choose_stats_top(optarg);
        case opt_stats_max_bytes: return choose_stats_max_bytes(optarg);
        default: break;
    }
    return std::nullopt;
}

const OptionRow *row_of(int key) {
    for (const OptionRow &row : rows)
        if (row.key == key) return &row;
    return nullptr;
}

// The option as the user spelled it: a letter, or a long name for an
// element that starts with "--".
std::string spelled(int key, const char *element) {
    const OptionRow *row = row_of(key);
    if (row != nullptr && row->long_name != nullptr && strncmp(element, "--", 2) == 0)
        return std::string("--") + row->long_name;
    return std::string("-") + static_cast<char>(key);
}

// A long option getopt found in no row: ambiguous when its text begins more
// than one long name (an exact name would have been taken).
void say_unknown_long(const char *element) {
    const char *name = element + 2;
    const size_t length = strcspn(name, "=");
    std::string candidates;
    for (const OptionRow &row : rows) {
        if (row.long_name == nullptr || strncmp(row.long_name, name, length) != 0) continue;
        candidates += std::string(candidates.empty() ? "" : ", ") + "--" + row.long_name;
    }
    if (candidates.find(',') != std::string::npos)
        fprintf(stderr, "Ambiguous option: %s (%s)\n", escaped(element).c_str(), candidates.c_str());
    else
        fprintf(stderr, "Unknown option: %s\n", escaped(element).c_str());
}

// What getopt could not read ends the program, said in words of its own
// (getopt's are quiet: they would show the bytes of the command line as
// they are) and followed by the usage line. c is '?' or ':'; getopt has
// moved optind past the element it rejected, except within a cluster of
// letters, where optopt names the letter.
int rejected(int c, char **argv) {
    const char *element = argv[optind - 1];
    const int key = optopt;
    if (c == ':') {
        fprintf(stderr, "Option %s needs a value\n", spelled(key, element).c_str());
    } else if (key == 0) {
        say_unknown_long(element);
    } else if (row_of(key) != nullptr) {
        fprintf(stderr, "Option %s takes no value: %s\n", spelled(key, element).c_str(),
                escaped(element).c_str());
    } else {
        const char letter = static_cast<char>(key);
        fprintf(stderr, "Unknown option: -%s\n", escaped(std::string_view(&letter, 1)).c_str());
    }
    fprintf(stderr,
            "Usage: %s [-Jjc] [-a sec] [-b dir] [-B name] [-p pid] [-P proc] [path]\n"
            "--help lists every option.\n",
            escaped(argv[0]).c_str());
    return 1;
}

}  // namespace

const char *program_version() { return version; }

std::optional<int64_t> whole_number(const char *text, int64_t min, int64_t max) {
    if (text == nullptr || *text == '\0') return std::nullopt;
    int64_t value = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return std::nullopt;
        const int digit = *p - '0';
        if (value > (max - digit) / 10) return std::nullopt;  // checked before it could overflow
        value = value * 10 + digit;
        if (value > max) return std::nullopt;
    }
    if (value < min) return std::nullopt;
    return value;
}

std::optional<uint64_t> size_value(const char *text) {
    if (text == nullptr || *text == '\0') return std::nullopt;
    std::string digits(text);
    unsigned shift = 0;
    static constexpr const char units[] = "KMGT";
    const char last = digits.back();
    for (unsigned i = 0; units[i] != '\0'; ++i) {
        if (last == units[i] || last == units[i] + ('a' - 'A')) {
            shift = 10 * (i + 1);
            digits.pop_back();
        }
    }
    constexpr int64_t most = INT64_MAX;
    const std::optional<int64_t> n = whole_number(digits.c_str(), 0, most >> shift);
    if (!n) return std::nullopt;
    return static_cast<uint64_t>(*n) << shift;
}

std::optional<int> parse_options(int argc, char **argv, FileMonitor &fm) {
    const std::string shorts = short_options();
    const std::vector<struct option> longs = long_options();
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr)) != -1) {
        if (c == '?' || c == ':') return rejected(c, argv);
        if (const std::optional<int> status = apply_option(c, argv[0], fm)) return status;
    }
    if (color_auto) colorful = colorful && fm.output == nullptr && isatty(STDOUT_FILENO) != 0;
    return std::nullopt;
}
