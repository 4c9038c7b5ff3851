// Byte-range forms of the double hashes under ids and checksums: Hash (SHA-256 of SHA-256)
// and Hash160 (RIPEMD-160 of SHA-256). Pure functions, any thread.
#ifndef ZELTAR_HASH_H
#define ZELTAR_HASH_H

#include <crypto/ripemd160.h>
#include <crypto/sha256.h>

#include <span>

/** SHA-256 of the SHA-256 of the concatenation of the ranges (none: the empty message). */
template <typename... Ranges>
void Hash(std::span<unsigned char, CSHA256::OUTPUT_SIZE> out, const Ranges&... ranges)
{
    CSHA256 hasher;
    (hasher.Write(std::span<const unsigned char>{ranges}.data(), std::span<const unsigned char>{ranges}.size()), ...);
    unsigned char first[CSHA256::OUTPUT_SIZE];
    hasher.Finalize(first);
    hasher.Reset().Write(first, sizeof(first)).Finalize(out.data());
}

/** RIPEMD-160 of the SHA-256 of the range. */
inline void Hash160(std::span<unsigned char, CRIPEMD160::OUTPUT_SIZE> out, std::span<const unsigned char> range)
{
    unsigned char first[CSHA256::OUTPUT_SIZE];
    CSHA256().Write(range.data(), range.size()).Finalize(first);
    CRIPEMD160().Write(first, sizeof(first)).Finalize(out.data());
}

#endif // ZELTAR_HASH_H
