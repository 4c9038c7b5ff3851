/*
 * Extracts a pseudo-random key with HMAC keyed by the salt, keeps it in the object, and has each
 * expansion run a new HMAC keyed by it.
 */
#include <crypto/hkdf_sha256_32.h>

#include <crypto/hmac_sha256.h>
#include <support/cleanse.h>
#include <util/check.h>

HkdfSha256L32::HkdfSha256L32(const unsigned char* ikm, size_t ikmlen, const std::string& salt)
{
    HmacSha256(reinterpret_cast<const unsigned char*>(salt.data()), salt.size()).Write(ikm, ikmlen).Finalize(m_prk);
}

HkdfSha256L32::~HkdfSha256L32()
{
    WipeMemory(m_prk, sizeof(m_prk));
}

void HkdfSha256L32::Expand32(const std::string& info, unsigned char hash[OUTPUT_SIZE]) const
{
    // Callers pass fixed short labels; a long one is a bug, not input.
    Assert(info.size() <= 128);
    // The output is one HMAC digest long, so only block 1 exists and no previous block is fed in.
    static constexpr unsigned char counter{1};
    HmacSha256(m_prk, sizeof(m_prk))
        .Write(reinterpret_cast<const unsigned char*>(info.data()), info.size())
        .Write(&counter, 1)
        .Finalize(hash);
}
