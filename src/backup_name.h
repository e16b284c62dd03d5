// The names of the backups in the one flat backup directory: a pure function
// of the path backed up.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The most bytes a file name may have.
inline constexpr size_t backup_name_max = 255;
// The bytes a cut name keeps of the whole one, before "~" and 16 hex digits.
inline constexpr size_t backup_name_kept = backup_name_max - 17;

// The backup name of path:
// - "/" becomes "_"; "_" becomes "%5F" and "%" becomes "%25", so that no two
//   paths share a name (a path with neither keeps the plain name:
//   /data/a.txt is _data_a.txt);
// - a name longer than backup_name_max keeps its first backup_name_kept
//   bytes, less an escape that would be cut, and ends in "~" and the first
//   16 hex digits of the SHA-256 of the whole name: the same path always has
//   the same name, and two paths that begin alike differ in the end.
// Read back, "_" is "/", "%5F" is "_" and "%25" is "%"; a name that ends in
// "~" and 16 hex digits at 255 bytes or less is the beginning of a longer
// one.
std::string backup_name(std::string_view path);

// The start of the names of copies not yet whole: no backup name has it, as
// "%" begins only "%5F" and "%25" there.
inline constexpr const char *backup_temp_prefix = "%tmp-";
