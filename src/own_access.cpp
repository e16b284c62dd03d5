#include "own_access.h"

#include <string>
#include <unordered_map>

#include "string_hash.h"

namespace {

// Per path: copies declared whose open has not been seen yet, and copies
// whose open was seen but whose close has not. The kernel merges identical
// consecutive notifications, so any number of reads between an own open and
// its close counts as the copy's.
struct Pending {
    unsigned opens = 0;
    unsigned reading = 0;
};

bool tracking = false;
std::unordered_map<std::string, Pending, StringHash, std::equal_to<>> ledger;

}  // namespace

void own_access_tracking(bool on) {
    tracking = on;
    if (!on) ledger.clear();
}

void own_access_declare(std::string_view path) {
    if (!tracking) return;
    auto it = ledger.find(path);
    if (it == ledger.end()) it = ledger.emplace(std::string(path), Pending{}).first;
    ++it->second.opens;
}

bool own_access_take(std::string_view path, OwnAccess kind) {
    if (ledger.empty()) return false;
    auto it = ledger.find(path);
    if (it == ledger.end()) return false;
    Pending &p = it->second;
    bool taken = false;
    switch (kind) {
    case OwnAccess::open:
        if (p.opens > 0) {
            --p.opens;
            ++p.reading;
            taken = true;
        }
        break;
    case OwnAccess::read: taken = p.reading > 0; break;
    case OwnAccess::close:
        if (p.reading > 0) {
            --p.reading;
            taken = true;
        }
        break;
    }
    if (p.opens == 0 && p.reading == 0) ledger.erase(it);
    return taken;
}
