// RIPEMD-160: the outer hash of 20-byte key and script identifiers (RIPEMD-160 of SHA-256)
// and of the script opcodes and preimage checks that compute it.
// A plain value: one thread at a time; copying it copies the running state.
#ifndef ZELTAR_CRYPTO_RIPEMD160_H
#define ZELTAR_CRYPTO_RIPEMD160_H

#include <cstddef>
#include <cstdint>

class CRIPEMD160
{
public:
    static constexpr size_t OUTPUT_SIZE = 20;

    CRIPEMD160();
    CRIPEMD160& Write(const unsigned char* data, size_t len);
    /** Pads the hasher itself: it must be reset before it hashes another message. */
    void Finalize(unsigned char hash[OUTPUT_SIZE]);
    CRIPEMD160& Reset();

private:
    uint32_t m_state[5];
    /** Holds exactly (m_bytes % 64) pending bytes. */
    unsigned char m_buffer[64];
    uint64_t m_bytes{0};
};

#endif // ZELTAR_CRYPTO_RIPEMD160_H
