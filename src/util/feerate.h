// Fee-and-size pairs and the comparison of fee-rate diagrams that the replacement policy uses to
// decide whether a replacement improves the mempool. Plain values and pure functions: safe on any thread.
#ifndef ZELTAR_UTIL_FEERATE_H
#define ZELTAR_UTIL_FEERATE_H

#include <compare>
#include <cstdint>
#include <span>

/** A fee (in zlettins) together with the size it pays for; also one chunk of a fee-rate diagram. */
struct FeeRate {
    int64_t fee{0};
    int32_t size{0};
};

/**
 * Compares the diagrams (cumulative fee over cumulative size, from the origin) of two chunk lists:
 * greater when diagram 0 is nowhere below diagram 1 and somewhere above it, less for the reverse,
 * equivalent when they coincide at every size, unordered when each is above the other somewhere.
 * A diagram that ends first continues at fee rate zero.
 */
std::partial_ordering CompareChunkDiagrams(std::span<const FeeRate> dia0, std::span<const FeeRate> dia1);

#endif // ZELTAR_UTIL_FEERATE_H
