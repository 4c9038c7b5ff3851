// The "version" message that opens the protocol handshake: the only place this node writes one.
// Private-broadcast connections present a fixed anonymous identity, so nothing in their handshake
// links the transaction they carry to this node.
#include <net_processing_impl.h>

#include <logging.h>
#include <netbase.h>
#include <tinyformat.h>
#include <util/time.h>

void PeerManagerImpl::PushNodeVersion(CNode& pnode, const Peer& peer)
{
    static constexpr CNetAddr::SerParams V1_ADDRESS{CNetAddr::Encoding::V1};
    uint64_t my_services{NODE_NONE};
    int64_t my_time{0};
    uint64_t your_services{NODE_NONE};
    CService your_addr;
    std::string my_user_agent{PRIVATE_BROADCAST_USER_AGENT};
    int my_height{0};
    bool my_tx_relay{false};
    if (pnode.m_conn_type != ConnectionType::PRIVATE_BROADCAST) {
        const CAddress& addr{pnode.m_addr};
        my_services = peer.m_local_services;
        my_time = GetTimeSeconds();
        your_services = addr.nServices;
        // Only the legacy 16-byte form can carry the address, and telling a peer behind our proxy
        // the proxy's address would reveal that we use one.
        if (addr.IsRoutable() && !IsProxy(addr) && addr.IsAddrV1Compatible()) your_addr = addr;
        my_user_agent = m_opts.user_agent;
        my_height = m_best_height;
        my_tx_relay = !RejectIncomingTxs(pnode);
    }
    MakeAndPushMessage(pnode, "version", PROTOCOL_VERSION, my_services, my_time, your_services, V1_ADDRESS(your_addr), my_services,
                       V1_ADDRESS(CService{}), pnode.GetLocalNonce(), my_user_agent, my_height, my_tx_relay);
    LogDebug(KXLog::NET, "send version message: version=%d, blocks=%d%s, txrelay=%d, peer=%d\n", PROTOCOL_VERSION, my_height,
             g_log_ip_addresses ? tinyformat::FormatToString(", them=%s", your_addr.ToStringAddrPort()) : std::string{},
             int{my_tx_relay}, pnode.GetId());
}
