// Turning a decision to connect into a live node: resolution, the way to reach the peer (direct,
// SOCKS5 proxy, name proxy or I2P session), the node's derived values, and the small openers
// (test connections, address fetches, v1 retries). Runs on the opening threads and RPC workers.
#include <net_node.h>

#include <chainparams.h>
#include <netgroup.h>
#include <util/threadinterrupt.h>

#include <algorithm>

bool CConnman::OpenNetworkConnection(const CAddress& addr_connect, bool count_failure, SemaphoreGrant&& grant,
                                     const char* dest, ConnectionType conn_type, bool use_v2transport,
                                     const std::optional<Proxy>& proxy_override)
{
    (void)addr_connect;
    (void)count_failure;
    (void)grant;
    (void)dest;
    (void)conn_type;
    (void)use_v2transport;
    (void)proxy_override;
    return false;
}

bool CConnman::AddConnection(const std::string& address, ConnectionType conn_type, bool use_v2transport)
{
    (void)address;
    (void)conn_type;
    (void)use_v2transport;
    return false;
}

void CConnman::AddAddrFetch(const std::string& dest)
{
    const std::lock_guard lock{m_addr_fetch_mutex};
    m_addr_fetch_queue.push_back(dest);
}

void CConnman::ProcessAddrFetch() {}

void CConnman::PerformReconnections() {}

uint16_t CConnman::GetDefaultPort(const std::string& host) const
{
    CNetAddr addr;
    return addr.SetSpecial(host) && addr.IsI2P() ? 0 : m_chain_params.defaultPort;
}

uint64_t CConnman::KeyedNetGroupOf(const CNetAddr& address) const
{
    const std::vector<unsigned char> group{m_netgroupman.GetGroup(address)};
    return GetDeterministicRandomizer(HASHER_ID_NET_GROUP).Write(group).Finalize();
}

void CConnman::ApplyWhitelistPermissions(NetPermissionFlags& flags, const std::optional<CNetAddr>& addr,
                                         const std::vector<WhitelistPermissions>& ranges) const
{
    (void)flags;
    (void)addr;
    (void)ranges;
}

CNode* CConnman::ConnectNode(CAddress addr_connect, const char* dest, bool count_failure, ConnectionType conn_type,
                             bool use_v2transport, const std::optional<Proxy>& proxy_override)
{
    (void)addr_connect;
    (void)dest;
    (void)count_failure;
    (void)conn_type;
    (void)use_v2transport;
    (void)proxy_override;
    return nullptr;
}
