// The user's operations on invalid and preferred blocks: invalidating a block (disconnecting down to
// its parent and marking its subtree failed), undoing that, and preferring one tip among equals.
// Lock order as in activation: the chain state's activation mutex, cs_main, the pool's lock.
#include <validation.h>

#include <chain.h>
#include <kernel/disconnected_transactions.h>
#include <txmempool.h>
#include <util/check.h>
#include <validationinterface.h>

#include <cstdint>
#include <limits>
#include <mutex>

namespace {
/** Only the transactions of this many disconnected blocks go back to the pool; the rest would only churn it. */
constexpr int MAX_BLOCKS_READDED_TO_POOL{10};

bool IsFailed(const CBlockIndex& index) { return (index.nStatus & BLOCK_FAILED_VALID) != 0; }

/** A block that could become a tip: not failed, transactions valid, its chain's transaction count known. */
bool HasCandidateData(const CBlockIndex& index)
{
    return !IsFailed(index) && (index.nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_TRANSACTIONS && index.m_chain_tx_count != 0;
}

bool DescendsFrom(const CBlockIndex& index, const CBlockIndex& ancestor) { return index.GetAncestor(ancestor.nHeight) == &ancestor; }
} // namespace

bool Chainstate::InvalidateBlock(BlockValidationState& state, CBlockIndex* pindex)
{
    Assert(pindex);
    if (pindex->nHeight == 0) return false;

    std::lock_guard activation_lock{m_activation_mutex};
    ValidationSignals* const signals{m_chainman.m_options.signals};

    CBlockIndex* to_mark_failed{pindex};
    bool pindex_was_in_chain{false};
    int disconnected{0};
    while (true) {
        if (m_chainman.m_interrupt) break;
        // Waiting without cs_main keeps the queue's listeners, which may need it, from blocking on us.
        if (signals && signals->PendingCallbackCount() > MAX_PENDING_CALLBACKS) signals->SyncWithValidationInterfaceQueue();

        std::lock_guard lock{cs_main};
        std::unique_lock<std::recursive_mutex> pool_lock;
        if (m_mempool) pool_lock = std::unique_lock{m_mempool->m_pool_mutex};
        if (!m_chain.Includes(pindex)) break;
        pindex_was_in_chain = true;
        CBlockIndex* const disconnected_tip{m_chain.Tip()};

        DisconnectedBlockTransactions disconnectpool{MAX_DISCONNECTED_TX_POOL_BYTES};
        const bool disconnect_ok{DisconnectTip(state, &disconnectpool)};
        ++disconnected;
        // The pool must match the chain as it is left, also after a failure.
        MaybeUpdateMempoolForReorg(disconnectpool, disconnect_ok && disconnected <= MAX_BLOCKS_READDED_TO_POOL);
        if (!disconnect_ok) return false;

        CBlockIndex* const new_tip{m_chain.Tip()};
        Assert(disconnected_tip->pprev == new_tip);
        disconnected_tip->nStatus |= BLOCK_FAILED_VALID;
        m_blockman.m_dirty_block_entries.insert(disconnected_tip);
        setBlockIndexCandidates.erase(disconnected_tip);
        setBlockIndexCandidates.insert(new_tip);

        CBlockIndex*& best_header{m_chainman.m_best_header};
        const bool replace_best_header{best_header != nullptr && DescendsFrom(*best_header, *disconnected_tip)};
        if (replace_best_header) best_header = new_tip;

        // The whole index, walked under the lock of this disconnection: blocks keep arriving between two
        // disconnections, and one on this branch must be failed before anyone sees it without the mark.
        // Entries with less work than the new tip can neither descend from it nor replace it.
        for (auto& [hash, index_entry] : m_blockman.m_block_index) {
            CBlockIndex* const entry{&index_entry};
            if (IsFailed(*entry) || entry->nChainWork < new_tip->nChainWork || m_chain.Includes(entry)) continue;
            if (DescendsFrom(*entry, *disconnected_tip)) {
                entry->nStatus |= BLOCK_FAILED_VALID;
                m_blockman.m_dirty_block_entries.insert(entry);
                setBlockIndexCandidates.erase(entry);
                continue;
            }
            if (HasCandidateData(*entry)) TryAddBlockIndexCandidate(entry);
            // Header-only entries count: they may replace a best header on the invalidated branch.
            if (replace_best_header && entry->nChainWork > best_header->nChainWork) best_header = entry;
        }
        to_mark_failed = disconnected_tip;
    }

    const CBlockIndex* reported_tip{nullptr};
    const CBlockIndex* current_tip{nullptr};
    double progress{0.0};
    SynchronizationState sync_state{};
    bool initial_download{false};
    {
        std::lock_guard lock{cs_main};
        m_chainman.CheckBlockIndex();
        if (m_chain.Includes(to_mark_failed)) return false;
        // Also after disconnecting: a reconsiderblock between two disconnections may have lifted the mark.
        if (!IsFailed(*to_mark_failed)) {
            to_mark_failed->nStatus |= BLOCK_FAILED_VALID;
            m_blockman.m_dirty_block_entries.insert(to_mark_failed);
        }
        setBlockIndexCandidates.erase(to_mark_failed);
        for (CBlockIndex* entry : m_blockman.AllIndexEntries()) {
            if (HasCandidateData(*entry)) TryAddBlockIndexCandidate(entry);
        }
        InvalidChainFound(to_mark_failed);

        if (pindex_was_in_chain) {
            reported_tip = to_mark_failed->pprev;
            progress = m_chainman.GuessVerificationProgress(reported_tip);
            initial_download = m_chainman.IsInitialBlockDownload();
            sync_state = TipSyncState(initial_download, m_blockman.m_all_blockfiles_indexed);
            if (signals) current_tip = Assert(m_chain.Tip());
        }
    }

    if (reported_tip != nullptr) {
        m_chainman.GetNotifications().blockTip(sync_state, *reported_tip, progress);
        if (signals) signals->ActiveTipChange(*current_tip, initial_download);
    }
    return true;
}

void Chainstate::ResetBlockFailureFlags(CBlockIndex* pindex)
{
    for (CBlockIndex* entry : m_blockman.AllIndexEntries()) {
        if (!IsFailed(*entry)) continue;
        const bool related{DescendsFrom(*entry, *pindex) || pindex->GetAncestor(entry->nHeight) == entry};
        if (!related) continue;
        entry->nStatus &= ~static_cast<uint32_t>(BLOCK_FAILED_VALID);
        m_blockman.m_dirty_block_entries.insert(entry);
        if (HasCandidateData(*entry)) TryAddBlockIndexCandidate(entry);
        if (entry == m_chainman.m_best_invalid_block) m_chainman.m_best_invalid_block = nullptr;
    }
}

bool Chainstate::PreciousBlock(BlockValidationState& state, CBlockIndex* pindex)
{
    {
        std::lock_guard lock{cs_main};
        const CBlockIndex* tip{m_chain.Tip()};
        if (pindex->nChainWork < tip->nChainWork) return true;

        int32_t& next_id{m_chainman.m_next_precious_sequence_id};
        // Each call at the same tip work must beat the one before; once the tip moved on, the old ids no longer compete.
        if (tip->nChainWork > m_chainman.m_last_precious_chain_work) next_id = -1;
        m_chainman.m_last_precious_chain_work = tip->nChainWork;

        setBlockIndexCandidates.erase(pindex);
        pindex->nSequenceId = next_id;
        if (next_id > std::numeric_limits<int32_t>::min()) --next_id;
        if (HasCandidateData(*pindex)) {
            setBlockIndexCandidates.insert(pindex);
            PruneBlockIndexCandidates();
        }
    }
    return ActivateBestChain(state, nullptr);
}
