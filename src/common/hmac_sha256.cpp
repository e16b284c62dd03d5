/*
 * Computes a keyed digest from two hash states prepared once from the key. Messages run through a
 * copy of the inner state, and finish feeds that result to a copy of the outer one, so the
 * prepared states stay reusable.
 */
#include "common/hmac_sha256.h"

#include <cstdint>
#include <cstring>

HmacSha256::HmacSha256(std::string_view key) {
    uint8_t block[Sha256::block_size] = {};
    // A key of exactly one block is used as it is; a shorter one keeps the zeros behind it.
    if (key.size() > Sha256::block_size) {
        const Sha256Digest d = sha256(key);
        memcpy(block, d.data(), d.size());
    } else if (!key.empty()) {
        memcpy(block, key.data(), key.size());
    }
    uint8_t pad[Sha256::block_size];
    for (size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x36;
    inner_start_.update({reinterpret_cast<const char *>(pad), sizeof pad});
    for (size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x5c;
    outer_start_.update({reinterpret_cast<const char *>(pad), sizeof pad});
    // The key's bytes live on only inside the two hash states.
    explicit_bzero(block, sizeof block);
    explicit_bzero(pad, sizeof pad);
    inner_ = inner_start_;
}

Sha256Digest HmacSha256::finish() {
    const Sha256Digest inner = inner_.finish();
    Sha256 outer = outer_start_;
    outer.update({reinterpret_cast<const char *>(inner.data()), inner.size()});
    // Ready for the next message even without begin.
    inner_ = inner_start_;
    return outer.finish();
}

Sha256Digest HmacSha256::digest(std::string_view message) {
    begin();
    update(message);
    return finish();
}
