/*
 * Computes SHA3-256 as a sponge: message bytes are XORed into the first 17 lanes of a 25-lane
 * state, and the permutation runs whenever those lanes are full. Write absorbs whole little-endian
 * 8-byte words and keeps a shorter tail in the hasher for the next call. Finalize pads that tail,
 * permutes once more and reads the digest from the first four lanes. Reset must run before the
 * object can hash another message.
 */
#include <crypto/sha3.h>

#include <crypto/common.h>
#include <util/check.h>

#include <bit>
#include <cstring>

namespace {

// Used in this order, one per round; the round loop iterates over this array, so its length also
// fixes the number of rounds.
constexpr uint64_t kRoundConstants[24]{
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000,
    0x000000000000808b, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
    0x000000000000008a, 0x0000000000000088, 0x0000000080008009, 0x000000008000000a,
    0x000000008000808b, 0x800000000000008b, 0x8000000000008089, 0x8000000000008003,
    0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008,
};

} // namespace

void KeccakF1600(uint64_t lanes[25])
{
    uint64_t a[25];
    std::memcpy(a, lanes, sizeof(a));
    for (const uint64_t round_constant : kRoundConstants) {
        // Theta: each lane absorbs the parities of two neighbouring columns.
        const uint64_t c0{a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20]};
        const uint64_t c1{a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21]};
        const uint64_t c2{a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22]};
        const uint64_t c3{a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23]};
        const uint64_t c4{a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24]};
        // The left neighbour goes in unrotated and the right one rotated by one bit; both wrap, so
        // column 0 takes c4 and column 4 takes c0.
        const uint64_t d0{c4 ^ std::rotl(c1, 1)};
        const uint64_t d1{c0 ^ std::rotl(c2, 1)};
        const uint64_t d2{c1 ^ std::rotl(c3, 1)};
        const uint64_t d3{c2 ^ std::rotl(c4, 1)};
        const uint64_t d4{c3 ^ std::rotl(c0, 1)};
        // Rho and pi: lane (x, y) rotated and moved to (y, 2x + 3y).
        const uint64_t b0{a[0] ^ d0};
        // Coordinates are modulo 5: a[6] is lane (1, 1) and moves to (1, 0), index 1. Separate b
        // values are needed because storing in place would overwrite lanes still to be read.
        const uint64_t b1{std::rotl(a[6] ^ d1, 44)};
        const uint64_t b2{std::rotl(a[12] ^ d2, 43)};
        const uint64_t b3{std::rotl(a[18] ^ d3, 21)};
        const uint64_t b4{std::rotl(a[24] ^ d4, 14)};
        const uint64_t b5{std::rotl(a[3] ^ d3, 28)};
        const uint64_t b6{std::rotl(a[9] ^ d4, 20)};
        const uint64_t b7{std::rotl(a[10] ^ d0, 3)};
        const uint64_t b8{std::rotl(a[16] ^ d1, 45)};
        const uint64_t b9{std::rotl(a[22] ^ d2, 61)};
        const uint64_t b10{std::rotl(a[1] ^ d1, 1)};
        const uint64_t b11{std::rotl(a[7] ^ d2, 6)};
        const uint64_t b12{std::rotl(a[13] ^ d3, 25)};
        const uint64_t b13{std::rotl(a[19] ^ d4, 8)};
        const uint64_t b14{std::rotl(a[20] ^ d0, 18)};
        const uint64_t b15{std::rotl(a[4] ^ d4, 27)};
        const uint64_t b16{std::rotl(a[5] ^ d0, 36)};
        const uint64_t b17{std::rotl(a[11] ^ d1, 10)};
        const uint64_t b18{std::rotl(a[17] ^ d2, 15)};
        const uint64_t b19{std::rotl(a[23] ^ d3, 56)};
        const uint64_t b20{std::rotl(a[2] ^ d2, 62)};
        const uint64_t b21{std::rotl(a[8] ^ d3, 55)};
        const uint64_t b22{std::rotl(a[14] ^ d4, 39)};
        const uint64_t b23{std::rotl(a[15] ^ d0, 41)};
        const uint64_t b24{std::rotl(a[21] ^ d1, 2)};
        // Chi: non-linear mix along each row; iota on lane 0.
        a[0] = b0 ^ (~b1 & b2);
        a[1] = b1 ^ (~b2 & b3);
        a[2] = b2 ^ (~b3 & b4);
        a[3] = b3 ^ (~b4 & b0);
        a[4] = b4 ^ (~b0 & b1);
        a[5] = b5 ^ (~b6 & b7);
        a[6] = b6 ^ (~b7 & b8);
        a[7] = b7 ^ (~b8 & b9);
        a[8] = b8 ^ (~b9 & b5);
        a[9] = b9 ^ (~b5 & b6);
        a[10] = b10 ^ (~b11 & b12);
        a[11] = b11 ^ (~b12 & b13);
        a[12] = b12 ^ (~b13 & b14);
        a[13] = b13 ^ (~b14 & b10);
        a[14] = b14 ^ (~b10 & b11);
        a[15] = b15 ^ (~b16 & b17);
        a[16] = b16 ^ (~b17 & b18);
        a[17] = b17 ^ (~b18 & b19);
        a[18] = b18 ^ (~b19 & b15);
        a[19] = b19 ^ (~b15 & b16);
        a[20] = b20 ^ (~b21 & b22);
        a[21] = b21 ^ (~b22 & b23);
        a[22] = b22 ^ (~b23 & b24);
        a[23] = b23 ^ (~b24 & b20);
        a[24] = b24 ^ (~b20 & b21);
        // Without the constant an all-zero state would stay zero through every round.
        a[0] ^= round_constant;
    }
    std::memcpy(lanes, a, sizeof(a));
}

CSHA3_256& CSHA3_256::Write(std::span<const unsigned char> data)
{
    // Completes a word left by an earlier call: with 5 bytes held and 10 new ones, fill is 3 and 7
    // bytes go on. If the new bytes are too few, the loop below is skipped as well and the tail
    // copy appends them.
    if (m_partial_len > 0 && data.size() >= 8 - m_partial_len) {
        const size_t fill{8 - m_partial_len};
        std::memcpy(m_partial_word + m_partial_len, data.data(), fill);
        data = data.subspan(fill);
        m_partial_len = 0;
        m_lanes[m_lane_pos++] ^= ReadLE64(m_partial_word);
        // Permuting as soon as the rate is full keeps m_lane_pos below RATE_LANES between calls,
        // so Finalize still has a lane to pad after a message of exactly 136 bytes.
        if (m_lane_pos == RATE_LANES) {
            KeccakF1600(m_lanes);
            m_lane_pos = 0;
        }
    }
    while (data.size() >= 8) {
        m_lanes[m_lane_pos++] ^= ReadLE64(data.data());
        data = data.subspan(8);
        if (m_lane_pos == RATE_LANES) {
            KeccakF1600(m_lanes);
            m_lane_pos = 0;
        }
    }
    if (!data.empty()) {
        std::memcpy(m_partial_word + m_partial_len, data.data(), data.size());
        m_partial_len += data.size();
    }
    return *this;
}

CSHA3_256& CSHA3_256::Finalize(std::span<unsigned char> output)
{
    Assert(output.size() == OUTPUT_SIZE);
    std::memset(m_partial_word + m_partial_len, 0, sizeof(m_partial_word) - m_partial_len);
    // Read from the lowest bit up, 0x06 is the SHA-3 suffix 01 followed by the first 1 bit of the
    // padding. m_partial_len is at most 7, so the byte fits.
    m_partial_word[m_partial_len] ^= 0x06;
    // With 135 bytes in the last block, this word and the closing bit both reach byte 135, and XOR
    // merges them into 0x86.
    m_lanes[m_lane_pos] ^= ReadLE64(m_partial_word);
    // The final bit of the padding goes into the last byte of the rate.
    m_lanes[RATE_LANES - 1] ^= uint64_t{0x80} << 56;
    KeccakF1600(m_lanes);
    for (int i = 0; i < 4; ++i) WriteLE64(output.data() + 8 * i, m_lanes[i]);
    return *this;
}

CSHA3_256& CSHA3_256::Reset()
{
    std::memset(m_lanes, 0, sizeof(m_lanes));
    // A zero length is enough to discard the old contents of m_partial_word.
    m_partial_len = 0;
    m_lane_pos = 0;
    return *this;
}
