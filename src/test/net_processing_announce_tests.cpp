/*
 * Checks when a peer is asked for headers announcements and in which form new blocks are announced
 * to it: "headers", "cmpctblock" or "inv". For the block tests a fixture builds a short main
 * chain, gives a peer its preferences and best known block under cs_main, queues block hashes
 * under m_announce_mutex and runs the announcement steps. The form chosen depends on those
 * preferences, on how many blocks are queued, and on whether they are on the main chain and
 * connect to what the peer knows. The tests read the message from the peer's socket and then check
 * m_best_header_sent, which headers and compact blocks move and an "inv" does not.
 */
#include <net_processing_impl.h>

#include <blockencodings.h>
#include <chain.h>
#include <protocol.h>
#include <streams.h>
#include <test/util/peerman_announce_fixture.h>
#include <test/util/peerman_message_fixture.h>
#include <test/util/peerman_serving_fixture.h>
#include <tinyformat.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using CT = ConnectionType;
using tinyformat::FormatToString;

/** The hashes of a "headers" payload, each header followed by a zero transaction count. */
std::vector<uint256> HeaderHashes(const std::vector<uint8_t>& payload)
{
    DataStream stream{payload};
    std::vector<uint256> hashes;
    for (uint64_t count{ReadCompactSize(stream)}; count > 0; --count) {
        CBlockHeader header;
        stream >> header;
        // The count has to be read even though it is zero, or the next header would start one byte
        // early.
        EXPECT_EQ(ReadCompactSize(stream), 0u);
        hashes.push_back(header.GetHash());
    }
    // Bytes left over would mean that the announced count and the content disagree.
    EXPECT_TRUE(stream.empty());
    return hashes;
}

class PeerManagerSendHeaders : public PeerManagerMessageTest
{
protected:
    /** A new manager whose minimum chain work is the tip's: the tip itself is not enough. */
    void RequireMoreThanTipWork()
    {
        // Copied before the reset, because the tip belongs to the setup that is about to be
        // destroyed. The lambda below captures the copy by value.
        const arith_uint256 tip_work{Tip()->nChainWork};
        m_time.Set(std::chrono::seconds{0});
        // The old setup is destroyed first; assigning the new one directly would have both alive
        // at once.
        m_setup.reset();
        // Sockets of the old setup's peers go too, so that indices start again with the new
        // manager.
        m_peer_socks.clear();
        m_setup = std::make_unique<PeerManagerSetup>(PeerManagerOptions{}, false,
                                                     [tip_work](ChainstateManager::Options& options) { options.minimum_chain_work = tip_work; });
        m_time.Set(NOW);
    }

    // `block` may be null, meaning that the peer's best block is unknown. Otherwise it must come
    // from the current setup, since the pointer itself is stored.
    void SetBestKnown(const CNode* node, const CBlockIndex* block)
    {
        const std::lock_guard lock{cs_main};
        peerman().State(node->GetId())->m_best_known_block = block;
    }
};

TEST_F(PeerManagerSendHeaders, SentOnceAboveVersion70011ToAPeerBeyondTheMinimumWork)
{
    RequireMoreThanTipWork();
    // Created after the setup was replaced, because index entries of the old one are gone. One
    // block on top of the tip is enough to exceed the minimum work.
    CBlockIndex* beyond{AddTestHeader(m_setup->m_chain.chain.chainman(), *Tip(), 1)};
    struct Case {
        const char* name;
        int version;
        const CBlockIndex* best_known;
        bool sent;
    };
    // Each refused case differs from the first in one condition. The work must exceed the minimum:
    // the tip, which has exactly that much, is refused.
    const Case cases[]{
        {"version 70012, more work", 70'012, beyond, true},
        {"version 70011", 70'011, beyond, false},
        {"best known block unknown", 70'012, nullptr, false},
        {"best known at the minimum work", 70'012, Tip(), false},
    };
    int n{0};
    for (const Case& c : cases) {
        CNode* node{Ready(FormatToString("1.2.3.%d", ++n), {.common_version = c.version})};
        SetBestKnown(node, c.best_known);
        peerman().MaybeSendSendHeaders(*node, PeerOf(node));
        // The flag must stay false when nothing was sent, since it is what stops later passes from
        // trying again.
        EXPECT_EQ(PeerOf(node).m_sendheaders_sent.load(), c.sent) << c.name;
        if (c.sent) {
            const std::optional<V1Message> message{ReadMessage(*m_peer_socks.back())};
            ASSERT_TRUE(message) << c.name;
            EXPECT_EQ(message->type, "sendheaders");
            EXPECT_TRUE(message->payload.empty());
        }
        // The next pass sends nothing more either way; a peer that catches up is asked then.
        const size_t before{BytesSent()};
        peerman().MaybeSendSendHeaders(*node, PeerOf(node));
        if (c.sent || c.version < 70'012) { EXPECT_EQ(BytesSent(), before) << c.name; }
        // Only the two cases refused for lack of work get here. Raising the best known block is
        // enough to have the message sent, while the peer with the old version stays refused.
        if (!c.sent && c.version >= 70'012) {
            SetBestKnown(node, beyond);
            peerman().MaybeSendSendHeaders(*node, PeerOf(node));
            EXPECT_TRUE(PeerOf(node).m_sendheaders_sent) << c.name << ": tried again on a later pass";
        }
    }
}

TEST_F(PeerManagerSendHeaders, AFullPassSendsSendHeadersAndTheFeeFilterOnce)
{
    CNode* node{Ready("1.2.3.1")};
    // With this setup's default minimum work the tip is enough, unlike in the test above.
    SetBestKnown(node, Tip());
    ASSERT_TRUE(peerman().SendMessages(node));
    ASSERT_TRUE(ReadUntil(*m_peer_socks[0], "sendheaders"));
    // Reading goes on from where the last call stopped, so this also proves that "feefilter" comes
    // after "sendheaders".
    ASSERT_TRUE(ReadUntil(*m_peer_socks[0], "feefilter")) << "the fee filter comes after the steps under cs_main";
    const size_t before{BytesSent()};
    ASSERT_TRUE(peerman().SendMessages(node));
    EXPECT_EQ(BytesSent(), before) << "neither is repeated on the next pass";
}

class PeerManagerAnnounceBlocks : public PeerManagerServingTest
{
protected:
    PeerManagerAnnounceBlocks()
    {
        // Nine blocks, one more than the eight headers a single announcement may carry. Each block
        // holds a transaction made from its height.
        for (int height{1}; height <= 9; ++height) m_main.push_back(StoreOnTip({WitnessTx(static_cast<uint32_t>(height))}));
    }

    /** A peer wanting headers and/or high-bandwidth compact blocks, knowing the main chain up to `known_height`. */
    CNode* Announcee(bool wants_headers, bool high_bandwidth, int known_height)
    {
        // The address comes from the number of sockets so far, so each peer gets a new one as long
        // as its socket is added before the next call.
        CNode* node{Serving(CT::OUTBOUND_FULL_RELAY, FormatToString("1.2.4.%d", m_peer_socks.size() + 1))};
        PeerOf(node).m_wants_headers = wants_headers;
        const std::lock_guard lock{cs_main};
        CNodeState& state{*peerman().State(node->GetId())};
        state.m_wants_hb_compact_blocks = high_bandwidth;
        state.m_best_known_block = Height(known_height);
        return node;
    }

    // m_main starts at height 1, so height h is at index h - 1 and genesis is handled apart. Valid
    // heights are 0 to 9.
    CBlockIndex* Height(int height) { return height == 0 ? m_setup->m_chain.chain.Genesis() : m_main[height - 1]; }

    // Only hashes are queued, so the pass has to look each block up again and may find that it has
    // left the main chain.
    void Queue(CNode* node, const std::vector<const CBlockIndex*>& blocks)
    {
        const std::lock_guard lock{PeerOf(node).m_announce_mutex};
        for (const CBlockIndex* block : blocks) PeerOf(node).m_blocks_to_announce.push_back(block->GetBlockHash());
    }

    // Both ends are included; `from` above `to` gives an empty list.
    std::vector<const CBlockIndex*> Heights(int from, int to)
    {
        std::vector<const CBlockIndex*> blocks;
        for (int height{from}; height <= to; ++height) blocks.push_back(Height(height));
        return blocks;
    }

    // Runs one pass and checks that neither queue keeps anything, whichever form was chosen and
    // even if nothing was sent. The lock is taken only once the steps have returned.
    void Announce(CNode* node)
    {
        RunAnnouncementSteps(peerman(), *node, NowMicros());
        const std::lock_guard lock{PeerOf(node).m_announce_mutex};
        EXPECT_TRUE(PeerOf(node).m_blocks_to_announce.empty()) << "the queue is always cleared";
        EXPECT_TRUE(PeerOf(node).m_blocks_to_inv.empty());
    }

    // Null until a "headers" or "cmpctblock" has gone to the peer.
    const CBlockIndex* HeaderSent(const CNode* node)
    {
        const std::lock_guard lock{cs_main};
        return peerman().State(node->GetId())->m_best_header_sent;
    }

    static std::vector<uint256> Hashes(const std::vector<const CBlockIndex*>& blocks)
    {
        std::vector<uint256> hashes;
        for (const CBlockIndex* block : blocks) hashes.push_back(block->GetBlockHash());
        return hashes;
    }

    std::vector<CBlockIndex*> m_main;
};

TEST_F(PeerManagerAnnounceBlocks, HeadersFromTheFirstUnknownBlockOrAnInvOfTheLast)
{
    struct Case {
        const char* name;
        bool wants_headers;
        bool high_bandwidth;
        int known;
        int from, to;
        // The "headers" range, or the height announced by "inv", or nothing (0).
        int headers_from, headers_to;
        int inv;
    };
    // Known blocks at the front are skipped: a peer at height 2 with 1 to 5 queued gets headers 3
    // to 5. If the first queued block's parent is unknown to the peer, as with 3 and 4 for a peer
    // at height 1, headers would not connect and the last block goes by "inv". Nine blocks exceed
    // the limit of eight and fall back too, unless the peer already has the last. A compact block
    // is for a single block, so two give an "inv" of the second.
    const Case cases[]{
        {"eight, peer at genesis", true, false, 0, 1, 8, 1, 8, 0},
        {"peer knows the first two", true, false, 2, 1, 5, 3, 5, 0},
        {"one", true, false, 8, 9, 9, 9, 9, 0},
        {"nine", true, false, 0, 1, 9, 0, 0, 9},
        {"nine, the peer has the last", true, false, 9, 1, 9, 0, 0, 0},
        {"the first's predecessor unknown", true, false, 1, 3, 4, 0, 0, 4},
        {"everything known", true, false, 6, 5, 6, 0, 0, 0},
        {"no sendheaders", false, false, 4, 5, 5, 0, 0, 5},
        {"high bandwidth, two", false, true, 3, 4, 5, 0, 0, 5},
    };
    for (const Case& c : cases) {
        CNode* node{Announcee(c.wants_headers, c.high_bandwidth, c.known)};
        const size_t index{m_peer_socks.size() - 1};
        Queue(node, Heights(c.from, c.to));
        const size_t before{Sent()};
        Announce(node);
        if (c.headers_from != 0) {
            const V1Message message{Next(index)};
            ASSERT_EQ(message.type, "headers") << c.name;
            EXPECT_EQ(HeaderHashes(message.payload), Hashes(Heights(c.headers_from, c.headers_to))) << c.name;
            // The last header sent is remembered, not the first.
            EXPECT_EQ(HeaderSent(node), Height(c.headers_to)) << c.name;
        } else if (c.inv != 0) {
            const V1Message message{Next(index)};
            ASSERT_EQ(message.type, "inv") << c.name;
            EXPECT_EQ(Entries(ParseInventory(message.payload)), Entries({CInv{MSG_BLOCK, Height(c.inv)->GetBlockHash()}})) << c.name;
            EXPECT_EQ(HeaderSent(node), nullptr) << c.name;
            EXPECT_EQ(m_log.Count(FormatToString("SendMessages: sending inv peer=%d hash=%s", node->GetId(), Height(c.inv)->GetBlockHash().ToString())), 1u);
        } else {
            EXPECT_EQ(Sent(), before) << c.name;
        }
    }
    // Peer ids follow the order of the cases, so peer 0 is the first case and peer 2 the third. A
    // single header has a log line of its own, different from the one for a range.
    EXPECT_EQ(m_log.Count(FormatToString("SendMessages: 8 headers, range (%s, %s), to peer=0", Height(1)->GetBlockHash().ToString(),
                                         Height(8)->GetBlockHash().ToString())), 1u);
    EXPECT_EQ(m_log.Count(FormatToString("SendMessages: sending header %s to peer=2", Height(9)->GetBlockHash().ToString())), 1u);
}

TEST_F(PeerManagerAnnounceBlocks, AReorganisedBlockInTheQueueFallsBackToAnInvOfTheLast)
{
    // A sibling of the block at height 2: it has a valid parent but is not on the main chain.
    CBlockIndex* stale{m_builder.AddHeader(Height(1))};
    const std::string not_on_main{FormatToString("Announcing block %s not on main chain (tip=%s)", stale->GetBlockHash().ToString(),
                                                 Tip()->GetBlockHash().ToString())};
    struct Case {
        const char* name;
        std::vector<const CBlockIndex*> queued;
        bool last_off_main;
    };
    // The "inv" names the last queued block even when that is the stale one. The log line concerns
    // only that last block, so a stale block in front of good ones leaves no trace.
    const Case cases[]{
        {"stale first", {stale, Height(2), Height(3)}, false},
        {"stale last", {Height(2), stale}, true},
    };
    for (const Case& c : cases) {
        // The peer knows height 1, the parent of both the stale block and block 2. Headers would
        // therefore connect, and only the stale entry can cause the fallback.
        CNode* node{Announcee(true, false, 1)};
        Queue(node, c.queued);
        // The log keeps growing over the cases, so the difference is what counts.
        const size_t before{m_log.Count(not_on_main)};
        Announce(node);
        const V1Message message{Next(m_peer_socks.size() - 1)};
        ASSERT_EQ(message.type, "inv") << c.name;
        EXPECT_EQ(Entries(ParseInventory(message.payload)), Entries({CInv{MSG_BLOCK, c.queued.back()->GetBlockHash()}})) << c.name;
        EXPECT_EQ(m_log.Count(not_on_main) - before, c.last_off_main ? 1u : 0u) << c.name;
    }
}

TEST_F(PeerManagerAnnounceBlocks, AHighBandwidthPeerGetsOneNewBlockAsACompactBlock)
{
    // The recent block in memory differs from the stored one only by the nonce of its compact form.
    const std::shared_ptr<const CBlock> tip_block{m_blocks[Height(9)->GetBlockHash()]};
    // Only block 9 is held as the recent block; block 8 has to be read back from storage.
    SetRecent(tip_block);
    struct Case {
        const char* name;
        bool wants_headers;
        int height;
        bool recent;
    };
    const Case cases[]{
        {"the recent block", false, 9, true},
        {"the recent block, headers wanted too", true, 9, true},
        {"an older block, read back", false, 8, false},
    };
    for (const Case& c : cases) {
        // The peer knows the block just below, so the announced one connects: height 8 for block
        // 9, height 7 for block 8.
        CNode* node{Announcee(c.wants_headers, true, c.height - 1)};
        Queue(node, {Height(c.height)});
        Announce(node);
        const V1Message message{Next(m_peer_socks.size() - 1)};
        // A compact block takes precedence over headers for a peer that wants both.
        ASSERT_EQ(message.type, "cmpctblock") << c.name;
        DataStream stream{message.payload};
        CBlockHeaderAndShortTxIDs compact;
        stream >> compact;
        EXPECT_EQ(compact.header.GetHash(), Height(c.height)->GetBlockHash()) << c.name;
        const CBlock& block{*m_blocks[Height(c.height)->GetBlockHash()]};
        if (c.recent) {
            EXPECT_EQ(message.payload, Bytes(CBlockHeaderAndShortTxIDs{block, 7})) << c.name << ": the recent compact form itself";
        } else {
            // The nonce of a newly built compact block cannot be known beforehand, so it is taken
            // from the message and the rest is compared around it.
            EXPECT_EQ(message.payload, Bytes(CBlockHeaderAndShortTxIDs{block, compact.nonce})) << c.name << ": built from the stored block";
        }
        EXPECT_EQ(HeaderSent(node), Height(c.height)) << c.name;
        EXPECT_EQ(m_log.Count(FormatToString("SendMessages sending header-and-ids %s to peer=%d", Height(c.height)->GetBlockHash().ToString(),
                                             node->GetId())),
                  1u)
            << c.name;
    }
}

TEST_F(PeerManagerAnnounceBlocks, AnUnreadableBlockIsAnnouncedByInvInstead)
{
    CNode* node{Announcee(false, true, 7)};
    {
        const std::lock_guard lock{cs_main};
        // Shifts the recorded position by one byte, so that reading the block fails. No recent
        // block is set in this test, so there is no copy in memory to use instead.
        Height(8)->nDataPos += 1;
    }
    Queue(node, {Height(8)});
    Announce(node);
    EXPECT_EQ(m_log.Count(FormatToString("[error] Cannot load block from disk, peer=%d", node->GetId())), 1u);
    const V1Message message{Next(0)};
    ASSERT_EQ(message.type, "inv");
    EXPECT_EQ(Entries(ParseInventory(message.payload)), Entries({CInv{MSG_BLOCK, Height(8)->GetBlockHash()}}));
    // The failed compact block must not count as a header sent, or later headers could build on
    // one the peer did not get.
    EXPECT_EQ(HeaderSent(node), nullptr);
    // Failing to read our own storage is not held against the peer.
    EXPECT_FALSE(node->m_disconnect_requested);
}

TEST_F(PeerManagerAnnounceBlocks, BlockInventoryGoesOutInOrderAtMost50000PerInv)
{
    // This peer is set up by hand around a socket that records what is sent, and its handshake is
    // marked as done without any version messages.
    auto recording{std::make_shared<RecordingSock>()};
    CNode* node{m_setup->AddNode(CT::INBOUND, "1.2.5.1", recording)};
    peerman().InitializeNode(*node, TEST_LOCAL_SERVICES);
    node->m_handshake_done = true;
    std::vector<uint256> hashes;
    // One hash more than fits in a message, giving one "inv" of 50,000 and one of 1. The hashes
    // are distinct, so a swapped or repeated entry would show.
    for (uint32_t i{0}; i < 50'001; ++i) hashes.push_back(ArithToUint256(arith_uint256{i + 1}));
    {
        const std::lock_guard lock{PeerOf(node).m_announce_mutex};
        PeerOf(node).m_blocks_to_inv = hashes;
    }
    RunAnnouncementSteps(peerman(), *node, NowMicros());
    const std::vector<V1Message> messages{recording->Messages()};
    ASSERT_EQ(messages.size(), 2u);
    std::vector<CInv> first{ParseInventory(messages[0].payload)};
    const std::vector<CInv> second{ParseInventory(messages[1].payload)};
    EXPECT_EQ(first.size(), 50'000u);
    EXPECT_EQ(second.size(), 1u);
    // Joined into one list, so that the loop checks the order across the split as well.
    first.insert(first.end(), second.begin(), second.end());
    for (size_t i{0}; i < hashes.size(); ++i) {
        // ASSERT ends the test at the first mismatch; EXPECT could report one for each of the
        // 50,001 entries.
        ASSERT_EQ(first[i].type, uint32_t{MSG_BLOCK});
        ASSERT_EQ(first[i].hash, hashes[i]) << i;
    }
    RunAnnouncementSteps(peerman(), *node, NowMicros());
    EXPECT_EQ(recording->Messages().size(), 2u) << "the queue was cleared";
}

} // namespace
