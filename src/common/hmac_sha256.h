// HMAC-SHA-256 (RFC 2104 over FIPS 180-4): a digest nobody can make without
// the key. The key's two padded blocks are hashed once, when the object is
// made; each message then costs the hashing of its own bytes and of one
// block more, as a plain SHA-256 of it would cost two blocks less.
#pragma once

#include <string_view>

#include "common/sha256.h"

class HmacSha256 {
public:
    // A key longer than a block is hashed first, as HMAC says.
    explicit HmacSha256(std::string_view key);

    // One message, in pieces: begin, update as often as needed, finish.
    void begin() { inner_ = inner_start_; }
    void update(std::string_view data) { inner_.update(data); }
    Sha256Digest finish();

    // The digest of one whole message.
    Sha256Digest digest(std::string_view message);

private:
    Sha256 inner_start_;  // after the key xor ipad
    Sha256 outer_start_;  // after the key xor opad
    Sha256 inner_;
};
