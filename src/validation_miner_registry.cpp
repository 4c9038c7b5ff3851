// Bringing the miner registry to the chain tip at start-up: the registry commits each connected block
// at once while the coins and the block index reach disk later, so after a crash it can stand a few
// blocks off the tip, on blocks the index no longer knows; it goes back to the last block it shares
// with the chain state and forward from there.
// And its hand-over after a snapshot: the historical chain state rebuilds it up to the snapshot's
// base while the snapshot chain state's later blocks wait, then the snapshot chain state takes it on.
#include <validation.h>

#include <chain.h>
#include <coins.h>
#include <logging.h>
#include <minerregistryview.h>
#include <tinyformat.h>
#include <undo.h>
#include <zltmtx.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {
util::Error RegistryError(const std::string& text) { return util::Error{UntranslatedText(text)}; }
} // namespace

util::Result<void> Chainstate::ReconcileMinerRegistry()
{
    if (!WritesMinerRegistry()) return {};
    MinerRegistryStore* const store{m_chainman.GetMinerRegistry()};
    const CBlockIndex* const tip{m_chain.Tip()};

    const CBlockIndex* fork{nullptr};
    if (const uint256 best{store->GetBestBlock()}; !best.IsNull()) {
        // The blocks the registry took after the last one the index kept (the index reaches disk only
        // at a flush), newest first, each with the parent it was committed on.
        std::vector<std::pair<uint256, uint256>> unindexed;
        const CBlockIndex* at{tip == nullptr ? nullptr : m_blockman.LookupBlockIndex(best)};
        if (tip != nullptr) {
            std::set<uint256> seen;
            for (uint256 hash{best}; at == nullptr && seen.insert(hash).second;) {
                const std::optional<uint256> parent{store->ReadParent(hash)};
                if (!parent || parent->IsNull()) break;
                unindexed.emplace_back(hash, *parent);
                hash = *parent;
                at = m_blockman.LookupBlockIndex(hash);
            }
        }
        if (tip == nullptr || at == nullptr) {
            // Without coins (first start after a crash, or wiped for a rebuild) the genesis block must
            // find an empty registry; a best block with no path back to the index cannot be undone.
            LogInfo("Miner registry at block %s %s: rebuilding it from the genesis block", best.ToString(),
                    tip == nullptr ? "without a loaded chain state" : "unknown to the block index");
            store->ResetChainState();
        } else {
            fork = m_chain.FindForkPoint(at);
            const size_t back{unindexed.size() + static_cast<size_t>(at->nHeight - fork->nHeight)};
            if (back > 0) {
                LogInfo("Miner registry at block %s, chain state at %s: rolling back %d blocks", best.ToString(),
                        tip->GetBlockHash().ToString(), back);
            }
            for (const auto& [block, parent] : unindexed) {
                if (!store->DisconnectBlock(block, parent)) {
                    return RegistryError(tinyformat::FormatToString("Miner registry cannot undo block %s", block.ToString()));
                }
            }
            for (; at != fork; at = at->pprev) {
                if (!store->DisconnectBlock(at->GetBlockHash(), at->pprev ? at->pprev->GetBlockHash() : uint256{})) {
                    return RegistryError(tinyformat::FormatToString("Miner registry cannot undo block %s", at->GetBlockHash().ToString()));
                }
            }
            if (fork != tip) {
                LogInfo("Miner registry at block %s, chain state at %s: rolling forward %d blocks", fork->GetBlockHash().ToString(),
                        tip->GetBlockHash().ToString(), tip->nHeight - fork->nHeight);
            }
        }
    }
    if (tip == nullptr) return {};

    for (int height = fork ? fork->nHeight + 1 : 0; height <= tip->nHeight; ++height) {
        const CBlockIndex& entry{*m_chain[height]};
        MinerRegistryOverlay overlay{*store};
        if (entry.pprev != nullptr) {
            CBlock block;
            CBlockUndo undo;
            if (!m_blockman.ReadBlock(block, entry) || !m_blockman.ReadBlockUndo(undo, entry) || undo.vtxundo.size() + 1 != block.vtx.size()) {
                return RegistryError(tinyformat::FormatToString("Miner registry cannot read block %s or its undo data", entry.GetBlockHash().ToString()));
            }
            // The coins the block spent, as they stood before it: all a registry transaction's sender check reads.
            CCoinsViewCache spent{&CoinsViewEmpty::Get()};
            for (size_t i = 1; i < block.vtx.size(); ++i) {
                const CTransaction& tx{*block.vtx[i]};
                if (undo.vtxundo[i - 1].vprevout.size() != tx.vin.size()) {
                    return RegistryError(tinyformat::FormatToString("Miner registry cannot read block %s or its undo data", entry.GetBlockHash().ToString()));
                }
                for (size_t j = 0; j < tx.vin.size(); ++j) spent.InsertCoin(tx.vin[j].prevout, Coin{undo.vtxundo[i - 1].vprevout[j]}, true);
            }
            for (size_t i = 1; i < block.vtx.size(); ++i) {
                ProcessZLTMTx(*block.vtx[i], spent, m_chainman.GetConsensus(), entry.nHeight, int64_t{block.nTime}, overlay);
            }
        }
        if (!store->CommitBlock(overlay.Changes(), overlay.Undo(), entry.GetBlockHash(), entry.pprev ? entry.pprev->GetBlockHash() : uint256{})) {
            return RegistryError(tinyformat::FormatToString("Miner registry cannot take block %s", entry.GetBlockHash().ToString()));
        }
    }
    return {};
}

int Chainstate::MinerRegistryHeight() const
{
    const MinerRegistryStore* const store{m_chainman.GetMinerRegistry()};
    if (store == nullptr) return -1;
    const uint256 best{store->GetBestBlock()};
    const CBlockIndex* const entry{best.IsNull() ? nullptr : m_blockman.LookupBlockIndex(best)};
    return entry ? entry->nHeight : -1;
}

void Chainstate::LogMinerRegistryWait()
{
    if (setBlockIndexCandidates.empty()) return;
    const CBlockIndex* const best{*setBlockIndexCandidates.rbegin()};
    if (best == m_chain.Tip() || best == m_registry_wait_logged) return;
    m_registry_wait_logged = best;
    const CBlockIndex* const base{SnapshotBase()};
    LogInfo("[snapshot] block %s (height %d) waits: the background chainstate rebuilds the miner registry up to the snapshot base at height %d (now at %d)",
            best->GetBlockHash().ToString(), best->nHeight, base ? base->nHeight : -1, MinerRegistryHeight());
}

util::Result<void> Chainstate::TakeOverMinerRegistry()
{
    if (!m_from_snapshot_blockhash || !WritesMinerRegistry()) return {};
    if (m_registry_wait_logged) {
        LogInfo("[snapshot] miner registry rebuilt up to the snapshot base: the blocks that waited connect");
        m_registry_wait_logged = nullptr;
    }
    const CBlockIndex* const tip{m_chain.Tip()};
    if (tip == nullptr || m_chainman.GetMinerRegistry()->GetBestBlock() == tip->GetBlockHash()) return {};
    LogInfo("[snapshot] miner registry at height %d: bringing it to the snapshot chainstate's tip at height %d", MinerRegistryHeight(), tip->nHeight);
    return ReconcileMinerRegistry();
}
