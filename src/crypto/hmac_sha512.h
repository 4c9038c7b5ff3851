// HMAC-SHA-512 (RFC 2104): hierarchical key derivation (master and child keys) and SLH-DSA's
// message randomiser for its 192- and 256-bit sets. A plain value owned by its user, one thread
// at a time; its key-derived hasher states are wiped when it is destroyed.
#ifndef ZELTAR_CRYPTO_HMAC_SHA512_H
#define ZELTAR_CRYPTO_HMAC_SHA512_H

#include <crypto/sha512.h>

#include <cstddef>

class HmacSha512
{
public:
    static constexpr size_t OUTPUT_SIZE = 64;

    /** Any key length, 0 included; keys longer than the 128-byte block are hashed first. */
    HmacSha512(const unsigned char* key, size_t keylen);
    HmacSha512(const HmacSha512&) = default;
    HmacSha512& operator=(const HmacSha512&) = default;
    ~HmacSha512();

    HmacSha512& Write(const unsigned char* data, size_t len)
    {
        m_inner.Write(data, len);
        return *this;
    }
    /** Spends the object: construct a new one per message. */
    void Finalize(unsigned char hash[OUTPUT_SIZE]);

private:
    /** Has absorbed the key block XOR 0x5c; absorbs the inner digest at the end. */
    CSHA512 m_outer;
    /** Has absorbed the key block XOR 0x36; absorbs the message. */
    CSHA512 m_inner;
};

#endif // ZELTAR_CRYPTO_HMAC_SHA512_H
