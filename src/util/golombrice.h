// Golomb-Rice decoding of one value from a bit stream: the quotient in unary (one-bits ended by
// a zero-bit), then the P-bit remainder. Compact block filters store their sorted differences so.
#ifndef ZELTAR_UTIL_GOLOMBRICE_H
#define ZELTAR_UTIL_GOLOMBRICE_H

#include <util/bitreader.h>

#include <cstdint>

template <typename IStream>
uint64_t ReadGolombRice(MsbBitReader<IStream>& bitreader, uint8_t P)
{
    uint64_t q = 0;
    while (bitreader.Read(1) == 1) q++;
    const uint64_t r = bitreader.Read(P);
    // A 64-bit remainder leaves no room for the quotient (and shifting by 64 is undefined).
    return (P >= 64 ? 0 : q << P) + r;
}

#endif // ZELTAR_UTIL_GOLOMBRICE_H
