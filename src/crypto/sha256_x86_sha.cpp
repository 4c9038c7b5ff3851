// SHA-256 with the x86 SHA extensions: the block transform behind CSHA256 and the double hash of
// one or two 64-byte inputs, built with -msse4.1 -msha and installed only on processors that
// have both. Everything here is file-local or a compiler builtin: an inline function from a
// shared header compiled with these flags could be the copy the linker keeps for the whole
// program, and fault on older processors. For the same reason there are no objects with
// dynamic initialisation; vector constants are built inside the functions.
#include <zeltar-build-config.h>

#if defined(__x86_64__) && defined(ENABLE_SHA256_SHANI)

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

constexpr uint32_t RotrConst(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

/** Round constant plus schedule word of every round of a fixed block; compile time only. */
struct ScheduleSums {
    alignas(16) uint32_t kw[64];
};

constexpr ScheduleSums ComputeScheduleSums(const uint32_t (&block)[16])
{
    ScheduleSums sums{};
    uint32_t w[64]{};
    for (int t = 0; t < 64; ++t) {
        if (t < 16) {
            w[t] = block[t];
        } else {
            const uint32_t s0{RotrConst(w[t - 15], 7) ^ RotrConst(w[t - 15], 18) ^ (w[t - 15] >> 3)};
            const uint32_t s1{RotrConst(w[t - 2], 17) ^ RotrConst(w[t - 2], 19) ^ (w[t - 2] >> 10)};
            w[t] = s1 + w[t - 7] + s0 + w[t - 16];
        }
        sums.kw[t] = kRoundConstants[t] + w[t];
    }
    return sums;
}

/** The block after a 64-byte message: 0x80, zeros, bit length 512. */
constexpr uint32_t kPaddingOf64[16]{0x80000000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x200};
constexpr ScheduleSums kPaddingOf64Sums{ComputeScheduleSums(kPaddingOf64)};

/** Words 8 to 15 of the block of a 32-byte message (0x80, zeros, bit length 256). */
alignas(16) constexpr uint32_t kPaddingOf32Words[8]{0x80000000, 0, 0, 0, 0, 0, 0, 0x100};
alignas(16) constexpr uint32_t kPaddingOf32Sums[8]{
    kRoundConstants[8] + 0x80000000, kRoundConstants[9], kRoundConstants[10], kRoundConstants[11],
    kRoundConstants[12], kRoundConstants[13], kRoundConstants[14], kRoundConstants[15] + 0x100,
};

[[gnu::always_inline]] inline __m128i Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
[[gnu::always_inline]] inline void Store(void* p, __m128i x) { _mm_storeu_si128(static_cast<__m128i*>(p), x); }

/** Reverses the bytes of each 32-bit element: message words and digests are big-endian. */
[[gnu::always_inline]] inline __m128i ByteSwapMask()
{
    return _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
}

/** Four rounds. The round instruction wants (A, B, E, F) and (C, D, G, H) from the top
 *  element down and does two rounds with the low two sums; after two rounds the old
 *  (A, B, E, F) is the new (C, D, G, H), so the registers swap roles. */
[[gnu::always_inline]] inline void FourRounds(__m128i& abef, __m128i& cdgh, __m128i kw)
{
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, kw);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(kw, 0x0e));
}

/** The same for two independent streams, interleaved so one fills the other's latency. */
[[gnu::always_inline]] inline void FourRoundsTwice(__m128i& abef0, __m128i& cdgh0, __m128i kw0, __m128i& abef1,
                                                   __m128i& cdgh1, __m128i kw1)
{
    cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, kw0);
    cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, kw1);
    abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, _mm_shuffle_epi32(kw0, 0x0e));
    abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, _mm_shuffle_epi32(kw1, 0x0e));
}

/** Schedule words t..t+3 from w0..w3 = words t-16..t-1. */
[[gnu::always_inline]] inline __m128i NextWords(__m128i w0, __m128i w1, __m128i w2, __m128i w3)
{
    const __m128i partial{_mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4))};
    return _mm_sha256msg2_epu32(partial, w3);
}

[[gnu::always_inline]] inline __m128i AddConstants(__m128i w, int t)
{
    return _mm_add_epi32(w, _mm_load_si128(reinterpret_cast<const __m128i*>(kRoundConstants + t)));
}

/** The 64 rounds over message words w0..w3 (words 0..15), extending the schedule in place. */
[[gnu::always_inline]] inline void Rounds(__m128i& abef, __m128i& cdgh, __m128i w0, __m128i w1, __m128i w2, __m128i w3)
{
    FourRounds(abef, cdgh, AddConstants(w0, 0));
    FourRounds(abef, cdgh, AddConstants(w1, 4));
    FourRounds(abef, cdgh, AddConstants(w2, 8));
    FourRounds(abef, cdgh, AddConstants(w3, 12));
    #pragma GCC unroll 3
    for (int t = 16; t < 64; t += 16) {
        w0 = NextWords(w0, w1, w2, w3);
        FourRounds(abef, cdgh, AddConstants(w0, t));
        w1 = NextWords(w1, w2, w3, w0);
        FourRounds(abef, cdgh, AddConstants(w1, t + 4));
        w2 = NextWords(w2, w3, w0, w1);
        FourRounds(abef, cdgh, AddConstants(w2, t + 8));
        w3 = NextWords(w3, w0, w1, w2);
        FourRounds(abef, cdgh, AddConstants(w3, t + 12));
    }
}

/** The same for two streams at once. */
[[gnu::always_inline]] inline void RoundsTwice(__m128i& abef0, __m128i& cdgh0, __m128i (&w)[4], __m128i& abef1,
                                               __m128i& cdgh1, __m128i (&v)[4])
{
    #pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        FourRoundsTwice(abef0, cdgh0, AddConstants(w[i], 4 * i), abef1, cdgh1, AddConstants(v[i], 4 * i));
    }
    #pragma GCC unroll 3
    for (int t = 16; t < 64; t += 16) {
        #pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            w[i] = NextWords(w[i], w[(i + 1) & 3], w[(i + 2) & 3], w[(i + 3) & 3]);
            v[i] = NextWords(v[i], v[(i + 1) & 3], v[(i + 2) & 3], v[(i + 3) & 3]);
            FourRoundsTwice(abef0, cdgh0, AddConstants(w[i], t + 4 * i), abef1, cdgh1, AddConstants(v[i], t + 4 * i));
        }
    }
}

/** (a, b, c, d) and (e, f, g, h), element 0 first, into (A, B, E, F) and (C, D, G, H). */
[[gnu::always_inline]] inline void ToRoundLayout(__m128i abcd, __m128i efgh, __m128i& abef, __m128i& cdgh)
{
    const __m128i badc{_mm_shuffle_epi32(abcd, 0xb1)};
    const __m128i hgfe{_mm_shuffle_epi32(efgh, 0x1b)};
    abef = _mm_alignr_epi8(badc, hgfe, 8);
    cdgh = _mm_blend_epi16(hgfe, badc, 0xf0);
}

/** The reverse of ToRoundLayout. */
[[gnu::always_inline]] inline void FromRoundLayout(__m128i abef, __m128i cdgh, __m128i& abcd, __m128i& efgh)
{
    const __m128i abef_up{_mm_shuffle_epi32(abef, 0x1b)};
    const __m128i ghcd{_mm_shuffle_epi32(cdgh, 0xb1)};
    abcd = _mm_blend_epi16(abef_up, ghcd, 0xf0);
    efgh = _mm_alignr_epi8(ghcd, abef_up, 8);
}

} // namespace

void Sha256TransformShaNi(uint32_t* state, const unsigned char* data, size_t blocks)
{
    const __m128i byte_swap{ByteSwapMask()};
    __m128i abef, cdgh;
    ToRoundLayout(Load(state), Load(state + 4), abef, cdgh);
    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abef_start{abef}, cdgh_start{cdgh};
        Rounds(abef, cdgh, _mm_shuffle_epi8(Load(data), byte_swap), _mm_shuffle_epi8(Load(data + 16), byte_swap),
               _mm_shuffle_epi8(Load(data + 32), byte_swap), _mm_shuffle_epi8(Load(data + 48), byte_swap));
        abef = _mm_add_epi32(abef, abef_start);
        cdgh = _mm_add_epi32(cdgh, cdgh_start);
    }
    __m128i abcd, efgh;
    FromRoundLayout(abef, cdgh, abcd, efgh);
    Store(state, abcd);
    Store(state + 4, efgh);
}

void Sha256DoubleHash64ShaNi(unsigned char* out, const unsigned char* in)
{
    // Padding of a 64-byte message: 0x80, zeros, bit length 512.
    alignas(16) unsigned char block[64]{0x80};
    block[62] = 0x02;
    uint32_t state[8];
    for (int i = 0; i < 8; ++i) state[i] = kInitialState[i];
    Sha256TransformShaNi(state, in, 1);
    Sha256TransformShaNi(state, block, 1);

    // The 32-byte digest, then the padding of a 32-byte message (bit length 256).
    for (int i = 0; i < 8; ++i) {
        const uint32_t be{__builtin_bswap32(state[i])};
        __builtin_memcpy(block + 4 * i, &be, 4);
        state[i] = kInitialState[i];
    }
    block[32] = 0x80;
    for (int i = 33; i < 64; ++i) block[i] = 0;
    block[62] = 0x01;
    Sha256TransformShaNi(state, block, 1);
    for (int i = 0; i < 8; ++i) {
        const uint32_t be{__builtin_bswap32(state[i])};
        __builtin_memcpy(out + 4 * i, &be, 4);
    }
}

void Sha256DoubleHash64x2ShaNi(unsigned char* out, const unsigned char* in)
{
    const __m128i byte_swap{ByteSwapMask()};
    // The initial hash value already in (A, B, E, F) and (C, D, G, H) order.
    const __m128i abef_initial{_mm_set_epi32(static_cast<int>(kInitialState[0]), static_cast<int>(kInitialState[1]),
                                             static_cast<int>(kInitialState[4]), static_cast<int>(kInitialState[5]))};
    const __m128i cdgh_initial{_mm_set_epi32(static_cast<int>(kInitialState[2]), static_cast<int>(kInitialState[3]),
                                             static_cast<int>(kInitialState[6]), static_cast<int>(kInitialState[7]))};

    // First hash, block 1: both inputs are read here, before anything is written.
    __m128i w[4], v[4];
    #pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        w[i] = _mm_shuffle_epi8(Load(in + 16 * i), byte_swap);
        v[i] = _mm_shuffle_epi8(Load(in + 64 + 16 * i), byte_swap);
    }
    __m128i abef0{abef_initial}, cdgh0{cdgh_initial}, abef1{abef_initial}, cdgh1{cdgh_initial};
    RoundsTwice(abef0, cdgh0, w, abef1, cdgh1, v);
    abef0 = _mm_add_epi32(abef0, abef_initial);
    cdgh0 = _mm_add_epi32(cdgh0, cdgh_initial);
    abef1 = _mm_add_epi32(abef1, abef_initial);
    cdgh1 = _mm_add_epi32(cdgh1, cdgh_initial);

    // First hash, block 2: the constant padding block, its whole schedule precomputed.
    const __m128i abef0_mid{abef0}, cdgh0_mid{cdgh0}, abef1_mid{abef1}, cdgh1_mid{cdgh1};
    #pragma GCC unroll 16
    for (int t = 0; t < 64; t += 4) {
        const __m128i kw{_mm_load_si128(reinterpret_cast<const __m128i*>(kPaddingOf64Sums.kw + t))};
        FourRoundsTwice(abef0, cdgh0, kw, abef1, cdgh1, kw);
    }
    abef0 = _mm_add_epi32(abef0, abef0_mid);
    cdgh0 = _mm_add_epi32(cdgh0, cdgh0_mid);
    abef1 = _mm_add_epi32(abef1, abef1_mid);
    cdgh1 = _mm_add_epi32(cdgh1, cdgh1_mid);

    // Second hash: words 0 to 7 are the first digest's state words, 8 to 15 the constant
    // padding of a 32-byte message with their sums from the table.
    FromRoundLayout(abef0, cdgh0, w[0], w[1]);
    FromRoundLayout(abef1, cdgh1, v[0], v[1]);
    w[2] = v[2] = _mm_load_si128(reinterpret_cast<const __m128i*>(kPaddingOf32Words));
    w[3] = v[3] = _mm_load_si128(reinterpret_cast<const __m128i*>(kPaddingOf32Words + 4));
    abef0 = abef1 = abef_initial;
    cdgh0 = cdgh1 = cdgh_initial;
    FourRoundsTwice(abef0, cdgh0, AddConstants(w[0], 0), abef1, cdgh1, AddConstants(v[0], 0));
    FourRoundsTwice(abef0, cdgh0, AddConstants(w[1], 4), abef1, cdgh1, AddConstants(v[1], 4));
    const __m128i kw8{_mm_load_si128(reinterpret_cast<const __m128i*>(kPaddingOf32Sums))};
    const __m128i kw12{_mm_load_si128(reinterpret_cast<const __m128i*>(kPaddingOf32Sums + 4))};
    FourRoundsTwice(abef0, cdgh0, kw8, abef1, cdgh1, kw8);
    FourRoundsTwice(abef0, cdgh0, kw12, abef1, cdgh1, kw12);
    #pragma GCC unroll 3
    for (int t = 16; t < 64; t += 16) {
        #pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            w[i] = NextWords(w[i], w[(i + 1) & 3], w[(i + 2) & 3], w[(i + 3) & 3]);
            v[i] = NextWords(v[i], v[(i + 1) & 3], v[(i + 2) & 3], v[(i + 3) & 3]);
            FourRoundsTwice(abef0, cdgh0, AddConstants(w[i], t + 4 * i), abef1, cdgh1, AddConstants(v[i], t + 4 * i));
        }
    }
    abef0 = _mm_add_epi32(abef0, abef_initial);
    cdgh0 = _mm_add_epi32(cdgh0, cdgh_initial);
    abef1 = _mm_add_epi32(abef1, abef_initial);
    cdgh1 = _mm_add_epi32(cdgh1, cdgh_initial);

    __m128i abcd, efgh;
    FromRoundLayout(abef0, cdgh0, abcd, efgh);
    Store(out, _mm_shuffle_epi8(abcd, byte_swap));
    Store(out + 16, _mm_shuffle_epi8(efgh, byte_swap));
    FromRoundLayout(abef1, cdgh1, abcd, efgh);
    Store(out + 32, _mm_shuffle_epi8(abcd, byte_swap));
    Store(out + 48, _mm_shuffle_epi8(efgh, byte_swap));
}

#endif // __x86_64__ && ENABLE_SHA256_SHANI
