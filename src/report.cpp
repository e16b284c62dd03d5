// The event sink: filters, the text and JSON report formats, and the hand-off
// to the backup step.
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "common/path.h"
#include "escape.h"
#include "frontend.h"
#include "util.h"

namespace {

bool has_prefix(const char *s, const char *prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

template <typename T>
void append_number(std::string &out, T v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Appends the member key with the JSON string of value and, when that
// string cannot give back the bytes of value, the member key_raw with them.
void append_json_member(std::string &out, const char *key, std::string_view value) {
    out += '"';
    out += key;
    out += "\":";
    if (!json::append_string(out, value)) {
        out += ",\"";
        out += key;
        out += "_raw\":";
        json::append_bytes(out, value);
    }
    out += ',';
}

void format_json(std::string &out, const FileMonitor *fm, const FileMonitorEvent *ev) {
    if (fm->jsonStream) firstnode = true;
    out += firstnode ? "{" : ",{";
    append_json_member(out, "filename", ev->file != nullptr ? ev->file : "");
    if (ev->pid != 0) {
        out += "\"pid\":";
        append_number(out, ev->pid);
        out += ',';
    }
    if (ev->uid != 0 && ev->gid != 0) {
        out += "\"uid\":";
        append_number(out, ev->uid);
        out += ",\"gid\":";
        append_number(out, ev->gid);
        out += ',';
    }
    firstnode = false;
    if (ev->inode != 0) {
        out += "\"inode\":";
        append_number(out, ev->inode);
        out += ',';
    }
    if (ev->tstamp != 0) {
        out += "\"time\":";
        append_number(out, __sys_now());
        out += ",\"timestamp\":";
        append_number(out, ev->tstamp);
        out += ',';
    }
    if (ev->inode != 0) {
        out += "\"dev\":{\"major\":";
        append_number(out, ev->dev_major);
        out += ",\"minor\":";
        append_number(out, ev->dev_minor);
        out += "},";
    }
    if (ev->mode != 0) {
        out += "\"mode\":";
        append_number(out, ev->mode);
        out += ',';
    }
    if (ev->ppid != 0) {
        out += "\"ppid\":";
        append_number(out, ev->ppid);
        out += ',';
    }
    if (ev->proc != nullptr && ev->proc[0] != '\0') append_json_member(out, "proc", ev->proc);
    if (ev->event != nullptr && ev->event[0] != '\0') append_json_member(out, "event", ev->event);
    if (ev->newfile != nullptr && ev->newfile[0] != '\0') append_json_member(out, "newfile", ev->newfile);
    out += "\"type\":\"";
    out += fm_typestr(ev->type);
    out += "\"}";
    if (fm->jsonStream) out += '\n';
}

void format_text(std::string &out, const FileMonitorEvent *ev) {
    const char *color_begin = colorful ? fm_colorstr(ev->type) : "";
    const char *color_begin2 = colorful ? "\x1b[35m" : "";
    const char *color_end = colorful ? "\x1b[0m" : "";
    out += color_begin;
    out += fm_typestr(ev->type);
    out += color_end;
    out += '\t';
    append_number(out, ev->pid);
    out += "\t\"";
    out += color_begin2;
    append_escaped(out, ev->proc != nullptr ? ev->proc : "");
    out += color_end;
    out += "\"\t";
    append_escaped(out, ev->file != nullptr ? ev->file : "");
    if (ev->type == FSE_RENAME) {
        out += " -> ";
        append_escaped(out, ev->newfile != nullptr ? ev->newfile : "?");
    }
    out += '\n';
}

}  // namespace

uint64_t __sys_now(void) { return encoded_now(); }

bool event_passes(const FileMonitor *fm, const FileMonitorEvent *ev) {
    if (fm->pid != 0 && ev->pid != fm->pid && !(fm->child != 0 && ev->ppid == fm->pid)) return false;
    if (fm->root != nullptr && ev->file != nullptr && !has_prefix(ev->file, fm->root)) return false;
    if (fm->link != nullptr && ev->file != nullptr &&
        (has_prefix(ev->file, fm->link) || backup_dir_holds(ev->file)))
        return false;
    if (fm->proc != nullptr && ev->proc != nullptr && strstr(ev->proc, fm->proc) == nullptr) return false;
    return true;
}

void apply_fileonly(FileMonitorEvent *ev) {
    const size_t n = strlen(ev->file);
    for (size_t i = n; i-- > 1;) {
        if (ev->file[i] == '/') {
            ev->file += i + 1;
            return;
        }
    }
}

void write_report(FILE *out, const FileMonitor *fm, const FileMonitorEvent *ev) {
    // One buffer for the whole run: formatting allocates only while it grows.
    static std::string line;
    line.clear();
    if (fm->json || fm->jsonStream)
        format_json(line, fm, ev);
    else
        format_text(line, ev);
    fwrite_unlocked(line.data(), 1, line.size(), out);
    if (fm->jsonStream) fflush(out);
}

bool callback(FileMonitor *fm, FileMonitorEvent *ev) {
    if (!event_passes(fm, ev)) return false;
    const char *full_path = ev->file;
    if (fm->fileonly && ev->file != nullptr) apply_fileonly(ev);
    write_report(stdout, fm, ev);
    if (fm->link != nullptr) backup_event(fm, ev, full_path);
    return false;
}
