/*
 * Keys an inner and an outer SHA-256 state through the shared HMAC helpers and wipes both on
 * destruction.
 */
#include <crypto/hmac_sha256.h>

#include <crypto/hmac.h>
#include <support/cleanse.h>

HmacSha256::HmacSha256(const unsigned char* key, size_t keylen)
{
    hmac_detail::Prime<CSHA256, 64>(m_outer, m_inner, key, keylen);
}

HmacSha256::~HmacSha256()
{
    WipeMemory(this, sizeof(*this));
}

void HmacSha256::Finalize(unsigned char hash[OUTPUT_SIZE])
{
    hmac_detail::Finish(m_outer, m_inner, hash);
}
