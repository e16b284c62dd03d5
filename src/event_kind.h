// The names of the kernel's kind of an event (FileMonitorEvent::kind): as
// the JSON records carry it ("close_write", "moved_from|moved_to") and as
// --format's %e writes it, in the words watchers of inotify know
// ("CLOSE_WRITE,CLOSE", "CREATE,ISDIR").
#pragma once

#include <cstdint>
#include <string>

// Appends the member "kind" with its comma: the names of the bits of kind
// (FSK_ISDIR aside), lower case, joined with "|" in the order of the bits;
// null when kind names none.
void append_kind_member(std::string &out, uint32_t kind);

// Appends the names of kind's bits, upper case, separated by sep, in the
// order of the bits; CLOSE follows CLOSE_WRITE or CLOSE_NOWRITE, and ISDIR
// comes last. Nothing when kind names none.
void append_kind_events(std::string &out, uint32_t kind, char sep);
