/*
 * Tests how the peer manager queues transactions for private broadcast, sends them over
 * short-lived connections, retries stale ones, and lists or aborts them. The fixture rebuilds the
 * manager with the option on and mocks the clock at NOW; a transaction ages by moving m_time,
 * while the scheduler runs on its own steady clock. Checks combine log lines counted through
 * m_log, the connection manager's count of pending broadcast connections and the listing from
 * GetPrivateBroadcastInfo. The last test makes the same calls from several threads at once.
 */
#include <net_processing_impl.h>

#include <coins.h>
#include <logging.h>
#include <netbase.h>
#include <scheduler.h>
#include <test/util/mock_time.h>
#include <test/util/peer_messages.h>
#include <test/util/peerman_fixture.h>
#include <test/util/wait_for.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using CT = ConnectionType;
using tinyformat::FormatToString;

constexpr std::chrono::seconds NOW{1'700'000'000};

std::string Ids(const CTransactionRef& tx)
{
    return FormatToString("txid=%s, wtxid=%s", tx->GetHash().ToString(), tx->GetWitnessHash().ToString());
}

/** Stops and joins the scheduler however the test ends. */
struct RunningScheduler {
    CScheduler scheduler;
    // The thread's lambda captures `this`, so the object has to stay where it was built for as
    // long as tasks run.
    RunningScheduler() { scheduler.serviceThread = std::thread{[this] { scheduler.runTasks(); }}; }
    ~RunningScheduler() { scheduler.stopAndJoin(); }
};

class PeerManagerPrivateBroadcast : public PeerManagerTest
{
protected:
    PeerManagerPrivateBroadcast()
    {
        // The chain is made on the real clock, as block checks compare with it.
        m_time.Set(0s);
        PeerManagerOptions opts;
        opts.private_broadcast = true;
        // The m_time initialiser has already set NOW when this body starts, hence the step through
        // 0, which means the real clock, before Reset and the return to NOW after it.
        Reset(opts);
        m_time.Set(NOW);
    }

    size_t Pending() { return m_setup->m_connman->SubPendingBroadcastConnections(0); }
    // Pending() reads the counter by subtracting zero. Taking off all of it and adding n sets it
    // to exactly n, so a later check sees only what the call under test changed.
    void SetPending(size_t n)
    {
        m_setup->m_connman->SubPendingBroadcastConnections(Pending());
        m_setup->m_connman->AddPendingBroadcastConnections(n);
    }

    /** A transaction with witness data spending a coin of the chain state, so it passes a test acceptance. */
    CTransactionRef SpendableTx(COutPoint* coin = nullptr)
    {
        // A fresh coin per call keeps the transactions from conflicting; 100'000 in and 99'000 out
        // leaves a fee of 1'000.
        const COutPoint outpoint{m_setup->m_chain.AddCoin(100'000)};
        if (coin) *coin = outpoint;
        return MakeTransactionRef(mempool_test::SpendAnyone({outpoint}, {99'000}));
    }

    // Takes the coin out of the tip's view without a block or a pool transaction, so a queued
    // spender fails its next test acceptance because its input is gone.
    void SpendCoin(const COutPoint& coin)
    {
        const std::lock_guard lock{cs_main};
        ASSERT_TRUE(m_setup->m_chain.CoinsTip().SpendOutput(coin));
    }

    LogCategoryOn m_privbcast{KXLog::PRIVATEBROADCAST};
    MockTimeScope m_time{NOW};
};

TEST_F(PeerManagerPrivateBroadcast, QueueingRequestsThreeConnectionsOnlyTheFirstTime)
{
    const CTransactionRef tx{NumberedTx(1)};
    peerman().InitiateTxBroadcastPrivate(tx);
    EXPECT_EQ(m_log.Count("Requesting 3 new connections due to " + Ids(tx)), 1u);
    EXPECT_EQ(Pending(), 3u);
    peerman().InitiateTxBroadcastPrivate(tx);
    EXPECT_EQ(m_log.Count("Ignoring unnecessary request to schedule an already scheduled transaction: " + Ids(tx)), 1u);
    EXPECT_EQ(m_log.Count("Requesting"), 1u);
    EXPECT_EQ(Pending(), 3u);
    EXPECT_EQ(peerman().GetPrivateBroadcastInfo().size(), 1u);
    EXPECT_EQ(m_setup->m_chain.pool->size(), 0u) << "never announced through the pool";
}

TEST_F(PeerManagerPrivateBroadcast, VerackAnnouncesThePickedTransactionByTxidOrEndsTheConnection)
{
    for (const CTransactionRef& tx : {SpendableTx(), NumberedTx(2)}) {
        ASSERT_TRUE(peerman().m_private_broadcast.Add(tx));
        CNode* node{Connect(CT::PRIVATE_BROADCAST, "1.2.3.4")};
        peerman().PushPrivateBroadcastTx(*node);
        const std::string wtxid_part{tx->HasWitness() ? ", wtxid=" + tx->GetWitnessHash().ToString() : ""};
        EXPECT_EQ(m_log.Count(FormatToString("P2P handshake completed, sending INV for txid=%s%s, peer=%d", tx->GetHash().ToString(), wtxid_part,
                                             node->GetId())),
                  1u);
        const PeerMessage inv{ReadPeerMessage(*m_peer_socks.back())};
        EXPECT_EQ(inv.type, "inv");
        // Payload layout: a count of 1, the type 1 as four little-endian bytes, then the 32 bytes
        // of the txid, 37 in all.
        std::vector<uint8_t> expected{0x01, 0x01, 0x00, 0x00, 0x00};
        expected.insert(expected.end(), tx->GetHash().begin(), tx->GetHash().end());
        EXPECT_EQ(inv.payload, expected) << "one MSG_TX entry with the txid";
        EXPECT_EQ(peerman().m_private_broadcast.GetTxForNode(node->GetId()), tx);
        EXPECT_FALSE(node->m_disconnect_requested);
        // Leaves the queue empty, so the next round can pick only its own transaction and the
        // connection after the loop finds none.
        peerman().m_private_broadcast.Remove(tx);
    }
    EXPECT_EQ(m_log.Count(", wtxid="), 1u) << "only the transaction with witness data names its wtxid";

    CNode* in_vain{Connect(CT::PRIVATE_BROADCAST, "1.2.3.5")};
    const uint64_t sent{m_setup->m_connman->GetTotalBytesSent()};
    peerman().PushPrivateBroadcastTx(*in_vain);
    EXPECT_TRUE(in_vain->m_disconnect_requested);
    EXPECT_EQ(m_log.Count(FormatToString("Disconnecting: no more transactions for private broadcast (connected in vain), peer=%d", in_vain->GetId())),
              1u);
    EXPECT_EQ(m_setup->m_connman->GetTotalBytesSent(), sent);
}

TEST_F(PeerManagerPrivateBroadcast, RetriesStartAtOnceThenComeEveryTwoToThreeMinutes)
{
    std::chrono::steady_clock::time_point first, last;
    {
        // Without a service thread the tasks stay queued, so GetQueueInfo can count them: two
        // without the option, three with it.
        const auto without{m_setup->MakePeerManager({})};
        CScheduler scheduler;
        without->StartScheduledTasks(scheduler);
        EXPECT_EQ(scheduler.GetQueueInfo(first, last), 2u) << "no retry task without private broadcast";
    }
    {
        CScheduler scheduler;
        peerman().StartScheduledTasks(scheduler);
        ASSERT_EQ(scheduler.GetQueueInfo(first, last), 3u);
        EXPECT_LE(first, std::chrono::steady_clock::now()) << "due at once";
    }

    // A stale transaction queued before the start is retried without the scheduler's clock moving.
    const CTransactionRef tx{SpendableTx()};
    peerman().InitiateTxBroadcastPrivate(tx);
    // At 301 seconds the transaction is stale. Only the mocked clock moves, so the log line can
    // come only from a retry that was due when the tasks were started.
    m_time.Set(NOW + 301s);
    {
        RunningScheduler running;
        peerman().StartScheduledTasks(running.scheduler);
        EXPECT_TRUE(WaitFor([&] { return m_log.Count("Reattempting broadcast of stale") == 1; }));
    }

    CScheduler scheduler;
    const auto before{std::chrono::steady_clock::now()};
    // Each call handles what is stale now and queues one later run. Nothing services this
    // scheduler, so 200 due times pile up; each lies 120 to 180 seconds after its call, between
    // the two clock readings.
    for (int i{0}; i < 200; ++i) peerman().ReattemptPrivateBroadcast(scheduler);
    const auto after{std::chrono::steady_clock::now()};
    ASSERT_EQ(scheduler.GetQueueInfo(first, last), 200u) << "each run queues exactly the next";
    EXPECT_GE(first, before + 120s);
    EXPECT_LT(last, after + 180s);
    EXPECT_GT(last - first, 50s) << "spread over the minute";
}

TEST_F(PeerManagerPrivateBroadcast, StaleTransactionsAreRetestedAndInvalidOnesGivenUp)
{
    COutPoint valid_coin, spent_coin;
    const CTransactionRef valid{SpendableTx(&valid_coin)};
    const CTransactionRef spent{SpendableTx(&spent_coin)};
    peerman().InitiateTxBroadcastPrivate(valid);
    peerman().InitiateTxBroadcastPrivate(spent);
    SpendCoin(spent_coin);
    // Running the same test acceptance here yields the reason text the retry should log, so the
    // wording is not fixed in the test.
    const std::string reason{m_setup->m_chain.Accept(spent, /*test_accept=*/true).m_validation_state.ToString()};
    ASSERT_FALSE(reason.empty());

    m_time.Set(NOW + 301s);
    const CTransactionRef young{SpendableTx()};
    peerman().InitiateTxBroadcastPrivate(young);
    // Three queued transactions have asked for nine connections; clearing them lets the next count
    // show only what the retry adds.
    SetPending(0);
    CScheduler scheduler;
    peerman().ReattemptPrivateBroadcast(scheduler);
    EXPECT_EQ(m_log.Count(FormatToString("Reattempting broadcast of stale txid=%s wtxid=%s", valid->GetHash().ToString(),
                                         valid->GetWitnessHash().ToString())),
              1u);
    EXPECT_EQ(m_log.Count(FormatToString("Giving up broadcast attempts for txid=%s wtxid=%s: %s", spent->GetHash().ToString(),
                                         spent->GetWitnessHash().ToString(), reason)),
              1u);
    EXPECT_EQ(m_log.Count("Reattempting"), 1u) << "the young one is not stale";
    EXPECT_EQ(Pending(), 1u) << "one connection per reattempt";
    EXPECT_EQ(peerman().GetPrivateBroadcastInfo().size(), 2u);
    EXPECT_EQ(m_setup->m_chain.pool->size(), 0u) << "the test acceptance adds nothing";

    // The mocked time is unchanged, so this transaction is still stale; the second run tests it
    // again and, with its coin gone, drops it.
    SpendCoin(valid_coin);
    peerman().ReattemptPrivateBroadcast(scheduler);
    EXPECT_EQ(m_log.Count("Giving up broadcast attempts for txid=" + valid->GetHash().ToString()), 1u);
    EXPECT_EQ(Pending(), 1u) << "nothing reattempted, nothing added";
    ASSERT_EQ(peerman().GetPrivateBroadcastInfo().size(), 1u);
    EXPECT_EQ(peerman().GetPrivateBroadcastInfo()[0].tx, young);
}

TEST_F(PeerManagerPrivateBroadcast, ListingAndAbortByTxidOrWtxidCancelWhatIsStillNeeded)
{
    // Cancelled is three minus the confirmations, but not below zero: one confirmation leaves 2 to
    // cancel, three or four leave 0.
    const struct {
        size_t confirmations;
        bool by_wtxid;
        size_t cancelled;
    } cases[]{{0, false, 3}, {1, true, 2}, {3, false, 0}, {4, true, 0}};
    // Ids double as the last octet of the address. The cases use 1 + 2 + 4 + 5 = 12 of them, 100
    // to 111, which fits an octet.
    NodeId next_id{100};
    for (const auto& c : cases) {
        const CTransactionRef tx{SpendableTx()};
        ASSERT_NE(tx->GetHash().ToUint256(), tx->GetWitnessHash().ToUint256());
        peerman().InitiateTxBroadcastPrivate(tx);
        // One node more than the confirmations is picked and stays unconfirmed: a send still under
        // way does not lower the number to cancel.
        for (size_t i{0}; i < c.confirmations + 1; ++i) {
            const NodeId id{next_id++};
            ASSERT_TRUE(peerman().m_private_broadcast.PickTxForSend(id, LookupNumeric(FormatToString("1.2.3.%d", id), 8333)).has_value());
            if (i < c.confirmations) peerman().m_private_broadcast.NodeConfirmedReception(id);
        }
        const std::vector<PrivateBroadcast::TxBroadcastInfo> listing{peerman().GetPrivateBroadcastInfo()};
        ASSERT_EQ(listing.size(), 1u);
        EXPECT_EQ(listing[0].tx, tx);
        ASSERT_EQ(listing[0].peers.size(), c.confirmations + 1);
        // Peers are listed in the order of picking. In the second case the ids are 101 and 102,
        // next_id is 103, and 103 - 1 - 1 gives the first, 101.
        EXPECT_EQ(listing[0].peers[0].address, LookupNumeric(FormatToString("1.2.3.%d", next_id - c.confirmations - 1), 8333));
        EXPECT_EQ(listing[0].peers.back().received.has_value(), false);

        SetPending(10);
        const std::vector<CTransactionRef> unknown{peerman().AbortPrivateBroadcast(TaggedHash(9))};
        EXPECT_TRUE(unknown.empty());
        EXPECT_EQ(Pending(), 10u);
        EXPECT_EQ(peerman().GetPrivateBroadcastInfo().size(), 1u);

        const uint256 id{c.by_wtxid ? tx->GetWitnessHash().ToUint256() : tx->GetHash().ToUint256()};
        EXPECT_EQ(peerman().AbortPrivateBroadcast(id), std::vector{tx}) << c.confirmations;
        EXPECT_EQ(Pending(), 10 - c.cancelled) << c.confirmations;
        EXPECT_TRUE(peerman().GetPrivateBroadcastInfo().empty());
        EXPECT_TRUE(peerman().AbortPrivateBroadcast(id).empty()) << "gone";
    }

    // One txid with two witnesses is two entries; aborting the txid takes both.
    CMutableTransaction other_witness{*SpendableTx()};
    const CTransactionRef first{MakeTransactionRef(other_witness)};
    // An extra witness item changes the wtxid but not the txid, which leaves the witness out.
    other_witness.vin[0].scriptWitness.stack.push_back({0x01});
    const CTransactionRef second{MakeTransactionRef(other_witness)};
    ASSERT_EQ(first->GetHash(), second->GetHash());
    peerman().InitiateTxBroadcastPrivate(first);
    peerman().InitiateTxBroadcastPrivate(second);
    SetPending(10);
    EXPECT_EQ(peerman().AbortPrivateBroadcast(first->GetHash().ToUint256()).size(), 2u);
    // Neither entry has a confirmation, so each cancels three: 10 - 6 = 4.
    EXPECT_EQ(Pending(), 4u);
    SetPending(0);
}

// Address messages on the message handler while RPC threads queue, list and abort private
// transactions and the scheduler retries them: for the thread sanitizer.
TEST_F(PeerManagerPrivateBroadcast, AddressRelayAndPrivateBroadcastFromManyThreads)
{
    // The count at the end expects all 900 addresses to be processed, so the sender gets the Addr
    // permission, which exempts it from the address rate limit.
    CNode* sender{AddNode(CT::INBOUND, "9.9.9.9", NetPermissionFlags::Addr)};
    peerman().InitializeNode(*sender, TEST_LOCAL_SERVICES);
    std::vector<CNode*> relays;
    for (int i{1}; i <= 4; ++i) {
        relays.push_back(Connect(CT::OUTBOUND_FULL_RELAY, FormatToString("40.0.0.%d", i)));
        peerman().SetupAddressRelay(*peerman().GetPeerRef(relays.back()->GetId()));
    }
    CNode* private_node{Connect(CT::PRIVATE_BROADCAST, "41.0.0.1")};

    RunningScheduler running;
    peerman().StartScheduledTasks(running.scheduler);
    std::atomic<bool> stop{false};
    constexpr int MESSAGES{300};
    std::thread message_handler{[&] {
        const PeerRef peer{peerman().GetPeerRef(sender->GetId())};
        std::atomic<bool> interrupt{false};
        for (int i{0}; i < MESSAGES; ++i) {
            std::vector<CAddress> addrs;
            for (int j{0}; j < 3; ++j) addrs.emplace_back(LookupNumeric(FormatToString("50.%d.%d.1", i % 250, j), 8333), NODE_NETWORK, GetTimeSeconds());
            peerman().ProcessAddrs("addr", *sender, *peer, std::move(addrs), interrupt);
            for (CNode* node : relays) {
                const PeerRef relay{peerman().GetPeerRef(node->GetId())};
                // The time passed in goes an hour further with each message, so that queued
                // addresses come due for sending while new ones arrive.
                peerman().SendQueuedAddresses(*node, *relay, std::chrono::microseconds{GetTimeSeconds() * 1'000'000} + std::chrono::hours{i});
            }
            if (i % 50 == 0) peerman().PushPrivateBroadcastTx(*private_node);
        }
    }};
    std::vector<std::thread> rpc;
    for (uint32_t t{0}; t < 2; ++t) {
        rpc.emplace_back([&, t] {
            for (uint32_t i{0}; i < 200; ++i) {
                // The threads use separate ranges, 0 to 199 and 1000 to 1199, so neither repeats
                // or aborts the other's transactions.
                const CTransactionRef tx{NumberedTx(t * 1000 + i)};
                peerman().InitiateTxBroadcastPrivate(tx);
                peerman().GetPrivateBroadcastInfo();
                if (i % 3 == 0) peerman().AbortPrivateBroadcast(tx->GetWitnessHash().ToUint256());
                CNodeStateStats stats;
                peerman().GetNodeStateStats(sender->GetId(), stats);
            }
        });
    }
    std::thread clock{[&] {
        for (int i{1}; !stop; ++i) {
            // A step of 400 seconds is past the 301 at which a transaction is stale, and advancing
            // the scheduler by 180 seconds makes the next retry due.
            m_time.Set(NOW + std::chrono::seconds{400 * i});
            running.scheduler.AdvanceTime(180s);
            std::this_thread::sleep_for(2ms);
        }
    }};
    // The workers are joined while the clock thread runs on. Stopping it before the wait below
    // could leave that wait without a retry that comes due.
    message_handler.join();
    for (std::thread& thread : rpc) thread.join();
    EXPECT_TRUE(WaitFor([&] { return m_log.Count("Giving up broadcast attempts") > 0; })) << "the retries run on the scheduler";
    stop = true;
    clock.join();
    EXPECT_EQ(peerman().GetPeerRef(sender->GetId())->m_addr_processed, uint64_t{MESSAGES} * 3);
}

} // namespace
