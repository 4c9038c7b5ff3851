/*
 * Feeds ping and pong messages to the message handler and checks the reply, the stored nonce, the
 * measured round trip and the log. The tests set the outstanding nonce and its send time on the
 * peer directly, then deliver a pong with a chosen arrival time, so no real ping or waiting is
 * needed. A stored nonce of 0 means that no ping is outstanding.
 */
#include <net_processing_impl.h>

#include <logging.h>
#include <test/util/peerman_message_fixture.h>
#include <tinyformat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using CT = ConnectionType;
using tinyformat::FormatToString;

constexpr std::chrono::microseconds T0{PeerManagerMessageTest::NOW};

// Versions up to 60000 get no pong. From 60001 on the nonce is sent back unchanged.
TEST_F(PeerManagerMessageTest, PingIsAnsweredWithItsNonceOnlyAboveTheOldVersion)
{
    CNode* old_peer{Ready("1.2.3.4", {.common_version = 60'000})};
    const size_t sent_before{BytesSent()};
    // An empty payload would fail if a nonce were read from it, so this shows that the version is
    // checked first.
    EXPECT_NO_THROW(Receive(old_peer, "ping", DataStream{})) << "the payload is not read";
    Receive(old_peer, "ping", Payload(uint64_t{7}));
    EXPECT_EQ(BytesSent(), sent_before);

    CNode* peer{Ready("1.2.3.5", {.common_version = 60'001})};
    Receive(peer, "ping", Payload(uint64_t{0x1122334455667788}));
    const std::optional<V1Message> pong{ReadMessage(*m_peer_socks.back())};
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->type, "pong");
    // The nonce travels in little-endian order, so its lowest byte, 0x88, comes first.
    EXPECT_EQ(pong->payload, (std::vector<uint8_t>{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
}

// A problem is logged but never punished. Only a mismatching nonce leaves the ping open, since the
// right pong may still follow; the other problems end it without recording a time.
TEST_F(PeerManagerMessageTest, PongProblemsAreLoggedAndOnlySomeEndThePing)
{
    constexpr uint64_t OURS{0xabc};
    // `outstanding` is stored on the peer before the pong arrives. `nonce_after` tells whether the
    // ping is still open, and a `ping_time` of 0 means that no round trip was recorded.
    struct Case {
        std::string label;
        uint64_t outstanding;
        DataStream payload;
        std::chrono::microseconds received;
        std::string problem;
        uint64_t nonce_after;
        std::chrono::microseconds ping_time;
    };
    std::vector<Case> cases;
    // Seven bytes are too few for a nonce, so none is read and the log shows 0 received although
    // the bytes are 0xff. Nonces are logged in hexadecimal.
    cases.push_back({"7 bytes", OURS, DataStream{std::vector<uint8_t>(7, 0xff)}, T0 + 1s, "Short payload, abc expected, 0 received, 7 bytes", 0, 0us});
    cases.push_back({"no ping outstanding", 0, Payload(uint64_t{0x55}), T0 + 1s, "Unsolicited pong without ping, 0 expected, 55 received, 8 bytes", 0, 0us});
    // The nonce matches, but the round trip would be -1 us, so it is not recorded.
    cases.push_back({"before our ping", OURS, Payload(OURS), T0 - 1us, "Timing mishap, abc expected, abc received, 8 bytes", 0, 0us});
    cases.push_back({"nonce zero", OURS, Payload(uint64_t{0}), T0 + 1s, "Nonce zero, abc expected, 0 received, 8 bytes", 0, 0us});
    cases.push_back({"another nonce", OURS, Payload(uint64_t{0xabd}), T0 + 1s, "Nonce mismatch, abc expected, abd received, 8 bytes", OURS, 0us});
    cases.push_back({"ours", OURS, Payload(OURS), T0 + 25ms, "", 0, 25ms});
    int n{0};
    for (Case& c : cases) {
        // A new peer for each case, so neither a nonce nor a ping time carries over.
        CNode* node{Ready(FormatToString("1.2.3.%d", ++n))};
        Peer& peer{PeerOf(node)};
        peer.m_ping_nonce = c.outstanding;
        peer.m_ping_sent_time = T0;
        const size_t lines_before{m_log.Count(FormatToString("pong peer=%d: ", node->GetId()))};
        // The payload is moved out, so a case can be delivered only once.
        Receive(node, "pong", std::move(c.payload), c.received);
        if (c.problem.empty()) {
            EXPECT_EQ(m_log.Count(FormatToString("pong peer=%d: ", node->GetId())), lines_before) << c.label;
        } else {
            EXPECT_EQ(m_log.Count(FormatToString("pong peer=%d: %s", node->GetId(), c.problem)), 1u) << c.label;
        }
        EXPECT_EQ(peer.m_ping_nonce.load(), c.nonce_after) << c.label;
        EXPECT_EQ(node->m_last_ping_time.load(), c.ping_time) << c.label;
        EXPECT_FALSE(Misbehaved(node)) << c.label;
        EXPECT_FALSE(node->m_disconnect_requested) << c.label;
    }
}

TEST_F(PeerManagerMessageTest, PongsKeepTheLastAndTheSmallestRoundTrip)
{
    CNode* node{Ready("1.2.3.4")};
    Peer& peer{PeerOf(node)};
    // Starting at the maximum lets the first round trip become the minimum without a special case.
    EXPECT_EQ(node->m_min_ping_time.load(), std::chrono::microseconds::max());
    uint64_t nonce{100};
    // The smallest value is in the middle, so the minimum differs from both the first and the last
    // round trip.
    for (const std::chrono::microseconds round_trip : {50ms, 30ms, 40ms}) {
        peer.m_ping_nonce = ++nonce;
        peer.m_ping_sent_time = T0;
        Receive(node, "pong", Payload(nonce), T0 + round_trip);
    }
    EXPECT_EQ(node->m_last_ping_time.load(), 40ms);
    EXPECT_EQ(node->m_min_ping_time.load(), 30ms);
}

// On this kind of connection the matching pong shows that the peer has handled what was sent
// before the ping, so it counts as confirmation and the connection has done its work.
TEST_F(PeerManagerMessageTest, PongOnAPrivateBroadcastConnectionConfirmsReceptionAndEndsIt)
{
    // Turns on the log category for the duration of the test, as the line is counted below.
    LogCategoryOn privbcast{KXLog::PRIVATEBROADCAST};
    const CTransactionRef tx{FreshSpend()};
    ASSERT_TRUE(peerman().m_private_broadcast.Add(tx));
    CNode* node{Ready("1.2.3.4", {.type = CT::PRIVATE_BROADCAST})};
    // Ties the transaction to this node; the confirmation is looked up by node id later.
    ASSERT_EQ(peerman().m_private_broadcast.PickTxForSend(node->GetId(), node->m_addr), tx);
    Peer& peer{PeerOf(node)};
    const std::string line{"Got a PONG (the transaction will probably reach the network), marking for disconnect, " + node->LogPeer()};

    peer.m_ping_nonce = 9;
    peer.m_ping_sent_time = T0;
    // The mismatch leaves nonce 9 outstanding, which is why the second pong can still match.
    Receive(node, "pong", Payload(uint64_t{8}), T0 + 1s);
    EXPECT_FALSE(peerman().m_private_broadcast.DidNodeConfirmReception(node->GetId())) << "a mismatching nonce confirms nothing";
    EXPECT_FALSE(node->m_disconnect_requested);

    Receive(node, "pong", Payload(uint64_t{9}), T0 + 1s);
    EXPECT_TRUE(peerman().m_private_broadcast.DidNodeConfirmReception(node->GetId()));
    EXPECT_EQ(m_log.Count(line), 1u);
    EXPECT_TRUE(node->m_disconnect_requested);
    EXPECT_EQ(node->m_last_ping_time.load(), 1s);
}

} // namespace
