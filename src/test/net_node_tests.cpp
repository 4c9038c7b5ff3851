/*
 * Follows a single CNode from construction to socket close. Raw bytes enter through
 * ReceiveMsgBytes and become messages in m_recv_queue. MarkReceivedMsgsForProcessing hands them
 * on, and PollMessage takes them out one by one. Input frames come from a real V1Transport, so
 * sender and receiver are tested against each other. The nodes of a test share one end of a
 * loopback TCP pair, and the log texts depend on g_log_ip_addresses, which is switched off after a
 * test.
 */
#include <net_node.h>

#include <chainparams.h>
#include <logging.h>
#include <netbase.h>
#include <test/util/log_capture.h>
#include <test/util/tcp_pair.h>
#include <test/util/transport_pump.h>
#include <util/chaintype.h>
#include <util/sock.h>

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

class NodeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SelectChainParams(ChainType::REGTEST);
        auto [ours, theirs]{LoopbackTcpPair()};
        m_sock = std::move(ours);
        m_peer = std::move(theirs);
    }
    void TearDown() override { g_log_ip_addresses = false; }

    std::unique_ptr<CNode> MakeNode(NodeId id, ConnectionType type, const std::string& name = "", CNodeOptions opts = {},
                                    bool inbound_onion = false)
    {
        return std::make_unique<CNode>(id, m_sock, CAddress{LookupNumeric("127.0.0.1", 8333), NODE_NETWORK, 0}, 7, 11,
                                       LookupNumeric("127.0.0.1", 18444), name, type, inbound_onion, 13, std::move(opts));
    }

    /** A v1 frame as a well-behaved peer writes it. */
    static std::vector<uint8_t> Frame(const std::string& type, std::vector<uint8_t> payload)
    {
        V1Transport sender{0};
        return SendMessage(sender, type, std::move(payload));
    }

    // Shared with the nodes, so the use count shows whether a node has let go of it. m_peer keeps
    // the far end open.
    std::shared_ptr<Sock> m_sock;
    std::unique_ptr<Sock> m_peer;
};

TEST_F(NodeTest, ConstructionNamesTransportAndInitialValues)
{
    struct Case {
        ConnectionType type;
        bool use_v2;
        std::string name;
    };
    const std::vector<Case> cases{
        {ConnectionType::OUTBOUND_FULL_RELAY, true, ""},
        {ConnectionType::INBOUND, true, ""},
        {ConnectionType::MANUAL, false, "seed.example:8333"},
        {ConnectionType::INBOUND, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ConnectionTypeName(c.type) + (c.use_v2 ? " v2" : " v1"));
        CNodeOptions opts;
        opts.use_v2transport = c.use_v2;
        const auto node{MakeNode(3, c.type, c.name, std::move(opts))};
        EXPECT_EQ(node->m_addr_name, c.name.empty() ? "127.0.0.1:8333" : c.name);
        EXPECT_EQ(node->m_dest, c.name);
        EXPECT_EQ(dynamic_cast<V2Transport*>(node->m_transport.get()) != nullptr, c.use_v2);
        EXPECT_EQ(dynamic_cast<V1Transport*>(node->m_transport.get()) != nullptr, !c.use_v2);
        EXPECT_EQ(node->m_common_version, 209);
        // Starting at the maximum lets the first measured ping become the minimum without a
        // special case.
        EXPECT_EQ(node->m_min_ping_time.load().count(), std::numeric_limits<int64_t>::max());
        EXPECT_EQ(node->GetRefCount(), 0);
        EXPECT_FALSE(node->GetAddrLocal().IsValid());
        const std::lock_guard lock{node->m_recv_mutex};
        // The counters for known types and the catch-all entry exist from the start. Receiving an
        // unknown type therefore adds no key, and the size stays at 36 in the receive test below.
        EXPECT_EQ(node->mapRecvBytesPerMsgType.size(), 36u);
        EXPECT_EQ(node->mapRecvBytesPerMsgType.count(OTHER_MESSAGE_TYPE), 1u);
    }
    // An inbound v2 node answers as a responder: it sends nothing until the peer speaks first.
    CNodeOptions v2;
    v2.use_v2transport = true;
    const auto responder{MakeNode(4, ConnectionType::INBOUND, "", std::move(v2))};
    EXPECT_TRUE(std::get<0>(responder->m_transport->GetBytesToSend(false)).empty());
    CNodeOptions v2out;
    v2out.use_v2transport = true;
    const auto initiator{MakeNode(5, ConnectionType::OUTBOUND_FULL_RELAY, "", std::move(v2out))};
    EXPECT_FALSE(std::get<0>(initiator->m_transport->GetBytesToSend(false)).empty());
}

TEST_F(NodeTest, ConstructionLogLineHonoursIpLogging)
{
    LogCapture capture;
    LogCategoryOn net{KXLog::NET};
    // The node is destroyed at the end of this statement, which is enough because the line is
    // logged during construction. With IP logging off it names just the id.
    MakeNode(8, ConnectionType::INBOUND);
    g_log_ip_addresses = true;
    MakeNode(9, ConnectionType::INBOUND);
    EXPECT_EQ(capture.Count("Added connection peer=8"), 1u);
    EXPECT_EQ(capture.Count("Added connection to 127.0.0.1:8333 peer=9"), 1u);
}

TEST_F(NodeTest, InboundOnionOnOutboundTypeStops)
{
    // The assertion fires in the child process that EXPECT_DEATH starts, so the test itself
    // continues with the valid combination.
    EXPECT_DEATH(MakeNode(1, ConnectionType::OUTBOUND_FULL_RELAY, "", {}, /*inbound_onion=*/true),
                 "conn_type_in == ConnectionType::INBOUND");
    const auto onion{MakeNode(2, ConnectionType::INBOUND, "", {}, /*inbound_onion=*/true)};
    // The node's address is loopback, so the flag has to take precedence over it.
    EXPECT_EQ(onion->ConnectedThroughNetwork(), NET_ONION);
}

// A v1 frame is a 24-byte header plus payload: ping and pong take 24 + 8 = 32 bytes and zzz takes
// 24 + 3 = 27. The corrupted pong is booked under the catch-all type together with zzz, 27 + 32 =
// 59, and not under its own name.
TEST_F(NodeTest, ReceivedMessagesAreCountedPerType)
{
    const auto node{MakeNode(1, ConnectionType::OUTBOUND_FULL_RELAY)};
    std::vector<uint8_t> bytes{Frame("ping", std::vector<uint8_t>(8, 1))};
    const std::vector<uint8_t> unknown{Frame("zzz", {1, 2, 3})};
    std::vector<uint8_t> bad_checksum{Frame("pong", std::vector<uint8_t>(8, 2))};
    // The checksum starts at byte 20, after 4 bytes of magic, 12 of type and 4 of length. Damaging
    // it rejects one message without failing the transport.
    bad_checksum[20] ^= 0xff;
    bytes.insert(bytes.end(), unknown.begin(), unknown.end());
    bytes.insert(bytes.end(), bad_checksum.begin(), bad_checksum.end());

    bool complete{false};
    ASSERT_TRUE(node->ReceiveMsgBytes(bytes, complete));
    EXPECT_TRUE(complete);
    {
        const std::lock_guard lock{node->m_recv_mutex};
        EXPECT_EQ(node->m_recv_bytes_total, bytes.size());
        EXPECT_EQ(node->mapRecvBytesPerMsgType.at("ping"), 32u);
        EXPECT_EQ(node->mapRecvBytesPerMsgType.at("pong"), 0u);
        EXPECT_EQ(node->mapRecvBytesPerMsgType.at(OTHER_MESSAGE_TYPE), 27u + 32u);
        EXPECT_EQ(node->mapRecvBytesPerMsgType.size(), 36u);
    }
    // The rejected message is dropped; the unknown type still reaches the handler.
    ASSERT_EQ(node->m_recv_queue.size(), 2u);
    EXPECT_EQ(node->m_recv_queue.front().m_type, "ping");
    EXPECT_EQ(node->m_recv_queue.back().m_type, "zzz");

    // Only a rejected message: nothing completes.
    std::vector<uint8_t> only_bad{Frame("ping", {})};
    only_bad[20] ^= 0xff;
    // complete is still true from the call above, so this also shows that the call clears it.
    ASSERT_TRUE(node->ReceiveMsgBytes(only_bad, complete));
    EXPECT_FALSE(complete);
}

TEST_F(NodeTest, TransportFailureReturnsFalse)
{
    const auto node{MakeNode(1, ConnectionType::OUTBOUND_FULL_RELAY)};
    std::vector<uint8_t> wrong_magic{Frame("ping", {})};
    wrong_magic[0] ^= 0xff;
    // Starts as true to show that a failing call resets it as well.
    bool complete{true};
    EXPECT_FALSE(node->ReceiveMsgBytes(wrong_magic, complete));
    EXPECT_FALSE(complete);
}

// Receiving pauses while the processing queue is above the flood size, here two messages. Three
// messages pause it, polling one brings it to exactly two and resumes it, and a fourth frame
// pauses it again. The second part of a polled pair tells whether more messages are waiting.
TEST_F(NodeTest, ProcessQueueKeepsOrderAndPausesAboveFloodSize)
{
    // Measures what one queued message costs on a throwaway node, so the limit does not depend on
    // the platform's object sizes.
    const size_t one_message{[&] {
        const auto probe{MakeNode(0, ConnectionType::INBOUND)};
        bool complete;
        EXPECT_TRUE(probe->ReceiveMsgBytes(Frame("inv", {0}), complete));
        return probe->m_recv_queue.front().GetMemoryUsage();
    }()};
    CNodeOptions opts;
    // Two messages fit; the third goes over.
    opts.recv_flood_size = 2 * one_message;
    const auto node{MakeNode(1, ConnectionType::INBOUND, "", std::move(opts))};
    EXPECT_FALSE(node->PollMessage());

    bool complete;
    for (const char* type : {"inv", "tx", "headers"}) {
        ASSERT_TRUE(node->ReceiveMsgBytes(Frame(type, {0}), complete));
    }
    node->MarkReceivedMsgsForProcessing();
    EXPECT_TRUE(node->m_recv_queue.empty());
    EXPECT_TRUE(node->m_pause_recv);

    auto first{node->PollMessage()};
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first.m_type, "inv");
    EXPECT_TRUE(first->second);
    // Exactly at the flood size: receiving goes on.
    EXPECT_FALSE(node->m_pause_recv);

    ASSERT_TRUE(node->ReceiveMsgBytes(Frame("block", {0}), complete));
    node->MarkReceivedMsgsForProcessing();
    EXPECT_TRUE(node->m_pause_recv);

    std::vector<std::string> order;
    bool more{true};
    while (auto polled{node->PollMessage()}) {
        order.push_back(polled->first.m_type);
        more = polled->second;
    }
    EXPECT_EQ(order, (std::vector<std::string>{"tx", "headers", "block"}));
    EXPECT_FALSE(more);
    EXPECT_FALSE(node->m_pause_recv);
    EXPECT_FALSE(node->PollMessage());
}

TEST_F(NodeTest, ReferenceCountAndSocketClose)
{
    auto node{MakeNode(1, ConnectionType::INBOUND)};
    EXPECT_EQ(node->AddRef(), node.get());
    node->AddRef();
    EXPECT_EQ(node->GetRefCount(), 2);
    node->Release();
    node->Release();
    EXPECT_EQ(node->GetRefCount(), 0);
    // Takes the count to -1. Release lets that pass, and the assertion sits in GetRefCount. The
    // AddRef below returns the count to zero for the rest of the test.
    node->Release();
    EXPECT_DEATH(node->GetRefCount(), "nRefCount >= 0");
    node->AddRef();

    LogCapture capture;
    LogCategoryOn net{KXLog::NET};
    node->CloseSocketDisconnect();
    // The socket is already gone, so a repeated close does nothing and logs no second line.
    node->CloseSocketDisconnect();
    EXPECT_TRUE(node->m_disconnect_requested);
    EXPECT_EQ(capture.Count("Resetting socket for peer=1"), 1u);
    {
        const std::lock_guard lock{node->m_sock_mutex};
        EXPECT_EQ(node->m_sock, nullptr);
    }
    // The node held one of two owners of the socket.
    EXPECT_EQ(m_sock.use_count(), 1);
}

TEST_F(NodeTest, StatisticsAndLogTexts)
{
    const CNodeStats fresh;
    EXPECT_EQ(fresh.nodeid, 0);
    EXPECT_EQ(fresh.m_send_bytes_total, 0u);
    EXPECT_TRUE(fresh.mapRecvBytesPerMsgType.empty());
    EXPECT_EQ(fresh.m_addr.nServices, 0u);
    EXPECT_EQ(fresh.m_addr.nTime, 100'000'000);

    const auto node{MakeNode(6, ConnectionType::BLOCK_RELAY)};
    CNodeStats stats;
    node->CopyStats(stats);
    EXPECT_EQ(stats.nodeid, 6);
    EXPECT_EQ(stats.m_addr_name, "127.0.0.1:8333");
    EXPECT_EQ(stats.m_addr_local, "");
    EXPECT_FALSE(stats.m_inbound);
    EXPECT_EQ(stats.m_conn_type, ConnectionType::BLOCK_RELAY);
    EXPECT_EQ(stats.m_transport_type, TransportProtocolType::V1);
    EXPECT_TRUE(stats.m_session_id.empty());
    EXPECT_EQ(stats.mapRecvBytesPerMsgType.size(), 36u);
    // Loopback is not a reachable network class.
    EXPECT_EQ(stats.m_network, NET_UNROUTABLE);

    node->SetAddrLocal(LookupNumeric("10.0.0.1", 1));
    // Ignored, because the first reported address stays for the life of the node.
    node->SetAddrLocal(LookupNumeric("10.0.0.2", 2));
    node->CopyStats(stats);
    EXPECT_EQ(stats.m_addr_local, "10.0.0.1:1");

    EXPECT_EQ(node->LogPeer(), "peer=6");
    EXPECT_EQ(node->DisconnectMsg(), "disconnecting peer=6");
    g_log_ip_addresses = true;
    EXPECT_EQ(node->LogPeer(), "peer=6, peeraddr=127.0.0.1:8333");
    EXPECT_EQ(node->DisconnectMsg(), "disconnecting peer=6, peeraddr=127.0.0.1:8333");
}

// Runs a v2 handshake between a node and a bare transport. Both ends must arrive at the same
// session id, whose 32 bytes print as 64 hex digits.
TEST_F(NodeTest, V2NodeReportsSessionIdInLowerHex)
{
    CNodeOptions out_opts;
    out_opts.use_v2transport = true;
    const auto initiator{MakeNode(1, ConnectionType::OUTBOUND_FULL_RELAY, "", std::move(out_opts))};
    V2Transport responder{2, /*initiating=*/false};
    // Shuttle the handshake until both sides know the session.
    for (int round{0}; round < 4; ++round) {
        const std::vector<uint8_t> to_responder{DrainBytes(*initiator->m_transport)};
        // ReceivedBytes moves the span past what it consumed and may take just a part, so it is
        // called until nothing is left.
        std::span<const uint8_t> a{to_responder};
        while (!a.empty()) ASSERT_TRUE(responder.ReceivedBytes(a));
        const std::vector<uint8_t> to_initiator{DrainBytes(responder)};
        bool complete;
        ASSERT_TRUE(initiator->ReceiveMsgBytes(to_initiator, complete));
    }
    CNodeStats stats;
    initiator->CopyStats(stats);
    EXPECT_EQ(stats.m_transport_type, TransportProtocolType::V2);
    const std::optional<uint256> session{responder.GetInfo().session_id};
    ASSERT_TRUE(session);
    ASSERT_EQ(stats.m_session_id.size(), 64u);
    EXPECT_EQ(stats.m_session_id, HexEncode(*session));
    EXPECT_EQ(stats.m_session_id.find_first_of("ABCDEF"), std::string::npos);
}

} // namespace
