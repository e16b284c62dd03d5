// Owner and process attribution of an event: the owner of the directory that
// holds the file, and the first process in /proc that runs under that owner,
// remembered per user id.
#pragma once

#include <cstdint>

#include "trawlet.h"

struct uidcache_t {
    int uid = 0;
    int pid = 0;
    char *name = nullptr;  // heap copy owned by the cache; null marks a free entry
};

// Stores the owner (uid, gid) of the directory of str in ev. False when the
// directory cannot be examined; ev is then untouched.
bool uidofpath(const char *str, FileMonitorEvent *ev);
// Stores in ev the pid and name of a process running under uid, from the
// cache or from a search of /proc. Returns the pid, or 0 when none was found
// (and always for uid 0).
int pidofuid(int uid, FileMonitorEvent *ev);
// Remembers a process for uid. False when the table is full.
bool add_uidcache(int uid, int pid, const char *name);
// Forgets every remembered process (after lost notifications, and for tests).
void clear_uidcache();
// How long a remembered process is named before it is checked again: that it
// still runs under its uid. -1 puts back the default of a few milliseconds;
// INT64_MAX trusts every answer for good (for tests that plant answers).
void set_uidcache_recheck(int64_t ns);
