#include <node/miner.h>

#include <chain.h>
#include <common/args.h>
#include <consensus/merkle.h>
#include <consensus/tx_verify.h>
#include <init.h>
#include <ipfscommit.h>
#include <logging.h>
#include <node/kernel_notifications.h>
#include <policy/networkrules.h>
#include <policy/virtual_size.h>
#include <pow.h>
#include <serialize.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/int128.h>
#include <util/moneystr.h>
#include <util/time.h>
#include <validation.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace node {

AtomicOptionalCount BlockAssembler::last_block_tx_count;
AtomicOptionalCount BlockAssembler::last_block_weight;

namespace {

/** A build stops after this many chunks in a row did not fit, once the block is this close to full. */
constexpr int MAX_CONSECUTIVE_FAILURES{1000};
constexpr uint64_t BLOCK_FULL_ENOUGH_WEIGHT_DELTA{4000};
/** The minimum-difficulty rule of the template wait: a tip this much older than the last round counts as new. */
constexpr std::chrono::seconds MIN_DIFFICULTY_TIP_AGE{1200};
constexpr uint32_t COINBASE_SEQUENCE{CTxIn::SEQUENCE_FINAL - 1};
constexpr uint64_t HEADER_SIZE{80};

BlockAssembler::Options ClampOptions(BlockAssembler::Options options)
{
    options.block_reserved_weight = std::clamp<size_t>(options.block_reserved_weight.value_or(DEFAULT_BLOCK_RESERVED_WEIGHT),
                                                       MINIMUM_BLOCK_RESERVED_WEIGHT, MAX_BLOCK_WEIGHT);
    options.coinbase_max_additional_sigops = std::min<size_t>(options.coinbase_max_additional_sigops, MAX_BLOCK_SIGOPS_COST);
    options.max_block_weight = std::clamp<size_t>(options.max_block_weight, *options.block_reserved_weight, MAX_BLOCK_WEIGHT);
    return options;
}


double MillisecondsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

CAmount TotalFees(const CBlockTemplate& block_template)
{
    CAmount total{0};
    for (const CAmount fee : block_template.tx_fees) total += fee;
    return total;
}

/** Whether an input of the transaction spends an output of a pool transaction; the caller holds the pool lock. */
bool SpendsPoolOutput(const CTxMemPool& pool, const CTransaction& tx)
{
    return std::any_of(tx.vin.begin(), tx.vin.end(), [&](const CTxIn& in) { return pool.GetIter(in.prevout.hash).has_value(); });
}

} // namespace

BlockAssembler::BlockAssembler(Chainstate& chainstate, CTxMemPool* mempool, const Options& options)
    : m_chainparams{chainstate.m_chainman.GetParams()},
      m_mempool{options.use_mempool ? mempool : nullptr},
      m_chainstate{chainstate},
      m_options{ClampOptions(options)}
{
}

void BlockAssembler::resetBlock()
{
    m_block_weight = *Assert(m_options.block_reserved_weight);
    m_block_sigops_cost = m_options.coinbase_max_additional_sigops;
    m_block_tx_count = 0;
    m_block_fees = 0;
    m_iso1_taken = false;
}

std::unique_ptr<CBlockTemplate> BlockAssembler::CreateNewBlock()
{
    const auto time_start{std::chrono::steady_clock::now()};
    resetBlock();
    m_template = std::make_unique<CBlockTemplate>();
    CBlock& block{m_template->block};
    block.vtx.emplace_back(); // the coinbase's place

    std::lock_guard lock{cs_main};
    const CBlockIndex* const pindex_prev{Assert(m_chainstate.m_chain.Tip())};
    m_height = pindex_prev->nHeight + 1;
    const Consensus::Params& consensus{m_chainparams.consensus};
    block.nVersion = m_chainstate.m_chainman.m_versionbitscache.BlockVersionFor(pindex_prev, m_chainparams);
    // Only where the target never moves may a test force another version.
    if (consensus.noPowRetargeting) block.nVersion = globalArgs.GetOptionIntOr<int32_t>("-blockversion", block.nVersion);
    block.nTime = static_cast<uint32_t>(GetTimeSeconds());
    m_lock_time_cutoff = pindex_prev->GetMedianTimePast();

    if (m_mempool) {
        std::lock_guard pool_lock{m_mempool->m_pool_mutex};
        Assert(!m_mempool->m_builder);
        m_mempool->m_builder = m_mempool->m_txgraph->GetBlockBuilder();
        // The builder must go even when the selection throws, or no later build could start.
        struct DropBuilder {
            CTxMemPool& pool;
            ~DropBuilder() { pool.m_builder.reset(); }
        } drop_builder{*m_mempool};
        FillFromChunks();
    }

    const auto time_chunks{std::chrono::steady_clock::now()};
    last_block_tx_count.Set(m_block_tx_count);
    last_block_weight.Set(m_block_weight);

    Assert(m_height > 0);
    CMutableTransaction coinbase;
    coinbase.version = 2;
    coinbase.vin.resize(1);
    coinbase.vin[0].prevout.SetNull();
    // A non-final sequence makes the lock time count, which ties the coinbase to its height.
    coinbase.vin[0].nSequence = COINBASE_SEQUENCE;
    coinbase.vin[0].scriptSig = CScript() << int64_t{m_height};
    if (m_options.dummy_extranonce) coinbase.vin[0].scriptSig << OP_0;
    coinbase.vout.emplace_back(GetBlockSubsidy(m_height, consensus) + m_block_fees, m_options.coinbase_output_script);
    coinbase.nLockTime = static_cast<uint32_t>(m_height - 1);

    CoinbaseTemplate& coinbase_template{m_template->coinbase};
    coinbase_template.version = static_cast<uint32_t>(coinbase.version);
    coinbase_template.sequence = coinbase.vin[0].nSequence;
    coinbase_template.script_sig_prefix = coinbase.vin[0].scriptSig;
    coinbase_template.block_reward_remaining = coinbase.vout[0].nValue;
    coinbase_template.lock_time = coinbase.nLockTime;

    block.vtx[0] = MakeTransactionRef(std::move(coinbase));
    m_chainstate.m_chainman.AddWitnessCommitment(block, pindex_prev);

    const CTransaction& final_coinbase{*block.vtx[0]};
    if (final_coinbase.HasWitness()) {
        const std::vector<std::vector<unsigned char>>& stack{final_coinbase.vin[0].scriptWitness.stack};
        Assert(stack.size() == 1 && stack[0].size() == uint256::size());
        coinbase_template.witness = uint256{stack[0]};
    }
    if (const int commitment_index{FindWitnessCommitmentOutput(block)}; commitment_index != -1) {
        Assert(static_cast<size_t>(commitment_index) < final_coinbase.vout.size());
        coinbase_template.required_outputs.push_back(final_coinbase.vout[commitment_index]);
    }

    // The block's weight without serializing it: the header and transaction count carry no witness.
    const uint64_t block_weight{WITNESS_SCALE_FACTOR * (HEADER_SIZE + GetCompactSizeLength(block.vtx.size())) +
                                static_cast<uint64_t>(TransactionWeight(*block.vtx[0])) + m_block_weight - *m_options.block_reserved_weight};
    LogInfo("CreateNewBlock(): block weight: %u txs: %u fees: %ld sigops %d", block_weight, m_block_tx_count, m_block_fees, m_block_sigops_cost);

    block.hashPrevBlock = pindex_prev->GetBlockHash();
    UpdateTime(block, consensus, pindex_prev);
    block.nBits = NextWorkRequired(pindex_prev, block, consensus);
    block.nNonce = 0;

    if (m_options.check_block_validity) {
        const BlockValidationState state{TestBlockValidity(m_chainstate, block, /*check_pow=*/false, /*check_merkle_root=*/false)};
        if (!state.IsValid()) throw std::runtime_error{tinyformat::FormatToString("TestBlockValidity failed: %s", state.ToString())};
    }
    const auto time_end{std::chrono::steady_clock::now()};
    LogDebug(KXLog::BENCH, "CreateNewBlock() chunks: %.2fms, validity: %.2fms (total %.2fms)", MillisecondsBetween(time_start, time_chunks),
             MillisecondsBetween(time_chunks, time_end), MillisecondsBetween(time_start, time_end));
    return std::move(m_template);
}

void BlockAssembler::FillFromChunks()
{
    // Pool outputs are absent from this view, as they are from the coins a block's rules read.
    const CCoinsViewCache view{&m_chainstate.CoinsTip()};
    const CFeeRate& min_rate{m_options.min_block_feerate};
    int consecutive_failures{0};
    CTxMemPool::Entries chunk;
    chunk.reserve(64);
    while (true) {
        chunk.clear();
        const FeePerUnit<WeightTag> chunk_rate{m_mempool->BuilderChunk(chunk)};
        if (chunk.empty()) break;
        const int64_t chunk_vsize{(int64_t{chunk_rate.size} + 3) / 4};
        // Chunks come in falling fee-rate order: none after this one can pay enough.
        if (Int128{chunk_rate.fee} * min_rate.Size() < Int128{chunk_vsize} * min_rate.Fee()) break;

        int64_t chunk_sigops{0};
        for (const CTxMemPoolEntry* entry : chunk) chunk_sigops += entry->GetSigOpCost();
        bool carries_iso1{false};
        if (ChunkFitsLimits(chunk_rate.size, chunk_sigops) && ChunkIsFinal(chunk) && ChunkPassesNetworkRules(chunk, view, carries_iso1)) {
            m_mempool->m_builder->Include();
            for (const CTxMemPoolEntry* entry : chunk) AddToBlock(*entry);
            m_iso1_taken = m_iso1_taken || carries_iso1;
            m_template->chunk_feerates.emplace_back(chunk_rate.fee, static_cast<int32_t>(chunk_vsize));
            consecutive_failures = 0;
        } else {
            m_mempool->m_builder->Skip();
            ++consecutive_failures;
            if (consecutive_failures > MAX_CONSECUTIVE_FAILURES && m_block_weight + BLOCK_FULL_ENOUGH_WEIGHT_DELTA > m_options.max_block_weight) break;
        }
    }
}

bool BlockAssembler::ChunkFitsLimits(int64_t adjusted_weight, int64_t sigops_cost) const
{
    return m_block_weight + static_cast<uint64_t>(adjusted_weight) < m_options.max_block_weight &&
           m_block_sigops_cost + static_cast<uint64_t>(sigops_cost) < static_cast<uint64_t>(MAX_BLOCK_SIGOPS_COST);
}

bool BlockAssembler::ChunkIsFinal(const CTxMemPool::Entries& chunk) const
{
    return std::all_of(chunk.begin(), chunk.end(), [&](const CTxMemPoolEntry* entry) { return IsTxFinal(entry->GetTx(), m_height, m_lock_time_cutoff); });
}

bool BlockAssembler::ChunkPassesNetworkRules(const CTxMemPool::Entries& chunk, const CCoinsViewCache& view, bool& carries_iso1) const
{
    const Consensus::Params& consensus{m_chainparams.consensus};
    // From this height the burn and fee rules read the inputs' coins from the chain before the block:
    // an output of an earlier transaction of the same block is missing there.
    const bool after_v2{m_height >= consensus.IPFSCommitV2Height};
    const bool zlt3_reads_inputs{after_v2 && consensus.IPFSCommitV2BurnPerByte > 0};
    const bool iso1_reads_inputs{after_v2 && consensus.ISO1FeePerByte > 0};
    carries_iso1 = false;
    for (const CTxMemPoolEntry* entry : chunk) {
        const CTransaction& tx{entry->GetTx()};
        std::string reason;
        if (!CheckNetworkTransactionRules(tx, m_height, consensus, view, reason)) {
            LogDebug(KXLog::MEMPOOL, "CreateNewBlock(): skipping %s: %s", tx.GetHash().ToString(), reason);
            return false;
        }
        const bool zlt3{CarriesTaggedPayload(tx, "zlt3")};
        const bool iso1{CarriesTaggedPayload(tx, "iso1")};
        if (iso1) {
            if (m_iso1_taken || carries_iso1) return false;
            carries_iso1 = true;
        }
        if (((zlt3 && zlt3_reads_inputs) || (iso1 && iso1_reads_inputs)) && SpendsPoolOutput(*m_mempool, tx)) return false;
    }
    return true;
}

void BlockAssembler::AddToBlock(const CTxMemPoolEntry& entry)
{
    m_template->block.vtx.push_back(entry.GetSharedTx());
    m_template->tx_fees.push_back(entry.GetFee());
    m_template->tx_sigops_costs.push_back(entry.GetSigOpCost());
    m_block_weight += static_cast<uint64_t>(entry.GetTxWeight());
    ++m_block_tx_count;
    m_block_sigops_cost += static_cast<uint64_t>(entry.GetSigOpCost());
    m_block_fees += entry.GetFee();
    if (m_options.print_modified_fee) {
        LogInfo("fee rate %s txid %s", CFeeRate(entry.GetModifiedFee(), static_cast<int32_t>(entry.GetTxSize())).ToString(),
                entry.GetTx().GetHash().ToString());
    }
}

void ApplyArgsManOptions(const ArgsManager& args, BlockAssembler::Options& options)
{
    // A negative weight would wrap; the constructor raises 0 to the reserved weight.
    options.max_block_weight = static_cast<size_t>(std::max<int64_t>(0, args.GetOptionIntOr<int64_t>("-blockmaxweight", static_cast<int64_t>(options.max_block_weight))));
    if (const std::optional<std::string> fee_text{args.GetOptionString("-blockmintxfee")}) {
        if (const std::optional<CAmount> fee{ParseAmount(*fee_text)}) options.min_block_feerate = CFeeRate{*fee};
    }
    options.print_modified_fee = args.GetOptionBoolOr("-printpriority", options.print_modified_fee);
    if (!options.block_reserved_weight) {
        if (const std::optional<int64_t> reserved{args.GetOptionInt<int64_t>("-blockreservedweight")}) {
            options.block_reserved_weight = static_cast<size_t>(std::max<int64_t>(0, *reserved));
        }
    }
}

int64_t MinimumTemplateTime(const CBlockIndex* pindex_prev, int64_t difficulty_adjustment_interval)
{
    int64_t min_time{pindex_prev->GetMedianTimePast() + 1};
    // A retarget block may not fall far behind its parent (the time-warp rule).
    if ((pindex_prev->nHeight + 1) % difficulty_adjustment_interval == 0) min_time = std::max(min_time, int64_t{pindex_prev->nTime} - MAX_TIMEWARP);
    return min_time;
}

int64_t UpdateTime(CBlockHeader& block, const Consensus::Params& consensus, const CBlockIndex* pindex_prev)
{
    const int64_t old_time{int64_t{block.nTime}};
    const int64_t new_time{std::max(MinimumTemplateTime(pindex_prev, consensus.powTargetTimespan / consensus.powTargetSpacing), GetTimeSeconds())};
    if (old_time < new_time) block.nTime = static_cast<uint32_t>(new_time);
    // Where a late block may fall back to the easiest target, the target depends on the time.
    if (consensus.allowMinDifficultyBlocks) block.nBits = NextWorkRequired(pindex_prev, block, consensus);
    return new_time - old_time;
}

void SetCoinbaseAndHeader(CBlock& block, CTransactionRef coinbase, uint32_t version, uint32_t time, uint32_t nonce)
{
    if (block.vtx.empty()) {
        block.vtx.push_back(std::move(coinbase));
    } else {
        block.vtx[0] = std::move(coinbase);
    }
    block.nVersion = static_cast<int32_t>(version);
    block.nTime = time;
    block.nNonce = nonce;
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    block.fChecked = false;
    block.m_checked_witness_commitment = false;
    block.m_checked_merkle_root = false;
}

void RebuildWitnessCommitment(CBlock& block, ChainstateManager& chainman)
{
    CMutableTransaction coinbase{*block.vtx.at(0)};
    if (const int commitment_index{FindWitnessCommitmentOutput(block)}; commitment_index != -1) {
        coinbase.vout.erase(coinbase.vout.begin() + commitment_index);
    }
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));
    const CBlockIndex* pindex_prev;
    {
        std::lock_guard lock{cs_main};
        pindex_prev = chainman.m_blockman.LookupBlockIndex(block.hashPrevBlock);
    }
    chainman.AddWitnessCommitment(block, pindex_prev);
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
}

std::optional<interfaces::BlockRef> CurrentTipRef(ChainstateManager& chainman)
{
    std::lock_guard lock{cs_main};
    const CBlockIndex* const tip{chainman.ActiveChain().Tip()};
    if (!tip) return std::nullopt;
    return interfaces::BlockRef{tip->GetBlockHash(), tip->nHeight};
}

std::optional<interfaces::BlockRef> WaitForTipChange(ChainstateManager& chainman, KernelNotifications& notifications, const uint256& current_tip,
                                                     MillisecondsDouble& timeout, bool& interrupt)
{
    timeout = std::clamp(timeout, MillisecondsDouble{0}, MillisecondsDouble{MAX_TEMPLATE_WAIT_MS});
    const auto deadline{MockableSteadyClock::now() + std::chrono::duration_cast<MockableSteadyClock::duration>(timeout)};
    {
        std::unique_lock lock{notifications.m_tip_mutex};
        const auto stopped{[&] { return static_cast<bool>(chainman.m_interrupt) || interrupt; }};
        notifications.m_tip_changed.wait(lock, [&] { return notifications.m_last_tip.has_value() || stopped(); });
        notifications.m_tip_changed.wait_until(lock, deadline, [&] { return notifications.m_last_tip != current_tip || stopped(); });
        if (stopped()) {
            interrupt = false;
            return std::nullopt;
        }
    }
    return CurrentTipRef(chainman);
}

bool CooldownWhileHeadersAhead(ChainstateManager& chainman, KernelNotifications& notifications, const uint256& last_tip, bool& interrupt)
{
    uint256 known_tip{last_tip};
    while (const std::optional<int> blocks_ahead{chainman.BlocksAheadOfTip()}) {
        const auto deadline{MockableSteadyClock::now() + std::chrono::seconds{std::clamp(*blocks_ahead, 3, 20)}};
        {
            std::unique_lock lock{notifications.m_tip_mutex};
            const auto new_tip{[&] { return notifications.m_last_tip && *notifications.m_last_tip != known_tip; }};
            notifications.m_tip_changed.wait_until(lock, deadline, [&] { return static_cast<bool>(chainman.m_interrupt) || interrupt || new_tip(); });
            if (chainman.m_interrupt || interrupt) {
                interrupt = false;
                return false;
            }
            if (new_tip()) {
                // The node is catching up: cool down afresh from the new tip.
                known_tip = *notifications.m_last_tip;
                continue;
            }
        }
        if (MockableSteadyClock::now() >= deadline) return true;
    }
    return true;
}

void WakeWaiters(KernelNotifications& notifications, bool& interrupt)
{
    std::lock_guard lock{notifications.m_tip_mutex};
    interrupt = true;
    notifications.m_tip_changed.notify_all();
}

std::unique_ptr<CBlockTemplate> WaitForBetterTemplate(ChainstateManager& chainman, KernelNotifications& notifications, CTxMemPool* mempool,
                                                      const CBlockTemplate& current, const TemplateWaitOptions& options,
                                                      const BlockAssembler::Options& assemble_options, bool& interrupt)
{
    NodeClock::time_point last_update{NodeClock::now()};
    const MillisecondsDouble timeout{std::clamp(options.timeout, MillisecondsDouble{0}, MillisecondsDouble{MAX_TEMPLATE_WAIT_MS})};
    const NodeClock::time_point deadline{last_update + std::chrono::duration_cast<NodeClock::duration>(timeout)};
    const bool allow_min_difficulty{chainman.GetConsensus().allowMinDifficultyBlocks};
    std::optional<CAmount> current_fees;
    do {
        bool tip_changed{false};
        {
            std::unique_lock lock{notifications.m_tip_mutex};
            const auto round_end{std::min(last_update + std::chrono::seconds{1}, deadline)};
            notifications.m_tip_changed.wait_until(lock, round_end, [&] {
                tip_changed = notifications.m_last_tip && *notifications.m_last_tip != current.block.hashPrevBlock;
                return tip_changed || static_cast<bool>(chainman.m_interrupt) || interrupt;
            });
            if (interrupt) {
                interrupt = false;
                return nullptr;
            }
        }
        if (chainman.m_interrupt) return nullptr;
        {
            std::lock_guard lock{cs_main};
            if (!tip_changed && allow_min_difficulty) {
                // A block that late may fall back to the easiest target: a fresh template pays.
                const NodeClock::time_point tip_time{std::chrono::seconds{int64_t{chainman.ActiveTip()->nTime}}};
                tip_changed = tip_time < last_update - MIN_DIFFICULTY_TIP_AGE;
            }
            if (tip_changed || options.fee_threshold < MAX_MONEY) {
                std::unique_ptr<CBlockTemplate> candidate{BlockAssembler{chainman.ActiveChainstate(), mempool, assemble_options}.CreateNewBlock()};
                if (tip_changed) return candidate;
                if (!current_fees) current_fees = TotalFees(current);
                if (TotalFees(*candidate) >= *current_fees + options.fee_threshold) return candidate;
            }
            last_update = NodeClock::now();
        }
    } while (last_update < deadline);
    return nullptr;
}

} // namespace node
