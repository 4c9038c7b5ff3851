// SHA-1 (FIPS 180-4), kept only for the script opcode that computes it.
// A plain value: one thread at a time; copying it copies the running state.
#ifndef ZELTAR_CRYPTO_SHA1_H
#define ZELTAR_CRYPTO_SHA1_H

#include <cstddef>
#include <cstdint>

class CSHA1
{
public:
    static constexpr size_t OUTPUT_SIZE = 20;

    CSHA1();
    CSHA1& Write(const unsigned char* data, size_t len);
    /** Pads the hasher itself: it must be reset before it hashes another message. */
    void Finalize(unsigned char hash[OUTPUT_SIZE]);
    CSHA1& Reset();

private:
    uint32_t m_state[5];
    /** Holds exactly (m_bytes % 64) pending bytes. */
    unsigned char m_buffer[64];
    uint64_t m_bytes{0};
};

#endif // ZELTAR_CRYPTO_SHA1_H
