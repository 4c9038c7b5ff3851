// Announcements ("inv"), data requests ("getdata", "getblocks", "getheaders", "mempool") and what a
// peer says it cannot deliver ("notfound"). Announced transactions go to the download manager and
// announced blocks start at most one header request per message; data requests are queued and
// served from the front, so a peer that stops reading holds back only its own answers.
#include <net_processing_impl.h>

#include <chain.h>
#include <consensus/validation.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <protocol.h>
#include <tinyformat.h>
#include <tx_ser_params.h>
#include <util/check.h>
#include <validation.h>

#include <cassert>
#include <mutex>
#include <optional>
#include <vector>

namespace {

/** Hashes of one locator; more disconnects. */
constexpr size_t MAX_LOCATOR_SZ{101};
/** Blocks announced for one "getblocks"; the peer asks again from the continuation block. */
constexpr int MAX_BLOCKS_TO_ANNOUNCE{500};
/** A "notfound" longer than this cannot answer our requests and is not looked at. */
constexpr size_t MAX_NOTFOUND_LOOKED_AT{node::MAX_PEER_TX_ANNOUNCEMENTS + MAX_BLOCKS_IN_TRANSIT_PER_PEER};

std::chrono::microseconds NowMicros() { return std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch()); }

/** A "getblocks" or "getheaders" body: the locator (its leading version word is ignored) and the stop hash. */
struct LocatorRequest {
    CBlockLocator locator;
    uint256 stop;
};

LocatorRequest ReadLocatorRequest(DataStream& payload)
{
    LocatorRequest request;
    int32_t ignored_version;
    payload >> ignored_version >> request.locator.vHave >> request.stop;
    return request;
}

std::string StopText(const uint256& stop) { return stop.IsNull() ? std::string{"end"} : stop.ToString(); }

} // namespace

bool PeerManagerImpl::ReadInventoryWithinLimit(Peer& peer, const ReceivedMessage& msg, std::vector<CInv>& inventory)
{
    msg.m_payload >> inventory;
    if (inventory.size() <= MAX_INV_SZ) return true;
    Misbehaving(peer, tinyformat::FormatToString("%s message size = %u", msg.m_type, inventory.size()));
    return false;
}

void PeerManagerImpl::HandleInv(CNode& pfrom, Peer& peer, const ReceivedMessage& msg)
{
    std::vector<CInv> inventory;
    if (!ReadInventoryWithinLimit(peer, msg, inventory)) return;
    const bool reject_tx_invs{RejectIncomingTxs(pfrom)};
    const bool uses_wtxid{peer.m_uses_wtxid};
    const std::lock_guard lock{cs_main};
    const std::lock_guard download_lock{m_tx_download_mutex};
    const std::chrono::microseconds now{NowMicros()};
    std::optional<uint256> best_block;

    for (const CInv& inv : inventory) {
        if (msg.m_interrupt) return;
        // Only the id form negotiated counts; the other is skipped without a word.
        if (uses_wtxid ? inv.type == MSG_TX : inv.type == MSG_WTX) continue;
        if (inv.type == MSG_BLOCK) {
            const bool have{m_chainman.m_blockman.LookupBlockIndex(inv.hash) != nullptr};
            LogDebug(KXLog::NET, "got inv: %s %s peer=%d\n", inv.ToString(), have ? "have" : "new", pfrom.GetId());
            UpdateBlockAvailability(pfrom.GetId(), inv.hash);
            if (!have && !m_chainman.m_blockman.IsLoadingBlocks() && !mapBlocksInFlight.contains(inv.hash)) best_block = inv.hash;
        } else if (inv.IsGenTxMsg()) {
            if (reject_tx_invs) {
                LogDebug(KXLog::NET, "transaction (%s) inv sent in violation of protocol, %s\n", inv.hash.ToString(), pfrom.DisconnectMsg());
                pfrom.m_disconnect_requested = true;
                return;
            }
            MarkTxKnown(peer, inv.hash);
            if (!m_chainman.IsInitialBlockDownload()) {
                const bool have{m_txdownload.AddTxAnnouncement(pfrom.GetId(), ToGenTxid(inv), now)};
                LogDebug(KXLog::NET, "got inv: %s %s peer=%d\n", inv.ToString(), have ? "have" : "new", pfrom.GetId());
            }
        } else {
            LogDebug(KXLog::NET, "Unknown inv type \"%s\" received from peer=%d\n", inv.ToString(), pfrom.GetId());
        }
    }

    if (!best_block) return;
    CNodeState* state{Assert(State(pfrom.GetId()))};
    // However many blocks one message names, it starts at most one header request: answering each
    // would let a peer that does not read fill its send buffer with our requests.
    if (state->m_sync_started || (!peer.m_inv_getheaders_sent && *best_block != m_last_inv_block_hash)) {
        const CBlockIndex* best_header{m_chainman.m_best_header};
        if (RequestHeadersIfIdle(pfrom, BuildLocator(best_header), peer)) {
            LogDebug(KXLog::NET, "getheaders (%d) %s to peer=%d\n", best_header ? best_header->nHeight : -1, best_block->ToString(),
                     pfrom.GetId());
        }
        if (!state->m_sync_started) {
            // Until this peer becomes a sync peer, a block others announced too starts no second sync.
            peer.m_inv_getheaders_sent = true;
            m_last_inv_block_hash = *best_block;
        }
    }
}

void PeerManagerImpl::HandleGetData(CNode& pfrom, Peer& peer, const ReceivedMessage& msg)
{
    std::vector<CInv> inventory;
    if (!ReadInventoryWithinLimit(peer, msg, inventory)) return;
    LogDebug(KXLog::NET, "received getdata (%u invsz) peer=%d\n", inventory.size(), pfrom.GetId());
    if (!inventory.empty()) LogDebug(KXLog::NET, "received getdata for: %s peer=%d\n", inventory.front().ToString(), pfrom.GetId());

    if (pfrom.m_conn_type == ConnectionType::PRIVATE_BROADCAST) {
        const std::optional<CTransactionRef> tx{m_private_broadcast.GetTxForNode(pfrom.GetId())};
        if (!tx) {
            LogDebug(KXLog::PRIVATEBROADCAST, "Disconnecting: got GETDATA without sending an INV, %s\n", pfrom.LogPeer());
            pfrom.m_disconnect_requested = true;
            return;
        }
        if (inventory.size() == 1 && inventory.front().type == MSG_TX && inventory.front().hash == (*tx)->GetHash().ToUint256()) {
            MakeAndPushMessage(pfrom, NetMsgType::TX, TX_SER_WITH_WITNESS(**tx));
            // The pong to this ping proves the transaction arrived.
            peer.m_ping_requested = true;
            MaybeSendPing(pfrom, peer, NowMicros());
        } else {
            LogDebug(KXLog::PRIVATEBROADCAST, "Disconnecting: got an unexpected GETDATA message, %s\n", pfrom.LogPeer());
            pfrom.m_disconnect_requested = true;
        }
        return;
    }

    const std::lock_guard lock{peer.m_getdata_mutex};
    peer.m_pending_getdata.insert(peer.m_pending_getdata.end(), inventory.begin(), inventory.end());
    ServeGetData(pfrom, peer, msg.m_interrupt);
}

void PeerManagerImpl::HandleGetBlocks(CNode& pfrom, Peer& peer, const ReceivedMessage& msg)
{
    const LocatorRequest request{ReadLocatorRequest(msg.m_payload)};
    if (request.locator.vHave.size() > MAX_LOCATOR_SZ) {
        LogDebug(KXLog::NET, "getblocks locator size %lld > %d, %s\n", request.locator.vHave.size(), MAX_LOCATOR_SZ, pfrom.DisconnectMsg());
        pfrom.m_disconnect_requested = true;
        return;
    }

    // A block being connected right now would be missing from the answer: finish connecting first.
    std::shared_ptr<const CBlock> recent_block;
    {
        const std::lock_guard lock{m_recent_block_mutex};
        recent_block = m_recent_block;
    }
    BlockValidationState state;
    if (!m_chainman.ActiveChainstate().ActivateBestChain(state, recent_block)) {
        LogDebug(KXLog::NET, "failed to activate chain (%s)\n", state.ToString());
    }

    const std::lock_guard lock{cs_main};
    const CChain& chain{m_chainman.ActiveChain()};
    const CBlockIndex* block{m_chainman.ActiveChainstate().FindLocatorFork(request.locator)};
    if (block != nullptr) block = chain.Next(block);
    LogDebug(KXLog::NET, "getblocks %d to %s limit %d from peer=%d\n", block ? block->nHeight : -1, StopText(request.stop),
             MAX_BLOCKS_TO_ANNOUNCE, pfrom.GetId());
    const bool prune_mode{m_chainman.m_blockman.IsPruneMode()};
    // A pruning node announces only what it will still hold when the peer asks for it.
    const int prune_floor{(chain.Tip() ? chain.Tip()->nHeight : 0) -
                          (MIN_BLOCKS_TO_KEEP - static_cast<int>(3600 / m_chainparams.consensus.powTargetSpacing))};
    int limit{MAX_BLOCKS_TO_ANNOUNCE};
    for (; block != nullptr; block = chain.Next(block)) {
        if (block->GetBlockHash() == request.stop) {
            LogDebug(KXLog::NET, " getblocks stopping at %d %s\n", block->nHeight, block->GetBlockHash().ToString());
            break;
        }
        if (prune_mode && (!(block->nStatus & BLOCK_HAVE_DATA) || block->nHeight <= prune_floor)) {
            LogDebug(KXLog::NET, " getblocks stopping, pruned or too old block at %d %s\n", block->nHeight, block->GetBlockHash().ToString());
            break;
        }
        {
            const std::lock_guard announce_lock{peer.m_announce_mutex};
            peer.m_blocks_to_inv.push_back(block->GetBlockHash());
        }
        if (--limit <= 0) {
            LogDebug(KXLog::NET, " getblocks stopping at limit %d %s\n", block->nHeight, block->GetBlockHash().ToString());
            const std::lock_guard announce_lock{peer.m_announce_mutex};
            peer.m_getblocks_continuation = block->GetBlockHash();
            break;
        }
    }
}

void PeerManagerImpl::HandleGetHeaders(CNode& pfrom, Peer&, const ReceivedMessage& msg)
{
    const LocatorRequest request{ReadLocatorRequest(msg.m_payload)};
    if (request.locator.vHave.size() > MAX_LOCATOR_SZ) {
        LogDebug(KXLog::NET, "getheaders locator size %lld > %d, %s\n", request.locator.vHave.size(), MAX_LOCATOR_SZ, pfrom.DisconnectMsg());
        pfrom.m_disconnect_requested = true;
        return;
    }
    if (m_chainman.m_blockman.IsLoadingBlocks()) {
        LogDebug(KXLog::NET, "Ignoring getheaders from peer=%d while importing/reindexing\n", pfrom.GetId());
        return;
    }

    const std::lock_guard lock{cs_main};
    const CChain& chain{m_chainman.ActiveChain()};
    const CBlockIndex* tip{chain.Tip()};
    // Headers of a chain below the minimum work could lead the peer astray; the empty answer still
    // tells it that we are not ignoring it.
    if (tip == nullptr || (tip->nChainWork < m_chainman.MinimumChainWork() && !pfrom.HasPermission(NetPermissionFlags::Download))) {
        LogDebug(KXLog::NET, "Ignoring getheaders from peer=%d because active chain has too little work; sending empty response\n",
                 pfrom.GetId());
        MakeAndPushMessage(pfrom, NetMsgType::HEADERS, TX_SER_WITH_WITNESS(std::vector<CBlock>{}));
        return;
    }

    const CBlockIndex* block{nullptr};
    if (request.locator.vHave.empty()) {
        block = m_chainman.m_blockman.LookupBlockIndex(request.stop);
        if (block == nullptr) return;
        if (!MayServeBlock(block)) {
            LogDebug(KXLog::NET, "%s: ignoring request from peer=%i for old block header that isn't in the main chain\n", __func__,
                     pfrom.GetId());
            return;
        }
    } else {
        block = m_chainman.ActiveChainstate().FindLocatorFork(request.locator);
        if (block != nullptr) block = chain.Next(block);
    }
    LogDebug(KXLog::NET, "getheaders %d to %s from peer=%d\n", block ? block->nHeight : -1, StopText(request.stop), pfrom.GetId());

    // Blocks without transactions: each header is followed by a zero count.
    std::vector<CBlock> headers;
    const CBlockIndex* last_sent{nullptr};
    for (; block != nullptr; block = chain.Next(block)) {
        headers.emplace_back(block->GetBlockHeader());
        last_sent = block;
        if (headers.size() >= m_opts.max_headers_result || block->GetBlockHash() == request.stop) break;
    }
    CNodeState* state{State(pfrom.GetId())};
    assert(state != nullptr);
    // Overwritten, not raised: the peer may have moved to another branch since.
    state->m_best_header_sent = last_sent ? last_sent : tip;
    MakeAndPushMessage(pfrom, NetMsgType::HEADERS, TX_SER_WITH_WITNESS(headers));
}

void PeerManagerImpl::HandleMempool(CNode& pfrom, Peer& peer, const ReceivedMessage&)
{
    // A noban peer is only ignored: it may be one of ours asking out of habit.
    if (!(peer.m_local_services & NODE_BLOOM) && !pfrom.HasPermission(NetPermissionFlags::Mempool)) {
        if (!pfrom.HasPermission(NetPermissionFlags::NoBan)) {
            LogDebug(KXLog::NET, "mempool request with bloom filters disabled, %s\n", pfrom.DisconnectMsg());
            pfrom.m_disconnect_requested = true;
        }
        return;
    }
    if (m_connman.OutboundTargetReached(false) && !pfrom.HasPermission(NetPermissionFlags::Mempool)) {
        if (!pfrom.HasPermission(NetPermissionFlags::NoBan)) {
            LogDebug(KXLog::NET, "mempool request with bandwidth limit reached, %s\n", pfrom.DisconnectMsg());
            pfrom.m_disconnect_requested = true;
        }
        return;
    }
    if (TxRelay* tx_relay{peer.GetTxRelay()}) {
        const std::lock_guard lock{tx_relay->m_inventory_mutex};
        tx_relay->m_mempool_requested = true;
    }
}

void PeerManagerImpl::HandleNotFound(CNode& pfrom, Peer&, const ReceivedMessage& msg)
{
    std::vector<CInv> inventory;
    msg.m_payload >> inventory;
    std::vector<GenTxid> tx_ids;
    if (inventory.size() <= MAX_NOTFOUND_LOOKED_AT) {
        for (const CInv& inv : inventory) {
            if (inv.IsGenTxMsg()) tx_ids.push_back(ToGenTxid(inv));
        }
    }
    const std::lock_guard lock{m_tx_download_mutex};
    m_txdownload.ReceivedNotFound(pfrom.GetId(), tx_ids);
}
