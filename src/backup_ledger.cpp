/*
 * Remembers, by backup name, the version last copied and the one last reported as not copied, so
 * that the copy step can skip unchanged files and avoid repeating a message.
 */
#include "backup_ledger.h"

bool BackupLedger::copied(std::string_view name, const FileVersion &v) const {
    const Entry *e = find(name);
    return e != nullptr && e->has_copied && e->copied == v;
}

bool BackupLedger::told(std::string_view name, const FileVersion &v) const {
    const Entry *e = find(name);
    // A file rewritten in place at the same size still matches, so its refusal is not repeated.
    return e != nullptr && e->has_told && e->told.dev == v.dev && e->told.ino == v.ino &&
           e->told.size == v.size;
}

void BackupLedger::note_copied(std::string_view name, const FileVersion &v) {
    Entry &e = entry(name);
    e.copied = v;
    e.has_copied = true;
    // A refusal after this copy is said again, even at a size told before.
    e.has_told = false;
}

void BackupLedger::note_told(std::string_view name, const FileVersion &v) {
    Entry &e = entry(name);
    e.told = v;
    e.has_told = true;
}

void BackupLedger::forget(std::string_view name) {
    if (const auto it = entries_.find(name); it != entries_.end()) entries_.erase(it);
}

BackupLedger::Entry &BackupLedger::entry(std::string_view name) {
    if (const auto it = entries_.find(name); it != entries_.end()) return it->second;
    // A new name at the cap drops every entry: files may be copied or told about again.
    if (entries_.size() >= cap) entries_.clear();
    return entries_.emplace(std::string(name), Entry{}).first->second;
}

const BackupLedger::Entry *BackupLedger::find(std::string_view name) const {
    const auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}
