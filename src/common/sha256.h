// SHA-256 (FIPS 180-4) of a byte string: a hash that nobody can steer, for
// names that must stay apart even when someone chooses the input.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(std::string_view data);
