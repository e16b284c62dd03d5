// Expected report output, built the way the monitor writes it: text lines
// (-n) and the objects of the JSON stream (-J). Paths and names go in as
// the report shows them, escaped or filtered already.
#pragma once

#include <string>
#include <vector>

namespace e2e {

// The process a text line names; pid 0 and no name when the monitor knows
// none.
struct Actor {
    int pid = 0;
    std::string proc;
};

// One text line: type, pid, quoted process name, path.
inline std::string line(const std::string &type, const std::string &path, const Actor &who = {}) {
    return type + "\t" + std::to_string(who.pid) + "\t\"" + who.proc + "\"\t" + path + "\n";
}

inline std::string rename_line(const std::string &from, const std::string &to, const Actor &who = {}) {
    return line("FSE_RENAME", from + " -> " + to, who);
}

// What creating a file with one open, one write and one close reports, in
// the report's order.
inline const std::vector<std::string> new_file_types = {"FSE_CREATE_FILE", "FSE_OPEN", "FSE_CONTENT_MODIFIED",
                                                        "FSE_CLOSE_WRITABLE"};

inline std::string new_file_lines(const std::string &path, const Actor &who = {}) {
    std::string out;
    for (const std::string &type : new_file_types) out += line(type, path, who);
    return out;
}

// What one more write to an existing file (open, write, close) reports.
inline std::string appended_lines(const std::string &path, const Actor &who = {}) {
    std::string out;
    for (const char *type : {"FSE_OPEN", "FSE_CONTENT_MODIFIED", "FSE_CLOSE_WRITABLE"})
        out += line(type, path, who);
    return out;
}

// One JSON object without its newline; members, each with its trailing
// comma, go between "filename" and "type", where the report puts them.
inline std::string json_object(const std::string &file, const std::string &type,
                               const std::string &members = "") {
    // The inotify backend's pid is always the owner's guess.
    const char *from = members.find("\"pid\":") != std::string::npos ? "owner_guess" : "none";
    return "{\"filename\":\"" + file + "\"," + members + "\"pid_from\":\"" + from + "\",\"type\":\"" + type +
           "\"}";
}

// A rename's object: "newfile" is the last member before "type".
inline std::string json_rename(const std::string &from, const std::string &to,
                               const std::string &members = "") {
    return json_object(from, "FSE_RENAME", members + "\"newfile\":\"" + to + "\",");
}

inline std::vector<std::string> json_new_file(const std::string &file, const std::string &members = "") {
    std::vector<std::string> out;
    for (const std::string &type : new_file_types) out.push_back(json_object(file, type, members));
    return out;
}

// Objects as the stream writes them: one a line.
inline std::string json_stream(const std::vector<std::string> &objects) {
    std::string out;
    for (const std::string &o : objects) out += o + "\n";
    return out;
}

}  // namespace e2e
