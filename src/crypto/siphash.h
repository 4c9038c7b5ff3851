// SipHash-2-4, the keyed 64-bit hash for data that peers can choose: it spreads hash-container
// keys with a per-process secret so inputs cannot be aimed at one bucket. The fixed-length
// functions serve 256-bit ids and outpoints from a pre-keyed state. A SipHasher belongs to one
// thread at a time; the pre-keyed functions are pure and may share one state across threads.
#ifndef ZELTAR_CRYPTO_SIPHASH_H
#define ZELTAR_CRYPTO_SIPHASH_H

#include <cstdint>
#include <span>

class SipHasher
{
public:
    SipHasher(uint64_t k0, uint64_t k1);
    SipHasher& Write(std::span<const unsigned char> data);
    /** Appends the word's 8 little-endian bytes; only at a multiple of 8 bytes written. */
    SipHasher& WriteUint64(uint64_t data);
    /** Hash of everything appended so far; may be called again, and appending may go on. */
    uint64_t Finalize() const;

private:
    uint64_t v[4];
    /** Pending bytes of the next word, packed little-endian; other bits zero. */
    uint64_t tmp{0};
    /** Bytes appended, modulo 256: the final word carries it in its top byte. */
    uint8_t m_count{0};
};

/** SipHash-2-4 of the 32 bytes of val, under the state a SipHasher starts with for its keys. */
uint64_t SipHashUint256Salted(const uint64_t state[4], std::span<const unsigned char, 32> val);
/** The same over 36 bytes: val, then extra as four little-endian bytes. */
uint64_t SipHashUint256ExtraSalted(const uint64_t state[4], std::span<const unsigned char, 32> val, uint32_t extra);

#endif // ZELTAR_CRYPTO_SIPHASH_H
