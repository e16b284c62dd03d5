// The backup step's work between two batches of a backend's loop.
#pragma once

// Runs one bounded slice of the copies under way: true while some are left
// after it, when the wait that follows should not block.
bool backup_work_run();
// True while copies are under way: backup_work_run has something to do.
bool backup_work_pending();
