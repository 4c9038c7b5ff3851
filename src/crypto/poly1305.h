// The Poly1305 one-time authenticator (RFC 8439): a 32-byte one-time key, any message, a 16-byte
// tag. Used by the ChaCha20-Poly1305 AEADs. A plain value owned by one user; it wipes its state
// when finalized or destroyed.
#ifndef ZELTAR_CRYPTO_POLY1305_H
#define ZELTAR_CRYPTO_POLY1305_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

/**
 * Chooses how long messages are absorbed, for the whole process, once at start before other
 * threads authenticate: with allow_avx2, four blocks side by side in AVX2 vectors where the
 * processor and system support them; otherwise one block at a time. Returns "avx2(4way)" or
 * "scalar". The tags are the same either way.
 */
std::string Poly1305SelectImplementation(bool allow_avx2);

class Poly1305
{
    // Radix 2^64: two limbs of r and three of h, whose top limb holds the few bits above 2^128.
    uint64_t m_r[2];   // clamped multiplier
    uint64_t m_h[3];   // accumulator, only partially reduced between blocks
    uint64_t m_pad[2]; // key bytes 16..31, added at the end
    size_t m_leftover{0};
    unsigned char m_buffer[16];
    uint8_t m_final{0}; // set for the padded last block, which gets no 2^128 bit

    void ProcessBlocks(const unsigned char* data, size_t bytes);

public:
    static constexpr unsigned KEYLEN{32};
    static constexpr unsigned TAGLEN{16};

    /** The key must be KEYLEN bytes and used for one message only. */
    explicit Poly1305(std::span<const std::byte> key) noexcept;
    ~Poly1305();
    Poly1305(const Poly1305&) = delete;
    Poly1305& operator=(const Poly1305&) = delete;

    /** Absorbs message bytes; any lengths, any number of calls. */
    Poly1305& Update(std::span<const std::byte> data) noexcept;
    /** Writes the TAGLEN-byte tag and wipes the state. */
    void Finalize(std::span<std::byte> out) noexcept;
};

#endif // ZELTAR_CRYPTO_POLY1305_H
