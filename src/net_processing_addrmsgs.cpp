// Addresses peers give us ("addr", "addrv2") and ask us for ("getaddr"). The handlers only parse
// and route: rate limiting, storage and relay are ProcessAddrs', the send queue is QueueAddress'.
#include <net_processing_impl.h>

#include <logging.h>
#include <node/connection_types.h>
#include <protocol.h>

#include <utility>
#include <vector>

namespace {

/** One answer to "getaddr": at most this many addresses, and at most this share of the address manager. */
constexpr size_t MAX_GETADDR_ANSWER{1000};
constexpr size_t MAX_GETADDR_ANSWER_PERCENT{23};

} // namespace

void PeerManagerImpl::HandleAddr(CNode& node, Peer& peer, const ReceivedMessage& msg)
{
    std::vector<CAddress> addrs;
    msg.m_payload >> (msg.m_type == NetMsgType::ADDRV2 ? CAddress::V2_NETWORK : CAddress::V1_NETWORK)(addrs);
    ProcessAddrs(msg.m_type, node, peer, std::move(addrs), msg.m_interrupt);
}

void PeerManagerImpl::HandleGetAddr(CNode& node, Peer& peer, const ReceivedMessage&)
{
    // Answering outbound peers would let them learn which addresses we chose to connect to.
    if (!node.IsInboundConn()) {
        LogDebug(KXLog::NET, "Ignoring \"getaddr\" from %s connection. peer=%d\n", ConnectionTypeName(node.m_conn_type), node.GetId());
        return;
    }
    SetupAddressRelay(peer);
    // One answer per connection: repeated asking must not sample the address manager anew.
    if (peer.m_getaddr_received) {
        LogDebug(KXLog::NET, "Ignoring repeated \"getaddr\". peer=%d\n", node.GetId());
        return;
    }
    peer.m_getaddr_received = true;
    peer.m_addr_send_queue.clear();
    // Without the addr permission the answer comes from the cache, so that asking over many
    // connections does not reveal the whole address manager.
    const std::vector<CAddress> addrs{node.HasPermission(NetPermissionFlags::Addr)
                                          ? m_connman.GetAddresses(MAX_GETADDR_ANSWER, MAX_GETADDR_ANSWER_PERCENT, std::nullopt)
                                          : m_connman.GetAddressesCached(node, MAX_GETADDR_ANSWER, MAX_GETADDR_ANSWER_PERCENT)};
    for (const CAddress& addr : addrs) QueueAddress(peer, addr);
}
