/*
 * Checks what the peer manager reports and announces: statistics of a peer, the summary, the
 * service flags wanted from peers, the text logged for a new peer and the periodic re-announcement
 * of unbroadcast transactions. Tests write straight into the two records kept for a peer, the
 * chain-sync state and the Peer with its optional TxRelay, then read the result through the public
 * call. Output structs get marker values first where a field must be left alone or reset. The last
 * test runs a live scheduler and measures against the steady clock.
 */
#include <net_processing_impl.h>

#include <headerssync.h>
#include <scheduler.h>
#include <test/util/mempool_accept.h>
#include <test/util/mock_time.h>
#include <test/util/peerman_fixture.h>
#include <test/util/wait_for.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using CT = ConnectionType;
using tinyformat::FormatToString;

constexpr std::chrono::seconds QUERY_CLOCK_NOW{1'700'000'000};

class PeerManagerQueries : public PeerManagerTest
{
protected:
    // Returns a copy taken under the inventory mutex, so a test can compare it while the scheduler
    // thread adds to the original. The peer must have a relay record, as the pointer is not
    // checked.
    std::set<Wtxid> Queued(const CNode* node)
    {
        TxRelay* relay{peerman().GetPeerRef(node->GetId())->GetTxRelay()};
        std::lock_guard lock{relay->m_inventory_mutex};
        return relay->m_inventory_to_send;
    }
};

TEST_F(PeerManagerQueries, StatisticsOfUnknownAndRecordlessPeers)
{
    CNodeStateStats stats;
    stats.m_sync_height = 77;
    stats.m_relays_txs = true;
    EXPECT_FALSE(peerman().GetNodeStateStats(99, stats));
    EXPECT_EQ(stats.m_sync_height, 77);
    EXPECT_TRUE(stats.m_relays_txs);
    EXPECT_TRUE(stats.m_heights_in_flight.empty());

    const CNode* node{Connect(CT::OUTBOUND_FULL_RELAY, "1.2.3.4")};
    const NodeId id{node->GetId()};
    const std::vector<CBlock> blocks{m_setup->m_chain.chain.Extend(Tip(), 1)};
    m_setup->RequestBlock(id, m_setup->m_chain.chain.Lookup(blocks[0].GetHash()));
    State(node).m_best_known_block = Tip();
    // Removing only the Peer record leaves the chain-sync state, so the call still fills in the
    // sync height and the blocks in flight but returns false. No common block was recorded, hence
    // the -1.
    const PeerRef kept{peerman().RemovePeer(id)};
    CNodeStateStats without_peer;
    EXPECT_FALSE(peerman().GetNodeStateStats(id, without_peer));
    EXPECT_EQ(without_peer.m_sync_height, Tip()->nHeight);
    EXPECT_EQ(without_peer.m_common_height, -1);
    EXPECT_EQ(without_peer.m_heights_in_flight, std::vector<int>{Tip()->nHeight + 1});
    std::lock_guard lock{peerman().m_peer_mutex};
    peerman().m_peers.emplace(id, kept);
}

TEST_F(PeerManagerQueries, StatisticsOfAPeerAndTheSummary)
{
    const CNode* node{Connect(CT::OUTBOUND_FULL_RELAY, "1.2.3.4")};
    const NodeId id{node->GetId()};
    const std::vector<CBlock> blocks{m_setup->m_chain.chain.Extend(Tip(), 2)};
    MockTimeScope time{QUERY_CLOCK_NOW};
    m_setup->RequestBlock(id, m_setup->m_chain.chain.Lookup(blocks[0].GetHash()));
    m_setup->RequestBlock(id, m_setup->m_chain.chain.Lookup(blocks[1].GetHash()));
    State(node).m_best_known_block = Tip();
    State(node).m_last_common_block = m_setup->m_chain.chain.Genesis();

    const PeerRef peer{peerman().GetPeerRef(id)};
    peer->m_remote_services = TEST_LOCAL_SERVICES;
    // A nonzero nonce marks an unanswered ping; sent 3 seconds before the mocked now, it gives a
    // wait of 3 s. Setting the nonce to 0 further down ends the wait although the sent time stays.
    peer->m_ping_nonce = 5;
    peer->m_ping_sent_time = std::chrono::duration_cast<std::chrono::microseconds>(QUERY_CLOCK_NOW - 3s);
    TxRelay& relay{m_setup->StartTxRelay(id)};
    {
        std::lock_guard lock{relay.m_filter_mutex};
        relay.m_wants_tx_relay = true;
    }
    relay.m_peer_feefilter = 1234;
    relay.m_inv_sequence_mark = 7;
    relay.m_inventory_to_send = {Wtxid::FromUint256(TaggedHash(1)), Wtxid::FromUint256(TaggedHash(2))};
    peer->m_addr_processed = 5;
    peer->m_addr_rate_limited = 3;
    EXPECT_TRUE(peerman().SetupAddressRelay(*peer));
    // Kept to show that a second call returns true again without replacing the filter, which would
    // forget the addresses known so far.
    const RollingBloomFilter* addr_known{peer->m_addr_known.get()};
    ASSERT_NE(addr_known, nullptr);
    EXPECT_TRUE(peerman().SetupAddressRelay(*peer));
    EXPECT_EQ(peer->m_addr_known.get(), addr_known) << "set up once";
    const CChainParams& params{m_setup->m_chain.chain.params()};
    // This sync starts at the tip's parent, so before a header arrives its height is the tip's
    // minus one.
    peer->m_low_work_sync = std::make_unique<HeadersSyncState>(id, params.consensus, params.headersSyncParams, Tip()->pprev, arith_uint256{1});
    peer->m_clock_offset = -42s;

    CNodeStateStats stats;
    ASSERT_TRUE(peerman().GetNodeStateStats(id, stats));
    EXPECT_EQ(stats.m_sync_height, Tip()->nHeight);
    EXPECT_EQ(stats.m_common_height, 0);
    EXPECT_EQ(stats.m_heights_in_flight, (std::vector<int>{Tip()->nHeight + 1, Tip()->nHeight + 2}));
    EXPECT_EQ(stats.m_services, TEST_LOCAL_SERVICES);
    EXPECT_EQ(stats.m_ping_wait, 3s);
    EXPECT_TRUE(stats.m_relays_txs);
    EXPECT_EQ(stats.m_feefilter_received, 1234);
    EXPECT_EQ(stats.m_last_inv_sequence, 7u);
    EXPECT_EQ(stats.m_inventory_to_send_count, 2);
    EXPECT_EQ(stats.m_addr_processed, 5u);
    EXPECT_EQ(stats.m_addr_rate_limited, 3u);
    EXPECT_TRUE(stats.m_addr_relay_enabled);
    EXPECT_EQ(stats.m_presync_height, Tip()->nHeight - 1);
    EXPECT_EQ(stats.m_time_offset, -42s);

    // Pong received, no relay record, no low-work sync: the defaults, and what has none stays.
    peer->m_ping_nonce = 0;
    const CNode* quiet{Connect(CT::BLOCK_RELAY, "1.2.3.5")};
    for (const NodeId nodeid : {id, quiet->GetId()}) {
        CNodeStateStats again;
        again.m_relays_txs = true;
        again.m_feefilter_received = 9;
        again.m_inventory_to_send_count = 9;
        // This marker has to survive: without a relay record the sequence is not written, whereas
        // the fee filter and the inventory count are reset to 0.
        again.m_last_inv_sequence = 99;
        ASSERT_TRUE(peerman().GetNodeStateStats(nodeid, again));
        EXPECT_EQ(again.m_ping_wait, 0us);
        if (nodeid == id) continue;
        EXPECT_FALSE(again.m_relays_txs);
        EXPECT_EQ(again.m_feefilter_received, 0);
        EXPECT_EQ(again.m_inventory_to_send_count, 0);
        EXPECT_EQ(again.m_last_inv_sequence, 99u);
        EXPECT_EQ(again.m_presync_height, -1);
        EXPECT_EQ(again.m_sync_height, -1);
        EXPECT_FALSE(again.m_addr_relay_enabled);
    }

    // Added out of order: sorted they are -10, 20, 30, 40, 50, with 30 in the middle. The fresh
    // manager below has no samples and reports 0.
    for (const int64_t offset : {50, -10, 30, 20, 40}) peerman().m_outbound_time_offsets.Add(std::chrono::seconds{offset});
    EXPECT_EQ(peerman().GetInfo().median_outbound_time_offset, 30s);
    EXPECT_FALSE(peerman().GetInfo().ignores_incoming_txs);
    PeerManagerOptions blocks_only;
    blocks_only.ignore_incoming_txs = true;
    const PeerManagerInfo info{m_setup->MakePeerManager(blocks_only)->GetInfo()};
    EXPECT_TRUE(info.ignores_incoming_txs);
    EXPECT_EQ(info.median_outbound_time_offset, 0s);
}

TEST_F(PeerManagerQueries, DesirableServicesFollowTheTipAge)
{
    MockTimeScope time{QUERY_CLOCK_NOW};
    // No block time is known yet, so the tip counts as old and the full set, 8 + 1, is wanted.
    EXPECT_EQ(peerman().GetDesirableServiceFlags(static_cast<ServiceFlags>(1033)), 9u) << "before SetBestBlock";
    peerman().SetBestBlock(3, QUERY_CLOCK_NOW);
    EXPECT_EQ(peerman().m_best_height, 3);
    struct Case {
        uint64_t offered;
        std::chrono::seconds tip_age;
        uint64_t desirable;
    };
    // 1033 is 1024 + 8 + 1. A peer offering 1024 needs only that and 8 while the tip is under 144
    // spacings of 600 s old: 86'399 s divides to 143 and gives 1032, 86'400 s to 144 and gives 9.
    // Without 1024 on offer the answer is 9 even at age 0.
    for (const Case& c : {Case{1033, 143 * 600s, 1032}, Case{1033, 143 * 600s + 599s, 1032}, Case{1024, 143 * 600s, 1032},
                          Case{1033, 144 * 600s, 9}, Case{9, 0s, 9}, Case{1, 0s, 9}}) {
        time.Set(QUERY_CLOCK_NOW + c.tip_age);
        const ServiceFlags offered{static_cast<ServiceFlags>(c.offered)};
        EXPECT_EQ(peerman().GetDesirableServiceFlags(offered), c.desirable) << c.offered << " " << c.tip_age.count();
    }
    // The offer 1033 contains both 1032 and 9, so the age does not matter; NODE_NETWORK_LIMITED
    // alone is 1024 and lacks the 8 needed either way.
    for (const std::chrono::seconds tip_age : {143 * 600s, 144 * 600s}) {
        time.Set(QUERY_CLOCK_NOW + tip_age);
        EXPECT_TRUE(peerman().HasAllDesirableServiceFlags(static_cast<ServiceFlags>(1033))) << tip_age.count();
        EXPECT_FALSE(peerman().HasAllDesirableServiceFlags(NODE_NETWORK_LIMITED)) << tip_age.count();
    }
}

TEST_F(PeerManagerQueries, AnnounceTimeHookSendPingsAndTheNewPeerText)
{
    std::vector<const CNode*> nodes{Connect(CT::OUTBOUND_FULL_RELAY, "1.2.3.4"), Connect(CT::BLOCK_RELAY, "9.9.9.9")};
    // This node is built by hand because the last argument of AddNode turns on the v2 transport.
    // Its log text says "detecting", as an inbound peer has not yet shown which transport it
    // speaks.
    auto [ours, theirs]{LoopbackTcpPair()};
    m_peer_socks.push_back(std::move(theirs));
    CNode* inbound_v2{m_setup->AddNode(CT::INBOUND, "1.2.3.4", std::shared_ptr<Sock>{std::move(ours)}, NetPermissionFlags::None, true)};
    peerman().InitializeNode(*inbound_v2, TEST_LOCAL_SERVICES);
    nodes.push_back(inbound_v2);

    peerman().UpdateLastBlockAnnounceTime(nodes[0]->GetId(), 1'234);
    peerman().UpdateLastBlockAnnounceTime(99, 5);
    EXPECT_EQ(State(nodes[0]).m_last_block_announcement, 1'234);
    EXPECT_EQ(State(nodes[1]).m_last_block_announcement, 0);

    peerman().SendPings();
    for (const CNode* node : nodes) EXPECT_TRUE(peerman().GetPeerRef(node->GetId())->m_ping_requested) << node->GetId();

    const_cast<CNode*>(nodes[0])->m_version = 70016;
    const_cast<CNode*>(nodes[1])->m_version = 70015;
    // The text ends in mapped_as only where the address maps to a number: the address shared by
    // the first and third node does, the second node's does not.
    EXPECT_EQ(peerman().FormatNewPeerLog(*nodes[0]),
              FormatToString("New outbound-full-relay peer connected: transport: v1, version: 70016, peer=%d, mapped_as=64512", nodes[0]->GetId()));
    EXPECT_EQ(peerman().FormatNewPeerLog(*nodes[1]),
              FormatToString("New block-relay-only peer connected: transport: v1, version: 70015, peer=%d", nodes[1]->GetId()));
    EXPECT_EQ(peerman().FormatNewPeerLog(*nodes[2]),
              FormatToString("New inbound peer connected: transport: detecting, version: 0, peer=%d, mapped_as=64512", nodes[2]->GetId()));
}

TEST_F(PeerManagerQueries, UnbroadcastTransactionsAreAnnouncedEveryTenToFifteenMinutes)
{
    const CNode* node{Connect(CT::OUTBOUND_FULL_RELAY, "1.2.3.4")};
    m_setup->StartTxRelay(node->GetId());
    std::set<Wtxid> unbroadcast;
    CTransactionRef broadcast_already;
    for (int i{0}; i < 3; ++i) {
        const COutPoint coin{m_setup->m_chain.AddCoin(100'000)};
        const CTransactionRef tx{MakeTransactionRef(mempool_test::SpendAnyone({coin}, {99'000}))};
        ASSERT_EQ(m_setup->m_chain.Accept(tx).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
        // The third transaction is in the pool but not recorded as unbroadcast, which makes it the
        // control for the last check.
        if (i == 2) {
            broadcast_already = tx;
            continue;
        }
        m_setup->m_chain.pool->RecordUnbroadcast(tx->GetHash());
        unbroadcast.insert(tx->GetWitnessHash());
    }

    CScheduler scheduler;
    scheduler.serviceThread = std::thread{[&] { scheduler.runTasks(); }};
    // A failed ASSERT leaves the test at once. This guard is declared after the scheduler and so
    // destroyed before it, which joins the thread on that path too.
    struct StopAtExit {
        CScheduler& scheduler;
        ~StopAtExit() { scheduler.stopAndJoin(); }
    } stop_at_exit{scheduler};
    // Due in [from + 600 s, to + 900 s): the next re-announcement, queued after the 45 s stale-tip check.
    const auto expect_next_run{[&](std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
        std::chrono::steady_clock::time_point first, last;
        // A running task is out of the queue until it queues its successor, so the wait asks for
        // both entries. The old entry, moved into the past by AdvanceTime, cannot meet the lower
        // bound; only a new one ends the wait.
        ASSERT_TRUE(WaitFor([&] { return scheduler.GetQueueInfo(first, last) == 2 && last >= from + 600s; }));
        EXPECT_LT(last, to + 900s);
    }};
    const auto before_start{std::chrono::steady_clock::now()};
    peerman().StartScheduledTasks(scheduler);
    expect_next_run(before_start, std::chrono::steady_clock::now());
    EXPECT_TRUE(Queued(node).empty());

    for (int run{1}; run <= 2; ++run) {
        {
            // Emptied so that the second run has to queue both again. The lock ends with the
            // block, as the scheduler thread needs the mutex to add entries.
            TxRelay* relay{peerman().GetPeerRef(node->GetId())->GetTxRelay()};
            std::lock_guard lock{relay->m_inventory_mutex};
            relay->m_inventory_to_send.clear();
        }
        const auto before_run{std::chrono::steady_clock::now()};
        scheduler.AdvanceTime(900s);
        ASSERT_TRUE(WaitFor([&] { return Queued(node) == unbroadcast; })) << "run " << run;
        expect_next_run(before_run, std::chrono::steady_clock::now());
        // Announcing does not clear the unbroadcast marks, so the next round finds the same two.
        EXPECT_EQ(m_setup->m_chain.pool->UnbroadcastTxids().size(), 2u);
    }
    EXPECT_FALSE(Queued(node).contains(broadcast_already->GetWitnessHash()));
}

} // namespace
