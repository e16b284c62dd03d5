#include "backend/inotify/own_access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <deque>
#include <vector>

#include "common/string_hash.h"

namespace {

// The stream positions [from, until) in which the monitor's own accesses to
// a file were queued.
struct Span {
    uint64_t from;
    uint64_t until;
};

bool tracking = false;
uint64_t (*stream_horizon)() = nullptr;
std::unordered_map<std::string, std::vector<Span>, StringHash, std::equal_to<>> ledger;
// Declared spans by their end, so that spans the stream has passed are
// forgotten even for files that show nothing more.
std::deque<std::pair<uint64_t, std::string>> by_end;

void forget_passed(uint64_t position) {
    while (!by_end.empty() && by_end.front().first <= position) {
        auto it = ledger.find(by_end.front().second);
        if (it != ledger.end()) {
            auto &spans = it->second;
            std::erase_if(spans, [&](const Span &s) { return s.until <= position; });
            if (spans.empty()) ledger.erase(it);
        }
        by_end.pop_front();
    }
}

}  // namespace

void own_access_tracking(bool on, uint64_t (*horizon)()) {
    tracking = on;
    stream_horizon = on ? horizon : nullptr;
    if (!on) {
        ledger.clear();
        by_end.clear();
    }
}

uint64_t own_access_mark() { return stream_horizon != nullptr ? stream_horizon() : 0; }

void own_access_declare(std::string_view path, uint64_t mark) {
    if (!tracking) return;
    const uint64_t until = own_access_mark();
    if (until <= mark) return;  // nothing was queued: nothing to recognise
    auto it = ledger.find(path);
    if (it == ledger.end()) it = ledger.emplace(std::string(path), std::vector<Span>{}).first;
    it->second.push_back(Span{mark, until});
    by_end.emplace_back(until, std::string(path));
}

bool own_access_take(std::string_view path, uint64_t position) {
    if (ledger.empty()) return false;
    forget_passed(position);
    const auto it = ledger.find(path);
    if (it == ledger.end()) return false;
    for (const Span &s : it->second)
        if (s.from <= position && position < s.until) return true;
    return false;
}
