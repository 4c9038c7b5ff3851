// Per-block statistics: getblockstats, the computation over a block and its undo record that it
// serves (fees, fee rates, sizes, weights, UTXO growth), and the median, percentile and selection
// helpers. Everything works on values the caller owns and keeps no state; any thread may call it.
#ifndef ZELTAR_RPC_BLOCKSTATS_H
#define ZELTAR_RPC_BLOCKSTATS_H

#include <consensus/amount.h>
#include <univalue.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class CBlock;
class CBlockIndex;
class CBlockUndo;
class CChainParams;
class RPCMethod;

/** Fee rates reported at 10, 25, 50, 75 and 90 percent of a block's weight. */
inline constexpr size_t BLOCK_STATS_PERCENTILES{5};

/** Sorts `values`; 0 when empty, the middle value, or the two middle values' sum halved toward zero. */
CAmount TruncatedMedian(std::vector<CAmount>& values);

/**
 * Fills `result` with the fee rates at the percentile thresholds of `total_weight`, walking
 * `scores` (fee rate, weight) sorted ascending; leaves `result` as it is when `scores` is empty.
 */
void FeeRatePercentilesByWeight(std::array<CAmount, BLOCK_STATS_PERCENTILES>& result, std::vector<std::pair<CAmount, int64_t>>& scores,
                                int64_t total_weight);

/** Whether the selection holds any of the three names. */
bool StatsSelectionHasAny(const std::set<std::string>& stats, std::string_view first, std::string_view second, std::string_view third);

/**
 * The statistics of the block at `blockindex` from its data and undo record: all 31 when `stats` is
 * empty, else the selected ones in name order, computing only what they need. Error -8 for a name
 * that is not a statistic, -1 (std::out_of_range) for an undo record shorter than the block's
 * spends, NonFatalCheckError for a fee outside the money range.
 */
UniValue ComputeBlockStats(const CBlockIndex& blockindex, const CBlock& block, const CBlockUndo& blockundo, const std::set<std::string>& stats,
                           const CChainParams& params);

RPCMethod getblockstats();

#endif // ZELTAR_RPC_BLOCKSTATS_H
