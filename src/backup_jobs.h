// The backup step's copies: which events copy anything, and the copies under
// way. A copy is made in slices of bounded size: the first at the event, the
// rest between the backend's batches (backup_work_run), so that a large copy
// never holds the events back for long.
//
// What is copied: after a write, or when the file's version (backup_ledger.h)
// is not the one its backup holds; within the size limit; and while the
// backup file system keeps its reserve free (backup_room.h). A file not
// copied for its size or for the reserve is said once for each size it has.
#pragma once

#include <string>

#include "trawlet.h"

struct CopyRequest {
    std::string src;     // the whole path the event gave: the backend's own-access hook takes it
    std::string rel;     // the source, relative to the source root
    std::string name;    // its backup name
    std::string dst;     // the backup's path, as messages show it
    bool write = false;  // the event was a write
};

// Given by the step's directories (backup.cpp): the directory the sources
// are reached beneath, and the backup directory. The latter is -1 (errno
// set) while it cannot be opened; fresh is set when it was opened anew, its
// backups then unknown.
int backup_source_root();
int backup_directory(bool &fresh);

// Copies the file of one reported event, or notes it for the copy of that
// name under way.
void backup_request(const FileMonitor *fm, CopyRequest r);
