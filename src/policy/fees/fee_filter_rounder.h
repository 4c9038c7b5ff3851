// Coarsens the node's minimum fee rate to a fixed grid and randomly lowers it before it is
// announced to peers as the fee filter, so peers do not learn the exact pool minimum. Owned by the
// peer manager; Round may be called from several threads (only the random draw is locked).
#ifndef ZELTAR_POLICY_FEES_FEE_FILTER_ROUNDER_H
#define ZELTAR_POLICY_FEES_FEE_FILTER_ROUNDER_H

#include <consensus/amount.h>
#include <policy/feerate.h>

#include <mutex>
#include <vector>

class FastRandomContext;

class FeeFilterRounder
{
public:
    /** Grid values are not above this. */
    static constexpr double MAX_FILTER_FEERATE{1e7};
    /** Ratio of neighbouring grid values. */
    static constexpr double FEE_FILTER_SPACING{1.1};

    /** rng belongs to the caller and must outlive the rounder. */
    FeeFilterRounder(const CFeeRate& min_incremental_fee, FastRandomContext& rng);

    /** The grid value at or above currentMinFee, or two times in three the one below it. */
    CAmount Round(CAmount currentMinFee);

    /** The grid in ascending order, starting with 0. */
    const std::vector<double>& FeeSet() const { return feeSet; }

private:
    /** Sorted and read-only after construction; a sorted vector searches faster than a set. */
    std::vector<double> feeSet;
    std::mutex randMutex;
    FastRandomContext& rng;
};

#endif // ZELTAR_POLICY_FEES_FEE_FILTER_ROUNDER_H
