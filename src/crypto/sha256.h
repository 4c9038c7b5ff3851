// SHA-256 (FIPS 180-4): the incremental hasher under transaction and block ids, merkle trees,
// checksums, HMAC and HKDF, and the batch double hash of 64-byte inputs for merkle levels.
// A CSHA256 belongs to one thread at a time. Every computation goes through process-wide
// routine slots that Sha256SelectImplementation fills once at start-up, before other threads hash.
#ifndef ZELTAR_CRYPTO_SHA256_H
#define ZELTAR_CRYPTO_SHA256_H

#include <cstddef>
#include <cstdint>
#include <string>

class CSHA256
{
public:
    static constexpr size_t OUTPUT_SIZE = 32;

    CSHA256();
    CSHA256& Write(const unsigned char* data, size_t len);
    /** Pads the hasher itself: it must be reset before it hashes another message. */
    void Finalize(unsigned char hash[OUTPUT_SIZE]);
    CSHA256& Reset();

private:
    uint32_t m_state[8];
    /** Holds exactly (m_bytes % 64) pending bytes. */
    unsigned char m_buffer[64];
    uint64_t m_bytes{0};
};

/**
 * Tests the processor and installs the fastest permitted routines, then checks them with
 * SelfTest (a failure stops the process). allow: 1 permits processor-specific routines at
 * all, 2 the eight-way AVX2 routine, 4 the SHA-extension routines. Returns the choice's name.
 * Not thread-safe: run it before other threads hash.
 */
std::string Sha256SelectImplementation(unsigned allow);

/** True when every installed routine reproduces the built-in test tables. */
bool SelfTest();

/** out[32i..32i+31] = SHA-256(SHA-256(in[64i..64i+63])) for each block; out may equal in. */
void DoubleSha256Blocks64(unsigned char* out, const unsigned char* in, size_t blocks);

#endif // ZELTAR_CRYPTO_SHA256_H
