#include <private_broadcast.h>

#include <primitives/transaction.h>
#include <script/script.h>
#include <test/util/mock_time.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

/** A transaction of its own for each `tag`; `witness` changes the wtxid but not the txid. */
CTransactionRef MakeTx(uint8_t tag, uint8_t witness = 0)
{
    CMutableTransaction mtx;
    uint256 prev;
    prev.begin()[0] = tag;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), 0});
    if (witness != 0) mtx.vin[0].scriptWitness.stack = {{witness}};
    mtx.vout.emplace_back(1000, CScript{} << OP_TRUE);
    return MakeTransactionRef(std::move(mtx));
}

CService Peer(uint8_t last)
{
    in_addr addr{};
    addr.s_addr = htonl(0x7f000000U | last);
    return CService{addr, static_cast<uint16_t>(9000 + last)};
}

NodeClock::time_point At(std::chrono::seconds s) { return NodeClock::time_point{s}; }

class PrivateBroadcastTest : public ::testing::Test
{
protected:
    static constexpr std::chrono::seconds START{1'700'000'000};
    MockTimeScope m_clock{START};
    PrivateBroadcast m_queue;

    void SetClock(std::chrono::seconds since_start) { m_clock.Set(START + since_start); }
    /** The transactions in the map's order, as the listing gives them. */
    std::vector<CTransactionRef> InMapOrder() const
    {
        std::vector<CTransactionRef> txs;
        for (const auto& info : m_queue.GetBroadcastInfo()) txs.push_back(info.tx);
        return txs;
    }
};

TEST_F(PrivateBroadcastTest, AddQueuesEachWtxidOnce)
{
    const CTransactionRef tx{MakeTx(1)};
    EXPECT_FALSE(m_queue.HavePendingTransactions());
    EXPECT_TRUE(m_queue.Add(tx));
    EXPECT_TRUE(m_queue.HavePendingTransactions());
    ASSERT_TRUE(m_queue.PickTxForSend(1, Peer(1)));

    // The same transaction again, later, as another object: nothing changes.
    SetClock(50s);
    EXPECT_FALSE(m_queue.Add(MakeTx(1)));
    auto info{m_queue.GetBroadcastInfo()};
    ASSERT_EQ(info.size(), 1U);
    EXPECT_EQ(info[0].time_added, At(START));
    EXPECT_EQ(info[0].peers.size(), 1U);

    // Same txid, another witness: a separate entry.
    const CTransactionRef other_witness{MakeTx(1, 7)};
    ASSERT_EQ(other_witness->GetHash(), tx->GetHash());
    ASSERT_NE(other_witness->GetWitnessHash(), tx->GetWitnessHash());
    EXPECT_TRUE(m_queue.Add(other_witness));
    EXPECT_EQ(m_queue.GetBroadcastInfo().size(), 2U);

    EXPECT_EQ(m_queue.Remove(tx), 0U);
    EXPECT_EQ(m_queue.Remove(other_witness), 0U);
    EXPECT_FALSE(m_queue.HavePendingTransactions());
}

TEST_F(PrivateBroadcastTest, PicksTheLeastUsedTransaction)
{
    EXPECT_FALSE(m_queue.PickTxForSend(1, Peer(1)));
    EXPECT_FALSE(m_queue.GetTxForNode(1));

    m_queue.Add(MakeTx(1));
    m_queue.Add(MakeTx(2));
    const std::vector<CTransactionRef> order{InMapOrder()};
    // With nothing confirmed, picks alternate, starting with the first in map order.
    for (NodeId node{1}; node <= 4; ++node) {
        SetClock(std::chrono::seconds{node});
        const auto picked{m_queue.PickTxForSend(node, Peer(static_cast<uint8_t>(node)))};
        ASSERT_TRUE(picked);
        EXPECT_EQ(*picked, order[(node - 1) % 2]) << node;
    }

    // Each pick is recorded with a copy of the address and the pick time, unconfirmed.
    const auto info{m_queue.GetBroadcastInfo()};
    ASSERT_EQ(info[0].peers.size(), 2U);
    EXPECT_EQ(info[0].peers[0].address, Peer(1));
    EXPECT_EQ(info[0].peers[0].sent, At(START + 1s));
    EXPECT_FALSE(info[0].peers[0].received);
    EXPECT_EQ(info[0].peers[1].address, Peer(3));
    EXPECT_EQ(info[1].peers[1].sent, At(START + 4s));
}

TEST_F(PrivateBroadcastTest, PickOrderComparesPicksThenConfirmationsThenTimes)
{
    m_queue.Add(MakeTx(1));
    m_queue.Add(MakeTx(2));
    const std::vector<CTransactionRef> order{InMapOrder()};
    ASSERT_EQ(*m_queue.PickTxForSend(1, Peer(1)), order[0]);
    ASSERT_EQ(*m_queue.PickTxForSend(2, Peer(2)), order[1]);

    // Both picked once; the first one confirmed: the unconfirmed one goes first.
    m_queue.NodeConfirmedReception(1);
    EXPECT_EQ(*m_queue.PickTxForSend(3, Peer(3)), order[1]);
    // Now the second has two picks: the first (one pick) wins although it was confirmed.
    EXPECT_EQ(*m_queue.PickTxForSend(4, Peer(4)), order[0]);

    // Equal picks and confirmations: the one picked longest ago.
    PrivateBroadcast times;
    times.Add(MakeTx(3));
    times.Add(MakeTx(4));
    std::vector<CTransactionRef> t_order;
    for (const auto& info : times.GetBroadcastInfo()) t_order.push_back(info.tx);
    SetClock(10s);
    times.PickTxForSend(10, Peer(10));
    SetClock(5s); // the clock went back: the second entry's pick is now the older one
    times.PickTxForSend(11, Peer(11));
    SetClock(20s);
    EXPECT_EQ(*times.PickTxForSend(12, Peer(12)), t_order[1]);
}

TEST_F(PrivateBroadcastTest, PeersAreLookedUpByTheirPick)
{
    const CTransactionRef tx{MakeTx(1)};
    m_queue.Add(tx);
    m_queue.PickTxForSend(5, Peer(5));
    EXPECT_EQ(*m_queue.GetTxForNode(5), tx);
    EXPECT_FALSE(m_queue.GetTxForNode(6));

    EXPECT_FALSE(m_queue.DidNodeConfirmReception(5));
    EXPECT_FALSE(m_queue.DidNodeConfirmReception(6));
    m_queue.NodeConfirmedReception(6); // never picked: nothing happens
    EXPECT_FALSE(m_queue.GetBroadcastInfo()[0].peers[0].received);

    SetClock(3s);
    m_queue.NodeConfirmedReception(5);
    EXPECT_TRUE(m_queue.DidNodeConfirmReception(5));
    EXPECT_EQ(m_queue.GetBroadcastInfo()[0].peers[0].received, At(START + 3s));
    SetClock(9s);
    m_queue.NodeConfirmedReception(5); // a second confirmation overwrites the first
    EXPECT_EQ(m_queue.GetBroadcastInfo()[0].peers[0].received, At(START + 9s));
}

TEST_F(PrivateBroadcastTest, StalenessFollowsConfirmationsAndTheClock)
{
    const CTransactionRef unconfirmed{MakeTx(1)};
    const CTransactionRef confirmed{MakeTx(2)};
    m_queue.Add(unconfirmed);
    m_queue.Add(confirmed);
    for (NodeId node{1}; node <= 6; ++node) m_queue.PickTxForSend(node, Peer(static_cast<uint8_t>(node)));
    SetClock(100s);
    m_queue.NodeConfirmedReception(*m_queue.GetTxForNode(1) == confirmed ? 1 : 2);

    struct Case {
        std::chrono::seconds now;
        std::set<CTransactionRef> stale;
    };
    for (const Case& c : {
             Case{160s, {}},          // confirmed 60 s ago exactly: not yet
             Case{161s, {confirmed}}, // more than 60 s after the latest confirmation
             Case{300s, {confirmed}}, // queued 300 s ago exactly: not yet, however often picked
             Case{301s, {confirmed, unconfirmed}},
             Case{50s, {}},           // the clock moved back: nothing is stale
         }) {
        SetClock(c.now);
        const auto stale{m_queue.GetStale()};
        EXPECT_EQ(std::set<CTransactionRef>(stale.begin(), stale.end()), c.stale) << c.now.count();
    }

    // Looking changed nothing; a later confirmation makes the confirmed one fresh again.
    EXPECT_EQ(m_queue.GetBroadcastInfo()[0].peers.size(), 3U);
    SetClock(290s);
    m_queue.NodeConfirmedReception(*m_queue.GetTxForNode(3) == confirmed ? 3 : 4);
    SetClock(301s);
    EXPECT_EQ(m_queue.GetStale(), std::vector<CTransactionRef>{unconfirmed});
}

TEST_F(PrivateBroadcastTest, RemoveCountsConfirmationsAndForgetsEverything)
{
    const CTransactionRef tx{MakeTx(1)};
    const CTransactionRef picked_only{MakeTx(2)};
    EXPECT_FALSE(m_queue.Remove(tx));
    m_queue.Add(tx);
    m_queue.Add(picked_only);
    for (NodeId node{1}; node <= 6; ++node) m_queue.PickTxForSend(node, Peer(static_cast<uint8_t>(node)));
    std::vector<NodeId> of_tx;
    for (NodeId node{1}; node <= 6; ++node) {
        if (*m_queue.GetTxForNode(node) == tx) of_tx.push_back(node);
    }
    ASSERT_EQ(of_tx.size(), 3U);
    m_queue.NodeConfirmedReception(of_tx[0]);
    m_queue.NodeConfirmedReception(of_tx[2]);

    EXPECT_EQ(m_queue.Remove(tx), 2U);
    EXPECT_EQ(m_queue.Remove(picked_only), 0U);
    EXPECT_FALSE(m_queue.Remove(tx));
    for (NodeId node{1}; node <= 6; ++node) {
        EXPECT_FALSE(m_queue.GetTxForNode(node));
        EXPECT_FALSE(m_queue.DidNodeConfirmReception(node));
    }
    EXPECT_FALSE(m_queue.HavePendingTransactions());
}

TEST_F(PrivateBroadcastTest, ListingIsACopyInMapOrder)
{
    for (uint8_t tag{1}; tag <= 3; ++tag) {
        SetClock(std::chrono::seconds{tag});
        m_queue.Add(MakeTx(tag));
    }
    SetClock(10s);
    m_queue.PickTxForSend(1, Peer(1));
    const auto before{m_queue.GetBroadcastInfo()};
    ASSERT_EQ(before.size(), 3U);
    for (const auto& info : before) EXPECT_EQ(info.time_added, At(START + std::chrono::seconds{info.tx->vin[0].prevout.hash.begin()[0]}));
    // Map order is stable: the listing and the first pick agree on it.
    EXPECT_EQ(before[0].peers.size(), 1U);

    m_queue.NodeConfirmedReception(1);
    m_queue.PickTxForSend(2, Peer(2));
    m_queue.Remove(before[1].tx);
    EXPECT_EQ(before.size(), 3U);
    EXPECT_FALSE(before[0].peers[0].received);
    EXPECT_EQ(before[1].peers.size(), 0U);
    EXPECT_EQ(m_queue.GetBroadcastInfo().size(), 2U);
}

TEST(PrivateBroadcastThreads, ConcurrentCallersKeepTheQueueConsistent)
{
    PrivateBroadcast queue;
    std::vector<CTransactionRef> txs;
    for (uint8_t tag{0}; tag < 16; ++tag) txs.push_back(MakeTx(tag));
    std::atomic<NodeId> next_node{0};
    std::vector<std::thread> threads;
    for (int t{0}; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (uint64_t i{static_cast<uint64_t>(t)}; i < 20'000; ++i) {
                const CTransactionRef& tx{txs[i % txs.size()]};
                switch ((t + i) % 5) {
                case 0: queue.Add(tx); break;
                case 1: {
                    const NodeId node{next_node++};
                    if (queue.PickTxForSend(node, Peer(static_cast<uint8_t>(node)))) queue.NodeConfirmedReception(node);
                    break;
                }
                case 2: queue.Remove(tx); break;
                case 3: queue.GetStale(); break;
                default:
                    for (const auto& info : queue.GetBroadcastInfo()) EXPECT_TRUE(info.tx);
                    break;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const CTransactionRef& tx : txs) queue.Remove(tx);
    EXPECT_FALSE(queue.HavePendingTransactions());
}

} // namespace
