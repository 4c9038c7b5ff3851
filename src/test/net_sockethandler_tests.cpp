/*
 * Drives the connection manager's socket work step by step over connected socket pairs and checks
 * what happens to nodes when bytes arrive, leave or fail. Tests add nodes through the fixture, act
 * on the peer end, then repeat passes until a condition holds or call one step with a hand-built
 * event map. Results are read from node fields, byte counters, captured log lines and finalize
 * counts. Leaving takes two steps: a node is first marked, and a later DisconnectNodes call takes
 * it off the list and deletes it once no reference is left.
 */
#include <net_node.h>

#include <protocol.h>
#include <test/util/connman_fixture.h>
#include <test/util/connman_socket_access.h>
#include <test/util/mock_time.h>
#include <util/semaphore.h>
#include <util/sock.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

using namespace std::chrono_literals;
using Access = ConnmanSocketTestAccess;

class SocketHandlerTest : public ConnmanSocketFixture
{
protected:
    // An end of stream also makes a socket readable, so one byte is read to tell the cases apart:
    // 0 is an orderly close, a negative result a reset, and 1 means data was still waiting, which
    // does not count as closed.
    static bool PeerSeesClose(const Sock& peer)
    {
        uint8_t byte;
        if (!peer.Wait(10s, Sock::RECV)) return false;
        return peer.Recv(&byte, 1, 0) <= 0;
    }
};
using SocketHandlerDeathTest = SocketHandlerTest;

TEST_F(SocketHandlerTest, MarkedNodesLeaveCloseReleaseTheirSlotAndWaitForTheirLastReference)
{
    // With a single slot, a failing try_wait proves that the grant is held, and a succeeding one
    // proves that it was given back.
    CSemaphore slots{1};
    std::unique_ptr<Sock> peers[4];
    CNode* full{AddTcpNode(ConnectionType::OUTBOUND_FULL_RELAY, "1.2.3.4", false, peers[0])};
    CNode* manual{AddTcpNode(ConnectionType::MANUAL, "1.2.3.5", false, peers[1])};
    CNode* block{AddTcpNode(ConnectionType::BLOCK_RELAY, "1.2.3.6", false, peers[2])};
    CNode* inbound{AddTcpNode(ConnectionType::INBOUND, "1.2.3.7", false, peers[3])};
    full->m_outbound_grant = SemaphoreGrant{slots};
    ASSERT_FALSE(slots.try_wait());
    // Seeded by hand, as the count is compared with 0 after all four nodes left: together the four
    // departures must lower it by exactly two.
    Access::NetworkCounts(*m_connman)[NET_IPV4] = 2;
    for (CNode* node : {full, manual, block, inbound}) node->m_disconnect_requested = true;
    // Another thread still holds the manual node from a snapshot.
    manual->AddRef();

    Access::DisconnectNodes(*m_connman);
    // The list is emptied at once, even of the manual node that is still referenced; references
    // delay the deletion, not the removal.
    EXPECT_EQ(m_connman->GetNodeCount(ConnectionDirection::Both), 0U);
    // The socket does not wait for the last reference either, so the peer sees the close while
    // another holder can still use the node object.
    EXPECT_EQ(manual->m_sock, nullptr);
    for (const auto& peer : peers) EXPECT_TRUE(PeerSeesClose(*peer));
    EXPECT_TRUE(slots.try_wait());
    EXPECT_EQ(Access::NetworkCounts(*m_connman)[NET_IPV4], 0U);
    // Ids follow the order of the AddTcpNode calls, so the missing id 1 is the manual node.
    EXPECT_EQ(m_events.Finalized(), (std::map<NodeId, int>{{0, 1}, {2, 1}, {3, 1}}));
    EXPECT_EQ(Access::DisconnectedPoolSize(*m_connman), 1U);

    // A further pass with the reference still out must neither delete nor finalize the pooled
    // node.
    Access::DisconnectNodes(*m_connman);
    EXPECT_EQ(m_events.Finalized().count(1), 0U);
    manual->Release();
    Access::DisconnectNodes(*m_connman);
    // The pass before this one deletes the node; this one shows that it is not finalized a second
    // time.
    Access::DisconnectNodes(*m_connman);
    EXPECT_EQ(m_events.Finalized(), (std::map<NodeId, int>{{0, 1}, {1, 1}, {2, 1}, {3, 1}}));
    EXPECT_EQ(Access::DisconnectedPoolSize(*m_connman), 0U);
}

// Follows one v2 attempt from the key we send, through the peer's hang-up, to the record that asks
// for a v1 retry, and tracks the outbound slot on the way.
TEST_F(SocketHandlerTest, V2ConnectionClosedAfterOurKeyIsRetriedWithV1KeepingItsSlot)
{
    CSemaphore slots{1};
    std::unique_ptr<Sock> peer;
    CNode* node{AddTcpNode(ConnectionType::OUTBOUND_FULL_RELAY, "1.2.3.4", true, peer, "seed.example:8333")};
    node->m_outbound_grant = SemaphoreGrant{slots};
    Access::NetworkCounts(*m_connman)[NET_IPV4] = 1;
    // Being the initiator, the node sends its key without waiting for the peer, so a pass alone
    // makes the counter rise.
    ASSERT_TRUE(PassUntil([&] { return node->m_send_bytes_total > 0; }));
    // A v1-only peer hangs up on the key it cannot parse (after reading it, so the close is orderly).
    ASSERT_EQ(ReadUpTo(*peer, node->m_send_bytes_total).size(), node->m_send_bytes_total);
    peer.reset();
    ASSERT_TRUE(PassUntil([&] { return node->m_disconnect_requested.load(); }));
    EXPECT_EQ(m_log.Count("socket closed, disconnecting " + Peer(node)), 1U);
    // Copied now because DisconnectNodes may delete the node, after which it can no longer be
    // asked for its id.
    const NodeId id{node->GetId()};

    Access::DisconnectNodes(*m_connman);
    EXPECT_EQ(m_log.Count(tinyformat::FormatToString("retrying with v1 transport protocol for peer=%d", id)), 1U);
    // The records are taken out of the manager, so the test owns them and decides when the slot
    // held inside is let go.
    std::list<ReconnectionInfo> retries{Access::TakeReconnections(*m_connman)};
    ASSERT_EQ(retries.size(), 1U);
    const ReconnectionInfo& retry{retries.front()};
    EXPECT_EQ(retry.addr_connect.ToStringAddrPort(), "1.2.3.4:8333");
    // The name given at the start is kept next to the resolved address, so the retry still knows
    // what was asked for.
    EXPECT_EQ(retry.destination, "seed.example:8333");
    EXPECT_EQ(retry.conn_type, ConnectionType::OUTBOUND_FULL_RELAY);
    // Were this still true, the retry would meet the same hang-up again.
    EXPECT_FALSE(retry.use_v2transport);
    // The slot moved into the record: it is free only once the record goes.
    EXPECT_FALSE(slots.try_wait());
    // Destroying the record destroys the grant in it, which gives the slot back.
    retries.clear();
    EXPECT_TRUE(slots.try_wait());
}

TEST_F(SocketHandlerTest, NetworkOffMarksEachLiveNodeOnceAndQueuesNoRetry)
{
    std::unique_ptr<Sock> peers[3];
    CNode* v2{AddTcpNode(ConnectionType::OUTBOUND_FULL_RELAY, "1.2.3.4", true, peers[0])};
    CNode* inbound{AddTcpNode(ConnectionType::INBOUND, "1.2.3.5", false, peers[1])};
    CNode* marked{AddTcpNode(ConnectionType::INBOUND, "1.2.3.6", false, peers[2])};
    Access::NetworkCounts(*m_connman)[NET_IPV4] = 1;
    // The v2 node is in the state that would ask for a v1 retry were the network on.
    ASSERT_TRUE(PassUntil([&] { return v2->m_send_bytes_total > 0; }));
    // Confirms the starting point: without it, the empty retry list at the end could merely mean
    // that the node never qualified for a retry.
    EXPECT_TRUE(v2->m_transport->ShouldReconnectV1());
    marked->m_disconnect_requested = true;
    // The ids are read before the passes because the nodes are gone by the time the log is
    // checked.
    const std::vector<NodeId> ids{v2->GetId(), inbound->GetId(), marked->GetId()};

    m_connman->SetNetworkActive(false);
    Access::DisconnectNodes(*m_connman);
    // Repeated to show that the log lines come once for a node and not once for a pass.
    Access::DisconnectNodes(*m_connman);
    EXPECT_EQ(m_log.Count(tinyformat::FormatToString("Network not active, disconnecting peer=%d", ids[0])), 1U);
    EXPECT_EQ(m_log.Count(tinyformat::FormatToString("Network not active, disconnecting peer=%d", ids[1])), 1U);
    // A node marked beforehand leaves with the others but gets no line of its own.
    EXPECT_EQ(m_log.Count(tinyformat::FormatToString("Network not active, disconnecting peer=%d", ids[2])), 0U);
    EXPECT_EQ(m_connman->GetNodeCount(ConnectionDirection::Both), 0U);
    EXPECT_TRUE(Access::TakeReconnections(*m_connman).empty());
    EXPECT_EQ(m_log.Count("retrying with v1"), 0U);
}

TEST_F(SocketHandlerDeathTest, NegativeReferenceCountInThePoolStopsTheProgram)
{
    std::unique_ptr<Sock> peer;
    CNode* node{AddTcpNode(ConnectionType::INBOUND, "1.2.3.4", false, peer)};
    node->m_disconnect_requested = true;
    // Gives away the reference that belongs to the node list. When DisconnectNodes drops that
    // reference again, the count goes from 0 to -1 and the assertion fires.
    node->Release();
    // The statement runs in a child process, so the parent's node stays listed with a count of 0.
    EXPECT_DEATH(Access::DisconnectNodes(*m_connman), "nRefCount >= 0");
    // Restores the list's reference in the parent, so that the fixture's teardown finds a balanced
    // count.
    node->AddRef();
}

TEST_F(SocketHandlerTest, CompleteMessagesReachTheProcessQueueAndWakeTheHandler)
{
    std::unique_ptr<Sock> peer;
    CNode* node{AddTcpNode(ConnectionType::INBOUND, "1.2.3.4", false, peer)};
    // A v1 frame is a 24-byte header plus the payload, so this one has 32 bytes and the two
    // together 64.
    const std::vector<uint8_t> ping{V1Frame(NetMsgType::PING, {1, 2, 3, 4, 5, 6, 7, 8})};
    std::vector<uint8_t> bad_checksum{V1Frame(NetMsgType::PONG, {1, 2, 3, 4, 5, 6, 7, 8})};
    // The header holds 4 bytes of magic, 12 of type, 4 of length and 4 of checksum, so index 20 is
    // the first checksum byte. Flipping all its bits can never leave it unchanged.
    bad_checksum[20] ^= 0xff;
    std::vector<uint8_t> both{ping};
    both.insert(both.end(), bad_checksum.begin(), bad_checksum.end());
    WriteAll(*peer, both);

    // Passes repeat until all 64 bytes are in, since one read need not return both frames.
    ASSERT_TRUE(PassUntil([&] { return node->m_recv_bytes_total == both.size(); }));
    EXPECT_TRUE(Access::HandlerWoken(*m_connman));
    auto first{node->PollMessage()};
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->first.m_type, NetMsgType::PING);
    EXPECT_FALSE(first->second);
    // The rejected message never reaches the handler, yet its bytes count everywhere.
    EXPECT_FALSE(node->PollMessage().has_value());
    EXPECT_EQ(m_connman->GetTotalBytesRecv(), both.size());
    // The refused frame is booked with its full size under the catch-all type and not under the
    // type named in its header.
    EXPECT_EQ(node->mapRecvBytesPerMsgType.at(OTHER_MESSAGE_TYPE), bad_checksum.size());
    // A wrong checksum costs the message but not the connection, unlike the wrong magic bytes in
    // the next test.
    EXPECT_FALSE(node->m_disconnect_requested);
}

TEST_F(SocketHandlerTest, ClosesResetsAndBadBytesEndTheConnection)
{
    // One way for a connection to end and the log line it must leave.
    struct Case {
        const char* name;
        // Takes the owning pointer by reference because closing the peer end means resetting it.
        std::function<void(std::unique_ptr<Sock>&)> peer_action;
        bool marked_before;
        std::string log_prefix; // the line is prefix, "disconnecting peer=N", suffix
        std::string log_suffix;
    };
    const Case cases[]{
        {"orderly close", [](std::unique_ptr<Sock>& peer) { peer.reset(); }, false, "socket closed, ", ""},
        {"close when marked", [](std::unique_ptr<Sock>& peer) { peer.reset(); }, true, "socket closed, ", ""},
        {"reset",
         [](std::unique_ptr<Sock>& peer) {
             // Lingering switched on with a time of zero makes the close send a reset instead of
             // an orderly end, which the node reads as ECONNRESET.
             const linger abort_on_close{1, 0};
             peer->SetSockOpt(SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close));
             peer.reset();
         },
         false, "socket recv error, ", ": " + NetworkErrorString(ECONNRESET)},
        {"bad magic", [](std::unique_ptr<Sock>& peer) { WriteAll(*peer, std::vector<uint8_t>(24, 0xab)); }, false,
         "receiving message bytes failed, ", ""},
    };
    for (const Case& c : cases) {
        std::unique_ptr<Sock> peer;
        CNode* node{AddTcpNode(ConnectionType::INBOUND, "1.2.3.4", false, peer)};
        // The total belongs to the manager and grows across the cases, so a case can check only
        // its own difference.
        const uint64_t received_before{m_connman->GetTotalBytesRecv()};
        node->m_disconnect_requested = c.marked_before;
        c.peer_action(peer);
        // A marked node would leave the list at the next pass: read it by hand instead.
        const bool closed{[&] {
            // At most 200 waits of 50 ms, so a connection that never closes fails the case after
            // about ten seconds instead of hanging.
            for (int i{0}; i < 200; ++i) {
                // Built anew in each turn, so no event from the turn before is left in it. The
                // map's copy of the pointer also keeps the socket alive while the pass drops the
                // node's own.
                Sock::EventsPerSock events{{node->m_sock, Sock::Events{Sock::RECV}}};
                node->m_sock->WaitMany(50ms, events);
                Access::SocketHandlerConnected(*m_connman, {node}, events);
                // The pass resets the node's socket pointer when it closes the connection, so null
                // is the sign to stop.
                if (!node->m_sock) return true;
            }
            return false;
        }()};
        EXPECT_TRUE(closed) << c.name;
        EXPECT_TRUE(node->m_disconnect_requested) << c.name;
        const std::string line{c.log_prefix + "disconnecting " + Peer(node) + c.log_suffix};
        // An already marked node leaves without the line.
        EXPECT_EQ(m_log.Count(line), c.marked_before ? 0U : 1U) << c.name;
        // Here 24 bytes make one full header. They are counted as received even though the header
        // is then refused.
        if (std::string{c.name} == "bad magic") {
            EXPECT_EQ(m_connman->GetTotalBytesRecv() - received_before, 24U);
        }
        // Removes this case's node, so the next case starts with an empty list and a new id, which
        // keeps the log lines of the cases apart.
        Access::DisconnectNodes(*m_connman);
    }
}

/** A socket whose reads fail with one error code, for the codes a real socket rarely shows. */
class FailingRecvSock final : public Sock
{
public:
    // Takes over the real socket by move, so closing and waiting still work on a valid descriptor
    // and only reads are replaced.
    FailingRecvSock(Sock&& sock, int err) : Sock{std::move(sock)}, m_err{err} {}
    ssize_t Recv(void*, size_t, int) const override
    {
        // The caller learns the reason through errno, as with the system call, so it has to be set
        // before -1 is returned.
        errno = m_err;
        return -1;
    }

private:
    const int m_err;
};

TEST_F(SocketHandlerTest, WouldBlockAndInterruptedReadsOnlyEndTheAttempt)
{
    // EAGAIN and EWOULDBLOCK are the same number on some platforms and differ on others, so both
    // are listed.
    for (const int err : {EAGAIN, EWOULDBLOCK, EINTR, EMSGSIZE, EINPROGRESS}) {
        // The other end lives until the end of the turn, so nothing but the forced error can
        // affect the node.
        auto [ours, theirs]{LoopbackTcpPair()};
        CNode* node{AddNodeWithSocket(std::make_shared<FailingRecvSock>(std::move(*ours), err), ConnectionType::INBOUND, "1.2.3.4", false)};
        // The constructor fills in only what is requested. Setting the occurred flag by hand makes
        // the pass try a read at once, with no wait and no data.
        const Sock::EventsPerSock events{{node->m_sock, [] { Sock::Events e{Sock::RECV}; e.occurred = Sock::RECV; return e; }()}};
        Access::SocketHandlerConnected(*m_connman, {node}, events);
        EXPECT_NE(node->m_sock, nullptr) << err;
        EXPECT_FALSE(node->m_disconnect_requested) << err;
    }
    // Checked once after the loop because the log holds the lines of all five codes.
    EXPECT_EQ(m_log.Count("socket recv error"), 0U);
}

TEST_F(SocketHandlerTest, AtMostOneChunkIsReadPerNodeAndPass)
{
    std::unique_ptr<Sock> peer;
    CNode* node{AddTcpNode(ConnectionType::INBOUND, "1.2.3.4", false, peer)};
    // The frame has 200,024 bytes. At 65,536 bytes a read it needs at least four passes.
    const std::vector<uint8_t> frame{V1Frame(NetMsgType::TX, std::vector<unsigned char>(200'000, 7))};
    // Writes from its own thread because the frame may not fit into the socket buffers, and the
    // write would then block until this thread starts reading.
    std::thread writer{[&] { WriteAll(*peer, frame); }};
    // Wait until more than one chunk is waiting in the socket.
    std::vector<uint8_t> peek(70'000);
    const auto deadline{std::chrono::steady_clock::now() + 10s};
    // Peeking leaves the bytes in the socket, so the real read still finds them. An empty socket
    // gives -1, which also keeps the loop going.
    while (node->m_sock->Recv(peek.data(), peek.size(), MSG_PEEK | MSG_DONTWAIT) <= 65'536) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        node->m_sock->Wait(10ms, Sock::RECV);
    }
    Sock::EventsPerSock events{{node->m_sock, Sock::Events{Sock::RECV}}};
    ASSERT_TRUE(node->m_sock->WaitMany(1s, events));
    Access::SocketHandlerConnected(*m_connman, {node}, events);
    // More than one chunk was waiting, so exactly 65,536 shows that the pass stops after one read
    // and leaves other nodes their turn.
    EXPECT_EQ(node->m_recv_bytes_total, 65'536U);
    ASSERT_TRUE(PassUntil([&] { return node->m_recv_bytes_total == frame.size(); }));
    writer.join();
    // The pieces of all passes must have been joined into one complete message.
    EXPECT_TRUE(node->PollMessage().has_value());
}

TEST_F(SocketHandlerTest, WaitRequestsFollowPauseAndPendingData)
{
    std::unique_ptr<Sock> peers[3];
    CNode* idle{AddTcpNode(ConnectionType::INBOUND, "1.2.3.4", false, peers[0])};
    CNode* paused{AddTcpNode(ConnectionType::INBOUND, "1.2.3.5", false, peers[1])};
    CNode* paused_sending{AddTcpNode(ConnectionType::INBOUND, "1.2.3.6", false, peers[2])};
    paused->m_pause_recv = true;
    paused_sending->m_pause_recv = true;
    {
        // The send queue is guarded by this mutex, and the collecting step below needs it free
        // again, hence the small scope.
        const std::lock_guard lock{paused_sending->m_send_mutex};
        // Put into the queue directly, since PushMessage would try to write it at once and leave
        // nothing pending.
        paused_sending->m_send_queue.push_back(CSerializedNetMsg{{1, 2, 3}, NetMsgType::PING});
    }
    const Sock::EventsPerSock events{Access::CollectWaitEvents(*m_connman, {idle, paused, paused_sending})};
    // One wait covers every socket that wants something; a paused node is never read.
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events.at(idle->m_sock).requested, Sock::RECV);
    EXPECT_EQ(events.count(paused->m_sock), 0U);
    // A receive pause does not hold back sending, so pending data still asks for the socket, but
    // for writing alone.
    EXPECT_EQ(events.at(paused_sending->m_sock).requested, Sock::SEND);
    {
        const std::lock_guard lock{paused_sending->m_send_mutex};
        paused_sending->m_send_queue.clear();
    }
}

TEST_F(SocketHandlerTest, InactivityRulesAfterTheGracePeriod)
{
    constexpr std::chrono::seconds T0{1'700'000'000};
    // Fixes the clock before the nodes are created, so their connection time is T0 and the
    // 60-second grace period ends at T0 + 60s.
    MockTimeScope mock{T0};
    std::unique_ptr<Sock> peers[2];
    CNode* v1{AddTcpNode(ConnectionType::OUTBOUND_FULL_RELAY, "1.2.3.4", false, peers[0])};
    CNode* detecting{AddTcpNode(ConnectionType::INBOUND, "1.2.3.5", true, peers[1])};
    const auto at{[](std::chrono::microseconds t) { return t; }};
    const std::chrono::microseconds grace_end{T0 + 60s};

    // The inputs of one check. A time of 0s stands for never, and expected is looked for as a part
    // of the log line.
    struct Case {
        CNode* node;
        std::chrono::seconds last_recv;
        std::chrono::seconds last_send;
        bool handshake_done;
        std::chrono::microseconds now;
        std::string expected; // empty: stays connected
    };
    // Lies 40 seconds after the grace period, so the rules on timeouts and handshakes are reached.
    const std::chrono::seconds recent{T0 + 100s};
    // The limits are strict: nothing happens at exactly 60s or 1200s, and one microsecond more is
    // too much. In the two timeout rows the other direction is 10 seconds younger, at about 1190s,
    // so only the named rule can fire.
    const Case cases[]{
        {v1, 0s, 0s, false, at(grace_end), ""},
        {v1, T0, 0s, false, grace_end + 1us, "socket no message in first 60 seconds, never sent to peer, disconnecting peer=0"},
        {v1, 0s, 0s, false, grace_end + 1us, "socket no message in first 60 seconds, never received from peer, never sent to peer, disconnecting peer=0"},
        {v1, recent, recent, true, recent + 1200s, ""},
        {v1, recent, recent + 10s, true, recent + 1200s + 1us, "socket receive timeout: 1200s, disconnecting peer=0"},
        {v1, recent + 10s, recent, true, recent + 1200s + 1us, "socket sending timeout: 1200s, disconnecting peer=0"},
        {v1, recent, recent, false, recent + 1s, "version handshake timeout, disconnecting peer=0"},
        {detecting, recent, recent, false, recent + 1s, "V2 handshake timeout, disconnecting peer=1"},
        {v1, recent, recent, true, recent + 1s, ""},
    };
    // The rows share two nodes, so each turn sets all three fields anew and no row depends on the
    // one before.
    for (const Case& c : cases) {
        c.node->m_last_recv = c.last_recv;
        c.node->m_last_send = c.last_send;
        c.node->m_handshake_done = c.handshake_done;
        // Remembered so that the last line is known to come from this check and not from an
        // earlier row.
        const size_t lines_before{m_log.lines().size()};
        EXPECT_EQ(m_connman->InactivityCheck(*c.node, c.now), !c.expected.empty()) << c.expected;
        if (!c.expected.empty()) {
            ASSERT_GT(m_log.lines().size(), lines_before);
            EXPECT_NE(m_log.lines().back().find(c.expected), std::string::npos) << m_log.lines().back();
        }
    }

    // The largest -peertimeout keeps a silent peer for good rather than overflowing into a drop.
    m_options.m_peer_timeout = std::chrono::seconds{9223372036854775807};
    m_connman->ApplyOptions(m_options);
    v1->m_last_recv = 0s;
    v1->m_last_send = 0s;
    // Adding this timeout to a connection time would overflow. Even at the latest time that can be
    // expressed the check must not become due.
    EXPECT_FALSE(m_connman->InactivityChecksDue(*v1, std::chrono::microseconds::max()));
    // The same node that was dropped one microsecond after the grace period before is now kept,
    // though it never sent or received.
    EXPECT_FALSE(m_connman->InactivityCheck(*v1, grace_end + 1'000'000'000s));

    // The socket pass applies the rules with the node clock.
    m_options.m_peer_timeout = 60s;
    m_connman->ApplyOptions(m_options);
    // One second past the grace period with the timeout back at 60 seconds.
    mock.Set(T0 + 61s);
    Access::ServiceSockets(*m_connman);
    EXPECT_TRUE(v1->m_disconnect_requested);
    // This node still has an unfinished handshake from its row above, and its times lie later than
    // the mocked clock, so it is the handshake rule that catches it.
    EXPECT_TRUE(detecting->m_disconnect_requested);
}

// With an empty queue the push itself tries the socket, so a small message is out before
// PushMessage returns.
TEST_F(SocketHandlerTest, PushToAnIdleNodeWritesFromTheCallingThread)
{
    std::unique_ptr<Sock> peer;
    CNode* node{AddTcpNode(ConnectionType::INBOUND, "1.2.3.4", false, peer)};
    m_connman->PushMessage(node, CSerializedNetMsg{{1, 2, 3, 4, 5, 6, 7, 8}, NetMsgType::PING});
    EXPECT_EQ(m_log.Count(tinyformat::FormatToString("sending ping (8 bytes) peer=%d", node->GetId())), 1U);
    // No socket thread runs: the bytes can only have come from this one.
    EXPECT_EQ(ReadUpTo(*peer, 32), V1Frame(NetMsgType::PING, {1, 2, 3, 4, 5, 6, 7, 8}));
    const std::lock_guard lock{node->m_send_mutex};
    EXPECT_TRUE(node->m_send_queue.empty());
    // The memory charged for the message is given back in full once it is written.
    EXPECT_EQ(node->m_send_memusage, 0U);
    EXPECT_EQ(node->m_send_bytes_total, 32U);
    // The count by type includes the 24-byte header, so 8 payload bytes make 32.
    EXPECT_EQ(node->mapSendBytesPerMsgType.at(NetMsgType::PING), 32U);
    EXPECT_EQ(m_connman->GetTotalBytesSent(), 32U);
}

TEST_F(SocketHandlerTest, PeerThatDoesNotReadPausesTheNodeUntilTheQueueDrains)
{
    // Three frames of 400,024 bytes make 1,200,072, so the node passes this limit unless the
    // sockets swallow about 200,000 bytes.
    m_options.m_send_buffer_limit = 1'000'000;
    m_connman->ApplyOptions(m_options);
    std::unique_ptr<Sock> peer;
    CNode* node{AddTcpNode(ConnectionType::INBOUND, "1.2.3.4", false, peer)};
    const int small{4096};
    // A small send buffer lets the kernel take only little of the data, which keeps the queue
    // filled.
    node->m_sock->SetSockOpt(SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));

    size_t expected{0};
    for (int i{0}; i < 3; ++i) {
        m_connman->PushMessage(node, CSerializedNetMsg{std::vector<unsigned char>(400'000, static_cast<unsigned char>(i)), NetMsgType::BLOCK});
        expected += 400'024;
    }
    {
        const std::lock_guard lock{node->m_send_mutex};
        EXPECT_FALSE(node->m_send_queue.empty());
        EXPECT_TRUE(node->m_pause_send);
    }
    // With data left after a send, what the peer sent us waits for a later pass: the peer reads a
    // little (so we may write again) and sends a ping.
    WriteAll(*peer, V1Frame(NetMsgType::PING, {1, 2, 3, 4, 5, 6, 7, 8}));
    // Makes room on the peer's side, so that the node's socket can become writable again.
    const size_t first_read{ReadUpTo(*peer, 16'000).size()};
    ASSERT_EQ(first_read, 16'000U);
    Sock::EventsPerSock events{{node->m_sock, Sock::Events{Sock::RECV | Sock::SEND}}};
    const auto deadline{std::chrono::steady_clock::now() + 10s};
    do {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        // Cleared before each wait, so the loop ends only when one single wait reports both
        // directions.
        events.begin()->second.occurred = 0;
        node->m_sock->WaitMany(100ms, events);
    } while (events.begin()->second.occurred != (Sock::SEND | Sock::RECV));
    const uint64_t sent_before{node->m_send_bytes_total};
    Access::SocketHandlerConnected(*m_connman, {node}, events);
    EXPECT_GT(node->m_send_bytes_total, sent_before);
    // The ping was readable in this pass, but a queue that is still not empty after sending puts
    // the read off. A peer thus cannot pile up requests while ignoring our answers.
    EXPECT_EQ(node->m_recv_bytes_total, 0U);

    std::vector<uint8_t> got;
    // Reads in a second thread while this one runs the passes, since the rest is too large for the
    // socket buffers and each side needs the other to go on.
    std::thread reader{[&] { got = ReadUpTo(*peer, expected - first_read); }};
    // Sent bytes alone are not enough: the queue must be empty and the pause lifted too, and all
    // of it is read under the send mutex.
    const auto drained{[&] {
        const std::lock_guard lock{node->m_send_mutex};
        return node->m_send_bytes_total == expected && node->m_send_queue.empty() && !node->m_pause_send;
    }};
    EXPECT_TRUE(PassUntil(drained)) << node->m_send_bytes_total << " of " << expected;
    // The result vector is written by the reader thread, so it may be looked at only after the
    // join.
    reader.join();
    EXPECT_EQ(first_read + got.size(), expected);
    EXPECT_EQ(node->m_send_memusage, 0U);
    EXPECT_EQ(node->mapSendBytesPerMsgType.at(NetMsgType::BLOCK), expected);
    EXPECT_EQ(m_connman->GetTotalBytesSent(), expected);
}

TEST_F(SocketHandlerTest, V2HandshakeBytesCountOnlyInTheTotals)
{
    // Both ends become nodes of the same manager, so each pass serves both sides of the handshake.
    auto [a, b]{LoopbackTcpPair()};
    CNode* initiator{AddNodeWithSocket(std::move(a), ConnectionType::OUTBOUND_FULL_RELAY, "1.2.3.4", true)};
    CNode* responder{AddNodeWithSocket(std::move(b), ConnectionType::INBOUND, "1.2.3.5", true)};
    // A session id appears once the keys are exchanged, and both sides must have one before a
    // message is pushed.
    ASSERT_TRUE(PassUntil([&] {
        return initiator->m_transport->GetInfo().session_id.has_value() && responder->m_transport->GetInfo().session_id.has_value();
    }));
    m_connman->PushMessage(initiator, CSerializedNetMsg{{1, 2, 3, 4, 5, 6, 7, 8}, NetMsgType::PING});
    ASSERT_TRUE(PassUntil([&] { return responder->PollMessage().has_value(); }));
    const std::lock_guard lock{initiator->m_send_mutex};
    uint64_t typed{0};
    for (const auto& [type, bytes] : initiator->mapSendBytesPerMsgType) {
        // Handshake bytes belong to no message, so they must not show up under an empty type name.
        EXPECT_FALSE(type.empty());
        typed += bytes;
    }
    // A short-id ping: length 3, header 1, id 1, payload 8, tag 16.
    EXPECT_EQ(initiator->mapSendBytesPerMsgType.at(NetMsgType::PING), 29U);
    EXPECT_EQ(typed, 29U);
    // The public key of the v2 handshake alone has 64 bytes and more follows it, so the total must
    // be above 29 + 64 = 93.
    EXPECT_GT(initiator->m_send_bytes_total, typed + 64);
}

TEST_F(SocketHandlerTest, SendToAClosedPeerDropsItWithoutSigpipe)
{
    // With the default action, a write to a closed connection that does not suppress the signal
    // would end the whole test program.
    const auto previous{std::signal(SIGPIPE, SIG_DFL)};
    std::unique_ptr<Sock> peer;
    CNode* node{AddTcpNode(ConnectionType::INBOUND, "1.2.3.4", false, peer)};
    peer.reset();
    // Only pushes, no socket pass: the first write draws the peer's reset, a later one the error.
    const auto has_socket{[&] {
        const std::lock_guard lock{node->m_sock_mutex};
        return node->m_sock != nullptr;
    }};
    for (int i{0}; i < 1000 && has_socket(); ++i) {
        m_connman->PushMessage(node, CSerializedNetMsg{std::vector<unsigned char>(1000, 1), NetMsgType::PING});
        // Gives the peer's reset time to arrive. The second push and those after it are followed
        // by 10 ms, so the loop is bounded at about ten seconds.
        if (i > 0) std::this_thread::sleep_for(10ms);
    }
    // Put back before the checks, so later tests run with the earlier handler whatever the
    // outcome.
    std::signal(SIGPIPE, previous);
    EXPECT_TRUE(node->m_disconnect_requested);
    // The text stops at the colon because the error after it depends on timing, a broken pipe or a
    // reset.
    EXPECT_EQ(m_log.Count("socket send error, disconnecting " + Peer(node) + ": "), 1U);
}

TEST_F(SocketHandlerTest, PrivateBroadcastConnectionsCarryOnlyTheirFiveTypes)
{
    std::unique_ptr<Sock> peer;
    CNode* node{AddTcpNode(ConnectionType::PRIVATE_BROADCAST, "1.2.3.4", false, peer)};
    // A count under the type proves that the message was sent or booked and not dropped.
    for (const char* type : {NetMsgType::VERSION, NetMsgType::VERACK, NetMsgType::PING, NetMsgType::INV, NetMsgType::TX}) {
        m_connman->PushMessage(node, CSerializedNetMsg{{1}, type});
        const std::lock_guard lock{node->m_send_mutex};
        EXPECT_EQ(node->mapSendBytesPerMsgType.count(type), 1U) << type;
    }
    for (const char* type : {NetMsgType::PONG, NetMsgType::GETDATA, NetMsgType::HEADERS, NetMsgType::ADDR}) {
        // Taken anew for each type, so an omitted message must leave the manager's total exactly
        // as it was.
        const uint64_t total_before{m_connman->GetTotalBytesSent()};
        m_connman->PushMessage(node, CSerializedNetMsg{{1}, type});
        EXPECT_EQ(m_log.Count(tinyformat::FormatToString("Omitting send of message '%s', peer=%d", type, node->GetId())), 1U);
        const std::lock_guard lock{node->m_send_mutex};
        EXPECT_EQ(node->mapSendBytesPerMsgType.count(type), 0U) << type;
        // Nothing may wait in the queue either, or a later pass would send what was refused here.
        EXPECT_TRUE(node->m_send_queue.empty());
        EXPECT_EQ(m_connman->GetTotalBytesSent(), total_before);
    }
}

TEST_F(SocketHandlerTest, VerackToAnOutboundOnionPeerMarksItsHandshake)
{
    constexpr const char* ONION{"pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion"};
    struct Case {
        ConnectionType type;
        const char* addr;
        bool inbound_onion;
        const char* msg_type;
        bool seen;
    };
    // The first two rows set the mark. The others each break one condition: a different message,
    // an inbound connection through the onion service, and an outbound peer with an IPv4 address.
    const Case cases[]{
        {ConnectionType::OUTBOUND_FULL_RELAY, ONION, false, NetMsgType::VERACK, true},
        {ConnectionType::PRIVATE_BROADCAST, ONION, false, NetMsgType::VERACK, true},
        {ConnectionType::OUTBOUND_FULL_RELAY, ONION, false, NetMsgType::PING, false},
        {ConnectionType::INBOUND, "127.0.0.1", true, NetMsgType::VERACK, false},
        {ConnectionType::OUTBOUND_FULL_RELAY, "1.2.3.4", false, NetMsgType::VERACK, false},
    };
    for (const Case& c : cases) {
        // The node has no socket, so nothing can be written and the mark has to come from the push
        // itself.
        CNode* node{AddNodeWithSocket(nullptr, c.type, c.addr, false, "", c.inbound_onion)};
        m_connman->PushMessage(node, CSerializedNetMsg{{}, c.msg_type});
        EXPECT_EQ(node->m_onion_handshake_seen, c.seen) << c.addr << " " << c.msg_type;
    }
}

/** Records every sleep instead of only sleeping. */
class RecordingInterrupt final : public CThreadInterrupt
{
public:
    bool SleepFor(Clock::duration rel_time) override
    {
        // Noted before the real sleep, so a call counts even if the sleep is cut short.
        m_sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(rel_time));
        return CThreadInterrupt::SleepFor(rel_time);
    }
    std::vector<std::chrono::milliseconds> m_sleeps;
};

TEST_F(SocketHandlerTest, NothingToWaitForSleepsOnTheInterrupt)
{
    auto interrupt{std::make_shared<RecordingInterrupt>()};
    // A manager of its own, because the recording interrupt has to be handed in at construction.
    CConnman connman{1, 2, *m_addrman, m_netgroup, GetChainParams(), true, interrupt};
    connman.ApplyOptions(m_options);
    Access::ServiceSockets(connman);
    // With no socket in the list the pass sleeps for 50 ms, which keeps the loop from spinning.
    EXPECT_EQ(interrupt->m_sleeps, (std::vector<std::chrono::milliseconds>{50ms}));

    // With a socket to wait on, the wait itself is the pause.
    auto [ours, theirs]{LoopbackTcpPair()};
    auto* node{new CNode(connman.GetNewNodeId(), std::move(ours), CAddress{LookupNumeric("1.2.3.4", 1), NODE_NETWORK, 0}, 0, 0,
                         CService{}, "", ConnectionType::INBOUND, false, 0)};
    // This is the list's reference. The test takes the node off the list by hand later and must
    // then release it before the deletion.
    node->AddRef();
    connman.AddNode(node);
    Access::ServiceSockets(connman);
    EXPECT_EQ(interrupt->m_sleeps.size(), 1U);

    // Interrupted, the thread's sleep returns at once and its loop ends.
    (*interrupt)();
    // The order matters: off the list first so that no pass can find the node, then the reference,
    // and the deletion last.
    connman.RemoveNode(node);
    node->Release();
    connman.DeleteNode(node);
    Access::ServiceSockets(connman);
    // The interrupted pass still asks for a sleep, which is recorded as the second one.
    EXPECT_EQ(interrupt->m_sleeps.size(), 2U);
}

} // namespace
