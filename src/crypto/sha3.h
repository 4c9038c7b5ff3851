// The Keccak-f[1600] permutation (FIPS 202) and SHA3-256 on top of it. SHA3-256 makes the
// checksum of onion addresses; the ML-KEM sponges call KeccakF1600 on states of their own.
// No shared state: a hasher belongs to one thread at a time.
#ifndef ZELTAR_CRYPTO_SHA3_H
#define ZELTAR_CRYPTO_SHA3_H

#include <cstddef>
#include <cstdint>
#include <span>

/** Keccak-p[1600, 24] in place; lane (x, y) at index x + 5y, state byte i in lane i / 8,
 *  little-endian. */
void KeccakF1600(uint64_t lanes[25]);

class CSHA3_256
{
public:
    static constexpr size_t OUTPUT_SIZE = 32;

    CSHA3_256& Write(std::span<const unsigned char> data);
    /** output must be exactly OUTPUT_SIZE bytes. Does not reset: the hasher is spent. */
    CSHA3_256& Finalize(std::span<unsigned char> output);
    CSHA3_256& Reset();

private:
    /** 136-byte rate: 17 lanes absorb message words, the remaining 8 are capacity. */
    static constexpr unsigned RATE_LANES = 17;

    uint64_t m_lanes[25]{};
    /** Message bytes for the next lane, first m_partial_len of them meaningful. */
    unsigned char m_partial_word[8];
    uint32_t m_partial_len{0};
    uint32_t m_lane_pos{0};
};

#endif // ZELTAR_CRYPTO_SHA3_H
