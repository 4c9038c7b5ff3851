// Answers to "getdata": transactions in bulk from the pool or the most recent block, then at most
// one block per call in the form asked for, within the serving rules (old side-chain blocks, the
// upload target, a limited node's depth). Message-handler thread; the caller holds the peer's
// m_getdata_mutex, and cs_main is taken only around index lookups, never across a disk read.
#include <net_processing_impl.h>

#include <chain.h>
#include <flatfile.h>
#include <logging.h>
#include <merkleblock.h>
#include <node/blockstorage.h>
#include <protocol.h>
#include <tx_ser_params.h>
#include <txmempool.h>
#include <validation.h>

#include <mutex>
#include <optional>
#include <variant>

namespace {

/** Blocks this much older than the best header count as historical for the upload target. */
constexpr int64_t HISTORICAL_BLOCK_AGE{604'800};
/** A node offering only limited service keeps this many blocks below its tip for peers. */
constexpr int NODE_NETWORK_LIMITED_MIN_BLOCKS{290};
/** "cmpctblock" is answered with a compact block only this close to the tip. */
constexpr int MAX_CMPCTBLOCK_DEPTH{5};

bool IsBlockRequestType(uint32_t type)
{
    return type == MSG_BLOCK || type == MSG_WITNESS_BLOCK || type == MSG_FILTERED_BLOCK || type == MSG_CMPCT_BLOCK;
}

/** Whether `tx` carries `gtxid` as the id of its kind: a txid never matches a wtxid key. */
bool HasId(const CTransaction& tx, const GenTxid& gtxid)
{
    return gtxid.IsWtxid() ? tx.GetWitnessHash().ToUint256() == gtxid.ToUint256() : tx.GetHash().ToUint256() == gtxid.ToUint256();
}

} // namespace

void PeerManagerImpl::ServeGetData(CNode& pfrom, Peer& peer, const std::atomic<bool>& interrupt)
{
    std::deque<CInv>& queue{peer.m_pending_getdata};
    auto it{queue.begin()};
    std::vector<CInv> not_found;
    TxRelay* const tx_relay{peer.GetTxRelay()};
    while (it != queue.end() && it->IsGenTxMsg()) {
        if (interrupt) return;
        if (pfrom.m_pause_send) break;
        const CInv& inv{*it++};
        if (tx_relay == nullptr) continue;
        if (const CTransactionRef tx{LookupTxForRequest(*tx_relay, ToGenTxid(inv))}) {
            if (inv.type == MSG_TX) {
                MakeAndPushMessage(pfrom, NetMsgType::TX, TX_SER_NO_WITNESS(*tx));
            } else {
                MakeAndPushMessage(pfrom, NetMsgType::TX, TX_SER_WITH_WITNESS(*tx));
            }
            m_mempool.RemoveUnbroadcastTx(tx->GetHash());
        } else {
            not_found.push_back(inv);
        }
    }
    if (it != queue.end() && !pfrom.m_pause_send) {
        const CInv inv{*it++};
        if (IsBlockRequestType(inv.type)) ProcessGetBlockData(pfrom, peer, inv);
    }
    queue.erase(queue.begin(), it);
    if (!not_found.empty()) PushInventoryMessage(pfrom, NetMsgType::NOTFOUND, not_found);
}

CTransactionRef PeerManagerImpl::LookupTxForRequest(TxRelay& tx_relay, const GenTxid& gtxid)
{
    uint64_t sequence_mark;
    {
        const std::lock_guard lock{tx_relay.m_inventory_mutex};
        sequence_mark = tx_relay.m_inv_sequence_mark;
    }
    {
        const std::lock_guard lock{m_mempool.m_pool_mutex};
        const auto entry{std::visit([&](const auto& id) { return m_mempool.GetIter(id); }, static_cast<const std::variant<Txid, Wtxid>&>(gtxid))};
        // Only what was pooled before our last announcement: anything newer would tell the peer
        // when it reached us.
        if (entry && (*entry)->GetSequence() < sequence_mark) return (*entry)->GetSharedTx();
    }
    const std::lock_guard lock{m_recent_block_mutex};
    if (!m_recent_block_txs) return nullptr;
    const auto found{m_recent_block_txs->find(gtxid.ToUint256())};
    if (found == m_recent_block_txs->end() || !HasId(*found->second, gtxid)) return nullptr;
    return found->second;
}

void PeerManagerImpl::ProcessGetBlockData(CNode& pfrom, Peer& peer, const CInv& inv)
{
    std::shared_ptr<const CBlock> recent_block;
    std::shared_ptr<const CBlockHeaderAndShortTxIDs> recent_compact_block;
    {
        const std::lock_guard lock{m_recent_block_mutex};
        recent_block = m_recent_block;
        recent_compact_block = m_recent_compact_block;
    }

    bool needs_activation;
    {
        const std::lock_guard lock{cs_main};
        const CBlockIndex* block{m_chainman.m_blockman.LookupBlockIndex(inv.hash)};
        // A block in the middle of being connected: serve it from the chain it is about to join.
        needs_activation = block != nullptr && block->m_chain_tx_count != 0 && (block->nStatus & BLOCK_FAILED_VALID) == 0 &&
                           (block->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_TREE && (block->nStatus & BLOCK_VALID_MASK) < BLOCK_VALID_SCRIPTS;
    }
    if (needs_activation) {
        BlockValidationState state;
        if (!m_chainman.ActiveChainstate().ActivateBestChain(state, recent_block)) {
            LogDebug(KXLog::NET, "failed to activate chain (%s)\n", state.ToString());
        }
    }

    bool direct_fetch;
    const CBlockIndex* block;
    const CBlockIndex* tip;
    FlatFilePos position;
    {
        const std::lock_guard lock{cs_main};
        block = m_chainman.m_blockman.LookupBlockIndex(inv.hash);
        if (block == nullptr) return;
        if (!MayServeBlock(block)) {
            LogDebug(KXLog::NET, "%s: ignoring request from peer=%i for old block that isn't in the main chain\n", __func__, pfrom.GetId());
            return;
        }
        const CBlockIndex* best_header{m_chainman.m_best_header};
        if (m_connman.OutboundTargetReached(true) &&
            ((best_header != nullptr && int64_t{best_header->nTime} - int64_t{block->nTime} > HISTORICAL_BLOCK_AGE) ||
             inv.type == MSG_FILTERED_BLOCK) &&
            !pfrom.HasPermission(NetPermissionFlags::Download)) {
            LogDebug(KXLog::NET, "historical block serving limit reached, %s\n", pfrom.DisconnectMsg());
            pfrom.m_disconnect_requested = true;
            return;
        }
        tip = m_chainman.ActiveChain().Tip();
        if (!pfrom.HasPermission(NetPermissionFlags::NoBan) && (peer.m_local_services & NODE_NETWORK_LIMITED) &&
            !(peer.m_local_services & NODE_NETWORK) && tip->nHeight - block->nHeight > NODE_NETWORK_LIMITED_MIN_BLOCKS) {
            LogDebug(KXLog::NET, "Ignore block request below NODE_NETWORK_LIMITED threshold, %s\n", pfrom.DisconnectMsg());
            pfrom.m_disconnect_requested = true;
            return;
        }
        if (!(block->nStatus & BLOCK_HAVE_DATA)) return;
        direct_fetch = DirectFetchAllowed();
        position = FlatFilePos{block->nFile, block->nDataPos};
    }

    const auto read_failed{[&] {
        bool pruned;
        {
            const std::lock_guard lock{cs_main};
            pruned = m_chainman.m_blockman.IsBlockDataPruned(*block);
        }
        if (pruned) {
            LogDebug(KXLog::NET, "Block was pruned before it could be read, %s\n", pfrom.DisconnectMsg());
        } else {
            LogError("Cannot load block from disk, %s\n", pfrom.DisconnectMsg());
        }
        pfrom.m_disconnect_requested = true;
    }};

    std::shared_ptr<const CBlock> served;
    if (recent_block && recent_block->GetHash() == inv.hash) {
        served = recent_block;
    } else if (inv.type == MSG_WITNESS_BLOCK) {
        // The stored form is the witness network form: no decoding, no re-encoding.
        node::BlockManager::ReadRawBlockResult raw{m_chainman.m_blockman.ReadRawBlock(position)};
        if (!raw) return read_failed();
        CSerializedNetMsg msg;
        msg.m_type = NetMsgType::BLOCK;
        // One pass over the bytes: resizing first would zero the megabyte before the copy.
        const auto* bytes{reinterpret_cast<const unsigned char*>(raw->data())};
        msg.data.assign(bytes, bytes + raw->size());
        m_connman.PushMessage(&pfrom, std::move(msg));
    } else {
        auto read{std::make_shared<CBlock>()};
        if (!m_chainman.m_blockman.ReadBlock(*read, position, inv.hash)) return read_failed();
        served = std::move(read);
    }

    if (served) {
        switch (inv.type) {
        case MSG_BLOCK:
            MakeAndPushMessage(pfrom, NetMsgType::BLOCK, TX_SER_NO_WITNESS(*served));
            break;
        case MSG_WITNESS_BLOCK:
            MakeAndPushMessage(pfrom, NetMsgType::BLOCK, TX_SER_WITH_WITNESS(*served));
            break;
        case MSG_FILTERED_BLOCK:
            if (TxRelay* tx_relay{peer.GetTxRelay()}) {
                std::optional<MerkleProofBlock> filtered;
                {
                    const std::lock_guard lock{tx_relay->m_filter_mutex};
                    if (tx_relay->m_peer_filter) filtered.emplace(*served, tx_relay->m_peer_filter.get(), nullptr);
                }
                if (filtered) {
                    MakeAndPushMessage(pfrom, NetMsgType::MERKLEBLOCK, *filtered);
                    for (const auto& [position_in_block, txid] : filtered->m_matched) {
                        MakeAndPushMessage(pfrom, NetMsgType::TX, TX_SER_NO_WITNESS(*served->vtx[position_in_block]));
                    }
                }
            }
            break;
        case MSG_CMPCT_BLOCK:
            if (direct_fetch && block->nHeight >= tip->nHeight - MAX_CMPCTBLOCK_DEPTH) {
                if (recent_compact_block && recent_compact_block->header.GetHash() == inv.hash) {
                    MakeAndPushMessage(pfrom, NetMsgType::CMPCTBLOCK, *recent_compact_block);
                } else {
                    MakeAndPushMessage(pfrom, NetMsgType::CMPCTBLOCK, CBlockHeaderAndShortTxIDs{*served, m_rng.Next64()});
                }
            } else {
                MakeAndPushMessage(pfrom, NetMsgType::BLOCK, TX_SER_WITH_WITNESS(*served));
            }
            break;
        }
    }

    const std::lock_guard lock{peer.m_announce_mutex};
    if (inv.hash == peer.m_getblocks_continuation) {
        // The peer reached the end of the last "getblocks" answer: our tip lets it ask for more.
        PushInventoryMessage(pfrom, NetMsgType::INV, {CInv{MSG_BLOCK, tip->GetBlockHash()}});
        peer.m_getblocks_continuation.SetNull();
    }
}
