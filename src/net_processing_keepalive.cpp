// Guards that keep the node's view of the network fresh: pings that find dead peers, the stale-tip
// check that asks the outbound strategy for one extra full-relay peer, and the trimming of extra
// outbound peers, keeping those that bring blocks. The check runs on the scheduler under cs_main.
#include <net_processing_impl.h>

#include <logging.h>
#include <node/blockstorage.h>
#include <random.h>
#include <util/time.h>
#include <validation.h>

#include <limits>
#include <utility>

void PeerManagerImpl::MaybeSendPing(CNode& node_to, Peer& peer, std::chrono::microseconds now)
{
    const std::chrono::microseconds sent{peer.m_ping_sent_time.load()};
    const std::chrono::microseconds now_whole_seconds{std::chrono::duration_cast<std::chrono::seconds>(now)};
    if (m_connman.InactivityChecksDue(node_to, now_whole_seconds) && peer.m_ping_nonce != 0 && now > sent + PING_TIMEOUT) {
        LogDebug(KXLog::NET, "ping timeout: %fs, %s\n", 0.000001 * static_cast<double>((now - sent).count()), node_to.DisconnectMsg());
        node_to.m_disconnect_requested = true;
        return;
    }
    // Counted from the last ping sent, not from its pong: a slow peer is not pinged more often.
    const bool send{peer.m_ping_requested || (peer.m_ping_nonce == 0 && now > sent + PING_INTERVAL)};
    if (!send) return;
    uint64_t nonce;
    do {
        nonce = FastRandomContext{}.Next64();
    } while (nonce == 0);
    peer.m_ping_requested = false;
    peer.m_ping_sent_time = now;
    if (node_to.m_common_version > BIP0031_VERSION) {
        peer.m_ping_nonce = nonce;
        MakeAndPushMessage(node_to, "ping", nonce);
    } else {
        peer.m_ping_nonce = 0;
        MakeAndPushMessage(node_to, "ping");
    }
}

bool PeerManagerImpl::TipLooksStale()
{
    AssertLockHeld(cs_main);
    const std::chrono::seconds now{GetTimeSeconds()};
    if (m_last_tip_update.load() == std::chrono::seconds{0}) m_last_tip_update = now;
    const std::chrono::seconds threshold{m_chainparams.consensus.powTargetSpacing * STALE_TIP_SPACINGS};
    return m_last_tip_update.load() < now - threshold && mapBlocksInFlight.empty();
}

void PeerManagerImpl::EvictExtraOutboundPeers(std::chrono::seconds now)
{
    AssertLockHeld(cs_main);
    if (m_connman.CountExtraBlockRelayPeers() > 0) {
        // Node ids grow with connection order: the newest connection is the candidate, unless it
        // brought a block more recently than the one before it.
        std::pair<NodeId, std::chrono::seconds> youngest{-1, 0}, next_youngest{-1, 0};
        m_connman.ForEachNode([&](CNode* pnode) {
            if (pnode->m_conn_type != ConnectionType::BLOCK_RELAY || pnode->m_disconnect_requested) return;
            if (pnode->GetId() > youngest.first) {
                next_youngest = youngest;
                youngest = {pnode->GetId(), pnode->m_last_block_time.load()};
            }
        });
        NodeId to_disconnect{youngest.first};
        if (youngest.second > next_youngest.second) to_disconnect = next_youngest.first;
        m_connman.ForNode(to_disconnect, [&](CNode* pnode) {
            const CNodeState* state{State(pnode->GetId())};
            if (state == nullptr || (now - pnode->m_connected_time >= MINIMUM_CONNECT_TIME && state->m_blocks_in_flight.empty())) {
                pnode->m_disconnect_requested = true;
                LogDebug(KXLog::NET, "disconnecting extra block-relay-only peer=%d (last block received at time %d)\n", pnode->GetId(),
                         pnode->m_last_block_time.load().count());
                return true;
            }
            LogDebug(KXLog::NET, "keeping block-relay-only peer=%d chosen for eviction (connect time: %d, blocks_in_flight: %d)\n",
                     pnode->GetId(), pnode->m_connected_time.count(), state->m_blocks_in_flight.size());
            return false;
        });
    }

    if (m_connman.CountExtraFullOutboundPeers() > 0) {
        NodeId worst_peer{-1};
        int64_t oldest_block_announcement{std::numeric_limits<int64_t>::max()};
        m_connman.ForEachNode([&](CNode* pnode) {
            if (pnode->m_conn_type != ConnectionType::OUTBOUND_FULL_RELAY || pnode->m_disconnect_requested) return;
            const CNodeState* state{State(pnode->GetId())};
            if (state == nullptr || state->m_chain_sync.m_protected) return;
            // Dropping the only peer of a network would leave us with no view through that network.
            if (!m_connman.MultipleOutboundOnNetwork(pnode->m_addr.GetNetwork())) return;
            if (state->m_last_block_announcement < oldest_block_announcement ||
                (state->m_last_block_announcement == oldest_block_announcement && pnode->GetId() > worst_peer)) {
                worst_peer = pnode->GetId();
                oldest_block_announcement = state->m_last_block_announcement;
            }
        });
        if (worst_peer != -1) {
            const bool disconnected{m_connman.ForNode(worst_peer, [&](CNode* pnode) {
                const CNodeState* state{State(pnode->GetId())};
                if (now - pnode->m_connected_time > MINIMUM_CONNECT_TIME && state->m_blocks_in_flight.empty()) {
                    LogDebug(KXLog::NET, "disconnecting extra outbound peer=%d (last block announcement received at time %d)\n",
                             pnode->GetId(), oldest_block_announcement);
                    pnode->m_disconnect_requested = true;
                    return true;
                }
                LogDebug(KXLog::NET, "keeping outbound peer=%d chosen for eviction (connect time: %d, blocks_in_flight: %d)\n",
                         pnode->GetId(), pnode->m_connected_time.count(), state->m_blocks_in_flight.size());
                return false;
            })};
            if (disconnected) m_connman.SetTryNewOutboundPeer(false);
        }
    }
}

void PeerManagerImpl::CheckForStaleTipAndEvictPeers()
{
    const std::lock_guard lock{cs_main};
    const std::chrono::seconds now{GetTimeSeconds()};
    EvictExtraOutboundPeers(now);
    if (now > m_stale_tip_check_time) {
        // While blocks load from disk, or with no way to pick a new peer, an old tip proves nothing.
        if (!m_chainman.m_blockman.IsLoadingBlocks() && m_connman.GetNetworkActive() && m_connman.GetUseAddrmanOutgoing() &&
            TipLooksStale()) {
            LogInfo("Potential stale tip detected, will try using extra outbound peer (last tip update: %d seconds ago)\n",
                    (now - m_last_tip_update.load()).count());
            m_connman.SetTryNewOutboundPeer(true);
        } else if (m_connman.GetTryNewOutboundPeer()) {
            m_connman.SetTryNewOutboundPeer(false);
        }
        m_stale_tip_check_time = now + STALE_CHECK_INTERVAL;
    }
    if (!m_initial_sync_finished && DirectFetchAllowed()) {
        m_connman.StartExtraBlockRelayPeers();
        m_initial_sync_finished = true;
    }
}
