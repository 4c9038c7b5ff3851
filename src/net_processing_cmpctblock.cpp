// The transaction exchange of compact blocks on both sides: asking a peer for the transactions a
// compact block lacked, answering a peer's request from a block, completing our partial block from
// the answer, and handing a finished block to validation. Message-handler thread; cs_main guards
// the requests in flight and the block sources, and is released before validation runs.
#include <net_processing_impl.h>

#include <blockencodings.h>
#include <chain.h>
#include <logging.h>
#include <protocol.h>
#include <tx_ser_params.h>
#include <util/time.h>
#include <validation.h>

#include <mutex>

void PeerManagerImpl::PushBlockTxnRequest(CNode& node, std::string msg_type, const BlockTransactionsRequest& request) const
{
    // The differential writer throws on a list that is not strictly increasing, before anything is queued.
    MakeAndPushMessage(node, std::move(msg_type), request);
}

void PeerManagerImpl::SendBlockTransactions(CNode& pfrom, Peer& peer, const CBlock& block, const BlockTransactionsRequest& request)
{
    BlockTransactions response{request};
    for (size_t i{0}; i < request.indexes.size(); ++i) {
        if (request.indexes[i] >= block.vtx.size()) {
            Misbehaving(peer, "getblocktxn with out-of-bounds tx indices");
            return;
        }
        response.transactions[i] = block.vtx[request.indexes[i]];
    }
    if (WillLog(KXLog::CMPCTBLOCK, KXLog::Level::Debug)) {
        uint32_t total_size{0};
        for (const CTransactionRef& tx : response.transactions) total_size += static_cast<uint32_t>(GetSerializeSize(TX_SER_WITH_WITNESS(*tx)));
        LogDebug(KXLog::CMPCTBLOCK, "Peer %d sent us a GETBLOCKTXN for block %s, sending a BLOCKTXN with %u txns. (%u bytes)\n", pfrom.GetId(),
                 block.GetHash().ToString(), response.transactions.size(), total_size);
    }
    MakeAndPushMessage(pfrom, NetMsgType::BLOCKTXN, response);
}

void PeerManagerImpl::ProcessCompactBlockTxns(CNode& pfrom, Peer& peer, const BlockTransactions& block_transactions)
{
    auto block{std::make_shared<CBlock>()};
    const uint256& hash{block_transactions.block_hash};
    const NodeId id{pfrom.GetId()};
    {
        const std::lock_guard lock{cs_main};
        auto [it, end]{mapBlocksInFlight.equal_range(hash)};
        const bool first_in_flight{it == end || it->second.first == id};
        InFlightBlock* ours{nullptr};
        for (; it != end; ++it) {
            if (it->second.first == id && it->second.second->m_partial_block) {
                ours = &*it->second.second;
                break;
            }
        }
        if (ours == nullptr) {
            LogDebug(KXLog::NET, "Peer %d sent us block transactions for block we weren't expecting\n", id);
            return;
        }
        PartiallyDownloadedBlock& partial{*ours->m_partial_block};
        // A filled block has lost its slots: an earlier answer consumed it (a block has at least its coinbase).
        if (partial.txn_available.empty()) {
            RemoveBlockRequest(hash, id);
            Misbehaving(peer, "previous compact block reconstruction attempt failed");
            LogDebug(KXLog::NET, "Peer %d sent compact block transactions multiple times\n", id);
            return;
        }
        // The requested entry is the compact block's own: its parent is the header's previous block.
        const CBlockIndex* prev{ours->m_block->pprev};
        const bool witness_active{(prev != nullptr ? prev->nHeight + 1 : 0) >= m_chainparams.consensus.segwitHeight};
        const ReadStatus status{partial.FillBlock(*block, block_transactions.transactions, witness_active)};
        if (status == ReadStatus::INVALID) {
            RemoveBlockRequest(hash, id);
            Misbehaving(peer, "invalid compact block/non-matching block transactions");
            return;
        }
        if (status == ReadStatus::FAILED) {
            if (first_in_flight) {
                // Keep the request: the full block finishes this download.
                const uint32_t type{MSG_BLOCK | (CanServeWitnesses(peer) ? INV_WITNESS_FLAG : 0)};
                PushInventoryMessage(pfrom, NetMsgType::GETDATA, {CInv{type, hash}});
            } else {
                RemoveBlockRequest(hash, id);
                LogDebug(KXLog::NET, "Peer %d sent us a compact block but it failed to reconstruct, waiting on first download to complete\n", id);
            }
            return;
        }
        RemoveBlockRequest(hash, id);
        m_block_sources.emplace(hash, std::make_pair(id, false));
    }
    ValidateReceivedBlock(pfrom, block, /*force_processing=*/true, /*min_pow_checked=*/true);
}

void PeerManagerImpl::ValidateReceivedBlock(CNode& node, const std::shared_ptr<const CBlock>& block, bool force_processing, bool min_pow_checked)
{
    bool new_block{false};
    m_chainman.ProcessNewBlock(block, force_processing, min_pow_checked, &new_block);
    const std::lock_guard lock{cs_main};
    if (new_block) {
        node.m_last_block_time = std::chrono::seconds{GetTimeSeconds()};
        // Stored now: nobody's request for it is needed any more.
        RemoveBlockRequest(block->GetHash(), std::nullopt);
    } else {
        m_block_sources.erase(block->GetHash());
    }
}
