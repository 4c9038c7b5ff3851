// HKDF (RFC 5869) over HMAC-SHA-256 with one fixed 32-byte output: extract once, then expand
// per info string. Derives the encrypted transport's keys and the envelope's content key.
// A plain value owned by its user; Expand32 is const, so one object may serve several
// threads. The pseudo-random key is wiped when the object is destroyed.
#ifndef ZELTAR_CRYPTO_HKDF_SHA256_32_H
#define ZELTAR_CRYPTO_HKDF_SHA256_32_H

#include <cstddef>
#include <string>

class HkdfSha256L32
{
public:
    static constexpr size_t OUTPUT_SIZE = 32;

    /** Extract: the salt's raw bytes key HMAC-SHA-256 over the input keying material. */
    HkdfSha256L32(const unsigned char* ikm, size_t ikmlen, const std::string& salt);
    HkdfSha256L32(const HkdfSha256L32&) = default;
    HkdfSha256L32& operator=(const HkdfSha256L32&) = default;
    ~HkdfSha256L32();

    /** The first output block T(1) for info; info of more than 128 bytes is a programming error. */
    void Expand32(const std::string& info, unsigned char hash[OUTPUT_SIZE]) const;

private:
    unsigned char m_prk[32];
};

#endif // ZELTAR_CRYPTO_HKDF_SHA256_32_H
