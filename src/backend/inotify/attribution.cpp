#include "backend/inotify/attribution.h"
#include "frontend.h"

#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>

#include "common/fd.h"
#include "common/long_path.h"

namespace {

constexpr int cache_size = 1024;  // the last entry always stays free
uidcache_t uidcache[cache_size];
char static_name[128];

// A remembered process is checked again (does it still run, under that uid?)
// once its answer is this old, so that an ended process is not named for
// long, and a burst of events does not look at /proc for each one.
constexpr int64_t default_recheck_ns = 5'000'000;
int64_t recheck_ns = default_recheck_ns;
int64_t trusted_until[cache_size];  // per entry: when its process is to be checked again

// Owners for whom a search of /proc found no process, remembered for a short
// while so that a burst of events in their directories does not search /proc
// for each one. A process such an owner starts meanwhile is found once the
// answer has expired.
constexpr int64_t no_process_ttl_ns = 1'000'000'000;
struct NoProcess {
    int uid;
    int64_t until;
};
NoProcess no_process[64];
int no_process_count = 0;

int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool known_without_process(int uid) {
    if (no_process_count == 0) return false;
    const int64_t now = now_ns();
    for (int i = 0; i < no_process_count; ++i)
        if (no_process[i].uid == uid) return now < no_process[i].until;
    return false;
}

void remember_without_process(int uid) {
    const int64_t until = now_ns() + no_process_ttl_ns;
    int slot = 0;
    for (int i = 0; i < no_process_count; ++i) {
        if (no_process[i].uid == uid) {
            no_process[i].until = until;
            return;
        }
        if (no_process[i].until < no_process[slot].until) slot = i;
    }
    if (no_process_count < static_cast<int>(std::size(no_process))) slot = no_process_count++;
    no_process[slot] = NoProcess{uid, until};
}

// True when the process of entry i still runs under its uid.
bool runs_under(const uidcache_t &e) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", e.pid);
    struct stat st {};
    return stat(path, &st) == 0 && static_cast<int>(st.st_uid) == e.uid;
}

int64_t trusted_from(int64_t now) { return recheck_ns > INT64_MAX - now ? INT64_MAX : now + recheck_ns; }

bool still_current(int i) {
    const int64_t now = now_ns();
    if (now < trusted_until[i]) return true;
    if (!runs_under(uidcache[i])) return false;
    trusted_until[i] = trusted_from(now);
    return true;
}

// Forgets entry i; the entries after it move up, so that the table stays
// ended by its first free entry.
void drop_entry(int i) {
    free(uidcache[i].name);
    int last = i;
    while (uidcache[last + 1].name != nullptr) ++last;
    for (int j = i; j < last; ++j) {
        uidcache[j] = uidcache[j + 1];
        trusted_until[j] = trusted_until[j + 1];
    }
    uidcache[last] = uidcache_t{};
}

// Each process the search examines is said on standard error, unless -q.
void say_examined(int uid, const char *path) {
    if (!quiet_run()) fprintf(stderr, "STAT %d %s%c", uid, path, 10);
}

}  // namespace

void set_uidcache_recheck(int64_t ns) { recheck_ns = ns < 0 ? default_recheck_ns : ns; }

bool uidofpath(const char *str, FileMonitorEvent *ev) {
    if (str == nullptr || *str == '\0') return false;
    std::string copy(str);  // dirname may write into its argument
    const char *dir = dirname(copy.data());
    struct stat st {};
    if (stat_long(dir, &st) != 0) return false;
    ev->uid = static_cast<int32_t>(st.st_uid);
    ev->gid = static_cast<int32_t>(st.st_gid);
    return true;
}

bool add_uidcache(int uid, int pid, const char *name) {
    int i = 0;
    while (uidcache[i].name != nullptr) ++i;
    if (i == cache_size - 1) return false;
    char *copy = strdup(name);
    if (copy == nullptr) return false;
    uidcache[i].uid = uid;
    uidcache[i].pid = pid;
    uidcache[i].name = copy;
    trusted_until[i] = trusted_from(now_ns());
    return true;
}

void clear_uidcache() {
    for (auto &e : uidcache) {
        free(e.name);
        e = uidcache_t{};
    }
    static_name[0] = '\0';
    no_process_count = 0;
}

namespace {

// The process of uid cached and still current, into ev: its pid, or 0 (an
// entry no longer current is dropped).
int cached_pid(int uid, FileMonitorEvent *ev) {
    for (int i = 0; uidcache[i].name != nullptr; ++i) {
        if (uidcache[i].uid != uid) continue;
        if (still_current(i)) {
            ev->proc = uidcache[i].name;
            ev->pid = uidcache[i].pid;
            ev->pid_from = FSE_PID_OWNER_GUESS;
            return uidcache[i].pid;
        }
        // The process ended (or runs as someone else now): search again.
        drop_entry(i);
        break;
    }
    return 0;
}

// The name of process pid from its status, cached for uid. False when its
// status cannot be opened.
bool cache_name_of(int uid, int pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    UniqueFd status(open(path, O_RDONLY | O_CLOEXEC));
    if (!status) return false;
    char buf[1024];
    ssize_t n = read(status.get(), buf, sizeof buf - 1);
    buf[n > 0 ? n : 0] = '\0';
    char *name = strstr(buf, "Name:\t");
    if (name == nullptr) return true;
    name += 6;
    if (char *nl = strchr(name, '\n')) {
        *nl = '\0';
        snprintf(static_name, sizeof static_name, "%s", name);
        add_uidcache(uid, pid, static_name);
    }
    return true;
}

}  // namespace

int pidofuid(int uid, FileMonitorEvent *ev) {
    if (uid == 0) return 0;
    if (const int pid = cached_pid(uid, ev)) return pid;
    if (known_without_process(uid)) return 0;
    UniqueDir proc(opendir("/proc"));
    if (!proc) return 0;
    char path[64];
    while (const dirent *de = readdir(proc.get())) {
        const int pid = atoi(de->d_name);
        if (pid == 0) continue;
        struct stat st {};
        snprintf(path, sizeof path, "/proc/%d/task", pid);
        if (stat(path, &st) != 0) continue;
        if (static_cast<int>(st.st_uid) != uid) continue;
        say_examined(static_cast<int>(st.st_uid), path);
        if (!cache_name_of(uid, pid)) continue;
        ev->proc = static_name;
        ev->pid = pid;
        ev->pid_from = FSE_PID_OWNER_GUESS;
        return pid;
    }
    remember_without_process(uid);
    return 0;
}
