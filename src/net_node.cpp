// The connection record's own operations: its transport, reference count and names, the closing
// of its socket, the bytes received turned into messages for the handler and its statistics.
#include <net_node.h>

#include <crypto/hex_base.h>
#include <i2p.h>
#include <logging.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/sock.h>
#include <util/time.h>

#include <chrono>

namespace {
// Holds one peer's connection state and carries its incoming bytes to the message handler.
// ReceiveMsgBytes feeds them to the transport chosen here and collects finished messages in
// m_recv_queue; MarkReceivedMsgsForProcessing moves that batch to the locked m_process_queue, from
// which PollMessage takes one message at a time. The byte count kept beside the second queue sets
// m_pause_recv from both sides. Separate mutexes guard the socket, the receive side and the
// process queue, and CopyStats takes the locks it needs one after another.
std::unique_ptr<Transport> MakeTransport(NodeId id, bool use_v2transport, bool inbound)
{
    if (use_v2transport) return std::make_unique<V2Transport>(id, /*initiating=*/!inbound);
    return std::make_unique<V1Transport>(id);
}
} // namespace

// Members are initialised in the order of their declaration, not of this list. m_addr_name may
// read m_addr because m_addr is declared first, while m_transport comes before m_id and so must
// use idIn. m_dest keeps the name as passed, empty if there was none, whereas m_addr_name falls
// back to the numeric address.
CNode::CNode(NodeId idIn, std::shared_ptr<Sock> sock, const CAddress& addr_in, uint64_t keyed_net_group_in,
             uint64_t local_nonce_in, const CService& addr_bind_in, const std::string& addr_name_in,
             ConnectionType conn_type_in, bool inbound_onion, uint64_t network_key, CNodeOptions&& node_opts)
    : m_transport{MakeTransport(idIn, node_opts.use_v2transport, conn_type_in == ConnectionType::INBOUND)},
      m_permission_flags{node_opts.permission_flags},
      m_sock{std::move(sock)},
      m_connected_time{std::chrono::duration_cast<std::chrono::seconds>(NodeClock::now().time_since_epoch())},
      m_addr{addr_in},
      m_addr_bind{addr_bind_in},
      m_addr_name{addr_name_in.empty() ? m_addr.ToStringAddrPort() : addr_name_in},
      m_dest{addr_name_in},
      m_inbound_onion{inbound_onion},
      m_prefer_evict{node_opts.prefer_evict},
      m_keyed_net_group{keyed_net_group_in},
      m_network_key{network_key},
      m_conn_type{conn_type_in},
      m_proxy_override{node_opts.proxy_override},
      m_id{idIn},
      m_local_nonce{local_nonce_in},
      m_recv_flood_size{node_opts.recv_flood_size},
      m_i2p_sam_session{std::move(node_opts.i2p_sam_session)}
{
    if (inbound_onion) Assert(conn_type_in == ConnectionType::INBOUND);

    // Filling in all keys here means ReceiveMsgBytes never inserts one: an unknown type name sent
    // by a peer is counted under the catch-all entry and cannot grow the map.
    for (const char* msg : ALL_MESSAGE_TYPES) mapRecvBytesPerMsgType[msg] = 0;
    mapRecvBytesPerMsgType[OTHER_MESSAGE_TYPE] = 0;

    if (g_log_ip_addresses) {
        LogDebug(KXLog::NET, "Added connection to %s peer=%d\n", m_addr_name, m_id);
    } else {
        LogDebug(KXLog::NET, "Added connection peer=%d\n", m_id);
    }
}

CNode::~CNode() = default;

int CNode::GetRefCount() const
{
    // Loaded once, so the value checked is also the value returned.
    const int count{nRefCount.load()};
    AssertOrFail(count >= 0, std::source_location::current(), "nRefCount >= 0");
    return count;
}

Network CNode::ConnectedThroughNetwork() const
{
    // Inbound onion connections are handed over by the local Tor process, so the network of m_addr
    // would not show how the peer reached us.
    return m_inbound_onion ? NET_ONION : m_addr.GetNetClass();
}

std::string CNode::LogPeer() const
{
    std::string text{tinyformat::FormatToString("peer=%d", m_id)};
    if (g_log_ip_addresses) text = tinyformat::FormatToString("%s, peeraddr=%s", text, m_addr.ToStringAddrPort());
    return text;
}

std::string CNode::DisconnectMsg() const
{
    return tinyformat::FormatToString("disconnecting %s", LogPeer());
}

CService CNode::GetAddrLocal() const
{
    const std::lock_guard lock{m_addr_local_mutex};
    return m_addr_local;
}

void CNode::SetAddrLocal(const CService& addrLocalIn)
{
    const std::lock_guard lock{m_addr_local_mutex};
    if (!m_addr_local.IsValid()) m_addr_local = addrLocalIn;
}

void CNode::CloseSocketDisconnect()
{
    // Set before the lock is taken, so other threads can see the request even while the socket is
    // in use. A second call finds m_sock empty and skips it. The reset gives up only this
    // reference: a thread holding its own copy of the pointer keeps the socket object alive until
    // it lets go.
    m_disconnect_requested = true;
    const std::lock_guard lock{m_sock_mutex};
    if (m_sock) {
        LogDebug(KXLog::NET, "Resetting socket for %s\n", LogPeer());
        m_sock.reset();
    }
    m_i2p_sam_session.reset();
}

bool CNode::ReceiveMsgBytes(std::span<const uint8_t> msg_bytes, bool& complete)
{
    complete = false;
    const auto now{std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch())};
    const std::lock_guard lock{m_recv_mutex};
    m_last_recv = std::chrono::duration_cast<std::chrono::seconds>(now);
    m_recv_bytes_total += msg_bytes.size();
    while (!msg_bytes.empty()) {
        // ReceivedBytes shortens the span by what it used, so one read may finish several messages
        // or only part of one. On failure, messages finished earlier in this call stay queued and
        // complete may already be true, so the caller must check the return value first.
        if (!m_transport->ReceivedBytes(msg_bytes)) return false;
        if (!m_transport->ReceivedMessageComplete()) continue;

        bool reject_message{false};
        CNetMessage msg{m_transport->GetReceivedMessage(now, reject_message)};
        // A rejected message is counted and dropped, but the connection goes on and complete is
        // not set for it.
        if (reject_message) {
            mapRecvBytesPerMsgType.at(OTHER_MESSAGE_TYPE) += msg.m_raw_message_size;
            continue;
        }
        auto it{mapRecvBytesPerMsgType.find(msg.m_type)};
        if (it == mapRecvBytesPerMsgType.end()) it = mapRecvBytesPerMsgType.find(OTHER_MESSAGE_TYPE);
        // The type and size must be read before the message is moved into the queue.
        it->second += msg.m_raw_message_size;
        m_recv_queue.push_back(std::move(msg));
        complete = true;
    }
    return true;
}

void CNode::MarkReceivedMsgsForProcessing()
{
    // Summed before the lock, since only the socket thread touches m_recv_queue, and before the
    // splice, which leaves that queue empty.
    size_t size_added{0};
    for (const CNetMessage& msg : m_recv_queue) size_added += msg.GetMemoryUsage();

    const std::lock_guard lock{m_process_queue_mutex};
    m_process_queue.splice(m_process_queue.end(), m_recv_queue);
    m_process_queue_size += size_added;
    // Pausing needs more than the limit: with a limit of 5000, a queue of 5000 bytes still reads
    // on and one of 5001 pauses.
    m_pause_recv = m_process_queue_size > m_recv_flood_size;
}

std::optional<std::pair<CNetMessage, bool>> CNode::PollMessage()
{
    const std::lock_guard lock{m_process_queue_mutex};
    if (m_process_queue.empty()) return std::nullopt;

    std::list<CNetMessage> msgs;
    // Moving the list node itself takes the message out without copying it.
    msgs.splice(msgs.begin(), m_process_queue, m_process_queue.begin());
    // Must come before the move below and must subtract the same figure that was added on queuing,
    // or the total would drift.
    m_process_queue_size -= msgs.front().GetMemoryUsage();
    m_pause_recv = m_process_queue_size > m_recv_flood_size;
    return std::make_pair(std::move(msgs.front()), !m_process_queue.empty());
}

void CNode::CopyStats(CNodeStats& stats)
{
    // The figures are not one snapshot: atomics and locked groups are read one after another and
    // may change in between. m_mapped_as is not filled in here.
    stats.nodeid = GetId();
    stats.m_addr = m_addr;
    stats.m_addr_bind = m_addr_bind;
    stats.m_network = ConnectedThroughNetwork();
    stats.m_last_send = m_last_send;
    stats.m_last_recv = m_last_recv;
    stats.m_last_tx_time = m_last_tx_time;
    stats.m_last_block_time = m_last_block_time;
    stats.m_connected_time = m_connected_time;
    stats.m_addr_name = m_addr_name;
    stats.m_version = m_version;
    {
        const std::lock_guard lock{m_user_agent_mutex};
        stats.m_clean_user_agent = m_clean_user_agent;
    }
    stats.m_compact_hb_to = m_compact_hb_to;
    stats.m_compact_hb_from = m_compact_hb_from;
    {
        const std::lock_guard lock{m_send_mutex};
        stats.mapSendBytesPerMsgType = mapSendBytesPerMsgType;
        stats.m_send_bytes_total = m_send_bytes_total;
    }
    {
        const std::lock_guard lock{m_recv_mutex};
        stats.mapRecvBytesPerMsgType = mapRecvBytesPerMsgType;
        stats.m_recv_bytes_total = m_recv_bytes_total;
        const TransportInfo info{m_transport->GetInfo()};
        stats.m_transport_type = info.transport_type;
        // Left unset when the transport has no session id.
        if (info.session_id) stats.m_session_id = HexEncode(*info.session_id);
    }
    stats.m_permission_flags = m_permission_flags;
    stats.m_last_ping_time = m_last_ping_time;
    stats.m_min_ping_time = m_min_ping_time;
    const CService addr_local{GetAddrLocal()};
    stats.m_addr_local = addr_local.IsValid() ? addr_local.ToStringAddrPort() : "";
    stats.m_conn_type = m_conn_type;
    stats.m_inbound = IsInboundConn();
}
