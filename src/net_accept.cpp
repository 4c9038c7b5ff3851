// Admitting peers that connect to us, from a listening socket (socket-handler thread) or over I2P
// (the "i2paccept" thread): permissions, ban and discouragement refusals, making room by evicting
// one inbound peer, and the new node. The node-list mutex is taken only briefly, never while
// waiting on a socket.
#include <net_node.h>

#include <banman.h>
#include <logging.h>
#include <node/eviction.h>
#include <random.h>
#include <util/check.h>
#include <util/sock.h>
#include <util/threadinterrupt.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace {
/** The time of an address we know nothing about, as on the wire. */
constexpr int64_t DEFAULT_ADDRESS_TIME{100'000'000};
} // namespace

// Adds one second per failed round. Callers sleep for the current wait first and take the longer
// one afterwards, so a first wait of 5 s would give sleeps of 5, 6, 7 s. Because the unit is whole
// seconds, a wait that starts at or below the maximum cannot pass it.
std::chrono::seconds CConnman::NextI2PAcceptWait(std::chrono::seconds wait)
{
    // Linear, not exponential: a bridge that comes back is used again within five minutes.
    return wait < I2P_ACCEPT_MAX_WAIT ? wait + std::chrono::seconds{1} : wait;
}

// Takes one pending connection from a listening socket and hands it on with that socket's
// permissions. Both ends go through the same CJDNS conversion, so that later comparisons see
// addresses in one form.
void CConnman::AcceptConnection(const ListenSocket& listen_socket)
{
    sockaddr_storage storage{};
    // Accept takes the buffer size in and gives the real address length back, so it has to be set
    // before the call.
    socklen_t len{sizeof(storage)};
    std::unique_ptr<Sock> sock{listen_socket.sock->Accept(reinterpret_cast<sockaddr*>(&storage), &len)};
    if (!sock) {
        // errno is copied at once, since later calls such as logging may overwrite it. Having
        // nothing to accept on a non-blocking socket is normal and is not logged.
        const int err{errno};
        if (err != EWOULDBLOCK && err != EAGAIN) LogInfo("socket error accept failed: %s\n", NetworkErrorString(err));
        return;
    }

    CService addr;
    if (!addr.SetSockAddr(reinterpret_cast<const sockaddr*>(&storage), len)) {
        LogWarning("Unknown socket family\n");
    } else {
        addr = FlipIPv6ToCJDNSIfReachable(addr);
    }
    const CService addr_bind{FlipIPv6ToCJDNSIfReachable(GetBindAddress(*sock))};
    CreateNodeFromAcceptedSocket(std::move(sock), listen_socket.m_permissions, addr_bind, addr);
}

// The common gate for TCP and I2P arrivals. Every refusal returns before the socket is moved from,
// so the caller's unique_ptr still owns it and closes it in time. The permissions are completed
// first, because the ban checks below depend on NoBan.
void CConnman::CreateNodeFromAcceptedSocket(std::unique_ptr<Sock>&& sock, NetPermissionFlags permission_flags,
                                            const CService& addr_bind, const CService& addr)
{
    const bool inbound_onion{std::find(m_onion_binds.begin(), m_onion_binds.end(), addr_bind) != m_onion_binds.end()};
    // Behind the onion service every peer arrives from our own proxy: its address says nothing.
    ApplyWhitelistPermissions(permission_flags, inbound_onion ? std::optional<CNetAddr>{} : std::optional<CNetAddr>{addr},
                              m_inbound_whitelist);

    // Nodes already marked for disconnection still count until they leave the list. The newcomer
    // is not included.
    int inbound_count{0};
    {
        const std::lock_guard lock{m_nodes_mutex};
        inbound_count = static_cast<int>(std::count_if(m_nodes.begin(), m_nodes.end(), [](const CNode* pnode) { return pnode->IsInboundConn(); }));
    }

    if (!m_network_active) {
        LogDebug(KXLog::NET, "connection from %s dropped: not accepting new connections\n", addr.ToStringAddrPort());
        return;
    }
    if (!sock->IsSelectable()) {
        LogInfo("connection from %s dropped: non-selectable socket\n", addr.ToStringAddrPort());
        return;
    }
    // Small messages should go out without waiting to be merged with later ones. A failure costs
    // only latency, so the peer is kept.
    const int on{1};
    if (sock->SetSockOpt(IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
        LogDebug(KXLog::NET, "connection from %s: unable to set TCP_NODELAY, continuing anyway\n", addr.ToStringAddrPort());
    }

    const bool noban{HasPermission(permission_flags, NetPermissionFlags::NoBan)};
    bool discouraged{false};
    if (m_banman) {
        if (!noban && m_banman->IsBanned(addr)) {
            LogDebug(KXLog::NET, "connection from %s dropped (banned)\n", addr.ToStringAddrPort());
            return;
        }
        // Looked up even for a NoBan peer, which is then admitted but still carries the mark into
        // prefer_evict below. With a limit of 10, a discouraged peer without NoBan gets in at 8
        // inbound peers (8 + 1 < 10) and is refused at 9.
        discouraged = m_banman->IsDiscouraged(addr);
        // A discouraged peer may take a slot only while another stays free for an honest one.
        if (!noban && discouraged && inbound_count + 1 >= m_max_inbound) {
            LogDebug(KXLog::NET, "connection from %s dropped (discouraged)\n", addr.ToStringAddrPort());
            return;
        }
    }

    // A successful eviction only marks its victim, so the list may briefly hold one inbound peer
    // more than the limit.
    if (inbound_count >= m_max_inbound && !AttemptToEvictConnection()) {
        LogDebug(KXLog::NET, "failed to find an eviction candidate - connection dropped (full)\n");
        return;
    }

    const NodeId id{GetNewNodeId()};
    const uint64_t nonce{GetDeterministicRandomizer(HASHER_ID_LOCAL_NONCE).WriteUint64(static_cast<uint64_t>(id)).Finalize()};
    const bool use_v2transport{(m_local_services.load() & NODE_P2P_V2) != 0};
    // Peers of one network class that arrive at the same local address and port share this key.
    // Onion peers are classed explicitly, since their visible address is that of the local proxy.
    const uint64_t network_key{GetDeterministicRandomizer(HASHER_ID_NETWORK_KEY)
                                   .WriteUint64(static_cast<uint64_t>(inbound_onion ? NET_ONION : addr.GetNetClass()))
                                   .Write(addr_bind.GetAddrBytes())
                                   .WriteUint64(addr_bind.GetPort())
                                   .Finalize()};

    CNodeOptions options;
    options.permission_flags = permission_flags;
    options.prefer_evict = discouraged;
    options.recv_flood_size = m_receive_flood_limit;
    options.use_v2transport = use_v2transport;
    CNode* pnode{new CNode(id, std::shared_ptr<Sock>{std::move(sock)}, CAddress{addr, NODE_NONE, DEFAULT_ADDRESS_TIME},
                           KeyedNetGroupOf(addr), nonce, addr_bind, "", ConnectionType::INBOUND, inbound_onion, network_key,
                           std::move(options))};
    // The reference is taken before the node is published, and the message processor is told of it
    // before it enters the list. A thread walking the list therefore never meets a node that has
    // not been initialised.
    pnode->AddRef();
    if (m_msgproc) m_msgproc->InitializeNode(*pnode, GetLocalServices());
    {
        const std::lock_guard lock{m_nodes_mutex};
        m_nodes.push_back(pnode);
    }
    LogDebug(KXLog::NET, "connection from %s accepted\n", addr.ToStringAddrPort());
    AddRngEvent(static_cast<uint32_t>(id));
}

// Works in three steps: copy the facts under the lock, choose without it, then lock again and look
// the choice up by id. No node pointer is kept between the locks, since the node could be gone by
// then; in that case the result is false and the newcomer is refused.
bool CConnman::AttemptToEvictConnection()
{
    std::vector<NodeEvictionCandidate> candidates;
    {
        const std::lock_guard lock{m_nodes_mutex};
        candidates.reserve(m_nodes.size());
        for (const CNode* pnode : m_nodes) {
            // A node already on its way out frees its slot anyway. Skipping it makes two evictions
            // in quick succession pick different victims.
            if (pnode->m_disconnect_requested) continue;
            candidates.push_back(NodeEvictionCandidate{
                .id = pnode->GetId(),
                .m_connected_time = pnode->m_connected_time,
                .m_min_ping_time = pnode->m_min_ping_time,
                .m_last_block_time = pnode->m_last_block_time,
                .m_last_tx_time = pnode->m_last_tx_time,
                .m_has_wanted_services = pnode->m_has_wanted_services,
                .m_relay_txs = pnode->m_relays_txs,
                .m_bloom_filter = pnode->m_bloom_filter_loaded,
                .m_keyed_net_group = pnode->m_keyed_net_group,
                .m_prefer_evict = pnode->m_prefer_evict,
                .m_is_local = pnode->m_addr.IsLocal(),
                .m_network = pnode->ConnectedThroughNetwork(),
                .m_noban = pnode->HasPermission(NetPermissionFlags::NoBan),
                .m_conn_type = pnode->m_conn_type,
            });
        }
    }
    const std::optional<NodeId> chosen{SelectNodeToEvict(std::move(candidates))};
    if (!chosen) return false;

    const std::lock_guard lock{m_nodes_mutex};
    for (CNode* pnode : m_nodes) {
        if (pnode->GetId() != *chosen) continue;
        LogDebug(KXLog::NET, "selected %s connection for eviction, %s\n", ConnectionTypeName(pnode->m_conn_type), pnode->DisconnectMsg());
        // Only a request: the socket is not closed here and the node stays in the list for now.
        pnode->m_disconnect_requested = true;
        return true;
    }
    return false;
}

// Each round makes sure the session listens, then waits for one peer. Both kinds of failure
// lengthen the same wait, and only a peer handed over resets it. An interrupt during a sleep is
// noticed by the loop condition.
void CConnman::RunI2PAccept()
{
    AssertOrFail(m_i2p_listen_session != nullptr, std::source_location::current(), "m_i2p_listen_session");
    std::chrono::seconds wait{I2P_ACCEPT_FIRST_WAIT};
    // Remembers whether our address is announced, so that it is added once per spell of listening
    // and not once per peer.
    bool advertising{false};
    i2p::Connection conn;

    while (!m_network_interrupt->Interrupted()) {
        if (!m_i2p_listen_session->Listen(conn)) {
            // Peers must not be sent to a destination we cannot serve.
            if (advertising && conn.local_address.IsValid()) {
                RemoveLocal(conn.local_address);
                advertising = false;
            }
            m_network_interrupt->SleepFor(wait);
            wait = NextI2PAcceptWait(wait);
            continue;
        }
        if (!advertising) {
            AddLocal(conn.local_address, SCORE_MANUAL);
            advertising = true;
        }
        if (!m_i2p_listen_session->Accept(conn)) {
            m_network_interrupt->SleepFor(wait);
            wait = NextI2PAcceptWait(wait);
            continue;
        }
        // There is no listening socket to bring permissions, so the peer starts with none. Our own
        // I2P address stands in for the bind address.
        CreateNodeFromAcceptedSocket(std::move(conn.socket), NetPermissionFlags::None, CAddress{conn.local_address, NODE_NONE, DEFAULT_ADDRESS_TIME},
                                     CAddress{conn.peer_address, NODE_NONE, DEFAULT_ADDRESS_TIME});
        wait = I2P_ACCEPT_FIRST_WAIT;
    }
}
