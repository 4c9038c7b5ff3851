// The peer manager's construction, the peer lifecycle (InitializeNode, FinalizeNode) and the small
// helpers every message handler uses. Relay bookkeeping is in net_processing_txrelay.cpp, queries
// and scheduled tasks in net_processing_queries.cpp.
#include <net_processing_impl.h>

#include <addrman.h>
#include <chain.h>
#include <kernel/mempool_options.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <validation.h>

#include <cassert>
#include <utility>

// PeerManagerImpl keeps two records per connection: a CNodeState, handled under cs_main, and a
// shared Peer in m_peers, guarded by m_peer_mutex. InitializeNode creates both, and FinalizeNode
// removes both along with the peer's share of the counters and in-flight blocks, so the two calls
// must come in pairs. The other helpers look these records up, track the best block a peer is
// known to have, or decide what may be fetched, served or accepted. A private-broadcast connection
// that ends unconfirmed can make FinalizeNode ask the connection manager for another.
std::unique_ptr<PeerManager> PeerManager::make(CConnman& connman, AddrMan& addrman, BanMan* banman, ChainstateManager& chainman,
                                               CTxMemPool& pool, node::Warnings& warnings, PeerManagerOptions opts)
{
    return std::make_unique<PeerManagerImpl>(connman, addrman, banman, chainman, pool, warnings, opts);
}

// The fee rounder and m_txdownload are built from m_rng, and C++ initialises members in
// declaration order, so m_rng has to be declared ahead of them. Without reconcile_txs the tracker
// stays null, and its users must test for that.
PeerManagerImpl::PeerManagerImpl(CConnman& connman, AddrMan& addrman, BanMan* banman, ChainstateManager& chainman, CTxMemPool& pool,
                                 node::Warnings& warnings, PeerManagerOptions opts)
    : m_rng{opts.deterministic_rng},
      m_fee_filter_rounder{CFeeRate{kernel::DEFAULT_MIN_RELAY_TX_FEE}, m_rng},
      m_chainparams{chainman.GetParams()},
      m_connman{connman},
      m_addrman{addrman},
      m_banman{banman},
      m_chainman{chainman},
      m_mempool{pool},
      m_txdownload{node::TxDownloadOptions{pool, m_rng, opts.deterministic_rng}},
      m_txreconciliation{opts.reconcile_txs ? std::make_unique<TxReconciliationTracker>(TXRECONCILIATION_VERSION) : nullptr},
      m_warnings{warnings},
      m_outbound_time_offsets{warnings},
      m_opts{opts}
{
}

PeerManagerImpl::~PeerManagerImpl() = default;

// The pointer leads into m_node_states and dies when FinalizeNode erases the entry under cs_main,
// so keep that lock for as long as the pointer is in use.
CNodeState* PeerManagerImpl::State(NodeId nodeid)
{
    const auto it{m_node_states.find(nodeid)};
    return it == m_node_states.end() ? nullptr : &it->second;
}

const CNodeState* PeerManagerImpl::State(NodeId nodeid) const
{
    const auto it{m_node_states.find(nodeid)};
    return it == m_node_states.end() ? nullptr : &it->second;
}

// Returns a shared reference, so the Peer outlives its removal from m_peers for as long as a
// caller holds on to it.
PeerRef PeerManagerImpl::GetPeerRef(NodeId id) const
{
    const std::lock_guard lock{m_peer_mutex};
    const auto it{m_peers.find(id)};
    return it == m_peers.end() ? nullptr : it->second;
}

PeerRef PeerManagerImpl::RemovePeer(NodeId id)
{
    PeerRef peer;
    const std::lock_guard lock{m_peer_mutex};
    const auto it{m_peers.find(id)};
    if (it != m_peers.end()) {
        // Moved out, not copied, so the map keeps no reference and the Peer is not destroyed while
        // m_peer_mutex is held here.
        peer = std::move(it->second);
        m_peers.erase(it);
    }
    return peer;
}

void PeerManagerImpl::InitializeNode(const CNode& node, ServiceFlags our_services)
{
    const NodeId nodeid{node.GetId()};
    {
        const std::lock_guard lock{cs_main};
        m_node_states.try_emplace(nodeid);
    }
    {
        const std::lock_guard lock{m_tx_download_mutex};
        m_txdownload.CheckIsEmpty(nodeid);
    }
    // The service flags are raised for this peer alone, before its Peer is built with them.
    if (node.HasPermission(NetPermissionFlags::BloomFilter)) our_services = static_cast<ServiceFlags>(our_services | NODE_BLOOM);
    auto peer{std::make_shared<Peer>(nodeid, our_services, node.IsInboundConn())};
    // The three locks in this function are taken one after the other, never nested, and the Peer
    // is allocated before this one.
    const std::lock_guard lock{m_peer_mutex};
    m_peers.try_emplace(nodeid, std::move(peer));
}

void PeerManagerImpl::FinalizeNode(const CNode& node)
{
    const NodeId nodeid{node.GetId()};
    {
        const std::lock_guard lock{cs_main};
        {
            const PeerRef peer{RemovePeer(nodeid)};
            // A second call for the same node, or one without InitializeNode, stops the program
            // here.
            assert(peer != nullptr);
            if (peer->m_uses_wtxid) --m_wtxid_relay_peers;
            assert(m_wtxid_relay_peers >= 0);
        }
        CNodeState* state{State(nodeid)};
        assert(state != nullptr);
        if (state->m_sync_started) --m_sync_started_count;
        for (const InFlightBlock& entry : state->m_blocks_in_flight) {
            auto [it, end]{mapBlocksInFlight.equal_range(entry.m_block->GetBlockHash())};
            while (it != end) {
                // Several peers may have the same block in flight, so only this peer's entries go;
                // erase returns the next iterator, which keeps the walk valid.
                it = it->second.first == nodeid ? mapBlocksInFlight.erase(it) : std::next(it);
            }
        }
        {
            const std::lock_guard download_lock{m_tx_download_mutex};
            m_txdownload.DisconnectedPeer(nodeid);
        }
        if (m_txreconciliation) m_txreconciliation->ForgetPeer(nodeid);
        if (state->m_preferred_download) --m_num_preferred_download_peers;
        // Counts peers, not blocks: a peer with 3 blocks in flight lowers it by 1. The loop above
        // leaves the peer's own list intact, so this test still works.
        if (!state->m_blocks_in_flight.empty()) --m_peers_downloading_from;
        assert(m_peers_downloading_from >= 0);
        if (state->m_chain_sync.m_protected) --m_outbound_peers_with_protect_from_disconnect;
        assert(m_outbound_peers_with_protect_from_disconnect >= 0);
        // Last use of the record: state dangles from here on.
        m_node_states.erase(nodeid);

        // With no peers left, each of these totals must be back at zero; a leftover means some
        // path raised a counter without lowering it.
        if (m_node_states.empty()) {
            assert(mapBlocksInFlight.empty());
            assert(m_num_preferred_download_peers == 0);
            assert(m_peers_downloading_from == 0);
            assert(m_outbound_peers_with_protect_from_disconnect == 0);
            assert(m_wtxid_relay_peers == 0);
            const std::lock_guard download_lock{m_tx_download_mutex};
            m_txdownload.CheckIsEmpty();
        }
    }
    // Only addresses we chose to relay through are refreshed: inbound and block-relay-only
    // addresses must not leak into what we gossip, and private-broadcast ones are throwaway.
    if (node.m_handshake_done && node.m_conn_type != ConnectionType::INBOUND && node.m_conn_type != ConnectionType::BLOCK_RELAY &&
        node.m_conn_type != ConnectionType::PRIVATE_BROADCAST) {
        m_addrman.MarkConnected(node.m_addr, GetTimeSeconds());
    }
    {
        const std::lock_guard lock{m_presync_mutex};
        m_presync_stats.erase(nodeid);
    }
    if (NeedsReplacementConnection(node)) RequestPrivateBroadcastConnections(1);
    LogDebug(KXLog::NET, "Cleared nodestate for peer=%d\n", nodeid);
}

// Another connection is worth opening only if this one ended without confirmed reception and
// transactions are still waiting.
bool PeerManagerImpl::NeedsReplacementConnection(const CNode& node) const
{
    return node.m_conn_type == ConnectionType::PRIVATE_BROADCAST && !m_private_broadcast.DidNodeConfirmReception(node.GetId()) &&
           m_private_broadcast.HavePendingTransactions();
}

void PeerManagerImpl::RequestPrivateBroadcastConnections(size_t count) { m_connman.AddPendingBroadcastConnections(count); }

// Having a block implies having its ancestors. If the peer's best block is at height 105, it knows
// a block at 100 only when its own ancestor at 100 is that very block; on another branch the two
// differ.
bool PeerManagerImpl::PeerKnowsHeader(const CNodeState* state, const CBlockIndex* block)
{
    if (state->m_best_known_block && state->m_best_known_block->GetAncestor(block->nHeight) == block) return true;
    return state->m_best_header_sent && state->m_best_header_sent->GetAncestor(block->nHeight) == block;
}

void PeerManagerImpl::RefreshBestKnownBlock(NodeId nodeid)
{
    AssertLockHeld(cs_main);
    CNodeState* state{State(nodeid)};
    assert(state != nullptr);
    // The pending hash is an announced block that was not in the index yet. It is kept until the
    // index holds it with non-zero work.
    if (state->m_pending_announce_hash.IsNull()) return;
    const CBlockIndex* block{m_chainman.m_blockman.LookupBlockIndex(state->m_pending_announce_hash)};
    if (block == nullptr || !(block->nChainWork > arith_uint256{0})) return;
    // On equal work the later announcement wins.
    if (state->m_best_known_block == nullptr || block->nChainWork >= state->m_best_known_block->nChainWork) state->m_best_known_block = block;
    state->m_pending_announce_hash.SetNull();
}

void PeerManagerImpl::UpdateBlockAvailability(NodeId nodeid, const uint256& hash)
{
    AssertLockHeld(cs_main);
    CNodeState* state{State(nodeid)};
    assert(state != nullptr);
    // Must come before the pending hash is overwritten below, or a block that has since become
    // known would be lost.
    RefreshBestKnownBlock(nodeid);
    const CBlockIndex* block{m_chainman.m_blockman.LookupBlockIndex(hash)};
    if (block != nullptr && block->nChainWork > arith_uint256{0}) {
        if (state->m_best_known_block == nullptr || block->nChainWork >= state->m_best_known_block->nChainWork) state->m_best_known_block = block;
    } else {
        state->m_pending_announce_hash = hash;
    }
}

bool PeerManagerImpl::DirectFetchAllowed() const
{
    const std::lock_guard lock{cs_main};
    const CBlockIndex* tip{m_chainman.ActiveChain().Tip()};
    if (tip == nullptr) return false;
    // True while the tip is recent enough, measured in target block spacings; widening nTime to 64
    // bits keeps the comparison signed.
    return int64_t{tip->nTime} > GetTimeSeconds() - m_chainparams.consensus.powTargetSpacing * DIRECT_FETCH_SPACINGS;
}

// Blocks on the active chain are served at any age. Others must be script-valid, not failed, and
// recent both by timestamp and by the time their work gap represents, as a timestamp alone is
// chosen by the miner.
bool PeerManagerImpl::MayServeBlock(const CBlockIndex* block) const
{
    AssertLockHeld(cs_main);
    if (m_chainman.ActiveChain().Includes(block)) return true;
    const CBlockIndex* best{m_chainman.m_best_header};
    return (block->nStatus & BLOCK_FAILED_VALID) == 0 && (block->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_SCRIPTS && best != nullptr &&
           int64_t{best->nTime} - int64_t{block->nTime} < MAX_BLOCK_SERVING_AGE.count() &&
           BlockProofEquivalentTime(*best, *block, *best, m_chainparams.consensus) < MAX_BLOCK_SERVING_AGE.count();
}

bool PeerManagerImpl::IsLimitedPeer(const Peer& peer)
{
    const ServiceFlags services{peer.m_remote_services};
    return (services & NODE_NETWORK_LIMITED) && !(services & NODE_NETWORK);
}

bool PeerManagerImpl::RejectIncomingTxs(const CNode& peer) const
{
    if (peer.m_conn_type == ConnectionType::BLOCK_RELAY || peer.m_conn_type == ConnectionType::FEELER) return true;
    // ForceRelay passes this test as well, since it includes the Relay bit.
    return m_opts.ignore_incoming_txs && !peer.HasPermission(NetPermissionFlags::Relay);
}

void PeerManagerImpl::AddToCompactExtraTransactions(const CTransactionRef& tx)
{
    if (m_opts.max_extra_txs == 0) return;
    // Grown one entry at a time: the limit may be set to billions, far more than will ever arrive.
    std::pair<Wtxid, CTransactionRef> entry{tx->GetWitnessHash(), tx};
    if (m_extra_txns.size() < m_opts.max_extra_txs) {
        m_extra_txns.push_back(std::move(entry));
    } else {
        m_extra_txns[m_extra_txns_next] = std::move(entry);
    }
    // A ring once full: with a limit of 3, the first three entries fill slots 0 to 2 and the index
    // returns to 0, so the fourth replaces the oldest.
    m_extra_txns_next = (m_extra_txns_next + 1) % m_opts.max_extra_txs;
}

bool PeerManagerImpl::SetupAddressRelay(Peer& peer)
{
    // exchange returns the old value, so only the first call builds the filter and later ones keep
    // the addresses it already remembers.
    if (!peer.m_addr_relay.exchange(true)) peer.m_addr_known = std::make_unique<RollingBloomFilter>(5'000, 0.001);
    return true;
}

bool PeerManagerImpl::IsBlockRequestedFromOutbound(const uint256& hash) const
{
    AssertLockHeld(cs_main);
    auto [it, end]{mapBlocksInFlight.equal_range(hash)};
    for (; it != end; ++it) {
        // Takes m_peer_mutex while cs_main is held, the same order as in FinalizeNode. The lookup
        // may return null, hence the test.
        const PeerRef peer{GetPeerRef(it->second.first)};
        if (peer && !peer->m_inbound) return true;
    }
    return false;
}
