// Whole-file reads and writes for building fixtures and reading results.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

namespace tst {

// The whole content of path; "" when it cannot be read.
inline std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Replaces the content of path (creating it through the umask).
inline void write_file(const std::string &path, const std::string &content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

// The same, then gives the file exactly mode.
inline void write_file(const std::string &path, const std::string &content, mode_t mode) {
    write_file(path, content);
    chmod(path.c_str(), mode);
}

}  // namespace tst
