// Double SHA-256 of four 64-byte inputs at once, one input per 32-bit lane of 128-bit SSE4.1
// vectors; for merkle levels through DoubleSha256Blocks64. Built with -msse4.1 and installed
// only on processors that have it. Everything here is file-local or a compiler builtin: an
// inline function from a shared header compiled with these flags could be the copy the linker
// keeps for the whole program. No object has dynamic initialisation; vector constants are
// built inside the functions from plain integers.
#include <zeltar-build-config.h>

#if defined(__x86_64__) && defined(ENABLE_SHA256_SSE41)

#include <cstdint>

#include <immintrin.h>

namespace {

using Lanes = __m128i;

constexpr uint32_t kRoundConstants[64]{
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
constexpr uint32_t SmallSigma0Const(uint32_t x) { return RotrConst(x, 7) ^ RotrConst(x, 18) ^ (x >> 3); }
constexpr uint32_t SmallSigma1Const(uint32_t x) { return RotrConst(x, 17) ^ RotrConst(x, 19) ^ (x >> 10); }

/** Per-round constants of the fixed blocks; computed at compile time. */
struct FixedBlockTables {
    /** Round constant plus schedule word, every round of the padding block of a 64-byte message. */
    uint32_t padding64_kw[64];
    /** The block of a 32-byte message: the parts of schedule words 8..31 that come from its
     *  constant words 8..15 (words 0..7, the first digest, vary). */
    uint32_t digest_block_fixed[32];
};

constexpr FixedBlockTables ComputeTables()
{
    FixedBlockTables tables{};
    uint32_t w[64]{0x80000000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x200};
    for (int t = 0; t < 64; ++t) {
        if (t >= 16) w[t] = SmallSigma1Const(w[t - 2]) + w[t - 7] + SmallSigma0Const(w[t - 15]) + w[t - 16];
        tables.padding64_kw[t] = kRoundConstants[t] + w[t];
    }
    // Words 8..15 of the second block; a term counts here only when its word index is 8..15.
    const uint32_t fixed[16]{0, 0, 0, 0, 0, 0, 0, 0, 0x80000000, 0, 0, 0, 0, 0, 0, 0x100};
    for (int t = 8; t < 16; ++t) tables.digest_block_fixed[t] = fixed[t];
    for (int t = 16; t < 32; ++t) {
        uint32_t sum{0};
        if (t - 2 < 16) sum += SmallSigma1Const(fixed[t - 2]);
        if (t - 7 < 16) sum += fixed[t - 7];
        if (t - 15 < 16) sum += SmallSigma0Const(fixed[t - 15]);
        sum += fixed[t - 16];
        tables.digest_block_fixed[t] = sum;
    }
    return tables;
}

constexpr FixedBlockTables kTables{ComputeTables()};

[[gnu::always_inline]] inline Lanes Broadcast(uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
[[gnu::always_inline]] inline Lanes Add(Lanes x, Lanes y) { return _mm_add_epi32(x, y); }
[[gnu::always_inline]] inline Lanes Add(Lanes x, Lanes y, Lanes z) { return Add(Add(x, y), z); }
[[gnu::always_inline]] inline Lanes Add(Lanes x, Lanes y, Lanes z, Lanes u) { return Add(Add(x, y), Add(z, u)); }
[[gnu::always_inline]] inline Lanes Xor(Lanes x, Lanes y) { return _mm_xor_si128(x, y); }
[[gnu::always_inline]] inline Lanes Xor(Lanes x, Lanes y, Lanes z) { return Xor(Xor(x, y), z); }
[[gnu::always_inline]] inline Lanes And(Lanes x, Lanes y) { return _mm_and_si128(x, y); }
[[gnu::always_inline]] inline Lanes Or(Lanes x, Lanes y) { return _mm_or_si128(x, y); }
[[gnu::always_inline]] inline Lanes Shr(Lanes x, int n) { return _mm_srli_epi32(x, n); }
[[gnu::always_inline]] inline Lanes Shl(Lanes x, int n) { return _mm_slli_epi32(x, n); }
/** The integer instructions have no lane rotate: two shifts and an OR. */
[[gnu::always_inline]] inline Lanes Rotr(Lanes x, int n) { return Or(Shr(x, n), Shl(x, 32 - n)); }

[[gnu::always_inline]] inline Lanes BigSigma0(Lanes x) { return Xor(Rotr(x, 2), Rotr(x, 13), Rotr(x, 22)); }
[[gnu::always_inline]] inline Lanes BigSigma1(Lanes x) { return Xor(Rotr(x, 6), Rotr(x, 11), Rotr(x, 25)); }
[[gnu::always_inline]] inline Lanes SmallSigma0(Lanes x) { return Xor(Rotr(x, 7), Rotr(x, 18), Shr(x, 3)); }
[[gnu::always_inline]] inline Lanes SmallSigma1(Lanes x) { return Xor(Rotr(x, 17), Rotr(x, 19), Shr(x, 10)); }

/** One round; callers rotate the roles of the eight variables instead of moving values. */
[[gnu::always_inline]] inline void Round(Lanes a, Lanes b, Lanes c, Lanes& d, Lanes e, Lanes f, Lanes g, Lanes& h,
                                         Lanes k_plus_w)
{
    const Lanes ch{Xor(g, And(e, Xor(f, g)))};
    const Lanes maj{Or(And(a, b), And(c, Or(a, b)))};
    const Lanes t1{Add(h, BigSigma1(e), ch, k_plus_w)};
    d = Add(d, t1);
    h = Add(t1, BigSigma0(a), maj);
}

/** 64 rounds; kw(t) yields round constant plus schedule word of round t, in round order. */
template <typename KW>
[[gnu::always_inline]] inline void Rounds(Lanes& a, Lanes& b, Lanes& c, Lanes& d, Lanes& e, Lanes& f, Lanes& g,
                                          Lanes& h, KW kw)
{
    #pragma GCC unroll 8
    for (int t = 0; t < 64; t += 8) {
        Round(a, b, c, d, e, f, g, h, kw(t));
        Round(h, a, b, c, d, e, f, g, kw(t + 1));
        Round(g, h, a, b, c, d, e, f, kw(t + 2));
        Round(f, g, h, a, b, c, d, e, kw(t + 3));
        Round(e, f, g, h, a, b, c, d, kw(t + 4));
        Round(d, e, f, g, h, a, b, c, kw(t + 5));
        Round(c, d, e, f, g, h, a, b, kw(t + 6));
        Round(b, c, d, e, f, g, h, a, kw(t + 7));
    }
}

[[gnu::always_inline]] inline uint32_t Load32(const unsigned char* p)
{
    uint32_t x;
    __builtin_memcpy(&x, p, 4);
    return x;
}

/** Message word `word` of the four inputs, input 0 in the highest lane, as big-endian values. */
[[gnu::always_inline]] inline Lanes GatherWord(const unsigned char* in, int word, Lanes byte_swap)
{
    const unsigned char* p{in + 4 * word};
    const Lanes x{_mm_set_epi32(static_cast<int>(Load32(p)), static_cast<int>(Load32(p + 64)),
                                static_cast<int>(Load32(p + 128)), static_cast<int>(Load32(p + 192)))};
    return _mm_shuffle_epi8(x, byte_swap);
}

/** Stores word `offset / 4` of the four digests, big-endian, lane 3 to input 0. */
[[gnu::always_inline]] inline void ScatterWord(unsigned char* out, int offset, Lanes x, Lanes byte_swap)
{
    x = _mm_shuffle_epi8(x, byte_swap);
    const uint32_t lane3{static_cast<uint32_t>(_mm_extract_epi32(x, 3))};
    const uint32_t lane2{static_cast<uint32_t>(_mm_extract_epi32(x, 2))};
    const uint32_t lane1{static_cast<uint32_t>(_mm_extract_epi32(x, 1))};
    const uint32_t lane0{static_cast<uint32_t>(_mm_extract_epi32(x, 0))};
    __builtin_memcpy(out + offset, &lane3, 4);
    __builtin_memcpy(out + 32 + offset, &lane2, 4);
    __builtin_memcpy(out + 64 + offset, &lane1, 4);
    __builtin_memcpy(out + 96 + offset, &lane0, 4);
}

} // namespace

void Sha256DoubleHash64x4Sse41(unsigned char* out, const unsigned char* in)
{
    const Lanes byte_swap{_mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3)};

    // First hash, block 1. Every input byte is read here, before any output is written.
    Lanes w[16];
    #pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) w[i] = GatherWord(in, i, byte_swap);
    Lanes a{Broadcast(kInitialState[0])}, b{Broadcast(kInitialState[1])}, c{Broadcast(kInitialState[2])};
    Lanes d{Broadcast(kInitialState[3])}, e{Broadcast(kInitialState[4])}, f{Broadcast(kInitialState[5])};
    Lanes g{Broadcast(kInitialState[6])}, h{Broadcast(kInitialState[7])};
    // The schedule is extended in place, in a rolling window of sixteen words. With the
    // constant starting state the compiler folds round 0 down to w[0] plus constants.
    Rounds(a, b, c, d, e, f, g, h, [&](int t) {
        if (t >= 16) {
            w[t & 15] = Add(SmallSigma1(w[(t - 2) & 15]), w[(t - 7) & 15], SmallSigma0(w[(t - 15) & 15]), w[t & 15]);
        }
        return Add(Broadcast(kRoundConstants[t]), w[t & 15]);
    });
    a = Add(a, Broadcast(kInitialState[0]));
    b = Add(b, Broadcast(kInitialState[1]));
    c = Add(c, Broadcast(kInitialState[2]));
    d = Add(d, Broadcast(kInitialState[3]));
    e = Add(e, Broadcast(kInitialState[4]));
    f = Add(f, Broadcast(kInitialState[5]));
    g = Add(g, Broadcast(kInitialState[6]));
    h = Add(h, Broadcast(kInitialState[7]));

    // First hash, block 2: the constant padding block, no schedule work at all.
    const Lanes a1{a}, b1{b}, c1{c}, d1{d}, e1{e}, f1{f}, g1{g}, h1{h};
    Rounds(a, b, c, d, e, f, g, h, [](int t) { return Broadcast(kTables.padding64_kw[t]); });
    w[0] = Add(a, a1);
    w[1] = Add(b, b1);
    w[2] = Add(c, c1);
    w[3] = Add(d, d1);
    w[4] = Add(e, e1);
    w[5] = Add(f, f1);
    w[6] = Add(g, g1);
    w[7] = Add(h, h1);

    // Second hash: the first digest's words, then constant words whose schedule terms are
    // folded into the table; only terms that reach back to a digest word or to a word
    // computed here are vector work.
    a = Broadcast(kInitialState[0]);
    b = Broadcast(kInitialState[1]);
    c = Broadcast(kInitialState[2]);
    d = Broadcast(kInitialState[3]);
    e = Broadcast(kInitialState[4]);
    f = Broadcast(kInitialState[5]);
    g = Broadcast(kInitialState[6]);
    h = Broadcast(kInitialState[7]);
    const auto varies = [](int index) { return index < 8 || index >= 16; };
    Rounds(a, b, c, d, e, f, g, h, [&](int t) {
        if (t >= 8 && t < 16) return Broadcast(kRoundConstants[t] + kTables.digest_block_fixed[t]);
        if (t >= 16) {
            Lanes x{t < 32 ? Broadcast(kTables.digest_block_fixed[t]) : _mm_setzero_si128()};
            if (varies(t - 2)) x = Add(x, SmallSigma1(w[(t - 2) & 15]));
            if (varies(t - 7)) x = Add(x, w[(t - 7) & 15]);
            if (varies(t - 15)) x = Add(x, SmallSigma0(w[(t - 15) & 15]));
            if (varies(t - 16)) x = Add(x, w[t & 15]);
            w[t & 15] = x;
        }
        return Add(Broadcast(kRoundConstants[t]), w[t & 15]);
    });
    ScatterWord(out, 0, Add(a, Broadcast(kInitialState[0])), byte_swap);
    ScatterWord(out, 4, Add(b, Broadcast(kInitialState[1])), byte_swap);
    ScatterWord(out, 8, Add(c, Broadcast(kInitialState[2])), byte_swap);
    ScatterWord(out, 12, Add(d, Broadcast(kInitialState[3])), byte_swap);
    ScatterWord(out, 16, Add(e, Broadcast(kInitialState[4])), byte_swap);
    ScatterWord(out, 20, Add(f, Broadcast(kInitialState[5])), byte_swap);
    ScatterWord(out, 24, Add(g, Broadcast(kInitialState[6])), byte_swap);
    ScatterWord(out, 28, Add(h, Broadcast(kInitialState[7])), byte_swap);
}

#endif // __x86_64__ && ENABLE_SHA256_SSE41
