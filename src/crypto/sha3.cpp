#include <crypto/sha3.h>

#include <crypto/common.h>
#include <util/check.h>

#include <bit>
#include <cstring>

namespace {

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
        // Theta: each lane absorbs the parity of two neighbouring columns.
        uint64_t col[5];
        for (int x = 0; x < 5; ++x) col[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
        for (int x = 0; x < 5; ++x) {
            const uint64_t d{col[(x + 4) % 5] ^ std::rotl(col[(x + 1) % 5], 1)};
            for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
        }
        // Rho and pi: lane (x, y) rotated and moved to (y, 2x + 3y).
        uint64_t b[25];
        b[0] = a[0];
        b[10] = std::rotl(a[1], 1);
        b[20] = std::rotl(a[2], 62);
        b[5] = std::rotl(a[3], 28);
        b[15] = std::rotl(a[4], 27);
        b[16] = std::rotl(a[5], 36);
        b[1] = std::rotl(a[6], 44);
        b[11] = std::rotl(a[7], 6);
        b[21] = std::rotl(a[8], 55);
        b[6] = std::rotl(a[9], 20);
        b[7] = std::rotl(a[10], 3);
        b[17] = std::rotl(a[11], 10);
        b[2] = std::rotl(a[12], 43);
        b[12] = std::rotl(a[13], 25);
        b[22] = std::rotl(a[14], 39);
        b[23] = std::rotl(a[15], 41);
        b[8] = std::rotl(a[16], 45);
        b[18] = std::rotl(a[17], 15);
        b[3] = std::rotl(a[18], 21);
        b[13] = std::rotl(a[19], 8);
        b[14] = std::rotl(a[20], 18);
        b[24] = std::rotl(a[21], 2);
        b[9] = std::rotl(a[22], 61);
        b[19] = std::rotl(a[23], 56);
        b[4] = std::rotl(a[24], 14);
        // Chi: non-linear mix along each row.
        for (int y = 0; y < 25; y += 5) {
            for (int x = 0; x < 5; ++x) a[y + x] = b[y + x] ^ (~b[y + (x + 1) % 5] & b[y + (x + 2) % 5]);
        }
        // Iota.
        a[0] ^= round_constant;
    }
    std::memcpy(lanes, a, sizeof(a));
}

CSHA3_256& CSHA3_256::Write(std::span<const unsigned char> data)
{
    if (m_partial_len > 0 && data.size() >= 8 - m_partial_len) {
        const size_t fill{8 - m_partial_len};
        std::memcpy(m_partial_word + m_partial_len, data.data(), fill);
        data = data.subspan(fill);
        m_partial_len = 0;
        m_lanes[m_lane_pos++] ^= ReadLE64(m_partial_word);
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
    m_partial_word[m_partial_len] ^= 0x06;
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
    m_partial_len = 0;
    m_lane_pos = 0;
    return *this;
}
