// HMAC-SHA-256 against the vectors of RFC 4231 (a key shorter than a block,
// one of 25 bytes, one longer than a block, which is hashed first), and
// SHA-256 taken in pieces against the same bytes taken at once, split at
// every place around the block's edges. Each with the processor's SHA
// instructions (where it has them) and with the portable code.
#include <gtest/gtest.h>

#include <string>

#include "chain_digest.h"
#include "common/hmac_sha256.h"
#include "common/sha256.h"

namespace {

std::string times(char c, size_t n) { return std::string(n, c); }

struct Vector {
    const char *name;
    std::string key, data, mac;  // mac: the hex digits RFC 4231 gives (case 5: its first 128 bits)
};

void rfc4231() {
    std::string key4;
    for (char c = 1; c <= 25; ++c) key4 += c;
    const Vector vectors[] = {
        {"1", times('\x0b', 20), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"2", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"3", times('\xaa', 20), times('\xdd', 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4", key4, times('\xcd', 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"5", times('\x0c', 20), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
        {"6", times('\xaa', 131), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"7", times('\xaa', 131),
         "This is a test using a larger than block-size key and a larger than block-size data. The key "
         "needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const Vector &v : vectors) {
        SCOPED_TRACE(std::string("RFC 4231 case ") + v.name);
        HmacSha256 h(v.key);
        EXPECT_EQ(hex_digest(h.digest(v.data)).substr(0, v.mac.size()), v.mac);
        // The object serves message after message, and in pieces.
        h.begin();
        for (const char c : v.data) h.update(std::string_view(&c, 1));
        EXPECT_EQ(hex_digest(h.finish()).substr(0, v.mac.size()), v.mac);
    }
}

void in_pieces() {
    std::string data;
    for (int i = 0; i < 200; ++i) data += static_cast<char>(i * 7 + 1);
    for (const size_t size : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 200u}) {
        const std::string_view whole(data.data(), size);
        const Sha256Digest once = sha256(whole);
        for (size_t cut = 0; cut <= size; ++cut) {
            Sha256 h;
            h.update(whole.substr(0, cut));
            h.update(whole.substr(cut));
            ASSERT_EQ(h.finish(), once) << size << " bytes cut at " << cut;
        }
    }
    EXPECT_EQ(hex_digest(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Runs check with the SHA instructions and without them.
template <typename Check>
void both_ways(Check check) {
    for (const bool fast : {true, false}) {
        SCOPED_TRACE(sha256_accelerated(fast) ? "SHA instructions" : "portable code");
        check();
    }
    sha256_accelerated(true);
}

}  // namespace

TEST(HmacSha256, Rfc4231Vectors) { both_ways(rfc4231); }

TEST(Sha256, InPiecesAsAtOnce) { both_ways(in_pieces); }

// The instructions give what the portable code gives, for every length
// around the edges of one to three blocks.
TEST(Sha256, TheInstructionsAsThePortableCode) {
    std::string data;
    for (int i = 0; i < 256; ++i) data += static_cast<char>(i * 13 + 7);
    for (size_t n = 0; n <= data.size(); ++n) {
        const std::string_view s(data.data(), n);
        sha256_accelerated(false);
        const Sha256Digest portable = sha256(s);
        sha256_accelerated(true);
        ASSERT_EQ(sha256(s), portable) << n << " bytes";
    }
}

// The chain's digests: plain, a record is its SHA-256 and the start the
// SHA-256 of the label, a zero byte and the run id; keyed, their HMACs.
TEST(ChainDigest, PlainAndKeyed) {
    ChainDigest plain;
    const std::string record = "{\"seq\":1}\n";
    EXPECT_EQ(plain.of(record), sha256(record));
    EXPECT_EQ(plain.start("0123"), sha256(std::string("trawlet-chain\0"
                                                      "0123",
                                                      18)));
    EXPECT_STREQ(plain.name(), "sha256");
    ChainDigest keyed("k");
    EXPECT_EQ(keyed.of(record), HmacSha256("k").digest(record));
    EXPECT_EQ(keyed.start("0123"), HmacSha256("k").digest(std::string("trawlet-chain\0"
                                                                      "0123",
                                                                      18)));
    EXPECT_STREQ(keyed.name(), "hmac-sha256");
}
