#include "line_format.h"

#include <charconv>
#include <cstring>
#include <ctime>

#include "common/path.h"
#include "escape.h"
#include "event_kind.h"
#include "timestamp.h"
#include "util.h"

namespace {

// The directives besides %Xe: a letter each.
constexpr std::string_view letters = "wfeT0npcurtC%";

template <typename T>
void append_number(std::string &out, T v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Where the directory part of a shown path ends: after its last "/", or 0
// when it has none.
size_t name_start(std::string_view p) {
    const size_t slash = p.rfind('/');
    return slash == std::string_view::npos ? 0 : slash + 1;
}

// A path as the text report shows it: escaped, with the mark of a place the
// backend could not tell for sure.
void append_path(std::string &out, std::string_view p, bool place_unknown) {
    append_escaped(out, p);
    if (place_unknown) out += path::unknown_place;
}

}  // namespace

bool LineFormat::parse(std::string_view fmt, std::string &bad) {
    pieces_.clear();
    Piece text;
    for (size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] != '%') {
            text.text += fmt[i];
            continue;
        }
        if (!text.text.empty()) pieces_.push_back(std::move(text));
        text = Piece{};
        Piece d;
        if (i + 1 < fmt.size() && letters.find(fmt[i + 1]) != std::string_view::npos) {
            d.directive = fmt[++i];
        } else if (i + 2 < fmt.size() && fmt[i + 2] == 'e') {
            d.directive = 'e';  // %Xe: the events separated by X
            d.separator = fmt[i + 1];
            i += 2;
        } else {
            bad.assign(1, '%');
            if (i + 1 < fmt.size()) bad.push_back(fmt[i + 1]);
            return false;
        }
        pieces_.push_back(d);
    }
    if (!text.text.empty()) pieces_.push_back(std::move(text));
    return true;
}

bool LineFormat::uses_time() const {
    for (const Piece &p : pieces_)
        if (p.directive == 'T') return true;
    return false;
}

void LineFormat::append(std::string &out, const FileMonitorEvent *ev, const char *timefmt) const {
    for (const Piece &p : pieces_) append_piece(out, p, ev, timefmt);
}

void LineFormat::append_piece(std::string &out, const Piece &p, const FileMonitorEvent *ev,
                              const char *timefmt) const {
    const std::string_view file = ev->file != nullptr ? ev->file : "";
    switch (p.directive) {
        case 0: out += p.text; break;
        case 'w': append_escaped(out, file.substr(0, name_start(file))); break;
        case 'f': append_path(out, file.substr(name_start(file)), ev->place_unknown); break;
        case 'e': append_kind_events(out, ev->kind, p.separator); break;
        case 'T': append_local_time(out, event_read_time(ev).sec, timefmt); break;
        case '0': out += '\0'; break;
        case 'n': out += '\n'; break;
        case 'p': append_number(out, ev->pid); break;
        case 'c': append_escaped(out, ev->proc != nullptr ? ev->proc : ""); break;
        case 'u': append_number(out, ev->uid); break;
        case 'r':
            // A move into the tree came to %w%f: its newfile is where it
            // came from.
            if (ev->type == FSE_RENAME && ev->moved != FSE_MOVED_IN && ev->newfile != nullptr)
                append_path(out, ev->newfile, ev->place_unknown);
            break;
        case 't': out += fm_typestr(ev->type); break;
        case 'C':
            // Only a backend that knows the process for sure reads its
            // cgroup: nothing where it does not, or could not.
            if (ev->actor_facts && ev->cgroup != nullptr) append_escaped(out, ev->cgroup);
            break;
        default: out += '%'; break;  // %%
    }
}

void append_local_time(std::string &out, int64_t seconds, const char *fmt) {
    if (fmt == nullptr || *fmt == '\0') return;
    const time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    if (localtime_r(&t, &local) == nullptr) return;
    // strftime says 0 both for a text too long and for an empty one: the
    // room grows until it fits or reaches its bound.
    std::string buf;
    for (size_t room = 64; room <= 4096; room *= 2) {
        buf.resize(room);
        const size_t n = strftime(buf.data(), room, fmt, &local);
        if (n > 0) {
            out.append(buf.data(), n);
            return;
        }
    }
}
