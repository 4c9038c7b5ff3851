#include <crypto/hmac_sha512.h>

#include <support/cleanse.h>

#include <cstring>

HmacSha512::HmacSha512(const unsigned char* key, size_t keylen)
{
    // A key of exactly the block size is used directly; only longer keys are hashed.
    unsigned char rkey[128]{};
    if (keylen <= sizeof(rkey)) {
        if (keylen > 0) std::memcpy(rkey, key, keylen);
    } else {
        CSHA512 key_hasher;
        key_hasher.Write(key, keylen).Finalize(rkey);
        WipeMemory(&key_hasher, sizeof(key_hasher));
    }

    for (unsigned char& b : rkey) b ^= 0x5c;
    m_outer.Write(rkey, sizeof(rkey));
    for (unsigned char& b : rkey) b ^= 0x5c ^ 0x36;
    m_inner.Write(rkey, sizeof(rkey));
    WipeMemory(rkey, sizeof(rkey));
}

HmacSha512::~HmacSha512()
{
    WipeMemory(this, sizeof(*this));
}

void HmacSha512::Finalize(unsigned char hash[OUTPUT_SIZE])
{
    unsigned char inner_digest[CSHA512::OUTPUT_SIZE];
    m_inner.Finalize(inner_digest);
    m_outer.Write(inner_digest, sizeof(inner_digest)).Finalize(hash);
    WipeMemory(inner_digest, sizeof(inner_digest));
}
