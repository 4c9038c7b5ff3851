// The peer manager's small operations for the rest of the node: per-peer statistics, the summary,
// the best-block figures behind the wanted-services rule, the ping request, the new-peer log text
// and the periodic re-announcement of the node's own transactions.
#include <net_processing_impl.h>

#include <logging.h>
#include <node/connection_types.h>
#include <scheduler.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <validation.h>

void PeerManagerImpl::SetBestBlock(int height, std::chrono::seconds time)
{
    m_best_height = height;
    m_best_block_time = time;
}

ServiceFlags PeerManagerImpl::GetDesirableServiceFlags(ServiceFlags services) const
{
    if (services & NODE_NETWORK_LIMITED) {
        const int64_t tip_depth{(GetTimeSeconds() - m_best_block_time.load().count()) / m_chainparams.consensus.powTargetSpacing};
        // Near the tip a limited peer still serves every block we lack.
        if (tip_depth < NETWORK_LIMITED_TIP_DEPTH) return static_cast<ServiceFlags>(NODE_NETWORK_LIMITED | NODE_WITNESS);
    }
    return static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS);
}

bool PeerManagerImpl::HasAllDesirableServiceFlags(ServiceFlags services) const
{
    const ServiceFlags desirable{GetDesirableServiceFlags(services)};
    return (services & desirable) == desirable;
}

void PeerManagerImpl::UpdateLastBlockAnnounceTime(NodeId node, int64_t time_in_seconds)
{
    const std::lock_guard lock{cs_main};
    if (CNodeState* state{State(node)}) state->m_last_block_announcement = time_in_seconds;
}

std::vector<node::OrphanListEntry> PeerManagerImpl::GetOrphanTransactions()
{
    const std::lock_guard lock{m_tx_download_mutex};
    return m_txdownload.GetOrphanTransactions();
}

PeerManagerInfo PeerManagerImpl::GetInfo() const
{
    return PeerManagerInfo{.median_outbound_time_offset = m_outbound_time_offsets.MedianOffset(),
                           .ignores_incoming_txs = m_opts.ignore_incoming_txs};
}

void PeerManagerImpl::SendPings()
{
    const std::lock_guard lock{m_peer_mutex};
    for (const auto& [id, peer] : m_peers) peer->m_ping_requested = true;
}

bool PeerManagerImpl::GetNodeStateStats(NodeId nodeid, CNodeStateStats& stats) const
{
    {
        const std::lock_guard lock{cs_main};
        const CNodeState* state{State(nodeid)};
        if (state == nullptr) return false;
        stats.m_sync_height = state->m_best_known_block ? state->m_best_known_block->nHeight : -1;
        stats.m_common_height = state->m_last_common_block ? state->m_last_common_block->nHeight : -1;
        for (const InFlightBlock& entry : state->m_blocks_in_flight) {
            if (entry.m_block != nullptr) stats.m_heights_in_flight.push_back(entry.m_block->nHeight);
        }
    }
    // No Peer mutex may be taken under cs_main here: the message handler takes them the other way.
    const PeerRef peer{GetPeerRef(nodeid)};
    if (!peer) return false;
    stats.m_services = peer->m_remote_services;

    const std::chrono::microseconds ping_sent{peer->m_ping_sent_time.load()};
    std::chrono::microseconds ping_wait{0};
    if (peer->m_ping_nonce != 0 && ping_sent != std::chrono::microseconds{0}) {
        ping_wait = std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch()) - ping_sent;
    }

    if (TxRelay* tx_relay{peer->GetTxRelay()}) {
        {
            const std::lock_guard lock{tx_relay->m_filter_mutex};
            stats.m_relays_txs = tx_relay->m_wants_tx_relay;
        }
        stats.m_feefilter_received = tx_relay->m_peer_feefilter;
        const std::lock_guard lock{tx_relay->m_inventory_mutex};
        stats.m_last_inv_sequence = tx_relay->m_inv_sequence_mark;
        stats.m_inventory_to_send_count = static_cast<int>(tx_relay->m_inventory_to_send.size());
    } else {
        stats.m_relays_txs = false;
        stats.m_feefilter_received = 0;
        stats.m_inventory_to_send_count = 0;
    }

    stats.m_ping_wait = ping_wait;
    stats.m_addr_processed = peer->m_addr_processed;
    stats.m_addr_rate_limited = peer->m_addr_rate_limited;
    stats.m_addr_relay_enabled = peer->m_addr_relay;
    {
        const std::lock_guard lock{peer->m_low_work_sync_mutex};
        if (peer->m_low_work_sync) stats.m_presync_height = peer->m_low_work_sync->PresyncHeight();
    }
    stats.m_time_offset = peer->m_clock_offset;
    return true;
}

std::string PeerManagerImpl::FormatNewPeerLog(const CNode& node) const
{
    const uint32_t mapped_as{m_connman.GetMappedAS(node.m_addr)};
    return tinyformat::FormatToString("New %s peer connected: transport: %s, version: %d, %s%s", ConnectionTypeName(node.m_conn_type),
                                      TransportTypeName(node.m_transport->GetInfo().transport_type), node.m_version.load(), node.LogPeer(),
                                      mapped_as != 0 ? tinyformat::FormatToString(", mapped_as=%d", mapped_as) : std::string{});
}

void PeerManagerImpl::StartScheduledTasks(CScheduler& scheduler)
{
    // Stale-tip checking and extra-peer eviction share this one timer.
    scheduler.scheduleEvery([this] { CheckForStaleTipAndEvictPeers(); }, EXTRA_PEER_CHECK_INTERVAL);
    ScheduleInitialBroadcastReattempt(scheduler);
    // The first retry runs at once; each run schedules the next.
    if (m_opts.private_broadcast) {
        scheduler.scheduleAt([this, &scheduler] { ReattemptPrivateBroadcast(scheduler); }, std::chrono::steady_clock::now());
    }
}

void PeerManagerImpl::ScheduleInitialBroadcastReattempt(CScheduler& scheduler)
{
    // A fresh source per draw: the scheduler thread must not share the message handler's m_rng.
    const std::chrono::milliseconds spread{FastRandomContext{}.Below(UNBROADCAST_REATTEMPT_SPREAD.count())};
    scheduler.scheduleAt([this, &scheduler] { ReattemptInitialBroadcast(scheduler); },
                         std::chrono::steady_clock::now() + UNBROADCAST_REATTEMPT_INTERVAL + spread);
}

void PeerManagerImpl::ReattemptInitialBroadcast(CScheduler& scheduler)
{
    for (const Txid& txid : m_mempool.UnbroadcastTxids()) {
        if (const CTransactionRef tx{m_mempool.get(txid)}) {
            RelayTransaction(txid, tx->GetWitnessHash());
        } else {
            m_mempool.RemoveUnbroadcastTx(txid, /*unchecked=*/true);
        }
    }
    ScheduleInitialBroadcastReattempt(scheduler);
}
