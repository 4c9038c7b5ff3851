/*
 * Drives SendMessages and the timeout checks that go with it: acting on a pending disconnect, the
 * version message, the handshake gate, the lifetime of short-lived connections, the start of
 * headers sync, batches of "getdata" and the eviction of outbound peers with an old chain. State
 * is written straight into the peer records, and the time is placed on both sides of a deadline.
 * Results are read from the other end of the socket, the sent byte count, the log and the
 * disconnect flag. Tests that keep a CNodeState reference hold cs_main.
 */
#include <net_processing_impl.h>

#include <chain.h>
#include <logging.h>
#include <netbase.h>
#include <test/util/peerman_sync_fixture.h>
#include <tinyformat.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using CT = ConnectionType;
using tinyformat::FormatToString;

using PeerManagerSendLoop = PeerManagerSyncTest;

TEST_F(PeerManagerSendLoop, AConnectionWithoutPeerRecordGetsFalse)
{
    // The node has a working socket but was not given to InitializeNode, so the false comes from
    // the missing record and not from the connection.
    auto [ours, theirs]{LoopbackTcpPair()};
    CNode stranger{9'999, std::shared_ptr<Sock>{std::move(ours)}, CAddress{LookupNumeric("1.2.3.1", 8333), NODE_NETWORK, 0}, 0, 0, CService{}, "",
                   CT::OUTBOUND_FULL_RELAY, false, 0};
    EXPECT_FALSE(peerman().SendMessages(&stranger));
    EXPECT_EQ(Sent(), 0u);
}

TEST_F(PeerManagerSendLoop, APendingMarkIsExecutedBeforeAnythingIsSent)
{
    CNode* node{Connect(CT::OUTBOUND_FULL_RELAY, "1.2.3.1")};
    // Misbehaving only marks the peer, and SendMessages acts on the mark. It does so ahead of the
    // version step, so even a new outbound peer, which is due a version message, gets no byte.
    peerman().Misbehaving(PeerOf(node), "test");
    EXPECT_TRUE(peerman().SendMessages(node));
    EXPECT_TRUE(node->m_disconnect_requested);
    EXPECT_FALSE(PeerOf(node).m_version_sent);
    EXPECT_EQ(Sent(), 0u);
}

TEST_F(PeerManagerSendLoop, OnlyOutboundPeersGetVersionAndNothingElseComesBeforeVerack)
{
    CNode* outbound{Connect(CT::OUTBOUND_FULL_RELAY, "1.2.3.1")};
    CNode* inbound{Connect(CT::INBOUND, "1.2.3.2")};
    // A ping is left waiting on both peers to show that the unfinished handshake holds back what
    // is otherwise due.
    PeerOf(outbound).m_ping_requested = true;
    PeerOf(inbound).m_ping_requested = true;
    EXPECT_TRUE(peerman().SendMessages(inbound));
    EXPECT_EQ(Sent(), 0u) << "an inbound peer speaks first";
    EXPECT_TRUE(peerman().SendMessages(outbound));
    const std::optional<V1Message> version{ReadMessage(*m_peer_socks[0])};
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(version->type, "version");
    const size_t after_version{Sent()};
    m_time.Set(NOW + 1000s);
    for (int pass{0}; pass < 3; ++pass) {
        EXPECT_TRUE(peerman().SendMessages(outbound));
        EXPECT_TRUE(peerman().SendMessages(inbound));
    }
    EXPECT_EQ(Sent(), after_version) << "no second version and no ping before the handshake";

    // Setting the flag stands in for verack; the ping requested at the start is still waiting and
    // goes out now.
    outbound->m_handshake_done = true;
    EXPECT_TRUE(peerman().SendMessages(outbound));
    EXPECT_TRUE(ReadUntil(*m_peer_socks[0], "ping").has_value()) << "after verack the pass runs on";
}

TEST_F(PeerManagerSendLoop, ShortLivedConnectionsEndWithTheirLifetime)
{
    CNode* broadcast{Handshaken(CT::PRIVATE_BROADCAST, "1.2.3.1")};
    PeerOf(broadcast).m_ping_requested = true;
    const std::chrono::seconds connected{broadcast->m_connected_time};
    // The lifetime of 180 s has to be exceeded: at exactly 180 the connection stays, at 181 it
    // ends.
    m_time.Set(connected + 180s);
    EXPECT_TRUE(peerman().SendMessages(broadcast));
    EXPECT_FALSE(broadcast->m_disconnect_requested);
    m_time.Set(connected + 181s);
    EXPECT_TRUE(peerman().SendMessages(broadcast));
    EXPECT_TRUE(broadcast->m_disconnect_requested);
    LogCategoryOn privatebroadcast{KXLog::PRIVATEBROADCAST};
    CNode* late{Handshaken(CT::PRIVATE_BROADCAST, "1.2.3.2")};
    // The time is passed in here, in microseconds, and shows how fine the limit is: one
    // microsecond past 180 s is enough.
    EXPECT_TRUE(peerman().ShortLivedConnectionEnded(*late, std::chrono::microseconds{late->m_connected_time + 180s} + 1us));
    EXPECT_EQ(m_log.Count(FormatToString("Disconnecting: did not complete the transaction send within 180 seconds, %s", late->LogPeer())), 1u);
    EXPECT_EQ(Sent(), 0u) << "no ping, address, inventory or getdata on a private-broadcast connection";

    CNode* addr_fetch{Handshaken(CT::ADDR_FETCH, "1.2.3.3")};
    const std::chrono::microseconds born{addr_fetch->m_connected_time};
    // Address-fetch connections get 300 s, with the same rule at the limit.
    EXPECT_FALSE(peerman().ShortLivedConnectionEnded(*addr_fetch, born + 300s));
    EXPECT_FALSE(addr_fetch->m_disconnect_requested);
    EXPECT_TRUE(peerman().ShortLivedConnectionEnded(*addr_fetch, born + 300s + 1us));
    EXPECT_TRUE(addr_fetch->m_disconnect_requested);
    EXPECT_EQ(m_log.Count(FormatToString("addrfetch connection timeout, %s", addr_fetch->DisconnectMsg())), 1u);
}

TEST_F(PeerManagerSendLoop, HeadersSyncStartsWithOnePeerUnlessTheBestHeaderIsRecent)
{
    const CBlockIndex* best{m_setup->m_chain.chain.chainman().m_best_header};
    ASSERT_NE(best, nullptr);
    // Forty-eight hours make the best header old, so only one peer may sync, and the preferred one
    // is served first.
    const std::chrono::seconds old_now{std::chrono::seconds{best->nTime} + 48h};
    m_time.Set(old_now);
    CNode* first{Handshaken(CT::OUTBOUND_FULL_RELAY, "1.2.3.1")};
    CNode* second{Handshaken(CT::OUTBOUND_FULL_RELAY, "1.2.3.2")};
    MakePreferred(first);
    EXPECT_TRUE(peerman().SendMessages(first));
    EXPECT_EQ(m_log.Count(FormatToString("initial getheaders (%d) to peer=%d", best->nHeight - 1, first->GetId())), 1u);
    const std::optional<V1Message> request{ReadUntil(*m_peer_socks[0], "getheaders")};
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(ParseGetHeaders(request->payload).locator.front(), best->pprev->GetBlockHash()) << "from the best header's parent";
    EXPECT_TRUE(State(first).m_sync_started);
    EXPECT_EQ(peerman().m_sync_started_count, 1);
    // 48 hours behind at 600 s a block: 288 headers, a millisecond each.
    EXPECT_EQ(PeerOf(first).m_headers_sync_deadline, std::chrono::microseconds{old_now} + 900s + 288ms);

    EXPECT_TRUE(peerman().SendMessages(second));
    EXPECT_FALSE(State(second).m_sync_started) << "one peer syncs while the best header is old";
    // The clock goes back to 23 hours after the best header, which now counts as recent. The first
    // peer keeps its sync, so the count rises to 2.
    m_time.Set(std::chrono::seconds{best->nTime} + 23h);
    EXPECT_TRUE(peerman().SendMessages(second));
    EXPECT_TRUE(State(second).m_sync_started) << "a recent best header lets every peer sync";
    EXPECT_EQ(peerman().m_sync_started_count, 2);
}

TEST_F(PeerManagerSendLoop, DueRequestsAreSentInGetdataBatchesOfAThousand)
{
    struct Case {
        bool with_blocks;
        std::vector<size_t> sizes;
    };
    // Twenty headers are more than the 16 blocks requested from one peer in a pass, so the limit
    // shows: 2'500 transactions plus 16 blocks make batches of 1000, 1000 and 516.
    const CBlockIndex* best{m_builder.AddHeaders(Tip(), 20)};
    int n{0};
    for (const Case& c : {Case{false, {1000, 1000, 500}}, Case{true, {1000, 1000, 516}}}) {
        CNode* node{Handshaken(CT::OUTBOUND_FULL_RELAY, FormatToString("1.2.3.%d", ++n))};
        if (c.with_blocks) {
            const std::lock_guard lock{cs_main};
            peerman().State(node->GetId())->m_best_known_block = best;
        }
        {
            const std::lock_guard lock{peerman().m_tx_download_mutex};
            // Being preferred and relaying by wtxid spares the peer the request delays, so
            // announcements made at NOW are due in the same pass.
            peerman().m_txdownload.ConnectedPeer(node->GetId(), {.m_preferred = true, .m_relay_permissions = false, .m_wtxid_relay = true});
            for (uint32_t i{0}; i < 2'500; ++i) {
                // The case number sits 64 bits up, so the second peer's ids differ from the
                // first's; a transaction already requested from one peer would not be asked of the
                // other.
                peerman().m_txdownload.AddTxAnnouncement(node->GetId(), Wtxid::FromUint256(ArithToUint256(arith_uint256{i + 1} + (arith_uint256{static_cast<uint64_t>(n)} << 64))),
                                                         std::chrono::microseconds{NOW});
            }
        }
        EXPECT_TRUE(peerman().SendMessages(node));
        std::vector<size_t> sizes;
        std::vector<CInv> first_batch;
        for (int batch{0}; batch < 3; ++batch) {
            const std::optional<V1Message> getdata{ReadUntil(*m_peer_socks.back(), "getdata")};
            ASSERT_TRUE(getdata.has_value()) << batch;
            const std::vector<CInv> inventory{ParseInventory(getdata->payload)};
            if (batch == 0) first_batch = inventory;
            sizes.push_back(inventory.size());
        }
        EXPECT_EQ(sizes, c.sizes) << c.with_blocks;
        const size_t blocks{c.with_blocks ? 16u : 0u};
        // Blocks fill the front of the first batch in rising height from the tip's child, which
        // leaves 984 places for transactions.
        for (size_t i{0}; i < blocks; ++i) {
            EXPECT_EQ(first_batch[i].type, uint32_t{MSG_WITNESS_BLOCK}) << i;
            EXPECT_EQ(first_batch[i].hash, best->GetAncestor(Tip()->nHeight + 1 + static_cast<int>(i))->GetBlockHash()) << i;
        }
        EXPECT_EQ(first_batch[blocks].type, uint32_t{MSG_WTX});
        if (c.with_blocks) {
            EXPECT_EQ(m_log.Count(FormatToString("Requesting block %s (%d) peer=%d", first_batch[0].hash.ToString(), Tip()->nHeight + 1, node->GetId())),
                      1u);
        }
    }
}

TEST_F(PeerManagerSendLoop, AnOutboundPeerBehindOurTipIsCheckedThenDropped)
{
    CNode* node{Handshaken(CT::OUTBOUND_FULL_RELAY, "1.2.3.1")};
    StartSync(node);
    const CBlockIndex* behind{Tip()->pprev};
    const std::lock_guard lock{cs_main};
    CNodeState& state{*peerman().State(node->GetId())};
    state.m_best_known_block = behind;
    // The first call only starts a period of 1200 s and records our tip as the benchmark.
    peerman().ConsiderEviction(*node, PeerOf(node), NOW);
    EXPECT_EQ(state.m_chain_sync.m_deadline, NOW + 1200s);
    EXPECT_EQ(state.m_chain_sync.m_work_header, Tip());
    // At the deadline itself nothing happens yet. One second later the peer gets a last
    // "getheaders" and 120 s to answer, 1201 + 120 = 1321, and that second deadline is also
    // enforced only once it is exceeded, at 1322.
    peerman().ConsiderEviction(*node, PeerOf(node), NOW + 1200s);
    EXPECT_FALSE(state.m_chain_sync.m_getheaders_sent);
    m_time.Set(NOW + 1201s);
    peerman().ConsiderEviction(*node, PeerOf(node), NOW + 1201s);
    EXPECT_TRUE(state.m_chain_sync.m_getheaders_sent);
    EXPECT_EQ(state.m_chain_sync.m_deadline, NOW + 1321s);
    EXPECT_EQ(m_log.Count(FormatToString("sending getheaders to outbound peer=%d to verify chain work (current best known block:%s, benchmark "
                                         "blockhash: %s)",
                                         node->GetId(), behind->GetBlockHash().ToString(), Tip()->GetBlockHash().ToString())),
              1u);
    const std::optional<V1Message> request{ReadUntil(*m_peer_socks[0], "getheaders")};
    ASSERT_TRUE(request.has_value());
    // Starting at the parent lets a peer that has our tip answer with at least that one header.
    EXPECT_EQ(ParseGetHeaders(request->payload).locator.front(), Tip()->pprev->GetBlockHash());
    peerman().ConsiderEviction(*node, PeerOf(node), NOW + 1321s);
    EXPECT_FALSE(node->m_disconnect_requested);
    peerman().ConsiderEviction(*node, PeerOf(node), NOW + 1322s);
    EXPECT_TRUE(node->m_disconnect_requested);
    EXPECT_EQ(m_log.Count(FormatToString("Outbound peer has old chain, best known block = %s, %s", behind->GetBlockHash().ToString(),
                                         node->DisconnectMsg())),
              1u);
}

TEST_F(PeerManagerSendLoop, ReachingTheRecordedTipWhileOursMovedOnStartsANewPeriod)
{
    CNode* node{Handshaken(CT::BLOCK_RELAY, "1.2.3.1")};
    StartSync(node);
    CBlockIndex* recorded{Tip()};
    const std::lock_guard lock{cs_main};
    CNodeState& state{*peerman().State(node->GetId())};
    state.m_best_known_block = recorded->pprev;
    peerman().ConsiderEviction(*node, PeerOf(node), NOW);
    CBlockIndex* moved{m_builder.AddHeader(recorded)};
    // Only the index moves to the new header and no block is connected, which is enough because
    // the check compares the work of block indexes.
    m_setup->m_chain.chainstate().m_chain.SetTipIndex(moved);
    state.m_best_known_block = recorded;
    // The peer has reached the old benchmark but has less work than the new tip. It made progress,
    // so it gets a whole new period, until NOW + 1800 s, against the new tip.
    peerman().ConsiderEviction(*node, PeerOf(node), NOW + 600s);
    EXPECT_EQ(state.m_chain_sync.m_deadline, NOW + 600s + 1200s);
    EXPECT_EQ(state.m_chain_sync.m_work_header, moved);
    // Once the peer has the work of our tip, the period is dropped and both fields are cleared.
    state.m_best_known_block = moved;
    peerman().ConsiderEviction(*node, PeerOf(node), NOW + 700s);
    EXPECT_EQ(state.m_chain_sync.m_deadline, 0s) << "caught up";
    EXPECT_EQ(state.m_chain_sync.m_work_header, nullptr);
}

TEST_F(PeerManagerSendLoop, InboundManualAndProtectedPeersAreNeverConsideredForEviction)
{
    std::vector<CNode*> nodes{Handshaken(CT::INBOUND, "1.2.3.1"), Handshaken(CT::MANUAL, "1.2.3.2"), Handshaken(CT::OUTBOUND_FULL_RELAY, "1.2.3.3")};
    for (CNode* node : nodes) StartSync(node);
    const std::lock_guard lock{cs_main};
    peerman().State(nodes[2]->GetId())->m_chain_sync.m_protected = true;
    // Raised together with the flag, so that the counter agrees with the number of protected
    // peers.
    ++peerman().m_outbound_peers_with_protect_from_disconnect;
    // For an unprotected outbound peer behind our tip, these three calls would set the deadline,
    // send the "getheaders" and then disconnect, so each stage would show up here.
    for (const std::chrono::seconds now : {NOW, NOW + 5000s, NOW + 10'000s}) {
        for (CNode* node : nodes) {
            peerman().ConsiderEviction(*node, PeerOf(node), now);
            EXPECT_EQ(peerman().State(node->GetId())->m_chain_sync.m_deadline, 0s);
            EXPECT_FALSE(node->m_disconnect_requested);
        }
    }
}

} // namespace
