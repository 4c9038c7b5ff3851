// Block connection: applying a block to a coins view with every rule that needs the spent coins, and
// its building blocks (the subsidy schedule, the script rules by height, the coin update of one
// transaction). Runs under cs_main; script checks may run on the check queue's workers.
#include <validation.h>

#include <addresstype.h>
#include <chain.h>
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <consensus/tx_verify.h>
#include <key_io.h>
#include <logging.h>
#include <minerregistryview.h>
#include <script/script_error.h>
#include <script/sighash.h>
#include <tinyformat.h>
#include <undo.h>
#include <util/check.h>
#include <zltmtx.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {
/** Blocks at least this many seconds of work below the best header may skip their scripts. */
constexpr int64_t ASSUMED_VALID_MIN_DEPTH_SECONDS{60 * 60 * 24 * 7 * 2};
/** From this height the duplicate-transaction scan runs again on every chain. */
constexpr int KEP30_RESCAN_HEIGHT{1'983'702};
/** Checks handed to the queue at a time, per worker: enough to keep each busy, so that a block of small
 *  transactions costs a few wake-ups rather than one per transaction. */
constexpr size_t HANDOFF_CHECKS_PER_WORKER{8};
/** A block with fewer deferred checks is checked by this thread alone: a lone check cannot be shared, and
 *  handing it over would only add a wake-up and a wait. */
constexpr size_t MIN_QUEUED_CHECKS{2};

/** Why the block's scripts must be checked, or null when the assumed-valid block vouches for them. */
const char* ScriptCheckReason(const ChainstateManager& chainman, const node::BlockManager& blockman, const CBlockIndex& block)
{
    const uint256& assumed_valid{chainman.AssumedValidBlock()};
    if (assumed_valid.IsNull()) return "assumevalid=0 (always verify)";
    const CBlockIndex* assumed_valid_entry{blockman.LookupBlockIndex(assumed_valid)};
    if (assumed_valid_entry == nullptr) return "assumevalid hash not in headers";
    if (assumed_valid_entry->GetAncestor(block.nHeight) != &block) {
        return assumed_valid_entry->nHeight < block.nHeight ? "block height above assumevalid height" : "block not in assumevalid chain";
    }
    const CBlockIndex* best_header{chainman.m_best_header};
    if (best_header == nullptr || best_header->GetAncestor(block.nHeight) != &block) return "block not in best header chain";
    if (best_header->nChainWork < chainman.MinimumChainWork()) return "best header chainwork below minimumchainwork";
    if (BlockProofEquivalentTime(*best_header, block, *best_header, chainman.GetConsensus()) <= ASSUMED_VALID_MIN_DEPTH_SECONDS) {
        return "block too recent relative to best header";
    }
    return nullptr;
}

/** Whether some coinbase output with an address pays a miner the registry holds as active at `time`. */
bool PaysActiveMiner(const CTransaction& coinbase, const MinerRegistryView& registry, const CChainParams& chain_params, int64_t time)
{
    for (const CTxOut& out : coinbase.vout) {
        CTxDestination destination;
        if (!ExtractDestination(out.scriptPubKey, destination)) continue;
        if (registry.IsActiveMiner(EncodeDestination(destination, chain_params), time)) return true;
    }
    return false;
}

using BenchClock = std::chrono::steady_clock;

double Millis(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

/** Adds a stage's time to its accumulator; the stage's own time. */
std::chrono::nanoseconds Accumulate(std::chrono::nanoseconds& total, BenchClock::time_point from, BenchClock::time_point to)
{
    const std::chrono::nanoseconds spent{to - from};
    total += spent;
    return spent;
}

bool SystemError(kernel::Notifications& notifications, BlockValidationState& state, const std::string& what)
{
    return FatalError(notifications, state, tinyformat::FormatBilingual("System error while connecting block: %s", what));
}
} // namespace

bool Chainstate::FollowedByStores() const
{
    return this == &m_chainman.ChainstateForIndexes();
}

bool Chainstate::WritesMinerRegistry() const
{
    return m_chainman.GetMinerRegistry() != nullptr && FollowedByStores();
}

bool Chainstate::WaitsForMinerRegistry() const
{
    return m_chainman.GetMinerRegistry() != nullptr && !m_target_blockhash && !FollowedByStores();
}

CAmount GetBlockSubsidy(int nHeight, const Consensus::Params& consensusParams)
{
    const int halvings{nHeight / consensusParams.subsidyHalvingInterval};
    // Shifting a 64-bit value by 64 or more is undefined; the subsidy is long gone by then.
    if (halvings >= 64) return 0;
    CAmount subsidy{50 * COIN};
    subsidy >>= halvings;
    return subsidy;
}

script_verify_flags GetBlockScriptFlags(const CBlockIndex& block_index, const ChainstateManager& chainman)
{
    const Consensus::Params& consensus{chainman.GetConsensus()};
    Assert(block_index.phashBlock);
    script_verify_flags flags{SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT};
    if (const auto exception{consensus.scriptFlagExceptions.find(*block_index.phashBlock)}; exception != consensus.scriptFlagExceptions.end()) {
        flags = exception->second;
    }
    const int height{block_index.nHeight};
    if (height >= consensus.kep66Height) flags |= SCRIPT_VERIFY_DERSIG;
    if (height >= consensus.kep65Height) flags |= SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY;
    if (height >= consensus.csvHeight) flags |= SCRIPT_VERIFY_CHECKSEQUENCEVERIFY;
    if (height >= consensus.segwitHeight) flags |= SCRIPT_VERIFY_NULLDUMMY;
    return flags;
}

void UpdateCoins(const CTransaction& tx, CCoinsViewCache& inputs, CTxUndo& txundo, int nHeight)
{
    if (!tx.IsCoinBase()) {
        txundo.vprevout.reserve(tx.vin.size());
        for (const CTxIn& txin : tx.vin) {
            txundo.vprevout.emplace_back();
            const bool is_spent{inputs.SpendOutput(txin.prevout, &txundo.vprevout.back())};
            Assert(is_spent);
        }
    }
    AddTransactionCoins(inputs, tx, nHeight);
}

bool Chainstate::ConnectBlock(const CBlock& block, BlockValidationState& state, CBlockIndex* pindex, CCoinsViewCache& view, bool fJustCheck,
                              MinerRegistryOverlay* registry)
try {
    const auto time_start{BenchClock::now()};
    Assert(pindex);
    const uint256 block_hash{block.GetHash()};
    Assert(*pindex->phashBlock == block_hash);
    const Consensus::Params& params{m_chainman.GetConsensus()};

    if (!CheckBlock(block, state, params, !fJustCheck, !fJustCheck)) {
        if (state.GetResult() == BlockValidationResult::BLOCK_MUTATED) {
            // The block passed these checks when it was accepted: the data changed on disk or in memory.
            return FatalError(m_chainman.GetNotifications(), state, tinyformat::FormatBilingual("Corrupt block found indicating potential hardware failure."));
        }
        LogError("%s: Consensus::CheckBlock: %s\n", "ConnectBlock", state.ToString());
        return false;
    }

    const uint256 hashPrevBlock{pindex->pprev == nullptr ? uint256{} : pindex->pprev->GetBlockHash()};
    Assert(hashPrevBlock == view.GetBestBlock());
    ++m_chainman.num_blocks_total;

    MinerRegistryStore* const store{m_chainman.GetMinerRegistry()};
    const bool commit_registry{!fJustCheck && registry == nullptr && WritesMinerRegistry()};
    // The genesis block's outputs are not spendable: they never enter the coin set.
    if (block_hash == params.hashGenesisBlock) {
        if (!fJustCheck) view.SetBestBlockHash(pindex->GetBlockHash());
        if (commit_registry && store->GetBestBlock() != block_hash && !store->CommitBlock({}, {}, block_hash, hashPrevBlock)) {
            return SystemError(m_chainman.GetNotifications(), state, "miner registry is not at the block's parent");
        }
        return true;
    }

    const char* const script_check_reason{ScriptCheckReason(m_chainman, m_blockman, *pindex)};
    const double blocks{static_cast<double>(m_chainman.num_blocks_total)};
    const auto time_1{BenchClock::now()};
    const auto sanity{Accumulate(m_chainman.time_sanity_checks, time_start, time_1)};
    LogDebug(KXLog::BENCH, "    - Sanity checks: %.2fms [%.2fs (%.2fms/blk)]\n", Millis(sanity), Millis(m_chainman.time_sanity_checks) / 1000,
             Millis(m_chainman.time_sanity_checks) / blocks);

    Assert(pindex->pprev);
    const CBlockIndex* kep34_ancestor{pindex->pprev->GetAncestor(params.kep34Height)};
    const bool enforce_kep30{kep34_ancestor == nullptr || kep34_ancestor->GetBlockHash() != params.kep34Hash ||
                             pindex->nHeight >= KEP30_RESCAN_HEIGHT};
    if (enforce_kep30) {
        for (const CTransactionRef& tx : block.vtx) {
            for (size_t o = 0; o < tx->vout.size(); ++o) {
                if (view.HaveCoin(COutPoint{tx->GetHash(), static_cast<uint32_t>(o)})) {
                    state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-txns-KEP30", "tried to overwrite transaction");
                }
            }
        }
    }

    const script_verify_flags flags{GetBlockScriptFlags(*pindex, m_chainman)};
    const int lock_time_flags{pindex->nHeight >= params.csvHeight ? LOCKTIME_VERIFY_SEQUENCE : 0};
    const auto time_2{BenchClock::now()};
    const auto fork{Accumulate(m_chainman.time_fork_checks, time_1, time_2)};
    LogDebug(KXLog::BENCH, "    - Fork checks: %.2fms [%.2fs (%.2fms/blk)]\n", Millis(fork), Millis(m_chainman.time_fork_checks) / 1000,
             Millis(m_chainman.time_fork_checks) / blocks);

    if (m_assumeutxo == Assumeutxo::VALIDATED && !m_target_blockhash &&
        (!m_last_script_check_reason || *m_last_script_check_reason != script_check_reason)) {
        if (script_check_reason == nullptr) {
            LogInfo("Disabling script verification at block #%d (%s).", pindex->nHeight, block_hash.ToString());
        } else {
            LogInfo("Enabling script verification at block #%d (%s): %s.", pindex->nHeight, block_hash.ToString(), script_check_reason);
        }
        m_last_script_check_reason = script_check_reason;
    }

    // The network's fee rules see the coins the block spends, before any of them is spent.
    if (const NetworkBlockRules* rules{m_chainman.GetNetworkBlockRules()}) {
        std::string error;
        if (!rules->CheckIPFSCommitmentBurns(block, pindex->nHeight, m_chainman.GetParams(), view, error)) {
            LogError("ConnectBlock(): %s\n", error);
            if (state.IsValid()) state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, error, "bad ipfs commitment");
            return false;
        }
        error.clear();
        if (!rules->CheckISO1FeeRule(block, pindex->nHeight, m_chainman.GetParams(), view, error)) {
            LogError("ConnectBlock(): %s\n", error);
            if (state.IsValid()) state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, error, "bad iso20022 commitment");
            return false;
        }
    }

    // The registry as of the parent judges the coinbase; the block's own registry changes never count for it.
    const MinerRegistryView* const parent_registry{registry != nullptr ? static_cast<const MinerRegistryView*>(registry) : store};
    if (commit_registry && store->GetBestBlock() != hashPrevBlock) {
        return SystemError(m_chainman.GetNotifications(), state, "miner registry is not at the block's parent");
    }
    if (parent_registry != nullptr && pindex->nHeight >= params.MinerRegistryHeight &&
        !PaysActiveMiner(*block.vtx[0], *parent_registry, m_chainman.GetParams(), pindex->pprev->GetMedianTimePast())) {
        if (state.IsValid()) {
            state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "miner-not-permitted", "coinbase does not pay to a KYC-approved miner address");
        }
        LogInfo("Block validation error: %s", state.ToString());
        return false;
    }

    // The network's index updates and the registry's changes belong to this block's connection:
    // gathered now, written only once its undo data is on disk.
    std::unique_ptr<PreparedBlockUpdates> prepared_updates;
    std::optional<MinerRegistryOverlay> block_registry;
    if (!fJustCheck) {
        if (const NetworkBlockRules* rules{m_chainman.GetNetworkBlockRules()}) {
            const CBlockIndex* const connecting{pindex};
            const NetworkBlockRules::AncestorTest is_ancestor{[this, connecting](const uint256& hash) {
                const CBlockIndex* entry{m_blockman.LookupBlockIndex(hash)};
                return entry != nullptr && entry != connecting && connecting->GetAncestor(entry->nHeight) == entry;
            }};
            prepared_updates = rules->PrepareBlockUpdates(block, pindex->nHeight, int64_t{pindex->nTime}, view, is_ancestor);
        }
        if (parent_registry != nullptr) block_registry.emplace(*parent_registry);
    }

    const bool check_scripts{script_check_reason != nullptr};
    const int workers{m_chainman.m_script_check_queue.HasThreads() ? m_chainman.ScriptCheckWorkers() : 0};
    // With workers the checks are deferred to the end of the block, as the queue would run them, wherever they run.
    const bool defer_checks{check_scripts && workers > 0};
    const size_t handoff_size{HANDOFF_CHECKS_PER_WORKER * static_cast<size_t>(std::max(workers, 1))};
    std::vector<PrecomputedTransactionData> txsdata(block.vtx.size());
    CBlockUndo blockundo;
    blockundo.vtxundo.reserve(block.vtx.size() - 1);
    CAmount fees{0};
    int64_t sigop_cost{0};
    unsigned int inputs{0};
    std::optional<ScriptFailure> script_failure;
    std::vector<CScriptCheck> deferred;
    std::vector<int> prev_heights;
    std::vector<CoinsCachePair*> input_entries;
    std::vector<const Coin*> input_coins;
    {
        // Declared after everything the queued checks point to, so that it completes first.
        std::optional<CCheckQueueControl<CScriptCheck>> control;
        const auto hand_off{[&] {
            if (!control) control.emplace(m_chainman.m_script_check_queue);
            control->Add(std::move(deferred));
            deferred.clear();
        }};
        for (size_t i = 0; i < block.vtx.size(); ++i) {
            if (!state.IsValid()) break;
            const CTransaction& tx{*block.vtx[i]};
            inputs += tx.vin.size();
            const bool is_coinbase{tx.IsCoinBase()};
            TxValidationState tx_state;
            if (!is_coinbase) {
                // Each input's coin is looked up once here; every check reads it and the spend below changes it in place.
                if (!view.FetchInputs(tx, input_entries)) {
                    state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-txns-inputs-missingorspent",
                                  std::string{"CheckTxInputs"} + ": inputs missing/spent" + " in transaction " + tx.GetHash().ToString());
                    break;
                }
                input_coins.resize(input_entries.size());
                for (size_t j = 0; j < input_entries.size(); ++j) input_coins[j] = &input_entries[j]->second.coin;
                CAmount tx_fee{0};
                if (!Consensus::CheckTxInputs(tx, tx_state, input_coins, pindex->nHeight, tx_fee)) {
                    state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, tx_state.GetRejectReason(),
                                  tx_state.GetDebugMessage() + " in transaction " + tx.GetHash().ToString());
                    break;
                }
                fees += tx_fee;
                if (!MoneyRange(fees)) {
                    state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-txns-accumulated-fee-outofrange",
                                  "accumulated fee in the block out of range");
                    break;
                }
                prev_heights.resize(tx.vin.size());
                for (size_t j = 0; j < tx.vin.size(); ++j) prev_heights[j] = static_cast<int>(input_coins[j]->nHeight);
                if (!SequenceLocksHold(tx, lock_time_flags, prev_heights, *pindex)) {
                    state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-txns-nonfinal",
                                  "contains a non-KEP68-final transaction " + tx.GetHash().ToString());
                    break;
                }
            } else {
                input_coins.clear();
            }
            sigop_cost += TransactionSigOpCost(tx, input_coins, flags);
            if (sigop_cost > MAX_BLOCK_SIGOPS_COST) {
                state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-sigops", "too many sigops");
                break;
            }
            if (!is_coinbase && check_scripts) {
                if (!CheckInputScripts(tx, tx_state, input_coins, flags, /*cacheSigStore=*/fJustCheck, /*cacheFullScriptStore=*/fJustCheck, txsdata[i],
                                       m_chainman.m_validation_cache, defer_checks ? &deferred : nullptr)) {
                    state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, tx_state.GetRejectReason(), tx_state.GetDebugMessage());
                    break;
                }
                if (deferred.size() >= handoff_size) hand_off();
            }
            if (!is_coinbase && block_registry) {
                ProcessZLTMTx(tx, view, params, pindex->nHeight, int64_t{block.nTime}, *block_registry);
            }
            if (is_coinbase) {
                CTxUndo scratch;
                UpdateCoins(tx, view, scratch, pindex->nHeight);
            } else {
                CTxUndo& txundo{blockundo.vtxundo.emplace_back()};
                txundo.vprevout.resize(input_entries.size());
                for (size_t j = 0; j < input_entries.size(); ++j) view.SpendFetched(*input_entries[j], txundo.vprevout[j]);
                AddTransactionCoins(view, tx, pindex->nHeight);
            }
        }

        const auto time_3{BenchClock::now()};
        const auto connect{Accumulate(m_chainman.time_connect_txs, time_2, time_3)};
        LogDebug(KXLog::BENCH, "      - Connect %u transactions: %.2fms (%.3fms/tx, %.3fms/txin) [%.2fs (%.2fms/blk)]\n", static_cast<unsigned>(block.vtx.size()),
                 Millis(connect), Millis(connect) / block.vtx.size(), inputs <= 1 ? 0 : Millis(connect) / (inputs - 1),
                 Millis(m_chainman.time_connect_txs) / 1000, Millis(m_chainman.time_connect_txs) / blocks);

        const CAmount block_reward{fees + GetBlockSubsidy(pindex->nHeight, params)};
        if (block.vtx[0]->GetValueOut() > block_reward && state.IsValid()) {
            state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-amount",
                          tinyformat::FormatToString("coinbase pays too much (actual=%d vs limit=%d)", block.vtx[0]->GetValueOut(), block_reward));
        }
        if (control || deferred.size() >= MIN_QUEUED_CHECKS) {
            // Even after a failure above: a check that threw must still reach the caller as an exception.
            hand_off();
            script_failure = control->Complete();
        } else {
            for (CScriptCheck& check : deferred) {
                script_failure = check();
                if (script_failure) break;
            }
        }
    }
    if (script_failure && state.IsValid()) {
        state.Invalid(BlockValidationResult::BLOCK_CONSENSUS,
                      tinyformat::FormatToString("block-script-verify-flag-failed (%s)", ScriptErrorString(script_failure->first)), script_failure->second);
    }
    if (!state.IsValid()) {
        LogInfo("Block validation error: %s", state.ToString());
        return false;
    }
    const auto time_4{BenchClock::now()};
    const auto verify{Accumulate(m_chainman.time_verify_txins, time_2, time_4)};
    LogDebug(KXLog::BENCH, "    - Verify %u txins: %.2fms (%.3fms/txin) [%.2fs (%.2fms/blk)]\n", inputs - 1, Millis(verify),
             inputs <= 1 ? 0 : Millis(verify) / (inputs - 1), Millis(m_chainman.time_verify_txins) / 1000, Millis(m_chainman.time_verify_txins) / blocks);
    if (fJustCheck) return true;

    if (!m_blockman.WriteBlockUndo(blockundo, state, *pindex)) return false;
    const auto time_5{BenchClock::now()};
    const auto undo{Accumulate(m_chainman.time_write_undo, time_4, time_5)};
    LogDebug(KXLog::BENCH, "    - Write undo data: %.2fms [%.2fs (%.2fms/blk)]\n", Millis(undo), Millis(m_chainman.time_write_undo) / 1000,
             Millis(m_chainman.time_write_undo) / blocks);

    if (commit_registry && !store->CommitBlock(block_registry->Changes(), block_registry->Undo(), block_hash, hashPrevBlock)) {
        return SystemError(m_chainman.GetNotifications(), state, "miner registry is not at the block's parent");
    }
    // A caller's registry makes this a replay in memory (chain verification): the indexes keep their state too.
    // They take each block once, in chain order, from the chain state they follow.
    if (prepared_updates && registry == nullptr && FollowedByStores()) prepared_updates->Commit();
    const auto time_index{BenchClock::now()};
    // A caller's registry moves forward in memory; changes have the form of undo, so one rewind step does it.
    if (registry != nullptr) registry->ApplyUndo(block_registry->Changes(), block_hash);

    if (pindex->nStatus & BLOCK_FAILED_VALID) {
        m_blockman.m_dirty_block_entries.insert(pindex);
    } else if ((pindex->nStatus & BLOCK_VALID_MASK) < BLOCK_VALID_SCRIPTS) {
        pindex->nStatus = (pindex->nStatus & ~static_cast<uint32_t>(BLOCK_VALID_MASK)) | BLOCK_VALID_SCRIPTS;
        m_blockman.m_dirty_block_entries.insert(pindex);
    }
    view.SetBestBlockHash(block_hash);
    const auto index{Accumulate(m_chainman.time_index_writing, time_index, BenchClock::now())};
    LogDebug(KXLog::BENCH, "    - Index writing: %.2fms [%.2fs (%.2fms/blk)]\n", Millis(index), Millis(m_chainman.time_index_writing) / 1000,
             Millis(m_chainman.time_index_writing) / blocks);
    return true;
} catch (const std::exception& e) {
    // A failure of the node (out of memory, a store), not of the block: never an invalid verdict. The
    // queue's control, a local, has completed by the time this runs.
    return SystemError(m_chainman.GetNotifications(), state, e.what());
}
