/*
 * Same construction as the SHA-256 variant, but over SHA-512, whose block is 128 bytes instead of
 * 64.
 */
#include <crypto/hmac_sha512.h>

#include <crypto/hmac.h>
#include <support/cleanse.h>

HmacSha512::HmacSha512(const unsigned char* key, size_t keylen)
{
    hmac_detail::Prime<CSHA512, 128>(m_outer, m_inner, key, keylen);
}

HmacSha512::~HmacSha512()
{
    WipeMemory(this, sizeof(*this));
}

void HmacSha512::Finalize(unsigned char hash[OUTPUT_SIZE])
{
    hmac_detail::Finish(m_outer, m_inner, hash);
}
