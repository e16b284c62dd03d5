// The race test's soak and churn, by hand, under load: every core kept busy
// by a spinning process of its own, the inotify monitor run as an
// unprivileged user (fanotify needs root, and stays so), and the monitor
// stopped at random moments besides the workload's own stalls. Seeds run in
// parallel. Exits with 0 when no run failed.
//
//   race_runner [--backend inotify|fanotify|both] [--seeds N|A-B] [--jobs J] [--fanotify-jobs J] [--ops N]
//               [--user NAME] [--burners N] [--no-random-stalls] [--lenient] [--log DIR]
//               [--sync-ms N] [--bin PATH] [--base DIR]
//   race_runner --churn N [--jobs J] [--user NAME] [--burners N] [--bin PATH] [--base DIR]
//
// Defaults: both backends, seeds 1-1000, 6 jobs (fanotify: 1, since every
// fanotify monitor sees the reads of the others), 120 operations a seed, the
// throwaway user 61999 (--user takes a name or a number; '' for root, the
// runner's own), one burner a core, random stalls, needless marks count as faults
// (--lenient lists them only). --churn N does N churn runs (race/churn.h)
// instead, seeds 1..N. --base DIR makes the runs' trees under DIR ($TMPDIR,
// else /tmp, by default): a filesystem of the soak's own, such as a tmpfs
// mounted for it, keeps other processes' accesses (a fanotify monitor on /
// opens directories to resolve them) out of its watches. A run whose monitor
// was refused an inotify watch or instance by its user's limits counts as an
// environment failure, apart from the others.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../burners.h"
#include "../churn.h"
#include "../runner.h"
#include "../workload.h"
#include "numbered.h"

namespace {

using namespace race;

struct Args {
    std::vector<std::string> backends{"inotify", "fanotify"};
    uint64_t first = 1;
    uint64_t last = 1000;
    unsigned jobs = 6;
    // Every fanotify monitor sees the reads of every other (each reads
    // directories by handle): its seeds run one at a time unless asked.
    unsigned fanotify_jobs = 1;
    size_t ops = 120;
    std::string user = "61999";
    unsigned burners = std::thread::hardware_concurrency();
    bool random_stalls = true;
    bool strict = true;
    std::string log_dir;
    std::chrono::milliseconds sync_limit{10000};
    std::string binary = TRAWLET_BIN;
    size_t churn = 0;
    std::string base;
};

[[noreturn]] void usage(const std::string &why) {
    std::cerr << "race_runner: " << why << "\n(see the head of tests/race/tool/race_runner.cpp)\n";
    exit(2);
}

void seeds_of(const std::string &v, Args &a) {
    const size_t dash = v.find('-');
    if (dash == std::string::npos) {
        a.first = 1;
        a.last = std::strtoull(v.c_str(), nullptr, 10);
    } else {
        a.first = std::strtoull(v.c_str(), nullptr, 10);
        a.last = std::strtoull(v.c_str() + dash + 1, nullptr, 10);
    }
    if (a.first == 0 || a.last < a.first) usage("bad --seeds " + v);
}

Args parse(int argc, char **argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(k + " needs a value");
            return argv[++i];
        };
        if (k == "--backend") {
            const std::string v = value();
            if (v == "both") continue;
            if (v != "inotify" && v != "fanotify") usage("unknown backend " + v);
            a.backends = {v};
        } else if (k == "--seeds") {
            seeds_of(value(), a);
        } else if (k == "--jobs") {
            a.jobs = static_cast<unsigned>(std::max(1, std::atoi(value().c_str())));
        } else if (k == "--fanotify-jobs") {
            a.fanotify_jobs = static_cast<unsigned>(std::max(1, std::atoi(value().c_str())));
        } else if (k == "--ops") {
            a.ops = std::strtoul(value().c_str(), nullptr, 10);
        } else if (k == "--user") {
            a.user = value();
        } else if (k == "--burners") {
            a.burners = static_cast<unsigned>(std::atoi(value().c_str()));
        } else if (k == "--no-random-stalls") {
            a.random_stalls = false;
        } else if (k == "--lenient") {
            a.strict = false;
        } else if (k == "--log") {
            a.log_dir = value();
        } else if (k == "--sync-ms") {
            a.sync_limit = std::chrono::milliseconds(std::atol(value().c_str()));
        } else if (k == "--bin") {
            a.binary = value();
        } else if (k == "--base") {
            a.base = value();
        } else if (k == "--churn") {
            a.churn = std::strtoul(value().c_str(), nullptr, 10);
        } else {
            usage("unknown option " + k);
        }
    }
    return a;
}

std::string percent(size_t part, size_t whole) {
    char s[32];
    snprintf(s, sizeof s, "%.3f%%", whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / whole);
    return s;
}

void keep(const Args &a, const std::string &name, const std::string &text) {
    if (!a.log_dir.empty()) std::ofstream(a.log_dir + "/" + name) << text;
}

// Runs job(i) for i in [0, n) on jobs threads.
template <typename Job>
void in_parallel(unsigned jobs, size_t n, Job job) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < jobs; ++t)
        threads.emplace_back([&] {
            for (size_t i; (i = next++) < n;) job(i);
        });
    for (std::thread &t : threads) t.join();
}

// The seeds of one backend; true when all passed.
bool soak(const Args &a, const std::string &backend) {
    const RunOptions opt{a.binary, backend, a.sync_limit, a.user, a.random_stalls, a.strict};
    const size_t n = a.last - a.first + 1;
    std::vector<RunReport> reports(n);
    std::mutex out;
    in_parallel(backend == "fanotify" ? a.fanotify_jobs : a.jobs, n, [&](size_t i) {
        const uint64_t seed = a.first + i;
        RunReport r;
        try {
            r = run_plan(generate(seed, a.ops), opt);
        } catch (const std::exception &e) {
            r.faults.push_back({fault::harness, e.what()});
        }
        if (!r.faults.empty()) {
            const std::string title = "seed " + std::to_string(seed) + ", backend " + backend;
            std::string text = format_report(r, title);
            // The kept account also has every line the monitor reported,
            // with the operations done when it was read.
            std::string account = text + "report lines (after op N):\n";
            for (const Received &l : r.lines) account += tst::numbered("  ", l.time) + "  " + l.line + "\n";
            keep(a, "seed-" + std::to_string(seed) + "-" + backend + ".txt", account);
            const std::lock_guard<std::mutex> lock(out);
            std::cout << text << std::endl;
        }
        reports[i] = std::move(r);
    });
    std::map<std::string, std::vector<uint64_t>> by_kind;
    size_t failed = 0, environment = 0, skipped = 0, events = 0, marked = 0, needless = 0;
    std::string rates = "seed\tevents\tmarked\tneedless\n";
    for (size_t i = 0; i < n; ++i) {
        const RunReport &r = reports[i];
        const uint64_t seed = a.first + i;
        if (r.skipped) ++skipped;
        failed += r.faults.empty() ? 0 : 1;
        environment += r.environment() ? 1 : 0;
        std::set<std::string> kinds;
        for (const Fault &f : r.faults) kinds.insert(f.kind);
        for (const std::string &k : kinds) by_kind[k].push_back(seed);
        events += r.events;
        marked += r.marked;
        needless += r.needless.size();
        rates += std::to_string(seed) + "\t" + std::to_string(r.events) + "\t" + std::to_string(r.marked) +
                 "\t" + std::to_string(r.needless.size()) + "\n";
        if (r.marked > 0)
            std::cout << backend << " seed " << seed << ": " << r.marked << " of " << r.events
                      << " event lines marked (" << percent(r.marked, r.events) << "), " << r.needless.size()
                      << " needless\n";
    }
    keep(a, "rates-" + backend + ".tsv", rates);
    std::string s =
        backend + ": " + std::to_string(n) + " seeds, " + std::to_string(failed) + " failed" +
        (environment > 0 ? " (" + std::to_string(environment) + " of them for the environment)" : "") +
        (skipped > 0 ? ", " + std::to_string(skipped) + " skipped" : "") + "; " + std::to_string(marked) +
        " of " + std::to_string(events) + " event lines marked (" + percent(marked, events) + "), " +
        std::to_string(needless) + " needless\n";
    for (const auto &[kind, seeds] : by_kind) {
        s += "  " + kind + " (" + std::to_string(seeds.size()) + " seeds):";
        for (const uint64_t seed : seeds) s += tst::numbered(" ", static_cast<long long>(seed));
        s += "\n";
    }
    keep(a, "summary-" + backend + ".txt", s);
    std::cout << s << std::flush;
    return failed == 0;
}

// Each distinct line of text once, with how many times it came.
std::string distinct_lines(const std::string &text) {
    std::map<std::string, size_t> count;
    std::vector<std::string> order;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(at, nl - at);
        if (count[line]++ == 0) order.push_back(line);
        at = nl + 1;
    }
    std::string s;
    for (const std::string &l : order) s += "    " + std::to_string(count[l]) + " x " + l + "\n";
    return s;
}

bool churn(const Args &a) {
    std::vector<ChurnReport> reports(a.churn);
    in_parallel(a.jobs, a.churn, [&](size_t i) {
        ChurnOptions o;
        o.binary = a.binary;
        o.user = a.user;
        o.seed = i + 1;
        try {
            reports[i] = run_churn(o);
        } catch (const std::exception &e) {
            reports[i].faults.push_back({fault::harness, e.what()});
        }
    });
    size_t differ = 0;
    for (size_t i = 0; i < a.churn; ++i) {
        const ChurnReport &r = reports[i];
        const bool ok = r.faults.empty();
        differ += ok ? 0 : 1;
        char secs[32];
        snprintf(secs, sizeof secs, "%.1f s", r.seconds);
        std::cout << "churn " << i + 1 << ": " << r.watches << " watches for " << r.dirs << " directories, "
                  << r.left_out << " left out, " << r.lines << " report lines, " << secs << (ok ? ": ok" : "")
                  << "\n";
        for (const Fault &f : r.faults) std::cout << "  [" << f.kind << "] " << f.detail << "\n";
        if (!r.err.empty()) std::cout << "  monitor standard error:\n" << distinct_lines(r.err);
    }
    std::cout << "churn: " << a.churn << " runs, " << differ << " failed\n";
    return differ == 0;
}

}  // namespace

int main(int argc, char **argv) {
    const Args a = parse(argc, argv);
    if (geteuid() != 0) usage("runs as root (it starts the monitor as another user, and fanotify)");
    // What the workload makes is readable by the monitor's user.
    umask(022);
    if (!a.log_dir.empty()) mkdir(a.log_dir.c_str(), 0755);
    // Every run's base directory is made under $TMPDIR (race::BaseDir).
    if (!a.base.empty() && setenv("TMPDIR", a.base.c_str(), 1) != 0) usage("cannot set TMPDIR");
    const CpuBurners burners(a.burners);
    std::cout << "burners: " << burners.count() << "; jobs: " << a.jobs
              << "; monitor user: " << (a.user.empty() ? "root" : a.user) << " (fanotify: root)"
              << "; trees under: " << (getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp") << std::endl;
    bool ok = true;
    if (a.churn > 0) {
        ok = churn(a);
    } else {
        for (const std::string &b : a.backends) ok = soak(a, b) && ok;
    }
    return ok ? 0 : 1;
}
