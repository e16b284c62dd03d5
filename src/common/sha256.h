// SHA-256 (FIPS 180-4) of a byte string: a hash that nobody can steer, for
// names that must stay apart even when someone chooses the input, and for
// the chain of the shipped records. Sha256 takes the bytes in pieces (a line
// of a log as it is read, however long); sha256() takes them at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    void update(std::string_view data);
    // The digest of every byte given; the object is then spent.
    Sha256Digest finish();

    static constexpr size_t block_size = 64;

private:
    uint32_t h_[8];
    uint8_t block_[block_size] = {};
    size_t filled_ = 0;   // bytes of block_ held
    uint64_t total_ = 0;  // bytes given in all
};

Sha256Digest sha256(std::string_view data);

// Whether the processor's SHA instructions are used, when it has them (they
// are, by default); true when they are used from now on. For the tests,
// which check both ways against each other.
bool sha256_accelerated(bool use);

// The digest as 64 lower-case hex digits.
std::string hex_digest(const Sha256Digest &d);
