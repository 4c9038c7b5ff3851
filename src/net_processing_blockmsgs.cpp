// Headers and whole blocks a peer sends us, and the transaction exchange of compact blocks seen
// from the wire: a peer's "getblocktxn" answered from the most recent block, from disk or with the
// whole block, and its "blocktxn" answer to our own request. The compact block itself is handled
// in net_processing_cmpctmsgs.cpp. Message-handler thread; cs_main is held only for lookups and
// request bookkeeping, never across validation.
#include <net_processing_impl.h>

#include <blockencodings.h>
#include <chain.h>
#include <consensus/params.h>
#include <deploymentstatus.h>
#include <flatfile.h>
#include <logging.h>
#include <primitives/block.h>
#include <protocol.h>
#include <serialize.h>
#include <tinyformat.h>
#include <tx_ser_params.h>
#include <validation.h>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace {
/** Deeper blocks are answered whole: reading one from disk for a few transactions costs the same. */
constexpr int MAX_BLOCKTXN_DEPTH{10};
} // namespace

void PeerManagerImpl::HandleHeaders(CNode& node, Peer& peer, const ReceivedMessage& msg)
{
    if (m_chainman.m_blockman.IsLoadingBlocks()) {
        LogDebug(KXLog::NET, "Unexpected headers message received from peer %d\n", node.GetId());
        return;
    }
    const uint64_t count{ReadCompactSize(msg.m_payload)};
    // Judged before anything is reserved or read: the count alone must not cost us memory.
    if (count > m_opts.max_headers_result) {
        Misbehaving(peer, tinyformat::FormatToString("headers message size = %u", count));
        return;
    }
    std::vector<CBlockHeader> headers;
    headers.resize(count);
    for (CBlockHeader& header : headers) {
        msg.m_payload >> header;
        (void)ReadCompactSize(msg.m_payload); // the transaction count, always ignored
    }
    ProcessHeadersMessage(node, peer, std::move(headers), /*via_compact_block=*/false);

    // Pre-sync progress is reported here, outside the statistics mutex and without cs_main, as
    // validation takes cs_main to report it.
    if (m_presync_signal_pending.exchange(false)) {
        std::optional<HeadersPresyncStats> best;
        {
            const std::lock_guard lock{m_presync_mutex};
            if (const auto it{m_presync_stats.find(m_presync_best_peer)}; it != m_presync_stats.end()) best = it->second;
        }
        if (best && best->second) m_chainman.ReportHeadersPresync(best->second->first, best->second->second.count());
    }
}

void PeerManagerImpl::HandleBlock(CNode& node, Peer& peer, const ReceivedMessage& msg)
{
    if (m_chainman.m_blockman.IsLoadingBlocks()) {
        LogDebug(KXLog::NET, "Unexpected block message received from peer %d\n", node.GetId());
        return;
    }
    auto block{std::make_shared<CBlock>()};
    msg.m_payload >> TX_SER_WITH_WITNESS(*block);
    const uint256 hash{block->GetHash()};
    const NodeId id{node.GetId()};
    LogDebug(KXLog::NET, "received block %s peer=%d\n", hash.ToString(), id);

    const CBlockIndex* prev{nullptr};
    {
        const std::lock_guard lock{cs_main};
        prev = m_chainman.m_blockman.LookupBlockIndex(block->hashPrevBlock);
    }
    // Without the parent the witness rule is unknown, so the test waits for validation.
    if (prev != nullptr && IsBlockMutated(*block, DeploymentActiveAfter(prev, m_chainparams.consensus, Consensus::DEPLOYMENT_SEGWIT))) {
        LogDebug(KXLog::NET, "Received mutated block from peer=%d\n", id);
        Misbehaving(peer, "mutated block");
        // Another peer may still give us the real block.
        const std::lock_guard lock{cs_main};
        RemoveBlockRequest(hash, id);
        return;
    }

    bool force_processing{false};
    bool min_pow_checked{false};
    {
        const std::lock_guard lock{cs_main};
        // Asked of anyone, it is a block we want even if this peer volunteered it.
        force_processing = mapBlocksInFlight.contains(hash);
        RemoveBlockRequest(hash, id);
        m_block_sources.emplace(hash, std::make_pair(id, true));
        min_pow_checked = prev != nullptr && prev->nChainWork + GetBlockProof(block->nBits) >= HeadersWorkThreshold();
    }
    ValidateReceivedBlock(node, block, force_processing, min_pow_checked);
}

void PeerManagerImpl::HandleGetBlockTxn(CNode& node, Peer& peer, const ReceivedMessage& msg)
{
    BlockTransactionsRequest request;
    msg.m_payload >> request;

    std::shared_ptr<const CBlock> recent;
    {
        const std::lock_guard lock{m_recent_block_mutex};
        if (m_recent_block != nullptr && m_recent_block_hash == request.block_hash) recent = m_recent_block;
    }
    if (recent) {
        SendBlockTransactions(node, peer, *recent, request);
        return;
    }

    FlatFilePos position;
    {
        const std::lock_guard lock{cs_main};
        const CBlockIndex* block{m_chainman.m_blockman.LookupBlockIndex(request.block_hash)};
        if (block == nullptr || !(block->nStatus & BLOCK_HAVE_DATA)) {
            LogDebug(KXLog::NET, "Peer %d sent us a getblocktxn for a block we don't have\n", node.GetId());
            return;
        }
        if (block->nHeight >= m_chainman.ActiveChain().TipHeight() - MAX_BLOCKTXN_DEPTH) position = FlatFilePos{block->nFile, block->nDataPos};
    }
    if (!position.IsNull()) {
        CBlock block;
        // A damaged or unreadable file is no reason to stop the node: the block manager logged the
        // failure, validation meets the damage on its own path, and the peer gets no answer.
        if (!m_chainman.m_blockman.ReadBlock(block, position, request.block_hash)) return;
        SendBlockTransactions(node, peer, block, request);
        return;
    }
    LogDebug(KXLog::NET, "Peer %d sent us a getblocktxn for a block > %i deep\n", node.GetId(), MAX_BLOCKTXN_DEPTH);
    const std::lock_guard lock{peer.m_getdata_mutex};
    peer.m_pending_getdata.emplace_back(MSG_WITNESS_BLOCK, request.block_hash);
}

void PeerManagerImpl::HandleBlockTxn(CNode& node, Peer& peer, const ReceivedMessage& msg)
{
    if (m_chainman.m_blockman.IsLoadingBlocks()) {
        LogDebug(KXLog::NET, "Unexpected blocktxn message received from peer %d\n", node.GetId());
        return;
    }
    BlockTransactions block_transactions;
    msg.m_payload >> block_transactions;
    ProcessCompactBlockTxns(node, peer, block_transactions);
}
