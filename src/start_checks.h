// The start's refusals of a backup directory (-b) that would blind the
// monitor or meet its report (-o). Each says why on standard error.
#pragma once

// False for an empty name, and for a directory that is the watched path or
// holds it (root, or the working directory when root is null): every event
// would be one of the backup directory's, and dropped.
bool backup_dir_acceptable(const char *link, const char *root);
// False when the output file would lie in the backup directory, where a
// copy could replace it. Called before the file is opened.
bool output_outside_backup(const char *output, const char *link);
