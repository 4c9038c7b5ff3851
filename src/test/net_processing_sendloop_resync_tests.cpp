/*
 * Checks when an unanswered initial "getheaders" is sent again to a peer in headers sync. The
 * tests bring a peer to the point of having been asked, move the mocked clock and run
 * SendMessages. A repeat depends on the time of the last request, which an answer clears, and on
 * whether the peer has told us of a block.
 */
#include <net_processing_impl.h>

#include <chain.h>
#include <test/util/peerman_sync_fixture.h>
#include <tinyformat.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using tinyformat::FormatToString;

class PeerManagerResync : public PeerManagerSyncTest
{
protected:
    /** A preferred outbound peer that was sent the initial "getheaders" at `start`, read off its socket. */
    CNode* SyncingPeer(std::chrono::seconds start)
    {
        // Set before the handshake and the send, so the request is stamped with `start` and later
        // times count from it. Reading it off the socket makes a repeat the next "getheaders"
        // found there.
        m_time.Set(start);
        CNode* node{Handshaken(ConnectionType::OUTBOUND_FULL_RELAY, "1.2.3.1")};
        MakePreferred(node);
        EXPECT_TRUE(peerman().SendMessages(node));
        EXPECT_TRUE(ReadUntil(*m_peer_socks[0], "getheaders").has_value());
        return node;
    }

    std::string RepeatLine(const CNode* node)
    {
        return FormatToString("getheaders (%d) again to peer=%d, the first one went unanswered", Best()->nHeight, node->GetId());
    }

    const CBlockIndex* Best() { return m_setup->m_chain.chain.chainman().m_best_header; }
    // An old best header: one peer syncs, and the headers-sync timeout does not end the wait.
    std::chrono::seconds Start() { return std::chrono::seconds{Best()->nTime} + 48h; }
};

TEST_F(PeerManagerResync, AnUnansweredInitialRequestIsRepeatedOncePerResponseTime)
{
    const std::chrono::seconds start{Start()};
    CNode* node{SyncingPeer(start)};
    // The wait has to be exceeded: 120 s is not enough, 121 s is. The repeat restarts it, so 241 s
    // is just 120 s later and 242 s brings the second.
    for (const auto& [elapsed, repeats] : {std::pair{120s, 0u}, {121s, 1u}, {241s, 1u}, {242s, 2u}}) {
        m_time.Set(start + elapsed);
        EXPECT_TRUE(peerman().SendMessages(node));
        EXPECT_EQ(m_log.Count(RepeatLine(node)), repeats) << elapsed.count() << " s after the first request";
    }
    const std::optional<V1Message> request{ReadUntil(*m_peer_socks[0], "getheaders")};
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(ParseGetHeaders(request->payload).locator.front(), Best()->pprev->GetBlockHash()) << "the same locator as the first";
    EXPECT_FALSE(node->m_disconnect_requested);
}

TEST_F(PeerManagerResync, APeerThatAnsweredOrToldUsOfABlockIsNotAskedAgain)
{
    const std::chrono::seconds start{Start()};
    CNode* answered{SyncingPeer(start)};
    PeerOf(answered).m_last_getheaders_time = {};  // what any "headers" answer leaves
    m_time.Set(start + 121s);
    EXPECT_TRUE(peerman().SendMessages(answered));
    EXPECT_EQ(m_log.Count(RepeatLine(answered)), 0u) << "answered";

    CNode* announcing{Handshaken(ConnectionType::OUTBOUND_FULL_RELAY, "1.2.3.2")};
    StartSync(announcing);
    PeerOf(announcing).m_last_getheaders_time = NodeClock::now() - 121s;
    // The request is as overdue as in the first test; only the best known block holds the repeat
    // back.
    SetBestKnown(announcing, Best());
    EXPECT_TRUE(peerman().SendMessages(announcing));
    EXPECT_EQ(m_log.Count(RepeatLine(announcing)), 0u) << "told us of a block";
}

} // namespace
