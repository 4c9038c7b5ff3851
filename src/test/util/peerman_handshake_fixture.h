// The fixture of the dispatcher and handshake tests: a peer manager whose nodes receive v1 frames
// as the socket handler would hand them over, are driven through ProcessMessages, and whose
// answers are read back from the loopback peer exactly as far as the node sent them. The node
// clock is frozen. Test-only; one thread.
#ifndef ZELTAR_TEST_UTIL_PEERMAN_HANDSHAKE_FIXTURE_H
#define ZELTAR_TEST_UTIL_PEERMAN_HANDSHAKE_FIXTURE_H

#include <net_processing_impl.h>
#include <netaddress.h>
#include <protocol.h>
#include <streams.h>
#include <test/util/connman_fixture.h>
#include <test/util/header_chain.h>
#include <test/util/mock_time.h>
#include <test/util/peerman_fixture.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

/** The fields of a peer's "version"; the defaults make a modern full node relaying transactions. */
struct VersionFields {
    int32_t version{PROTOCOL_VERSION};
    uint64_t services{NODE_NETWORK | NODE_WITNESS};
    int64_t time{1'700'000'000};
    CService addr_me{};
    uint64_t nonce{0x1234'5678'9abc'def0};
    std::string user_agent{"/peer:1.0/"};
    int32_t start_height{7};
    bool relay{true};
};

/** Bytes of a "version" up to and including the receiver port: the shortest valid payload. */
inline constexpr size_t VERSION_REQUIRED_BYTES{4 + 8 + 8 + 8 + 16 + 2};

/** The serialised "version", cut to `size` bytes when that is smaller. */
inline std::vector<unsigned char> VersionPayload(const VersionFields& fields, size_t size = SIZE_MAX)
{
    static constexpr CNetAddr::SerParams V1{CNetAddr::Encoding::V1};
    std::vector<unsigned char> bytes;
    ByteVectorWriter{bytes, 0, fields.version, fields.services, fields.time, uint64_t{0}, V1(fields.addr_me), uint64_t{0}, V1(CService{}),
                     fields.nonce, fields.user_agent, fields.start_height, fields.relay};
    if (size < bytes.size()) bytes.resize(size);
    return bytes;
}

template <typename... Args>
inline std::vector<unsigned char> Payload(const Args&... args)
{
    std::vector<unsigned char> bytes;
    ByteVectorWriter{bytes, 0, args...};
    return bytes;
}

class PeerManagerHandshakeTest : public PeerManagerTest
{
protected:
    static constexpr std::chrono::seconds NOW{1'700'000'000};

    Peer& PeerOf(const CNode* node) { return *peerman().GetPeerRef(node->GetId()); }

    /** A fresh manager with these options; the chain is rebuilt on the real clock, which it is stamped with. */
    void ResetWith(const PeerManagerOptions& opts)
    {
        m_time.Set(std::chrono::seconds{0});
        Reset(opts);
        m_time.Set(NOW);
    }

    /** A connection known to the peer manager, the loopback peer's end remembered. */
    CNode* Open(ConnectionType type, const std::string& ip, NetPermissionFlags permissions = NetPermissionFlags::None,
                uint64_t local_nonce = 0)
    {
        CNode* node{AddNode(type, CAddress{LookupNumeric(ip, 8333), NODE_NETWORK, 0}, permissions, local_nonce)};
        // Ids start again after a Reset: the bookkeeping of an earlier node of that id goes.
        m_peer_index[node->GetId()] = m_peer_socks.size() - 1;
        m_bytes_read[node->GetId()] = 0;
        peerman().InitializeNode(*node, TEST_LOCAL_SERVICES);
        // Outbound connections process nothing before our "version" has gone out.
        if (!node->IsInboundConn()) PeerOf(node).m_version_sent = true;
        return node;
    }

    /** Queues a message as the socket handler hands a complete one over. */
    void Deliver(CNode* node, const std::string& type, std::vector<unsigned char> payload = {})
    {
        bool complete{false};
        ASSERT_TRUE(node->ReceiveMsgBytes(V1Frame(type, std::move(payload)), complete));
        ASSERT_TRUE(complete);
        node->MarkReceivedMsgsForProcessing();
    }

    bool Process(CNode* node) { return peerman().ProcessMessages(node, m_interrupt); }

    /** Delivers one message and processes it; the result of that call. */
    bool Receive(CNode* node, const std::string& type, std::vector<unsigned char> payload = {})
    {
        Deliver(node, type, std::move(payload));
        return Process(node);
    }

    /** Version and verack of the peer; our answers are read away. */
    void Handshake(CNode* node, const VersionFields& fields = {})
    {
        Receive(node, "version", VersionPayload(fields));
        Receive(node, "verack");
        ASSERT_TRUE(node->m_handshake_done);
        Sent(node);
    }

    /** The messages the node sent to this peer since the last call, read as far as it sent. */
    std::vector<V1Message> Sent(const CNode* node)
    {
        uint64_t total;
        {
            const std::lock_guard lock{const_cast<CNode*>(node)->m_send_mutex};
            total = node->m_send_bytes_total;
        }
        uint64_t& read{m_bytes_read[node->GetId()]};
        const Sock& sock{*m_peer_socks.at(m_peer_index.at(node->GetId()))};
        std::vector<V1Message> messages;
        while (read < total) {
            const std::optional<V1Message> message{ReadMessage(sock)};
            if (!message) {
                ADD_FAILURE() << "a message the node counted as sent did not arrive";
                break;
            }
            read += 24 + message->payload.size();
            messages.push_back(*message);
        }
        return messages;
    }

    static std::vector<std::string> Types(const std::vector<V1Message>& messages)
    {
        std::vector<std::string> types;
        for (const V1Message& message : messages) types.push_back(message.type);
        return types;
    }

    size_t Queued(CNode* node)
    {
        size_t count{0};
        std::vector<std::pair<CNetMessage, bool>> taken;
        // PollMessage is the only window into the queue; what it hands out is put back in order.
        while (auto polled{node->PollMessage()}) {
            ++count;
            taken.push_back(std::move(*polled));
        }
        for (auto& [msg, more] : taken) node->m_recv_queue.push_back(std::move(msg));
        node->MarkReceivedMsgsForProcessing();
        return count;
    }

    MockTimeScope m_time{NOW};
    std::atomic<bool> m_interrupt{false};
    std::map<NodeId, size_t> m_peer_index;
    std::map<NodeId, uint64_t> m_bytes_read;
};

#endif // ZELTAR_TEST_UTIL_PEERMAN_HANDSHAKE_FIXTURE_H
