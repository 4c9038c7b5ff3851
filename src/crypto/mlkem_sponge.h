// The Keccak sponges of ML-KEM: H (SHA3-256), G (SHA3-512), J (SHAKE256), PRF (SHAKE256 of a seed
// and a counter byte) and the SHAKE128 stream that SampleNTT reads. Used by crypto/mlkem.
// Every sponge is a plain value owned by one thread; it wipes its state when destroyed.
#ifndef ZELTAR_CRYPTO_MLKEM_SPONGE_H
#define ZELTAR_CRYPTO_MLKEM_SPONGE_H

#include <crypto/sha3.h>
#include <support/cleanse.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace mlkem {

inline uint64_t ReadLE64(const unsigned char* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

inline void WriteLE64(unsigned char* p, uint64_t v)
{
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

/**
 * FIPS 202 sponge with a rate of RATE bytes and domain byte DOMAIN. Absorb any number of
 * times, then Finish once, then Squeeze any number of times. Whole lanes move at once where
 * the position allows, since the sponges dominate ML-KEM's running time.
 */
template <size_t RATE, uint8_t DOMAIN>
class KeccakSponge
{
    static_assert(RATE % 8 == 0 && RATE < 200);

public:
    static constexpr size_t RATE_BYTES{RATE};

    KeccakSponge() = default;
    KeccakSponge(const KeccakSponge&) = delete;
    KeccakSponge& operator=(const KeccakSponge&) = delete;
    ~KeccakSponge() { WipeMemory(m_lanes, sizeof(m_lanes)); }

    KeccakSponge& Absorb(std::span<const unsigned char> in)
    {
        const unsigned char* p{in.data()};
        size_t n{in.size()};
        while (n > 0) {
            if (m_pos % 8 == 0) {
                while (n >= 8 && m_pos < RATE) {
                    m_lanes[m_pos / 8] ^= ReadLE64(p);
                    m_pos += 8;
                    p += 8;
                    n -= 8;
                }
            }
            while (n > 0 && m_pos < RATE && (m_pos % 8 != 0 || n < 8)) {
                m_lanes[m_pos / 8] ^= uint64_t{*p} << (8 * (m_pos % 8));
                ++m_pos;
                ++p;
                --n;
            }
            if (m_pos == RATE) {
                KeccakF1600(m_lanes);
                m_pos = 0;
            }
        }
        return *this;
    }

    /** Pads with the domain byte and the final 0x80 and permutes; output starts at byte 0. */
    void Finish()
    {
        m_lanes[m_pos / 8] ^= uint64_t{DOMAIN} << (8 * (m_pos % 8));
        m_lanes[(RATE - 1) / 8] ^= uint64_t{0x80} << 56;
        KeccakF1600(m_lanes);
        m_pos = 0;
    }

    /** Reads output, permuting only when a block is used up and more is wanted. */
    void Squeeze(std::span<unsigned char> out)
    {
        unsigned char* p{out.data()};
        size_t n{out.size()};
        while (n > 0) {
            if (m_pos == RATE) {
                KeccakF1600(m_lanes);
                m_pos = 0;
            }
            if (m_pos % 8 == 0) {
                while (n >= 8 && m_pos < RATE) {
                    WriteLE64(p, m_lanes[m_pos / 8]);
                    m_pos += 8;
                    p += 8;
                    n -= 8;
                }
            }
            while (n > 0 && m_pos < RATE && (m_pos % 8 != 0 || n < 8)) {
                *p = static_cast<unsigned char>(m_lanes[m_pos / 8] >> (8 * (m_pos % 8)));
                ++m_pos;
                ++p;
                --n;
            }
        }
    }

private:
    uint64_t m_lanes[25]{};
    //! Byte position in the rate block: where the next input goes, or the next output comes from.
    size_t m_pos{0};
};

using Sha3_256Sponge = KeccakSponge<136, 0x06>;
using Sha3_512Sponge = KeccakSponge<72, 0x06>;
using Shake128Sponge = KeccakSponge<168, 0x1F>;
using Shake256Sponge = KeccakSponge<136, 0x1F>;

/** H: SHA3-256. */
void H(std::span<const unsigned char> in, std::span<unsigned char, 32> out);

/** G: SHA3-512 of a ‖ b, split by the caller into two 32-byte halves. */
void G(std::span<const unsigned char> a, std::span<const unsigned char> b, std::span<unsigned char, 64> out);

/** J: 32 bytes of SHAKE256 of a ‖ b. */
void J(std::span<const unsigned char> a, std::span<const unsigned char> b, std::span<unsigned char, 32> out);

/** PRF_eta: 64·eta bytes of SHAKE256 of the 32-byte seed s followed by the counter byte b. */
void PRF(unsigned eta, std::span<const unsigned char, 32> s, uint8_t b, std::span<unsigned char> out);

/** The SHAKE128 stream of ρ ‖ j ‖ i from which SampleNTT draws matrix entry (i, j). */
class MatrixXof
{
public:
    static constexpr size_t BLOCK_BYTES{Shake128Sponge::RATE_BYTES};

    MatrixXof(std::span<const unsigned char, 32> rho, uint8_t j, uint8_t i);
    /** The next whole block of the stream. */
    void SqueezeBlock(std::span<unsigned char, BLOCK_BYTES> out) { m_sponge.Squeeze(out); }

private:
    Shake128Sponge m_sponge;
};

} // namespace mlkem

#endif // ZELTAR_CRYPTO_MLKEM_SPONGE_H
