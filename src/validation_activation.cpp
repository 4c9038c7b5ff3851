// Best-chain activation: finding the most-work candidate the node has the data of, moving the tip to
// it block by block, keeping the memory pool consistent across reorganisations, and the invalid-chain
// bookkeeping and warnings that go with it. Lock order: a chain state's activation mutex, cs_main, the
// pool's lock.
#include <validation.h>

#include <chain.h>
#include <consensus/tx_verify.h>
#include <kernel/disconnected_transactions.h>
#include <kernel/mempool_removal_reason.h>
#include <logging.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/string.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation_mempool_accept.h>
#include <validationinterface.h>

#include <algorithm>
#include <cmath>
#include <list>
#include <source_location>

namespace {
/** Blocks connected in one batch before the step looks again at the most-work chain. */
constexpr int CONNECT_BATCH_BLOCKS{32};
/** A historical chain state logs its tip only at multiples of this height. */
constexpr int BACKGROUND_TIP_LOG_INTERVAL{2000};
/** Around "now", a tip within this many seconds lets the best header say where the chain ends. */
constexpr int64_t PROGRESS_TIP_WINDOW_SECONDS{7200};

using BenchClock = std::chrono::steady_clock;

double Millis(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Chain work is a wide integer, too long to read in a log, so it is shown as a base-2 logarithm: a
// work of 2^80 prints as 80, and a chain with twice that work as 81.
double Log2Work(const CBlockIndex& index) { return std::log(index.nChainWork.GetDouble()) / std::log(2.0); }

// Compares the validity level alone. The failure bit lies outside this test, so a caller that
// needs a block not known to be invalid must check BLOCK_FAILED_VALID as well, as
// PopulateBlockIndexCandidates does.
bool IsValidAtLeast(const CBlockIndex& index, BlockStatus level) { return (index.nStatus & BLOCK_VALID_MASK) >= level; }

void UpdateTipLog(const ChainstateManager& chainman, const CCoinsViewCache& coins_tip, const CBlockIndex& tip, const char* func_name,
                  const std::string& prefix, const std::string& warning_messages, bool background_validation)
{
    // The two figures have different denominators: background validation is measured against its
    // fixed target block, the normal case against an estimate of the whole chain's transactions up
    // to now.
    const double progress{background_validation ? chainman.GetBackgroundVerificationProgress(tip) : chainman.GuessVerificationProgress(&tip)};
    // Not rate-limited: the tip line is how an operator follows synchronisation.
    LogFormattedAt(KXLog::ALL, KXLog::Level::Info, false,
                   "%s%s: new best=%s height=%d version=0x%08x log2_work=%f tx=%lu date='%s' progress=%f cache=%.1fMiB(%utxo)%s\n", prefix,
                   func_name, tip.GetBlockHash().ToString(), tip.nHeight, tip.nVersion, Log2Work(tip),
                   static_cast<unsigned long>(tip.m_chain_tx_count), FormatIso8601DateTime(tip.nTime), progress,
                   coins_tip.DynamicMemoryUsage() * (1.0 / (1 << 20)), coins_tip.CachedEntryCount(),
                   warning_messages.empty() ? std::string{} : tinyformat::FormatToString(" warning='%s'", warning_messages));
}
} // namespace

// Once the initial download is over, the block file state no longer matters. Before that, block
// files still waiting to be indexed mean the node is reindexing rather than downloading.
SynchronizationState TipSyncState(bool initial_download, bool blockfiles_indexed)
{
    if (!initial_download) return SynchronizationState::POST_INITIAL_DOWNLOAD;
    return blockfiles_indexed ? SynchronizationState::INITIAL_DOWNLOAD : SynchronizationState::REINDEXING;
}

// Two nested loops do the work. The inner one runs steps under cs_main until the tip is no worse
// than the one it started from; the outer one then gives up the lock, lets listeners catch up and
// goes on until the chosen block is the tip. pblock is an optional in-memory copy of a block. An
// invalid block met on the way is not a failure of this call: false is kept for errors that stop
// the activation itself.
bool Chainstate::ActivateBestChain(BlockValidationState& state, std::shared_ptr<const CBlock> pblock)
{
    // Held for the whole call, also while cs_main is given up between rounds, so two activations
    // of the same chain state cannot interleave. It has to be taken before cs_main, so a caller
    // must not already hold cs_main.
    std::lock_guard activation_lock{m_activation_mutex};
    {
        std::lock_guard lock{cs_main};
        if (m_target_utxohash) {
            LogError("%s", FormatInternalBugMessage("m_target_utxohash is set - this chainstate should not be in operation.",
                                                    std::source_location::current()));
            return false;
        }
        // Waiting counts as success: nothing is connected, the tip stays where it is, and a later
        // call has to do the activation.
        if (WaitsForMinerRegistry()) {
            LogMinerRegistryWait();
            return true;
        }
        if (auto taken_over{TakeOverMinerRegistry()}; !taken_over) {
            return FatalError(m_chainman.GetNotifications(), state, util::ErrorString(taken_over));
        }
    }
    ValidationSignals* const signals{m_chainman.m_options.signals};
    // Kept across rounds of the outer loop. A target further ahead is approached over several
    // rounds without a new search; it is looked up again only after being reset to null because a
    // block proved invalid.
    CBlockIndex* pindexMostWork{nullptr};
    CBlockIndex* pindexNewTip{nullptr};
    do {
        // Listeners (wallets) may lag by the bound, not more; waiting without cs_main keeps those that
        // need it from blocking on us.
        if (signals) signals->WaitForPendingCallbacksAtMost(MAX_PENDING_CALLBACKS);

        bool exited_ibd{false};
        {
            std::unique_lock main_lock{cs_main};
            // Declared after main_lock, so it is taken second and released first on an early
            // return. The mutex is recursive, which lets MaybeUpdateMempoolForReorg lock it again
            // further down. Holding it over the whole inner loop hides from pool readers the
            // states in the middle of a reorganisation. Without a pool it stays empty, hence the
            // owns_lock test before unlocking.
            std::unique_lock<std::recursive_mutex> pool_lock;
            if (m_mempool) pool_lock = std::unique_lock{m_mempool->m_pool_mutex};
            const bool was_in_ibd{m_chainman.IsInitialBlockDownload()};
            CBlockIndex* starting_tip{m_chain.Tip()};
            bool blocks_connected{false};
            do {
                if (!pindexMostWork) pindexMostWork = FindMostWorkChain();
                // Either no candidate is left or the best one is already the tip. The second case
                // also ends the search after an invalid block, when the new lookup falls back to
                // the current tip.
                if (!pindexMostWork || pindexMostWork == m_chain.Tip()) break;

                // The step may change this chain state's role; its BlockConnected events keep the one it started with.
                const kernel::ChainstateRole role{GetRole()};
                bool fInvalidFound{false};
                std::vector<ConnectedBlock> connected;
                // The copy in memory may stand in for a disk read only if it is the very block
                // being aimed at. Any other block on the path is read from disk by ConnectTip.
                const bool use_given_block{pblock && pblock->GetHash() == pindexMostWork->GetBlockHash()};
                if (!ActivateBestChainStep(state, pindexMostWork, use_given_block ? pblock : nullptr, fInvalidFound, connected)) {
                    return false;
                }
                blocks_connected = true;
                // Forces a new FindMostWorkChain, which now drops the failed branch. It also makes
                // the outer condition true, since a real tip differs from null, so the next best
                // candidate is tried in the same call.
                if (fInvalidFound) pindexMostWork = nullptr;
                pindexNewTip = m_chain.Tip();
                for (const auto& [index, block] : connected) {
                    if (signals) signals->BlockConnected(role, Assert(block), Assert(index));
                }
                if (TargetBlock() && TipIsTarget()) break;
                // During a reorganisation cs_main stays held until the new chain has more work than the old tip.
            } while (!m_chain.Tip() || (starting_tip && node::CBlockIndexWorkComparator()(m_chain.Tip(), starting_tip)));
            if (!blocks_connected) return true;

            // Measured from the tip this round started with. If the step only met an invalid block
            // and moved nothing, the fork point equals the tip, and the test below suppresses the
            // tip notifications.
            const CBlockIndex* pindexFork{m_chain.FindForkPoint(starting_tip)};
            const bool still_in_ibd{m_chainman.IsInitialBlockDownload()};
            exited_ibd = was_in_ibd && !still_in_ibd;
            const bool is_active{this == &m_chainman.CurrentChainstate()};
            if (is_active && pindexFork != pindexNewTip) {
                if (signals) signals->UpdatedBlockTip(pindexNewTip, pindexFork, still_in_ibd);
                if (m_chainman.GetNotifications().blockTip(TipSyncState(still_in_ibd, m_blockman.m_all_blockfiles_indexed), *pindexNewTip,
                                                           m_chainman.GuessVerificationProgress(pindexNewTip)) == kernel::InterruptResult::INTERRUPTED) {
                    // Stopped from outside: no tip-change event and no periodic write.
                    break;
                }
            }
            if (pool_lock.owns_lock()) pool_lock.unlock();
            // Sent after the pool lock is released but still under cs_main, so the tip cannot move
            // before the listeners have been told of it.
            if (signals && is_active) signals->ActiveTipChange(*Assert(pindexNewTip), still_in_ibd);
        }

        bool target_reached{false};
        {
            std::lock_guard lock{cs_main};
            if (exited_ibd) m_chainman.MaybeRebalanceCaches();
            if (!FlushStateToDisk(state, FlushStateMode::PERIODIC)) return false;
            // Read under the lock into a local, so that the completion callback below runs with
            // cs_main released.
            target_reached = TargetBlock() && TipIsTarget();
        }
        if (target_reached) {
            if (m_chainman.m_snapshot_download_completed) m_chainman.m_snapshot_download_completed();
            break;
        }
        // Checked between rounds, when the coins, the chain and the pool agree with one another.
        if (m_chainman.m_interrupt) break;
    } while (pindexNewTip != pindexMostWork);

    std::lock_guard lock{cs_main};
    m_chainman.CheckBlockIndex();
    return true;
}

// Makes one move towards pindexMostWork: disconnect down to the fork point, then connect upwards
// until the new tip has more work than the old one. On a plain extension the first connected block
// already achieves that, so the step ends after one block; longer runs occur in reorganisations.
// Returns true with fInvalidFound set when a block on the path was invalid.
bool Chainstate::ActivateBestChainStep(BlockValidationState& state, CBlockIndex* pindexMostWork, const std::shared_ptr<const CBlock>& pblock,
                                       bool& fInvalidFound, std::vector<ConnectedBlock>& connected)
{
    const CBlockIndex* pindexOldTip{m_chain.Tip()};
    const CBlockIndex* pindexFork{m_chain.FindForkPoint(pindexMostWork)};
    DisconnectedBlockTransactions disconnectpool{MAX_DISCONNECTED_TX_POOL_BYTES};

    bool fBlocksDisconnected{false};
    while (m_chain.Tip() && m_chain.Tip() != pindexFork) {
        if (!DisconnectTip(state, &disconnectpool)) {
            // The pool must match the chain as it is left.
            MaybeUpdateMempoolForReorg(disconnectpool, false);
            return FatalError(m_chainman.GetNotifications(), state, tinyformat::FormatBilingual("Failed to disconnect block."));
        }
        fBlocksDisconnected = true;
    }

    std::vector<CBlockIndex*> vpindexToConnect;
    bool fContinue{true};
    // With no fork point, connecting starts below the genesis block: from -1 the first batch
    // targets height 31 and covers heights 0 to 31.
    int nHeight{pindexFork ? pindexFork->nHeight : -1};
    while (fContinue && nHeight != pindexMostWork->nHeight) {
        // A bounded batch, so the lock is given up again soon during a long synchronisation.
        const int nTargetHeight{std::min(nHeight + CONNECT_BATCH_BLOCKS, pindexMostWork->nHeight)};
        vpindexToConnect.clear();
        // Collects the batch from the top down, stopping short of the block already connected,
        // since only pprev links can be followed. With the fork at 100 and the target at 180, the
        // batches are 101 to 132, 133 to 164 and 165 to 180. The loop below walks the vector
        // backwards to connect parents first.
        for (CBlockIndex* pindexIter{pindexMostWork->GetAncestor(nTargetHeight)}; pindexIter && pindexIter->nHeight != nHeight;
             pindexIter = pindexIter->pprev) {
            vpindexToConnect.push_back(pindexIter);
        }
        nHeight = nTargetHeight;

        for (auto it{vpindexToConnect.rbegin()}; it != vpindexToConnect.rend(); ++it) {
            CBlockIndex* pindexConnect{*it};
            if (!ConnectTip(state, pindexConnect, pindexConnect == pindexMostWork ? pblock : nullptr, connected, disconnectpool)) {
                if (state.IsInvalid()) {
                    // ConnectTip has already flagged the failed block and its descendants. The
                    // front of the vector is the highest block of the batch, so passing it on
                    // records the work of the longer invalid chain for the warning, not just that
                    // of the block that failed.
                    if (state.GetResult() != BlockValidationResult::BLOCK_MUTATED) InvalidChainFound(vpindexToConnect.front());
                    // The verdict belongs to that block, not to the activation, so the caller gets
                    // a fresh state and can go on with another candidate.
                    state = BlockValidationState{};
                    fInvalidFound = true;
                    fContinue = false;
                    break;
                }
                // An error that is not a verdict on the block, such as a failed read. The
                // disconnected transactions are not offered back; they and their pool descendants
                // are removed so that the pool fits the chain as it stands.
                MaybeUpdateMempoolForReorg(disconnectpool, false);
                return false;
            }
            PruneBlockIndexCandidates();
            if (!pindexOldTip || m_chain.Tip()->nChainWork > pindexOldTip->nChainWork) {
                // The caller gets the chance to release the lock.
                fContinue = false;
                break;
            }
        }
    }

    // Must come before the consistency check below: until the disconnected transactions are put
    // back or their dependants removed, pool entries may spend outputs that no longer exist.
    if (fBlocksDisconnected) MaybeUpdateMempoolForReorg(disconnectpool, true);
    if (m_mempool) m_mempool->check(CoinsTip(), m_chain.TipHeight() + 1);
    CheckForkWarningConditions();
    return true;
}

// Connects one block on top of the current tip. Coin changes go through an overlay that reaches
// the lower view only after ConnectBlock succeeds; the pool, m_chain and the tip status follow in
// that order. On success the block is appended to connected, from which ActivateBestChain sends
// the BlockConnected events.
bool Chainstate::ConnectTip(BlockValidationState& state, CBlockIndex* pindexNew, std::shared_ptr<const CBlock> block_to_connect,
                            std::vector<ConnectedBlock>& connected, DisconnectedBlockTransactions& disconnectpool)
{
    Assert(pindexNew->pprev == m_chain.Tip());
    const auto time_1{BenchClock::now()};
    std::shared_ptr<const CBlock> pthisBlock;
    if (!block_to_connect) {
        auto pblockNew{std::make_shared<CBlock>()};
        if (!m_blockman.ReadBlock(*pblockNew, *pindexNew)) {
            return FatalError(m_chainman.GetNotifications(), state, tinyformat::FormatBilingual("Failed to read block."));
        }
        pthisBlock = std::move(pblockNew);
    } else {
        LogDebug(KXLog::BENCH, "  - Using cached block\n");
        pthisBlock = std::move(block_to_connect);
    }
    const CBlock& blockConnecting{*pthisBlock};
    const auto time_2{BenchClock::now()};
    LogDebug(KXLog::BENCH, "  - Load block from disk: %.2fms\n", Millis(time_2 - time_1));
    ValidationSignals* const signals{m_chainman.m_options.signals};
    {
        CCoinsViewCache& view{*Assert(m_coins_views->m_connect_block_view)};
        const bool rv{ConnectBlock(blockConnecting, state, pindexNew, view)};
        // Listeners get the verdict for failed blocks too, before InvalidBlockFound changes any
        // index entry.
        if (signals) signals->BlockChecked(pthisBlock, state);
        if (!rv) {
            if (state.IsInvalid()) InvalidBlockFound(pindexNew, state);
            LogError("%s: ConnectBlock %s failed, %s\n", "ConnectTip", pindexNew->GetBlockHash().ToString(), state.ToString());
            // The overlay is a member reused from block to block. Half-applied changes left in it
            // would leak into the next block to be connected.
            view.DiscardAll();
            return false;
        }
        // The count is the divisor of all the per-block averages logged below.
        Assert(m_chainman.num_blocks_total > 0);
        const double blocks{static_cast<double>(m_chainman.num_blocks_total)};
        const auto time_3{BenchClock::now()};
        m_chainman.time_connect_total += time_3 - time_2;
        LogDebug(KXLog::BENCH, "  - Connect total: %.2fms [%.2fs (%.2fms/blk)]\n", Millis(time_3 - time_2),
                 Millis(m_chainman.time_connect_total) / 1000, Millis(m_chainman.time_connect_total) / blocks);
        view.FlushToBase(/*rebuild_memory=*/false);
        // The overlay would otherwise go on answering this block as its best block, even after the tip moved back.
        view.DiscardAll();
        const auto time_4{BenchClock::now()};
        m_chainman.time_flush += time_4 - time_3;
        LogDebug(KXLog::BENCH, "  - Flush: %.2fms [%.2fs (%.2fms/blk)]\n", Millis(time_4 - time_3), Millis(m_chainman.time_flush) / 1000,
                 Millis(m_chainman.time_flush) / blocks);
    }
    const auto time_4{BenchClock::now()};
    // Here the coins already include the new block while m_chain still ends at its parent. A
    // failure returns before the pool or the chain is touched.
    if (!FlushStateToDisk(state, FlushStateMode::IF_NEEDED)) return false;
    const auto time_5{BenchClock::now()};
    const double blocks{static_cast<double>(m_chainman.num_blocks_total)};
    m_chainman.time_chainstate += time_5 - time_4;
    LogDebug(KXLog::BENCH, "  - Writing chainstate: %.2fms [%.2fs (%.2fms/blk)]\n", Millis(time_5 - time_4),
             Millis(m_chainman.time_chainstate) / 1000, Millis(m_chainman.time_chainstate) / blocks);

    if (m_mempool) {
        m_mempool->removeForBlock(blockConnecting.vtx, static_cast<uint32_t>(pindexNew->nHeight));
        // A transaction confirmed again on the new branch must not be offered to the pool after
        // the reorganisation, so it is taken off the list of disconnected ones.
        disconnectpool.DropBlockTransactions(blockConnecting.vtx);
    }
    // The order matters: the download status is refreshed once the new tip is in place, and
    // UpdateTip then asks for that status to decide whether to look for unknown rule activations.
    m_chain.SetTipIndex(pindexNew);
    m_chainman.UpdateIBDStatus();
    UpdateTip(pindexNew);

    const auto time_6{BenchClock::now()};
    m_chainman.time_post_connect += time_6 - time_5;
    m_chainman.time_total += time_6 - time_1;
    LogDebug(KXLog::BENCH, "  - Connect postprocess: %.2fms [%.2fs (%.2fms/blk)]\n", Millis(time_6 - time_5),
             Millis(m_chainman.time_post_connect) / 1000, Millis(m_chainman.time_post_connect) / blocks);
    LogDebug(KXLog::BENCH, "- Connect block: %.2fms [%.2fs (%.2fms/blk)]\n", Millis(time_6 - time_1), Millis(m_chainman.time_total) / 1000,
             Millis(m_chainman.time_total) / blocks);

    m_chainman.MaybeValidateSnapshot(*this, m_chainman.CurrentChainstate());
    // Moving the pointer hands over shared ownership, which keeps the block alive until the caller
    // has sent its events. The blockConnecting reference refers to the same object and is not used
    // after this.
    connected.push_back({pindexNew, std::move(pthisBlock)});
    return true;
}

// Undoes the tip block and makes its parent the tip. Both must exist, so the genesis block cannot
// be disconnected. The block is not marked invalid. A null disconnectpool means its transactions
// are not kept for a return to the pool.
bool Chainstate::DisconnectTip(BlockValidationState& state, DisconnectedBlockTransactions* disconnectpool)
{
    CBlockIndex* pindexDelete{m_chain.Tip()};
    Assert(pindexDelete);
    Assert(pindexDelete->pprev);
    auto pblock{std::make_shared<CBlock>()};
    if (!m_blockman.ReadBlock(*pblock, *pindexDelete)) {
        LogError("DisconnectTip(): Failed to read block\n");
        return false;
    }
    const auto time_start{BenchClock::now()};
    {
        // A temporary view on top of the coins tip. Its changes are pushed down only after
        // DisconnectBlock reports success; on the error return they vanish with the view.
        CCoinsViewCache view{&CoinsTip()};
        Assert(view.GetBestBlock() == pindexDelete->GetBlockHash());
        // An unclean result leaves coins the chain never had: the node cannot go on from it.
        if (DisconnectBlock(*pblock, pindexDelete, view) != DisconnectResult::DISCONNECT_OK) {
            LogError("DisconnectTip(): DisconnectBlock %s failed\n", pindexDelete->GetBlockHash().ToString());
            return false;
        }
        view.FlushToBase(/*rebuild_memory=*/false);
    }
    LogDebug(KXLog::BENCH, "- Disconnect block: %.2fms\n", Millis(BenchClock::now() - time_start));

    // Pulls back locks that start above the new tip. Disconnecting height 500 gives 499: a lock
    // that keeps blocks from 500 on now starts at 499, while one starting at 300 is untouched.
    const int new_height{pindexDelete->nHeight - 1};
    for (auto& [name, prune_lock] : m_blockman.m_prune_lock_map) {
        if (prune_lock.first_kept_height > new_height) {
            prune_lock.first_kept_height = new_height;
            LogDebug(KXLog::PRUNE, "%s prune lock moved back to %d\n", name, new_height);
        }
    }

    if (!FlushStateToDisk(state, FlushStateMode::IF_NEEDED)) return false;

    if (disconnectpool && m_mempool) {
        // The list is bounded by MAX_DISCONNECTED_TX_POOL_BYTES, and what it pushes out can no
        // longer be offered back. Pool transactions that depend on those would lose their parent,
        // so they are removed now.
        for (const CTransactionRef& evicted : disconnectpool->AddFromBlock(pblock->vtx)) {
            m_mempool->EraseRecursive(*evicted, MemPoolRemovalReason::REORG);
        }
    }

    m_chain.SetTipIndex(pindexDelete->pprev);
    m_chainman.UpdateIBDStatus();
    UpdateTip(pindexDelete->pprev);
    if (ValidationSignals* signals{m_chainman.m_options.signals}) signals->BlockDisconnected(std::move(pblock), pindexDelete);
    return true;
}

// Announces a tip that the caller has already set in m_chain; it does not move the chain itself.
// pindexNew must not be null.
void Chainstate::UpdateTip(const CBlockIndex* pindexNew)
{
    const CCoinsViewCache& coins_tip{CoinsTip()};
    // A chain state other than the current one gets at most a log line, at heights such as 4000
    // but not 4001, and leaves the pool counter and the warnings alone.
    if (this != &m_chainman.CurrentChainstate()) {
        if (pindexNew->nHeight % BACKGROUND_TIP_LOG_INTERVAL == 0) {
            UpdateTipLog(m_chainman, coins_tip, *pindexNew, "UpdateTip", "[background validation] ", "", /*background_validation=*/true);
        }
        return;
    }
    if (m_mempool) m_mempool->AddTransactionsUpdated(1);
    std::vector<std::string> warning_messages;
    if (!m_chainman.IsInitialBlockDownload()) {
        for (const auto& [bit, active] : m_chainman.m_versionbitscache.UnknownActivations(pindexNew, m_chainman.GetParams())) {
            const bilingual_str warning{tinyformat::FormatBilingual("Unknown new rules activated (versionbit %i)", bit)};
            // Rules already active raise a lasting warning through the notifications. Those not
            // yet active are only mentioned at the end of the tip's log line.
            if (active) {
                m_chainman.GetNotifications().warningSet(kernel::WarningCode::NEW_RULES_ACTIVE, warning);
            } else {
                warning_messages.push_back(warning.original);
            }
        }
    }
    UpdateTipLog(m_chainman, coins_tip, *pindexNew, "UpdateTip", "", util::Join(warning_messages, ", "), /*background_validation=*/false);
}

// Takes the best candidate and walks back to the active chain to see whether all blocks in between
// have data and none has failed. If one falls short, the candidate and the path down to that block
// leave the set and the next best is tried. As each failed round removes at least the candidate
// itself, the search ends; null means that none is left.
CBlockIndex* Chainstate::FindMostWorkChain()
{
    while (!setBlockIndexCandidates.empty()) {
        CBlockIndex* pindexNew{*setBlockIndexCandidates.rbegin()};
        CBlockIndex* pindexTest{pindexNew};
        bool usable{true};
        while (pindexTest && !m_chain.Includes(pindexTest)) {
            if (pindexTest->m_chain_tx_count == 0 && pindexTest->nHeight != 0) {
                FailAssertion(std::source_location::current(), "pindexTest->HaveNumChainTxs() || pindexTest->nHeight == 0");
            }
            const bool fFailedChain{(pindexTest->nStatus & BLOCK_FAILED_VALID) != 0};
            const bool fMissingData{(pindexTest->nStatus & BLOCK_HAVE_DATA) == 0};
            if (fFailedChain || fMissingData) {
                // Records the candidate at the far end, not the block that failed, because the
                // warning compares the work of the entire invalid chain.
                if (fFailedChain && (m_chainman.m_best_invalid_block == nullptr ||
                                     pindexNew->nChainWork > m_chainman.m_best_invalid_block->nChainWork)) {
                    m_chainman.m_best_invalid_block = pindexNew;
                }
                // Walks the path again from the candidate down to the faulty block. If heights 11
                // and 12 build on a block at 10 without data, 12 is filed under parent 11 and 11
                // under parent 10, and then all three leave the candidates. On a failed chain
                // nothing is filed, since no data can repair it.
                for (CBlockIndex* pindexFailed{pindexNew}; pindexFailed != pindexTest; pindexFailed = pindexFailed->pprev) {
                    // Block acceptance puts these back once the missing data arrives.
                    if (!fFailedChain) m_blockman.m_unlinked_blocks.emplace(pindexFailed->pprev, pindexFailed);
                    setBlockIndexCandidates.erase(pindexFailed);
                }
                setBlockIndexCandidates.erase(pindexTest);
                usable = false;
                break;
            }
            pindexTest = pindexTest->pprev;
        }
        if (usable) return pindexNew;
    }
    return nullptr;
}

// Drops candidates that sort below the current tip, starting from the worst. It needs a tip and is
// run after a block has been connected. Running it while disconnected below the old tip is
// harmless to the better candidates, since the comparison uses the tip of the moment.
void Chainstate::PruneBlockIndexCandidates()
{
    auto it{setBlockIndexCandidates.begin()};
    while (it != setBlockIndexCandidates.end() && node::CBlockIndexWorkComparator()(*it, m_chain.Tip())) {
        it = setBlockIndexCandidates.erase(it);
    }
    // The tip itself, or something better, is always left.
    Assert(!setBlockIndexCandidates.empty());
}

// Filters what may become a candidate: nothing for a chain state whose snapshot was found invalid,
// nothing that sorts below the tip, and, where a target block is set, nothing off the path leading
// to it. With no tip yet, the work test is skipped.
void Chainstate::TryAddBlockIndexCandidate(CBlockIndex* pindex)
{
    if (m_assumeutxo == Assumeutxo::INVALID) return;
    if (m_chain.Tip() != nullptr && node::CBlockIndexWorkComparator()(pindex, m_chain.Tip())) return;
    if (const CBlockIndex* target{TargetBlock()}; target && target->GetAncestor(pindex->nHeight) != pindex) return;
    setBlockIndexCandidates.insert(pindex);
}

void Chainstate::PopulateBlockIndexCandidates()
{
    const CBlockIndex* snapshot_base{SnapshotBase()};
    for (CBlockIndex* pindex : m_blockman.AllIndexEntries()) {
        // A zero m_chain_tx_count means that transactions are still lacking somewhere among the
        // ancestors, so the block could not be connected yet. A block without a parent is exempt
        // from that test.
        const bool eligible{(pindex->nStatus & BLOCK_FAILED_VALID) == 0 && IsValidAtLeast(*pindex, BLOCK_VALID_TRANSACTIONS) &&
                            (pindex->m_chain_tx_count != 0 || pindex->pprev == nullptr)};
        // The snapshot base is offered even if it fails the eligibility test, though
        // TryAddBlockIndexCandidate can still refuse it.
        if (pindex == snapshot_base || eligible) TryAddBlockIndexCandidate(pindex);
    }
}

// Brings the pool into line with the current tip after blocks were disconnected. With
// fAddToMempool the listed transactions are offered again; without it they are removed along with
// what depends on them. Either way the list ends up empty, and the whole pool is then tested
// against the new tip.
void Chainstate::MaybeUpdateMempoolForReorg(DisconnectedBlockTransactions& disconnectpool, bool fAddToMempool)
{
    if (!m_mempool) return;
    std::lock_guard pool_lock{m_mempool->m_pool_mutex};
    const std::list<CTransactionRef> taken{disconnectpool.TakeAll()};
    // Earliest confirmed first, so parents are back before their children are offered.
    std::vector<Txid> readded;
    for (auto it{taken.rbegin()}; it != taken.rend(); ++it) {
        const CTransactionRef& tx{*it};
        // The tests short-circuit: without fAddToMempool, or for a coinbase, which cannot stand
        // outside a block, acceptance is not even attempted.
        const bool accepted{fAddToMempool && !tx->IsCoinBase() &&
                            AcceptToMemoryPool(*this, tx, GetTimeSeconds(), /*bypass_limits=*/true, /*test_accept=*/false).m_result_type ==
                                MempoolAcceptResult::ResultType::ACCEPTED};
        if (!accepted) {
            // What spends it in the pool is left without a parent.
            m_mempool->EraseRecursive(*tx, MemPoolRemovalReason::REORG);
        } else if (m_mempool->exists(tx->GetHash())) {
            readded.push_back(tx->GetHash());
        }
    }
    // Descendants may have stayed in the pool while their parent was in a block. Now that the
    // parent is an entry again, the links between them have to be restored.
    m_mempool->RelinkReaddedTransactions(readded);

    CBlockIndex* const tip{m_chain.Tip()};
    // Returning true means that the entry must go. A shorter or different chain can make a
    // transaction non-final, break its relative lock, or make the coinbase it spends immature
    // again.
    const auto check_final_and_mature = [&](CTxMemPool::txiter it) {
        const CTransaction& tx{it->GetTx()};
        if (!IsFinalAtTip(*tip, tx)) return true;
        // Stored lock points can be reused as long as they still refer to the active chain.
        // Otherwise they are worked out again over a view that includes the pool, so that inputs
        // from unconfirmed parents are found too.
        if (TestLockPointValidity(m_chain, it->GetLockPoints())) {
            if (!SequenceLocksHoldAtTip(tip, it->GetLockPoints())) return true;
        } else {
            const CCoinsViewMemPool view_mempool{&CoinsTip(), *m_mempool};
            const std::optional<LockPoints> new_lock_points{CalculateLockPointsAtTip(tip, view_mempool, tx)};
            if (!new_lock_points || !SequenceLocksHoldAtTip(tip, *new_lock_points)) return true;
            // Lock points are no key of the pool's indexes.
            m_mempool->mapTx.modify(it, [&](CTxMemPoolEntry& entry) { entry.UpdateLockPoints(*new_lock_points); });
        }
        if (it->GetSpendsCoinbase()) {
            // The earliest block that could include the transaction is the next one. With a
            // maturity of 100 and the tip at 200, the spend height is 201: a coinbase from height
            // 102 is 99 deep and the spender goes, one from 101 is 100 deep and it stays.
            const int spend_height{tip->nHeight + 1};
            for (const CTxIn& txin : tx.vin) {
                // An output created by a pool transaction cannot be a coinbase output, and it is
                // not in the coins tip either, so looking it up there would trip the assertion
                // below.
                if (m_mempool->exists(txin.prevout.hash)) continue;
                const Coin& coin{CoinsTip().AccessCoin(txin.prevout)};
                Assert(!coin.IsSpent());
                if (coin.IsCoinBase() && spend_height - static_cast<int>(coin.nHeight) < COINBASE_MATURITY) return true;
            }
        }
        return false;
    };
    m_mempool->removeForReorg(m_chain, check_final_and_mature);
    // The re-added transactions bypassed the size limit.
    LimitMempoolSize(*m_mempool, CoinsTip());
}

void Chainstate::InvalidBlockFound(CBlockIndex* pindex, const BlockValidationState& state)
{
    // A mutated block says nothing about its header: the right data may still come.
    if (state.GetResult() == BlockValidationResult::BLOCK_MUTATED) return;
    pindex->nStatus |= BLOCK_FAILED_VALID;
    m_blockman.m_dirty_block_entries.insert(pindex);
    setBlockIndexCandidates.erase(pindex);
    // Spreads the failure to the descendants. This function has to flag the block itself first,
    // because SetBlockFailureFlags leaves out the entry it is given.
    InvalidChainFound(pindex);
}

void Chainstate::InvalidChainFound(CBlockIndex* pindexNew)
{
    CBlockIndex*& best_invalid{m_chainman.m_best_invalid_block};
    if (best_invalid == nullptr || pindexNew->nChainWork > best_invalid->nChainWork) best_invalid = pindexNew;
    // Must precede RecalculateBestHeader, which skips entries by this flag; otherwise it could
    // pick a header on the failed branch again. Descendants still among the candidates are left
    // there until FindMostWorkChain comes across them.
    SetBlockFailureFlags(pindexNew);
    if (m_chainman.m_best_header != nullptr && m_chainman.m_best_header->GetAncestor(pindexNew->nHeight) == pindexNew) {
        m_chainman.RecalculateBestHeader();
    }
    LogInfo("%s: invalid block=%s height=%d log2_work=%f date=%s\n", "InvalidChainFound", pindexNew->GetBlockHash().ToString(),
            pindexNew->nHeight, Log2Work(*pindexNew), FormatIso8601DateTime(pindexNew->nTime));
    const CBlockIndex* tip{m_chain.Tip()};
    Assert(tip);
    LogInfo("%s: current best=%s height=%d log2_work=%f date=%s\n", "InvalidChainFound", tip->GetBlockHash().ToString(), tip->nHeight,
            Log2Work(*tip), FormatIso8601DateTime(tip->nTime));
    CheckForkWarningConditions();
}

// Flags the descendants of pindex but not pindex itself. An entry descends from it if its ancestor
// at that height is pindex. The entire block index is scanned, so the cost grows with the index
// and not with the length of the branch.
void Chainstate::SetBlockFailureFlags(CBlockIndex* pindex)
{
    for (CBlockIndex* entry : m_blockman.AllIndexEntries()) {
        if (entry != pindex && entry->GetAncestor(pindex->nHeight) == pindex) {
            entry->nStatus |= BLOCK_FAILED_VALID;
            m_blockman.m_dirty_block_entries.insert(entry);
        }
    }
}

void Chainstate::CheckForkWarningConditions()
{
    // The historical chain state's tip is behind by design.
    if (m_target_blockhash) return;
    const CBlockIndex* tip{m_chain.Tip()};
    if (!tip) return;
    const CBlockIndex* best_invalid{m_chainman.m_best_invalid_block};
    kernel::Notifications& notifications{m_chainman.GetNotifications()};
    // Six blocks are counted as work at the tip's own difficulty. With a tip work of 1000 and a
    // block proof of 10 the threshold is 1060: an invalid chain of 1061 raises the warning, one of
    // 1060 does not. As the tip gains work, a later call withdraws it.
    if (best_invalid && best_invalid->nChainWork > tip->nChainWork + GetBlockProof(*tip) * 6) {
        LogWarning("Found invalid chain more than 6 blocks longer than our best chain. This could be due to database corruption or "
                   "consensus incompatibility with peers.");
        notifications.warningSet(kernel::WarningCode::INVALID_CHAIN_AHEAD,
                                 tinyformat::FormatBilingual("Warning: Found invalid chain more than 6 blocks longer than our best chain. "
                                                             "This could be due to database corruption or consensus incompatibility with peers."));
    } else {
        notifications.warningUnset(kernel::WarningCode::INVALID_CHAIN_AHEAD);
    }
}

util::Result<void> ChainstateManager::ActivateBestChains()
{
    // The pointers are gathered under cs_main, but the activations run without it, because
    // ActivateBestChain takes its own mutex first and waits for listeners. That gap is why the
    // conditions are tested again before each activation.
    std::vector<Chainstate*> chainstates;
    {
        std::lock_guard lock{cs_main};
        for (const auto& chainstate : m_chainstates) {
            if (chainstate && chainstate->m_assumeutxo != Assumeutxo::INVALID && !chainstate->m_target_utxohash) {
                chainstates.push_back(chainstate.get());
            }
        }
    }
    for (Chainstate* chainstate : chainstates) {
        {
            std::lock_guard lock{cs_main};
            // A proof that failed during an earlier chain state's activation closed this one's coins.
            if (chainstate->m_assumeutxo == Assumeutxo::INVALID || chainstate->m_target_utxohash) continue;
        }
        BlockValidationState state;
        // The first failure ends the loop, so chain states later in the list are not activated.
        if (!chainstate->ActivateBestChain(state, nullptr)) {
            std::lock_guard lock{cs_main};
            return util::Error{UntranslatedText(tinyformat::FormatToString("%s Failed to connect best block (%s)", chainstate->ToString(), state.ToString()))};
        }
    }
    return {};
}

// Starts from the current tip and moves to any entry with strictly more work that is not flagged
// as failed. It relies on descendants of invalid blocks having been flagged beforehand.
void ChainstateManager::RecalculateBestHeader()
{
    m_best_header = CurrentChainstate().m_chain.Tip();
    for (CBlockIndex* entry : m_blockman.AllIndexEntries()) {
        if ((entry->nStatus & BLOCK_FAILED_VALID) != 0) continue;
        if (m_best_header == nullptr || entry->nChainWork > m_best_header->nChainWork) m_best_header = entry;
    }
}

double ChainstateManager::GuessVerificationProgress(const CBlockIndex* pindex) const
{
    if (pindex == nullptr) return 0.0;
    if (pindex->m_chain_tx_count == 0) {
        LogDebug(KXLog::VALIDATION, "Block %d has unset m_chain_tx_count. Unable to estimate verification progress.\n", pindex->nHeight);
        return 0.0;
    }
    const int64_t now{GetTimeSeconds()};
    const int64_t block_time{static_cast<int64_t>(pindex->nTime)};
    int64_t end_of_chain_time{block_time};
    // A recent tip with headers beyond it: those headers say how much of the chain is still to come.
    if (m_best_header && std::abs(now - block_time) <= PROGRESS_TIP_WINDOW_SECONDS && m_best_header->nHeight >= pindex->nHeight) {
        // Replaces the block's own timestamp by a height-based estimate. Three headers ahead at a
        // spacing of 600 seconds puts the end 1800 seconds back; with no header ahead it is now,
        // so the total below equals the block's own count and progress reads exactly 1.
        end_of_chain_time = now - (m_best_header->nHeight - pindex->nHeight) * GetConsensus().powTargetSpacing;
    }
    const ChainTxData& data{GetParams().chainTxData};
    double expected_total;
    // Past the reference count, the estimate extends from the block itself; before it, from the
    // reference data. With a count of 900, a reference of 1000 taken 500 seconds ago and a rate of
    // 2 per second, the total is 2000 and the progress 0.45.
    if (pindex->m_chain_tx_count > data.txCount) {
        expected_total = static_cast<double>(pindex->m_chain_tx_count) + static_cast<double>(now - end_of_chain_time) * data.txRate;
    } else {
        expected_total = static_cast<double>(data.txCount) + static_cast<double>(now - data.time) * data.txRate;
    }
    return std::min<double>(1.0, static_cast<double>(pindex->m_chain_tx_count) / expected_total);
}

// Needs a historical chain state to exist, as its target block supplies the denominator. Both
// counts must be known, which also rules out a division by zero; otherwise the result is 0.
double ChainstateManager::GetBackgroundVerificationProgress(const CBlockIndex& pindex) const
{
    const Chainstate* historical{HistoricalChainstate()};
    Assert(historical);
    const CBlockIndex* target{historical->TargetBlock()};
    if (pindex.m_chain_tx_count != 0 && target && target->m_chain_tx_count != 0) {
        return static_cast<double>(pindex.m_chain_tx_count) / static_cast<double>(target->m_chain_tx_count);
    }
    LogDebug(KXLog::VALIDATION, "[background validation] Block %d has unset m_chain_tx_count. Unable to estimate verification progress.\n",
             pindex.nHeight);
    return 0.0;
}
