// Locale-independent number parsing from text under fixed rule sets: strict integers, lenient
// saturating integers, exact scaled decimals and byte sizes with a unit letter.
// Pure functions without shared state; any thread may call them.
#ifndef ZELTAR_UTIL_STRENCODINGS_H
#define ZELTAR_UTIL_STRENCODINGS_H

#include <cstdint>
#include <optional>
#include <string_view>

/**
 * The whole text as a number of type T in the given base (2 to 36): for signed T one leading '-';
 * no '+', no whitespace, no prefix; empty when anything is left over or the value does not fit.
 */
template <typename T>
std::optional<T> ParseIntegral(std::string_view text, int base = 10);

/**
 * Like the classic C conversion: surrounding whitespace and one '+' are skipped, the leading
 * decimal number is taken and the rest ignored; 0 for no number; T's limit when out of range.
 */
template <typename T>
T ParseIntSaturating(std::string_view text);

/**
 * Decimal text with optional fraction and exponent ("-1.5e3"), scaled by 10^decimals, exactly.
 * Fails (leaving *amount_out untouched) for bad syntax, for values below 10^-decimals and for
 * values at or above 10^(18 - decimals). amount_out may be null to only validate.
 */
bool ParseScaledDecimal(std::string_view text, int decimals, int64_t* amount_out);

/**
 * A byte count with an optional unit letter: k, m, g, t powers of 1000, K, M, G, T powers of
 * 1024; without a letter the number is multiplied by default_multiplier. Empty on overflow.
 */
std::optional<uint64_t> ParseByteSize(std::string_view text, uint64_t default_multiplier);

#endif // ZELTAR_UTIL_STRENCODINGS_H
