// SHA-256 compression with the message schedule in 128-bit vectors (SSE2/SSSE3), built with
// -msse4.1 and installed only on processors that have it. Everything here is file-local or a
// compiler builtin: an inline function from a shared header compiled with these flags could be
// the copy the linker keeps for the whole program, and fault on older processors. For the same
// reason there are no objects with dynamic initialisation.
#if defined(__x86_64__)

#include <cstddef>
#include <cstdint>

#include <immintrin.h>

namespace {

alignas(16) constexpr uint32_t kRoundConstants[64]{
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t kInitialState[8]{
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

[[gnu::always_inline]] inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

[[gnu::always_inline]] inline void Round(uint32_t a, uint32_t b, uint32_t c, uint32_t& d, uint32_t e, uint32_t f,
                                         uint32_t g, uint32_t& h, uint32_t k_plus_w)
{
    const uint32_t t1{h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + (g ^ (e & (f ^ g))) + k_plus_w};
    const uint32_t t2{(Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) | (c & (a | b)))};
    d += t1;
    h = t1 + t2;
}

/** Four rounds with round constant plus schedule word from kw; the caller passes the
 *  variables in the roles of the first of them. */
[[gnu::always_inline]] inline void FourRounds(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e,
                                              uint32_t& f, uint32_t& g, uint32_t& h, const uint32_t* kw)
{
    Round(a, b, c, d, e, f, g, h, kw[0]);
    Round(h, a, b, c, d, e, f, g, kw[1]);
    Round(g, h, a, b, c, d, e, f, kw[2]);
    Round(f, g, h, a, b, c, d, e, kw[3]);
}

[[gnu::always_inline]] inline __m128i RotrLanes(__m128i x, int n)
{
    return _mm_or_si128(_mm_srli_epi32(x, n), _mm_slli_epi32(x, 32 - n));
}

[[gnu::always_inline]] inline __m128i SmallSigma0Lanes(__m128i x)
{
    return _mm_xor_si128(_mm_xor_si128(RotrLanes(x, 7), RotrLanes(x, 18)), _mm_srli_epi32(x, 3));
}

[[gnu::always_inline]] inline __m128i SmallSigma1Lanes(__m128i x)
{
    return _mm_xor_si128(_mm_xor_si128(RotrLanes(x, 17), RotrLanes(x, 19)), _mm_srli_epi32(x, 10));
}

/** Schedule words t..t+3 from x0..x3 = words t-16..t-1. Words t+2 and t+3 need sigma1 of
 *  words t and t+1, so the upper half is finished after the lower. */
[[gnu::always_inline]] inline __m128i NextScheduleWords(__m128i x0, __m128i x1, __m128i x2, __m128i x3)
{
    __m128i w{_mm_add_epi32(x0, _mm_alignr_epi8(x3, x2, 4))};
    w = _mm_add_epi32(w, SmallSigma0Lanes(_mm_alignr_epi8(x1, x0, 4)));
    w = _mm_add_epi32(w, _mm_srli_si128(SmallSigma1Lanes(x3), 8));
    return _mm_add_epi32(w, _mm_slli_si128(SmallSigma1Lanes(w), 8));
}

[[gnu::always_inline]] inline void StoreScheduleSums(uint32_t* kw, const uint32_t* k, __m128i x)
{
    _mm_store_si128(reinterpret_cast<__m128i*>(kw), _mm_add_epi32(x, _mm_load_si128(reinterpret_cast<const __m128i*>(k))));
}

void TransformBlocks(uint32_t* state, const unsigned char* data, size_t blocks)
{
    // Reverses the bytes of each 32-bit lane: the message words are big-endian.
    const __m128i byte_swap{_mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3)};
    alignas(16) uint32_t kw[16];
    while (blocks--) {
        const __m128i* in{reinterpret_cast<const __m128i*>(data)};
        __m128i x0{_mm_shuffle_epi8(_mm_loadu_si128(in + 0), byte_swap)};
        __m128i x1{_mm_shuffle_epi8(_mm_loadu_si128(in + 1), byte_swap)};
        __m128i x2{_mm_shuffle_epi8(_mm_loadu_si128(in + 2), byte_swap)};
        __m128i x3{_mm_shuffle_epi8(_mm_loadu_si128(in + 3), byte_swap)};
        uint32_t a{state[0]}, b{state[1]}, c{state[2]}, d{state[3]};
        uint32_t e{state[4]}, f{state[5]}, g{state[6]}, h{state[7]};
        // Each group of four rounds also extends the schedule by four words, so the vector
        // work overlaps the scalar rounds.
        const uint32_t* k{kRoundConstants};
        for (int pass = 0; pass < 3; ++pass, k += 16) {
            StoreScheduleSums(kw, k, x0);
            x0 = NextScheduleWords(x0, x1, x2, x3);
            FourRounds(a, b, c, d, e, f, g, h, kw);
            StoreScheduleSums(kw + 4, k + 4, x1);
            x1 = NextScheduleWords(x1, x2, x3, x0);
            FourRounds(e, f, g, h, a, b, c, d, kw + 4);
            StoreScheduleSums(kw + 8, k + 8, x2);
            x2 = NextScheduleWords(x2, x3, x0, x1);
            FourRounds(a, b, c, d, e, f, g, h, kw + 8);
            StoreScheduleSums(kw + 12, k + 12, x3);
            x3 = NextScheduleWords(x3, x0, x1, x2);
            FourRounds(e, f, g, h, a, b, c, d, kw + 12);
        }
        // The last sixteen schedule words are complete: two passes of eight rounds remain.
        StoreScheduleSums(kw, k, x0);
        StoreScheduleSums(kw + 4, k + 4, x1);
        FourRounds(a, b, c, d, e, f, g, h, kw);
        FourRounds(e, f, g, h, a, b, c, d, kw + 4);
        StoreScheduleSums(kw + 8, k + 8, x2);
        StoreScheduleSums(kw + 12, k + 12, x3);
        FourRounds(a, b, c, d, e, f, g, h, kw + 8);
        FourRounds(e, f, g, h, a, b, c, d, kw + 12);
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
        data += 64;
    }
}

} // namespace

void Sha256TransformSse4(uint32_t* state, const unsigned char* data, size_t blocks)
{
    TransformBlocks(state, data, blocks);
}

void Sha256DoubleHash64Sse4(unsigned char* out, const unsigned char* in)
{
    // Padding of a 64-byte message: 0x80, zeros, bit length 512.
    alignas(16) unsigned char block[64]{0x80};
    block[62] = 0x02;
    uint32_t state[8];
    for (int i = 0; i < 8; ++i) state[i] = kInitialState[i];
    TransformBlocks(state, in, 1);
    TransformBlocks(state, block, 1);

    // The 32-byte digest, then the padding of a 32-byte message (bit length 256).
    for (int i = 0; i < 8; ++i) {
        const uint32_t be{__builtin_bswap32(state[i])};
        __builtin_memcpy(block + 4 * i, &be, 4);
        state[i] = kInitialState[i];
    }
    block[32] = 0x80;
    for (int i = 33; i < 64; ++i) block[i] = 0;
    block[62] = 0x01;
    TransformBlocks(state, block, 1);
    for (int i = 0; i < 8; ++i) {
        const uint32_t be{__builtin_bswap32(state[i])};
        __builtin_memcpy(out + 4 * i, &be, 4);
    }
}

#endif // __x86_64__
