/*
 * Provides SHA-256 in two forms: the streaming hasher CSHA256 and a double hash of independent
 * 64-byte inputs. Both reach their block routines through global function pointers, which start at
 * portable code. Sha256SelectImplementation probes the processor, chooses among the built
 * routines, installs them and runs SelfTest against fixed tables before it returns.
 * DoubleSha256Blocks64 then spreads its inputs over the widest installed routines and finishes
 * with the single one. The pointers are shared without a lock, so selection has to happen while no
 * other thread is hashing.
 */
#include <crypto/sha256.h>
#include <crypto/sha256_routines.h>

#include <crypto/common.h>
#include <crypto/md_buffer.h>
#include <util/check.h>

#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

// Starting state of a hash, used by the hasher, by both hashes of the double hash and by the
// self-test.
constexpr uint32_t kInitialState[8]{
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// One constant per round. They are read by Rounds and, at compile time, by ScheduleSums, so both
// paths add the same values.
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

// Takes y where x has a 1 bit and z where it has a 0: x=1100, y=1010, z=0110 gives 1010.
constexpr uint32_t Ch(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// Majority of the three bits at each position; the same inputs give 1110.
constexpr uint32_t Maj(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (z & (x | y)); }
// The two big functions XOR three rotations, so no input bit is lost. For x=1 this gives
// 0x40080400.
constexpr uint32_t BigSigma0(uint32_t x) { return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22); }
// Applied to e in each round; for x=1 it gives 0x04200080.
constexpr uint32_t BigSigma1(uint32_t x) { return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25); }
// The small functions serve the message schedule. Their last term is a shift, not a rotation, so
// low bits drop out of it: x=1 gives 0x02004000 from the two rotations alone.
constexpr uint32_t SmallSigma0(uint32_t x) { return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3); }
// For x=1 the shift by 10 again leaves nothing, and the rotations give 0x0000a000.
constexpr uint32_t SmallSigma1(uint32_t x) { return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10); }

/** One round. Callers rotate the roles of the eight variables instead of moving values. */
[[gnu::always_inline]] inline void Round(uint32_t a, uint32_t b, uint32_t c, uint32_t& d, uint32_t e, uint32_t f,
                                         uint32_t g, uint32_t& h, uint32_t k_plus_w)
{
    // t1 takes in the old h, so it must be computed before h is overwritten below. Sums wrap
    // modulo 2^32.
    const uint32_t t1{h + BigSigma1(e) + Ch(e, f, g) + k_plus_w};
    const uint32_t t2{BigSigma0(a) + Maj(a, b, c)};
    // Only d and h change. In the next call h is named first, so the new h acts as a and the
    // updated d acts as e.
    d += t1;
    h = t1 + t2;
}

/** The 64 rounds over the message words in w, extending the schedule in place (a rolling
 *  window of 16). Inlined so that words and states the caller knows are folded into constants. */
[[gnu::always_inline]] inline void Rounds(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e,
                                          uint32_t& f, uint32_t& g, uint32_t& h, uint32_t (&w)[16])
{
    // Rounds 0 to 15 consume the words as given. The names shift by one place per call and return
    // to their starting places every eight rounds, so after 64 rounds a to h again match state
    // words 0 to 7.
    Round(a, b, c, d, e, f, g, h, kRoundConstants[0] + w[0]);
    Round(h, a, b, c, d, e, f, g, kRoundConstants[1] + w[1]);
    Round(g, h, a, b, c, d, e, f, kRoundConstants[2] + w[2]);
    Round(f, g, h, a, b, c, d, e, kRoundConstants[3] + w[3]);
    Round(e, f, g, h, a, b, c, d, kRoundConstants[4] + w[4]);
    Round(d, e, f, g, h, a, b, c, kRoundConstants[5] + w[5]);
    Round(c, d, e, f, g, h, a, b, kRoundConstants[6] + w[6]);
    Round(b, c, d, e, f, g, h, a, kRoundConstants[7] + w[7]);
    Round(a, b, c, d, e, f, g, h, kRoundConstants[8] + w[8]);
    Round(h, a, b, c, d, e, f, g, kRoundConstants[9] + w[9]);
    Round(g, h, a, b, c, d, e, f, kRoundConstants[10] + w[10]);
    Round(f, g, h, a, b, c, d, e, kRoundConstants[11] + w[11]);
    Round(e, f, g, h, a, b, c, d, kRoundConstants[12] + w[12]);
    Round(d, e, f, g, h, a, b, c, kRoundConstants[13] + w[13]);
    Round(c, d, e, f, g, h, a, b, kRoundConstants[14] + w[14]);
    Round(b, c, d, e, f, g, h, a, kRoundConstants[15] + w[15]);
    // From round 16 on, word t is the word 16 rounds back plus SmallSigma1 of word t-2, word t-7
    // and SmallSigma0 of word t-15. Slot t % 16 still holds word t-16, so += makes the new word in
    // place: round 16 updates w[0] from w[14], w[9] and w[1].
    Round(a, b, c, d, e, f, g, h, kRoundConstants[16] + (w[0] += SmallSigma1(w[14]) + w[9] + SmallSigma0(w[1])));
    Round(h, a, b, c, d, e, f, g, kRoundConstants[17] + (w[1] += SmallSigma1(w[15]) + w[10] + SmallSigma0(w[2])));
    // Round 18 needs word 16, which is what w[0] holds by now. Each update relies on the earlier
    // ones, so the rounds cannot be reordered.
    Round(g, h, a, b, c, d, e, f, kRoundConstants[18] + (w[2] += SmallSigma1(w[0]) + w[11] + SmallSigma0(w[3])));
    Round(f, g, h, a, b, c, d, e, kRoundConstants[19] + (w[3] += SmallSigma1(w[1]) + w[12] + SmallSigma0(w[4])));
    Round(e, f, g, h, a, b, c, d, kRoundConstants[20] + (w[4] += SmallSigma1(w[2]) + w[13] + SmallSigma0(w[5])));
    Round(d, e, f, g, h, a, b, c, kRoundConstants[21] + (w[5] += SmallSigma1(w[3]) + w[14] + SmallSigma0(w[6])));
    Round(c, d, e, f, g, h, a, b, kRoundConstants[22] + (w[6] += SmallSigma1(w[4]) + w[15] + SmallSigma0(w[7])));
    Round(b, c, d, e, f, g, h, a, kRoundConstants[23] + (w[7] += SmallSigma1(w[5]) + w[0] + SmallSigma0(w[8])));
    Round(a, b, c, d, e, f, g, h, kRoundConstants[24] + (w[8] += SmallSigma1(w[6]) + w[1] + SmallSigma0(w[9])));
    Round(h, a, b, c, d, e, f, g, kRoundConstants[25] + (w[9] += SmallSigma1(w[7]) + w[2] + SmallSigma0(w[10])));
    Round(g, h, a, b, c, d, e, f, kRoundConstants[26] + (w[10] += SmallSigma1(w[8]) + w[3] + SmallSigma0(w[11])));
    Round(f, g, h, a, b, c, d, e, kRoundConstants[27] + (w[11] += SmallSigma1(w[9]) + w[4] + SmallSigma0(w[12])));
    Round(e, f, g, h, a, b, c, d, kRoundConstants[28] + (w[12] += SmallSigma1(w[10]) + w[5] + SmallSigma0(w[13])));
    Round(d, e, f, g, h, a, b, c, kRoundConstants[29] + (w[13] += SmallSigma1(w[11]) + w[6] + SmallSigma0(w[14])));
    Round(c, d, e, f, g, h, a, b, kRoundConstants[30] + (w[14] += SmallSigma1(w[12]) + w[7] + SmallSigma0(w[15])));
    // Here w[0] again stands for word 16, which is 15 rounds back from round 31. The window has
    // been replaced once in full and the same 16 updates repeat for rounds 32 and 48.
    Round(b, c, d, e, f, g, h, a, kRoundConstants[31] + (w[15] += SmallSigma1(w[13]) + w[8] + SmallSigma0(w[0])));
    Round(a, b, c, d, e, f, g, h, kRoundConstants[32] + (w[0] += SmallSigma1(w[14]) + w[9] + SmallSigma0(w[1])));
    Round(h, a, b, c, d, e, f, g, kRoundConstants[33] + (w[1] += SmallSigma1(w[15]) + w[10] + SmallSigma0(w[2])));
    Round(g, h, a, b, c, d, e, f, kRoundConstants[34] + (w[2] += SmallSigma1(w[0]) + w[11] + SmallSigma0(w[3])));
    Round(f, g, h, a, b, c, d, e, kRoundConstants[35] + (w[3] += SmallSigma1(w[1]) + w[12] + SmallSigma0(w[4])));
    Round(e, f, g, h, a, b, c, d, kRoundConstants[36] + (w[4] += SmallSigma1(w[2]) + w[13] + SmallSigma0(w[5])));
    Round(d, e, f, g, h, a, b, c, kRoundConstants[37] + (w[5] += SmallSigma1(w[3]) + w[14] + SmallSigma0(w[6])));
    Round(c, d, e, f, g, h, a, b, kRoundConstants[38] + (w[6] += SmallSigma1(w[4]) + w[15] + SmallSigma0(w[7])));
    Round(b, c, d, e, f, g, h, a, kRoundConstants[39] + (w[7] += SmallSigma1(w[5]) + w[0] + SmallSigma0(w[8])));
    Round(a, b, c, d, e, f, g, h, kRoundConstants[40] + (w[8] += SmallSigma1(w[6]) + w[1] + SmallSigma0(w[9])));
    Round(h, a, b, c, d, e, f, g, kRoundConstants[41] + (w[9] += SmallSigma1(w[7]) + w[2] + SmallSigma0(w[10])));
    Round(g, h, a, b, c, d, e, f, kRoundConstants[42] + (w[10] += SmallSigma1(w[8]) + w[3] + SmallSigma0(w[11])));
    Round(f, g, h, a, b, c, d, e, kRoundConstants[43] + (w[11] += SmallSigma1(w[9]) + w[4] + SmallSigma0(w[12])));
    Round(e, f, g, h, a, b, c, d, kRoundConstants[44] + (w[12] += SmallSigma1(w[10]) + w[5] + SmallSigma0(w[13])));
    Round(d, e, f, g, h, a, b, c, kRoundConstants[45] + (w[13] += SmallSigma1(w[11]) + w[6] + SmallSigma0(w[14])));
    Round(c, d, e, f, g, h, a, b, kRoundConstants[46] + (w[14] += SmallSigma1(w[12]) + w[7] + SmallSigma0(w[15])));
    Round(b, c, d, e, f, g, h, a, kRoundConstants[47] + (w[15] += SmallSigma1(w[13]) + w[8] + SmallSigma0(w[0])));
    Round(a, b, c, d, e, f, g, h, kRoundConstants[48] + (w[0] += SmallSigma1(w[14]) + w[9] + SmallSigma0(w[1])));
    Round(h, a, b, c, d, e, f, g, kRoundConstants[49] + (w[1] += SmallSigma1(w[15]) + w[10] + SmallSigma0(w[2])));
    Round(g, h, a, b, c, d, e, f, kRoundConstants[50] + (w[2] += SmallSigma1(w[0]) + w[11] + SmallSigma0(w[3])));
    Round(f, g, h, a, b, c, d, e, kRoundConstants[51] + (w[3] += SmallSigma1(w[1]) + w[12] + SmallSigma0(w[4])));
    Round(e, f, g, h, a, b, c, d, kRoundConstants[52] + (w[4] += SmallSigma1(w[2]) + w[13] + SmallSigma0(w[5])));
    Round(d, e, f, g, h, a, b, c, kRoundConstants[53] + (w[5] += SmallSigma1(w[3]) + w[14] + SmallSigma0(w[6])));
    Round(c, d, e, f, g, h, a, b, kRoundConstants[54] + (w[6] += SmallSigma1(w[4]) + w[15] + SmallSigma0(w[7])));
    Round(b, c, d, e, f, g, h, a, kRoundConstants[55] + (w[7] += SmallSigma1(w[5]) + w[0] + SmallSigma0(w[8])));
    Round(a, b, c, d, e, f, g, h, kRoundConstants[56] + (w[8] += SmallSigma1(w[6]) + w[1] + SmallSigma0(w[9])));
    Round(h, a, b, c, d, e, f, g, kRoundConstants[57] + (w[9] += SmallSigma1(w[7]) + w[2] + SmallSigma0(w[10])));
    Round(g, h, a, b, c, d, e, f, kRoundConstants[58] + (w[10] += SmallSigma1(w[8]) + w[3] + SmallSigma0(w[11])));
    Round(f, g, h, a, b, c, d, e, kRoundConstants[59] + (w[11] += SmallSigma1(w[9]) + w[4] + SmallSigma0(w[12])));
    Round(e, f, g, h, a, b, c, d, kRoundConstants[60] + (w[12] += SmallSigma1(w[10]) + w[5] + SmallSigma0(w[13])));
    Round(d, e, f, g, h, a, b, c, kRoundConstants[61] + (w[13] += SmallSigma1(w[11]) + w[6] + SmallSigma0(w[14])));
    Round(c, d, e, f, g, h, a, b, kRoundConstants[62] + (w[14] += SmallSigma1(w[12]) + w[7] + SmallSigma0(w[15])));
    // When the rounds end, w holds schedule words 48 to 63 and not the message, so a caller that
    // reuses the array has to fill it again.
    Round(b, c, d, e, f, g, h, a, kRoundConstants[63] + (w[15] += SmallSigma1(w[13]) + w[8] + SmallSigma0(w[0])));
}

/** The 64 rounds with the sums of round constant and schedule word given in full. */
[[gnu::always_inline]] inline void RoundsPrecomputed(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d,
                                                     uint32_t& e, uint32_t& f, uint32_t& g, uint32_t& h,
                                                     const uint32_t (&kw)[64])
{
    // The same turn of names as in Rounds, but no schedule work: kw[t] already contains the round
    // constant, which must not be added again.
    Round(a, b, c, d, e, f, g, h, kw[0]);
    Round(h, a, b, c, d, e, f, g, kw[1]);
    Round(g, h, a, b, c, d, e, f, kw[2]);
    Round(f, g, h, a, b, c, d, e, kw[3]);
    Round(e, f, g, h, a, b, c, d, kw[4]);
    Round(d, e, f, g, h, a, b, c, kw[5]);
    Round(c, d, e, f, g, h, a, b, kw[6]);
    Round(b, c, d, e, f, g, h, a, kw[7]);
    Round(a, b, c, d, e, f, g, h, kw[8]);
    Round(h, a, b, c, d, e, f, g, kw[9]);
    Round(g, h, a, b, c, d, e, f, kw[10]);
    Round(f, g, h, a, b, c, d, e, kw[11]);
    Round(e, f, g, h, a, b, c, d, kw[12]);
    Round(d, e, f, g, h, a, b, c, kw[13]);
    Round(c, d, e, f, g, h, a, b, kw[14]);
    Round(b, c, d, e, f, g, h, a, kw[15]);
    Round(a, b, c, d, e, f, g, h, kw[16]);
    Round(h, a, b, c, d, e, f, g, kw[17]);
    Round(g, h, a, b, c, d, e, f, kw[18]);
    Round(f, g, h, a, b, c, d, e, kw[19]);
    Round(e, f, g, h, a, b, c, d, kw[20]);
    Round(d, e, f, g, h, a, b, c, kw[21]);
    Round(c, d, e, f, g, h, a, b, kw[22]);
    Round(b, c, d, e, f, g, h, a, kw[23]);
    Round(a, b, c, d, e, f, g, h, kw[24]);
    Round(h, a, b, c, d, e, f, g, kw[25]);
    Round(g, h, a, b, c, d, e, f, kw[26]);
    Round(f, g, h, a, b, c, d, e, kw[27]);
    Round(e, f, g, h, a, b, c, d, kw[28]);
    Round(d, e, f, g, h, a, b, c, kw[29]);
    Round(c, d, e, f, g, h, a, b, kw[30]);
    Round(b, c, d, e, f, g, h, a, kw[31]);
    Round(a, b, c, d, e, f, g, h, kw[32]);
    Round(h, a, b, c, d, e, f, g, kw[33]);
    Round(g, h, a, b, c, d, e, f, kw[34]);
    Round(f, g, h, a, b, c, d, e, kw[35]);
    Round(e, f, g, h, a, b, c, d, kw[36]);
    Round(d, e, f, g, h, a, b, c, kw[37]);
    Round(c, d, e, f, g, h, a, b, kw[38]);
    Round(b, c, d, e, f, g, h, a, kw[39]);
    Round(a, b, c, d, e, f, g, h, kw[40]);
    Round(h, a, b, c, d, e, f, g, kw[41]);
    Round(g, h, a, b, c, d, e, f, kw[42]);
    Round(f, g, h, a, b, c, d, e, kw[43]);
    Round(e, f, g, h, a, b, c, d, kw[44]);
    Round(d, e, f, g, h, a, b, c, kw[45]);
    Round(c, d, e, f, g, h, a, b, kw[46]);
    Round(b, c, d, e, f, g, h, a, kw[47]);
    Round(a, b, c, d, e, f, g, h, kw[48]);
    Round(h, a, b, c, d, e, f, g, kw[49]);
    Round(g, h, a, b, c, d, e, f, kw[50]);
    Round(f, g, h, a, b, c, d, e, kw[51]);
    Round(e, f, g, h, a, b, c, d, kw[52]);
    Round(d, e, f, g, h, a, b, c, kw[53]);
    Round(c, d, e, f, g, h, a, b, kw[54]);
    Round(b, c, d, e, f, g, h, a, kw[55]);
    Round(a, b, c, d, e, f, g, h, kw[56]);
    Round(h, a, b, c, d, e, f, g, kw[57]);
    Round(g, h, a, b, c, d, e, f, kw[58]);
    Round(f, g, h, a, b, c, d, e, kw[59]);
    Round(e, f, g, h, a, b, c, d, kw[60]);
    Round(d, e, f, g, h, a, b, c, kw[61]);
    Round(c, d, e, f, g, h, a, b, kw[62]);
    Round(b, c, d, e, f, g, h, a, kw[63]);
}

/** Round constant plus schedule word for every round of a fixed block. */
constexpr auto ScheduleSums(const uint32_t (&block)[16])
{
    // A function cannot return a plain array, so the 64 sums travel inside a struct.
    struct Sums {
        uint32_t kw[64];
    } sums{};
    uint32_t w[64]{};
    for (int t = 0; t < 64; ++t) {
        // The schedule recurrence in its plain form, with 64 separate words in place of the
        // rolling window. Being constexpr, it can be evaluated at compile time.
        w[t] = t < 16 ? block[t] : SmallSigma1(w[t - 2]) + w[t - 7] + SmallSigma0(w[t - 15]) + w[t - 16];
        // For the padding block below, kw[0] is 0x428a2f98 + 0x80000000 = 0xc28a2f98 and kw[15] is
        // 0xc19bf174 + 0x200 = 0xc19bf374.
        sums.kw[t] = kRoundConstants[t] + w[t];
    }
    return sums;
}

/** The padding block that follows a 64-byte message: 0x80, zeros, bit length 512. */
constexpr uint32_t kPaddingOf64[16]{0x80000000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x200};
// Computed by the compiler. It fits only the second block of a message of exactly 64 bytes,
// because the length is part of that block.
constexpr auto kPaddingOf64Sums{ScheduleSums(kPaddingOf64)};

// A 512-byte text of eight blocks, with the states after each of its blocks and the double
// hash of each block, worked out once by an independent tool.
constexpr char kSelfTestText[] =
    "Every routine installed at start-up must agree with the portable"
    " code. This passage of plain text is fed to the transform one bl"
    "ock at a time and to the double hash as single inputs and as gro"
    "ups of two, four and eight, and each result is compared with tab"
    "les worked out once by a tool that shares nothing with the C++ s"
    "ources. A mismatch means a faulty routine or processor, so the n"
    "ode stops rather than compute wrong identifiers. Only the bytes "
    "of these words count: all five hundred and twelve of them; done."
    ;
// Eight blocks of 64 bytes plus the terminating zero. An edit that changes the length fails to
// compile; one that keeps it would still make both tables below wrong.
static_assert(sizeof(kSelfTestText) == 512 + 1);

// Row n is the state after the first n blocks, without padding. Row 0 is the starting state and
// checks that a call with zero blocks changes nothing.
constexpr uint32_t kSelfTestStates[9][8]{
    {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19},
    {0xf3776857, 0x3c65d824, 0xf28f4d62, 0x073931f5, 0xba64a618, 0xac2c9727, 0x388620f5, 0x61b2a61d},
    {0xce8887f4, 0x65926ec1, 0x9f1d27d7, 0xb11e3ac3, 0x917b8a7d, 0x3034b3da, 0xeeb214a0, 0x96d41dbb},
    {0x9ac8ff26, 0xeb222ea1, 0xf840d5b5, 0x3486b2e8, 0x57ca5b12, 0x01c96fff, 0x22a6a8f3, 0x2a4d387f},
    {0xa7060219, 0x3273097f, 0x32f1f2e3, 0x7822043a, 0x461243f0, 0x07ab9cd4, 0xbd45aaeb, 0x0452dfab},
    {0x7e5700da, 0x5623b73b, 0xa39ff6a8, 0x37cdfbcd, 0x484a1cd0, 0x72cf34aa, 0x1aae6a1f, 0x60198d60},
    {0xe31957dc, 0x3e2d5e31, 0x0d3f7747, 0x392c3378, 0x46b6c74b, 0x15d18895, 0x3bffc245, 0xff2d3b4c},
    {0xbe83a5a4, 0x3ab2746e, 0x1f52d106, 0xc95173cd, 0xe86d17de, 0xe2e47eec, 0xba299339, 0x113c1ee7},
    {0x7eec9c0d, 0xbc9fa2a5, 0xafa9e0e6, 0xceb63f87, 0x36bd0f76, 0x146a98fe, 0xa1e6d289, 0x41f480d5},
};

// Row n is the double hash of text bytes 64 * n to 64 * n + 63, each block being hashed as a
// message of its own. A routine with k lanes must reproduce the first k rows.
constexpr unsigned char kSelfTestDigests[8][32]{
    {0x6a, 0x59, 0x61, 0xb5, 0x4d, 0x7a, 0x59, 0xed, 0xa0, 0xcc, 0x8b, 0xa2, 0x24, 0x9c, 0xe6, 0xbe, 0x32, 0xf4, 0xde, 0xc3, 0x09, 0x9c, 0xf5, 0x2e, 0x9d, 0xe2, 0x5d, 0x87, 0x22, 0xf7, 0xd0, 0xcf},
    {0x43, 0xcf, 0xf6, 0x58, 0x9f, 0x1e, 0xb5, 0x3b, 0x39, 0x96, 0xa0, 0x5b, 0xb3, 0xd9, 0xec, 0x45, 0xfe, 0x4a, 0x02, 0x2a, 0x0e, 0x6b, 0x18, 0xa8, 0xeb, 0xcd, 0xb0, 0x6c, 0xe6, 0x98, 0x7b, 0x8c},
    {0xd6, 0xe9, 0x0a, 0xac, 0x44, 0xf6, 0x01, 0xa3, 0xde, 0x04, 0x93, 0x3c, 0x3d, 0x67, 0x56, 0xa4, 0x37, 0x75, 0x98, 0x9c, 0x56, 0x78, 0xbb, 0x0a, 0x1b, 0x03, 0xfa, 0xa2, 0x77, 0x16, 0xd5, 0xfc},
    {0xd4, 0x5e, 0x9a, 0xe3, 0xd8, 0xff, 0x8f, 0x74, 0x29, 0x7d, 0x65, 0xb4, 0x0a, 0xd4, 0x86, 0x69, 0x94, 0x8c, 0x26, 0xbb, 0xbc, 0x50, 0x1e, 0x42, 0x00, 0x80, 0x5c, 0x11, 0x26, 0x66, 0xa7, 0xb1},
    {0x48, 0x3d, 0xd8, 0x64, 0x70, 0x1a, 0x82, 0x8c, 0x54, 0x16, 0x5f, 0x5f, 0xe4, 0xa4, 0xde, 0x86, 0xb8, 0x38, 0x60, 0xb9, 0x33, 0xe8, 0xed, 0xc9, 0x04, 0x3f, 0xfc, 0xd6, 0xa5, 0xb3, 0xd3, 0x38},
    {0x9e, 0xf4, 0x54, 0xa8, 0xae, 0x91, 0xf2, 0xaa, 0xac, 0xfa, 0x49, 0x95, 0x69, 0x21, 0xd9, 0xa5, 0x4e, 0xcb, 0xfd, 0xc9, 0xeb, 0x12, 0xde, 0xe4, 0x95, 0xb0, 0x48, 0x32, 0x9e, 0x55, 0x0c, 0x99},
    {0xae, 0xde, 0xf5, 0x66, 0xb1, 0x80, 0x3e, 0x4a, 0x66, 0xbf, 0x9a, 0x4b, 0x54, 0xd9, 0x9b, 0x1d, 0xc5, 0x63, 0x51, 0x03, 0x3b, 0x77, 0x09, 0xfd, 0x1e, 0xab, 0x55, 0x2e, 0x08, 0xdc, 0x3b, 0x37},
    {0x00, 0xd5, 0xa1, 0x65, 0x60, 0xf9, 0x9b, 0xd1, 0xe3, 0xcf, 0x22, 0xfb, 0x4e, 0x38, 0x19, 0x86, 0xd8, 0x75, 0x92, 0xdf, 0xea, 0xb9, 0x2e, 0xdd, 0x02, 0x8c, 0x8c, 0xae, 0x4a, 0x0d, 0xaf, 0x2d},
};

// The block routines take unsigned bytes, while a string literal consists of char.
const unsigned char* SelfTestBytes() { return reinterpret_cast<const unsigned char*>(kSelfTestText); }

} // namespace

// These two are set from the start, so hashing works even before a selection has been made.
Sha256TransformFn Sha256Transform{Sha256TransformGeneric};
Sha256DoubleHash64Fn Sha256DoubleHash64{Sha256DoubleHash64Generic};
// Null means that no routine of this width is installed. DoubleSha256Blocks64 and SelfTest test
// the three wide pointers before they call through them.
Sha256DoubleHash64Fn Sha256DoubleHash64x2{nullptr};
Sha256DoubleHash64Fn Sha256DoubleHash64x4{nullptr};
Sha256DoubleHash64Fn Sha256DoubleHash64x8{nullptr};

// Chains blocks consecutive 64-byte blocks into state, adding no padding. With blocks at 0 neither
// state nor data is touched.
void Sha256TransformGeneric(uint32_t* state, const unsigned char* data, size_t blocks)
{
    while (blocks--) {
        uint32_t a{state[0]}, b{state[1]}, c{state[2]}, d{state[3]};
        uint32_t e{state[4]}, f{state[5]}, g{state[6]}, h{state[7]};
        uint32_t w[16];
        // The words are big-endian: bytes 01 02 03 04 become 0x01020304.
        for (int i = 0; i < 16; ++i) w[i] = ReadBE32(data + 4 * i);
        Rounds(a, b, c, d, e, f, g, h, w);
        // Adding the old state to the result of the rounds gives the starting state for the next
        // block.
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

// Hashes exactly 64 bytes twice and writes 32. The input is read into w in full before the first
// write to out, so the two may be the same buffer.
void Sha256DoubleHash64Generic(unsigned char* out, const unsigned char* in)
{
    // First hash, block 1: the starting state is constant, so the compiler folds the first
    // rounds' state terms.
    uint32_t w[16];
    // These 16 words are the entire message; its padding falls into a second block of its own.
    for (int i = 0; i < 16; ++i) w[i] = ReadBE32(in + 4 * i);
    uint32_t a{kInitialState[0]}, b{kInitialState[1]}, c{kInitialState[2]}, d{kInitialState[3]};
    uint32_t e{kInitialState[4]}, f{kInitialState[5]}, g{kInitialState[6]}, h{kInitialState[7]};
    Rounds(a, b, c, d, e, f, g, h, w);
    // After these additions a to h hold the chaining value after block 1, from which the padding
    // block starts.
    a += kInitialState[0];
    b += kInitialState[1];
    c += kInitialState[2];
    d += kInitialState[3];
    e += kInitialState[4];
    f += kInitialState[5];
    g += kInitialState[6];
    h += kInitialState[7];

    // First hash, block 2: the padding block, its whole schedule precomputed.
    const uint32_t s0{a}, s1{b}, s2{c}, s3{d}, s4{e}, s5{f}, s6{g}, s7{h};
    // The rounds change a to h in place, so s0 to s7 keep the chaining value that has to be added
    // afterwards.
    RoundsPrecomputed(a, b, c, d, e, f, g, h, kPaddingOf64Sums.kw);
    // Second hash: the 32-byte digest, then the constant padding of a 32-byte message whose
    // schedule terms the compiler folds.
    w[0] = s0 + a;
    // Each sum completes one word of the first digest. The words go straight into the next
    // message, with no detour through bytes.
    w[1] = s1 + b;
    w[2] = s2 + c;
    w[3] = s3 + d;
    w[4] = s4 + e;
    w[5] = s5 + f;
    w[6] = s6 + g;
    w[7] = s7 + h;
    // The earlier Rounds call overwrote w, so all 16 words are set anew: eight of digest, this end
    // marker, six zeros and the length.
    w[8] = 0x80000000;
    for (int i = 9; i < 15; ++i) w[i] = 0;
    // The message is now 32 bytes long, which is 256 bits, or 0x100.
    w[15] = 0x100;
    // The second hash is independent of the first apart from its input, so it begins at the
    // starting state again.
    a = kInitialState[0];
    b = kInitialState[1];
    c = kInitialState[2];
    d = kInitialState[3];
    e = kInitialState[4];
    f = kInitialState[5];
    g = kInitialState[6];
    h = kInitialState[7];
    Rounds(a, b, c, d, e, f, g, h, w);
    // The last addition of the starting state is done while writing, which yields the 32 bytes of
    // the final digest.
    WriteBE32(out + 0, a + kInitialState[0]);
    WriteBE32(out + 4, b + kInitialState[1]);
    WriteBE32(out + 8, c + kInitialState[2]);
    WriteBE32(out + 12, d + kInitialState[3]);
    WriteBE32(out + 16, e + kInitialState[4]);
    WriteBE32(out + 20, f + kInitialState[5]);
    WriteBE32(out + 24, g + kInitialState[6]);
    WriteBE32(out + 28, h + kInitialState[7]);
}

CSHA256::CSHA256()
{
    // The byte count is not set here.
    std::memcpy(m_state, kInitialState, sizeof(m_state));
}

CSHA256& CSHA256::Write(const unsigned char* data, size_t len)
{
    md_detail::Write(m_buffer, m_bytes, data, len, [this](const unsigned char* blocks, size_t n) {
        // All n blocks go to the installed routine in a single call, and the pointer is read anew
        // at each call. The state has the same eight-word form for the portable and the
        // processor-specific routines.
        Sha256Transform(m_state, blocks, n);
    });
    return *this;
}

void CSHA256::Finalize(unsigned char hash[OUTPUT_SIZE])
{
    unsigned char length[8];
    // Length in bits, big-endian, taken before the padding passes through the hasher. Three
    // message bytes give 24, so the last of the eight bytes is 0x18.
    WriteBE64(length, m_bytes << 3);
    md_detail::Pad(*this, m_bytes, length);
    // Eight words of four bytes make the 32-byte digest, valid only after the padding has been
    // processed.
    for (int i = 0; i < 8; ++i) WriteBE32(hash + 4 * i, m_state[i]);
}

CSHA256& CSHA256::Reset()
{
    std::memcpy(m_state, kInitialState, sizeof(m_state));
    // Zero pending bytes follow from a zero count, so m_buffer itself need not be cleared.
    m_bytes = 0;
    return *this;
}

// Checks whatever the global pointers hold at the time of the call, so it must run after they are
// installed. It returns false at the first mismatch.
bool SelfTest()
{
    const unsigned char* text{SelfTestBytes()};
    // Each pass starts over and hashes a prefix of 0 to 8 blocks in one call, so the routine's own
    // loop over blocks is tested as well as its rounds.
    for (size_t blocks = 0; blocks <= 8; ++blocks) {
        uint32_t state[8];
        std::memcpy(state, kInitialState, sizeof(state));
        Sha256Transform(state, text, blocks);
        if (std::memcmp(state, kSelfTestStates[blocks], sizeof(state)) != 0) return false;
    }
    // The buffer has room for the widest group, while only the first 32 * lanes bytes are
    // compared, as a narrower routine fills no more than that.
    const auto lanes_match = [&](Sha256DoubleHash64Fn routine, size_t lanes) {
        unsigned char out[8 * 32];
        routine(out, text);
        return std::memcmp(out, kSelfTestDigests, 32 * lanes) == 0;
    };
    if (!lanes_match(Sha256DoubleHash64, 1)) return false;
    // An empty slot is skipped rather than counted as a failure.
    if (Sha256DoubleHash64x2 && !lanes_match(Sha256DoubleHash64x2, 2)) return false;
    if (Sha256DoubleHash64x4 && !lanes_match(Sha256DoubleHash64x4, 4)) return false;
    if (Sha256DoubleHash64x8 && !lanes_match(Sha256DoubleHash64x8, 8)) return false;
    return true;
}

// Works only through the two readers it is given, so a caller can supply made-up register values.
// The readers return EAX, EBX, ECX and EDX in that order, which makes index 1 EBX and index 2 ECX.
Sha256CpuFeatures ProbeSha256CpuFeatures(const CpuidReader& cpuid, const XgetbvReader& xgetbv)
{
    Sha256CpuFeatures cpu;
    // A leaf above the highest one the processor reports returns undefined bits, which could
    // claim SHA or AVX2 and end in an illegal instruction.
    const uint32_t max_leaf{cpuid(0, 0)[0]};
    // Without leaf 1 there are no feature bits to read, so the default features are returned.
    if (max_leaf < 1) return cpu;
    // The AVX bit tells what the processor can do. Whether the operating system preserves the wide
    // registers is a separate question, answered by XGETBV below.
    const uint32_t ecx1{cpuid(1, 0)[2]};
    cpu.sse41 = (ecx1 >> 19) & 1;
    cpu.osxsave = (ecx1 >> 27) & 1;
    cpu.avx = (ecx1 >> 28) & 1;
    if (cpu.osxsave && cpu.avx) {
        // Only now is XGETBV known to exist; bits 1 and 2: SSE and AVX state saved by the OS.
        cpu.os_avx_state = (xgetbv() & 6) == 6;
    }
    // Leaf 7 holds the AVX2 and SHA bits. On a processor that stops short of it, both keep their
    // defaults.
    if (max_leaf >= 7) {
        const uint32_t ebx7{cpuid(7, 0)[1]};
        cpu.avx2 = (ebx7 >> 5) & 1;
        cpu.sha = (ebx7 >> 29) & 1;
    }
    return cpu;
}

Sha256CpuFeatures ProbeSha256CpuFeatures()
{
#if defined(__x86_64__)
    // __get_cpuid_max also confirms that CPUID exists at all.
    if (__get_cpuid_max(0, nullptr) == 0) return {};
    // __cpuid_count is a macro that assigns to its last four arguments, which fixes the register
    // order the probe relies on.
    const auto cpuid = [](uint32_t leaf, uint32_t subleaf) {
        std::array<uint32_t, 4> regs;
        __cpuid_count(leaf, subleaf, regs[0], regs[1], regs[2], regs[3]);
        return regs;
    };
    // Written out rather than _xgetbv, which would need -mxsave on this baseline file.
    const auto xgetbv = [] {
        uint32_t low, high;
        // ECX = 0 selects the register that lists the enabled state components. The instruction
        // returns its low half in EAX and its high half in EDX.
        __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        return (uint64_t{high} << 32) | low;
    };
    return ProbeSha256CpuFeatures(cpuid, xgetbv);
#else
    // On other architectures the default features are returned, with no attempt to run CPUID.
    return {};
#endif
}

// Lists the optional routines that this build contains. The macros guard the references as well,
// so a routine left out of the build is not needed at link time.
Sha256BuiltRoutines BuiltSha256Routines()
{
    Sha256BuiltRoutines built;
#if defined(ENABLE_SHA256_SHANI)
    built.transform_sha_ni = Sha256TransformShaNi;
    built.double_hash64_sha_ni = Sha256DoubleHash64ShaNi;
    built.double_hash64_x2_sha_ni = Sha256DoubleHash64x2ShaNi;
#endif
#if defined(ENABLE_SHA256_SSE41)
    built.double_hash64_x4_sse41 = Sha256DoubleHash64x4Sse41;
#endif
#if defined(ENABLE_SHA256_AVX2)
    built.double_hash64_x8_avx2 = Sha256DoubleHash64x8Avx2;
#endif
    return built;
}

// Picks routines from its arguments alone and installs nothing. In allow, 1 permits anything
// beyond the portable code, 2 adds AVX2 and 4 adds the SHA extensions. So 3 permits SSE4 and AVX2
// but no SHA extensions, and 4 alone still yields the portable set.
Sha256Routines ChooseSha256Routines(const Sha256CpuFeatures& cpu, unsigned allow, const Sha256BuiltRoutines& built)
{
    Sha256Routines routines;
    // SSE4.1 gates every processor-specific choice.
    if (!(allow & 1) || !cpu.sse41) return routines;
    // The three routines count as one unit. If one is absent, the choice falls through to the SSE4
    // and vector routines below.
    const bool sha_ni_built{built.transform_sha_ni && built.double_hash64_sha_ni && built.double_hash64_x2_sha_ni};
    if ((allow & 4) && cpu.sha && sha_ni_built) {
        // The SHA-extension pair beats the vector lanes, so the 4- and 8-way slots stay empty.
        routines.transform = built.transform_sha_ni;
        routines.double_hash64 = built.double_hash64_sha_ni;
        routines.double_hash64_x2 = built.double_hash64_x2_sha_ni;
        routines.text = "x86_shani(1way;2way)";
        return routines;
    }
#if defined(__x86_64__)
    // These come without an entry in built and depend on the architecture alone, unlike the
    // optional routines below.
    routines.transform = Sha256TransformSse4;
    routines.double_hash64 = Sha256DoubleHash64Sse4;
    routines.text = "sse4(1way)";
#endif
    // The SSE4.1 test at the top already covers this routine, so only its presence in the build is
    // left to check.
    if (built.double_hash64_x4_sse41) {
        routines.double_hash64_x4 = built.double_hash64_x4_sse41;
        routines.text += ";sse41(4way)";
    }
    // The processor bits are not enough: unless the operating system saves the AVX state, using
    // those registers would fail.
    const bool avx2_usable{cpu.osxsave && cpu.avx && cpu.os_avx_state && cpu.avx2};
    if ((allow & 2) && avx2_usable && built.double_hash64_x8_avx2) {
        routines.double_hash64_x8 = built.double_hash64_x8_avx2;
        // With each part present on x86-64, the text reads "sse4(1way);sse41(4way);avx2(8way)".
        routines.text += ";avx2(8way)";
    }
    return routines;
}

std::string Sha256SelectImplementation(unsigned allow)
{
    // Every call starts over from the portable routines, so a later call can narrow the choice.
    const Sha256Routines routines{ChooseSha256Routines(ProbeSha256CpuFeatures(), allow)};
    // All five pointers are assigned, null ones included, so no wide routine from an earlier
    // selection stays behind.
    Sha256Transform = routines.transform;
    Sha256DoubleHash64 = routines.double_hash64;
    Sha256DoubleHash64x2 = routines.double_hash64_x2;
    Sha256DoubleHash64x4 = routines.double_hash64_x4;
    Sha256DoubleHash64x8 = routines.double_hash64_x8;
    // A routine that disagrees with the tables means a faulty routine or processor: stop.
    Assert(SelfTest());
    return routines.text;
}

// Writes 32 bytes for each 64-byte input, in input order; with blocks at 0 it does nothing.
void DoubleSha256Blocks64(unsigned char* out, const unsigned char* in, size_t blocks)
{
    // Largest groups first, so with out == in no output overwrites a later group's input.
    if (Sha256DoubleHash64x8) {
        // For 15 blocks with every width installed, the loops take 8, 4, 2 and then 1. Output
        // advances half as fast as input: after the first group out has moved 256 bytes and in
        // 512. When the buffers coincide, the first group's output still lands on its own input,
        // so a routine must have read its inputs before it overwrites them.
        for (; blocks >= 8; blocks -= 8, out += 8 * 32, in += 8 * 64) Sha256DoubleHash64x8(out, in);
    }
    if (Sha256DoubleHash64x4) {
        for (; blocks >= 4; blocks -= 4, out += 4 * 32, in += 4 * 64) Sha256DoubleHash64x4(out, in);
    }
    if (Sha256DoubleHash64x2) {
        // Each loop leaves fewer blocks than its width, so where the 4-way routine is installed
        // this one runs at most once. With the SHA-extension set, which has no wider routine, it
        // does the bulk of the work.
        for (; blocks >= 2; blocks -= 2, out += 2 * 32, in += 2 * 64) Sha256DoubleHash64x2(out, in);
    }
    // Takes whatever the wider loops left, or all the blocks when none of those routines is
    // installed.
    for (; blocks > 0; --blocks, out += 32, in += 64) Sha256DoubleHash64(out, in);
}
