/*
 * Computes the 20-byte RIPEMD-160 hash of a byte stream that may arrive in pieces of different
 * sizes. Write hands data to the shared md_detail buffering, which calls back with whole 64-byte
 * blocks, and Transform folds each block into the five words of m_state through two separate lines
 * of 80 steps. Finalize pads through the same hasher and then stores the state words as bytes, so
 * a finished object holds a padded state until Reset restores the starting one. Message words,
 * length and digest are little-endian here.
 */
#include <crypto/ripemd160.h>

#include <crypto/common.h>
#include <crypto/md_buffer.h>

#include <bit>
#include <cstring>

namespace {

// Chaining value for the first block of a message. The constructor and Reset both copy it, so a
// fresh hasher and a reset one start from the same point.
constexpr uint32_t kInitialState[5]{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

// The five mixing functions treat the bit positions independently, and each one serves 16 steps of
// the left line and 16 of the right. For x=1100, y=1010, z=0110 this one gives 0000.
constexpr uint32_t F1(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
// Selects by x: a 1 bit takes y, a 0 bit takes z. The same inputs give 1010.
constexpr uint32_t F2(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
// With those inputs, x | ~y is 1101, and the XOR with z gives 1011.
constexpr uint32_t F3(uint32_t x, uint32_t y, uint32_t z) { return (x | ~y) ^ z; }
// Selects by z instead: a 1 bit takes x, a 0 bit takes y. The inputs above give 1100, not the 1010
// of F2, so the two cannot be swapped.
constexpr uint32_t F4(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
// Here y | ~z is 1011, and the XOR with x gives 0111.
constexpr uint32_t F5(uint32_t x, uint32_t y, uint32_t z) { return x ^ (y | ~z); }

/** One step of either line. Callers rotate the roles of the five variables. */
template <uint32_t (*F)(uint32_t, uint32_t, uint32_t)>
[[gnu::always_inline]] inline void Step(uint32_t& a, uint32_t b, uint32_t& c, uint32_t d, uint32_t e,
                                        uint32_t x_plus_k, int s)
{
    // F must see c before the next line rotates it. Sums wrap modulo 2^32, and e is added after
    // the rotation: with a, b, c and d zero, e=5, x_plus_k=1 and s=11, F1 gives rotl(1, 11) + 5 =
    // 2053.
    a = std::rotl(a + F(b, c, d) + x_plus_k, s) + e;
    // The rotated value takes the d place in the same line's next step.
    c = std::rotl(c, 10);
}

/** The two lines of 80 steps, interleaved, then combined into the state. */
void Transform(uint32_t* state, const unsigned char* data)
{
    // The working copies leave state untouched during the steps, because the final combination
    // still needs the old chaining value.
    uint32_t a1{state[0]}, b1{state[1]}, c1{state[2]}, d1{state[3]}, e1{state[4]};
    uint32_t a2{a1}, b2{b1}, c2{c1}, d2{d1}, e2{e1};
    uint32_t w[16];
    // Bytes 01 02 03 04 become 0x04030201, whatever the byte order of the host.
    for (int i = 0; i < 16; ++i) w[i] = ReadLE32(data + 4 * i);

    // Left line, which adds no constant in its first 16 steps. Its next call names e1 first and
    // puts a1 in the b place, so roles move while values stay put. Eighty steps are 16 full turns
    // of the five names, so a1 to e1 end in their starting roles. The lines share only w, which
    // the steps do not change; order matters within a line, not between the two.
    Step<F1>(a1, b1, c1, d1, e1, w[0], 11);
    // Right line, which starts from the same values but takes word (9 * i + 5) % 16 in step i: 5,
    // 14, 7, 0 and so on.
    Step<F5>(a2, b2, c2, d2, e2, w[5] + 0x50a28be6, 8);
    Step<F1>(e1, a1, b1, c1, d1, w[1], 14);
    Step<F5>(e2, a2, b2, c2, d2, w[14] + 0x50a28be6, 9);
    Step<F1>(d1, e1, a1, b1, c1, w[2], 15);
    Step<F5>(d2, e2, a2, b2, c2, w[7] + 0x50a28be6, 9);
    Step<F1>(c1, d1, e1, a1, b1, w[3], 12);
    Step<F5>(c2, d2, e2, a2, b2, w[0] + 0x50a28be6, 11);
    Step<F1>(b1, c1, d1, e1, a1, w[4], 5);
    Step<F5>(b2, c2, d2, e2, a2, w[9] + 0x50a28be6, 13);
    Step<F1>(a1, b1, c1, d1, e1, w[5], 8);
    Step<F5>(a2, b2, c2, d2, e2, w[2] + 0x50a28be6, 15);
    Step<F1>(e1, a1, b1, c1, d1, w[6], 7);
    Step<F5>(e2, a2, b2, c2, d2, w[11] + 0x50a28be6, 15);
    Step<F1>(d1, e1, a1, b1, c1, w[7], 9);
    Step<F5>(d2, e2, a2, b2, c2, w[4] + 0x50a28be6, 5);
    Step<F1>(c1, d1, e1, a1, b1, w[8], 11);
    Step<F5>(c2, d2, e2, a2, b2, w[13] + 0x50a28be6, 7);
    Step<F1>(b1, c1, d1, e1, a1, w[9], 13);
    Step<F5>(b2, c2, d2, e2, a2, w[6] + 0x50a28be6, 7);
    Step<F1>(a1, b1, c1, d1, e1, w[10], 14);
    Step<F5>(a2, b2, c2, d2, e2, w[15] + 0x50a28be6, 8);
    Step<F1>(e1, a1, b1, c1, d1, w[11], 15);
    Step<F5>(e2, a2, b2, c2, d2, w[8] + 0x50a28be6, 11);
    Step<F1>(d1, e1, a1, b1, c1, w[12], 6);
    Step<F5>(d2, e2, a2, b2, c2, w[1] + 0x50a28be6, 14);
    Step<F1>(c1, d1, e1, a1, b1, w[13], 7);
    Step<F5>(c2, d2, e2, a2, b2, w[10] + 0x50a28be6, 14);
    Step<F1>(b1, c1, d1, e1, a1, w[14], 9);
    Step<F5>(b2, c2, d2, e2, a2, w[3] + 0x50a28be6, 12);
    Step<F1>(a1, b1, c1, d1, e1, w[15], 8);
    Step<F5>(a2, b2, c2, d2, e2, w[12] + 0x50a28be6, 6);
    // From here each group of 16 steps draws its word order from the previous group through one
    // table, 7, 4, 13, 1, 10, 6, 15, 3, 12, 0, 9, 5, 2, 14, 11, 8. The right line began with word
    // 5, and entry 5 is 6, so its second group begins with w[6].
    Step<F2>(e1, a1, b1, c1, d1, w[7] + 0x5a827999, 7);
    Step<F4>(e2, a2, b2, c2, d2, w[6] + 0x5c4dd124, 9);
    Step<F2>(d1, e1, a1, b1, c1, w[4] + 0x5a827999, 6);
    Step<F4>(d2, e2, a2, b2, c2, w[11] + 0x5c4dd124, 13);
    Step<F2>(c1, d1, e1, a1, b1, w[13] + 0x5a827999, 8);
    Step<F4>(c2, d2, e2, a2, b2, w[3] + 0x5c4dd124, 15);
    Step<F2>(b1, c1, d1, e1, a1, w[1] + 0x5a827999, 13);
    Step<F4>(b2, c2, d2, e2, a2, w[7] + 0x5c4dd124, 7);
    Step<F2>(a1, b1, c1, d1, e1, w[10] + 0x5a827999, 11);
    Step<F4>(a2, b2, c2, d2, e2, w[0] + 0x5c4dd124, 12);
    Step<F2>(e1, a1, b1, c1, d1, w[6] + 0x5a827999, 9);
    Step<F4>(e2, a2, b2, c2, d2, w[13] + 0x5c4dd124, 8);
    Step<F2>(d1, e1, a1, b1, c1, w[15] + 0x5a827999, 7);
    Step<F4>(d2, e2, a2, b2, c2, w[5] + 0x5c4dd124, 9);
    Step<F2>(c1, d1, e1, a1, b1, w[3] + 0x5a827999, 15);
    Step<F4>(c2, d2, e2, a2, b2, w[10] + 0x5c4dd124, 11);
    Step<F2>(b1, c1, d1, e1, a1, w[12] + 0x5a827999, 7);
    Step<F4>(b2, c2, d2, e2, a2, w[14] + 0x5c4dd124, 7);
    Step<F2>(a1, b1, c1, d1, e1, w[0] + 0x5a827999, 12);
    Step<F4>(a2, b2, c2, d2, e2, w[15] + 0x5c4dd124, 7);
    Step<F2>(e1, a1, b1, c1, d1, w[9] + 0x5a827999, 15);
    Step<F4>(e2, a2, b2, c2, d2, w[8] + 0x5c4dd124, 12);
    Step<F2>(d1, e1, a1, b1, c1, w[5] + 0x5a827999, 9);
    Step<F4>(d2, e2, a2, b2, c2, w[12] + 0x5c4dd124, 7);
    Step<F2>(c1, d1, e1, a1, b1, w[2] + 0x5a827999, 11);
    Step<F4>(c2, d2, e2, a2, b2, w[4] + 0x5c4dd124, 6);
    Step<F2>(b1, c1, d1, e1, a1, w[14] + 0x5a827999, 7);
    Step<F4>(b2, c2, d2, e2, a2, w[9] + 0x5c4dd124, 15);
    Step<F2>(a1, b1, c1, d1, e1, w[11] + 0x5a827999, 13);
    Step<F4>(a2, b2, c2, d2, e2, w[1] + 0x5c4dd124, 13);
    Step<F2>(e1, a1, b1, c1, d1, w[8] + 0x5a827999, 12);
    Step<F4>(e2, a2, b2, c2, d2, w[2] + 0x5c4dd124, 11);
    // Both lines use F3 in this middle group; only constants, word order and rotation counts keep
    // them apart.
    Step<F3>(d1, e1, a1, b1, c1, w[3] + 0x6ed9eba1, 11);
    Step<F3>(d2, e2, a2, b2, c2, w[15] + 0x6d703ef3, 9);
    Step<F3>(c1, d1, e1, a1, b1, w[10] + 0x6ed9eba1, 13);
    Step<F3>(c2, d2, e2, a2, b2, w[5] + 0x6d703ef3, 7);
    Step<F3>(b1, c1, d1, e1, a1, w[14] + 0x6ed9eba1, 6);
    Step<F3>(b2, c2, d2, e2, a2, w[1] + 0x6d703ef3, 15);
    Step<F3>(a1, b1, c1, d1, e1, w[4] + 0x6ed9eba1, 7);
    Step<F3>(a2, b2, c2, d2, e2, w[3] + 0x6d703ef3, 11);
    Step<F3>(e1, a1, b1, c1, d1, w[9] + 0x6ed9eba1, 14);
    Step<F3>(e2, a2, b2, c2, d2, w[7] + 0x6d703ef3, 8);
    Step<F3>(d1, e1, a1, b1, c1, w[15] + 0x6ed9eba1, 9);
    Step<F3>(d2, e2, a2, b2, c2, w[14] + 0x6d703ef3, 6);
    Step<F3>(c1, d1, e1, a1, b1, w[8] + 0x6ed9eba1, 13);
    Step<F3>(c2, d2, e2, a2, b2, w[6] + 0x6d703ef3, 6);
    Step<F3>(b1, c1, d1, e1, a1, w[1] + 0x6ed9eba1, 15);
    Step<F3>(b2, c2, d2, e2, a2, w[9] + 0x6d703ef3, 14);
    Step<F3>(a1, b1, c1, d1, e1, w[2] + 0x6ed9eba1, 14);
    Step<F3>(a2, b2, c2, d2, e2, w[11] + 0x6d703ef3, 12);
    Step<F3>(e1, a1, b1, c1, d1, w[7] + 0x6ed9eba1, 8);
    Step<F3>(e2, a2, b2, c2, d2, w[8] + 0x6d703ef3, 13);
    Step<F3>(d1, e1, a1, b1, c1, w[0] + 0x6ed9eba1, 13);
    Step<F3>(d2, e2, a2, b2, c2, w[12] + 0x6d703ef3, 5);
    Step<F3>(c1, d1, e1, a1, b1, w[6] + 0x6ed9eba1, 6);
    Step<F3>(c2, d2, e2, a2, b2, w[2] + 0x6d703ef3, 14);
    Step<F3>(b1, c1, d1, e1, a1, w[13] + 0x6ed9eba1, 5);
    Step<F3>(b2, c2, d2, e2, a2, w[10] + 0x6d703ef3, 13);
    Step<F3>(a1, b1, c1, d1, e1, w[11] + 0x6ed9eba1, 12);
    Step<F3>(a2, b2, c2, d2, e2, w[0] + 0x6d703ef3, 13);
    Step<F3>(e1, a1, b1, c1, d1, w[5] + 0x6ed9eba1, 7);
    Step<F3>(e2, a2, b2, c2, d2, w[4] + 0x6d703ef3, 7);
    Step<F3>(d1, e1, a1, b1, c1, w[12] + 0x6ed9eba1, 5);
    Step<F3>(d2, e2, a2, b2, c2, w[13] + 0x6d703ef3, 5);
    // The functions now mirror the second group: F4 on the left, F2 on the right.
    Step<F4>(c1, d1, e1, a1, b1, w[1] + 0x8f1bbcdc, 11);
    Step<F2>(c2, d2, e2, a2, b2, w[8] + 0x7a6d76e9, 15);
    Step<F4>(b1, c1, d1, e1, a1, w[9] + 0x8f1bbcdc, 12);
    Step<F2>(b2, c2, d2, e2, a2, w[6] + 0x7a6d76e9, 5);
    Step<F4>(a1, b1, c1, d1, e1, w[11] + 0x8f1bbcdc, 14);
    Step<F2>(a2, b2, c2, d2, e2, w[4] + 0x7a6d76e9, 8);
    Step<F4>(e1, a1, b1, c1, d1, w[10] + 0x8f1bbcdc, 15);
    Step<F2>(e2, a2, b2, c2, d2, w[1] + 0x7a6d76e9, 11);
    Step<F4>(d1, e1, a1, b1, c1, w[0] + 0x8f1bbcdc, 14);
    Step<F2>(d2, e2, a2, b2, c2, w[3] + 0x7a6d76e9, 14);
    Step<F4>(c1, d1, e1, a1, b1, w[8] + 0x8f1bbcdc, 15);
    Step<F2>(c2, d2, e2, a2, b2, w[11] + 0x7a6d76e9, 14);
    Step<F4>(b1, c1, d1, e1, a1, w[12] + 0x8f1bbcdc, 9);
    Step<F2>(b2, c2, d2, e2, a2, w[15] + 0x7a6d76e9, 6);
    Step<F4>(a1, b1, c1, d1, e1, w[4] + 0x8f1bbcdc, 8);
    Step<F2>(a2, b2, c2, d2, e2, w[0] + 0x7a6d76e9, 14);
    Step<F4>(e1, a1, b1, c1, d1, w[13] + 0x8f1bbcdc, 9);
    Step<F2>(e2, a2, b2, c2, d2, w[5] + 0x7a6d76e9, 6);
    Step<F4>(d1, e1, a1, b1, c1, w[3] + 0x8f1bbcdc, 14);
    Step<F2>(d2, e2, a2, b2, c2, w[12] + 0x7a6d76e9, 9);
    Step<F4>(c1, d1, e1, a1, b1, w[7] + 0x8f1bbcdc, 5);
    Step<F2>(c2, d2, e2, a2, b2, w[2] + 0x7a6d76e9, 12);
    Step<F4>(b1, c1, d1, e1, a1, w[15] + 0x8f1bbcdc, 6);
    Step<F2>(b2, c2, d2, e2, a2, w[13] + 0x7a6d76e9, 9);
    Step<F4>(a1, b1, c1, d1, e1, w[14] + 0x8f1bbcdc, 8);
    Step<F2>(a2, b2, c2, d2, e2, w[9] + 0x7a6d76e9, 12);
    Step<F4>(e1, a1, b1, c1, d1, w[5] + 0x8f1bbcdc, 6);
    Step<F2>(e2, a2, b2, c2, d2, w[7] + 0x7a6d76e9, 5);
    Step<F4>(d1, e1, a1, b1, c1, w[6] + 0x8f1bbcdc, 5);
    Step<F2>(d2, e2, a2, b2, c2, w[10] + 0x7a6d76e9, 15);
    Step<F4>(c1, d1, e1, a1, b1, w[2] + 0x8f1bbcdc, 12);
    Step<F2>(c2, d2, e2, a2, b2, w[14] + 0x7a6d76e9, 8);
    Step<F5>(b1, c1, d1, e1, a1, w[4] + 0xa953fd4e, 9);
    // In its last 16 steps it is the right line that adds no constant.
    Step<F1>(b2, c2, d2, e2, a2, w[12], 8);
    Step<F5>(a1, b1, c1, d1, e1, w[0] + 0xa953fd4e, 15);
    Step<F1>(a2, b2, c2, d2, e2, w[15], 5);
    Step<F5>(e1, a1, b1, c1, d1, w[5] + 0xa953fd4e, 5);
    Step<F1>(e2, a2, b2, c2, d2, w[10], 12);
    Step<F5>(d1, e1, a1, b1, c1, w[9] + 0xa953fd4e, 11);
    Step<F1>(d2, e2, a2, b2, c2, w[4], 9);
    Step<F5>(c1, d1, e1, a1, b1, w[7] + 0xa953fd4e, 6);
    Step<F1>(c2, d2, e2, a2, b2, w[1], 12);
    Step<F5>(b1, c1, d1, e1, a1, w[12] + 0xa953fd4e, 8);
    Step<F1>(b2, c2, d2, e2, a2, w[5], 5);
    Step<F5>(a1, b1, c1, d1, e1, w[2] + 0xa953fd4e, 13);
    Step<F1>(a2, b2, c2, d2, e2, w[8], 14);
    Step<F5>(e1, a1, b1, c1, d1, w[10] + 0xa953fd4e, 12);
    Step<F1>(e2, a2, b2, c2, d2, w[7], 6);
    Step<F5>(d1, e1, a1, b1, c1, w[14] + 0xa953fd4e, 5);
    Step<F1>(d2, e2, a2, b2, c2, w[6], 8);
    Step<F5>(c1, d1, e1, a1, b1, w[1] + 0xa953fd4e, 12);
    Step<F1>(c2, d2, e2, a2, b2, w[2], 13);
    Step<F5>(b1, c1, d1, e1, a1, w[3] + 0xa953fd4e, 13);
    Step<F1>(b2, c2, d2, e2, a2, w[13], 6);
    Step<F5>(a1, b1, c1, d1, e1, w[8] + 0xa953fd4e, 14);
    Step<F1>(a2, b2, c2, d2, e2, w[14], 5);
    Step<F5>(e1, a1, b1, c1, d1, w[11] + 0xa953fd4e, 11);
    Step<F1>(e2, a2, b2, c2, d2, w[0], 15);
    Step<F5>(d1, e1, a1, b1, c1, w[6] + 0xa953fd4e, 8);
    Step<F1>(d2, e2, a2, b2, c2, w[3], 13);
    Step<F5>(c1, d1, e1, a1, b1, w[15] + 0xa953fd4e, 5);
    Step<F1>(c2, d2, e2, a2, b2, w[9], 11);
    Step<F5>(b1, c1, d1, e1, a1, w[13] + 0xa953fd4e, 6);
    Step<F1>(b2, c2, d2, e2, a2, w[11], 11);

    // Each new word adds the next old state word to one variable of each line, shifted by one more
    // place. The sum for state[0] waits in t, because it needs the old state[1] while the line for
    // state[4] still needs the old state[0].
    const uint32_t t{state[1] + c1 + d2};
    state[1] = state[2] + d1 + e2;
    state[2] = state[3] + e1 + a2;
    state[3] = state[4] + a1 + b2;
    state[4] = state[0] + b1 + c2;
    state[0] = t;
}

} // namespace

CRIPEMD160::CRIPEMD160()
{
    // m_bytes is already 0 from its member initializer, so no byte of m_buffer counts as pending
    // and the buffer needs no filling.
    std::memcpy(m_state, kInitialState, sizeof(m_state));
}

CRIPEMD160& CRIPEMD160::Write(const unsigned char* data, size_t len)
{
    // The callback receives n consecutive whole blocks. They must be processed in order, since
    // each Transform starts from the state the previous one left.
    md_detail::Write(m_buffer, m_bytes, data, len, [this](const unsigned char* blocks, size_t n) {
        for (; n > 0; --n, blocks += 64) Transform(m_state, blocks);
    });
    return *this;
}

void CRIPEMD160::Finalize(unsigned char hash[OUTPUT_SIZE])
{
    unsigned char length[8];
    // The bit count is taken before padding, because padding bytes that pass through the hasher
    // must not count as message. Three message bytes give 24, stored as 18 00 00 00 00 00 00 00.
    WriteLE64(length, m_bytes << 3);
    md_detail::Pad(*this, m_bytes, length);
    // Five words of four bytes fill the 20-byte output, lowest byte of each word first.
    for (int i = 0; i < 5; ++i) WriteLE32(hash + 4 * i, m_state[i]);
}

CRIPEMD160& CRIPEMD160::Reset()
{
    std::memcpy(m_state, kInitialState, sizeof(m_state));
    // With the count at zero, old bytes in m_buffer are no longer pending, so the buffer is left
    // as it is.
    m_bytes = 0;
    return *this;
}
