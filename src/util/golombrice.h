// Golomb-Rice coding of one value in a bit stream: the quotient in unary (one-bits ended by a
// zero-bit), then the P-bit remainder. Compact block filters store their sorted differences so.
#ifndef ZELTAR_UTIL_GOLOMBRICE_H
#define ZELTAR_UTIL_GOLOMBRICE_H

#include <util/bitreader.h>
#include <util/bitwriter.h>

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

template <typename OStream>
void WriteGolombRice(MsbBitWriter<OStream>& bitwriter, uint8_t P, uint64_t x)
{
    // A remainder of 64 bits or more holds the whole value: the quotient is zero.
    uint64_t q = P >= 64 ? 0 : x >> P;
    while (q > 0) {
        const int nbits = q <= 64 ? static_cast<int>(q) : 64;
        bitwriter.Write(~uint64_t{0}, nbits);
        q -= nbits;
    }
    bitwriter.Write(0, 1);
    bitwriter.Write(x, P);
}

#endif // ZELTAR_UTIL_GOLOMBRICE_H
