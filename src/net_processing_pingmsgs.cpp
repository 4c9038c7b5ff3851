// Keep-alive: answering pings and timing the answers to ours. On a private-broadcast connection the
// answer to our ping also shows that the peer has taken our transaction.
#include <net_processing_impl.h>

#include <logging.h>

#include <string_view>

void PeerManagerImpl::HandlePing(CNode& node, Peer&, const ReceivedMessage& msg)
{
    // Older peers send pings without a nonce and expect no answer.
    if (node.m_common_version <= BIP0031_VERSION) return;
    uint64_t nonce{0};
    msg.m_payload >> nonce;
    MakeAndPushMessage(node, "pong", nonce);
}

void PeerManagerImpl::HandlePong(CNode& node, Peer& peer, const ReceivedMessage& msg)
{
    const size_t available{msg.m_payload.size()};
    const uint64_t expected{peer.m_ping_nonce};
    uint64_t nonce{0};
    std::string_view problem;
    bool finished{false};
    if (available < sizeof(nonce)) {
        problem = "Short payload";
        finished = true;
    } else {
        msg.m_payload >> nonce;
        if (expected == 0) {
            problem = "Unsolicited pong without ping";
        } else if (nonce == expected) {
            finished = true;
            const std::chrono::microseconds ping_time{msg.m_time - peer.m_ping_sent_time.load()};
            if (ping_time < std::chrono::microseconds{0}) {
                // The clock went back between our ping and this answer.
                problem = "Timing mishap";
            } else {
                node.PongReceived(ping_time);
                if (node.m_conn_type == ConnectionType::PRIVATE_BROADCAST) {
                    m_private_broadcast.NodeConfirmedReception(node.GetId());
                    LogDebug(KXLog::PRIVATEBROADCAST, "Got a PONG (the transaction will probably reach the network), marking for disconnect, %s",
                             node.LogPeer());
                    node.m_disconnect_requested = true;
                }
            }
        } else if (nonce == 0) {
            // A peer answering nonce zero has cancelled the ping on its side.
            problem = "Nonce zero";
            finished = true;
        } else {
            problem = "Nonce mismatch";
        }
    }
    if (!problem.empty()) {
        LogDebug(KXLog::NET, "pong peer=%d: %s, %x expected, %x received, %u bytes\n", node.GetId(), problem, expected, nonce, available);
    }
    if (finished) peer.m_ping_nonce = 0;
}
