// The send loop: one pass per peer on the message-handler thread, in a fixed order — handshake,
// lifetimes, pings, addresses, headers-sync start, announcements, stall and timeout tests, chain-sync
// eviction, then block and transaction requests. Every timer lives in the peer's records; a pass
// with nothing due sends nothing.
#include <net_processing_impl.h>

#include <chain.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <util/check.h>
#include <util/time.h>
#include <validation.h>

#include <algorithm>
#include <mutex>

bool PeerManagerImpl::SendMessages(CNode* pto)
{
    CNode& node{*pto};
    const PeerRef peer{GetPeerRef(node.GetId())};
    if (!peer) return false;
    if (MaybeDiscourageAndDisconnect(node, *peer)) return true;
    // Outbound, we speak first; the peer may not answer before it has our version.
    if (!node.IsInboundConn() && !peer->m_version_sent) {
        PushNodeVersion(node, *peer);
        peer->m_version_sent = true;
    }
    if (!node.m_handshake_done || node.m_disconnect_requested) return true;

    const std::chrono::microseconds current_time{std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch())};
    if (ShortLivedConnectionEnded(node, current_time)) return true;

    MaybeSendPing(node, *peer, current_time);
    if (node.m_disconnect_requested) return true;
    SendQueuedAddresses(node, *peer, current_time);
    MaybeSendSendHeaders(node, *peer);

    {
        const std::lock_guard lock{cs_main};
        CNodeState* state_ptr{State(node.GetId())};
        Assert(state_ptr != nullptr);
        CNodeState& state{*state_ptr};
        if (m_chainman.m_best_header == nullptr) m_chainman.m_best_header = m_chainman.ActiveChain().Tip();

        const bool sync_from_peer{state.m_preferred_download ||
                                  (CanServeBlocks(*peer) && node.m_conn_type != ConnectionType::ADDR_FETCH &&
                                   (m_num_preferred_download_peers == 0 || mapBlocksInFlight.empty()))};
        StartHeadersSyncIfDue(node, *peer, state, sync_from_peer, current_time);

        SendBlockAnnouncements(node, *peer, state);
        SendInventory(node, *peer, state, current_time);

        if (DisconnectIfStalling(node, state, current_time)) return true;
        if (DisconnectIfBlockDownloadTimedOut(node, state, current_time)) return true;
        if (CheckHeadersSyncTimeout(node, *peer, state, current_time)) return true;
        ConsiderEviction(node, *peer, std::chrono::duration_cast<std::chrono::seconds>(current_time));

        std::vector<CInv> getdata;
        RequestBlocks(node, *peer, state, sync_from_peer, current_time, getdata);
        RequestTransactions(node, *peer, current_time, getdata);
    }
    MaybeSendFeefilter(node, *peer, current_time);
    return true;
}

bool PeerManagerImpl::ShortLivedConnectionEnded(CNode& node, std::chrono::microseconds now)
{
    const std::chrono::microseconds connected{node.m_connected_time};
    if (node.m_conn_type == ConnectionType::PRIVATE_BROADCAST) {
        if (connected + PRIVATE_BROADCAST_MAX_CONNECTION_LIFETIME < now) {
            LogDebug(KXLog::PRIVATEBROADCAST, "Disconnecting: did not complete the transaction send within %d seconds, %s\n",
                     PRIVATE_BROADCAST_MAX_CONNECTION_LIFETIME.count(), node.LogPeer());
            node.m_disconnect_requested = true;
        }
        // Such a connection carries one transaction and nothing else from this loop.
        return true;
    }
    if (node.m_conn_type == ConnectionType::ADDR_FETCH && now - connected > ADDR_FETCH_MAX_CONNECTION_LIFETIME) {
        LogDebug(KXLog::NET, "addrfetch connection timeout, %s\n", node.DisconnectMsg());
        node.m_disconnect_requested = true;
        return true;
    }
    return false;
}

void PeerManagerImpl::StartHeadersSyncIfDue(CNode& node, Peer& peer, CNodeState& state, bool sync_from_peer, std::chrono::microseconds now)
{
    AssertLockHeld(cs_main);
    const CBlockIndex* best{m_chainman.m_best_header};
    if (state.m_sync_started || best == nullptr || !CanServeBlocks(peer) || m_chainman.m_blockman.IsLoadingBlocks()) return;
    const NodeClock::time_point best_time{std::chrono::seconds{best->nTime}};
    // One peer syncs headers at a time, unless our headers are recent and any peer may fill the gap.
    if (!((m_sync_started_count == 0 && sync_from_peer) || best_time > NodeClock::now() - RECENT_BEST_HEADER_AGE)) return;
    // From the predecessor, so that the answer is never empty even when the peer has nothing newer.
    const CBlockIndex* start{best->pprev ? best->pprev : best};
    if (!RequestHeadersIfIdle(node, BuildLocator(start), peer)) return;
    LogDebug(KXLog::NET, "initial getheaders (%d) to peer=%d\n", start->nHeight, node.GetId());
    state.m_sync_started = true;
    const int64_t behind_seconds{GetTimeSeconds() - int64_t{best->nTime}};
    // A millisecond for each header the best header's age says we still miss.
    peer.m_headers_sync_deadline = now + HEADERS_DOWNLOAD_TIMEOUT_BASE +
                                   std::chrono::microseconds{behind_seconds * HEADERS_DOWNLOAD_TIMEOUT_PER_HEADER.count() /
                                                             m_chainparams.consensus.powTargetSpacing};
    ++m_sync_started_count;
}

void PeerManagerImpl::RequestBlocks(CNode& node, Peer& peer, CNodeState& state, bool sync_from_peer, std::chrono::microseconds now,
                                    std::vector<CInv>& getdata)
{
    AssertLockHeld(cs_main);
    if (!CanServeBlocks(peer) || !((sync_from_peer && !IsLimitedPeer(peer)) || !m_chainman.IsInitialBlockDownload()) ||
        state.m_blocks_in_flight.size() >= MAX_BLOCKS_IN_TRANSIT_PER_PEER) {
        return;
    }
    const auto free_slots{static_cast<unsigned int>(MAX_BLOCKS_IN_TRANSIT_PER_PEER - state.m_blocks_in_flight.size())};
    std::vector<const CBlockIndex*> to_download;
    NodeId staller{-1};
    FindNextBlocksToDownload(peer, free_slots, to_download, staller);
    if (const auto range{m_chainman.GetBackgroundValidationRange()}; range && range->first != nullptr && range->first != range->second &&
                                                                      !IsLimitedPeer(peer)) {
        const CBlockIndex* start{FindCommonAncestor(range->first, range->second)};
        TryDownloadingHistoricalBlocks(peer, free_slots, to_download, start, range->second);
    }
    const bool witness{CanServeWitnesses(peer)};
    for (const CBlockIndex* block : to_download) {
        getdata.emplace_back(MSG_BLOCK | (witness ? INV_WITNESS_FLAG : 0), block->GetBlockHash());
        MarkBlockRequested(node.GetId(), *block);
        LogDebug(KXLog::NET, "Requesting block %s (%d) peer=%d\n", block->GetBlockHash().ToString(), block->nHeight, node.GetId());
    }
    if (state.m_blocks_in_flight.empty() && staller != -1) {
        CNodeState* staller_state{State(staller)};
        Assert(staller_state != nullptr);
        if (staller_state->m_stall_started == std::chrono::microseconds{0}) {
            staller_state->m_stall_started = now;
            LogDebug(KXLog::NET, "Stall started peer=%d\n", staller);
        }
    }
}

void PeerManagerImpl::RequestTransactions(CNode& node, const Peer& peer, std::chrono::microseconds now, std::vector<CInv>& getdata)
{
    AssertLockHeld(cs_main);
    const bool witness{CanServeWitnesses(peer)};
    {
        const std::lock_guard lock{m_tx_download_mutex};
        for (const GenTxid& gtxid : m_txdownload.GetRequestsToSend(node.GetId(), now)) {
            const uint32_t type{gtxid.IsWtxid() ? uint32_t{MSG_WTX} : (witness ? uint32_t{MSG_WITNESS_TX} : uint32_t{MSG_TX})};
            getdata.emplace_back(type, gtxid.ToUint256());
            if (getdata.size() >= MAX_GETDATA_SZ) {
                PushInventoryMessage(node, "getdata", getdata);
                getdata.clear();
            }
        }
    }
    if (!getdata.empty()) PushInventoryMessage(node, "getdata", getdata);
}

void PeerManagerImpl::ConsiderEviction(CNode& pto, Peer& peer, std::chrono::seconds time_in_seconds)
{
    AssertLockHeld(cs_main);
    CNodeState& state{*Assert(State(pto.GetId()))};
    CNodeState::ChainSyncTimeoutState& chain_sync{state.m_chain_sync};
    const bool outbound_relay{pto.m_conn_type == ConnectionType::OUTBOUND_FULL_RELAY || pto.m_conn_type == ConnectionType::BLOCK_RELAY};
    if (chain_sync.m_protected || !outbound_relay || !state.m_sync_started) return;

    const CBlockIndex* tip{m_chainman.ActiveChain().Tip()};
    const CBlockIndex* best_known{state.m_best_known_block};
    if (best_known != nullptr && tip != nullptr && best_known->nChainWork >= tip->nChainWork) {
        if (chain_sync.m_deadline != std::chrono::seconds{0}) {
            chain_sync.m_deadline = std::chrono::seconds{0};
            chain_sync.m_work_header = nullptr;
            chain_sync.m_getheaders_sent = false;
        }
        return;
    }
    // The benchmark is our tip when the peer was first seen behind; reaching it while our tip moved on starts over.
    if (chain_sync.m_deadline == std::chrono::seconds{0} ||
        (chain_sync.m_work_header != nullptr && best_known != nullptr && best_known->nChainWork >= chain_sync.m_work_header->nChainWork)) {
        chain_sync.m_deadline = time_in_seconds + CHAIN_SYNC_TIMEOUT;
        chain_sync.m_work_header = tip;
        chain_sync.m_getheaders_sent = false;
        return;
    }
    if (chain_sync.m_deadline >= time_in_seconds) return;
    const std::string best_known_text{best_known ? best_known->GetBlockHash().ToString() : "<none>"};
    if (chain_sync.m_getheaders_sent) {
        LogInfo("Outbound peer has old chain, best known block = %s, %s", best_known_text, pto.DisconnectMsg());
        pto.m_disconnect_requested = true;
        return;
    }
    Assert(chain_sync.m_work_header);
    // The peer may have our benchmark without having told us: ask from just below it.
    RequestHeadersIfIdle(pto, BuildLocator(chain_sync.m_work_header->pprev), peer);
    LogDebug(KXLog::NET,
             "sending getheaders to outbound peer=%d to verify chain work (current best known block:%s, benchmark blockhash: %s)\n",
             pto.GetId(), best_known_text, chain_sync.m_work_header->GetBlockHash().ToString());
    chain_sync.m_getheaders_sent = true;
    chain_sync.m_deadline = time_in_seconds + HEADERS_RESPONSE_TIMEOUT_FOR_EVICTION;
}
