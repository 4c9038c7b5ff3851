/*
 * Computes SHA-512 over a message delivered in pieces of any length. Write compresses whole
 * 128-byte blocks straight from the caller's memory and buffers only the remainder, whose length
 * is not stored but follows from the total byte count. Finalize sends the padding and the bit
 * length through Write as well, so the last block takes the same path, and then writes the state
 * out big-endian. The hasher is left in that final state, so Reset has to come before the next
 * message.
 */
#include <crypto/sha512.h>

#include <crypto/common.h>

#include <bit>
#include <cstring>

namespace {

// Both the constructor and Reset load this, so a reused hasher starts exactly like a new one.
constexpr uint64_t kInitialState[8]{
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
};

// Round t uses entry t together with schedule slot t % 16.
constexpr uint64_t kRoundConstants[80]{
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

// Picks y where x is 1 and z where x is 0, without a NOT. For single bits x = 1, y = 0, z = 1 it
// gives 1 ^ (1 & 1) = 0, which is y.
constexpr uint64_t Ch(uint64_t x, uint64_t y, uint64_t z) { return z ^ (x & (y ^ z)); }
// Majority vote per bit: x = 1, y = 0, z = 1 gives 0 | (1 & 1) = 1.
constexpr uint64_t Maj(uint64_t x, uint64_t y, uint64_t z) { return (x & y) | (z & (x | y)); }
constexpr uint64_t BigSigma0(uint64_t x) { return std::rotr(x, 28) ^ std::rotr(x, 34) ^ std::rotr(x, 39); }
constexpr uint64_t BigSigma1(uint64_t x) { return std::rotr(x, 14) ^ std::rotr(x, 18) ^ std::rotr(x, 41); }
// In this function and the next the last term is a shift, not a rotation, so the low bits drop out
// of it. These two work on schedule words, the BigSigma pair on the working variables.
constexpr uint64_t SmallSigma0(uint64_t x) { return std::rotr(x, 1) ^ std::rotr(x, 8) ^ (x >> 7); }
constexpr uint64_t SmallSigma1(uint64_t x) { return std::rotr(x, 19) ^ std::rotr(x, 61) ^ (x >> 6); }

/** One round. Callers rotate the roles of the eight variables instead of moving values. */
[[gnu::always_inline]] inline void Round(uint64_t a, uint64_t b, uint64_t c, uint64_t& d, uint64_t e, uint64_t f,
                                         uint64_t g, uint64_t& h, uint64_t k_plus_w)
{
    // Sums wrap modulo 2^64, as the algorithm requires. The old h is consumed here, before it is
    // overwritten below.
    const uint64_t t1{h + BigSigma1(e) + Ch(e, f, g) + k_plus_w};
    const uint64_t t2{BigSigma0(a) + Maj(a, b, c)};
    // Only d and h change, so only they are references. The new d plays the part of e in the next
    // round and the new h the part of a.
    d += t1;
    h = t1 + t2;
}

/** Compresses one 128-byte block; the schedule runs in a rolling window of 16 words. */
void Sha512Transform(uint64_t* state, const unsigned char* data)
{
    // Working on copies keeps the incoming state intact for the additions at the end.
    uint64_t a{state[0]}, b{state[1]}, c{state[2]}, d{state[3]};
    uint64_t e{state[4]}, f{state[5]}, g{state[6]}, h{state[7]};
    uint64_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = ReadBE64(data + 8 * i);
    Round(a, b, c, d, e, f, g, h, kRoundConstants[0] + w[0]);
    // The arguments move one place to the right: the h just written is now in position a, and the
    // d just increased is in position e. After eight rounds the names line up again.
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
    // From here each word is replaced just before use. w[0] holds word 0 and becomes word 16: the
    // += supplies word 0 itself, and the rest comes from words 14, 9 and 1. The assignment yields
    // the new word, which is then added to the constant.
    Round(a, b, c, d, e, f, g, h, kRoundConstants[16] + (w[0] += SmallSigma1(w[14]) + w[9] + SmallSigma0(w[1])));
    Round(h, a, b, c, d, e, f, g, kRoundConstants[17] + (w[1] += SmallSigma1(w[15]) + w[10] + SmallSigma0(w[2])));
    // Slot 0 already holds word 16, which word 18 needs, while slots 11 and 3 still hold words 11
    // and 3. Each line relies on this mix of renewed and old slots, so the order of the rounds
    // cannot change.
    Round(g, h, a, b, c, d, e, f, kRoundConstants[18] + (w[2] += SmallSigma1(w[0]) + w[11] + SmallSigma0(w[3])));
    Round(f, g, h, a, b, c, d, e, kRoundConstants[19] + (w[3] += SmallSigma1(w[1]) + w[12] + SmallSigma0(w[4])));
    Round(e, f, g, h, a, b, c, d, kRoundConstants[20] + (w[4] += SmallSigma1(w[2]) + w[13] + SmallSigma0(w[5])));
    Round(d, e, f, g, h, a, b, c, kRoundConstants[21] + (w[5] += SmallSigma1(w[3]) + w[14] + SmallSigma0(w[6])));
    Round(c, d, e, f, g, h, a, b, kRoundConstants[22] + (w[6] += SmallSigma1(w[4]) + w[15] + SmallSigma0(w[7])));
    // The term seven words back now wraps too: word 23 needs word 16, found in w[0].
    Round(b, c, d, e, f, g, h, a, kRoundConstants[23] + (w[7] += SmallSigma1(w[5]) + w[0] + SmallSigma0(w[8])));
    Round(a, b, c, d, e, f, g, h, kRoundConstants[24] + (w[8] += SmallSigma1(w[6]) + w[1] + SmallSigma0(w[9])));
    Round(h, a, b, c, d, e, f, g, kRoundConstants[25] + (w[9] += SmallSigma1(w[7]) + w[2] + SmallSigma0(w[10])));
    Round(g, h, a, b, c, d, e, f, kRoundConstants[26] + (w[10] += SmallSigma1(w[8]) + w[3] + SmallSigma0(w[11])));
    Round(f, g, h, a, b, c, d, e, kRoundConstants[27] + (w[11] += SmallSigma1(w[9]) + w[4] + SmallSigma0(w[12])));
    Round(e, f, g, h, a, b, c, d, kRoundConstants[28] + (w[12] += SmallSigma1(w[10]) + w[5] + SmallSigma0(w[13])));
    Round(d, e, f, g, h, a, b, c, kRoundConstants[29] + (w[13] += SmallSigma1(w[11]) + w[6] + SmallSigma0(w[14])));
    Round(c, d, e, f, g, h, a, b, kRoundConstants[30] + (w[14] += SmallSigma1(w[12]) + w[7] + SmallSigma0(w[15])));
    // Word 31 takes word 16 from w[0] as its term fifteen words back. After this line the window
    // holds words 16 to 31, and the same slot pattern repeats every sixteen rounds.
    Round(b, c, d, e, f, g, h, a, kRoundConstants[31] + (w[15] += SmallSigma1(w[13]) + w[8] + SmallSigma0(w[0])));
    // Second pass: w[0] goes from word 16 to word 32, using word 30 in w[14], word 25 in w[9] and
    // word 17 in w[1]. Only the constant's index differs from the line for round 16.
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
    Round(b, c, d, e, f, g, h, a, kRoundConstants[63] + (w[15] += SmallSigma1(w[13]) + w[8] + SmallSigma0(w[0])));
    // Fourth and last pass over the window, producing words 64 to 79.
    Round(a, b, c, d, e, f, g, h, kRoundConstants[64] + (w[0] += SmallSigma1(w[14]) + w[9] + SmallSigma0(w[1])));
    Round(h, a, b, c, d, e, f, g, kRoundConstants[65] + (w[1] += SmallSigma1(w[15]) + w[10] + SmallSigma0(w[2])));
    Round(g, h, a, b, c, d, e, f, kRoundConstants[66] + (w[2] += SmallSigma1(w[0]) + w[11] + SmallSigma0(w[3])));
    Round(f, g, h, a, b, c, d, e, kRoundConstants[67] + (w[3] += SmallSigma1(w[1]) + w[12] + SmallSigma0(w[4])));
    Round(e, f, g, h, a, b, c, d, kRoundConstants[68] + (w[4] += SmallSigma1(w[2]) + w[13] + SmallSigma0(w[5])));
    Round(d, e, f, g, h, a, b, c, kRoundConstants[69] + (w[5] += SmallSigma1(w[3]) + w[14] + SmallSigma0(w[6])));
    Round(c, d, e, f, g, h, a, b, kRoundConstants[70] + (w[6] += SmallSigma1(w[4]) + w[15] + SmallSigma0(w[7])));
    Round(b, c, d, e, f, g, h, a, kRoundConstants[71] + (w[7] += SmallSigma1(w[5]) + w[0] + SmallSigma0(w[8])));
    Round(a, b, c, d, e, f, g, h, kRoundConstants[72] + (w[8] += SmallSigma1(w[6]) + w[1] + SmallSigma0(w[9])));
    Round(h, a, b, c, d, e, f, g, kRoundConstants[73] + (w[9] += SmallSigma1(w[7]) + w[2] + SmallSigma0(w[10])));
    Round(g, h, a, b, c, d, e, f, kRoundConstants[74] + (w[10] += SmallSigma1(w[8]) + w[3] + SmallSigma0(w[11])));
    Round(f, g, h, a, b, c, d, e, kRoundConstants[75] + (w[11] += SmallSigma1(w[9]) + w[4] + SmallSigma0(w[12])));
    Round(e, f, g, h, a, b, c, d, kRoundConstants[76] + (w[12] += SmallSigma1(w[10]) + w[5] + SmallSigma0(w[13])));
    Round(d, e, f, g, h, a, b, c, kRoundConstants[77] + (w[13] += SmallSigma1(w[11]) + w[6] + SmallSigma0(w[14])));
    Round(c, d, e, f, g, h, a, b, kRoundConstants[78] + (w[14] += SmallSigma1(w[12]) + w[7] + SmallSigma0(w[15])));
    Round(b, c, d, e, f, g, h, a, kRoundConstants[79] + (w[15] += SmallSigma1(w[13]) + w[8] + SmallSigma0(w[0])));
    // 80 rounds are a multiple of eight, so a to h are back in their own positions and can be
    // added in plain order. Without this addition the rounds could be run backwards for a known
    // block.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

} // namespace

CSHA512::CSHA512()
{
    std::memcpy(m_state, kInitialState, sizeof(m_state));
}

CSHA512& CSHA512::Write(const unsigned char* data, size_t len)
{
    // The fill level of m_buffer is derived from m_bytes, so m_bytes has to advance with every
    // byte taken in.
    size_t pending = m_bytes % 128;
    // With 100 bytes pending and len 60, fill is 28, one block is compressed and 32 bytes go on.
    // With len 20 nothing is compressed and the tail copy puts the bytes at offset 100.
    if (pending > 0 && pending + len >= 128) {
        const size_t fill{128 - pending};
        std::memcpy(m_buffer + pending, data, fill);
        m_bytes += fill;
        data += fill;
        len -= fill;
        Sha512Transform(m_state, m_buffer);
        pending = 0;
    }
    // If bytes are still pending here, pending + len is below 128, so the loop does not run and no
    // block can overtake the buffered bytes.
    while (len >= 128) {
        Sha512Transform(m_state, data);
        m_bytes += 128;
        data += 128;
        len -= 128;
    }
    // An empty write gets past this point without touching data or the buffer.
    if (len > 0) {
        std::memcpy(m_buffer + pending, data, len);
        m_bytes += len;
    }
    return *this;
}

void CSHA512::Finalize(unsigned char hash[OUTPUT_SIZE])
{
    static constexpr unsigned char padding[128]{0x80};
    // The standard's length field is 128 bits; messages here stay below 2^64 bits.
    unsigned char length[16]{};
    // Taken before the padding is written, because Write advances m_bytes. The shift turns bytes
    // into bits, so a 3-byte message stores 24; the upper eight bytes stay zero.
    WriteBE64(length + 8, m_bytes << 3);
    // Fills up to 112 modulo 128, leaving 16 bytes for the length. With 3 bytes pending it writes
    // 1 + 236 % 128 = 109. With 111 it writes just the 0x80 byte, and with 112 it writes all 128
    // bytes, running into a further block.
    Write(padding, 1 + ((239 - (m_bytes % 128)) % 128));
    // This completes a block exactly, so Write compresses it at once and m_state holds the digest
    // before it is read below.
    Write(length, 16);
    for (int i = 0; i < 8; ++i) WriteBE64(hash + 8 * i, m_state[i]);
}

CSHA512& CSHA512::Reset()
{
    std::memcpy(m_state, kInitialState, sizeof(m_state));
    // Zeroing the count also empties the buffer, since the pending length comes from it; old bytes
    // are overwritten before they could be compressed.
    m_bytes = 0;
    return *this;
}
