// The "net" thread, the only reader of peer sockets: each pass drops marked nodes, waits once
// for readiness on every socket, sends and receives for the ready ones, applies the inactivity
// timeouts and serves the listening sockets. Also PushMessage, the send path of every other
// thread. On the send path a node's m_send_mutex is taken before its m_sock_mutex.
#include <net_node.h>

#include <logging.h>
#include <net_capture.h>
#include <protocol.h>
#include <util/check.h>
#include <util/sock.h>
#include <util/threadinterrupt.h>
#include <util/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <list>

namespace {
// Upper bound on one wait, and so roughly on how long an idle pass delays noticing a new node, a
// disconnect mark or a changed pause flag.
constexpr std::chrono::milliseconds SELECT_TIMEOUT{50};
constexpr size_t RECV_CHUNK_SIZE{65'536};
// 1,200 seconds without a successful send, or without a receive, ends a connection.
constexpr std::chrono::seconds TIMEOUT_INTERVAL{20 * 60};

/** The only types a private-broadcast connection carries: its whole purpose is one transaction. */
constexpr std::array<std::string_view, 5> PRIVATE_BROADCAST_TYPES{
    NetMsgType::VERSION, NetMsgType::VERACK, NetMsgType::PING, NetMsgType::INV, NetMsgType::TX};

/** Errors that only end this attempt; the connection itself is fine. */
bool IsTransientSocketError(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK || err == EMSGSIZE || err == EINTR || err == EINPROGRESS;
}

std::chrono::microseconds NowMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch());
}
} // namespace

// Removal comes first in each pass, so a node marked during one pass is taken out at the start of
// the next. Once interrupted, the loop leaves the remaining nodes for StopNodes to close.
void CConnman::RunSocketHandler()
{
    while (!m_network_interrupt->Interrupted()) {
        DisconnectNodes();
        NotifyNumConnectionsChanged();
        ServiceSockets();
    }
}

// Removal has two stages. Marked nodes first leave m_nodes and lose their socket; they are deleted
// later, when no thread holds a reference. New snapshots are taken from m_nodes, so a removed
// node's count can then only fall.
void CConnman::DisconnectNodes()
{
    std::list<ReconnectionInfo> reconnections;
    {
        const std::lock_guard lock{m_nodes_mutex};
        // Read once, so that marking nodes and deciding on a v1 retry below use the same answer
        // even if the setting changes meanwhile.
        const bool network_active{m_network_active};
        if (!network_active) {
            for (CNode* pnode : m_nodes) {
                if (pnode->m_disconnect_requested) continue;
                LogDebug(KXLog::NET, "Network not active, %s\n", pnode->DisconnectMsg());
                pnode->m_disconnect_requested = true;
            }
        }

        // The loop erases from m_nodes, which would invalidate iterators over it, so it walks a
        // copy.
        const std::vector<CNode*> nodes_copy{m_nodes};
        for (CNode* pnode : nodes_copy) {
            if (!pnode->m_disconnect_requested) continue;
            m_nodes.erase(std::remove(m_nodes.begin(), m_nodes.end(), pnode), m_nodes.end());
            if (network_active && pnode->m_transport->ShouldReconnectV1()) {
                // The outbound grant moves into the retry entry, so the slot stays reserved for
                // the new attempt. The Release below then has nothing to give back; without a
                // retry it frees the slot.
                reconnections.push_back(ReconnectionInfo{pnode->m_addr, std::move(pnode->m_outbound_grant), pnode->m_dest,
                                                         pnode->m_conn_type, /*use_v2transport=*/false,
                                                         pnode->m_proxy_override});
                LogDebug(KXLog::NET, "retrying with v1 transport protocol for peer=%d\n", pnode->GetId());
            }
            pnode->m_outbound_grant.Release();
            pnode->CloseSocketDisconnect();
            // Just the first two types are counted per network. A new connection type must be
            // added to one of the groups or it reaches the failing default, and the group must
            // agree with where the count is raised.
            switch (pnode->m_conn_type) {
            case ConnectionType::OUTBOUND_FULL_RELAY:
            case ConnectionType::MANUAL:
                --m_network_conn_counts[pnode->m_addr.GetNetwork()];
                break;
            case ConnectionType::INBOUND:
            case ConnectionType::FEELER:
            case ConnectionType::BLOCK_RELAY:
            case ConnectionType::ADDR_FETCH:
            case ConnectionType::PRIVATE_BROADCAST:
                break;
            default:
                AssertOrFail(false, std::source_location::current(), "connection type");
            }
            // Gives up the reference held on behalf of m_nodes. The node goes to the waiting list
            // because snapshots may still hold others.
            pnode->Release();
            m_nodes_disconnected.push_back(pnode);
        }
    }

    // Other threads may still hold a reference taken from a snapshot: such a node waits here.
    const std::list<CNode*> disconnected_copy{m_nodes_disconnected};
    for (CNode* pnode : disconnected_copy) {
        if (pnode->GetRefCount() > 0) continue;
        m_nodes_disconnected.remove(pnode);
        DeleteNode(pnode);
    }

    // Retries are gathered in a local list and spliced in here, so m_reconnect_mutex is never
    // taken while this method holds m_nodes_mutex.
    if (!reconnections.empty()) {
        const std::lock_guard lock{m_reconnect_mutex};
        m_reconnect_queue.splice(m_reconnect_queue.end(), reconnections);
    }
}

void CConnman::ServiceSockets()
{
    std::vector<CNode*> snapshot;
    {
        const std::lock_guard lock{m_nodes_mutex};
        snapshot = m_nodes;
        // References are taken under the same lock as the copy. Otherwise a node could be removed
        // and deleted between the two steps.
        for (CNode* pnode : snapshot) pnode->AddRef();
    }

    Sock::EventsPerSock events{CollectWaitEvents(snapshot)};
    // One call waits on the whole set; the first socket merely provides the method. With no
    // sockets, or after a failed wait, the sleep keeps the loop from spinning, and an interrupt
    // ends it early. The steps below still run, so inactivity timeouts apply even then.
    if (events.empty() || !events.begin()->first->WaitMany(SELECT_TIMEOUT, events)) {
        m_network_interrupt->SleepFor(SELECT_TIMEOUT);
    }

    SocketHandlerConnected(snapshot, events);
    // Runs even when the handler returned early on an interrupt, so each AddRef above is matched.
    for (CNode* pnode : snapshot) pnode->Release();

    ServiceListenSockets(events);
}

// Builds the wait set from the listening sockets and each node's current needs. A node that is
// paused for receiving and has nothing to send is left out, so its socket cannot wake the thread;
// it gets no readiness flags this pass but is still checked for inactivity.
Sock::EventsPerSock CConnman::CollectWaitEvents(const std::vector<CNode*>& nodes)
{
    Sock::EventsPerSock events;
    events.reserve(m_listen_sockets.size() + nodes.size());
    for (const ListenSocket& listen_socket : m_listen_sockets) events.emplace(listen_socket.sock, Sock::Events{Sock::RECV});

    for (CNode* pnode : nodes) {
        const bool want_recv{!pnode->m_pause_recv};
        bool want_send;
        {
            // The send lock is released before the socket lock is taken below, so this method
            // never holds both.
            const std::lock_guard lock{pnode->m_send_mutex};
            const auto& [bytes, more, msg_type]{pnode->m_transport->GetBytesToSend(!pnode->m_send_queue.empty())};
            // Bytes may be pending in the transport, or it may have more to produce from the
            // queue. A queued message that the transport cannot take yet does not by itself
            // request a send, which would make every wait return at once.
            want_send = !bytes.empty() || more;
        }
        if (!want_recv && !want_send) continue;
        const Sock::Event requested{static_cast<Sock::Event>((want_send ? Sock::SEND : 0) | (want_recv ? Sock::RECV : 0))};
        const std::lock_guard lock{pnode->m_sock_mutex};
        if (pnode->m_sock) events.emplace(pnode->m_sock, Sock::Events{requested});
    }
    return events;
}

// Sends before it receives for each node, then applies the timeouts. All nodes share one receive
// buffer, so ReceiveMsgBytes must be done with the bytes before the next node is read.
void CConnman::SocketHandlerConnected(const std::vector<CNode*>& nodes, const Sock::EventsPerSock& events)
{
    const std::chrono::microseconds now{NowMicros()};
    std::vector<uint8_t> buffer(RECV_CHUNK_SIZE);

    for (CNode* pnode : nodes) {
        if (m_network_interrupt->Interrupted()) return;

        bool recv_ready{false};
        bool send_ready{false};
        bool error{false};
        {
            const std::lock_guard lock{pnode->m_sock_mutex};
            // Another thread may have closed the socket since the snapshot, so it is tested under
            // its mutex here and again before the read.
            if (!pnode->m_sock) continue;
            const auto it{events.find(pnode->m_sock)};
            if (it != events.end()) {
                recv_ready = it->second.occurred & Sock::RECV;
                send_ready = it->second.occurred & Sock::SEND;
                error = it->second.occurred & Sock::ERR;
            }
        }

        if (send_ready) {
            std::pair<size_t, bool> result;
            {
                const std::lock_guard lock{pnode->m_send_mutex};
                result = SocketSendData(*pnode);
            }
            const auto [bytes_sent, data_left]{result};
            // Reading is held back only if this send made progress. If nothing could be written,
            // reading goes on; otherwise two peers with full buffers could each wait for the other
            // to read.
            if (bytes_sent > 0) {
                CountBytesSent(bytes_sent);
                // A peer that does not take what we send does not get to send us more meanwhile.
                if (data_left) recv_ready = false;
            }
        }

        // An error flag also leads to a read, because the result of Recv tells a closed connection
        // from a failed one.
        if (recv_ready || error) {
            ssize_t n;
            int recv_error{0};
            {
                const std::lock_guard lock{pnode->m_sock_mutex};
                if (!pnode->m_sock) continue;
                n = pnode->m_sock->Recv(buffer.data(), buffer.size(), 0);
                // Saved before the mutex is released, since later calls may overwrite errno.
                if (n < 0) recv_error = errno;
            }
            if (n > 0) {
                bool complete{false};
                if (!pnode->ReceiveMsgBytes(std::span{buffer.data(), static_cast<size_t>(n)}, complete)) {
                    LogDebug(KXLog::NET, "receiving message bytes failed, %s\n", pnode->DisconnectMsg());
                    pnode->CloseSocketDisconnect();
                }
                // Bytes that failed to parse are counted too, as they did arrive.
                CountBytesReceived(static_cast<uint64_t>(n));
                // Messages are moved to the processing queue before the handler is woken, so it
                // finds them there. A read that completes no message wakes nobody.
                if (complete) {
                    pnode->MarkReceivedMsgsForProcessing();
                    NudgeMessageHandler();
                }
            } else if (n == 0) {
                if (!pnode->m_disconnect_requested) LogDebug(KXLog::NET, "socket closed, %s\n", pnode->DisconnectMsg());
                pnode->CloseSocketDisconnect();
            } else if (!IsTransientSocketError(recv_error)) {
                if (!pnode->m_disconnect_requested) {
                    LogDebug(KXLog::NET, "socket recv error, %s: %s\n", pnode->DisconnectMsg(), NetworkErrorString(recv_error));
                }
                pnode->CloseSocketDisconnect();
            }
        }

        // Just sets the mark; DisconnectNodes closes and removes the node in the next pass.
        if (InactivityCheck(*pnode, now)) pnode->m_disconnect_requested = true;
    }
}

void CConnman::ServiceListenSockets(const Sock::EventsPerSock& events)
{
    for (const ListenSocket& listen_socket : m_listen_sockets) {
        if (m_network_interrupt->Interrupted()) return;
        const auto it{events.find(listen_socket.sock)};
        // Accepts at most once per listening socket in a pass. Further waiting connections keep
        // the socket readable for the next one.
        if (it != events.end() && (it->second.occurred & Sock::RECV)) AcceptConnection(listen_socket);
    }
}

bool CConnman::InactivityChecksDue(const CNode& node, std::chrono::microseconds now) const
{
    // Saturating: a huge -peertimeout means a grace period that never ends, not an overflow.
    int64_t end_seconds;
    int64_t end_micros;
    if (__builtin_add_overflow(m_peer_timeout.count(), node.m_connected_time.count(), &end_seconds) ||
        __builtin_mul_overflow(end_seconds, int64_t{1'000'000}, &end_micros)) {
        return false;
    }
    // With a timeout of 60 seconds and a connection made at second 1,000, checks begin once now is
    // past second 1,060.
    return end_micros < now.count();
}

// Returns true when the node should be dropped and logs the reason, but changes nothing itself. No
// rule applies during the grace period after connecting; after it, traffic must have flowed both
// ways, neither direction may be silent too long, and the handshake must be finished.
bool CConnman::InactivityCheck(const CNode& node, std::chrono::microseconds now) const
{
    if (!InactivityChecksDue(node, now)) return false;

    const std::chrono::seconds last_send{node.m_last_send.load()};
    const std::chrono::seconds last_recv{node.m_last_recv.load()};
    // Zero means never, so this case comes before the interval tests, which would otherwise
    // measure from the epoch and log a meaningless duration.
    if (last_recv.count() == 0 || last_send.count() == 0) {
        std::string suffix;
        if (last_recv.count() == 0) suffix += ", never received from peer";
        if (last_send.count() == 0) suffix += ", never sent to peer";
        LogDebug(KXLog::NET, "socket no message in first %i seconds%s, %s\n", m_peer_timeout.count(), suffix, node.DisconnectMsg());
        return true;
    }
    // A last send at second 5,000 passes up to second 6,200 and fails after it.
    if (now > last_send + TIMEOUT_INTERVAL) {
        LogDebug(KXLog::NET, "socket sending timeout: %is, %s\n",
                 std::chrono::duration_cast<std::chrono::seconds>(now - last_send).count(), node.DisconnectMsg());
        return true;
    }
    if (now > last_recv + TIMEOUT_INTERVAL) {
        LogDebug(KXLog::NET, "socket receive timeout: %is, %s\n",
                 std::chrono::duration_cast<std::chrono::seconds>(now - last_recv).count(), node.DisconnectMsg());
        return true;
    }
    if (!node.m_handshake_done) {
        // The transport state alters just the log text; either way an unfinished handshake ends
        // the connection.
        if (node.m_transport->GetInfo().transport_type == TransportProtocolType::DETECTING) {
            LogDebug(KXLog::NET, "V2 handshake timeout, %s\n", node.DisconnectMsg());
        } else {
            LogDebug(KXLog::NET, "version handshake timeout, %s\n", node.DisconnectMsg());
        }
        return true;
    }
    return false;
}

// Feeds queued messages to the transport one at a time and writes its bytes until everything is
// out or the socket takes no more. The caller must hold m_send_mutex. Returns the bytes written
// and whether unsent bytes remain, and leaves the global byte count to the caller.
std::pair<size_t, bool> CConnman::SocketSendData(CNode& node) const
{
    auto it{node.m_send_queue.begin()};
    size_t sent{0};
    bool data_left{false};

    while (true) {
        if (it != node.m_send_queue.end()) {
            // Measured before the handover, because the transport may take the contents and change
            // the message's size.
            const size_t memusage{it->GetMemoryUsage()};
            // Refused while an earlier message is still going out or a v2 handshake is unfinished.
            if (node.m_transport->SetMessageToSend(*it)) {
                node.m_send_memusage -= memusage;
                ++it;
            }
        }
        // Telling the transport whether another message waits lets it report more data to come,
        // which becomes the MSG_MORE hint to the kernel below.
        const auto& [bytes, more, msg_type]{node.m_transport->GetBytesToSend(it != node.m_send_queue.end())};
        if (bytes.empty()) {
            // The queue may still hold messages here if the transport refuses them during a
            // handshake. Reporting nothing left keeps the caller reading, which the handshake
            // needs in order to advance.
            data_left = false;
            break;
        }
        ssize_t written;
        int send_error{0};
        {
            const std::lock_guard lock{node.m_sock_mutex};
            if (!node.m_sock) {
                data_left = true;
                break;
            }
            written = node.m_sock->Send(bytes.data(), bytes.size(), MSG_NOSIGNAL | (more ? MSG_MORE : 0));
            if (written < 0) send_error = errno;
        }
        if (written > 0) {
            // Taken before MarkBytesSent, which may change the buffer behind the view. If 60 of
            // 100 offered bytes are written, the transport keeps the other 40 and the loop stops.
            const size_t offered{bytes.size()};
            node.m_last_send = std::chrono::seconds{GetTimeSeconds()};
            node.m_send_bytes_total += static_cast<uint64_t>(written);
            // v2 handshake bytes carry no type: they count only in the totals.
            if (!msg_type.empty()) node.mapSendBytesPerMsgType[msg_type] += static_cast<uint64_t>(written);
            node.m_transport->MarkBytesSent(static_cast<size_t>(written));
            sent += static_cast<size_t>(written);
            if (static_cast<size_t>(written) < offered) {
                data_left = true;
                break;
            }
        } else {
            data_left = true;
            if (written < 0 && !IsTransientSocketError(send_error)) {
                LogDebug(KXLog::NET, "socket send error, %s: %s\n", node.DisconnectMsg(), NetworkErrorString(send_error));
                node.CloseSocketDisconnect();
            }
            break;
        }
    }

    // Counts both the queue and what the transport holds, since a message moves from one to the
    // other before it is sent.
    node.m_pause_send = node.m_send_memusage + node.m_transport->GetSendMemoryUsage() > m_send_buffer_limit;
    if (it == node.m_send_queue.end()) {
        AssertOrFail(node.m_send_memusage == 0, std::source_location::current(), "node.m_send_memusage == 0");
    }
    // Erases just the messages the transport accepted. They go in one step at the end, so the
    // iterator stays valid throughout the loop.
    node.m_send_queue.erase(node.m_send_queue.begin(), it);
    return {sent, data_left};
}

// Takes over the message and queues it, writing at once when possible. It may be called from
// several threads; m_send_mutex keeps their messages whole and in order. The caller is not told
// whether the message was sent, queued or dropped.
void CConnman::PushMessage(CNode* pnode, CSerializedNetMsg&& msg)
{
    if (pnode->m_conn_type == ConnectionType::PRIVATE_BROADCAST &&
        std::find(PRIVATE_BROADCAST_TYPES.begin(), PRIVATE_BROADCAST_TYPES.end(), msg.m_type) == PRIVATE_BROADCAST_TYPES.end()) {
        LogDebug(KXLog::PRIVATEBROADCAST, "Omitting send of message '%s', %s\n", msg.m_type, pnode->LogPeer());
        return;
    }
    // Sending a verack to an outbound onion peer shows that version messages crossed in both
    // directions, so the onion route works. The per-node flag limits this to once per connection.
    if (!pnode->m_onion_handshake_seen && !pnode->IsInboundConn() && pnode->m_addr.GetNetwork() == NET_ONION &&
        msg.m_type == NetMsgType::VERACK) {
        pnode->m_onion_handshake_seen = true;
        m_private_broadcast.m_onion_handshake_seen = true;
    }

    LogDebug(KXLog::NET, "sending %s (%d bytes) peer=%d\n", msg.m_type, msg.data.size(), pnode->GetId());
    // Must come before the message is moved into the queue, after which its data is no longer here
    // to capture.
    if (m_capture_enabled) g_capture_message(pnode->m_addr, msg.m_type, msg.data, /*is_incoming=*/false);

    size_t bytes_sent{0};
    {
        const std::lock_guard lock{pnode->m_send_mutex};
        const auto& [bytes, more, msg_type]{pnode->m_transport->GetBytesToSend(/*have_next_message=*/true)};
        // Judged before the push, which makes the queue non-empty. If earlier bytes or messages
        // are waiting, this one stays behind them for the net thread to send.
        const bool queue_was_empty{bytes.empty() && pnode->m_send_queue.empty()};
        const bool transport_ready{more};

        pnode->m_send_memusage += msg.GetMemoryUsage();
        // Cleared only by SocketSendData, once the queue has drained below the limit.
        if (pnode->m_send_memusage + pnode->m_transport->GetSendMemoryUsage() > m_send_buffer_limit) pnode->m_pause_send = true;
        pnode->m_send_queue.push_back(std::move(msg));

        // Optimistic send: nothing waits, so write now rather than up to a pass later.
        if (queue_was_empty && transport_ready) bytes_sent = SocketSendData(*pnode).first;
    }
    if (bytes_sent > 0) CountBytesSent(bytes_sent);
}
