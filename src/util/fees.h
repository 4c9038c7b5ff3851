// The fee-estimate modes a caller may ask for and the reasons a fee rate was chosen, shared by
// the fee estimator, the wallet and the fee RPCs. Plain values; no state.
#ifndef ZELTAR_UTIL_FEES_H
#define ZELTAR_UTIL_FEES_H

#include <cstdint>

/** Why a fee rate was chosen: 1 to 4 by the estimator, the rest by the wallet's fee choice. */
enum class FeeReason : int32_t {
    NONE = 0,
    HALF_ESTIMATE = 1,
    FULL_ESTIMATE = 2,
    DOUBLE_ESTIMATE = 3,
    CONSERVATIVE = 4,
    MEMPOOL_MIN = 5,
    FALLBACK = 6,
    REQUIRED = 7,
};

enum class FeeEstimateMode : int32_t {
    UNSET = 0,
    ECONOMICAL = 1,
    CONSERVATIVE = 2,
};

#endif // ZELTAR_UTIL_FEES_H
