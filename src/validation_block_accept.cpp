// Block acceptance: a full block is checked, written to the block files and recorded as present in
// the block index, after which best-chain activation may connect it; and the check of a block
// template on the tip, which stores nothing.
#include <validation.h>

#include <chain.h>
#include <clientversion.h>
#include <logging.h>
#include <minerregistryview.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/translation.h>
#include <validationinterface.h>

#include <deque>
#include <optional>
#include <stdexcept>

namespace {
/** An unrequested block further than this above the active tip is not stored: it may never be connected. */
constexpr int MAX_UNREQUESTED_BLOCKS_AHEAD{288};

/** The chain transaction count the entry should have once its parent's is known. */
uint64_t ExpectedChainTxCount(const CBlockIndex& entry)
{
    return entry.nTx + (entry.pprev != nullptr ? entry.pprev->m_chain_tx_count : 0);
}

void LogUnexpectedChainTxCount(const CBlockIndex& entry, uint64_t expected)
{
    LogWarning("Internal bug detected: block %d has unexpected m_chain_tx_count %i that should be %i (%s %s). Please report this issue here: %s\n",
               entry.nHeight, entry.m_chain_tx_count, expected, PACKAGE_NAME, FullVersionString(), PACKAGE_BUGREPORT);
}

bool IsFailed(const CBlockIndex& entry) { return (entry.nStatus & BLOCK_FAILED_VALID) != 0; }
} // namespace

bool ChainstateManager::ProcessNewBlock(const std::shared_ptr<const CBlock>& block, bool force_processing, bool min_pow_checked, bool* new_block)
{
    if (new_block != nullptr) *new_block = false;
    {
        // Held across the checks too: they cache their result in the block.
        std::lock_guard lock{cs_main};
        BlockValidationState state;
        // A block failing CheckBlock is not marked invalid: its header may still be good with other data.
        bool accepted{CheckBlock(*block, state, GetConsensus())};
        if (accepted) accepted = AcceptBlock(block, state, nullptr, force_processing, nullptr, new_block, min_pow_checked);
        if (!accepted) {
            if (m_options.signals != nullptr) m_options.signals->BlockChecked(block, state);
            LogError("%s: AcceptBlock FAILED (%s)\n", "ProcessNewBlock", state.ToString());
            return false;
        }
    }

    ReportHeaderTip();

    BlockValidationState state;
    if (!ActiveChainstate().ActivateBestChain(state, block)) {
        LogError("%s: ActivateBestChain failed (%s)\n", "ProcessNewBlock", state.ToString());
        return false;
    }

    Chainstate* historical{nullptr};
    {
        std::lock_guard lock{cs_main};
        historical = HistoricalChainstate();
    }
    if (historical != nullptr) {
        BlockValidationState background_state;
        if (!historical->ActivateBestChain(background_state, block)) {
            LogError("%s: [background] ActivateBestChain failed (%s)\n", "ProcessNewBlock", background_state.ToString());
            return false;
        }
        bool finished{false};
        {
            std::lock_guard lock{cs_main};
            finished = HistoricalChainstate() == nullptr;
        }
        // The blocks above the snapshot's base waited for the registry this block completed.
        if (finished && !ActiveChainstate().ActivateBestChain(state)) {
            LogError("%s: ActivateBestChain failed (%s)\n", "ProcessNewBlock", state.ToString());
            return false;
        }
    }
    return true;
}

bool ChainstateManager::AcceptBlock(const std::shared_ptr<const CBlock>& pblock, BlockValidationState& state, CBlockIndex** ppindex, bool fRequested,
                                    const FlatFilePos* dbp, bool* fNewBlock, bool min_pow_checked, bool keep_under_failed_parent)
{
    const CBlock& block{*pblock};
    if (fNewBlock != nullptr) *fNewBlock = false;

    CBlockIndex* local_entry{nullptr};
    CBlockIndex*& pindex{ppindex != nullptr ? *ppindex : local_entry};
    const bool header_accepted{AcceptBlockHeader(block, state, &pindex, min_pow_checked, keep_under_failed_parent)};
    CheckBlockIndex();
    if (!header_accepted) return false;

    Chainstate& active{ActiveChainstate()};
    const CBlockIndex* const tip{active.m_chain.Tip()};
    const bool already_have_data{(pindex->nStatus & BLOCK_HAVE_DATA) != 0};
    const bool more_or_same_work{tip == nullptr || pindex->nChainWork >= tip->nChainWork};
    const bool too_far_ahead{pindex->nHeight > active.m_chain.TipHeight() + MAX_UNREQUESTED_BLOCKS_AHEAD};

    if (already_have_data) return true;

    // Unrequested blocks cost disk space and may come from anyone: keep only those that could
    // extend the best chain soon. An entry that had transactions once was pruned or is being
    // fetched again on purpose; a peer gets no say in that.
    if (!fRequested) {
        if (too_far_ahead) return true;
        if (pindex->nTx != 0) return true;
        if (!more_or_same_work) return true;
        if (pindex->nChainWork < MinimumChainWork()) return true;
    }

    if (!CheckBlock(block, state, GetConsensus()) || !ContextualCheckBlock(block, state, *this, pindex->pprev)) {
        // An error state (not invalid) says nothing about the block.
        if (state.IsInvalid()) active.InvalidBlockFound(pindex, state);
        LogError("%s: %s\n", "AcceptBlock", state.ToString());
        return false;
    }

    // Peers that asked for compact announcements hear about the block before it is stored.
    if (!IsInitialBlockDownload() && active.m_chain.Tip() == pindex->pprev && m_options.signals != nullptr) {
        m_options.signals->NewPoWValidBlock(pindex, pblock);
    }

    if (fNewBlock != nullptr) *fNewBlock = true;
    try {
        FlatFilePos block_pos;
        if (dbp != nullptr) {
            block_pos = *dbp;
            m_blockman.AccountBlockInFile(block, static_cast<unsigned int>(pindex->nHeight), block_pos);
        } else {
            block_pos = m_blockman.WriteBlock(block, pindex->nHeight);
            if (block_pos.IsNull()) {
                state.Error(tinyformat::FormatToString("%s: Failed to find position to write new block to disk", "AcceptBlock"));
                return false;
            }
        }
        ReceivedBlockTransactions(block, pindex, block_pos);
    } catch (const std::runtime_error& e) {
        return FatalError(GetNotifications(), state, tinyformat::FormatBilingual("System error while saving block to disk: %s", std::string{e.what()}));
    }

    // Only pruning may need it; a failure here is reported by the flush itself and the block stays stored.
    active.FlushStateToDisk(state, FlushStateMode::NONE);
    CheckBlockIndex();
    return true;
}

void ChainstateManager::ReceivedBlockTransactions(const CBlock& block, CBlockIndex* pindexNew, const FlatFilePos& pos)
{
    pindexNew->nTx = static_cast<unsigned int>(block.vtx.size());
    // A snapshot's base carries the count the snapshot claims, not one summed from its ancestors.
    bool is_snapshot_base{false};
    for (const auto& chainstate : m_chainstates) {
        if (chainstate && chainstate->SnapshotBase() == pindexNew) is_snapshot_base = true;
    }
    if (pindexNew->m_chain_tx_count != 0 && pindexNew->m_chain_tx_count != ExpectedChainTxCount(*pindexNew) && !is_snapshot_base) {
        LogUnexpectedChainTxCount(*pindexNew, ExpectedChainTxCount(*pindexNew));
        pindexNew->m_chain_tx_count = 0;
    }
    pindexNew->nFile = pos.nFile;
    pindexNew->nDataPos = pos.nPos;
    pindexNew->nUndoPos = 0;
    pindexNew->nStatus |= BLOCK_HAVE_DATA;
    if (pindexNew->nHeight >= GetConsensus().segwitHeight) pindexNew->nStatus |= BLOCK_OPT_WITNESS;
    // Also under a failed mark: the checks passed, and a reconsideration that lifts the mark needs the level.
    if ((pindexNew->nStatus & BLOCK_VALID_MASK) < BLOCK_VALID_TRANSACTIONS) {
        pindexNew->nStatus = (pindexNew->nStatus & ~static_cast<uint32_t>(BLOCK_VALID_MASK)) | BLOCK_VALID_TRANSACTIONS;
    }
    m_blockman.m_dirty_block_entries.insert(pindexNew);

    if (pindexNew->pprev == nullptr || pindexNew->pprev->m_chain_tx_count != 0) {
        // The chain up to this block is complete, and so are those of the descendants waiting for it.
        std::deque<CBlockIndex*> queue{pindexNew};
        while (!queue.empty()) {
            CBlockIndex* entry{queue.front()};
            queue.pop_front();
            const uint64_t expected{ExpectedChainTxCount(*entry)};
            if (entry->m_chain_tx_count != 0 && entry->m_chain_tx_count != expected) LogUnexpectedChainTxCount(*entry, expected);
            entry->m_chain_tx_count = expected;
            entry->nSequenceId = m_next_sequence_id++;
            for (const auto& chainstate : m_chainstates) {
                if (chainstate && !IsFailed(*entry)) chainstate->TryAddBlockIndexCandidate(entry);
            }
            const auto [first, last]{m_blockman.m_unlinked_blocks.equal_range(entry)};
            for (auto it{first}; it != last; ++it) queue.push_back(it->second);
            m_blockman.m_unlinked_blocks.erase(first, last);
        }
    } else if (!IsFailed(*pindexNew->pprev) && (pindexNew->pprev->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_TREE) {
        m_blockman.m_unlinked_blocks.emplace(pindexNew->pprev, pindexNew);
    }
}

bool Chainstate::LoadGenesisBlock()
{
    std::lock_guard lock{cs_main};
    const CBlock& genesis{m_chainman.GetParams().genesis};
    if (m_blockman.LookupBlockIndex(genesis.GetHash()) != nullptr) return true;
    try {
        const FlatFilePos block_pos{m_blockman.WriteBlock(genesis, 0)};
        if (block_pos.IsNull()) {
            LogError("%s: writing genesis block to disk failed\n", "LoadGenesisBlock");
            return false;
        }
        CBlockIndex* entry{m_blockman.AddHeaderToIndex(genesis, m_chainman.m_best_header)};
        m_chainman.ReceivedBlockTransactions(genesis, entry, block_pos);
    } catch (const std::runtime_error& e) {
        LogError("%s: failed to write genesis block: %s\n", "LoadGenesisBlock", e.what());
        return false;
    }
    return true;
}

BlockValidationState TestBlockValidity(Chainstate& chainstate, const CBlock& block, bool check_pow, bool check_merkle_root)
{
    BlockValidationState state;
    CBlockIndex* const tip{Assert(chainstate.m_chain.Tip())};
    Assert(tip->phashBlock);
    if (block.hashPrevBlock != *tip->phashBlock) {
        state.Invalid(BlockValidationResult::BLOCK_UNSET, "inconclusive-not-best-prevblk");
        return state;
    }

    ChainstateManager& chainman{chainstate.m_chainman};
    const auto failed{[&state]() {
        // Every check that refuses must say why.
        if (state.IsValid()) NonFatalUnreachable();
        return state;
    }};
    if (!CheckBlock(block, state, chainman.GetConsensus(), check_pow, check_merkle_root)) return failed();
    if (!ContextualCheckBlockHeader(block, state, chainstate.m_blockman, chainman, tip)) return failed();
    if (!ContextualCheckBlock(block, state, chainman, tip)) return failed();

    // An entry outside the block index, made as a new one would be, on the tip.
    const uint256 block_hash{block.GetHash()};
    CBlockIndex entry;
    entry.phashBlock = &block_hash;
    entry.nVersion = block.nVersion;
    entry.hashMerkleRoot = block.hashMerkleRoot;
    entry.nTime = block.nTime;
    entry.nBits = block.nBits;
    entry.nNonce = block.nNonce;
    entry.nSequenceId = SEQ_ID_INIT_FROM_DISK;
    entry.pprev = tip;
    entry.nHeight = tip->nHeight + 1;
    entry.BuildSkip();

    CCoinsViewCache view{&chainstate.CoinsTip()};
    // The active-miner rule is judged against the registry as of the tip; the overlay keeps any
    // change of the template's own registry transactions away from the store.
    std::optional<MinerRegistryOverlay> registry;
    if (const MinerRegistryStore* store{chainman.GetMinerRegistry()}) {
        // A snapshot chain state's tip may still wait for the registry to be rebuilt up to it.
        if (store->GetBestBlock() != *tip->phashBlock) {
            state.Error("miner registry is not at the block's parent");
            return state;
        }
        registry.emplace(*store);
    }
    if (!chainstate.ConnectBlock(block, state, &entry, view, /*fJustCheck=*/true, registry ? &*registry : nullptr)) return failed();
    if (!state.IsValid()) NonFatalUnreachable();
    return state;
}
