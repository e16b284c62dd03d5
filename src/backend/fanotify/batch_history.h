// Paths as they were when each record of a read batch happened.
//
// The kernel resolves a handle to the path its object has now, when the
// batch is read, not when the event happened. Within one batch the records
// themselves tell what changed between the two: a directory renamed at
// record k had its old path before k; a directory deleted at record k had a
// path until then, though the kernel cannot resolve it any more. Built from
// the batch's directory renames and deletions, taken from the last back to
// the first, the history turns a path of now into the path of the time of any
// record, and gives deleted directories their paths.
//
// Namespace t is the tree as it was when record t happened; namespace n (the
// batch's size) is when the batch was read. A rename at record k takes
// namespace k to k + 1.
//
// The kernel is asked for the batch's directories as soon as the batch is
// read, all at once: a directory renamed after the read (its record waits in
// the queue for a later batch) would otherwise be found at its new place,
// which no record of this batch accounts for, as soon as handling the batch
// takes a while (a busy report, the monitor stopped halfway).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/fanotify/fanotify_paths.h"
#include "backend/fanotify/fanotify_record.h"
#include "common/string_hash.h"

class BatchHistory {
public:
    // Learns the batch's directory renames and deletions; live is asked for
    // the paths of now, of every directory the batch names that live does not
    // remember, at once. extends: records are those of the batch built last
    // with more behind them; the answers of then are kept, and only the
    // directories of the records new since (from the size built last on) are
    // asked. An answer is the path of its
    // moment: a rename the batch holds that came after it finds nothing at
    // its new name to take back. True when the kernel was asked anything.
    bool build(const std::vector<FanRecord> &records, const HandlePaths &live, bool extends = false);
    // The path directory key had when record at happened, into out: the
    // kernel's answer taken back to that time, or the path of a directory
    // deleted later in the batch. False when neither is known.
    bool resolve_at(std::string_view key, size_t at, std::string &out) const;
    // The path directory key had right after record at, into out, as the
    // kernel's answer asked once that record was read tells it. False when
    // the kernel was not asked then.
    bool placed_after(std::string_view key, size_t at, std::string &out) const;
    // Where the kernel found directory key when the batch asked, or null
    // when it did not ask or found nothing.
    const std::string *answer(std::string_view key) const;
    void clear();

private:
    struct Move {
        size_t at;
        std::string from, to;  // in namespace at + 1
    };
    struct Deleted {
        size_t at;
        std::string path;  // in namespace at
    };
    // Learns the moves and deletions of the batch's directories, from the
    // last record back to the first.
    void date_reshapes(const std::vector<FanRecord> &records);
    // Gives each directory made and removed within the batch its path at the
    // end of the batch; true when one was placed anew or elsewhere.
    bool place_made(const std::vector<FanRecord> &records);
    // Takes path from namespace from back to namespace to (to <= from).
    void rewind(std::string &path, size_t from, size_t to) const;
    // Takes path from namespace from + 1 on to the end of the batch.
    void forward(std::string &path, size_t from) const;
    bool entry_at(std::string_view dir_key, std::string_view name, size_t at, std::string &out) const;
    // Asks the kernel for the path of key now, unless it was asked already,
    // or live remembers key and always is false.
    void ask_now(std::string_view key, bool always);
    // The path of key when the batch was read: the answer asked at build, or
    // (for a key not asked then) the kernel's answer of now.
    bool resolve_now(std::string_view key, std::string &out) const;

    const HandlePaths *live_ = nullptr;
    size_t size_ = 0;
    std::vector<Move> moves_;  // by at, descending
    std::unordered_map<std::string, Deleted, StringHash, std::equal_to<>> deleted_;
    // The kernel's answers at build: empty for a directory it could not find.
    struct Answer {
        std::string path;
        size_t records;  // how many records of the batch had been read then
    };
    std::unordered_map<std::string, Answer, StringHash, std::equal_to<>> now_;
    // A directory made and removed within the batch: the kernel merges its
    // removal into the record of its making while both are queued, so the
    // removal is dated as early as the making, and records that happened in
    // it between the two would find no path. Its path at the end of the
    // batch, as if it had stayed, stands in for the kernel's answer.
    std::unordered_map<std::string, std::string, StringHash, std::equal_to<>> made_;
};
