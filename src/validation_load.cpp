// Start-up chain loading: the block index with its best header and best invalid block, the replay
// that finishes a coins flush a crash interrupted, the chain tip that matches the coins database
// (with the miner registry brought to it), and the background-validation range.
#include <validation.h>

#include <chain.h>
#include <coins.h>
#include <kernel/notifications_interface.h>
#include <logging.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/time.h>
#include <util/translation.h>

#include <algorithm>
#include <source_location>
#include <vector>

namespace {
/** Replay logs a progress line once per this many blocks. */
constexpr int REPLAY_LOG_INTERVAL{10'000};
} // namespace

bool ChainstateManager::LoadBlockIndex()
{
    // A pending reindex builds the index from the block files instead.
    if (!m_blockman.m_all_blockfiles_indexed) return true;

    Chainstate& chainstate{CurrentChainstate()};
    if (!m_blockman.LoadBlockIndexDB(chainstate.m_from_snapshot_blockhash)) return false;
    m_blockman.UnlinkAlreadyPrunedFiles();

    std::vector<CBlockIndex*> entries{m_blockman.AllIndexEntries()};
    std::sort(entries.begin(), entries.end(), node::CBlockIndexHeightLess{});
    const node::CBlockIndexWorkComparator sorts_before;
    for (CBlockIndex* entry : entries) {
        if (m_interrupt) return false;
        if (entry->nStatus & BLOCK_FAILED_VALID) {
            if (m_best_invalid_block == nullptr || entry->nChainWork > m_best_invalid_block->nChainWork) m_best_invalid_block = entry;
            continue;
        }
        if ((entry->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_TREE && (m_best_header == nullptr || sorts_before(m_best_header, entry))) {
            m_best_header = entry;
        }
    }
    return true;
}

std::optional<std::pair<const CBlockIndex*, const CBlockIndex*>> ChainstateManager::GetBackgroundValidationRange() const
{
    const Chainstate* historical{HistoricalChainstate()};
    if (historical == nullptr) return std::nullopt;
    return std::make_pair(historical->m_chain.Tip(), historical->TargetBlock());
}

bool Chainstate::NeedsRedownload() const
{
    const int segwit_height{m_chainman.GetConsensus().segwitHeight};
    for (const CBlockIndex* block{m_chain.Tip()}; block != nullptr; block = block->pprev) {
        if (block->nHeight < segwit_height) return false;
        if (!(block->nStatus & BLOCK_OPT_WITNESS)) return true;
    }
    return false;
}

bool Chainstate::RollforwardBlock(const CBlockIndex* pindex, CCoinsViewCache& inputs)
{
    CBlock block;
    if (!m_blockman.ReadBlock(block, *pindex)) {
        LogError("ReplayBlock(): ReadBlock failed at %d, hash=%s\n", pindex->nHeight, pindex->GetBlockHash().ToString());
        return false;
    }
    for (const CTransactionRef& tx : block.vtx) {
        if (!tx->IsCoinBase()) {
            // The coin may already be gone: part of this block's spends reached the database before the crash.
            for (const CTxIn& txin : tx->vin) inputs.SpendOutput(txin.prevout);
        }
        AddTransactionCoins(inputs, *tx, pindex->nHeight, /*check=*/true);
    }
    return true;
}

bool Chainstate::ReplayBlocks()
{
    std::lock_guard lock{cs_main};
    Assert(m_coins_views != nullptr);
    CCoinsViewCache cache{&m_coins_views->m_dbview};

    const std::vector<uint256> heads{cache.GetHeadBlockHashes()};
    if (heads.empty()) return true;
    if (heads.size() != 2) {
        LogError("ReplayBlocks(): unknown inconsistent state\n");
        return false;
    }

    kernel::Notifications& notifications{m_chainman.GetNotifications()};
    const bilingual_str title{tinyformat::FormatBilingual("Replaying blocks…")};
    notifications.progress(title, 0, /*resume_possible=*/false);
    LogInfo("Replaying blocks");

    const CBlockIndex* const pindexNew{m_blockman.LookupBlockIndex(heads[0])};
    if (pindexNew == nullptr) {
        LogError("ReplayBlocks(): reorganization to unknown block requested\n");
        return false;
    }
    const CBlockIndex* pindexOld{nullptr};
    const CBlockIndex* pindexFork{nullptr};
    if (!heads[1].IsNull()) {
        pindexOld = m_blockman.LookupBlockIndex(heads[1]);
        if (pindexOld == nullptr) {
            LogError("ReplayBlocks(): reorganization from unknown block requested\n");
            return false;
        }
        pindexFork = FindCommonAncestor(pindexOld, pindexNew);
        if (pindexFork == nullptr) FailAssertion(std::source_location::current(), "pindexFork != nullptr");
    }
    const int fork_height{pindexFork ? pindexFork->nHeight : 0};

    if (pindexOld != nullptr && pindexOld != pindexFork) {
        LogInfo("Rolling back from %s (%i to %i)", pindexOld->GetBlockHash().ToString(), pindexOld->nHeight, fork_height);
        // Genesis is never disconnected: its outputs were never added.
        for (const CBlockIndex* pindex{pindexOld}; pindex != pindexFork && pindex->nHeight > 0; pindex = pindex->pprev) {
            CBlock block;
            if (!m_blockman.ReadBlock(block, *pindex)) {
                LogError("RollbackBlock(): ReadBlock() failed at %d, hash=%s\n", pindex->nHeight, pindex->GetBlockHash().ToString());
                return false;
            }
            if (pindex->nHeight % REPLAY_LOG_INTERVAL == 0) LogInfo("Rolling back %s (%i)", pindex->GetBlockHash().ToString(), pindex->nHeight);
            // An unclean result is expected: the interrupted flush may have written part of the changes.
            if (DisconnectBlock(block, pindex, cache) == DisconnectResult::DISCONNECT_FAILED) {
                LogError("RollbackBlock(): DisconnectBlock failed at %d, hash=%s\n", pindex->nHeight, pindex->GetBlockHash().ToString());
                return false;
            }
        }
        LogInfo("Rolled back to %s", pindexFork->GetBlockHash().ToString());
    }

    if (fork_height < pindexNew->nHeight) {
        LogInfo("Rolling forward to %s (%i to %i)", pindexNew->GetBlockHash().ToString(), fork_height, pindexNew->nHeight);
        for (int height = fork_height + 1; height <= pindexNew->nHeight; ++height) {
            const CBlockIndex* pindex{pindexNew->GetAncestor(height)};
            if (pindex == nullptr) FailAssertion(std::source_location::current(), "pindexNew->GetAncestor(nHeight)");
            if (height % REPLAY_LOG_INTERVAL == 0) LogInfo("Rolling forward %s (%i)", pindex->GetBlockHash().ToString(), height);
            notifications.progress(title, static_cast<int>((height - fork_height) * 100.0 / (pindexNew->nHeight - fork_height)),
                                   /*resume_possible=*/false);
            if (!RollforwardBlock(pindex, cache)) return false;
        }
        LogInfo("Rolled forward to %s", pindexNew->GetBlockHash().ToString());
    }

    cache.SetBestBlockHash(pindexNew->GetBlockHash());
    cache.FlushToBase(/*rebuild_memory=*/false);
    notifications.progress(bilingual_str{}, 100, /*resume_possible=*/false);
    return true;
}

bool Chainstate::LoadChainTip()
{
    const CCoinsViewCache& coins_cache{CoinsTip()};
    const uint256 best_block{coins_cache.GetBestBlock()};
    if (best_block.IsNull()) FailAssertion(std::source_location::current(), "!coins_cache.GetBestBlock().IsNull()");

    const CBlockIndex* tip{m_chain.Tip()};
    if (tip == nullptr || tip->GetBlockHash() != best_block) {
        CBlockIndex* pindex{m_blockman.LookupBlockIndex(best_block)};
        if (pindex == nullptr) return false;
        m_chain.SetTipIndex(pindex);
        m_chainman.UpdateIBDStatus();
        for (const auto& cs : m_chainman.m_chainstates) {
            if (cs && !cs->setBlockIndexCandidates.empty()) FailAssertion(std::source_location::current(), "cs->setBlockIndexCandidates.empty()");
        }
        // At equal work the comparator prefers the smaller id: the loaded chain must win over blocks received later.
        for (CBlockIndex* entry{pindex}; entry != nullptr; entry = entry->pprev) entry->nSequenceId = 0;
        tip = pindex;

        const double progress{m_chainman.GuessVerificationProgress(tip)};
        LogInfo("Loaded best chain: hashBestChain=%s height=%d date=%s progress=%f", tip->GetBlockHash().ToString(), m_chain.TipHeight(),
                FormatIso8601DateTime(int64_t{tip->nTime}), progress);
        if (!m_target_blockhash) {
            const SynchronizationState sync_state{m_blockman.m_all_blockfiles_indexed ? SynchronizationState::INITIAL_DOWNLOAD
                                                                                      : SynchronizationState::REINDEXING};
            (void)m_chainman.GetNotifications().blockTip(sync_state, *tip, progress);
        }
        CheckForkWarningConditions();
    }

    // The registry commits at each connection while the coins reach disk later: after a crash it may
    // stand ahead of this tip or on a replaced branch, and blocks would be judged by the wrong state.
    if (auto reconciled{ReconcileMinerRegistry()}; !reconciled) {
        LogError("LoadChainTip: %s\n", util::ErrorString(reconciled).original);
        return false;
    }
    return true;
}
