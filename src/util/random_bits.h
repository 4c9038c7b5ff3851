// Small draws served from a buffer of random 64-bit words, shared by the process's fast generator
// and the cluster linearizer's seeded one. Header-only; the buffer belongs to the caller.
#ifndef ZELTAR_UTIL_RANDOM_BITS_H
#define ZELTAR_UTIL_RANDOM_BITS_H

#include <cstdint>

/**
 * n bits (0 to 63) from the low end of buffer, which holds count bits; when it holds fewer, one
 * word from next_word is shifted in above them and the surplus stays buffered.
 */
template <typename NextWord>
uint64_t TakeBufferedBits(uint64_t& buffer, int& count, int n, NextWord&& next_word)
{
    uint64_t result;
    if (count < n) {
        const uint64_t word{next_word()};
        result = (word << count) | buffer;
        buffer = word >> (n - count);
        count += 64 - n;
    } else {
        result = buffer;
        buffer >>= n;
        count -= n;
    }
    return result & ((uint64_t{1} << n) - 1);
}

#endif // ZELTAR_UTIL_RANDOM_BITS_H
