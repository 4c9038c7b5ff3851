// Bringing the miner registry to the chain tip at start-up: the registry commits each connected block
// at once while the coins reach disk later, so after a crash it can stand a few blocks off the tip.
#include <validation.h>

#include <chain.h>
#include <coins.h>
#include <logging.h>
#include <minerregistryview.h>
#include <tinyformat.h>
#include <undo.h>
#include <zltmtx.h>

#include <string>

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
        const CBlockIndex* at{m_blockman.LookupBlockIndex(best)};
        if (tip == nullptr || at == nullptr) {
            // Without coins (first start after a crash, or wiped for a rebuild) the genesis block must
            // find an empty registry; a best block the index lost in the same crash has no path back.
            LogInfo("Miner registry at block %s %s: rebuilding it from the genesis block", best.ToString(),
                    tip == nullptr ? "without a loaded chain state" : "unknown to the block index");
            store->ResetChainState();
        } else {
            fork = m_chain.FindForkPoint(at);
            for (; at != fork; at = at->pprev) {
                if (!store->DisconnectBlock(at->GetBlockHash(), at->pprev ? at->pprev->GetBlockHash() : uint256{})) {
                    return RegistryError(tinyformat::FormatToString("Miner registry cannot undo block %s", at->GetBlockHash().ToString()));
                }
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
