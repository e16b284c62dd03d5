#include "chain_digest.h"

#include <string>

void ChainDigest::begin() {
    if (hmac_)
        hmac_->begin();
    else
        plain_ = Sha256();
}

void ChainDigest::update(std::string_view data) {
    if (hmac_)
        hmac_->update(data);
    else
        plain_.update(data);
}

Sha256Digest ChainDigest::finish() { return hmac_ ? hmac_->finish() : plain_.finish(); }

Sha256Digest ChainDigest::of(std::string_view record) {
    begin();
    update(record);
    return finish();
}

Sha256Digest ChainDigest::start(std::string_view run_id) {
    // The zero byte keeps the label and the id apart whatever the id holds.
    std::string seed = "trawlet-chain";
    seed += '\0';
    seed += run_id;
    return of(seed);
}
