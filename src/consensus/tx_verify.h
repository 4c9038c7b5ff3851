// Consensus checks of a transaction against the coins it spends and the chain it joins:
// finality, relative lock times and their cached lock points.
// Used by block connection and by pool acceptance; pure functions over the given views.
#ifndef ZELTAR_CONSENSUS_TX_VERIFY_H
#define ZELTAR_CONSENSUS_TX_VERIFY_H

#include <consensus/amount.h>
#include <script/verify_flags.h>

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

class CBlockIndex;
class CCoinsView;
class CCoinsViewCache;
class Coin;
class CTransaction;
class TxValidationState;

/** Confirmations before a coinbase output may be spent. */
static constexpr int COINBASE_MATURITY{100};

/** The height a coin carries when a pool transaction created it (the largest signed 32-bit value). */
static constexpr int32_t MEMPOOL_HEIGHT{0x7FFFFFFF};

/** Bit 0 of the lock-time flags: sequence locks are enforced. */
static constexpr int LOCKTIME_VERIFY_SEQUENCE{1 << 0};

/** Relative-lock bits of an input's sequence. */
static constexpr uint32_t SEQUENCE_LOCKTIME_DISABLE_FLAG{1U << 31};
static constexpr uint32_t SEQUENCE_LOCKTIME_TYPE_FLAG{1U << 22};
static constexpr uint32_t SEQUENCE_LOCKTIME_MASK{0x0000FFFF};
/** One unit of a time lock is 2^9 = 512 seconds. */
static constexpr int SEQUENCE_LOCKTIME_GRANULARITY{9};

/** A transaction's relative lock pair, cached in each pool entry with the block it was computed on,
 *  so that the pool can re-validate it against the active chain. */
struct LockPoints {
    int32_t height{0};
    int64_t time{0};
    // Not owned; the chain block at the greatest height among the confirmed inputs.
    CBlockIndex* maxInputBlock{nullptr};
};

/** Absolute lock-time finality for a block at `block_height` with time `block_time`. */
bool IsTxFinal(const CTransaction& tx, int block_height, int64_t block_time);

/** IsTxFinal for the block after `tip`: height tip + 1, time the tip's median time past. */
bool IsFinalAtTip(const CBlockIndex& tip, const CTransaction& tx);

/** The (minimum height, minimum time) at which tx is still locked; -1 means no constraint.
 *  prev_heights holds one confirmation height per input; inputs without a relative lock get 0. */
std::pair<int, int64_t> CalculateSequenceLocks(const CTransaction& tx, int flags, std::vector<int>& prev_heights,
                                               const CBlockIndex& block);

bool SequenceLocksSatisfied(const CBlockIndex& block, std::pair<int, int64_t> lock_pair);

bool SequenceLocksHold(const CTransaction& tx, int flags, std::vector<int>& prev_heights, const CBlockIndex& block);

/** Lock points for the block after `tip`; no value when a coin of tx is missing from `view`. */
std::optional<LockPoints> CalculateLockPointsAtTip(CBlockIndex* tip, const CCoinsView& view, const CTransaction& tx);

bool SequenceLocksHoldAtTip(CBlockIndex* tip, const LockPoints& lock_points);

/** Operations of every scriptSig and output script, counted the inaccurate way. */
unsigned int CountLegacySigOps(const CTransaction& tx);

/** Accurate operations of the redeem scripts of P2SH inputs; the spent coins must be in `view`. */
unsigned int CountP2SHSigOps(const CTransaction& tx, const CCoinsViewCache& view);

/** Legacy and P2SH operations weigh WITNESS_SCALE_FACTOR, witness operations 1. */
int64_t TransactionSigOpCost(const CTransaction& tx, const CCoinsViewCache& view, script_verify_flags flags);
/** The same over the unspent coins of tx's inputs, in input order, looked up once by the caller. */
int64_t TransactionSigOpCost(const CTransaction& tx, std::span<const Coin* const> coins, script_verify_flags flags);

namespace Consensus {
/** Inputs present, mature and in range, and covering the outputs; writes the fee only on success. */
bool CheckTxInputs(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& inputs, int spend_height,
                   CAmount& txfee);
/** The same once every input's unspent coin is known, in input order; tx is no coinbase. */
bool CheckTxInputs(const CTransaction& tx, TxValidationState& state, std::span<const Coin* const> coins, int spend_height,
                   CAmount& txfee);
} // namespace Consensus

#endif // ZELTAR_CONSENSUS_TX_VERIFY_H
