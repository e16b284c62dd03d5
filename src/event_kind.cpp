/*
 * Turns the bits of an event's kind into text by walking one table from top to bottom, so the JSON
 * member and the separated list name them in the same order. Both writers append to the caller's
 * string and keep no state between calls; a bit without a row is passed over.
 */
#include "event_kind.h"

#include "trawlet.h"

namespace {

struct KindName {
    uint32_t bit;
    const char *lower;
    const char *upper;
};

// In the order of the bits, which is the kernel's.
constexpr KindName names[] = {
    {FSK_ACCESS, "access", "ACCESS"},
    {FSK_MODIFY, "modify", "MODIFY"},
    {FSK_ATTRIB, "attrib", "ATTRIB"},
    {FSK_CLOSE_WRITE, "close_write", "CLOSE_WRITE"},
    {FSK_CLOSE_NOWRITE, "close_nowrite", "CLOSE_NOWRITE"},
    {FSK_OPEN, "open", "OPEN"},
    {FSK_MOVED_FROM, "moved_from", "MOVED_FROM"},
    {FSK_MOVED_TO, "moved_to", "MOVED_TO"},
    {FSK_CREATE, "create", "CREATE"},
    {FSK_DELETE, "delete", "DELETE"},
    {FSK_DELETE_SELF, "delete_self", "DELETE_SELF"},
    {FSK_MOVE_SELF, "move_self", "MOVE_SELF"},
    {FSK_UNMOUNT, "unmount", "UNMOUNT"},
};

}  // namespace

void append_kind_member(std::string &out, uint32_t kind) {
    out += "\"kind\":";
    bool any = false;
    for (const KindName &k : names) {
        if ((kind & k.bit) == 0) continue;
        out += any ? '|' : '"';
        out += k.lower;
        any = true;
    }
    // The first name opened the quote, so it is closed only when there was one.
    out += any ? "\"," : "null,";
}

void append_kind_events(std::string &out, uint32_t kind, char sep) {
    bool any = false;
    const auto put = [&](const char *name) {
        if (any) out += sep;
        out += name;
        any = true;
    };
    for (const KindName &k : names) {
        if ((kind & k.bit) == 0) continue;
        put(k.upper);
        // With both close bits set, CLOSE waits for the second, so it appears once:
        // "CLOSE_WRITE,CLOSE_NOWRITE,CLOSE".
        if (k.bit == FSK_CLOSE_NOWRITE || (k.bit == FSK_CLOSE_WRITE && (kind & FSK_CLOSE_NOWRITE) == 0))
            put("CLOSE");
    }
    if (any && (kind & FSK_ISDIR) != 0) put("ISDIR");
}
