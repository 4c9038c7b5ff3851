// Block templates for miners: BlockAssembler fills a block on the active tip from the pool's mining
// order, chunk by chunk within the weight and signature-operation budgets, and adds the coinbase
// with the witness commitment; beside it the template's time, coinbase and commitment helpers and
// the waits for a new tip or a better template. Used by the mining interface and RPCs and by tests.
// An assembler builds on the caller's thread and takes cs_main, then the pool lock; the waits hold
// only the notifications' tip mutex while waiting and never while they take cs_main.
#ifndef ZELTAR_NODE_MINER_H
#define ZELTAR_NODE_MINER_H

#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <interfaces/types.h>
#include <policy/feerate.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <txmempool.h>
#include <uint256.h>
#include <util/feerate.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

class ArgsManager;
class CBlockIndex;
class CChainParams;
class Chainstate;
class ChainstateManager;
namespace Consensus {
struct Params;
} // namespace Consensus

namespace node {

class KernelNotifications;

/** The least weight a template keeps free for the header, the transaction count and the coinbase. */
inline constexpr size_t MINIMUM_BLOCK_RESERVED_WEIGHT{2000};
/** The signature-operation cost kept free for the coinbase when the caller names none. */
inline constexpr size_t DEFAULT_COINBASE_MAX_ADDITIONAL_SIGOPS{400};
/** The longest wait: 100 years in milliseconds. */
inline constexpr double MAX_TEMPLATE_WAIT_MS{3.1556952e12};

using MillisecondsDouble = std::chrono::duration<double, std::milli>;

/** Tags a FeePerUnit whose size counts virtual bytes. */
struct VSizeTag {};

/** What the final coinbase of a template must look like; the miner builds its own from it. */
struct CoinbaseTemplate {
    uint32_t version{0};
    uint32_t sequence{0};
    /** The input script as built: the height push, then OP_0 with dummy_extranonce. */
    CScript script_sig_prefix;
    /** The witness reserved value, when the coinbase has a witness. */
    std::optional<uint256> witness;
    /** Subsidy plus the fees of the template's transactions. */
    CAmount block_reward_remaining{0};
    /** The witness commitment output, when there is one. */
    std::vector<CTxOut> required_outputs;
    /** The template's height minus one. */
    uint32_t lock_time{0};
};

struct CBlockTemplate {
    /** The coinbase first; the merkle root is left to the caller. */
    CBlock block;
    /** The base fee (without prioritisation) of each pool transaction, in block order. */
    std::vector<CAmount> tx_fees;
    /** The signature-operation cost of each pool transaction, in block order. */
    std::vector<int64_t> tx_sigops_costs;
    /** Per chunk taken: its fee with prioritisation and its virtual size, (sigops-adjusted weight + 3) / 4. */
    std::vector<FeePerUnit<VSizeTag>> chunk_feerates;
    CoinbaseTemplate coinbase;
};

/** A count that builds write and other threads read without a lock: a value and a has-value flag. */
class AtomicOptionalCount
{
public:
    void Set(uint64_t value)
    {
        m_value.store(value, std::memory_order_relaxed);
        m_has_value.store(true, std::memory_order_release);
    }
    std::optional<uint64_t> Get() const
    {
        if (!m_has_value.load(std::memory_order_acquire)) return std::nullopt;
        return m_value.load(std::memory_order_relaxed);
    }

private:
    std::atomic<uint64_t> m_value{0};
    std::atomic<bool> m_has_value{false};
};

class BlockAssembler
{
public:
    struct Options {
        /** False builds a block holding only the coinbase. */
        bool use_mempool{true};
        /** Unset: 8,000. */
        std::optional<size_t> block_reserved_weight{};
        size_t coinbase_max_additional_sigops{DEFAULT_COINBASE_MAX_ADDITIONAL_SIGOPS};
        CScript coinbase_output_script{CScript() << OP_TRUE};
        /** Appends OP_0 to the coinbase input script (needed at heights 1 to 16, whose push is one byte). */
        bool dummy_extranonce{false};
        bool check_block_validity{true};
        size_t max_block_weight{MAX_BLOCK_WEIGHT};
        /** Chunks paying less are not taken. */
        CFeeRate min_block_feerate{CFeeRate{1}};
        /** Logs the fee rate of each transaction taken. */
        bool print_modified_fee{false};
    };

    /** Keeps a clamped copy of the options; a null pool, or use_mempool false, builds without the pool. */
    BlockAssembler(Chainstate& chainstate, CTxMemPool* mempool, const Options& options);

    /**
     * A template on the active tip; throws std::runtime_error "TestBlockValidity failed: %s" when
     * check_block_validity is set and the block is invalid.
     */
    std::unique_ptr<CBlockTemplate> CreateNewBlock();

    const Options& GetOptions() const { return m_options; }

    /** The pool-transaction count and the weight of the last template built, for the mining information RPC. */
    static AtomicOptionalCount last_block_tx_count;
    static AtomicOptionalCount last_block_weight;

private:
    void resetBlock();
    /** Takes the pool's chunks in mining order until the block is full or the rates fall below the minimum. */
    void FillFromChunks();
    bool ChunkFitsLimits(int64_t adjusted_weight, int64_t sigops_cost) const;
    bool ChunkIsFinal(const CTxMemPool::Entries& chunk) const;
    /** The network's per-transaction block rules at m_height, and at most one iso1 transaction per template. */
    bool ChunkPassesNetworkRules(const CTxMemPool::Entries& chunk, const CCoinsViewCache& view, bool& carries_iso1) const;
    void AddToBlock(const CTxMemPoolEntry& entry);

    std::unique_ptr<CBlockTemplate> m_template;
    uint64_t m_block_weight{0};
    uint64_t m_block_tx_count{0};
    uint64_t m_block_sigops_cost{0};
    CAmount m_block_fees{0};
    int32_t m_height{0};
    int64_t m_lock_time_cutoff{0};
    /** Whether a transaction with an iso1 payload is in the block: a block may hold one. */
    bool m_iso1_taken{false};
    const CChainParams& m_chainparams;
    CTxMemPool* const m_mempool;
    Chainstate& m_chainstate;
    const Options m_options;
};

/** Reads -blockmaxweight, -blockmintxfee (an unparseable amount is ignored), -printpriority and, when unset, -blockreservedweight. */
void ApplyArgsManOptions(const ArgsManager& args, BlockAssembler::Options& options);

/** The least time a block on pindex_prev may carry: median time past + 1, and at a retarget at least the parent's time − 600. */
int64_t MinimumTemplateTime(const CBlockIndex* pindex_prev, int64_t difficulty_adjustment_interval);
/**
 * Raises the header's time to max(MinimumTemplateTime, now), never lowering it, and on a
 * minimum-difficulty chain recomputes the target; the seconds it was raised by (0 or less: unchanged).
 */
int64_t UpdateTime(CBlockHeader& block, const Consensus::Params& consensus, const CBlockIndex* pindex_prev);
/** Puts the coinbase first (the only transaction of an empty block), sets the header fields and the merkle root. */
void SetCoinbaseAndHeader(CBlock& block, CTransactionRef coinbase, uint32_t version, uint32_t time, uint32_t nonce);
/** Replaces the coinbase's witness commitment with one over the block's current transactions; throws std::out_of_range for an empty block. */
void RebuildWitnessCommitment(CBlock& block, ChainstateManager& chainman);

/** The active tip; none while the chain is empty. Takes cs_main. */
std::optional<interfaces::BlockRef> CurrentTipRef(ChainstateManager& chainman);
/**
 * Waits for a known tip, then until the deadline for one other than current_tip (or for the tip to
 * become unset); the timeout is clamped to [0, 100 years] in place. Nothing on shutdown or interrupt
 * (the flag is cleared), else the tip at the end of the wait.
 */
std::optional<interfaces::BlockRef> WaitForTipChange(ChainstateManager& chainman, KernelNotifications& notifications, const uint256& current_tip,
                                                     MillisecondsDouble& timeout, bool& interrupt);
/**
 * While the best header is ahead of the tip, waits clamp(blocks ahead, 3, 20) seconds, starting over
 * on every new tip. False on shutdown or interrupt (the flag is cleared), true once caught up or cooled down.
 */
bool CooldownWhileHeadersAhead(ChainstateManager& chainman, KernelNotifications& notifications, const uint256& last_tip, bool& interrupt);
/** Ends exactly one wait on the flag: the one running, or the next one. */
void WakeWaiters(KernelNotifications& notifications, bool& interrupt);

struct TemplateWaitOptions {
    MillisecondsDouble timeout{std::numeric_limits<double>::max()};
    /** At least MAX_MONEY: fees never trigger a new template, only a tip change does. */
    CAmount fee_threshold{MAX_MONEY};
};

/**
 * About once a second until the deadline, builds a new template and returns it when the tip moved
 * (on a minimum-difficulty chain also when the tip is more than 1,200 s older than the last round)
 * or when its fees reach the current template's plus the threshold. Null at the deadline, on
 * shutdown and on interrupt (the flag is cleared).
 */
std::unique_ptr<CBlockTemplate> WaitForBetterTemplate(ChainstateManager& chainman, KernelNotifications& notifications, CTxMemPool* mempool,
                                                      const CBlockTemplate& current, const TemplateWaitOptions& options,
                                                      const BlockAssembler::Options& assemble_options, bool& interrupt);

} // namespace node

#endif // ZELTAR_NODE_MINER_H
