/*
 * Checks which "inv" messages an announcement pass sends to a peer, and when. A test connects
 * peers, fills a peer's transaction or block queue by hand under that queue's mutex, runs the pass
 * with a time of its choosing, and reads the result from the peer's socket. That time is weighed
 * against the peer's m_next_inv_time, which a new peer has already reached and which a trickle
 * moves into the future, so the order of passes matters within a test. What a pass leaves behind,
 * such as queued ids and known inventory, is checked as well as what it sends.
 */
#include <net_processing_impl.h>

#include <arith_uint256.h>
#include <common/bloom.h>
#include <policy/feerate.h>
#include <protocol.h>
#include <test/util/peerman_announce_fixture.h>
#include <test/util/peerman_message_fixture.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using CT = ConnectionType;
using tinyformat::FormatToString;

// The helpers that touch relay state hold m_inventory_mutex only for their own body, so no lock is
// held when a test goes on to call Trickle.
class PeerManagerTrickle : public PeerManagerMessageTest
{
protected:
    /** The pass's announcement steps at `when`: the time the pass read, not the clock. */
    void Trickle(CNode* node, std::chrono::microseconds when) { RunAnnouncementSteps(peerman(), *node, when); }

    // Returns a copy taken under the lock. Tests pass it back to Trickle to put a pass exactly on
    // the timer or one microsecond after it.
    std::chrono::microseconds NextInvTime(const CNode* node)
    {
        const std::lock_guard lock{RelayOf(node).m_inventory_mutex};
        return RelayOf(node).m_next_inv_time;
    }

    // Writes straight into the peer's queue, skipping whatever would normally fill it, so ids of
    // transactions that are not in the pool can be queued too. The queue holds wtxids even for a
    // peer that relays by txid.
    void Queue(const CNode* node, const std::vector<Wtxid>& wtxids)
    {
        const std::lock_guard lock{RelayOf(node).m_inventory_mutex};
        RelayOf(node).m_inventory_to_send.insert(wtxids.begin(), wtxids.end());
    }

    /** A pooled transaction paying `fee` on a fresh coin. */
    CTransactionRef Pooled(CAmount fee = 1'000)
    {
        CTransactionRef tx{FreshSpend(fee)};
        // EXPECT and not ASSERT, because gtest's fatal assertions need a function returning void.
        // The transaction is returned even if the pool refused it.
        EXPECT_TRUE(m_setup->m_chain.Accept(tx).m_result_type == MempoolAcceptResult::ResultType::ACCEPTED);
        return tx;
    }

    /** The "inv" the peer at `index` reads next. */
    std::vector<CInv> NextInv(size_t index)
    {
        // Peers are indexed in the order they were connected. A missing message records a failure
        // and gives an empty vector, so callers compare sizes before they index into the result.
        const std::optional<V1Message> message{ReadMessage(*m_peer_socks[index])};
        EXPECT_TRUE(message && message->type == "inv");
        return message ? ParseInventory(message->payload) : std::vector<CInv>{};
    }

    static std::vector<uint256> HashesOf(const std::vector<CInv>& inventory)
    {
        // Keeps the order of the message, so comparing the result with a vector checks the order
        // of announcement too.
        std::vector<uint256> hashes;
        for (const CInv& inv : inventory) hashes.push_back(inv.hash);
        return hashes;
    }
};

TEST_F(PeerManagerTrickle, OutboundPeersDrawTheirOwnTimesInboundPeersShareOnePerNetworkKey)
{
    CNode* out1{Ready("1.2.3.1", {.wtxid_relay = true})};
    CNode* out2{Ready("1.2.3.2", {.wtxid_relay = true})};
    CNode* in1{Ready("1.2.3.3", {.type = CT::INBOUND, .wtxid_relay = true})};
    CNode* in2{Ready("1.2.3.4", {.type = CT::INBOUND, .wtxid_relay = true})};
    // One reading of the clock serves the four passes, so the inbound peers are offered the same
    // moment and "later than now" means the same for each peer.
    const std::chrono::microseconds now{NowMicros()};
    for (CNode* node : {out1, out2, in1, in2}) Trickle(node, now);
    for (CNode* node : {out1, out2, in1, in2}) EXPECT_GT(NextInvTime(node), now);
    EXPECT_NE(NextInvTime(out1), NextInvTime(out2));
    // Sharing is by network key, so the next comparison means something only if both inbound peers
    // have the same one.
    ASSERT_EQ(in1->m_network_key, in2->m_network_key);
    EXPECT_EQ(NextInvTime(in1), NextInvTime(in2));
    // The shared time is kept in the manager's map under the network key; at() throws if the
    // passes stored none.
    EXPECT_EQ(NextInvTime(in1), peerman().m_inbound_inv_times.at(in1->m_network_key));

    // Nothing goes out before the timer; at one microsecond past it, the queue does.
    const CTransactionRef tx{Pooled()};
    // Queued after the first pass has set the timer, so the transaction has to wait for it.
    Queue(out1, {tx->GetWitnessHash()});
    const size_t before{BytesSent()};
    // The comparison is strict: a pass exactly at the timer still sends nothing and leaves the
    // queue as it was.
    Trickle(out1, NextInvTime(out1));
    EXPECT_EQ(BytesSent(), before);
    EXPECT_EQ(Queued(out1).size(), 1u);
    Trickle(out1, NextInvTime(out1) + 1us);
    EXPECT_EQ(HashesOf(NextInv(0)), std::vector<uint256>{tx->GetWitnessHash().ToUint256()});
}

TEST_F(PeerManagerTrickle, AnnouncementIntervalsAreExponentialWithMeans2sOutbound5sInbound)
{
    struct Case {
        CT type;
        std::chrono::seconds mean;
    };
    int n{0};
    for (const Case& c : {Case{CT::OUTBOUND_FULL_RELAY, 2s}, Case{CT::INBOUND, 5s}}) {
        CNode* node{Ready(FormatToString("1.2.3.%d", ++n), {.type = c.type})};
        constexpr int DRAWS{2'000};
        std::chrono::microseconds total{0}, longest{0};
        std::chrono::microseconds when{NowMicros()};
        for (int i{0}; i < DRAWS; ++i) {
            // Steps just past the timer, so that every pass draws a new interval. With a timer 2s
            // ahead of the last pass, the next pass runs 2s and 1us later. In the first round the
            // clock is the later of the two, because a new peer's timer is already due.
            when = std::max(when, NextInvTime(node)) + 1us;
            Trickle(node, when);
            // Measured from the time given to the pass, which is where the new interval starts.
            const std::chrono::microseconds interval{NextInvTime(node) - when};
            total += interval;
            longest = std::max(longest, interval);
        }
        const double mean_seconds{std::chrono::duration<double>(total).count() / DRAWS};
        const double expected{std::chrono::duration<double>(c.mean).count()};
        // 15% is over six standard errors of a 2,000-draw mean; a fixed interval never reaches 4 means.
        EXPECT_NEAR(mean_seconds, expected, expected * 0.15) << n;
        // An exponential draw exceeds four means with probability e^-4, about 1.8%, so some 37 of
        // the 2,000 draws should.
        EXPECT_GT(longest, 4 * c.mean) << n;
    }
}

TEST_F(PeerManagerTrickle, ANobanPeerIsOfferedTransactionsOnEveryPass)
{
    CNode* noban{Ready("1.2.3.1", {.permissions = NetPermissionFlags::NoBan, .wtxid_relay = true})};
    const std::chrono::microseconds now{NowMicros()};
    // For an ordinary peer this pass would move the timer past `now`, and the second pass at the
    // same `now` would send nothing. Here the second one must send.
    Trickle(noban, now);
    const CTransactionRef tx{Pooled()};
    Queue(noban, {tx->GetWitnessHash()});
    Trickle(noban, now);
    EXPECT_EQ(HashesOf(NextInv(0)), std::vector<uint256>{tx->GetWitnessHash().ToUint256()});
}

TEST_F(PeerManagerTrickle, OneTrickleAnnounces70PlusFivePerThousandQueuedAtMost1000InMiningOrder)
{
    struct Case {
        size_t queued;
        size_t pooled;
        size_t announced;
    };
    int n{0};
    // The limit counts whole thousands of the queue: 12,345 gives 70 + 12 * 5 = 130, where
    // multiplying before dividing would give 131. 200,000 gives 70 + 200 * 5 = 1,070, which is cut
    // to 1,000. Both cases pool more transactions than that, so the limit decides and not the
    // supply.
    for (const Case& c : {Case{12'345, 200, 130}, Case{200'000, 1'100, 1'000}}) {
        CNode* node{Ready(FormatToString("1.2.3.%d", ++n), {.wtxid_relay = true})};
        const size_t index{m_peer_socks.size() - 1};
        std::map<CAmount, Wtxid> by_fee;
        std::vector<Wtxid> queued;
        for (size_t i{0}; i < c.pooled; ++i) {
            // Steps of 7 make the fees distinct, so by_fee keeps one entry per transaction and the
            // expected order has no ties.
            const CAmount fee{1'000 + static_cast<CAmount>(i) * 7};
            by_fee.emplace(fee, Pooled(fee)->GetWitnessHash());
            queued.push_back(by_fee.at(fee));
        }
        // Gone from the pool (or never in it): first off the heap, counted against nothing.
        for (size_t i{queued.size()}; i < c.queued; ++i) queued.push_back(Wtxid::FromUint256(ArithToUint256(arith_uint256{i + 1})));
        Queue(node, queued);
        // Equal sizes show that the made-up ids are distinct from one another and from the pooled
        // ones; the limit depends on this count.
        ASSERT_EQ(Queued(node).size(), c.queued);
        Trickle(node, NowMicros());
        const std::vector<CInv> inventory{NextInv(index)};
        ASSERT_EQ(inventory.size(), c.announced) << c.queued;
        // The same feerate order as the pool mines: the highest fees, best first.
        std::vector<uint256> best;
        // Walks down from the highest fee. It stops in time only because `announced` is not above
        // `pooled`; a case breaking that would run past the end of the map.
        for (auto it{by_fee.rbegin()}; best.size() < c.announced; ++it) best.push_back(it->second.ToUint256());
        EXPECT_EQ(HashesOf(inventory), best) << c.queued;
        // In the first case 12,145 made-up ids leave the queue along with the 130 announced, and
        // 70 pooled ones remain. In the second case 100 remain.
        EXPECT_EQ(Queued(node).size(), c.pooled - c.announced) << "the unpooled are dropped, the rest wait";
        for (const CInv& inv : inventory) EXPECT_EQ(inv.type, uint32_t{MSG_WTX});
    }
}

TEST_F(PeerManagerTrickle, AParentIsAnnouncedBeforeItsChildWhateverTheirIds)
{
    CNode* node{Ready("1.2.3.1", {.wtxid_relay = true})};
    // A pair whose child sorts first in the queue, so that only the pool's order puts the parent first.
    CTransactionRef parent, child;
    // Makes new pairs until the child's wtxid is not the greater one. `!child` lets the first
    // round run before there is anything to compare.
    for (CAmount fee{100}; !child || child->GetWitnessHash() > parent->GetWitnessHash(); fee += 10) {
        parent = FreshSpend(fee);
        // The child pays 20,000, far more than its parent, so sorting by fee alone would also put
        // it first. Only the dependency between the two can give the expected order.
        child = MakeTransactionRef(mempool_test::SpendAnyone({COutPoint{parent->GetHash(), 0}}, {parent->vout[0].nValue - 20'000}));
    }
    // The parent must be in the pool first, since the child spends its output.
    ASSERT_TRUE(m_setup->m_chain.Accept(parent).m_result_type == MempoolAcceptResult::ResultType::ACCEPTED);
    ASSERT_TRUE(m_setup->m_chain.Accept(child).m_result_type == MempoolAcceptResult::ResultType::ACCEPTED);
    Queue(node, {child->GetWitnessHash(), parent->GetWitnessHash()});
    Trickle(node, NowMicros());
    EXPECT_EQ(HashesOf(NextInv(0)), (std::vector<uint256>{parent->GetWitnessHash().ToUint256(), child->GetWitnessHash().ToUint256()}));
}

TEST_F(PeerManagerTrickle, EachTransactionInTheFormThePeerRelaysUnlessAFilterDropsIt)
{
    const CTransactionRef tx{Pooled(1'000)};
    PeerBloomFilter matching{10, 0.000'001, 0, PeerBloomFilter::UPDATE_NONE};
    // Inserted by txid, yet the matching case expects an announcement by wtxid: the filter is
    // tested on the transaction, not on the hash that is sent.
    matching.insert({tx->GetHash().begin(), uint256::size()});
    PeerBloomFilter other{10, 0.000'001, 0, PeerBloomFilter::UPDATE_NONE};
    other.insert({TaggedHash(9).begin(), uint256::size()});
    struct Case {
        const char* name;
        bool wtxid_relay;
        std::function<void(TxRelay&)> prepare;
        // Empty: nothing announced.
        std::optional<CInv> announced;
    };
    const CInv by_wtxid{MSG_WTX, tx->GetWitnessHash().ToUint256()};
    const CInv by_txid{MSG_TX, tx->GetHash().ToUint256()};
    // The pool holds just this one transaction, so entry 0 is the one under test.
    const int64_t vsize{m_setup->m_chain.pool->InfoForAll().at(0).vsize};
    // Known inventory is looked up by the id the peer relays, so knowing the wtxid does not
    // silence a txid announcement. The fee filter is inclusive: a rate equal to the transaction's
    // own lets it through. A fee of 1,000 would reach the filter of 1,000,000 per 1,000 vbytes
    // only at a size of one vbyte.
    const Case cases[]{
        {"wtxid relay", true, [](TxRelay&) {}, by_wtxid},
        {"txid relay", false, [](TxRelay&) {}, by_txid},
        {"known", false, [&](TxRelay& r) { r.m_known_inventory.Insert({tx->GetHash().begin(), uint256::size()}); }, std::nullopt},
        {"known by its other id", false, [&](TxRelay& r) { r.m_known_inventory.Insert({tx->GetWitnessHash().begin(), uint256::size()}); }, by_txid},
        {"at the peer's fee filter", true, [vsize](TxRelay& r) { r.m_peer_feefilter = CFeeRate{1'000, static_cast<int32_t>(vsize)}.GetFeePerK(); }, by_wtxid},
        {"below the peer's fee filter", true, [&](TxRelay& r) { r.m_peer_feefilter = 1'000'000; }, std::nullopt},
        {"matching bloom filter", true, [&](TxRelay& r) { r.m_peer_filter = std::make_unique<PeerBloomFilter>(matching); }, by_wtxid},
        {"bloom filter not matching", true, [&](TxRelay& r) { r.m_peer_filter = std::make_unique<PeerBloomFilter>(other); }, std::nullopt},
        {"relay not wanted", true, [](TxRelay& r) { r.m_wants_tx_relay = false; }, std::nullopt},
    };
    int n{0};
    for (const Case& c : cases) {
        // A new peer for each case, so that known inventory, filters and timers do not carry over
        // while the transaction stays in the pool.
        CNode* node{Ready(FormatToString("1.2.3.%d", ++n), {.wtxid_relay = c.wtxid_relay})};
        c.prepare(RelayOf(node));
        Queue(node, {tx->GetWitnessHash()});
        const size_t before{BytesSent()};
        Trickle(node, NowMicros());
        if (c.announced) {
            const std::vector<CInv> inventory{NextInv(m_peer_socks.size() - 1)};
            ASSERT_EQ(inventory.size(), 1u) << c.name;
            EXPECT_EQ(inventory[0].type, c.announced->type) << c.name;
            EXPECT_EQ(inventory[0].hash, c.announced->hash) << c.name;
            // The hash is recorded as known in the form that was announced.
            EXPECT_TRUE(Knows(node, c.announced->hash)) << c.name;
        } else {
            EXPECT_EQ(BytesSent(), before) << c.name;
        }
        EXPECT_TRUE(Queued(node).empty()) << c.name << ": announced or dropped, never kept";
    }
}

TEST_F(PeerManagerTrickle, AMempoolRequestSendsThePoolThroughTheFiltersOnce)
{
    CNode* node{Ready("1.2.3.1", {.wtxid_relay = true})};
    const CTransactionRef cheap{Pooled(150)};
    const CTransactionRef a{Pooled(2'000)};
    const CTransactionRef b{Pooled(3'000)};
    TxRelay& relay{RelayOf(node)};
    // At 5,000 per 1,000 vbytes a fee of 150 covers only 30 vbytes, while 2,000 covers 400 and
    // 3,000 covers 600. So `cheap` is filtered out and the other two pass.
    relay.m_peer_feefilter = 5'000;
    // `a` is both queued and in the pool, `b` is only in the pool, and `cheap` is queued but under
    // the filter.
    Queue(node, {a->GetWitnessHash(), cheap->GetWitnessHash()});
    {
        const std::lock_guard lock{relay.m_inventory_mutex};
        relay.m_mempool_requested = true;
    }
    Trickle(node, NowMicros());
    const std::vector<CInv> inventory{NextInv(0)};
    std::set<uint256> announced;
    for (const CInv& inv : inventory) {
        EXPECT_EQ(inv.type, uint32_t{MSG_WTX});
        announced.insert(inv.hash);
    }
    // The set would hide a duplicate, so the length of the message is checked on its own.
    EXPECT_EQ(inventory.size(), 2u) << "the pooled transaction queued too is sent once";
    EXPECT_EQ(announced, (std::set<uint256>{a->GetWitnessHash().ToUint256(), b->GetWitnessHash().ToUint256()}));
    EXPECT_TRUE(Queued(node).empty());
    EXPECT_TRUE(Knows(node, a->GetWitnessHash().ToUint256()));
    // A transaction held back by the filter is not marked as known, since the peer was not told of
    // it.
    EXPECT_FALSE(Knows(node, cheap->GetWitnessHash().ToUint256()));
    {
        const std::lock_guard lock{relay.m_inventory_mutex};
        EXPECT_FALSE(relay.m_mempool_requested);
        EXPECT_EQ(relay.m_inv_sequence_mark, m_setup->m_chain.pool->CurrentSequence());
        // Three transactions were accepted, so a mark above 3 rules out two equal values that
        // never moved.
        EXPECT_GT(relay.m_inv_sequence_mark, 3u);
    }
    const size_t before{BytesSent()};
    // Run past the timer, so that the silence comes from the cleared request and not from waiting.
    Trickle(node, NextInvTime(node) + 1us);
    EXPECT_EQ(BytesSent(), before) << "once";
}

TEST_F(PeerManagerTrickle, BlocksQueuedForInvGoFirstInTheSameInv)
{
    CNode* node{Ready("1.2.3.1", {.wtxid_relay = true})};
    const CTransactionRef tx{Pooled()};
    Queue(node, {tx->GetWitnessHash()});
    {
        const std::lock_guard lock{PeerOf(node).m_announce_mutex};
        // Blocks wait in a queue of their own under m_announce_mutex. The scope ends before the
        // pass runs.
        PeerOf(node).m_blocks_to_inv = {TaggedHash(1), TaggedHash(2)};
    }
    Trickle(node, NowMicros());
    const std::vector<CInv> inventory{NextInv(0)};
    ASSERT_EQ(inventory.size(), 3u);
    EXPECT_EQ(inventory[0].type, uint32_t{MSG_BLOCK});
    EXPECT_EQ(inventory[0].hash, TaggedHash(1));
    EXPECT_EQ(inventory[1].hash, TaggedHash(2));
    EXPECT_EQ(inventory[2].type, uint32_t{MSG_WTX});

    // Between trickles the blocks still go out, alone.
    {
        const std::lock_guard lock{PeerOf(node).m_announce_mutex};
        PeerOf(node).m_blocks_to_inv = {TaggedHash(3)};
    }
    Queue(node, {Pooled()->GetWitnessHash()});
    // The first pass moved the timer ahead, so this one comes too early for transactions: the
    // block is sent and the new transaction stays queued.
    Trickle(node, NowMicros());
    const std::vector<CInv> blocks_only{NextInv(0)};
    ASSERT_EQ(blocks_only.size(), 1u);
    EXPECT_EQ(blocks_only[0].hash, TaggedHash(3));
    EXPECT_EQ(Queued(node).size(), 1u);
}

} // namespace
