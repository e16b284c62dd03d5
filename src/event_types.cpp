/*
 * Keeps the event types a run reports as a mask whose bits are private to this code. A table turns
 * the names in a list into bits, and a switch turns FSE_ codes into the same bits when an event is
 * tested. A new type therefore needs a bit, a row and a case.
 */
#include "event_types.h"

#include <strings.h>

#include <cstddef>
#include <cstring>

#include "trawlet.h"

namespace {

struct Name {
    const char *name;
    uint32_t bits;
};

// Each type that a backend can report has a bit; an alias names several.
constexpr uint32_t create_file = 1u << 0, create_dir = 1u << 1, delete_ = 1u << 2, rename = 1u << 3,
                   content_modified = 1u << 4, stat_changed = 1u << 5, open = 1u << 6, close = 1u << 7,
                   close_writable = 1u << 8, unknown = 1u << 9;

constexpr Name names[] = {
    {"create_file", create_file},
    {"create_dir", create_dir},
    {"delete", delete_},
    {"rename", rename},
    {"content_modified", content_modified},
    {"stat_changed", stat_changed},
    {"open", open},
    {"close", close},
    {"close_writable", close_writable},
    {"unknown", unknown},
    {"create", create_file | create_dir},
    {"modify", content_modified},
    {"attrib", stat_changed},
};

// A code without a case gives 0, so it is wanted only while no list has narrowed the set.
uint32_t bit_of(int type) {
    switch (type) {
        case FSE_CREATE_FILE: return create_file;
        case FSE_CREATE_DIR: return create_dir;
        case FSE_DELETE: return delete_;
        case FSE_RENAME: return rename;
        case FSE_CONTENT_MODIFIED: return content_modified;
        case FSE_STAT_CHANGED: return stat_changed;
        case FSE_OPEN: return open;
        case FSE_CLOSE: return close;
        case FSE_CLOSE_WRITABLE: return close_writable;
        case FSE_UNKNOWN: return unknown;
        default: return 0;
    }
}

// The bits of one name, or 0 for a name that is none.
uint32_t bits_of(std::string_view name) {
    // The sizes are compared first: name is a slice of the list with no terminator of its own, and
    // "clos" must not match "close". An empty name matches no row, so "open,,close" is refused.
    for (const Name &n : names)
        if (name.size() == strlen(n.name) && strncasecmp(name.data(), n.name, name.size()) == 0)
            return n.bits;
    return 0;
}

}  // namespace

bool EventTypes::wants(int type) const { return everything_ || (bits_ & bit_of(type)) != 0; }

bool EventTypes::add_list(std::string_view list, std::string &bad) {
    // Gathered apart from bits_, so that a bad name halfway leaves the set untouched.
    uint32_t bits = 0;
    for (size_t start = 0;;) {
        const size_t comma = list.find(',', start);
        const std::string_view name =
            list.substr(start, comma == std::string_view::npos ? comma : comma - start);
        const uint32_t b = bits_of(name);
        if (b == 0) {
            bad.assign(name);
            return false;
        }
        bits |= b;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // The first list replaces the full set, later ones join it: "create" gives 0x3, then "open"
    // makes it 0x43.
    bits_ = everything_ ? bits : bits_ | bits;
    everything_ = false;
    return true;
}

std::string event_type_names() {
    std::string s;
    for (const Name &n : names) {
        if (!s.empty()) s += ", ";
        s += n.name;
    }
    return s;
}

EventTypes &run_event_types() {
    static EventTypes types;
    return types;
}
