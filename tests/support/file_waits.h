// Bounded waits on files the monitor writes: until one holds a text, or
// until one exists.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "files.h"

namespace tst {

// Waits until the file at path holds text; false after limit.
inline bool wait_file(const std::string &path, const std::string &text,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (read_file(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Waits until something is at path; false after limit.
inline bool wait_exists(const std::string &path, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    struct stat st {};
    while (lstat(path.c_str(), &st) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace tst
