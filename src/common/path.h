// Paths as the monitor builds and compares them: plain strings, joined and
// split on "/", compared on whole components. Nothing here touches the file
// system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace path {

// Appends name to the directory path dir, into out: "/" + name under the
// file-system root, dir + "/" + name elsewhere. An empty name appends
// nothing, so that out names dir itself.
void append_joined(std::string &out, std::string_view dir, std::string_view name);
// Turns the directory path p into the path of its entry name, in place.
void push(std::string &p, std::string_view name);
// dir joined with name, as append_joined builds it.
std::string join(std::string_view dir, std::string_view name);

// The directory that holds p: everything before its last "/", or "/" when
// that is the first byte. A path without a "/" has "." as its parent.
std::string_view parent(std::string_view p);
// The last component of p: everything after its last "/".
std::string_view base_name(std::string_view p);

// True when p is dir itself or lies beneath it, on a component boundary:
// /data/ab is not within /data/a. Every absolute path is within "/".
bool is_within(std::string_view p, std::string_view dir);
// What of p lies beneath dir, without the "/" between them: "" for dir
// itself. Null when p is not within dir.
std::optional<std::string_view> beneath(std::string_view p, std::string_view dir);
// p without the "./" components it begins with: "./a/b" is "a/b", "." is "".
std::string_view without_dot(std::string_view p);

// Ends each path of a text report line whose event the backend could not
// place for sure (FileMonitorEvent::place_unknown): the path is the last one
// it knew.
inline constexpr std::string_view unknown_place = " (unknown)";

}  // namespace path

// The time encoding of the reports: seconds since the epoch shifted left by
// 20 bits, or-ed with the microseconds.
uint64_t encode_time(int64_t seconds, int64_t microseconds);
// The current time in that encoding.
uint64_t encoded_now();
