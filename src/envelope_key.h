// The key of the chain (--envelope-key FILE), read once at the start. The
// file must be a regular file of the user running the program that its
// group and other users have no access to at all, not reached through a
// symbolic link at its last component, neither empty nor larger than
// max_key_bytes. Its bytes are the key, every one of them (a newline too).
#pragma once

#include <cstddef>
#include <string>

constexpr size_t max_key_bytes = 4096;

struct KeyFile {
    std::string key;            // empty when refused
    const char *why = nullptr;  // why it was refused, null when read
};

KeyFile read_key_file(const char *path);
