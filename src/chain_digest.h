// The chain over the records of --envelope. The model: every record carries
// as "prev" the digest of the record written before it in the run, taken
// over that record's exact bytes, its newline included; the first record of
// the run carries the digest of "trawlet-chain", a zero byte and the run's
// id. A record edited, removed, added or put elsewhere then no longer fits
// the "prev" of the record after it. The digest is SHA-256, which anyone can
// recompute over a rewritten log; with a key (--envelope-key) it is
// HMAC-SHA-256, which nobody without the key can. The monitor and the
// verifier (trawlet-report --verify) take their digests from this one class.
#pragma once

#include <optional>
#include <string_view>

#include "common/hmac_sha256.h"
#include "common/sha256.h"

class ChainDigest {
public:
    ChainDigest() = default;  // plain SHA-256
    explicit ChainDigest(std::string_view key) : hmac_(HmacSha256(key)) {}

    bool keyed() const { return hmac_.has_value(); }
    // The name of the digest, as TRAWLET_START's "chain" says it.
    const char *name() const { return keyed() ? "hmac-sha256" : "sha256"; }

    // One record's bytes, in pieces.
    void begin();
    void update(std::string_view data);
    Sha256Digest finish();

    // The digest of one whole record.
    Sha256Digest of(std::string_view record);
    // What the first record of the run with this id carries.
    Sha256Digest start(std::string_view run_id);

private:
    std::optional<HmacSha256> hmac_;
    Sha256 plain_;
};
