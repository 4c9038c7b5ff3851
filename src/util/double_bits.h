// Portable binary64 codec: a double to the 64-bit IEEE 754 pattern and back, computed from fraction
// and exponent rather than by copying the machine's bits, so the fee-estimates file reads the same on
// every platform. Every NaN is stored as the one quiet NaN. Pure functions; any thread.
#ifndef ZELTAR_UTIL_DOUBLE_BITS_H
#define ZELTAR_UTIL_DOUBLE_BITS_H

#include <cstdint>

/** The binary64 pattern of value; any NaN gives 0x7ff8000000000000. */
uint64_t EncodeDoubleBits(double value);
/** The double of a binary64 pattern; every NaN pattern gives a quiet NaN. */
double DecodeDoubleBits(uint64_t bits);

#endif // ZELTAR_UTIL_DOUBLE_BITS_H
