/*
 * Computes SHA-256 with one of two interchangeable block functions. update passes whole 64-byte
 * blocks to compress and holds the remainder in block_; finish pads that remainder and writes the
 * state out as bytes. compress goes through a function pointer, set from the processor's features
 * on first use and shared by all Sha256 objects. Both functions leave the state in the same layout
 * after a block, so sha256_accelerated can switch between them even between two blocks of one
 * hash.
 */
#include "common/sha256.h"

#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

constexpr uint32_t k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must be 1 to 31: with 0, the left shift would be by 32, which is undefined for a 32-bit value.
constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// One 64-byte block into the state h, in portable code.
void compress_portable(uint32_t h[8], const uint8_t *block) {
    uint32_t w[64];
    // Words are read high byte first whatever the host's byte order: bytes 01 02 03 04 give
    // 0x01020304.
    for (int i = 0; i < 16; ++i)
        w[i] = static_cast<uint32_t>(block[4 * i]) << 24 | static_cast<uint32_t>(block[4 * i + 1]) << 16 |
               static_cast<uint32_t>(block[4 * i + 2]) << 8 | static_cast<uint32_t>(block[4 * i + 3]);
    // The order must ascend, since later words are built from earlier ones: w[16] needs w[0],
    // w[1], w[9] and w[14], and w[18] needs w[16].
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
        const uint32_t t1 =
            hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
        const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // t1 and t2 are taken from the old values first, then the variables move from hh down to
        // a, so that each receives its neighbour's value before that one is overwritten.
        hh = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
}

#if defined(__x86_64__)
// The same with the SHA extensions of x86 (Goldmont, Zen, Ice Lake and
// later): four times faster here, which the chain of --envelope records
// pays on every record. The state is kept as the instructions want it:
// ABEF and CDGH.
__attribute__((target("sha,sse4.1"))) void compress_sha_ni(uint32_t h[8], const uint8_t *block) {
    // Reverses the bytes within each 32-bit lane, the vector form of the big-endian load.
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(&h[0])), 0xb1);
    __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(&h[4])), 0x1b);
    // Here tmp holds CDAB and state1 EFGH, highest lane first. Joining AB with EF gives ABEF, and
    // the blend then puts CD over GH.
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);
    state1 = _mm_blend_epi16(state1, tmp, 0xf0);
    const __m128i abef = state0, cdgh = state1;
    __m128i w[4];
    // Sixteen passes of four rounds each. w is a ring of four vectors, so from the fifth pass on
    // wt still holds the words of four passes ago, w[i-16] onwards, until it is overwritten.
    for (int t = 0; t < 16; ++t) {
        __m128i &wt = w[t % 4];
        if (t < 4) {
            wt = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16 * t)), swap);
        } else {
            // w[i-16] + s0(w[i-15]), + w[i-7], + s1(w[i-2]): four words at once.
            __m128i x = _mm_sha256msg1_epu32(wt, w[(t + 1) % 4]);
            // The shift by 4 bytes picks words across two vectors: for words 16 to 19 it yields 9
            // to 12, which are their w[i-7].
            x = _mm_add_epi32(x, _mm_alignr_epi8(w[(t + 3) % 4], w[(t + 2) % 4], 4));
            wt = _mm_sha256msg2_epu32(x, w[(t + 3) % 4]);
        }
        __m128i msg = _mm_add_epi32(wt, _mm_loadu_si128(reinterpret_cast<const __m128i *>(&k[4 * t])));
        // Each instruction does two rounds with the low two words of msg and returns the new ABEF;
        // the old ABEF serves as the new CDGH. The two variables thus trade roles here and trade
        // back in the second call, after the shuffle has brought down the upper two words.
        state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
        msg = _mm_shuffle_epi32(msg, 0x0e);
        state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
    }
    state0 = _mm_add_epi32(state0, abef);
    state1 = _mm_add_epi32(state1, cdgh);
    // Undoes the opening shuffles, so that h is again a to h in memory order, as compress_portable
    // expects.
    tmp = _mm_shuffle_epi32(state0, 0x1b);
    state1 = _mm_shuffle_epi32(state1, 0xb1);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(&h[0]), _mm_blend_epi16(tmp, state1, 0xf0));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(&h[4]), _mm_alignr_epi8(state1, tmp, 8));
}
#endif

using Compress = void (*)(uint32_t h[8], const uint8_t *block);

// Both features are required, because compress_sha_ni is built with instructions from both and
// would fault on a processor without them.
Compress fastest() {
#if defined(__x86_64__)
    // CPUID: SSE4.1 is leaf 1's ECX bit 19, the SHA extensions leaf 7's EBX bit 29.
    unsigned a = 0, b = 0, c = 0, d = 0;
    const bool sse41 = __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & (1U << 19)) != 0;
    if (sse41 && __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & (1U << 29)) != 0)
        return compress_sha_ni;
#endif
    return compress_portable;
}

// Returned by reference so that sha256_accelerated can replace the pointer. The function-local
// static is set on first use, so even a hash made during static initialization finds it ready.
Compress &chosen() {
    static Compress c = fastest();
    return c;
}

void compress(uint32_t h[8], const uint8_t *block) { chosen()(h, block); }

}  // namespace

bool sha256_accelerated(bool use) {
    chosen() = use ? fastest() : compress_portable;
    return chosen() != compress_portable;
}

Sha256::Sha256()
    : h_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

void Sha256::update(std::string_view data) {
    const auto *p = reinterpret_cast<const uint8_t *>(data.data());
    size_t left = data.size();
    total_ += left;
    if (filled_ != 0) {
        // Tops up the held block first: with 60 bytes held and 10 given, 4 complete the block and
        // 6 are left for below.
        const size_t take = left < block_size - filled_ ? left : block_size - filled_;
        memcpy(block_ + filled_, p, take);
        filled_ += take;
        p += take;
        left -= take;
        // Without this return, the code below would set filled_ to 0 and lose the partial block.
        if (filled_ < block_size) return;
        compress(h_, block_);
        filled_ = 0;
    }
    for (; left >= block_size; left -= block_size, p += block_size) compress(h_, p);
    // Fewer than 64 bytes remain here, so filled_ stays below block_size between calls, which
    // finish relies on for room for its 0x80 byte.
    memcpy(block_, p, left);
    filled_ = left;
}

Sha256Digest Sha256::finish() {
    // The tail, a 1 bit, zeros, and the length in bits: one block or two.
    uint8_t tail[2 * block_size] = {};
    memcpy(tail, block_, filled_);
    tail[filled_] = 0x80;
    // The 0x80 byte and the 8-byte length need 9 bytes: 55 held bytes fill one block exactly (55 +
    // 9 = 64), while 56 need a second.
    const size_t tail_size = filled_ < 56 ? block_size : 2 * block_size;
    const uint64_t bits = total_ * 8;
    // The length goes in big-endian, its lowest byte last in the final block.
    for (int i = 0; i < 8; ++i) tail[tail_size - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
    compress(h_, tail);
    if (tail_size == 2 * block_size) compress(h_, tail + block_size);
    Sha256Digest out{};
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<uint8_t>(h_[i] >> (24 - 8 * j));
    return out;
}

Sha256Digest sha256(std::string_view data) {
    Sha256 h;
    h.update(data);
    return h.finish();
}

std::string hex_digest(const Sha256Digest &d) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * d.size());
    for (const uint8_t b : d) {
        // High half first, so a byte of 10 becomes "0a" and each byte takes two digits.
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}
