// The block-index consistency check: a walk over the whole block tree that stops the program at the
// first entry disagreeing with its ancestors, the chain states' chains and candidate sets, the best
// header or the map of blocks waiting for a parent's data. A debugging aid gated by
// -checkblockindex; it repairs nothing. Runs under cs_main.
#include <validation.h>

#include <chain.h>
#include <node/blockstorage.h>
#include <random.h>
#include <util/check.h>

#include <cstddef>
#include <map>
#include <optional>
#include <source_location>
#include <utility>

bool ShouldRunConsistencyCheck(const std::optional<int32_t>& interval)
{
    if (!interval) FailAssertion(std::source_location::current(), "m_options.check_block_index");
    // A negative interval (a mistyped option) means no checks rather than a stop in the draw below.
    if (*interval <= 0) return false;
    return FastRandomContext().Below(*interval) == 0;
}

bool ChainstateManager::ShouldCheckBlockIndex() const
{
    return ShouldRunConsistencyCheck(m_options.check_block_index);
}

namespace {

bool HaveNumChainTxs(const CBlockIndex& block) { return block.m_chain_tx_count != 0; }

uint32_t ValidityLevel(const CBlockIndex& block) { return block.nStatus & BLOCK_VALID_MASK; }

/** For each property, the first block on the path from genesis to the current block that has it, or null. */
struct PathTrackers {
    const CBlockIndex* first_invalid{nullptr};
    const CBlockIndex* first_missing{nullptr};
    const CBlockIndex* first_never_processed{nullptr};
    const CBlockIndex* first_not_tree_valid{nullptr};
    const CBlockIndex* first_not_transactions_valid{nullptr};
    const CBlockIndex* first_not_chain_valid{nullptr};
    const CBlockIndex* first_not_scripts_valid{nullptr};

    void Enter(const CBlockIndex& block)
    {
        if (!first_invalid && (block.nStatus & BLOCK_FAILED_VALID)) first_invalid = &block;
        if (!first_missing && !(block.nStatus & BLOCK_HAVE_DATA)) first_missing = &block;
        if (!first_never_processed && block.nTx == 0) first_never_processed = &block;
        // Genesis is never validated beyond its header, so it sets none of the validity trackers.
        if (block.pprev == nullptr) return;
        const uint32_t level{ValidityLevel(block)};
        if (!first_not_tree_valid && level < BLOCK_VALID_TREE) first_not_tree_valid = &block;
        if (!first_not_transactions_valid && level < BLOCK_VALID_TRANSACTIONS) first_not_transactions_valid = &block;
        if (!first_not_chain_valid && level < BLOCK_VALID_CHAIN) first_not_chain_valid = &block;
        if (!first_not_scripts_valid && level < BLOCK_VALID_SCRIPTS) first_not_scripts_valid = &block;
    }

    void Leave(const CBlockIndex& block)
    {
        for (const CBlockIndex** tracker : {&first_invalid, &first_missing, &first_never_processed, &first_not_tree_valid,
                                            &first_not_transactions_valid, &first_not_chain_valid, &first_not_scripts_valid}) {
            if (*tracker == &block) *tracker = nullptr;
        }
    }

    /**
     * The blocks above a snapshot base are judged as if everything below the base were complete: the
     * data trackers start empty there. The invalid tracker is kept, a failed ancestor taints them too.
     */
    void SwapDataTrackers(PathTrackers& saved)
    {
        std::swap(first_missing, saved.first_missing);
        std::swap(first_never_processed, saved.first_never_processed);
        std::swap(first_not_transactions_valid, saved.first_not_transactions_valid);
        std::swap(first_not_chain_valid, saved.first_not_chain_valid);
        std::swap(first_not_scripts_valid, saved.first_not_scripts_valid);
    }
};

} // namespace

void ChainstateManager::CheckBlockIndex() const
{
    if (!ShouldCheckBlockIndex()) return;
    std::lock_guard lock{cs_main};

    // During a reindex the genesis block is indexed before any chain exists.
    const Chainstate* current{FindActiveChainstate()};
    if (current == nullptr || current->m_chain.Tip() == nullptr) {
        Assert(m_blockman.m_block_index.size() <= 1);
        return;
    }

    Assert(m_best_header);
    Assert(!(m_best_header->nStatus & BLOCK_FAILED_VALID));
    CChain best_hdr_chain;
    best_hdr_chain.SetTipIndex(m_best_header);

    // Every block off the best-header chain, under its parent; the walk takes side branches from here.
    std::multimap<const CBlockIndex*, const CBlockIndex*> forward;
    for (const auto& [hash, block_index] : m_blockman.m_block_index) {
        if (best_hdr_chain.Includes(&block_index)) continue;
        Assert(block_index.pprev);
        forward.emplace(block_index.pprev, &block_index);
    }
    Assert(forward.size() + best_hdr_chain.TipHeight() + 1 == m_blockman.m_block_index.size());

    const CBlockIndex* pindex{best_hdr_chain[0]};
    Assert(pindex);
    const CBlockIndex* snap_base{current->SnapshotBase()};
    const node::CBlockIndexWorkComparator work_less;
    PathTrackers trackers;
    PathTrackers saved_at_snapshot_base;
    size_t nNodes{0};
    int nHeight{0};

    while (pindex != nullptr) {
        ++nNodes;
        trackers.Enter(*pindex);
        const CBlockIndex* pindexFirstInvalid{trackers.first_invalid};
        const CBlockIndex* pindexFirstMissing{trackers.first_missing};
        const CBlockIndex* pindexFirstNeverProcessed{trackers.first_never_processed};
        const CBlockIndex* pindexFirstNotTreeValid{trackers.first_not_tree_valid};
        const CBlockIndex* pindexFirstNotTransactionsValid{trackers.first_not_transactions_valid};
        const CBlockIndex* pindexFirstNotChainValid{trackers.first_not_chain_valid};
        const CBlockIndex* pindexFirstNotScriptsValid{trackers.first_not_scripts_valid};

        if (pindex->pprev == nullptr) {
            Assert(pindex->GetBlockHash() == GetConsensus().hashGenesisBlock);
            for (const auto& c : m_chainstates) {
                if (c && c->m_chain.Tip() != nullptr) Assert(pindex == c->m_chain[0]);
            }
        }
        // Sequence ids above the loaded one are handed out only as a block's chain count becomes known.
        if (!HaveNumChainTxs(*pindex)) Assert(pindex->nSequenceId <= SEQ_ID_INIT_FROM_DISK);
        if (!m_blockman.m_have_pruned) {
            Assert(!(pindex->nStatus & BLOCK_HAVE_DATA) == (pindex->nTx == 0));
            Assert(pindexFirstMissing == pindexFirstNeverProcessed);
        } else if (pindex->nStatus & BLOCK_HAVE_DATA) {
            Assert(pindex->nTx > 0);
        }
        if (pindex->nStatus & BLOCK_HAVE_UNDO) Assert(pindex->nStatus & BLOCK_HAVE_DATA);
        if (snap_base && snap_base->GetAncestor(pindex->nHeight) == pindex) {
            Assert((pindex->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_TREE);
        }
        Assert(((pindex->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_TRANSACTIONS) == (pindex->nTx > 0));
        Assert((pindexFirstNeverProcessed == nullptr || pindex == snap_base) == HaveNumChainTxs(*pindex));
        Assert((pindexFirstNotTransactionsValid == nullptr || pindex == snap_base) == HaveNumChainTxs(*pindex));
        Assert(pindex->nHeight == nHeight);
        Assert(pindex->pprev == nullptr || pindex->nChainWork >= pindex->pprev->nChainWork);
        Assert(nHeight < 2 || (pindex->pskip && (pindex->pskip->nHeight < nHeight)));
        Assert(pindexFirstNotTreeValid == nullptr);
        if ((pindex->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_CHAIN) Assert(pindexFirstNotChainValid == nullptr);
        if ((pindex->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_SCRIPTS) Assert(pindexFirstNotScriptsValid == nullptr);
        if (pindexFirstInvalid == nullptr) {
            Assert((pindex->nStatus & BLOCK_FAILED_VALID) == 0);
        } else {
            // Every descendant of a failed block carries the bit itself.
            Assert(pindex->nStatus & BLOCK_FAILED_VALID);
        }
        if (pindex->pprev == nullptr) {
            Assert(pindex->m_chain_tx_count == pindex->nTx);
        } else if (HaveNumChainTxs(*pindex->pprev) && pindex->nTx > 0) {
            Assert(pindex->m_chain_tx_count == pindex->nTx + pindex->pprev->m_chain_tx_count);
        } else {
            Assert((pindex->m_chain_tx_count != 0) == (pindex == snap_base));
        }
        Assert((pindex->nStatus & BLOCK_FAILED_VALID) || pindex->nChainWork <= m_best_header->nChainWork);

        for (const auto& c : m_chainstates) {
            // An invalid snapshot chain state is never extended again, so its candidates are not kept.
            if (!c || c->m_chain.Tip() == nullptr || c->m_assumeutxo == Assumeutxo::INVALID) continue;
            CBlockIndex* const candidate{const_cast<CBlockIndex*>(pindex)};
            if (work_less(pindex, c->m_chain.Tip()) || (pindexFirstNeverProcessed != nullptr && pindex != snap_base)) {
                Assert(!c->setBlockIndexCandidates.contains(candidate));
            } else if (pindexFirstInvalid == nullptr &&
                       (pindexFirstMissing == nullptr || pindex == c->m_chain.Tip() || pindex == c->SnapshotBase())) {
                const CBlockIndex* target{c->TargetBlock()};
                if (target == nullptr || target->GetAncestor(pindex->nHeight) == pindex) {
                    Assert(c->setBlockIndexCandidates.contains(candidate));
                }
            }
        }

        auto rangeUnlinked{m_blockman.m_unlinked_blocks.equal_range(const_cast<CBlockIndex*>(pindex->pprev))};
        bool foundInUnlinked{false};
        for (; rangeUnlinked.first != rangeUnlinked.second; ++rangeUnlinked.first) {
            Assert(rangeUnlinked.first->first == pindex->pprev);
            if (rangeUnlinked.first->second == pindex) {
                foundInUnlinked = true;
                break;
            }
        }
        const bool have_data{(pindex->nStatus & BLOCK_HAVE_DATA) != 0};
        if (pindex->pprev && have_data && pindexFirstNeverProcessed != nullptr && pindexFirstInvalid == nullptr) {
            Assert(foundInUnlinked);
        }
        if (!have_data) Assert(!foundInUnlinked);
        if (pindexFirstMissing == nullptr) Assert(!foundInUnlinked);
        if (pindex->pprev && have_data && pindexFirstNeverProcessed == nullptr && pindexFirstMissing != nullptr) {
            // Data of an ancestor that was once processed can only have gone by pruning.
            Assert(m_blockman.m_have_pruned);
            for (const auto& c : m_chainstates) {
                if (!c || c->m_chain.Tip() == nullptr || c->m_assumeutxo == Assumeutxo::INVALID) continue;
                if (work_less(pindex, c->m_chain.Tip()) || c->setBlockIndexCandidates.contains(const_cast<CBlockIndex*>(pindex))) continue;
                if (pindexFirstInvalid != nullptr) continue;
                const CBlockIndex* target{c->TargetBlock()};
                if (target == nullptr || target->GetAncestor(pindex->nHeight) == pindex) Assert(foundInUnlinked);
            }
        }

        // Descend, side branches first, then the best-header chain.
        if (pindex == snap_base) trackers.SwapDataTrackers(saved_at_snapshot_base);
        if (const auto children{forward.equal_range(pindex)}; children.first != children.second) {
            pindex = children.first->second;
            ++nHeight;
            continue;
        }
        if (best_hdr_chain.Includes(pindex)) {
            ++nHeight;
            pindex = best_hdr_chain[nHeight];
            if (pindex == nullptr) break;
            continue;
        }
        // A leaf: climb until a block has a child not yet visited.
        while (pindex != nullptr) {
            if (pindex == snap_base) trackers.SwapDataTrackers(saved_at_snapshot_base);
            trackers.Leave(*pindex);
            const CBlockIndex* pindexPar{pindex->pprev};
            auto rangePar{forward.equal_range(pindexPar)};
            while (true) {
                Assert(rangePar.first != rangePar.second);
                if (rangePar.first->second == pindex) break;
                ++rangePar.first;
            }
            ++rangePar.first;
            if (rangePar.first != rangePar.second) {
                pindex = rangePar.first->second;
                break;
            }
            if (pindexPar == best_hdr_chain[nHeight - 1]) {
                pindex = best_hdr_chain[nHeight];
                Assert((pindex == nullptr) == (pindexPar == best_hdr_chain.Tip()));
                break;
            }
            pindex = pindexPar;
            --nHeight;
        }
    }

    Assert(nNodes == forward.size() + best_hdr_chain.TipHeight() + 1);
}
