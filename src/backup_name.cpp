#include "backup_name.h"

#include "common/sha256.h"

namespace {

// The beginning the long name keeps: at most backup_name_kept bytes, and an
// escape ("%" and two more bytes) whole or not at all.
size_t kept_part(std::string_view name) {
    size_t n = backup_name_kept;
    for (size_t back = 1; back <= 2; ++back)
        if (name[n - back] == '%') return n - back;
    return n;
}

void append_hex(std::string &out, const Sha256Digest &digest, size_t bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < bytes; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xf];
    }
}

}  // namespace

std::string backup_name(std::string_view path) {
    std::string name;
    name.reserve(path.size());
    for (const char c : path) {
        switch (c) {
            case '/': name += '_'; break;
            case '_': name += "%5F"; break;
            case '%': name += "%25"; break;
            default: name += c; break;
        }
    }
    if (name.size() <= backup_name_max) return name;
    const Sha256Digest digest = sha256(name);
    name.resize(kept_part(name));
    name += '~';
    append_hex(name, digest, 8);
    return name;
}
