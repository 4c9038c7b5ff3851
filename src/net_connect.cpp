// Turning a decision to connect into a live node: resolution, the way to reach the peer (direct,
// SOCKS5 proxy, name proxy or I2P session), the node's derived values, and the small openers
// (test connections, address fetches, v1 retries). Runs on the opening threads and RPC workers,
// never on the socket or message threads: a connect, or a SAM session creation, can block long.
#include <net_node.h>

#include <addrman.h>
#include <banman.h>
#include <chainparams.h>
#include <logging.h>
#include <netgroup.h>
#include <random.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/threadinterrupt.h>
#include <util/time.h>

#include <algorithm>
#include <chrono>

namespace {
/** Resolution stops here: a name with more addresses than this gains nothing by them. */
constexpr unsigned int MAX_CONNECT_RESOLVE_RESULTS{256};
/** Failed transient sessions kept for reuse; more would only hold bridge resources. */
constexpr size_t MAX_POOLED_I2P_SESSIONS{10};
/** The time of an address we know nothing about, as on the wire. */
constexpr int64_t DEFAULT_ADDRESS_TIME{100'000'000};

// Whole seconds since the epoch, the unit of CAddress::nTime, so the two can be subtracted
// directly.
int64_t NowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(NodeClock::now().time_since_epoch()).count();
}

// Clears every bit of member and keeps the rest: binary 1101 without 0100 gives 1001. Bits that
// were not set stay unset.
NetPermissionFlags WithoutFlag(NetPermissionFlags flags, NetPermissionFlags member)
{
    return static_cast<NetPermissionFlags>(static_cast<uint32_t>(flags) & ~static_cast<uint32_t>(member));
}
} // namespace

// Tries the targets in turn and builds a node from the first socket obtained, or returns null if
// there is none. The node comes back with one reference taken but in no list: the caller has to
// initialise and publish it. When dest is given, addr_connect serves only as the fallback for a
// name that did not resolve.
CNode* CConnman::ConnectNode(CAddress addr_connect, const char* dest, bool count_failure, ConnectionType conn_type,
                             bool use_v2transport, const std::optional<Proxy>& proxy_override)
{
    AssertOrFail(conn_type != ConnectionType::INBOUND, std::source_location::current(), "conn_type != ConnectionType::INBOUND");

    // A named destination has no address to compare yet; its check follows for each resolved
    // result below.
    if (!dest) {
        if (IsLocal(addr_connect)) return nullptr;
        if (AlreadyConnectedToAddressPort(addr_connect)) {
            LogInfo("Failed to open new connection to %s, already connected\n", addr_connect.ToStringAddrPort());
            return nullptr;
        }
    }

    // The age is in hours: an address last seen 7200 s ago is logged as 2.0. A named destination
    // has no known time and shows 0.0.
    LogDebug(KXLog::NET, "trying %s connection (%s) to %s, lastseen=%.1fhrs\n", use_v2transport ? "v2" : "v1",
             ConnectionTypeName(conn_type), dest ? std::string{dest} : addr_connect.ToStringAddrPort(),
             dest ? 0.0 : static_cast<double>(NowSeconds() - addr_connect.nTime) / 3600.0);

    const uint16_t default_port{dest ? GetDefaultPort(dest) : m_chain_params.defaultPort};

    std::vector<CAddress> targets;
    if (dest) {
        // With a name proxy configured, lookups by name are switched off here, so that the name
        // goes to the proxy and not to the local resolver. Numeric addresses are still parsed.
        std::vector<CService> resolved{LookupService(dest, default_port, g_allow_name_lookup && !HaveNameProxy(),
                                                     MAX_CONNECT_RESOLVE_RESULTS)};
        if (!resolved.empty()) {
            // The order is randomised so that repeated attempts do not all start with the same
            // address of a name.
            std::shuffle(resolved.begin(), resolved.end(), FastRandomContext{});
            // One bad or duplicate result aborts the whole attempt, as the operator named one peer.
            for (const CService& service : resolved) {
                // Converted before the duplicate check, so that it is compared in the form used
                // for the connection.
                CAddress target{FlipIPv6ToCJDNSIfReachable(service), NODE_NONE, DEFAULT_ADDRESS_TIME};
                if (!target.IsValid()) {
                    LogDebug(KXLog::NET, "Resolver returned invalid address %s for %s\n", target.ToStringAddrPort(), dest);
                    return nullptr;
                }
                if (AlreadyConnectedToAddressPort(target)) {
                    LogInfo("Not opening a connection to %s, already connected to %s\n", dest, target.ToStringAddrPort());
                    return nullptr;
                }
                targets.push_back(std::move(target));
            }
        }
    }
    // Unresolved: the invalid address makes the loop below try the name proxy.
    if (targets.empty()) targets.push_back(addr_connect);

    for (const CAddress& target : targets) {
        std::unique_ptr<Sock> sock;
        CService addr_bind;
        std::unique_ptr<i2p::sam::Session> transient_session;

        if (target.IsValid()) {
            // An override given by the caller takes precedence over the proxy configured for the
            // target's network.
            const std::optional<Proxy> proxy{proxy_override ? proxy_override : GetProxy(target.GetNetwork())};
            bool proxy_failed{false};
            // For I2P, the proxy entry holds the address of the SAM bridge. The connection is made
            // through a session, not through SOCKS5.
            if (target.IsI2P() && proxy) {
                i2p::Connection conn;
                bool connected;
                // A private broadcast must not be linkable to our own I2P destination.
                if (m_i2p_listen_session && conn_type != ConnectionType::PRIVATE_BROADCAST) {
                    connected = m_i2p_listen_session->Connect(target, conn, proxy_failed);
                } else {
                    {
                        // The lock covers only taking a session from the queue. Connecting can
                        // block for long and happens after it is released.
                        const std::lock_guard lock{m_i2p_session_pool_mutex};
                        if (!m_i2p_session_pool.empty()) {
                            transient_session = std::move(m_i2p_session_pool.front());
                            m_i2p_session_pool.pop();
                        }
                    }
                    // Creating a session is slow, so a new one is made only if the pool had none
                    // to offer.
                    if (!transient_session) transient_session = std::make_unique<i2p::sam::Session>(*proxy, m_network_interrupt);
                    connected = transient_session->Connect(target, conn, proxy_failed);
                    if (!connected) {
                        const std::lock_guard lock{m_i2p_session_pool_mutex};
                        // A session whose connect failed was never used with a peer, so another
                        // attempt can take it. Moving it into the pool leaves the pointer null,
                        // which makes the reset below do nothing. With 10 already waiting it stays
                        // here, and the reset destroys it.
                        if (m_i2p_session_pool.size() < MAX_POOLED_I2P_SESSIONS) m_i2p_session_pool.push(std::move(transient_session));
                    }
                    // Not pooled: destroyed here, outside the pool's mutex.
                    if (!connected) transient_session.reset();
                }
                if (connected) {
                    sock = std::move(conn.socket);
                    addr_bind = conn.local_address;
                }
            } else if (proxy) {
                LogDebug(KXLog::PROXY, "Using proxy: %s to connect to %s\n", proxy->ToString(), target.ToStringAddrPort());
                sock = ConnectThroughProxy(*proxy, target.ToStringAddr(), target.GetPort(), proxy_failed);
            } else {
                sock = ConnectDirectly(target, conn_type == ConnectionType::MANUAL);
            }
            // An unreachable proxy or bridge says nothing about the peer.
            if (!proxy_failed) m_addrman.MarkAttempt(target, count_failure, NowSeconds());
        } else if (dest) {
            // Reached only when no address is known, so there is nothing to record in the address
            // manager. The port in dest wins over the default: "example.com:1234" gives port 1234,
            // plain "example.com" the default port.
            if (const std::optional<Proxy> name_proxy{GetNameProxy()}) {
                std::string host;
                uint16_t port{default_port};
                SplitHostAndPort(dest, port, host);
                bool proxy_failed{false};
                sock = ConnectThroughProxy(*name_proxy, host, port, proxy_failed);
            }
        }
        // One unreachable address does not end the attempt; the next resolved one is tried.
        if (!sock) continue;

        NetPermissionFlags permissions{NetPermissionFlags::None};
        // Only peers the operator named receive permissions from the outbound whitelist; automatic
        // connections keep none.
        if (conn_type == ConnectionType::MANUAL) ApplyWhitelistPermissions(permissions, target, m_outbound_whitelist);

        const NodeId id{GetNewNodeId()};
        const uint64_t nonce{GetDeterministicRandomizer(HASHER_ID_LOCAL_NONCE).WriteUint64(static_cast<uint64_t>(id)).Finalize()};
        // An I2P connection has already supplied its local address from the session. For the
        // others the socket is asked.
        if (!addr_bind.IsValid()) addr_bind = GetBindAddress(*sock);
        // No port: every outbound connection through one local address shares the key.
        const uint64_t network_key{GetDeterministicRandomizer(HASHER_ID_NETWORK_KEY)
                                       .WriteUint64(static_cast<uint64_t>(target.GetNetClass()))
                                       .Write(addr_bind.GetAddrBytes())
                                       .WriteUint64(0)
                                       .Finalize()};

        CNodeOptions options;
        options.permission_flags = permissions;
        // The node takes over the transient session, because its stream depends on the session
        // staying open. The pointer is null for connections that did not use one, including those
        // made through the listening session.
        options.i2p_sam_session = std::move(transient_session);
        options.recv_flood_size = m_receive_flood_limit;
        options.use_v2transport = use_v2transport;
        options.proxy_override = proxy_override;
        CNode* pnode{new CNode(id, std::shared_ptr<Sock>{std::move(sock)}, target, KeyedNetGroupOf(target), nonce, addr_bind,
                               dest ? dest : "", conn_type, /*inbound_onion=*/false, network_key, std::move(options))};
        pnode->AddRef();
        AddRngEvent(static_cast<uint32_t>(id));
        return pnode;
    }
    return nullptr;
}

// Runs the cheap refusals, connects, then publishes the node. The grant is moved from only on
// success; after any false return the caller still holds the slot and decides when to release it.
// No lock is held across ConnectNode, which can block.
bool CConnman::OpenNetworkConnection(const CAddress& addr_connect, bool count_failure, SemaphoreGrant&& grant,
                                     const char* dest, ConnectionType conn_type, bool use_v2transport,
                                     const std::optional<Proxy>& proxy_override)
{
    AssertOrFail(conn_type != ConnectionType::INBOUND, std::source_location::current(), "conn_type != ConnectionType::INBOUND");

    if (m_network_interrupt->Interrupted() || !m_network_active) return false;
    // An address is checked against bans, our own addresses and existing peers. A named
    // destination is checked only for an existing connection, so a ban does not stop it here.
    if (!dest) {
        const bool refused_by_banman{m_banman && (m_banman->IsDiscouraged(addr_connect) || m_banman->IsBanned(addr_connect))};
        if (refused_by_banman || IsLocal(addr_connect) || AlreadyConnectedToAddress(addr_connect)) return false;
    } else if (AlreadyConnectedToHost(dest)) {
        return false;
    }

    CNode* pnode{ConnectNode(addr_connect, dest, count_failure, conn_type, use_v2transport, proxy_override)};
    if (!pnode) return false;
    // The slot now belongs to the node, and stays taken for as long as the node holds the grant.
    pnode->m_outbound_grant = std::move(grant);

    // The message processor must know the node before the list shows it to other threads.
    if (m_msgproc) m_msgproc->InitializeNode(*pnode, GetLocalServices());
    {
        const std::lock_guard lock{m_nodes_mutex};
        // The list and the per-network count change under one lock, so a reader holding it sees
        // them agree. Only manual and full outbound connections are counted.
        m_nodes.push_back(pnode);
        if (pnode->IsManualOrFullOutboundConn()) ++m_network_conn_counts[pnode->m_addr.GetNetwork()];
    }
    return true;
}

// Opens a connection of a requested type within the normal limits. True means that a slot was free
// and an attempt was made, not that the peer was reached: the result of the attempt is ignored.
bool CConnman::AddConnection(const std::string& address, ConnectionType conn_type, bool use_v2transport)
{
    // Left empty for address fetches and feelers, which have no limit of their own here and need
    // only a free outbound slot.
    std::optional<int> max_connections;
    switch (conn_type) {
    case ConnectionType::INBOUND:
    case ConnectionType::MANUAL:
    case ConnectionType::PRIVATE_BROADCAST:
        return false;
    case ConnectionType::OUTBOUND_FULL_RELAY:
        max_connections = m_max_full_relay;
        break;
    case ConnectionType::BLOCK_RELAY:
        max_connections = m_max_block_relay;
        break;
    case ConnectionType::ADDR_FETCH:
    case ConnectionType::FEELER:
        break;
    }

    if (max_connections) {
        const std::lock_guard lock{m_nodes_mutex};
        // With a limit of 8, a count of 7 passes and a count of 8 is refused.
        const auto count{std::count_if(m_nodes.begin(), m_nodes.end(), [&](const CNode* pnode) { return pnode->m_conn_type == conn_type; })};
        if (count >= *max_connections) return false;
    }

    if (!m_outbound_slots) return false;
    // Does not wait for a slot: if all are taken, the request is refused at once.
    SemaphoreGrant grant{*m_outbound_slots, /*try_acquire=*/true};
    if (!grant) return false;

    OpenNetworkConnection(CAddress{}, /*count_failure=*/false, std::move(grant), address.c_str(), conn_type, use_v2transport);
    return true;
}

// Only queues the name, so callers never wait for a connection. ProcessAddrFetch takes entries
// from the other end, oldest first.
void CConnman::AddAddrFetch(const std::string& dest)
{
    const std::lock_guard lock{m_addr_fetch_mutex};
    m_addr_fetch_queue.push_back(dest);
}

// Handles at most one queued name per call. The name is copied out under the lock, which is
// released before the connection is attempted.
void CConnman::ProcessAddrFetch()
{
    std::string dest;
    {
        const std::lock_guard lock{m_addr_fetch_mutex};
        if (m_addr_fetch_queue.empty()) return;
        dest = m_addr_fetch_queue.front();
        m_addr_fetch_queue.pop_front();
    }
    // The v2 transport is tried whenever we offer it ourselves, as nothing is known yet about what
    // this peer supports.
    const bool use_v2transport{(m_local_services.load() & NODE_P2P_V2) != 0};
    if (!m_outbound_slots) return;
    SemaphoreGrant grant{*m_outbound_slots, /*try_acquire=*/true};
    if (grant) {
        OpenNetworkConnection(CAddress{}, /*count_failure=*/false, std::move(grant), dest.c_str(), ConnectionType::ADDR_FETCH,
                              use_v2transport);
    }
}

// Works through the queue until it is empty, including entries added meanwhile. Each entry is
// moved out under the lock and dialled without it, so other threads can go on queueing. An empty
// destination becomes null, which selects dialling by address.
void CConnman::PerformReconnections()
{
    while (true) {
        // Declared inside the loop, so that whatever an entry still holds is released before the
        // next one is taken.
        ReconnectionInfo item;
        {
            const std::lock_guard lock{m_reconnect_mutex};
            if (m_reconnect_queue.empty()) return;
            item = std::move(m_reconnect_queue.front());
            m_reconnect_queue.pop_front();
        }
        // A failed attempt leaves the grant in item, which releases it here.
        OpenNetworkConnection(item.addr_connect, /*count_failure=*/false, std::move(item.grant),
                              item.destination.empty() ? nullptr : item.destination.c_str(), item.conn_type,
                              item.use_v2transport, item.proxy_override);
    }
}

// I2P addresses get port 0, since the SAM version spoken to the bridge has no ports. Onion
// addresses, numeric addresses and ordinary host names get the chain's default port.
uint16_t CConnman::GetDefaultPort(const std::string& host) const
{
    CNetAddr addr;
    return addr.SetSpecial(host) && addr.IsI2P() ? 0 : m_chain_params.defaultPort;
}

// Addresses in the same network group give the same value, so peers can be compared by group
// without storing the group itself.
uint64_t CConnman::KeyedNetGroupOf(const CNetAddr& address) const
{
    const std::vector<unsigned char> group{m_netgroupman.GetGroup(address)};
    return GetDeterministicRandomizer(HASHER_ID_NET_GROUP).Write(group).Finalize();
}

// Adds to the flags passed in and grants the rights of every matching range, not just the first: a
// peer matching one range with Relay and another with NoBan gets both. Without an address no range
// matches, but an Implicit flag that was already present is still expanded.
void CConnman::ApplyWhitelistPermissions(NetPermissionFlags& flags, const std::optional<CNetAddr>& addr,
                                         const std::vector<WhitelistPermissions>& ranges) const
{
    for (const WhitelistPermissions& entry : ranges) {
        if (addr && entry.subnet.Match(*addr)) flags = flags | entry.flags;
    }
    // Done after the loop, so that Implicit is resolved whether it came from the caller or from a
    // range. The marker is replaced by concrete rights: Mempool and NoBan in every case, Relay and
    // ForceRelay only if the settings say so.
    if (HasPermission(flags, NetPermissionFlags::Implicit)) {
        flags = WithoutFlag(flags, NetPermissionFlags::Implicit);
        if (m_whitelist_forcerelay) flags = flags | NetPermissionFlags::ForceRelay;
        if (m_whitelist_relay) flags = flags | NetPermissionFlags::Relay;
        flags = flags | NetPermissionFlags::Mempool | NetPermissionFlags::NoBan;
    }
}
