/*
 * Builds an ascending fee-rate grid once, then answers each request by a binary search in it and a
 * random step down.
 */
#include <policy/fees/fee_filter_rounder.h>

#include <random.h>

#include <algorithm>

FeeFilterRounder::FeeFilterRounder(const CFeeRate& minIncrementalFee, FastRandomContext& rng_in) : rng{rng_in}
{
    // At least 1, because a start of 0 would stay 0 under multiplication and the loop would never
    // end.
    const CAmount min_fee_limit{std::max(CAmount{1}, minIncrementalFee.GetFeePerK() / 2)};
    feeSet.push_back(0);
    for (double bucket_boundary{static_cast<double>(min_fee_limit)}; bucket_boundary <= MAX_FILTER_FEERATE;
         bucket_boundary *= FEE_FILTER_SPACING) {
        feeSet.push_back(bucket_boundary);
    }
}

CAmount FeeFilterRounder::Round(CAmount currentMinFee)
{
    auto it{std::lower_bound(feeSet.begin(), feeSet.end(), static_cast<double>(currentMinFee))};
    if (it == feeSet.end()) {
        // Above the top, the highest grid value is returned without a draw.
        --it;
    } else if (it != feeSet.begin()) {
        bool lower;
        {
            std::lock_guard<std::mutex> lock{randMutex};
            lower = rng.Bits(32) % 3 != 0;
        }
        if (lower) --it;
    }
    return static_cast<CAmount>(*it);
}
