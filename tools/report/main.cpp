// trawlet-report: a -J or --envelope log of trawlet made into one
// self-contained HTML page.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "aggregate.h"
#include "common/path.h"
#include "common/standard_fds.h"
#include "escape.h"
#include "html.h"
#include "line_reader.h"
#include "verify.h"

namespace {

// The project's version, from its build.
constexpr const char *version = TRAWLET_VERSION;
// A record is a few hundred bytes; a line far longer is no record.
constexpr size_t max_line = 1 << 20;

void usage(FILE *to) {
    fputs(
        "Usage: trawlet-report [-o FILE] [--top=N] [--max-paths=N] LOG\n"
        "       trawlet-report --verify [--key=FILE] LOG...\n"
        "Reads a log of trawlet -J or --envelope (LOG, or - for standard input) and writes one\n"
        "self-contained HTML page: a timeline, the busiest directories, files and processes,\n"
        "the renames and deletions, the losses, and the lines it could not read.\n"
        " -o, --output=FILE   write the page to FILE (standard output when omitted)\n"
        " -t, --top=N         rows of the tables of directories, files and processes (50; 0: all)\n"
        "     --max-paths=N   distinct files (and directories) counted by name (1000000);\n"
        "                     further ones are counted as \\(other)\n"
        "     --verify        check the chain of --envelope logs (a run's rotated files, in any\n"
        "                     order) instead: exit 0 only when every run is intact\n"
        "     --key=FILE      with --verify: the key of a log written with --envelope-key\n"
        " -h, --help          show this help\n"
        " -v, --version       show the version\n",
        to);
}

bool number(const char *text, size_t &out) {
    if (text == nullptr || *text == '\0') return false;
    size_t v = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || v > 100000000000ULL) return false;
        v = v * 10 + static_cast<size_t>(*p - '0');
    }
    out = v;
    return true;
}

struct Args {
    const char *input = nullptr;
    const char *output = nullptr;
    report::Limits limits;
    size_t top = 50;
    bool verify = false;        // --verify: the logs are the operands
    const char *key = nullptr;  // --key
    std::vector<std::string> logs;
};

// --verify takes one log or more; --key goes with it.
int verify_operands(int argc, char **argv, Args &a) {
    if (!a.verify || optind == argc) {
        fputs(a.verify ? "--verify needs a log\n" : "--key requires --verify\n", stderr);
        usage(stderr);
        return report::verify_unchecked;
    }
    for (int i = optind; i < argc; ++i) a.logs.emplace_back(argv[i]);
    return -1;
}

// The exit status when the command line ends the program, -1 otherwise.
int parse_args(int argc, char **argv, Args &a) {
    static const option longs[] = {
        {"output", required_argument, nullptr, 'o'},    {"top", required_argument, nullptr, 't'},
        {"max-paths", required_argument, nullptr, 'm'}, {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},         {"verify", no_argument, nullptr, 'V'},
        {"key", required_argument, nullptr, 'k'},       {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "o:t:hv", longs, nullptr)) != -1) {
        switch (c) {
            case 'o': a.output = optarg; break;
            case 't':
                if (!number(optarg, a.top)) {
                    fprintf(stderr, "Invalid --top: %s\n", escaped(optarg).c_str());
                    return 1;
                }
                break;
            case 'm':
                if (!number(optarg, a.limits.paths)) {
                    fprintf(stderr, "Invalid --max-paths: %s\n", escaped(optarg).c_str());
                    return 1;
                }
                break;
            case 'V': a.verify = true; break;
            case 'k': a.key = optarg; break;
            case 'h': usage(stdout); return 0;
            case 'v': printf("trawlet-report %s\n", version); return 0;
            default: usage(stderr); return 1;
        }
    }
    if (a.verify || a.key != nullptr) return verify_operands(argc, argv, a);
    if (argc - optind != 1) {
        usage(stderr);
        return 1;
    }
    a.input = argv[optind];
    return -1;
}

// Reads the whole log into a; false when it could not be read.
bool read_log(FILE *in, const char *name, report::Aggregate &a) {
    report::LineReader reader(in, max_line);
    std::string line;
    bool too_long = false;
    uint64_t n = 0;
    while (reader.next(line, too_long)) a.add_line(line, ++n, too_long);
    if (reader.failed()) {
        fprintf(stderr, "Cannot read %s: %s\n", escaped(name).c_str(), strerror(errno));
        return false;
    }
    return true;
}

bool write_all(int fd, const std::string &s) {
    size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Why the name output may not be replaced by the page, or null: it is
// missing, or a regular file of the user running the program. A name that
// is a link, or a file someone else made (in a sticky directory, say), is
// left alone.
const char *refusal(const char *output) {
    struct stat st {};
    if (lstat(output, &st) != 0) return errno == ENOENT ? nullptr : strerror(errno);
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_uid != geteuid()) return "it belongs to another user";
    return nullptr;
}

// The page in a new file of its own beside output (O_EXCL, under a name no
// one can guess), 0640; its name once written and closed, empty on failure
// (said, and the file removed).
std::string write_beside(const char *output, const std::string &page) {
    std::string name = std::string(path::parent(output)) + "/.trawlet-report.XXXXXX";
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "Cannot open the output file %s: %s\n", escaped(output).c_str(), strerror(errno));
        return {};
    }
    const bool ok = fchmod(fd, 0640) == 0 && write_all(fd, page);
    const int error = errno;
    if (close(fd) != 0 || !ok) {
        fprintf(stderr, "Cannot write %s: %s\n", escaped(output).c_str(), strerror(ok ? errno : error));
        unlink(name.c_str());
        return {};
    }
    return name;
}

// Writes the page to standard output, or to the file named: the page is
// written whole into a file made anew beside it, which then takes the name
// (rename replaces a name and never writes into what it named). A file that
// is there and not the user's own is refused.
bool write_page(const char *output, const std::string &page) {
    if (output == nullptr) return write_all(STDOUT_FILENO, page) || (perror("Cannot write the page"), false);
    if (const char *why = refusal(output)) {
        fprintf(stderr, "Cannot open the output file %s: %s\n", escaped(output).c_str(), why);
        return false;
    }
    const std::string written = write_beside(output, page);
    if (written.empty()) return false;
    if (rename(written.c_str(), output) != 0) {
        fprintf(stderr, "Cannot write %s: %s\n", escaped(output).c_str(), strerror(errno));
        unlink(written.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    // First, before anything is opened: no file becomes standard error.
    if (!open_standard_descriptors()) return 1;
    Args args;
    if (const int status = parse_args(argc, argv, args); status >= 0) return status;
    if (args.verify) return report::verify_logs(args.logs, args.key, stdout, stderr);
    const bool from_stdin = strcmp(args.input, "-") == 0;
    FILE *in = from_stdin ? stdin : fopen(args.input, "re");
    if (in == nullptr) {
        fprintf(stderr, "Cannot open %s: %s\n", escaped(args.input).c_str(), strerror(errno));
        return 1;
    }
    report::Aggregate a(args.limits);
    const bool read = read_log(in, args.input, a);
    if (!from_stdin) fclose(in);
    if (!read) return 1;
    if (a.bad_total() != 0)
        fprintf(stderr, "Warning: %llu lines could not be read as records (the page lists the first ones)\n",
                static_cast<unsigned long long>(a.bad_total()));
    if (!write_page(args.output, report::render_page(a, {from_stdin ? "-" : args.input, args.top}))) return 1;
    return 0;
}
