// Block buffering and length padding shared by the 64-byte-block hashes (SHA-1, RIPEMD-160,
// SHA-256), so the one subtle piece lives in one place. Used only inside those hashers' own
// Write/Finalize; touches only the state the caller passes, one thread per hasher.
#ifndef ZELTAR_CRYPTO_MD_BUFFER_H
#define ZELTAR_CRYPTO_MD_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace md_detail {

/**
 * Absorbs data; transform(blocks, n) must consume n whole 64-byte blocks. Whole blocks are
 * handed over straight from data, never copied; buffer holds exactly (bytes % 64) pending bytes.
 */
template <typename Transform>
inline void Write(unsigned char (&buffer)[64], uint64_t& bytes, const unsigned char* data, size_t len, Transform&& transform)
{
    size_t pending = bytes % 64;
    if (pending > 0 && pending + len >= 64) {
        const size_t fill{64 - pending};
        std::memcpy(buffer + pending, data, fill);
        bytes += fill;
        data += fill;
        len -= fill;
        transform(buffer, size_t{1});
        pending = 0;
    }
    if (len >= 64) {
        const size_t blocks{len / 64};
        transform(data, blocks);
        bytes += 64 * blocks;
        data += 64 * blocks;
        len -= 64 * blocks;
    }
    if (len > 0) {
        std::memcpy(buffer + pending, data, len);
        bytes += len;
    }
}

/** Writes 0x80, zeros, then the 8-byte encoded bit length, ending on a block boundary. */
template <typename Hasher>
inline void Pad(Hasher& hasher, uint64_t bytes, const unsigned char (&length)[8])
{
    static constexpr unsigned char padding[64]{0x80};
    hasher.Write(padding, 1 + ((119 - (bytes % 64)) % 64));
    hasher.Write(length, 8);
}

} // namespace md_detail

#endif // ZELTAR_CRYPTO_MD_BUFFER_H
