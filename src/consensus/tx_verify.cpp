#include <consensus/tx_verify.h>

#include <chain.h>
#include <coins.h>
#include <consensus/consensus.h>
#include <consensus/validation.h>
#include <logging.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/transaction_checker.h>
#include <util/check.h>
#include <util/moneystr.h>

#include <algorithm>
#include <string>

bool IsTxFinal(const CTransaction& tx, int block_height, int64_t block_time)
{
    if (tx.nLockTime == 0) return true;
    const int64_t lock_time{tx.nLockTime};
    // The comparison is strict, so the lock names the last height or time that is still too early:
    // a lock of 800 fails at height 800 and passes at 801. Values from LOCKTIME_THRESHOLD up are
    // compared with block_time instead.
    if (lock_time < (lock_time < LOCKTIME_THRESHOLD ? int64_t{block_height} : block_time)) return true;
    // An unexpired lock is ignored when every input opts out through its sequence; one input with
    // any other value keeps the transaction non-final.
    return std::all_of(tx.vin.begin(), tx.vin.end(), [](const CTxIn& in) { return in.nSequence == CTxIn::SEQUENCE_FINAL; });
}

bool IsFinalAtTip(const CBlockIndex& tip, const CTransaction& tx)
{
    return IsTxFinal(tx, tip.nHeight + 1, tip.GetMedianTimePast());
}

// Each input with a relative lock raises one of the two maxima, so the strictest input decides,
// separately for height and time. An input sets one kind, never both.
std::pair<int, int64_t> CalculateSequenceLocks(const CTransaction& tx, int flags, std::vector<int>& prevHeights,
                                               const CBlockIndex& block)
{
    Assert(prevHeights.size() == tx.vin.size());
    int min_height{-1};
    int64_t min_time{-1};
    if (tx.version < 2 || (flags & LOCKTIME_VERIFY_SEQUENCE) == 0) return {min_height, min_time};

    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const uint32_t sequence{tx.vin[i].nSequence};
        if (sequence & SEQUENCE_LOCKTIME_DISABLE_FLAG) {
            // Overwrites the caller's entry, so the vector no longer holds the real confirmation
            // height afterwards.
            prevHeights[i] = 0;
            continue;
        }
        const int coin_height{prevHeights[i]};
        const int value{static_cast<int>(sequence & SEQUENCE_LOCKTIME_MASK)};
        if (sequence & SEQUENCE_LOCKTIME_TYPE_FLAG) {
            // The coin's time is that of the block before the one that confirmed it.
            const CBlockIndex* before{Assert(block.GetAncestor(std::max(coin_height - 1, 0)))};
            const int64_t coin_time{before->GetMedianTimePast()};
            // The -1 turns the first allowed time into the last locked one. With value 2 the lock
            // is 2 << 9 = 1024 seconds, the result is coin_time + 1023, and a parent median time
            // of coin_time + 1024 is the first to pass.
            min_time = std::max(min_time, coin_time + (int64_t{value} << SEQUENCE_LOCKTIME_GRANULARITY) - 1);
        } else {
            // Wraps like the 32-bit sum it is; a pool coin at MEMPOOL_HEIGHT never overflows here
            // because callers count it at tip + 1.
            const int candidate{static_cast<int>(static_cast<uint32_t>(coin_height) + static_cast<uint32_t>(value) - 1U)};
            // A coin from height 100 with value 10 gives 109, so block 110 is the first that may
            // hold the spend.
            min_height = std::max(min_height, candidate);
        }
    }
    return {min_height, min_time};
}

bool SequenceLocksSatisfied(const CBlockIndex& block, std::pair<int, int64_t> lock_pair)
{
    // The time lock is measured against the parent's median time past, so a block without a
    // predecessor cannot be tested.
    Assert(block.pprev);
    const int64_t parent_mtp{block.pprev->GetMedianTimePast()};
    return lock_pair.first < block.nHeight && lock_pair.second < parent_mtp;
}

bool SequenceLocksHold(const CTransaction& tx, int flags, std::vector<int>& prev_heights, const CBlockIndex& block)
{
    return SequenceLocksSatisfied(block, CalculateSequenceLocks(tx, flags, prev_heights, block));
}

namespace {
std::optional<std::vector<int>> CalculatePrevHeights(const CBlockIndex& tip, const CCoinsView& view, const CTransaction& tx)
{
    std::vector<int> prev_heights;
    prev_heights.reserve(tx.vin.size());
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const std::optional<Coin> coin{view.GetCoin(tx.vin[i].prevout)};
        if (!coin) {
            LogInfo("ERROR: %s: Missing input %d in transaction '%s'\n", "CalculatePrevHeights", i, tx.GetHash().ToString());
            return std::nullopt;
        }
        // A pool coin counts as confirmed in the next block. With the tip at 500 it gets 501: a
        // lock of 1 block yields 501 and fails for block 501, while a lock of 0 yields 500 and
        // passes.
        prev_heights.push_back(coin->nHeight == static_cast<uint32_t>(MEMPOOL_HEIGHT) ? tip.nHeight + 1
                                                                                        : static_cast<int>(coin->nHeight));
    }
    return prev_heights;
}

/** Only height and predecessor of the block after the tip are looked at. */
CBlockIndex NextBlockIndex(CBlockIndex& tip)
{
    CBlockIndex next;
    // Borrows the tip, so the returned index must not outlive it.
    next.pprev = &tip;
    next.nHeight = tip.nHeight + 1;
    return next;
}
} // namespace

std::optional<LockPoints> CalculateLockPointsAtTip(CBlockIndex* tip, const CCoinsView& view, const CTransaction& tx)
{
    Assert(tip);
    std::optional<std::vector<int>> prev_heights{CalculatePrevHeights(*tip, view, tx)};
    if (!prev_heights) return std::nullopt;

    const CBlockIndex next{NextBlockIndex(*tip)};
    // A copy: CalculateSequenceLocks zeroes the entries of inputs without a relative lock.
    std::vector<int> heights_for_locks{*prev_heights};
    const auto [min_height, min_time]{CalculateSequenceLocks(tx, LOCKTIME_VERIFY_SEQUENCE, heights_for_locks, next)};

    // Pool inputs are left out: a non-zero relative lock on one already fails at tip + 1.
    int max_input_height{0};
    for (const int height : *prev_heights) {
        // When every input comes from the pool the maximum stays 0 and the lock points refer to
        // the block at height 0.
        if (height != next.nHeight) max_input_height = std::max(max_input_height, height);
    }
    LockPoints lock_points;
    lock_points.height = min_height;
    lock_points.time = min_time;
    lock_points.maxInputBlock = Assert(tip->GetAncestor(max_input_height));
    return lock_points;
}

// Reuses the cached pair without looking up coins. maxInputBlock is not consulted here, so the
// caller must first establish that the points still apply to this tip's chain.
bool SequenceLocksHoldAtTip(CBlockIndex* tip, const LockPoints& lock_points)
{
    Assert(tip != nullptr);
    const CBlockIndex next{NextBlockIndex(*tip)};
    return SequenceLocksSatisfied(next, {lock_points.height, lock_points.time});
}

unsigned int CountLegacySigOps(const CTransaction& tx)
{
    unsigned int count{0};
    for (const CTxIn& in : tx.vin) count += in.scriptSig.GetSigOpCount(false);
    for (const CTxOut& out : tx.vout) count += out.scriptPubKey.GetSigOpCount(false);
    return count;
}

namespace {
/** The unspent coin of every input of tx, which is no coinbase, in input order. */
std::vector<const Coin*> InputCoins(const CTransaction& tx, const CCoinsViewCache& view)
{
    std::vector<const Coin*> coins;
    coins.reserve(tx.vin.size());
    for (const CTxIn& in : tx.vin) {
        const Coin& coin{view.AccessCoin(in.prevout)};
        // A missing coin is a caller's error here, not a reject reason; callers must know
        // beforehand that the inputs exist.
        Assert(!coin.IsSpent());
        coins.push_back(&coin);
    }
    return coins;
}

// Pairs coins[i] with tx.vin[i], so the span needs one coin per input in the same order.
unsigned int CountP2SHSigOps(const CTransaction& tx, std::span<const Coin* const> coins)
{
    unsigned int count{0};
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const CScript& spent{coins[i]->out.scriptPubKey};
        if (spent.IsPayToScriptHash()) count += spent.GetSigOpCount(tx.vin[i].scriptSig);
    }
    return count;
}
} // namespace

unsigned int CountP2SHSigOps(const CTransaction& tx, const CCoinsViewCache& view)
{
    if (tx.IsCoinBase()) return 0;
    return CountP2SHSigOps(tx, InputCoins(tx, view));
}

int64_t TransactionSigOpCost(const CTransaction& tx, const CCoinsViewCache& view, script_verify_flags flags)
{
    if (tx.IsCoinBase()) return int64_t{CountLegacySigOps(tx)} * WITNESS_SCALE_FACTOR;
    return TransactionSigOpCost(tx, InputCoins(tx, view), flags);
}

int64_t TransactionSigOpCost(const CTransaction& tx, std::span<const Coin* const> coins, script_verify_flags flags)
{
    int64_t cost{int64_t{CountLegacySigOps(tx)} * WITNESS_SCALE_FACTOR};
    // Returns before the size check because a coinbase has an input but spends no coin.
    if (tx.IsCoinBase()) return cost;
    Assert(coins.size() == tx.vin.size());
    // Two legacy operations, one P2SH and one witness operation cost 2 x 4 + 1 x 4 + 1 = 13.
    if (flags & SCRIPT_VERIFY_P2SH) cost += int64_t{CountP2SHSigOps(tx, coins)} * WITNESS_SCALE_FACTOR;
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const CTxIn& in{tx.vin[i]};
        cost += CountInputWitnessSigOps(in.scriptSig, coins[i]->out.scriptPubKey, &in.scriptWitness, flags);
    }
    return cost;
}

bool Consensus::CheckTxInputs(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& inputs,
                              int spend_height, CAmount& txfee)
{
    // Must precede InputCoins, whose assertion would otherwise stop the program on a missing coin
    // instead of rejecting the transaction.
    if (!inputs.HasAllInputs(tx)) {
        return state.Invalid(TxValidationResult::TX_INPUTS_MISSING, "bad-txns-inputs-missingorspent",
                             std::string{"CheckTxInputs"} + ": inputs missing/spent");
    }
    return CheckTxInputs(tx, state, InputCoins(tx, inputs), spend_height, txfee);
}

bool Consensus::CheckTxInputs(const CTransaction& tx, TxValidationState& state, std::span<const Coin* const> coins,
                              int spend_height, CAmount& txfee)
{
    Assert(coins.size() == tx.vin.size());
    CAmount value_in{0};
    for (const Coin* const spent : coins) {
        const Coin& coin{*spent};
        // A coinbase from height 1000 is refused at spend height 1099 (depth 99) and accepted at
        // 1100.
        if (coin.IsCoinBase() && spend_height - static_cast<int>(coin.nHeight) < COINBASE_MATURITY) {
            return state.Invalid(TxValidationResult::TX_PREMATURE, "bad-txns-premature-spend-of-coinbase",
                                 "tried to spend coinbase at depth " + std::to_string(spend_height - static_cast<int>(coin.nHeight)));
        }
        // The value is looked at before it is added, so an absurd stored value cannot overflow the total.
        if (!MoneyRange(coin.out.nValue) || !MoneyRange(value_in + coin.out.nValue)) {
            return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-inputvalues-outofrange");
        }
        // The total never exceeds MAX_MONEY, so the next sum tested is at most twice that, far
        // below the 64-bit limit.
        value_in += coin.out.nValue;
    }
    const CAmount value_out{tx.GetValueOut()};
    if (value_in < value_out) {
        return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-in-belowout",
                             "value in (" + FormatAmount(value_in) + ") < value out (" + FormatAmount(value_out) + ")");
    }
    const CAmount fee{value_in - value_out};
    // As value_in is in range and not below value_out, this can fail only for a negative output
    // total.
    if (!MoneyRange(fee)) return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-fee-outofrange");
    txfee = fee;
    return true;
}
