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
// The schedule is off the rounds' critical path, so its functions are written as shift chains:
// the same number of operations with fewer register copies where instructions overwrite a source.
/** (x >> 7) ^ (x >> 18) ^ (x >> 3), then (x << 25) ^ (x << 14). */
[[gnu::always_inline]] inline Lanes SmallSigma0(Lanes x)
{
    const Lanes right{Shr(Xor(Shr(Xor(Shr(x, 11), x), 4), x), 3)};
    const Lanes left{Shl(Xor(Shl(x, 11), x), 14)};
    return Xor(right, left);
}
/** (x >> 17) ^ (x >> 19) ^ (x >> 10), then (x << 15) ^ (x << 13). */
[[gnu::always_inline]] inline Lanes SmallSigma1(Lanes x)
{
    const Lanes right{Shr(Xor(Shr(Xor(Shr(x, 2), x), 7), x), 10)};
    const Lanes left{Shl(Xor(Shl(x, 2), x), 13)};
    return Xor(right, left);
}

/** One round; callers rotate the roles of the eight variables instead of moving values.
 *  bc holds b ^ c on entry and this round's a ^ b on exit, which is the next round's b ^ c:
 *  Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)) then costs one operation less. The sums are ordered
 *  so that Sigma1(e), the longest path, is added last. */
[[gnu::always_inline]] inline void Round(Lanes a, Lanes b, Lanes& d, Lanes e, Lanes f, Lanes g, Lanes& h, Lanes& bc,
                                         Lanes k_plus_w)
{
    const Lanes ch{Xor(g, And(e, Xor(f, g)))};
    const Lanes ab{Xor(a, b)};
    const Lanes maj{Xor(b, And(ab, bc))};
    bc = ab;
    const Lanes rest{Add(Add(h, k_plus_w), ch)};
    const Lanes sigma1{BigSigma1(e)};
    const Lanes t1{Add(rest, sigma1)};
    // One addition more than d += t1, but one fewer after Sigma1 on the path to the next e.
    d = Add(Add(d, rest), sigma1);
    h = Add(Add(t1, maj), BigSigma0(a));
}

/** 64 rounds; kw(t) yields round constant plus schedule word of round t, in round order. */
template <typename KW>
[[gnu::always_inline]] inline void Rounds(Lanes& a, Lanes& b, Lanes& c, Lanes& d, Lanes& e, Lanes& f, Lanes& g,
                                          Lanes& h, KW kw)
{
    Lanes bc{Xor(b, c)};
    #pragma GCC unroll 8
    for (int t = 0; t < 64; t += 8) {
        Round(a, b, d, e, f, g, h, bc, kw(t));
        Round(h, a, c, d, e, f, g, bc, kw(t + 1));
        Round(g, h, b, c, d, e, f, bc, kw(t + 2));
        Round(f, g, a, b, c, d, e, bc, kw(t + 3));
        Round(e, f, h, a, b, c, d, bc, kw(t + 4));
        Round(d, e, g, h, a, b, c, bc, kw(t + 5));
        Round(c, d, f, g, h, a, b, bc, kw(t + 6));
        Round(b, c, e, f, g, h, a, bc, kw(t + 7));
    }
}

/** Four rows of four 32-bit words into four columns; its own inverse. */
[[gnu::always_inline]] inline void Transpose(Lanes& r0, Lanes& r1, Lanes& r2, Lanes& r3)
{
    const Lanes t0{_mm_unpacklo_epi32(r0, r1)}, t1{_mm_unpackhi_epi32(r0, r1)};
    const Lanes t2{_mm_unpacklo_epi32(r2, r3)}, t3{_mm_unpackhi_epi32(r2, r3)};
    r0 = _mm_unpacklo_epi64(t0, t2);
    r1 = _mm_unpackhi_epi64(t0, t2);
    r2 = _mm_unpacklo_epi64(t1, t3);
    r3 = _mm_unpackhi_epi64(t1, t3);
}

[[gnu::always_inline]] inline Lanes Load(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
[[gnu::always_inline]] inline void Store(unsigned char* p, Lanes x) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x); }

/** Message words 4j..4j+3 of the four inputs as big-endian values, input i in lane i. */
[[gnu::always_inline]] inline void GatherWords(const unsigned char* in, int j, Lanes byte_swap, Lanes* w)
{
    Lanes r0{_mm_shuffle_epi8(Load(in + 16 * j), byte_swap)};
    Lanes r1{_mm_shuffle_epi8(Load(in + 64 + 16 * j), byte_swap)};
    Lanes r2{_mm_shuffle_epi8(Load(in + 128 + 16 * j), byte_swap)};
    Lanes r3{_mm_shuffle_epi8(Load(in + 192 + 16 * j), byte_swap)};
    Transpose(r0, r1, r2, r3);
    w[4 * j] = r0;
    w[4 * j + 1] = r1;
    w[4 * j + 2] = r2;
    w[4 * j + 3] = r3;
}

/** Stores state words 4j..4j+3 (w0..w3) of the four digests, big-endian. */
[[gnu::always_inline]] inline void ScatterWords(unsigned char* out, int j, Lanes w0, Lanes w1, Lanes w2, Lanes w3,
                                                Lanes byte_swap)
{
    Transpose(w0, w1, w2, w3);
    Store(out + 16 * j, _mm_shuffle_epi8(w0, byte_swap));
    Store(out + 32 + 16 * j, _mm_shuffle_epi8(w1, byte_swap));
    Store(out + 64 + 16 * j, _mm_shuffle_epi8(w2, byte_swap));
    Store(out + 96 + 16 * j, _mm_shuffle_epi8(w3, byte_swap));
}

} // namespace

void Sha256DoubleHash64x4Sse41(unsigned char* out, const unsigned char* in)
{
    const Lanes byte_swap{_mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3)};

    // First hash, block 1. Every input byte is read here, before any output is written.
    Lanes w[16];
    #pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) GatherWords(in, j, byte_swap, w);
    Lanes a{Broadcast(kInitialState[0])}, b{Broadcast(kInitialState[1])}, c{Broadcast(kInitialState[2])};
    Lanes d{Broadcast(kInitialState[3])}, e{Broadcast(kInitialState[4])}, f{Broadcast(kInitialState[5])};
    Lanes g{Broadcast(kInitialState[6])}, h{Broadcast(kInitialState[7])};
    // The schedule is extended in place, in a rolling window of sixteen words. With the
    // constant starting state the compiler folds round 0 down to w[0] plus constants.
    Rounds(a, b, c, d, e, f, g, h, [&](int t) __attribute__((always_inline)) {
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
    Rounds(a, b, c, d, e, f, g, h, [](int t) __attribute__((always_inline)) { return Broadcast(kTables.padding64_kw[t]); });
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
    Rounds(a, b, c, d, e, f, g, h, [&](int t) __attribute__((always_inline)) {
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
    ScatterWords(out, 0, Add(a, Broadcast(kInitialState[0])), Add(b, Broadcast(kInitialState[1])),
                 Add(c, Broadcast(kInitialState[2])), Add(d, Broadcast(kInitialState[3])), byte_swap);
    ScatterWords(out, 1, Add(e, Broadcast(kInitialState[4])), Add(f, Broadcast(kInitialState[5])),
                 Add(g, Broadcast(kInitialState[6])), Add(h, Broadcast(kInitialState[7])), byte_swap);
}

#endif // __x86_64__ && ENABLE_SHA256_SSE41
