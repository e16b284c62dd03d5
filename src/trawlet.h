// trawlet: records, event type codes and the backend interface shared by the
// front end and every backend.
#pragma once

#include <csignal>
#include <cstdint>

// Event type codes carried in FileMonitorEvent::type. -1 means "no type".
enum {
    FSE_UNKNOWN = -3,
    FSE_OPEN = -2,
    FSE_INVALID = -1,
    FSE_CREATE_FILE = 0,
    FSE_DELETE = 1,
    FSE_STAT_CHANGED = 2,
    FSE_RENAME = 3,
    FSE_CONTENT_MODIFIED = 4,
    FSE_EXCHANGE = 5,
    FSE_FINDER_INFO_CHANGED = 6,
    FSE_CREATE_DIR = 7,
    FSE_CHOWN = 8,
    FSE_XATTR_MODIFIED = 9,
    FSE_XATTR_REMOVED = 10,
    FSE_CLOSE = 20,
    FSE_CLOSE_WRITABLE = 21,
    FSE_ARG_DONE = 0xB33F,
};

struct filemonitor_t;
struct filemonitor_event_t;

// The event sink a backend's loop calls once per event. Its result carries no
// meaning; backends must not depend on it.
typedef bool (*FileMonitorCallback)(struct filemonitor_t *fm, struct filemonitor_event_t *ev);

// A backend: the name -B selects and -L lists, and its operations.
typedef struct filemonitor_backend_t {
    const char *name;
    bool (*begin)(struct filemonitor_t *fm);
    bool (*loop)(struct filemonitor_t *fm, FileMonitorCallback cb);
    bool (*end)(struct filemonitor_t *fm);
    // The monitor is about to touch the file at path itself (the backup
    // step's copy of it): runs access(ctx), which returns whether it reached
    // the file, and keeps whatever that access causes out of the report. Null
    // for a backend whose events never include the monitor's own; the front
    // end then runs access itself.
    void (*own_access)(const struct filemonitor_t *fm, const char *path, bool (*access)(void *ctx),
                       void *ctx);
    // As own_access, for an access that only reads a file the monitor holds
    // open already (a slice of a copy under way): no open or close of the
    // file meanwhile is the monitor's own. Null: own_access stands for it.
    void (*own_reads)(const struct filemonitor_t *fm, const char *path, bool (*access)(void *ctx), void *ctx);
} FileMonitorBackend;

// The run's configuration and state. One instance exists, owned by the front
// end; backends receive its address.
typedef struct filemonitor_t {
    const char *root;               // resolved watch root, or null for the working directory
    const char *proc;               // -P: process name substring filter
    const char *link;               // -b: backup directory as typed
    int32_t pid;                    // -p: process filter, 0 for none
    int32_t child;                  // -c: also accept events whose ppid is pid
    int32_t alarm;                  // -a: seconds until the run stops, 0 for never
    bool json;                      // -j: one JSON array
    bool jsonStream;                // -J: one JSON object per line; wins over json
    volatile sig_atomic_t running;  // cleared by the signal handler
    bool fileonly;                  // -f: report only the last path component
    void (*control_c)(void);        // the backend's stop hook
    FileMonitorBackend backend;     // copy of the selected backend's descriptor
    // Added after the fields above, which keep their places.
    const char *output;  // -o: the file the report is appended to, or null for standard output
    bool timestamps;     // -t: each event carries the time it was read
    bool envelope;       // --envelope: records for a log pipeline (implies jsonStream)
    // Added for the actor's facts.
    bool no_guess;  // --no-guess: no process is given where the backend would guess it
} FileMonitor;

// One normalised event. Texts are borrowed from the backend and valid only
// during the sink call; 0 or null means "not known".
typedef struct filemonitor_event_t {
    int32_t pid;
    int32_t ppid;
    const char *proc;
    const char *file;     // never null when handed to the sink
    const char *newfile;  // the new path of a rename
    const char *event;
    int32_t uid;
    int32_t gid;
    int32_t type;
    int32_t mode;
    uint32_t inode;
    uint64_t tstamp;
    int32_t dev_major;
    int32_t dev_minor;
    // The whole paths of file and newfile where the report shows less of
    // them (an entry name, when no root was given): null when file or
    // newfile is whole already. The front end filters on the whole path and
    // the backup step copies and declares it. Last in the record, so that a
    // backend that knows nothing of them leaves them null by clearing it.
    const char *full_file;
    const char *full_newfile;
    // Added after the fields above, which keep their places.
    bool owner_known;  // uid and gid are the owner's, 0 included
    // Where the event happened, as far as the backend can tell. A backend
    // that cannot place it for sure gives the last paths it knows and sets
    // place_unknown: the directory may have moved unseen meanwhile. moved
    // tells an FSE_RENAME with one side outside the watched tree apart from
    // one within it; file is then the side in the tree, and newfile the side
    // outside, or null when that is not known.
    bool place_unknown;
    int8_t moved;  // FSE_MOVED_WITHIN, FSE_MOVED_OUT or FSE_MOVED_IN
    // Added for the actor's facts, after the fields above, which keep their
    // places. How pid and proc were found: FSE_PID_NONE, FSE_PID_KERNEL or
    // FSE_PID_OWNER_GUESS.
    int8_t pid_from;
    // The backend reads what the process runs (fanotify): exe, cmdline and
    // cgroup are each null when that is not known. False for a backend
    // that does not, whose records have none of them.
    bool actor_facts;
    const char *exe;        // the executable's path
    const char *cmdline;    // the arguments, each followed by a NUL byte
    uint32_t cmdline_size;  // the bytes of cmdline, its NULs included
    bool cmdline_cut;       // the command line was longer than the bound, and cut
    const char *cgroup;     // the cgroup path (v2, else the name=systemd hierarchy's)
    // Added for the kernel's kind, after the fields above. The events the
    // kernel told that this one stands for, as FSK_ bits (several for one event that stands for several of
    // the kernel's, such as the two halves of a rename). 0 when no event of
    // the kernel's stands behind it: what a walk found (a directory's
    // content, a rescan's differences). Kept apart from type, whose codes
    // say the same for a read and a change of attributes.
    uint32_t kind;
} FileMonitorEvent;

// Values of FileMonitorEvent::pid_from.
enum {
    FSE_PID_NONE = 0,         // no process is given (pid 0)
    FSE_PID_KERNEL = 1,       // the kernel named the pid that made the event
    FSE_PID_OWNER_GUESS = 2,  // a process of the directory owner's uid, which may not be the one
};

// Bits of FileMonitorEvent::kind, one for each event the kernel names, and
// FSK_ISDIR for one about a directory.
enum {
    FSK_ACCESS = 1 << 0,
    FSK_MODIFY = 1 << 1,
    FSK_ATTRIB = 1 << 2,
    FSK_CLOSE_WRITE = 1 << 3,
    FSK_CLOSE_NOWRITE = 1 << 4,
    FSK_OPEN = 1 << 5,
    FSK_MOVED_FROM = 1 << 6,
    FSK_MOVED_TO = 1 << 7,
    FSK_CREATE = 1 << 8,
    FSK_DELETE = 1 << 9,
    FSK_DELETE_SELF = 1 << 10,
    FSK_MOVE_SELF = 1 << 11,
    FSK_UNMOUNT = 1 << 13,
    FSK_ISDIR = 1 << 30,
};

// Values of FileMonitorEvent::moved.
enum {
    FSE_MOVED_WITHIN = 0,  // not a rename, or one within the tree
    FSE_MOVED_OUT = 1,     // file left the tree for newfile
    FSE_MOVED_IN = 2,      // file came into the tree from newfile
};

// The backends this build offers, ended by a null entry; the first is the
// default.
extern FileMonitorBackend *backends[];
extern FileMonitorBackend fmb_inotify;
extern FileMonitorBackend fmb_fanotify;

bool use_backend(const char *name);
void list_backends(void);
