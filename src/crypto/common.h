// Byte-order helpers for the hash and cipher code: fixed-width integers read from and written
// to unaligned byte buffers in little- or big-endian order. Pure functions, any thread.
#ifndef ZELTAR_CRYPTO_COMMON_H
#define ZELTAR_CRYPTO_COMMON_H

#include <bit>
#include <cstdint>
#include <cstring>

// Copies the bytes instead of casting p, because p may have any alignment and a load through a
// misaligned pointer is undefined behaviour. Bytes 78 56 34 12 give 0x12345678 on either kind of
// host.
inline uint32_t ReadLE32(const unsigned char* p)
{
    uint32_t x;
    std::memcpy(&x, p, 4);
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap32(x);
    return x;
}

inline uint64_t ReadLE64(const unsigned char* p)
{
    uint64_t x;
    std::memcpy(&x, p, 8);
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
    return x;
}

// The big-endian readers swap on little-endian hosts instead: bytes 12 34 56 78 load there as
// 0x78563412, and the swap gives 0x12345678.
inline uint32_t ReadBE32(const unsigned char* p)
{
    uint32_t x;
    std::memcpy(&x, p, 4);
    if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap32(x);
    return x;
}

inline uint64_t ReadBE64(const unsigned char* p)
{
    uint64_t x;
    std::memcpy(&x, p, 8);
    if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap64(x);
    return x;
}

inline void WriteLE32(unsigned char* p, uint32_t x)
{
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap32(x);
    std::memcpy(p, &x, 4);
}

// x is this function's own copy, so swapping it before the store leaves the caller's value alone.
// At least 8 bytes at p must be writable.
inline void WriteLE64(unsigned char* p, uint64_t x)
{
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
    std::memcpy(p, &x, 8);
}

inline void WriteBE32(unsigned char* p, uint32_t x)
{
    if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap32(x);
    std::memcpy(p, &x, 4);
}

inline void WriteBE64(unsigned char* p, uint64_t x)
{
    if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap64(x);
    std::memcpy(p, &x, 8);
}

#endif // ZELTAR_CRYPTO_COMMON_H
