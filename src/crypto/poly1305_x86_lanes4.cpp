// Poly1305 over four message blocks at once, one block per 64-bit lane of 256-bit AVX2 vectors in
// radix 2^26, for the long messages of the AEADs. Built with -mavx -mavx2 and installed by
// Poly1305SelectImplementation only where the processor has AVX2 and the operating system saves
// the 256-bit registers. Only file-local code and compiler intrinsics, so no inline function of
// a shared header is compiled with these flags. Every step is the same for every input: no branch
// or memory index depends on the key or the message.
#include <zeltar-build-config.h>

#if defined(__x86_64__) && defined(ENABLE_CHACHA20_AVX2)

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

namespace {

constexpr uint64_t MASK26{0x3ffffff};
using u128 = unsigned __int128;

/** A number mod 2^130 - 5 in five limbs of 26 bits, each allowed a few bits more. */
struct Limbs26 {
    uint64_t v[5];
};

Limbs26 FromRadix64(uint64_t h0, uint64_t h1, uint64_t h2)
{
    return {{h0 & MASK26, (h0 >> 26) & MASK26, ((h0 >> 52) | (h1 << 12)) & MASK26, (h1 >> 14) & MASK26, (h1 >> 40) | (h2 << 24)}};
}

/** a * b, carried so every limb is below 2^26 but limb 1, which may exceed it slightly. */
Limbs26 Multiply(const Limbs26& a, const Limbs26& b)
{
    const uint64_t* x{a.v};
    const uint64_t* y{b.v};
    const uint64_t s1{y[1] * 5}, s2{y[2] * 5}, s3{y[3] * 5}, s4{y[4] * 5};
    uint64_t d0{x[0] * y[0] + x[1] * s4 + x[2] * s3 + x[3] * s2 + x[4] * s1};
    uint64_t d1{x[0] * y[1] + x[1] * y[0] + x[2] * s4 + x[3] * s3 + x[4] * s2};
    uint64_t d2{x[0] * y[2] + x[1] * y[1] + x[2] * y[0] + x[3] * s4 + x[4] * s3};
    uint64_t d3{x[0] * y[3] + x[1] * y[2] + x[2] * y[1] + x[3] * y[0] + x[4] * s4};
    uint64_t d4{x[0] * y[4] + x[1] * y[3] + x[2] * y[2] + x[3] * y[1] + x[4] * y[0]};
    d1 += d0 >> 26;
    d2 += d1 >> 26;
    d3 += d2 >> 26;
    d4 += d3 >> 26;
    d0 = (d0 & MASK26) + (d4 >> 26) * 5;
    d1 = (d1 & MASK26) + (d0 >> 26);
    return {{d0 & MASK26, d1, d2 & MASK26, d3 & MASK26, d4 & MASK26}};
}

/** Five limb vectors: limb i of four numbers, one per lane. */
struct Lanes {
    __m256i v[5];
};

/** The multiplier's limbs and the limbs 1..4 times 5, which products past 2^130 use. */
struct Multiplier {
    __m256i r[5];
    __m256i s[5]; // s[0] unused
};

Multiplier MakeMultiplier(const Limbs26& lane0, const Limbs26& lane1, const Limbs26& lane2, const Limbs26& lane3)
{
    Multiplier m;
    for (int i = 0; i < 5; ++i) {
        m.r[i] = _mm256_set_epi64x(static_cast<long long>(lane3.v[i]), static_cast<long long>(lane2.v[i]),
                                   static_cast<long long>(lane1.v[i]), static_cast<long long>(lane0.v[i]));
        m.s[i] = _mm256_add_epi64(m.r[i], _mm256_slli_epi64(m.r[i], 2));
    }
    return m;
}

inline __m256i Mul(__m256i a, __m256i b) { return _mm256_mul_epu32(a, b); }
inline __m256i Add(__m256i a, __m256i b) { return _mm256_add_epi64(a, b); }

/** h = h * m lane by lane, with the carries that keep every limb near 26 bits. */
inline void MultiplyLanes(Lanes& h, const Multiplier& m)
{
    const __m256i* x{h.v};
    const __m256i mask{_mm256_set1_epi64x(static_cast<long long>(MASK26))};
    __m256i d0{Add(Add(Add(Mul(x[0], m.r[0]), Mul(x[1], m.s[4])), Add(Mul(x[2], m.s[3]), Mul(x[3], m.s[2]))), Mul(x[4], m.s[1]))};
    __m256i d1{Add(Add(Add(Mul(x[0], m.r[1]), Mul(x[1], m.r[0])), Add(Mul(x[2], m.s[4]), Mul(x[3], m.s[3]))), Mul(x[4], m.s[2]))};
    __m256i d2{Add(Add(Add(Mul(x[0], m.r[2]), Mul(x[1], m.r[1])), Add(Mul(x[2], m.r[0]), Mul(x[3], m.s[4]))), Mul(x[4], m.s[3]))};
    __m256i d3{Add(Add(Add(Mul(x[0], m.r[3]), Mul(x[1], m.r[2])), Add(Mul(x[2], m.r[1]), Mul(x[3], m.r[0]))), Mul(x[4], m.s[4]))};
    __m256i d4{Add(Add(Add(Mul(x[0], m.r[4]), Mul(x[1], m.r[3])), Add(Mul(x[2], m.r[2]), Mul(x[3], m.r[1]))), Mul(x[4], m.r[0]))};
    // Two carry chains side by side (from limbs 0 and 3) shorten the path into the next block.
    __m256i c;
    c = _mm256_srli_epi64(d3, 26), d3 = _mm256_and_si256(d3, mask), d4 = Add(d4, c);
    c = _mm256_srli_epi64(d0, 26), d0 = _mm256_and_si256(d0, mask), d1 = Add(d1, c);
    c = _mm256_srli_epi64(d4, 26), d4 = _mm256_and_si256(d4, mask), d0 = Add(d0, Add(c, _mm256_slli_epi64(c, 2)));
    c = _mm256_srli_epi64(d1, 26), d1 = _mm256_and_si256(d1, mask), d2 = Add(d2, c);
    c = _mm256_srli_epi64(d0, 26), d0 = _mm256_and_si256(d0, mask), d1 = Add(d1, c);
    c = _mm256_srli_epi64(d2, 26), d2 = _mm256_and_si256(d2, mask), d3 = Add(d3, c);
    c = _mm256_srli_epi64(d3, 26), d3 = _mm256_and_si256(d3, mask), d4 = Add(d4, c);
    h.v[0] = d0;
    h.v[1] = d1;
    h.v[2] = d2;
    h.v[3] = d3;
    h.v[4] = d4;
}

/** h += the four 16-byte blocks at data, each with its 2^128 bit; block j lands in lane (0, 2, 1, 3)[j]. */
inline void AddBlocks(Lanes& h, const unsigned char* data)
{
    const __m256i mask{_mm256_set1_epi64x(static_cast<long long>(MASK26))};
    const __m256i a{_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data))};
    const __m256i b{_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + 32))};
    const __m256i t0{_mm256_unpacklo_epi64(a, b)}; // low halves of blocks 0, 2, 1, 3
    const __m256i t1{_mm256_unpackhi_epi64(a, b)}; // high halves
    h.v[0] = Add(h.v[0], _mm256_and_si256(t0, mask));
    h.v[1] = Add(h.v[1], _mm256_and_si256(_mm256_srli_epi64(t0, 26), mask));
    h.v[2] = Add(h.v[2], _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi64(t0, 52), _mm256_slli_epi64(t1, 12)), mask));
    h.v[3] = Add(h.v[3], _mm256_and_si256(_mm256_srli_epi64(t1, 14), mask));
    h.v[4] = Add(h.v[4], _mm256_or_si256(_mm256_srli_epi64(t1, 40), _mm256_set1_epi64x(1 << 24)));
}

} // namespace

/**
 * Absorbs groups * 64 bytes of whole blocks into h (radix 2^64, h[2] small) under the clamped r.
 * Lane j carries every fourth block, multiplied by r^4 per step; the last step multiplies each
 * lane by the power of r its blocks still lack, and the lanes are summed.
 */
void Poly1305BlocksAvx2(uint64_t h[3], const uint64_t r[2], const unsigned char* data, size_t groups)
{
    const Limbs26 r1{FromRadix64(r[0], r[1], 0)};
    const Limbs26 r2{Multiply(r1, r1)};
    const Limbs26 r3{Multiply(r2, r1)};
    const Limbs26 r4{Multiply(r2, r2)};
    const Multiplier step{MakeMultiplier(r4, r4, r4, r4)};
    const Multiplier last{MakeMultiplier(r4, r2, r3, r1)}; // lanes hold blocks 0, 2, 1, 3

    const Limbs26 start{FromRadix64(h[0], h[1], h[2])};
    Lanes acc;
    for (int i = 0; i < 5; ++i) acc.v[i] = _mm256_set_epi64x(0, 0, 0, static_cast<long long>(start.v[i]));
    for (size_t g = 1; g < groups; ++g) {
        AddBlocks(acc, data);
        MultiplyLanes(acc, step);
        data += 64;
    }
    AddBlocks(acc, data);
    MultiplyLanes(acc, last);

    uint64_t sum[5];
    for (int i = 0; i < 5; ++i) {
        alignas(32) uint64_t lane[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lane), acc.v[i]);
        sum[i] = lane[0] + lane[1] + lane[2] + lane[3];
    }
    // Carry the sum and put it back into radix 2^64, still only partly reduced.
    sum[1] += sum[0] >> 26;
    sum[2] += sum[1] >> 26;
    sum[3] += sum[2] >> 26;
    sum[4] += sum[3] >> 26;
    sum[0] = (sum[0] & MASK26) + (sum[4] >> 26) * 5;
    sum[1] = (sum[1] & MASK26) + (sum[0] >> 26);
    sum[0] &= MASK26;
    sum[2] &= MASK26;
    sum[3] &= MASK26;
    sum[4] &= MASK26;
    u128 v{u128{sum[0]} + (u128{sum[1]} << 26) + (u128{sum[2]} << 52)};
    h[0] = static_cast<uint64_t>(v);
    v = (v >> 64) + (u128{sum[3]} << 14) + (u128{sum[4]} << 40);
    h[1] = static_cast<uint64_t>(v);
    h[2] = static_cast<uint64_t>(v >> 64);
}

#endif
