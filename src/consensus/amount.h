// Amounts of ZLT: a signed count of zlettins (100,000,000 to the coin) and the range every amount
// on the chain must lie in. Plain values; safe everywhere.
#ifndef ZELTAR_CONSENSUS_AMOUNT_H
#define ZELTAR_CONSENSUS_AMOUNT_H

#include <cstdint>

/** An amount in zlettins. */
using CAmount = int64_t;

/** Zlettins in one ZLT. */
static constexpr CAmount COIN{100'000'000};

/** No amount exceeds the 21,000,000 ZLT that can ever exist; consensus relies on this bound. */
static constexpr CAmount MAX_MONEY{21'000'000 * COIN};

/** The unit names in texts: the coin and its smallest part. */
static constexpr const char* CURRENCY_UNIT{"ZLT"};
static constexpr const char* CURRENCY_ATOM{"zlet"};

inline bool MoneyRange(const CAmount& value) { return value >= 0 && value <= MAX_MONEY; }

#endif // ZELTAR_CONSENSUS_AMOUNT_H
