// --format: a line of the user's own for each event, in the directives
// watchers of inotify know (%w, %f, %e, %Xe, %T, %0, %n) and this monitor's
// own (%p, %c, %u, %r, %t, %C), %% for a percent sign. Every name in it is
// escaped as the text report escapes it: the line is one line whatever the
// names hold.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "trawlet.h"

class LineFormat {
public:
    // Reads fmt. False for a directive this format does not know, or a "%"
    // that ends it: bad then holds it ("%y", "%").
    bool parse(std::string_view fmt, std::string &bad);
    // True when the format has a %T.
    bool uses_time() const;

    // Appends the line of ev, without its end. timefmt: strftime's format
    // for %T, in local time. Each path is the one the text report shows (so
    // -f shows a name alone, as the text report does).
    void append(std::string &out, const FileMonitorEvent *ev, const char *timefmt) const;

private:
    struct Piece {
        char directive = 0;  // 0: text, written as it is
        char separator = ',';
        std::string text;
    };
    void append_piece(std::string &out, const Piece &p, const FileMonitorEvent *ev,
                      const char *timefmt) const;
    std::vector<Piece> pieces_;
};

// Appends the time of t in local time, in strftime's format fmt; nothing
// when fmt makes no text (or more than a line could want, 4096 bytes).
void append_local_time(std::string &out, int64_t seconds, const char *fmt);
