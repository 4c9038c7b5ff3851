/*
 * Computes the 20-byte SHA-1 hash of a byte stream that may arrive in pieces. Write passes data to
 * the shared md_detail buffering, whose callback runs Transform on each whole 64-byte block and
 * chains the result through m_state. Finalize adds the padding and the message length through the
 * same hasher, then writes the five state words big-endian. The object therefore needs Reset
 * between messages, which puts back the starting state and a zero byte count.
 */
#include <crypto/sha1.h>

#include <crypto/common.h>
#include <crypto/md_buffer.h>

#include <bit>
#include <cstring>

namespace {

// Starting chaining value, copied by both the constructor and Reset.
constexpr uint32_t kInitialState[5]{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

// Selects by x: a 1 bit takes y and a 0 bit takes z, without needing ~x. For x=1100, y=1010,
// z=0110, y ^ z is 1100, masking with x keeps 1100, and the XOR with z gives 1010.
constexpr uint32_t Choose(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// A result bit is 1 when an odd number of the three inputs have it set. It serves rounds 20 to 39
// and 60 to 79, which differ in their constant.
constexpr uint32_t Parity(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
// A result bit is 1 when at least two inputs have it set: the values used for Choose give 1110
// here.
constexpr uint32_t Majority(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (z & (x | y)); }

/** One round. Callers rotate the roles of the five variables instead of moving values. */
template <uint32_t (*F)(uint32_t, uint32_t, uint32_t)>
[[gnu::always_inline]] inline void Round(uint32_t a, uint32_t& b, uint32_t c, uint32_t d, uint32_t& e,
                                         uint32_t k_plus_w)
{
    // b goes into F before the next line rotates it. Sums wrap modulo 2^32. With Parity, a=b=1 and
    // the other arguments zero, e becomes 32 + 1 = 33 and b becomes 0x40000000.
    e += std::rotl(a, 5) + F(b, c, d) + k_plus_w;
    // Only e and b change in a round, which is why they alone are taken by reference.
    b = std::rotl(b, 30);
}

/** 80 rounds; the schedule runs in a rolling window of 16 words. */
void Transform(uint32_t* state, const unsigned char* data)
{
    // Working copies; the old state stays in place to be added back after the last round.
    uint32_t a{state[0]}, b{state[1]}, c{state[2]}, d{state[3]}, e{state[4]};
    uint32_t w[16];
    // Bytes 01 02 03 04 become 0x01020304, whatever the byte order of the host.
    for (int i = 0; i < 16; ++i) w[i] = ReadBE32(data + 4 * i);

    // Rounds 0 to 15 use the message words as loaded. The next call names e first, so the freshly
    // computed value takes the a place and the rotated b takes the c place.
    Round<Choose>(a, b, c, d, e, 0x5a827999 + w[0]);
    Round<Choose>(e, a, b, c, d, 0x5a827999 + w[1]);
    Round<Choose>(d, e, a, b, c, 0x5a827999 + w[2]);
    Round<Choose>(c, d, e, a, b, 0x5a827999 + w[3]);
    Round<Choose>(b, c, d, e, a, 0x5a827999 + w[4]);
    Round<Choose>(a, b, c, d, e, 0x5a827999 + w[5]);
    Round<Choose>(e, a, b, c, d, 0x5a827999 + w[6]);
    Round<Choose>(d, e, a, b, c, 0x5a827999 + w[7]);
    Round<Choose>(c, d, e, a, b, 0x5a827999 + w[8]);
    Round<Choose>(b, c, d, e, a, 0x5a827999 + w[9]);
    Round<Choose>(a, b, c, d, e, 0x5a827999 + w[10]);
    Round<Choose>(e, a, b, c, d, 0x5a827999 + w[11]);
    Round<Choose>(d, e, a, b, c, 0x5a827999 + w[12]);
    Round<Choose>(c, d, e, a, b, 0x5a827999 + w[13]);
    Round<Choose>(b, c, d, e, a, 0x5a827999 + w[14]);
    Round<Choose>(a, b, c, d, e, 0x5a827999 + w[15]);
    // From round 16 on, each word is the XOR of those 3, 8, 14 and 16 rounds back, rotated left by
    // 1. Slot t % 16 still holds the word from 16 rounds back, so it can be replaced in place:
    // round 16 reads slots 13, 8, 2 and 0, then stores into slot 0.
    Round<Choose>(e, a, b, c, d, 0x5a827999 + (w[0] = std::rotl(w[13] ^ w[8] ^ w[2] ^ w[0], 1)));
    Round<Choose>(d, e, a, b, c, 0x5a827999 + (w[1] = std::rotl(w[14] ^ w[9] ^ w[3] ^ w[1], 1)));
    Round<Choose>(c, d, e, a, b, 0x5a827999 + (w[2] = std::rotl(w[15] ^ w[10] ^ w[4] ^ w[2], 1)));
    // Round 19 reads w[0] as the word made in round 16, not as message word 0. The rounds must
    // therefore run in this order, each storing its word before later ones read it.
    Round<Choose>(b, c, d, e, a, 0x5a827999 + (w[3] = std::rotl(w[0] ^ w[11] ^ w[5] ^ w[3], 1)));
    // Round 20 changes function and constant together; the schedule carries on without a break.
    Round<Parity>(a, b, c, d, e, 0x6ed9eba1 + (w[4] = std::rotl(w[1] ^ w[12] ^ w[6] ^ w[4], 1)));
    Round<Parity>(e, a, b, c, d, 0x6ed9eba1 + (w[5] = std::rotl(w[2] ^ w[13] ^ w[7] ^ w[5], 1)));
    Round<Parity>(d, e, a, b, c, 0x6ed9eba1 + (w[6] = std::rotl(w[3] ^ w[14] ^ w[8] ^ w[6], 1)));
    Round<Parity>(c, d, e, a, b, 0x6ed9eba1 + (w[7] = std::rotl(w[4] ^ w[15] ^ w[9] ^ w[7], 1)));
    Round<Parity>(b, c, d, e, a, 0x6ed9eba1 + (w[8] = std::rotl(w[5] ^ w[0] ^ w[10] ^ w[8], 1)));
    Round<Parity>(a, b, c, d, e, 0x6ed9eba1 + (w[9] = std::rotl(w[6] ^ w[1] ^ w[11] ^ w[9], 1)));
    Round<Parity>(e, a, b, c, d, 0x6ed9eba1 + (w[10] = std::rotl(w[7] ^ w[2] ^ w[12] ^ w[10], 1)));
    Round<Parity>(d, e, a, b, c, 0x6ed9eba1 + (w[11] = std::rotl(w[8] ^ w[3] ^ w[13] ^ w[11], 1)));
    Round<Parity>(c, d, e, a, b, 0x6ed9eba1 + (w[12] = std::rotl(w[9] ^ w[4] ^ w[14] ^ w[12], 1)));
    Round<Parity>(b, c, d, e, a, 0x6ed9eba1 + (w[13] = std::rotl(w[10] ^ w[5] ^ w[15] ^ w[13], 1)));
    Round<Parity>(a, b, c, d, e, 0x6ed9eba1 + (w[14] = std::rotl(w[11] ^ w[6] ^ w[0] ^ w[14], 1)));
    Round<Parity>(e, a, b, c, d, 0x6ed9eba1 + (w[15] = std::rotl(w[12] ^ w[7] ^ w[1] ^ w[15], 1)));
    Round<Parity>(d, e, a, b, c, 0x6ed9eba1 + (w[0] = std::rotl(w[13] ^ w[8] ^ w[2] ^ w[0], 1)));
    Round<Parity>(c, d, e, a, b, 0x6ed9eba1 + (w[1] = std::rotl(w[14] ^ w[9] ^ w[3] ^ w[1], 1)));
    Round<Parity>(b, c, d, e, a, 0x6ed9eba1 + (w[2] = std::rotl(w[15] ^ w[10] ^ w[4] ^ w[2], 1)));
    Round<Parity>(a, b, c, d, e, 0x6ed9eba1 + (w[3] = std::rotl(w[0] ^ w[11] ^ w[5] ^ w[3], 1)));
    Round<Parity>(e, a, b, c, d, 0x6ed9eba1 + (w[4] = std::rotl(w[1] ^ w[12] ^ w[6] ^ w[4], 1)));
    Round<Parity>(d, e, a, b, c, 0x6ed9eba1 + (w[5] = std::rotl(w[2] ^ w[13] ^ w[7] ^ w[5], 1)));
    Round<Parity>(c, d, e, a, b, 0x6ed9eba1 + (w[6] = std::rotl(w[3] ^ w[14] ^ w[8] ^ w[6], 1)));
    Round<Parity>(b, c, d, e, a, 0x6ed9eba1 + (w[7] = std::rotl(w[4] ^ w[15] ^ w[9] ^ w[7], 1)));
    // Rounds 40 to 59 use Majority, the only stretch that does.
    Round<Majority>(a, b, c, d, e, 0x8f1bbcdc + (w[8] = std::rotl(w[5] ^ w[0] ^ w[10] ^ w[8], 1)));
    Round<Majority>(e, a, b, c, d, 0x8f1bbcdc + (w[9] = std::rotl(w[6] ^ w[1] ^ w[11] ^ w[9], 1)));
    Round<Majority>(d, e, a, b, c, 0x8f1bbcdc + (w[10] = std::rotl(w[7] ^ w[2] ^ w[12] ^ w[10], 1)));
    Round<Majority>(c, d, e, a, b, 0x8f1bbcdc + (w[11] = std::rotl(w[8] ^ w[3] ^ w[13] ^ w[11], 1)));
    Round<Majority>(b, c, d, e, a, 0x8f1bbcdc + (w[12] = std::rotl(w[9] ^ w[4] ^ w[14] ^ w[12], 1)));
    Round<Majority>(a, b, c, d, e, 0x8f1bbcdc + (w[13] = std::rotl(w[10] ^ w[5] ^ w[15] ^ w[13], 1)));
    Round<Majority>(e, a, b, c, d, 0x8f1bbcdc + (w[14] = std::rotl(w[11] ^ w[6] ^ w[0] ^ w[14], 1)));
    Round<Majority>(d, e, a, b, c, 0x8f1bbcdc + (w[15] = std::rotl(w[12] ^ w[7] ^ w[1] ^ w[15], 1)));
    Round<Majority>(c, d, e, a, b, 0x8f1bbcdc + (w[0] = std::rotl(w[13] ^ w[8] ^ w[2] ^ w[0], 1)));
    Round<Majority>(b, c, d, e, a, 0x8f1bbcdc + (w[1] = std::rotl(w[14] ^ w[9] ^ w[3] ^ w[1], 1)));
    Round<Majority>(a, b, c, d, e, 0x8f1bbcdc + (w[2] = std::rotl(w[15] ^ w[10] ^ w[4] ^ w[2], 1)));
    Round<Majority>(e, a, b, c, d, 0x8f1bbcdc + (w[3] = std::rotl(w[0] ^ w[11] ^ w[5] ^ w[3], 1)));
    Round<Majority>(d, e, a, b, c, 0x8f1bbcdc + (w[4] = std::rotl(w[1] ^ w[12] ^ w[6] ^ w[4], 1)));
    Round<Majority>(c, d, e, a, b, 0x8f1bbcdc + (w[5] = std::rotl(w[2] ^ w[13] ^ w[7] ^ w[5], 1)));
    Round<Majority>(b, c, d, e, a, 0x8f1bbcdc + (w[6] = std::rotl(w[3] ^ w[14] ^ w[8] ^ w[6], 1)));
    Round<Majority>(a, b, c, d, e, 0x8f1bbcdc + (w[7] = std::rotl(w[4] ^ w[15] ^ w[9] ^ w[7], 1)));
    Round<Majority>(e, a, b, c, d, 0x8f1bbcdc + (w[8] = std::rotl(w[5] ^ w[0] ^ w[10] ^ w[8], 1)));
    Round<Majority>(d, e, a, b, c, 0x8f1bbcdc + (w[9] = std::rotl(w[6] ^ w[1] ^ w[11] ^ w[9], 1)));
    Round<Majority>(c, d, e, a, b, 0x8f1bbcdc + (w[10] = std::rotl(w[7] ^ w[2] ^ w[12] ^ w[10], 1)));
    Round<Majority>(b, c, d, e, a, 0x8f1bbcdc + (w[11] = std::rotl(w[8] ^ w[3] ^ w[13] ^ w[11], 1)));
    // Parity returns for the last 20 rounds, told apart from rounds 20 to 39 by its constant.
    Round<Parity>(a, b, c, d, e, 0xca62c1d6 + (w[12] = std::rotl(w[9] ^ w[4] ^ w[14] ^ w[12], 1)));
    Round<Parity>(e, a, b, c, d, 0xca62c1d6 + (w[13] = std::rotl(w[10] ^ w[5] ^ w[15] ^ w[13], 1)));
    Round<Parity>(d, e, a, b, c, 0xca62c1d6 + (w[14] = std::rotl(w[11] ^ w[6] ^ w[0] ^ w[14], 1)));
    Round<Parity>(c, d, e, a, b, 0xca62c1d6 + (w[15] = std::rotl(w[12] ^ w[7] ^ w[1] ^ w[15], 1)));
    Round<Parity>(b, c, d, e, a, 0xca62c1d6 + (w[0] = std::rotl(w[13] ^ w[8] ^ w[2] ^ w[0], 1)));
    Round<Parity>(a, b, c, d, e, 0xca62c1d6 + (w[1] = std::rotl(w[14] ^ w[9] ^ w[3] ^ w[1], 1)));
    Round<Parity>(e, a, b, c, d, 0xca62c1d6 + (w[2] = std::rotl(w[15] ^ w[10] ^ w[4] ^ w[2], 1)));
    Round<Parity>(d, e, a, b, c, 0xca62c1d6 + (w[3] = std::rotl(w[0] ^ w[11] ^ w[5] ^ w[3], 1)));
    Round<Parity>(c, d, e, a, b, 0xca62c1d6 + (w[4] = std::rotl(w[1] ^ w[12] ^ w[6] ^ w[4], 1)));
    Round<Parity>(b, c, d, e, a, 0xca62c1d6 + (w[5] = std::rotl(w[2] ^ w[13] ^ w[7] ^ w[5], 1)));
    Round<Parity>(a, b, c, d, e, 0xca62c1d6 + (w[6] = std::rotl(w[3] ^ w[14] ^ w[8] ^ w[6], 1)));
    Round<Parity>(e, a, b, c, d, 0xca62c1d6 + (w[7] = std::rotl(w[4] ^ w[15] ^ w[9] ^ w[7], 1)));
    Round<Parity>(d, e, a, b, c, 0xca62c1d6 + (w[8] = std::rotl(w[5] ^ w[0] ^ w[10] ^ w[8], 1)));
    Round<Parity>(c, d, e, a, b, 0xca62c1d6 + (w[9] = std::rotl(w[6] ^ w[1] ^ w[11] ^ w[9], 1)));
    Round<Parity>(b, c, d, e, a, 0xca62c1d6 + (w[10] = std::rotl(w[7] ^ w[2] ^ w[12] ^ w[10], 1)));
    Round<Parity>(a, b, c, d, e, 0xca62c1d6 + (w[11] = std::rotl(w[8] ^ w[3] ^ w[13] ^ w[11], 1)));
    Round<Parity>(e, a, b, c, d, 0xca62c1d6 + (w[12] = std::rotl(w[9] ^ w[4] ^ w[14] ^ w[12], 1)));
    Round<Parity>(d, e, a, b, c, 0xca62c1d6 + (w[13] = std::rotl(w[10] ^ w[5] ^ w[15] ^ w[13], 1)));
    Round<Parity>(c, d, e, a, b, 0xca62c1d6 + (w[14] = std::rotl(w[11] ^ w[6] ^ w[0] ^ w[14], 1)));
    Round<Parity>(b, c, d, e, a, 0xca62c1d6 + (w[15] = std::rotl(w[12] ^ w[7] ^ w[1] ^ w[15], 1)));

    // Eighty rounds are 16 full turns of the five names, so a to e are back in their own roles and
    // each adds to its own state word. This addition chains the blocks: the sum is the starting
    // state of the next one.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

} // namespace

CSHA1::CSHA1()
{
    // Only the state needs setting: m_bytes starts at 0 by its member initializer, which leaves no
    // pending bytes in m_buffer.
    std::memcpy(m_state, kInitialState, sizeof(m_state));
}

CSHA1& CSHA1::Write(const unsigned char* data, size_t len)
{
    // n counts whole blocks, not bytes, and the pointer moves on by 64 for each. The blocks run
    // strictly in order because each starts from the state left by the one before.
    md_detail::Write(m_buffer, m_bytes, data, len, [this](const unsigned char* blocks, size_t n) {
        for (; n > 0; --n, blocks += 64) Transform(m_state, blocks);
    });
    // Returning the hasher lets calls be chained, as in Write(...).Write(...).
    return *this;
}

void CSHA1::Finalize(unsigned char hash[OUTPUT_SIZE])
{
    unsigned char length[8];
    // The message length in bits, fixed before padding goes through the hasher. Three bytes give
    // 24, stored big-endian as 00 00 00 00 00 00 00 18.
    WriteBE64(length, m_bytes << 3);
    md_detail::Pad(*this, m_bytes, length);
    // The state is final only once the padding has been processed, so the digest is written last,
    // highest byte of each word first.
    for (int i = 0; i < 5; ++i) WriteBE32(hash + 4 * i, m_state[i]);
}

CSHA1& CSHA1::Reset()
{
    std::memcpy(m_state, kInitialState, sizeof(m_state));
    // The zero count also empties the buffer in effect, since the number of pending bytes is
    // m_bytes % 64.
    m_bytes = 0;
    return *this;
}
