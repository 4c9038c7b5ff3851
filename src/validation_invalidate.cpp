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
#include <map>
#include <mutex>
#include <utility>
#include <vector>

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

/** For as long as it lives, the block index records the entries added or whose failed mark is lifted. */
class EntryRecording
{
public:
    explicit EntryRecording(node::BlockManager& blockman) : m_blockman{blockman}
    {
        std::lock_guard lock{cs_main};
        m_blockman.m_entries_to_judge.emplace();
    }
    ~EntryRecording()
    {
        std::lock_guard lock{cs_main};
        m_blockman.m_entries_to_judge.reset();
    }
    EntryRecording(const EntryRecording&) = delete;
    EntryRecording& operator=(const EntryRecording&) = delete;

    /** The entries recorded since the last call; the caller holds cs_main. */
    std::vector<CBlockIndex*> Take() { return std::exchange(*m_blockman.m_entries_to_judge, {}); }

private:
    node::BlockManager& m_blockman;
};
} // namespace

bool Chainstate::InvalidateBlock(BlockValidationState& state, CBlockIndex* pindex)
{
    Assert(pindex);
    if (pindex->nHeight == 0) return false;

    std::lock_guard activation_lock{m_activation_mutex};
    ValidationSignals* const signals{m_chainman.m_options.signals};

    // Entries off the active chain that may take over once the tip moves back, by chain work. Header-only
    // entries are kept too: they may replace a best header on the invalidated branch. Entries with less
    // work than the lowest tip this leaves can neither descend from a disconnected block nor replace it.
    std::multimap<arith_uint256, CBlockIndex*> out_of_chain_by_work;
    const auto consider{[&](CBlockIndex* entry) {
        if (!IsFailed(*entry) && !m_chain.Includes(entry) && entry->nChainWork >= pindex->pprev->nChainWork) {
            out_of_chain_by_work.emplace(entry->nChainWork, entry);
        }
    }};
    // Blocks keep arriving, and marks may be lifted, between two disconnections: the index records those
    // entries from before the list is taken, so each step looks at them, not at the whole index.
    EntryRecording recorded{m_blockman};
    {
        std::lock_guard lock{cs_main};
        for (CBlockIndex* entry : m_blockman.AllIndexEntries()) consider(entry);
    }

    CBlockIndex* to_mark_failed{pindex};
    bool pindex_was_in_chain{false};
    int disconnected{0};
    while (true) {
        if (m_chainman.m_interrupt) break;
        // Listeners (wallets) may lag by the bound, not more; waiting without cs_main keeps those that
        // need it from blocking on us.
        if (signals) signals->WaitForPendingCallbacksAtMost(MAX_PENDING_CALLBACKS);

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

        // Under the lock of this disconnection: one on this branch must be failed before anyone sees it
        // without the mark.
        for (CBlockIndex* entry : recorded.Take()) consider(entry);
        for (auto it{out_of_chain_by_work.lower_bound(new_tip->nChainWork)}; it != out_of_chain_by_work.end();) {
            CBlockIndex* const entry{it->second};
            // Failed meanwhile: should the mark be lifted, the entry is recorded again.
            if (IsFailed(*entry)) {
                it = out_of_chain_by_work.erase(it);
                continue;
            }
            if (DescendsFrom(*entry, *disconnected_tip)) {
                entry->nStatus |= BLOCK_FAILED_VALID;
                m_blockman.m_dirty_block_entries.insert(entry);
                setBlockIndexCandidates.erase(entry);
                it = out_of_chain_by_work.erase(it);
                continue;
            }
            if (HasCandidateData(*entry)) TryAddBlockIndexCandidate(entry);
            if (replace_best_header && entry->nChainWork > best_header->nChainWork) best_header = entry;
            ++it;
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
        if (m_chain.Includes(to_mark_failed)) return false;
        // Also after disconnecting: a reconsiderblock between two disconnections may have lifted the mark,
        // and those of blocks below it, which were recorded.
        if (!IsFailed(*to_mark_failed)) {
            to_mark_failed->nStatus |= BLOCK_FAILED_VALID;
            m_blockman.m_dirty_block_entries.insert(to_mark_failed);
        }
        setBlockIndexCandidates.erase(to_mark_failed);
        for (CBlockIndex* entry : recorded.Take()) {
            if (IsFailed(*entry) || !DescendsFrom(*entry, *to_mark_failed)) continue;
            entry->nStatus |= BLOCK_FAILED_VALID;
            m_blockman.m_dirty_block_entries.insert(entry);
            setBlockIndexCandidates.erase(entry);
        }
        for (CBlockIndex* entry : m_blockman.AllIndexEntries()) {
            if (HasCandidateData(*entry)) TryAddBlockIndexCandidate(entry);
        }
        InvalidChainFound(to_mark_failed);
        m_chainman.CheckBlockIndex();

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
        // An invalidation running meanwhile judges it again at its next step.
        if (m_blockman.m_entries_to_judge) m_blockman.m_entries_to_judge->push_back(entry);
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
