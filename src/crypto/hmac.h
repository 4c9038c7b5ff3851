// RFC 2104 key priming and finishing shared by HmacSha256 and HmacSha512, so the key handling
// and wiping live in one place. Internal to those two classes; works only on the caller's
// hasher states and stack, safe from any thread.
#ifndef ZELTAR_CRYPTO_HMAC_H
#define ZELTAR_CRYPTO_HMAC_H

#include <support/cleanse.h>

#include <cstddef>
#include <cstring>

namespace hmac_detail {

/** Feeds the padded key blocks to fresh outer/inner hashers; the key block is wiped at once. */
template <typename Hasher, size_t BLOCK_SIZE>
void Prime(Hasher& outer, Hasher& inner, const unsigned char* key, size_t keylen)
{
    static_assert(Hasher::OUTPUT_SIZE <= BLOCK_SIZE);
    // A key of exactly the block size is used directly; only longer keys are hashed.
    unsigned char rkey[BLOCK_SIZE]{};
    if (keylen <= sizeof(rkey)) {
        if (keylen > 0) std::memcpy(rkey, key, keylen);
    } else {
        Hasher key_hasher;
        key_hasher.Write(key, keylen).Finalize(rkey);
        WipeMemory(&key_hasher, sizeof(key_hasher));
    }

    for (unsigned char& b : rkey) b ^= 0x5c;
    outer.Write(rkey, sizeof(rkey));
    for (unsigned char& b : rkey) b ^= 0x5c ^ 0x36;
    inner.Write(rkey, sizeof(rkey));
    WipeMemory(rkey, sizeof(rkey));
}

/** Spends both hashers; the inner digest is key-dependent, so it is wiped too. */
template <typename Hasher>
void Finish(Hasher& outer, Hasher& inner, unsigned char* hash)
{
    unsigned char inner_digest[Hasher::OUTPUT_SIZE];
    inner.Finalize(inner_digest);
    outer.Write(inner_digest, sizeof(inner_digest)).Finalize(hash);
    WipeMemory(inner_digest, sizeof(inner_digest));
}

} // namespace hmac_detail

#endif // ZELTAR_CRYPTO_HMAC_H
