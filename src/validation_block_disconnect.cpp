// Block disconnection: the coins a block created are removed and the coins it spent put back from
// its undo data. Runs under cs_main on a view private to the caller.
#include <validation.h>

#include <coins.h>
#include <logging.h>
#include <minerregistryview.h>
#include <undo.h>

#include <exception>

DisconnectResult ApplyTxInUndo(Coin&& undo, CCoinsViewCache& view, const COutPoint& out)
{
    bool clean{true};
    if (view.HaveCoin(out)) clean = false;
    if (undo.nHeight == 0) {
        // Undo records of old blocks carry the height and coinbase flag only with the last spent output.
        const Coin& sibling{view.AccessCoinByTxid(out.hash)};
        if (sibling.IsSpent()) return DisconnectResult::DISCONNECT_FAILED;
        undo.nHeight = sibling.nHeight;
        undo.fCoinBase = sibling.fCoinBase;
    }
    view.InsertCoin(out, std::move(undo), /*possible_overwrite=*/!clean);
    return clean ? DisconnectResult::DISCONNECT_OK : DisconnectResult::DISCONNECT_UNCLEAN;
}

DisconnectResult Chainstate::DisconnectBlock(const CBlock& block, const CBlockIndex* pindex, CCoinsViewCache& view, MinerRegistryOverlay* registry)
{
    CBlockUndo block_undo;
    if (!m_blockman.ReadBlockUndo(block_undo, *pindex)) {
        LogError("DisconnectBlock(): failure reading undo data\n");
        return DisconnectResult::DISCONNECT_FAILED;
    }
    if (block_undo.vtxundo.size() + 1 != block.vtx.size()) {
        LogError("DisconnectBlock(): block and undo data inconsistent\n");
        return DisconnectResult::DISCONNECT_FAILED;
    }

    bool clean{true};
    for (size_t i = block.vtx.size(); i-- > 0;) {
        const CTransaction& tx{*block.vtx[i]};
        const bool is_coinbase{tx.IsCoinBase()};
        for (size_t o = 0; o < tx.vout.size(); ++o) {
            if (tx.vout[o].scriptPubKey.IsUnspendable()) continue;
            Coin removed;
            const bool was_there{view.SpendOutput(COutPoint{tx.GetHash(), static_cast<uint32_t>(o)}, &removed)};
            if (!was_there || tx.vout[o] != removed.out || pindex->nHeight != static_cast<int>(removed.nHeight) ||
                is_coinbase != removed.IsCoinBase()) {
                clean = false;
            }
        }
        if (i == 0) continue;
        CTxUndo& tx_undo{block_undo.vtxundo[i - 1]};
        if (tx_undo.vprevout.size() != tx.vin.size()) {
            LogError("DisconnectBlock(): transaction and undo data inconsistent\n");
            return DisconnectResult::DISCONNECT_FAILED;
        }
        for (size_t j = tx.vin.size(); j-- > 0;) {
            const DisconnectResult restored{ApplyTxInUndo(std::move(tx_undo.vprevout[j]), view, tx.vin[j].prevout)};
            if (restored == DisconnectResult::DISCONNECT_FAILED) return DisconnectResult::DISCONNECT_FAILED;
            if (restored == DisconnectResult::DISCONNECT_UNCLEAN) clean = false;
        }
    }
    const uint256 parent_hash{pindex->pprev ? pindex->pprev->GetBlockHash() : uint256{}};
    view.SetBestBlockHash(parent_hash);
    const DisconnectResult result{clean ? DisconnectResult::DISCONNECT_OK : DisconnectResult::DISCONNECT_UNCLEAN};

    // The registry follows the chain back: its undo record restores what the block's connection changed.
    // The store moves only from its own best block; one elsewhere (a replay after a crash) is left to
    // the reconciliation at start-up.
    MinerRegistryStore* const store{m_chainman.GetMinerRegistry()};
    if (store == nullptr) return result;
    try {
        if (registry != nullptr) {
            const auto undo{store->ReadUndo(block.GetHash())};
            if (!undo) {
                LogError("DisconnectBlock(): failure reading miner registry undo data\n");
                return DisconnectResult::DISCONNECT_FAILED;
            }
            registry->ApplyUndo(*undo, parent_hash);
        } else if (result == DisconnectResult::DISCONNECT_OK && WritesMinerRegistry() && store->GetBestBlock() == block.GetHash() &&
                   !store->DisconnectBlock(block.GetHash(), parent_hash)) {
            LogError("DisconnectBlock(): failure undoing the miner registry\n");
            return DisconnectResult::DISCONNECT_FAILED;
        }
    } catch (const std::exception& e) {
        LogError("DisconnectBlock(): failure undoing the miner registry: %s\n", e.what());
        return DisconnectResult::DISCONNECT_FAILED;
    }
    return result;
}
