// HMAC-SHA-256 (RFC 2104): the RPC password check, SLH-DSA's message randomiser for its
// 128-bit sets, and HKDF. A plain value owned by its user, one thread at a time; its
// key-derived hasher states are wiped when it is destroyed.
#ifndef ZELTAR_CRYPTO_HMAC_SHA256_H
#define ZELTAR_CRYPTO_HMAC_SHA256_H

#include <crypto/sha256.h>

#include <cstddef>

class HmacSha256
{
public:
    static constexpr size_t OUTPUT_SIZE = 32;

    /** Any key length, 0 included; keys longer than the 64-byte block are hashed first. */
    HmacSha256(const unsigned char* key, size_t keylen);
    HmacSha256(const HmacSha256&) = default;
    HmacSha256& operator=(const HmacSha256&) = default;
    ~HmacSha256();

    HmacSha256& Write(const unsigned char* data, size_t len)
    {
        m_inner.Write(data, len);
        return *this;
    }
    /** Spends the object: construct a new one per message. */
    void Finalize(unsigned char hash[OUTPUT_SIZE]);

private:
    /** Has absorbed the key block XOR 0x5c; absorbs the inner digest at the end. */
    CSHA256 m_outer;
    /** Has absorbed the key block XOR 0x36; absorbs the message. */
    CSHA256 m_inner;
};

#endif // ZELTAR_CRYPTO_HMAC_SHA256_H
