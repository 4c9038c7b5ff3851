// The connection manager's construction, option application and node-list operations.
#include <net_node.h>

#include <logging.h>
#include <netgroup.h>
#include <node/interface_ui.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/threadinterrupt.h>

#include <algorithm>

// Sets up the connection manager from its options and keeps the list of peer nodes, which the
// other methods count, search, visit or flag. The list holds raw pointers, and every access to it
// takes m_nodes_mutex. Asking for a disconnect only sets a flag on the node, which stays listed
// until RemoveNode unlinks it and DeleteNode frees it, in that order. ApplyOptions derives the
// connection limits that the extra-peer counts later compare against.
CConnman::CConnman(uint64_t seed0, uint64_t seed1, AddrMan& addrman, const NetGroupManager& netgroupman,
                   const CChainParams& params, bool network_active, std::shared_ptr<CThreadInterrupt> interrupt_net)
    : m_addrman{addrman},
      m_netgroupman{netgroupman},
      m_seed_key0{seed0},
      m_seed_key1{seed1},
      m_chain_params{params},
      m_network_interrupt{std::move(interrupt_net)}
{
    SetTryNewOutboundPeer(false);
    // Defaults go in first, so the limits and pointers hold values before any caller applies real
    // options, and m_ui is assigned before SetNetworkActive reads it.
    ApplyOptions(Options{});
    SetNetworkActive(network_active);
}

void CConnman::ApplyOptions(const Options& options)
{
    // Must be set before the added nodes are handled below, since their v2 flag is read back from
    // this member.
    m_local_services = options.m_local_services;
    // A negative limit would make every derived limit negative; none is the sensible reading.
    const int n{std::max(0, options.m_automatic_limit)};
    m_automatic_limit = n;
    // Full-relay slots are served first and block-relay slots get what is left. If the two caps
    // were 8 and 2 and the feeler limit 1, n = 125 would give 8 + 2 + 1 = 11 outbound and 114
    // inbound. With n = 9 the split would be 8 and 1.
    m_max_full_relay = std::min(MAX_OUTBOUND_FULL_RELAY_CONNECTIONS, n);
    m_max_block_relay = std::min(MAX_BLOCK_RELAY_ONLY_CONNECTIONS, n - m_max_full_relay);
    m_automatic_outbound_limit = m_max_full_relay + m_max_block_relay + m_feeler_limit;
    // The feeler allowance is added without regard to n, so the outbound total can exceed n. In
    // the n = 9 case it is 10, and the clamp turns -1 into 0 inbound slots.
    m_max_inbound = std::max(0, n - m_automatic_outbound_limit);

    m_use_addrman_outgoing = options.m_use_addrman_outgoing;
    m_ui = options.m_ui;
    m_msgproc = options.m_msgproc;
    m_banman = options.m_banman;
    m_send_buffer_limit = options.m_send_buffer_limit;
    m_receive_flood_limit = options.m_receive_flood_limit;
    m_peer_timeout = options.m_peer_timeout;
    {
        const std::lock_guard lock{m_traffic_mutex};
        m_upload_target = options.m_upload_target;
    }

    m_inbound_whitelist = options.m_inbound_whitelist;
    m_outbound_whitelist = options.m_outbound_whitelist;

    {
        // Start-up entries are kept as given: a destination named twice is listed twice.
        const bool use_v2{(m_local_services.load() & NODE_P2P_V2) != 0};
        const std::lock_guard lock{m_added_nodes_mutex};
        // Entries are appended, unlike the settings around them, which are overwritten, so a
        // second call adds to the list.
        for (const std::string& text : options.m_added_node_texts) m_added_nodes.push_back(AddedNodeEntry{text, use_v2});
    }

    m_onion_binds = options.m_onion_binds;
    m_whitelist_forcerelay = options.m_whitelist_forcerelay;
    m_whitelist_relay = options.m_whitelist_relay;
    m_capture_enabled = options.m_capture_enabled;
}

void CConnman::SetNetworkActive(bool active)
{
    LogInfo("%s: %s\n", "SetNetworkActive", active);
    // Repeating the current state is still logged, but the interface is not notified.
    if (m_network_active == active) return;
    m_network_active = active;
    if (m_ui) m_ui->NotifyNetworkActiveChanged(active);
}

// Each call builds a fresh hasher from the two seeds, so the same id gives the same starting
// state, while different ids keep separate uses apart. The caller adds its own data to the
// returned copy.
SipHasher CConnman::GetDeterministicRandomizer(uint64_t id) const
{
    SipHasher hasher{m_seed_key0, m_seed_key1};
    hasher.WriteUint64(id);
    return hasher;
}

// There is no duplicate check, and RemoveNode erases just the first match, so a node must be added
// once.
void CConnman::AddNode(CNode* pnode)
{
    const std::lock_guard lock{m_nodes_mutex};
    m_nodes.push_back(pnode);
}

// Unlinks the pointer without freeing the node. False means it was not in the list.
bool CConnman::RemoveNode(CNode* pnode)
{
    const std::lock_guard lock{m_nodes_mutex};
    const auto it{std::find(m_nodes.begin(), m_nodes.end(), pnode)};
    if (it == m_nodes.end()) return false;
    m_nodes.erase(it);
    return true;
}

// Does not touch the node list, so the node must already have been removed or m_nodes would keep a
// dangling pointer.
void CConnman::DeleteNode(CNode* pnode)
{
    AssertOrFail(pnode != nullptr, std::source_location::current(), "pnode");
    // Message processing gets a reference to the node, so it has to finish before the delete.
    if (m_msgproc) m_msgproc->FinalizeNode(*pnode);
    delete pnode;
}

// Counts listed nodes whatever their handshake or disconnect state.
size_t CConnman::GetNodeCount(ConnectionDirection flags) const
{
    const std::lock_guard lock{m_nodes_mutex};
    if (flags == ConnectionDirection::Both) return m_nodes.size();
    return static_cast<size_t>(std::count_if(m_nodes.begin(), m_nodes.end(), [&](const CNode* pnode) {
        return HasDirection(flags, pnode->IsInboundConn() ? ConnectionDirection::In : ConnectionDirection::Out);
    }));
}

// Unlike CountLive, this still includes peers that have been asked to disconnect.
int CConnman::CountFullOutboundPeers() const
{
    const std::lock_guard lock{m_nodes_mutex};
    return static_cast<int>(std::count_if(m_nodes.begin(), m_nodes.end(), [](const CNode* pnode) {
        return pnode->m_handshake_done && pnode->m_conn_type == ConnectionType::OUTBOUND_FULL_RELAY;
    }));
}

namespace {
// Takes no lock itself; the caller must hold m_nodes_mutex while passing the list.
int CountLive(const std::vector<CNode*>& nodes, ConnectionType type)
{
    return static_cast<int>(std::count_if(nodes.begin(), nodes.end(), [type](const CNode* pnode) {
        return pnode->m_handshake_done && !pnode->m_disconnect_requested && pnode->m_conn_type == type;
    }));
}
} // namespace

int CConnman::CountExtraFullOutboundPeers() const
{
    int count;
    {
        const std::lock_guard lock{m_nodes_mutex};
        count = CountLive(m_nodes, ConnectionType::OUTBOUND_FULL_RELAY);
    }
    // Being under the limit counts as no extras: with a limit of 8, 10 live peers give 2 and 5
    // give 0.
    return std::max(count - m_max_full_relay, 0);
}

int CConnman::CountExtraBlockRelayPeers() const
{
    int count;
    {
        const std::lock_guard lock{m_nodes_mutex};
        count = CountLive(m_nodes, ConnectionType::BLOCK_RELAY);
    }
    return std::max(count - m_max_block_relay, 0);
}

std::vector<CAddress> CConnman::ListBlockRelayOnlyPeers() const
{
    std::vector<CAddress> ret;
    const std::lock_guard lock{m_nodes_mutex};
    for (const CNode* pnode : m_nodes) {
        if (pnode->m_conn_type == ConnectionType::BLOCK_RELAY) ret.push_back(pnode->m_addr);
    }
    return ret;
}

bool CConnman::AlreadyConnectedToAddressPort(const CService& addr_port) const
{
    const std::lock_guard lock{m_nodes_mutex};
    return std::any_of(m_nodes.begin(), m_nodes.end(), [&](const CNode* pnode) {
        // The cast limits the comparison to address and port, leaving out whatever else CAddress
        // carries.
        return static_cast<const CService&>(pnode->m_addr) == addr_port;
    });
}

bool CConnman::AlreadyConnectedToAddress(const CNetAddr& addr) const
{
    const std::lock_guard lock{m_nodes_mutex};
    return std::any_of(m_nodes.begin(), m_nodes.end(), [&](const CNode* pnode) {
        // Compared as a bare network address, so a peer on another port also matches.
        return static_cast<const CNetAddr&>(pnode->m_addr) == addr;
    });
}

bool CConnman::AlreadyConnectedToHost(const std::string& host) const
{
    const std::lock_guard lock{m_nodes_mutex};
    return std::any_of(m_nodes.begin(), m_nodes.end(), [&](const CNode* pnode) { return pnode->m_addr_name == host; });
}

// Returns false when the nonce is one we sent on an outbound connection still in handshake,
// meaning we have connected to ourselves. Private broadcast connections are left out of the
// comparison.
bool CConnman::CheckIncomingNonce(uint64_t nonce) const
{
    const std::lock_guard lock{m_nodes_mutex};
    for (const CNode* pnode : m_nodes) {
        if (!pnode->m_handshake_done && !pnode->IsInboundConn() && pnode->m_conn_type != ConnectionType::PRIVATE_BROADCAST &&
            pnode->GetLocalNonce() == nonce) {
            return false;
        }
    }
    return true;
}

bool CConnman::NodeFullyConnected(const CNode* pnode)
{
    return pnode && pnode->m_handshake_done && !pnode->m_disconnect_requested;
}

// The callback runs with m_nodes_mutex held, which keeps the node listed meanwhile but blocks
// other list operations. False can mean an unknown id, a node not fully connected, or a callback
// that returned false.
bool CConnman::ForNode(NodeId id, const std::function<bool(CNode* pnode)>& func)
{
    const std::lock_guard lock{m_nodes_mutex};
    for (CNode* pnode : m_nodes) {
        if (pnode->GetId() == id) return NodeFullyConnected(pnode) && func(pnode);
    }
    return false;
}

void CConnman::ForEachNode(const std::function<void(CNode* pnode)>& func)
{
    const std::lock_guard lock{m_nodes_mutex};
    for (CNode* pnode : m_nodes) {
        if (NodeFullyConnected(pnode)) func(pnode);
    }
}

bool CConnman::DisconnectNode(NodeId id)
{
    const std::lock_guard lock{m_nodes_mutex};
    for (CNode* pnode : m_nodes) {
        if (pnode->GetId() == id) {
            LogDebug(KXLog::NET, "disconnect by id, %s\n", pnode->DisconnectMsg());
            pnode->m_disconnect_requested = true;
            return true;
        }
    }
    return false;
}

// Flags every matching peer, whereas the id and name overloads stop at the first.
bool CConnman::DisconnectNode(const CSubNet& subnet)
{
    bool disconnected{false};
    const std::lock_guard lock{m_nodes_mutex};
    for (CNode* pnode : m_nodes) {
        if (subnet.Match(pnode->m_addr)) {
            LogDebug(KXLog::NET, "disconnect by subnet%s match, %s\n",
                     g_log_ip_addresses ? tinyformat::FormatToString("=%s", subnet.ToString()) : "", pnode->DisconnectMsg());
            pnode->m_disconnect_requested = true;
            disconnected = true;
        }
    }
    return disconnected;
}

bool CConnman::DisconnectNode(const CNetAddr& addr)
{
    return DisconnectNode(CSubNet{addr});
}

bool CConnman::DisconnectNode(const std::string& node)
{
    const std::lock_guard lock{m_nodes_mutex};
    for (CNode* pnode : m_nodes) {
        if (pnode->m_addr_name == node) {
            LogDebug(KXLog::NET, "disconnect by address%s match, %s\n",
                     g_log_ip_addresses ? tinyformat::FormatToString("=%s", node) : "", pnode->DisconnectMsg());
            pnode->m_disconnect_requested = true;
            return true;
        }
    }
    return false;
}

void CConnman::GetNodeStats(std::vector<CNodeStats>& vstats) const
{
    vstats.clear();
    const std::lock_guard lock{m_nodes_mutex};
    vstats.reserve(m_nodes.size());
    for (CNode* pnode : m_nodes) {
        CNodeStats& stats{vstats.emplace_back()};
        pnode->CopyStats(stats);
        // Filled in here because the lookup needs the manager's group data.
        stats.m_mapped_as = GetMappedAS(pnode->m_addr);
    }
}

uint32_t CConnman::GetMappedAS(const CNetAddr& addr) const
{
    return m_netgroupman.GetMappedAS(addr);
}

void CConnman::NotifyNumConnectionsChanged()
{
    size_t nodes_size;
    {
        const std::lock_guard lock{m_nodes_mutex};
        nodes_size = m_nodes.size();
    }
    // The lock is released before the interface is called. Only the total is compared, so one peer
    // leaving and another joining between calls causes no notification.
    if (nodes_size != static_cast<size_t>(m_last_notified_count)) {
        m_last_notified_count = static_cast<int>(nodes_size);
        if (m_ui) m_ui->NotifyConnectionCountChanged(m_last_notified_count);
    }
}
