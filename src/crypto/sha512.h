// SHA-512 (FIPS 180-4): the incremental hasher under HMAC-SHA-512 (hierarchical key
// derivation), SLH-DSA's SHA-512 functions and the random generator's entropy pool.
// A plain value: one thread at a time; copying it copies the running state.
#ifndef ZELTAR_CRYPTO_SHA512_H
#define ZELTAR_CRYPTO_SHA512_H

#include <cstddef>
#include <cstdint>

class CSHA512
{
public:
    static constexpr size_t OUTPUT_SIZE = 64;

    CSHA512();
    CSHA512& Write(const unsigned char* data, size_t len);
    /** Pads the hasher itself: it must be reset before it hashes another message. */
    void Finalize(unsigned char hash[OUTPUT_SIZE]);
    CSHA512& Reset();
    /** Message bytes written since construction or the last Reset. */
    uint64_t ByteCount() const { return m_bytes; }

private:
    uint64_t m_state[8];
    /** Holds exactly (m_bytes % 128) pending bytes. */
    unsigned char m_buffer[128];
    uint64_t m_bytes{0};
};

#endif // ZELTAR_CRYPTO_SHA512_H
