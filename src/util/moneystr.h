// The one plain text form of ZLT amounts outside JSON: a decimal number of ZLT with up to eight
// decimals, no sign on input, no exponent, no grouping, the same in every locale.
// Pure functions; any thread may call them.
#ifndef ZELTAR_UTIL_MONEYSTR_H
#define ZELTAR_UTIL_MONEYSTR_H

#include <consensus/amount.h>

#include <optional>
#include <string>
#include <string_view>

/** "1.50" for 150,000,000; at least two decimals, trailing zeros beyond them dropped; any value. */
std::string FormatAmount(CAmount amount);

/** The amount in zlettins, or none for anything but digits, one point and surrounding whitespace, or out of range. */
std::optional<CAmount> ParseAmount(std::string_view text);

#endif // ZELTAR_UTIL_MONEYSTR_H
