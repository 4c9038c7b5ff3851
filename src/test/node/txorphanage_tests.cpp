/*
 * Exercises the orphan pool by driving its public calls and comparing return values, totals,
 * private indexes and exact log messages. TxMaker builds the transactions, the fixture's wrappers
 * forward calls to the pool and check its invariants, and TxOrphanageTestAccess reaches state the
 * public interface does not show. Log checks share one pattern: note how many lines are recorded,
 * act, then compare what came after. Eviction is tested either by filling a pool through AddTx, or
 * by overfilling it without trimming and letting a later erase call bring it back under its
 * limits. Random operations and death tests cover the invariants themselves.
 */
#include <node/txorphanage.h>

#include <logging.h>
#include <policy/virtual_size.h>
#include <primitives/block.h>
#include <random.h>
#include <script/script.h>
#include <test/util/log_capture.h>
#include <test/util/policy_fixtures.h>
#include <tinyformat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace node {

/** Reads the pool's private state, and stores or corrupts it in ways no public call can. */
class TxOrphanageTestAccess
{
public:
    // Tests read this before and after a call: a step of one shows that one announcement was
    // recorded, and an unchanged value that the call recorded none.
    static uint64_t NextSequence(const TxOrphanageImpl& pool) { return pool.m_next_sequence; }
    static std::set<Wtxid> Reconsiderable(const TxOrphanageImpl& pool) { return {pool.m_reconsiderable_wtxids.begin(), pool.m_reconsiderable_wtxids.end()}; }
    // Returns a snapshot in ordered containers, so two results compare equal whatever order the
    // pool iterates in, and a copy taken earlier does not follow later changes.
    static std::map<COutPoint, std::set<Wtxid>> OutpointMap(const TxOrphanageImpl& pool)
    {
        std::map<COutPoint, std::set<Wtxid>> result;
        for (const auto& [outpoint, wtxids] : pool.m_outpoint_to_orphan_wtxids) result[outpoint] = {wtxids.begin(), wtxids.end()};
        return result;
    }
    static bool NeedsTrim(const TxOrphanageImpl& pool) { return pool.NeedsTrim(); }
    /** AddTx without its trimming step: builds a pool above its limits. */
    static void StoreWithoutTrimming(TxOrphanageImpl& pool, const CTransactionRef& tx, NodeId peer) { pool.StoreAnnouncement(tx, peer); }
    // The peer must already hold an announcement, because at() throws for a missing key. Only the
    // per-peer counter moves, so it no longer agrees with the announcements it summarises.
    static void CorruptPeerLatencyScore(TxOrphanageImpl& pool, NodeId peer) { pool.m_peer_orphanage_info.at(peer).m_latency_score += 1; }
};

} // namespace node

namespace {

using node::TxOrphanageImpl;
using OrphanageAccess = node::TxOrphanageTestAccess;
using Lines = std::vector<std::string>;
using Choices = std::vector<std::pair<Wtxid, NodeId>>;
using Txs = std::vector<CTransactionRef>;

/** Transactions with fresh txids; inputs spend the given outpoints or fresh unknown ones. */
class TxMaker
{
public:
    COutPoint FreshOutpoint() { return SeededOutpoint(m_next_seed++); }

    // Each output pays 1000 to OP_TRUE, and a weight of 0 means no padding. Padding comes last
    // because an input, output or lock time set afterwards could change the weight or the contents
    // that were padded.
    CTransactionRef Spending(const std::vector<COutPoint>& inputs, uint32_t outputs = 1, int32_t weight = 0)
    {
        CMutableTransaction tx;
        for (const COutPoint& outpoint : inputs) tx.vin.emplace_back(outpoint);
        for (uint32_t i = 0; i < outputs; ++i) tx.vout.emplace_back(1000, CScript{} << OP_TRUE);
        // A distinct lock time keeps two otherwise equal transactions apart.
        tx.nLockTime = m_next_seed++;
        if (weight != 0) PadToWeight(tx, weight);
        return MakeTransactionRef(std::move(tx));
    }

    // Uses count + 1 seeds: one for each outpoint and one for the lock time that Spending sets.
    CTransactionRef WithInputs(size_t count, int32_t weight = 0)
    {
        std::vector<COutPoint> inputs;
        for (size_t i = 0; i < count; ++i) inputs.push_back(FreshOutpoint());
        return Spending(inputs, 1, weight);
    }

private:
    // Advanced by outpoints and lock times alike, so within one maker no seed is used twice until
    // the 32-bit counter wraps.
    uint32_t m_next_seed{1};
};

std::string StoredLine(const CTransactionRef& tx, size_t mapsz, size_t outsz)
{
    return tinyformat::FormatToString("stored orphan tx %s (wtxid=%s), weight: %u (mapsz %u outsz %u)", tx->GetHash().ToString(),
                              tx->GetWitnessHash().ToString(), TransactionWeight(*tx), mapsz, outsz);
}

std::string AnnouncerLine(NodeId peer, const CTransactionRef& tx)
{
    return tinyformat::FormatToString("added peer=%d as announcer of orphan tx %s (wtxid=%s)", peer, tx->GetHash().ToString(), tx->GetWitnessHash().ToString());
}

// Here before is the peer's announcement count when this round of its trimming starts, not when
// the whole trimming starts. A peer cut from 10 to 8 in one round is reported with 8 in its next.
std::string PeerOverflowLine(NodeId peer, uint32_t removed, uint32_t before)
{
    return tinyformat::FormatToString("peer=%d orphanage overflow, removed %u of %u announcements", peer, removed, before);
}

// The two counts differ when an evicted announcement leaves its orphan with another announcer: two
// evictions that remove one orphan give 1 tx and 2 announcements.
std::string OverflowLine(uint32_t txs, uint32_t announcements)
{
    return tinyformat::FormatToString("orphanage overflow, removed %u tx (%u announcements)", txs, announcements);
}

/** The recorded messages from position first on, without category prefix and line end. */
std::vector<std::string> MessagesFrom(const LogCapture& log, size_t first)
{
    std::vector<std::string> result;
    // When first equals the number of recorded lines the result is empty, which is how tests show
    // that a call logged nothing.
    for (size_t i = first; i < log.lines().size(); ++i) {
        std::string line{log.lines()[i]};
        const size_t bracket{line.find("] ")};
        // Only a leading bracketed prefix is cut, together with the bracket and the space after
        // it: "[x] text" becomes "text". A line without such a prefix is kept whole, even if it
        // contains "] " further on.
        if (line.starts_with("[") && bracket != std::string::npos) line.erase(0, bracket + 2);
        while (!line.empty() && line.back() == '\n') line.pop_back();
        result.push_back(line);
    }
    return result;
}

/** A pool whose every mutating call is followed by its own SanityCheck, with the log recorded. */
class OrphanPoolTest : public ::testing::Test
{
protected:
    // Both parameters need defaults because TEST_F constructs the fixture without arguments. A
    // fixture with other limits derives from this one and passes them here, as WideReservePoolTest
    // does.
    explicit OrphanPoolTest(uint32_t latency_limit = node::DEFAULT_ORPHAN_LATENCY_SCORE_LIMIT,
                            int64_t reserve = node::DEFAULT_ORPHAN_WEIGHT_RESERVE_PER_PEER)
        : pool{latency_limit, reserve} {}

    bool AddTx(const CTransactionRef& tx, NodeId peer)
    {
        const bool result{pool.AddTx(tx, peer)};
        pool.SanityCheck();
        return result;
    }
    bool AddAnnouncer(const Wtxid& wtxid, NodeId peer)
    {
        const bool result{pool.AddAnnouncer(wtxid, peer)};
        pool.SanityCheck();
        return result;
    }
    bool EraseTx(const Wtxid& wtxid)
    {
        const bool result{pool.EraseTx(wtxid)};
        pool.SanityCheck();
        return result;
    }
    void EraseForPeer(NodeId peer)
    {
        pool.EraseForPeer(peer);
        pool.SanityCheck();
    }
    void EraseForBlock(const std::vector<CTransactionRef>& txs)
    {
        CBlock block;
        block.vtx = txs;
        pool.EraseForBlock(block);
        pool.SanityCheck();
    }
    // Draws come from the fixture's rng, so a test can follow them with a second deterministic
    // context that makes the same draws.
    std::vector<std::pair<Wtxid, NodeId>> AddChildrenToWorkSet(const CTransactionRef& parent)
    {
        auto result{pool.AddChildrenToWorkSet(*parent, rng)};
        pool.SanityCheck();
        return result;
    }
    CTransactionRef TakeFromWorkSet(NodeId peer)
    {
        CTransactionRef result{pool.TakeFromWorkSet(peer)};
        pool.SanityCheck();
        return result;
    }
    std::vector<std::string> LinesFrom(size_t first) const { return MessagesFrom(log, first); }

    // Members are constructed in declaration order and destroyed in reverse. With log and category
    // ahead of pool, recording is already on when the pool is built and still on when it is
    // destroyed.
    LogCapture log;
    LogCategoryOn category{KXLog::TXPACKAGES};
    FastRandomContext rng{/*deterministic=*/true};
    TxMaker maker;
    TxOrphanageImpl pool;
};

// 1. Storing

TEST_F(OrphanPoolTest, AddTxAcceptsWeightUpToTheCapOnly)
{
    // A small orphan is stored first, so that a refusal can be shown to leave existing totals
    // alone rather than merely leaving an empty pool empty.
    const CTransactionRef first{maker.WithInputs(1)};
    ASSERT_TRUE(AddTx(first, 1));
    struct Case {
        int32_t weight;
        bool stored;
    };
    // The refused weight comes first because the accepted case counts on what is left: one
    // announcement plus one makes 2, and one outpoint plus two makes 3. The accepted 400000 and
    // the small first orphan still fit the 404000 limit of a single peer, so no trimming line
    // appears.
    for (const Case& c : {Case{400001, false}, Case{400000, true}}) {
        SCOPED_TRACE(c.weight);
        const CTransactionRef tx{maker.WithInputs(2, c.weight)};
        ASSERT_EQ(TransactionWeight(*tx), c.weight);
        const auto outpoints_before{OrphanageAccess::OutpointMap(pool)};
        const uint64_t sequence_before{OrphanageAccess::NextSequence(pool)};
        const size_t lines_before{log.lines().size()};
        EXPECT_EQ(AddTx(tx, 1), c.stored);
        EXPECT_EQ(pool.ContainsTx(tx->GetWitnessHash()), c.stored);
        if (c.stored) {
            // The counts are those after the insertion: two announcements, three outpoints.
            EXPECT_EQ(LinesFrom(lines_before), (Lines{StoredLine(tx, 2, 3)}));
            EXPECT_EQ(OrphanageAccess::NextSequence(pool), sequence_before + 1);
            EXPECT_EQ(pool.TotalOrphanUsage(), TransactionWeight(*first) + c.weight);
        } else {
            EXPECT_EQ(LinesFrom(lines_before), (Lines{tinyformat::FormatToString("ignoring large orphan tx (size: %u, txid: %s, wtxid: %s)", c.weight,
                                                                                tx->GetHash().ToString(), tx->GetWitnessHash().ToString())}));
            EXPECT_EQ(OrphanageAccess::NextSequence(pool), sequence_before);
            EXPECT_EQ(OrphanageAccess::OutpointMap(pool), outpoints_before);
            EXPECT_EQ(pool.TotalAnnouncements(), 1u);
            EXPECT_EQ(pool.CountUniqueOrphans(), 1u);
            EXPECT_EQ(pool.TotalOrphanUsage(), TransactionWeight(*first));
            EXPECT_EQ(pool.UsageByPeer(1), TransactionWeight(*first));
            EXPECT_EQ(pool.LatencyScoreByPeer(1), 1u);
        }
    }
}

TEST_F(OrphanPoolTest, RepeatedAnnouncementsAddOnlyPeers)
{
    const CTransactionRef tx{maker.WithInputs(3)};
    const int32_t weight{TransactionWeight(*tx)};
    ASSERT_TRUE(AddTx(tx, 1));
    const auto outpoints{OrphanageAccess::OutpointMap(pool)};
    const uint64_t sequence{OrphanageAccess::NextSequence(pool)};

    // The same peer again: nothing changes and nothing is logged.
    size_t lines_before{log.lines().size()};
    EXPECT_FALSE(AddTx(tx, 1));
    EXPECT_FALSE(AddAnnouncer(tx->GetWitnessHash(), 1));
    EXPECT_EQ(OrphanageAccess::NextSequence(pool), sequence);
    EXPECT_TRUE(LinesFrom(lines_before).empty());
    EXPECT_EQ(pool.TotalAnnouncements(), 1u);

    // A second peer's AddTx: false, yet that peer becomes an announcer with the full weight.
    lines_before = log.lines().size();
    EXPECT_FALSE(AddTx(tx, 2));
    EXPECT_EQ(LinesFrom(lines_before), (Lines{AnnouncerLine(2, tx)}));
    EXPECT_EQ(pool.CountUniqueOrphans(), 1u);
    // The pool-wide usage counts an orphan's weight once, while each announcing peer is charged
    // the full weight. The per-peer figures may therefore add up to more than the total.
    EXPECT_EQ(pool.TotalOrphanUsage(), weight);
    EXPECT_EQ(OrphanageAccess::OutpointMap(pool), outpoints);
    EXPECT_EQ(pool.UsageByPeer(2), weight);
    EXPECT_EQ(pool.TotalAnnouncements(), 2u);

    // AddAnnouncer: unknown wtxid refused silently; a new peer of a stored one accepted.
    lines_before = log.lines().size();
    EXPECT_FALSE(AddAnnouncer(maker.WithInputs(1)->GetWitnessHash(), 3));
    EXPECT_TRUE(LinesFrom(lines_before).empty());
    EXPECT_TRUE(AddAnnouncer(tx->GetWitnessHash(), 3));
    EXPECT_EQ(LinesFrom(lines_before), (Lines{AnnouncerLine(3, tx)}));
    EXPECT_EQ(pool.UsageByPeer(3), weight);
    EXPECT_TRUE(pool.HasAnnouncement(tx->GetWitnessHash(), 3));
    // Two numbers were used since the first store: one by peer 2's AddTx and one by peer 3's
    // AddAnnouncer. The repeated and the unknown announcements used none.
    EXPECT_EQ(OrphanageAccess::NextSequence(pool), sequence + 2);
    EXPECT_EQ(OrphanageAccess::OutpointMap(pool), outpoints);
}

// 2. Scores and accessors

TEST_F(OrphanPoolTest, InputAndLatencyScores)
{
    struct Case {
        size_t inputs;
        uint32_t input_score;
    };
    NodeId peer{1};
    uint32_t expected_total{0};
    // The input score is the number of inputs divided by 10, rounded down. The cases sit on both
    // sides of each step: 9 gives 0, 10 and 19 give 1, 20 gives 2.
    for (const Case& c : {Case{1, 0}, Case{9, 0}, Case{10, 1}, Case{19, 1}, Case{20, 2}}) {
        SCOPED_TRACE(c.inputs);
        const CTransactionRef tx{maker.WithInputs(c.inputs)};
        ASSERT_TRUE(AddTx(tx, peer));
        EXPECT_EQ(pool.LatencyScoreByPeer(peer), 1 + c.input_score);
        // Announced again by another peer: the input score counts once, the announcement again.
        ASSERT_TRUE(AddAnnouncer(tx->GetWitnessHash(), peer + 1));
        EXPECT_EQ(pool.LatencyScoreByPeer(peer + 1), 1 + c.input_score);
        // Each case adds its input score once and two announcements. Over the five cases the total
        // grows by 2, 2, 3, 3 and 4, ending at 14.
        expected_total += c.input_score + 2;
        EXPECT_EQ(pool.CurrentLatencyScore(), expected_total);
        // Moves past both peers of this case, so every per-peer score comes from exactly one
        // orphan.
        peer += 2;
    }
    EXPECT_EQ(pool.TotalAnnouncements(), 10u);
    // Peer 100 never announced anything. The per-peer queries answer zero for such a peer instead
    // of failing.
    EXPECT_EQ(pool.UsageByPeer(100), 0);
    EXPECT_EQ(pool.AnnouncementsByPeer(100), 0u);
    EXPECT_EQ(pool.LatencyScoreByPeer(100), 0u);
}

TEST_F(OrphanPoolTest, LimitsFollowThePeersHoldingAnnouncements)
{
    struct Case {
        NodeId peers;
        int64_t usage_limit;
        uint32_t latency_allowance;
    };
    NodeId added{0};
    // The weight limit is 404000 times the number of peers, and the latency allowance is 3000
    // divided by it, rounded down: 7 peers give 2828000 and 428. With no peers both are computed
    // as if there were one, which avoids a division by zero.
    for (const Case& c : {Case{0, 404000, 3000}, Case{1, 404000, 3000}, Case{2, 808000, 1500}, Case{7, 2828000, 428}}) {
        SCOPED_TRACE(c.peers);
        // The counter lives outside the case loop, so the pool grows from case to case and the
        // peer counts must be listed in ascending order. Peers are numbered from 0, a valid NodeId
        // here.
        for (; added < c.peers; ++added) ASSERT_TRUE(AddTx(maker.WithInputs(1), added));
        EXPECT_EQ(pool.GlobalUsageLimit(), c.usage_limit);
        EXPECT_EQ(pool.PeerLatencyScoreLimit(), c.latency_allowance);
        EXPECT_EQ(pool.GlobalLatencyScoreLimit(), 3000u);
        EXPECT_EQ(pool.ReservedUsagePerPeer(), 404000);
    }
}

// 3. Erasing

TEST_F(OrphanPoolTest, ErasingAnnouncementsOneByOne)
{
    // Ten inputs give this orphan an input score of 1, so the totals below can tell the loss of an
    // announcement from the loss of the orphan itself.
    const CTransactionRef tx{maker.WithInputs(10)};
    const CTransactionRef other{maker.WithInputs(1)};
    ASSERT_TRUE(AddTx(tx, 1));
    ASSERT_TRUE(AddTx(other, 1));
    ASSERT_TRUE(AddAnnouncer(tx->GetWitnessHash(), 2));
    const auto outpoints{OrphanageAccess::OutpointMap(pool)};
    const int64_t usage{pool.TotalOrphanUsage()};

    // Peer 2's only announcement: its stats go, the orphan's distinct totals stay.
    EraseForPeer(2);
    EXPECT_EQ(pool.UsageByPeer(2), 0);
    // With peer 2 gone only one peer holds announcements, so the limit drops from 808000 back to
    // one reserve.
    EXPECT_EQ(pool.GlobalUsageLimit(), 404000);
    EXPECT_EQ(pool.CountUniqueOrphans(), 2u);
    EXPECT_EQ(pool.TotalOrphanUsage(), usage);
    // One point for the input score of the ten-input orphan and two for peer 1's announcements.
    // Before the call it was 4, and only peer 2's announcement was taken off.
    EXPECT_EQ(pool.CurrentLatencyScore(), 1u + 2u);
    EXPECT_EQ(OrphanageAccess::OutpointMap(pool), outpoints);

    // The last announcement: every outpoint it spent loses its wtxid.
    EXPECT_TRUE(EraseTx(tx->GetWitnessHash()));
    EXPECT_EQ(pool.CountUniqueOrphans(), 1u);
    EXPECT_EQ(pool.TotalOrphanUsage(), TransactionWeight(*other));
    EXPECT_EQ(pool.CurrentLatencyScore(), 1u);
    for (const CTxIn& input : tx->vin) EXPECT_FALSE(OrphanageAccess::OutpointMap(pool).contains(input.prevout));
    EXPECT_EQ(OrphanageAccess::OutpointMap(pool).size(), 1u);
}

TEST_F(OrphanPoolTest, OrphansSharingAnOutpoint)
{
    const COutPoint shared{maker.FreshOutpoint()};
    const CTransactionRef a{maker.Spending({shared})};
    const CTransactionRef b{maker.Spending({shared, maker.FreshOutpoint()})};
    ASSERT_TRUE(AddTx(a, 1));
    ASSERT_TRUE(AddTx(b, 2));
    EXPECT_EQ(OrphanageAccess::OutpointMap(pool).at(shared), (std::set<Wtxid>{a->GetWitnessHash(), b->GetWitnessHash()}));
    EXPECT_TRUE(EraseTx(a->GetWitnessHash()));
    EXPECT_EQ(OrphanageAccess::OutpointMap(pool).at(shared), std::set<Wtxid>{b->GetWitnessHash()});
    EXPECT_TRUE(EraseTx(b->GetWitnessHash()));
    // An outpoint's entry disappears with the last orphan that spends it. Entries with an empty
    // set would make this fail.
    EXPECT_TRUE(OrphanageAccess::OutpointMap(pool).empty());
}

TEST_F(OrphanPoolTest, OnlyTheWorkSetAnnouncementClearsTheReconsiderMark)
{
    const CTransactionRef parent{maker.WithInputs(1)};
    const CTransactionRef child{maker.Spending({COutPoint{parent->GetHash(), 0}})};
    ASSERT_TRUE(AddTx(child, 1));
    ASSERT_TRUE(AddAnnouncer(child->GetWitnessHash(), 2));
    const auto chosen{AddChildrenToWorkSet(parent)};
    ASSERT_EQ(chosen.size(), 1u);
    const NodeId in_workset{chosen[0].second};
    // The draw decides which of the two peers gets the work-set entry, so the test derives the
    // other one from the result instead of assuming either.
    const NodeId outside{in_workset == 1 ? NodeId{2} : NodeId{1}};
    EraseForPeer(outside);
    // The orphan has lost an announcer, but the one whose work set holds it remains, so the mark
    // must stay. Clearing it here would let a later AddChildrenToWorkSet queue the same orphan a
    // second time.
    EXPECT_EQ(OrphanageAccess::Reconsiderable(pool), std::set<Wtxid>{child->GetWitnessHash()});
    EraseForPeer(in_workset);
    EXPECT_TRUE(OrphanageAccess::Reconsiderable(pool).empty());
}

TEST_F(OrphanPoolTest, EraseTxAndEraseForPeerLogs)
{
    const CTransactionRef tx{maker.WithInputs(1)};
    ASSERT_TRUE(AddTx(tx, 1));
    ASSERT_TRUE(AddAnnouncer(tx->GetWitnessHash(), 2));
    ASSERT_TRUE(AddAnnouncer(tx->GetWitnessHash(), 3));
    size_t lines_before{log.lines().size()};
    EXPECT_TRUE(EraseTx(tx->GetWitnessHash()));
    EXPECT_EQ(LinesFrom(lines_before), (Lines{tinyformat::FormatToString("removed orphan tx %s (wtxid=%s) (3 announcements)",
                                                                        tx->GetHash().ToString(), tx->GetWitnessHash().ToString())}));
    lines_before = log.lines().size();
    EXPECT_FALSE(EraseTx(tx->GetWitnessHash()));
    EXPECT_TRUE(LinesFrom(lines_before).empty());

    for (int i = 0; i < 3; ++i) ASSERT_TRUE(AddTx(maker.WithInputs(1), 7));
    lines_before = log.lines().size();
    EraseForPeer(8);
    EXPECT_TRUE(LinesFrom(lines_before).empty());
    EraseForPeer(7);
    EXPECT_EQ(LinesFrom(lines_before), (Lines{"Erased 3 orphan transaction(s) from peer=7"}));
    EXPECT_EQ(pool.TotalAnnouncements(), 0u);
}

TEST_F(OrphanPoolTest, EraseForBlockTakesIncludedAndConflictingOrphans)
{
    const CTransactionRef included{maker.WithInputs(2)};
    const CTransactionRef conflicting{maker.WithInputs(1)};
    const CTransactionRef unrelated{maker.WithInputs(1)};
    for (const auto& tx : {included, conflicting, unrelated}) ASSERT_TRUE(AddTx(tx, 1));
    // The block holds a different spend of the conflicting orphan's input.
    const CTransactionRef rival{maker.Spending({conflicting->vin[0].prevout, maker.FreshOutpoint()})};
    const size_t lines_before{log.lines().size()};
    EraseForBlock({maker.WithInputs(1), included, rival});
    EXPECT_FALSE(pool.ContainsTx(included->GetWitnessHash()));
    EXPECT_FALSE(pool.ContainsTx(conflicting->GetWitnessHash()));
    EXPECT_TRUE(pool.ContainsTx(unrelated->GetWitnessHash()));
    const std::vector<std::string> lines{LinesFrom(lines_before)};
    // One line for each of the two removed orphans, then the summary. Only the summary's place is
    // checked, so the two removals may come in either order.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines.back(), "Erased 2 orphan transaction(s) included or conflicted by block");

    // A block that touches no orphan logs nothing.
    EraseForBlock({maker.WithInputs(3)});
    EXPECT_EQ(LinesFrom(lines_before).size(), 3u);
}

// Every erasing call but EraseForPeer of an absent peer and EraseForBlock of an empty pool trims;
// shown on a pool stored above its latency limit without trimming.
TEST(OrphanPoolTrimOnErase, WhichEraseCallsTrim)
{
    LogCapture log;
    LogCategoryOn category{KXLog::TXPACKAGES};
    TxMaker maker;
    struct Case {
        const char* call;
        bool trims;
    };
    for (const Case& c : {Case{"EraseTx of an unknown wtxid", true}, Case{"EraseForPeer of an absent peer", false},
                          Case{"EraseForBlock touching no orphan", true}}) {
        SCOPED_TRACE(c.call);
        // Three one-input orphans score 3 against a limit of 2, so trimming has to remove exactly
        // one and leave 2.
        TxOrphanageImpl pool{2, 404000};
        for (int i = 0; i < 3; ++i) OrphanageAccess::StoreWithoutTrimming(pool, maker.WithInputs(1), 1);
        ASSERT_TRUE(OrphanageAccess::NeedsTrim(pool));
        const std::string call{c.call};
        // The start of the description selects the call, so a reworded case must keep its first
        // word. Whatever matches neither prefix runs EraseForBlock.
        if (call.starts_with("EraseTx")) {
            EXPECT_FALSE(pool.EraseTx(maker.WithInputs(1)->GetWitnessHash()));
        } else if (call.starts_with("EraseForPeer")) {
            // All stored announcements belong to peer 1, so peer 9 is absent. This call returns
            // with the pool still over its limit.
            pool.EraseForPeer(9);
        } else {
            CBlock block;
            block.vtx = {maker.WithInputs(1)};
            pool.EraseForBlock(block);
        }
        EXPECT_EQ(OrphanageAccess::NeedsTrim(pool), !c.trims);
        EXPECT_EQ(pool.TotalAnnouncements(), c.trims ? 2u : 3u);
        if (c.trims) pool.SanityCheck();
    }
    // An empty pool returns at once.
    TxOrphanageImpl empty{2, 404000};
    const size_t lines_before{log.lines().size()};
    CBlock block;
    block.vtx = {maker.WithInputs(1)};
    empty.EraseForBlock(block);
    empty.SanityCheck();
    EXPECT_EQ(log.lines().size(), lines_before);
}

// 4. Work sets

TEST_F(OrphanPoolTest, SingleAnnouncerDrawsNoRandomness)
{
    const CTransactionRef parent{maker.WithInputs(1)};
    const CTransactionRef child{maker.Spending({COutPoint{parent->GetHash(), 0}})};
    ASSERT_TRUE(AddTx(child, 4));
    const size_t lines_before{log.lines().size()};
    EXPECT_EQ(AddChildrenToWorkSet(parent), (Choices{std::pair{child->GetWitnessHash(), NodeId{4}}}));
    EXPECT_EQ(LinesFrom(lines_before), (Lines{tinyformat::FormatToString("added %s (wtxid=%s) to peer 4 workset", child->GetHash().ToString(),
                                                                        child->GetWitnessHash().ToString())}));
    // A new deterministic context starts at the same point as the fixture's did. Had the pool
    // drawn even once, rng would be ahead and these values would not match.
    FastRandomContext untouched{/*deterministic=*/true};
    EXPECT_EQ(rng.Next64(), untouched.Next64());
    EXPECT_EQ(rng.Bits(7), untouched.Bits(7));
}

TEST_F(OrphanPoolTest, AnnouncerChosenByDrawInNodeIdOrder)
{
    // Several draws, so that more than one position of the range is picked.
    const std::vector<NodeId> announcers_in_order{3, 5, 7};
    FastRandomContext mirror{/*deterministic=*/true};
    std::set<NodeId> seen;
    for (int round = 0; round < 12; ++round) {
        const CTransactionRef parent{maker.WithInputs(1)};
        const CTransactionRef child{maker.Spending({COutPoint{parent->GetHash(), 0}})};
        // Announced in the order 7, 3, 5, so that arrival order and NodeId order differ. A draw of
        // 0 must pick peer 3, whereas indexing by arrival would pick 7.
        ASSERT_TRUE(AddTx(child, 7));
        ASSERT_TRUE(AddAnnouncer(child->GetWitnessHash(), 3));
        ASSERT_TRUE(AddAnnouncer(child->GetWitnessHash(), 5));
        // The mirror advances by one draw per round, so it stays in step only if the pool makes
        // exactly one draw over the same range for each child with several announcers. An extra
        // draw in the pool would shift the later rounds.
        const NodeId expected{announcers_in_order[mirror.Below(uint64_t{3})]};
        EXPECT_EQ(AddChildrenToWorkSet(parent), (Choices{std::pair{child->GetWitnessHash(), expected}}));
        EXPECT_TRUE(pool.WorkSetNonEmpty(expected));
        seen.insert(expected);
        EXPECT_TRUE(EraseTx(child->GetWitnessHash()));
    }
    // Confirms that all three positions came up in the twelve rounds. Without this, a pool that
    // picked a fixed announcer could pass on a lucky sequence.
    EXPECT_EQ(seen.size(), 3u);
}

TEST_F(OrphanPoolTest, ChildrenQueuedOnceInChoiceOrder)
{
    const CTransactionRef parent{maker.WithInputs(1, 0)};
    const CTransactionRef parent3{maker.Spending({maker.FreshOutpoint()}, 3)};
    const Txid& p{parent3->GetHash()};
    // Lists output 2 before output 0 and is stored after spends_1, yet it is expected first. The
    // parent's outputs are walked by index, so output 0 finds it before output 1 finds the other
    // child, and output 2 must not report it again.
    const CTransactionRef spends_0_and_2{maker.Spending({COutPoint{p, 2}, COutPoint{p, 0}})};
    const CTransactionRef spends_1{maker.Spending({COutPoint{p, 1}})};
    // Spends an output of each parent. The call for the first parent puts it in the work set, so
    // the call for parent3 has to pass over it although it spends output 1.
    const CTransactionRef already_queued{maker.Spending({COutPoint{p, 1}, COutPoint{parent->GetHash(), 0}})};
    for (const auto& tx : {spends_1, spends_0_and_2, already_queued}) ASSERT_TRUE(AddTx(tx, 1));
    ASSERT_EQ(AddChildrenToWorkSet(parent).size(), 1u);

    const size_t lines_before{log.lines().size()};
    EXPECT_EQ(AddChildrenToWorkSet(parent3), (Choices{std::pair{spends_0_and_2->GetWitnessHash(), NodeId{1}}, std::pair{spends_1->GetWitnessHash(), NodeId{1}}}));
    EXPECT_EQ(LinesFrom(lines_before).size(), 2u);
    // Everything is queued now: a second call chooses nothing.
    EXPECT_TRUE(AddChildrenToWorkSet(parent3).empty());
}

TEST_F(OrphanPoolTest, TakeFromWorkSetOldestStoredFirst)
{
    std::vector<CTransactionRef> parents;
    std::vector<CTransactionRef> children;
    for (int i = 0; i < 3; ++i) {
        parents.push_back(maker.WithInputs(1));
        children.push_back(maker.Spending({COutPoint{parents.back()->GetHash(), 0}}));
        ASSERT_TRUE(AddTx(children.back(), 1));
    }
    EXPECT_FALSE(pool.WorkSetNonEmpty(1));
    // Queued in the order 2, 0, 1 but taken below in the order 0, 1, 2, which shows that the work
    // set is ordered by when an orphan was stored and not by when it was queued.
    for (int i : {2, 0, 1}) ASSERT_EQ(AddChildrenToWorkSet(parents[i]).size(), 1u);
    EXPECT_TRUE(pool.WorkSetNonEmpty(1));
    EXPECT_FALSE(pool.WorkSetNonEmpty(2));
    for (const CTransactionRef& expected : children) EXPECT_EQ(TakeFromWorkSet(1), expected);
    // An exhausted work set yields null rather than an error.
    EXPECT_EQ(TakeFromWorkSet(1), nullptr);
    EXPECT_FALSE(pool.WorkSetNonEmpty(1));
    // Taking an orphan removes it from the work set only. It stays in the pool, still announced by
    // the peer, until something erases or evicts it.
    EXPECT_EQ(pool.TotalAnnouncements(), 3u);
    for (const CTransactionRef& child : children) EXPECT_TRUE(pool.HasAnnouncement(child->GetWitnessHash(), 1));
}

// 5. Queries

TEST_F(OrphanPoolTest, ChildrenFromPeerWorkSetFirstNewestFirst)
{
    const CTransactionRef parent{maker.Spending({maker.FreshOutpoint()}, 4)};
    const Txid& p{parent->GetHash()};
    const CTransactionRef other_parent{maker.WithInputs(1)};
    const CTransactionRef c1{maker.Spending({COutPoint{p, 0}})};
    // Spends two of the parent's outputs, so it would appear twice if matches were not merged. Its
    // third input lets other_parent move it into the work set without queuing the other children.
    const CTransactionRef c2{maker.Spending({COutPoint{p, 1}, COutPoint{p, 2}, COutPoint{other_parent->GetHash(), 0}})};
    const CTransactionRef unrelated{maker.WithInputs(1)};
    const CTransactionRef c4{maker.Spending({COutPoint{p, 3}})};
    for (const auto& tx : {c1, c2, unrelated, c4}) ASSERT_TRUE(AddTx(tx, 1));
    // Peer 2's orphan also spends output 0 of the parent. It must be missing from peer 1's result.
    ASSERT_TRUE(AddTx(maker.Spending({COutPoint{p, 0}, maker.FreshOutpoint()}), 2));
    ASSERT_EQ(AddChildrenToWorkSet(other_parent).size(), 1u);
    // c2 leads because it is in the work set, although c4 is newer. The others follow from newest
    // to oldest, so c4 comes before c1.
    EXPECT_EQ(pool.ChildrenFromPeer(parent, 1), (Txs{c2, c4, c1}));
    EXPECT_TRUE(pool.ChildrenFromPeer(parent, 3).empty());
}

TEST_F(OrphanPoolTest, FindTxAndListing)
{
    const CTransactionRef a{maker.WithInputs(1)};
    // An equal transaction in an object of its own, as a second peer would send it.
    const CTransactionRef a_copy{MakeTransactionRef(CMutableTransaction{*a})};
    const CTransactionRef b{maker.WithInputs(2)};
    const CTransactionRef c{maker.WithInputs(3)};
    ASSERT_TRUE(AddTx(a, 9));
    ASSERT_FALSE(AddTx(a_copy, 2));
    ASSERT_TRUE(AddTx(b, 4));
    ASSERT_TRUE(AddTx(c, 6));
    ASSERT_TRUE(AddAnnouncer(c->GetWitnessHash(), 1));
    // Pointers are compared because the two objects have equal contents. Each announcement keeps
    // the object it came with, and the lookup returns that of the lowest NodeId: peer 2's copy,
    // although peer 9 announced first.
    EXPECT_EQ(pool.FindTx(a->GetWitnessHash()).get(), a_copy.get());
    EXPECT_EQ(pool.FindTx(maker.WithInputs(1)->GetWitnessHash()), nullptr);

    std::vector<std::pair<Wtxid, std::set<NodeId>>> expected{
        {a->GetWitnessHash(), {2, 9}}, {b->GetWitnessHash(), {4}}, {c->GetWitnessHash(), {1, 6}}};
    // The listing is expected in wtxid order, one entry per orphan. The wtxids differ, so sorting
    // the pairs never gets to comparing the announcer sets.
    std::sort(expected.begin(), expected.end());
    std::vector<std::pair<Wtxid, std::set<NodeId>>> listed;
    for (const node::OrphanListEntry& entry : pool.GetOrphanTransactions()) listed.emplace_back(entry.tx->GetWitnessHash(), entry.announcers);
    EXPECT_EQ(listed, expected);
}

// 6. and 7. Trimming

// The default latency limit with room for the weight: 3,001 one-input transactions weigh more
// than one peer's default reserve (no transaction with an input weighs under 164).
class WideReservePoolTest : public OrphanPoolTest
{
protected:
    // With one peer and a reserve of 404000, even the lightest transactions at 164 each would pass
    // the weight limit at the 2464th, long before the latency limit of 3000 could be reached.
    WideReservePoolTest() : OrphanPoolTest{node::DEFAULT_ORPHAN_LATENCY_SCORE_LIMIT, 1'000'000} {}
};

TEST_F(WideReservePoolTest, LatencyOverflowEvictsOneOldestOutsideWorkSet)
{
    const CTransactionRef parent{maker.WithInputs(1)};
    const CTransactionRef oldest{maker.Spending({COutPoint{parent->GetHash(), 0}})};
    ASSERT_TRUE(AddTx(oldest, 1));
    ASSERT_EQ(AddChildrenToWorkSet(parent).size(), 1u);
    std::vector<CTransactionRef> others;
    // Together with the queued orphan this makes exactly 3000 announcements. Reaching the limit is
    // allowed; only passing it starts trimming.
    for (int i = 0; i < 2999; ++i) {
        others.push_back(maker.WithInputs(1));
        ASSERT_TRUE(AddTx(others.back(), 1));
    }
    EXPECT_EQ(pool.CurrentLatencyScore(), 3000u);
    EXPECT_EQ(log.Count("orphanage overflow"), 0u);

    const size_t lines_before{log.lines().size()};
    const CTransactionRef last{maker.WithInputs(1)};
    EXPECT_TRUE(AddTx(last, 1));
    const std::vector<std::string> lines{LinesFrom(lines_before)};
    // The line for the stored orphan, one for the peer that was trimmed and the closing total, in
    // that order. Trimming thus runs after the new orphan is in, which is why the peer line counts
    // 3001.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], PeerOverflowLine(1, 1, 3001));
    EXPECT_EQ(lines[2], OverflowLine(1, 1));
    EXPECT_EQ(pool.TotalAnnouncements(), 3000u);
    EXPECT_TRUE(pool.ContainsTx(oldest->GetWitnessHash()));
    // The oldest orphan is protected by its work-set entry, so the eviction falls on the next
    // oldest.
    EXPECT_FALSE(pool.ContainsTx(others.front()->GetWitnessHash()));
    EXPECT_TRUE(pool.ContainsTx(last->GetWitnessHash()));
}

TEST_F(OrphanPoolTest, WeightOverflowEvictsOldest)
{
    std::vector<CTransactionRef> heavy;
    for (int i = 0; i < 3; ++i) {
        // Two of these weigh 400000 and fit the single peer's 404000. The third brings 600000, and
        // removing the oldest is enough to get back under the limit.
        heavy.push_back(maker.WithInputs(1, 200000));
        EXPECT_TRUE(AddTx(heavy.back(), 1));
    }
    EXPECT_FALSE(pool.ContainsTx(heavy[0]->GetWitnessHash()));
    EXPECT_TRUE(pool.ContainsTx(heavy[1]->GetWitnessHash()));
    EXPECT_TRUE(pool.ContainsTx(heavy[2]->GetWitnessHash()));
    EXPECT_EQ(pool.TotalOrphanUsage(), 400000);
    EXPECT_EQ(log.Count(OverflowLine(1, 1)), 1u);
}

TEST_F(OrphanPoolTest, PeerLeavingLowersTheWeightLimit)
{
    std::vector<CTransactionRef> heavy;
    // This small orphan makes peer 2 count towards the weight limit. The resulting 808000 lets
    // peer 1 hold 600000, more than its own reserve, without being trimmed.
    ASSERT_TRUE(AddTx(maker.WithInputs(1), 2));
    for (int i = 0; i < 3; ++i) {
        heavy.push_back(maker.WithInputs(1, 200000));
        ASSERT_TRUE(AddTx(heavy.back(), 1));
    }
    EXPECT_EQ(pool.GlobalUsageLimit(), 808000);
    EXPECT_EQ(pool.PeerLatencyScoreLimit(), 1500u);
    EXPECT_GT(pool.TotalOrphanUsage(), 404000);

    // Removing the peer takes its reserve away: 600000 now stands against 404000. The same call
    // trims afterwards, and one eviction leaves 400000.
    EraseForPeer(2);
    EXPECT_EQ(pool.GlobalUsageLimit(), 404000);
    EXPECT_FALSE(pool.ContainsTx(heavy[0]->GetWitnessHash()));
    EXPECT_EQ(pool.TotalOrphanUsage(), 400000);
    EXPECT_EQ(log.Count(PeerOverflowLine(1, 1, 3)), 1u);
}

TEST_F(OrphanPoolTest, EqualScoresTrimTheHigherNodeIdFirst)
{
    // A pool of its own with a limit of 3, so two peers get an allowance of 3 / 2, rounded down to
    // 1. The fixture's wrappers do not reach it, hence the explicit checks.
    TxOrphanageImpl small{3, 404000};
    const CTransactionRef high_oldest{maker.WithInputs(1)};
    small.AddTx(high_oldest, 5);
    small.AddTx(maker.WithInputs(1), 5);
    const CTransactionRef low_oldest{maker.WithInputs(1)};
    small.AddTx(low_oldest, 3);
    small.SanityCheck();
    // Peer 3 adds the fourth: both peers at 2 of an allowance of 1.
    small.AddTx(maker.WithInputs(1), 3);
    small.SanityCheck();
    // The peer whose call caused the overflow is not the one that pays: peer 3 added the orphan,
    // but at equal scores peer 5 ranks higher and loses its oldest.
    EXPECT_FALSE(small.ContainsTx(high_oldest->GetWitnessHash()));
    EXPECT_TRUE(small.ContainsTx(low_oldest->GetWitnessHash()));
    EXPECT_EQ(log.Count(PeerOverflowLine(5, 1, 2)), 1u);
}

TEST(OrphanPoolRanking, PeersFarAboveTheirAllowancesAreTrimmedInTurns)
{
    LogCapture log;
    LogCategoryOn category{KXLog::TXPACKAGES};
    TxMaker maker;
    // A limit of 6 shared by two peers gives each an allowance of 3. The peers start at 10 and 8
    // announcements, 18 against 6.
    TxOrphanageImpl pool{6, 404000};
    for (int i = 0; i < 10; ++i) OrphanageAccess::StoreWithoutTrimming(pool, maker.WithInputs(1), 1);
    for (int i = 0; i < 8; ++i) OrphanageAccess::StoreWithoutTrimming(pool, maker.WithInputs(1), 2);
    const size_t lines_before{log.lines().size()};
    EXPECT_FALSE(pool.EraseTx(maker.WithInputs(1)->GetWitnessHash()));
    pool.SanityCheck();

    // Peer 1 ranks highest at 10/3 and is cut until it no longer ranks above peer 2's 8/3, which
    // takes two evictions in one round.
    std::vector<std::string> expected{PeerOverflowLine(1, 2, 10)};
    // From 8 each, the tie goes to peer 2, which drops to 7. Peer 1 at 8 now ranks higher and
    // drops to 7 as well, and so on until both hold 3.
    for (uint32_t before = 8; before >= 4; --before) {
        expected.push_back(PeerOverflowLine(2, 1, before));
        expected.push_back(PeerOverflowLine(1, 1, before));
    }
    // Two evictions in the first round and ten in the five pairs of rounds make 12. That leaves 6
    // announcements, exactly the limit.
    expected.push_back(OverflowLine(12, 12));
    EXPECT_EQ(MessagesFrom(log, lines_before), expected);
    EXPECT_EQ(pool.AnnouncementsByPeer(1), 3u);
    EXPECT_EQ(pool.AnnouncementsByPeer(2), 3u);
}

TEST(OrphanPoolRanking, WorkSetGoesLastAndSharedOrphansStay)
{
    LogCapture log;
    LogCategoryOn category{KXLog::TXPACKAGES};
    TxMaker maker;
    FastRandomContext rng{/*deterministic=*/true};

    // A peer's work-set entry goes after all its others, though it is the oldest.
    TxOrphanageImpl pool{2, 404000};
    const CTransactionRef parent{maker.WithInputs(1)};
    const CTransactionRef queued{maker.Spending({COutPoint{parent->GetHash(), 0}})};
    OrphanageAccess::StoreWithoutTrimming(pool, queued, 1);
    pool.AddChildrenToWorkSet(*parent, rng);
    std::vector<CTransactionRef> others;
    for (int i = 0; i < 3; ++i) {
        others.push_back(maker.WithInputs(1));
        OrphanageAccess::StoreWithoutTrimming(pool, others.back(), 1);
    }
    pool.EraseTx(Wtxid{});
    pool.SanityCheck();
    EXPECT_TRUE(pool.ContainsTx(queued->GetWitnessHash()));
    EXPECT_FALSE(pool.ContainsTx(others[0]->GetWitnessHash()));
    EXPECT_FALSE(pool.ContainsTx(others[1]->GetWitnessHash()));
    EXPECT_TRUE(pool.ContainsTx(others[2]->GetWitnessHash()));

    // Evicted from one announcer, a shared orphan stays for the other; the final line counts
    // the distinct orphans that left, fewer than the announcements.
    TxOrphanageImpl shared_pool{2, 404000};
    const CTransactionRef shared{maker.WithInputs(1)};
    const CTransactionRef own{maker.WithInputs(1)};
    OrphanageAccess::StoreWithoutTrimming(shared_pool, shared, 1);
    OrphanageAccess::StoreWithoutTrimming(shared_pool, own, 1);
    OrphanageAccess::StoreWithoutTrimming(shared_pool, maker.WithInputs(1), 1);
    // Peer 1 holds three announcements and peer 2 one, with an allowance of 2 / 2 = 1 each. Peer 1
    // therefore loses its two oldest: its share of the shared orphan, which stays with peer 2, and
    // its own orphan, which leaves the pool.
    OrphanageAccess::StoreWithoutTrimming(shared_pool, shared, 2);
    const size_t lines_before{log.lines().size()};
    shared_pool.EraseTx(Wtxid{});
    shared_pool.SanityCheck();
    EXPECT_TRUE(shared_pool.HasAnnouncement(shared->GetWitnessHash(), 2));
    EXPECT_FALSE(shared_pool.HasAnnouncement(shared->GetWitnessHash(), 1));
    EXPECT_FALSE(shared_pool.ContainsTx(own->GetWitnessHash()));
    EXPECT_EQ(log.lines().size(), lines_before + 2);
    EXPECT_EQ(log.Count(PeerOverflowLine(1, 2, 3)), 1u);
    EXPECT_EQ(log.Count(OverflowLine(1, 2)), 1u);
}

// 8. TrimScore order

TEST(TrimScoreOrder, ComparesExactly)
{
    constexpr int64_t MAX64{std::numeric_limits<int64_t>::max()};
    constexpr int32_t MAX32{std::numeric_limits<int32_t>::max()};
    struct Case {
        node::TrimScore a;
        node::TrimScore b;
        std::strong_ordering expected;
    };
    // A score is a fraction of numerator over denominator: 3/4 is above 2/3 since 3 * 3 = 9
    // exceeds 2 * 4 = 8. The large cases need exact arithmetic. Cross products reach about 94
    // bits, and MAX64 and MAX64 - 1 round to the same double, so floating point would call them
    // equal.
    const std::vector<Case> cases{
        {{3, 4}, {2, 3}, std::strong_ordering::greater},
        {{2, 3}, {3, 4}, std::strong_ordering::less},
        // Equal values: the larger denominator is the lower score.
        {{1, 2}, {2, 4}, std::strong_ordering::greater},
        {{2, 4}, {1, 2}, std::strong_ordering::less},
        {{5, 7}, {5, 7}, std::strong_ordering::equal},
        {{0, 3}, {0, 5}, std::strong_ordering::greater},
        // Products beyond 64 bits.
        {{MAX64, MAX32}, {MAX64 - 1, MAX32}, std::strong_ordering::greater},
        {{MAX64, MAX32 - 1}, {MAX64, MAX32}, std::strong_ordering::greater},
        {{MAX64 - 1, MAX32}, {MAX64, MAX32 - 1}, std::strong_ordering::less},
        {{MAX64, MAX32}, {MAX64 / 2, MAX32 / 2}, std::strong_ordering::less},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].a <=> cases[i].b, cases[i].expected);
    }
    struct Above {
        int64_t numerator;
        int32_t denominator;
        bool above;
    };
    // The comparison is strict: 4/4 is exactly at the allowance and not above it.
    for (const Above& c : {Above{5, 4, true}, Above{4, 4, false}, Above{3, 4, false}, Above{0, 1, false}, Above{MAX64, MAX32, true}}) {
        EXPECT_EQ(node::TrimScore(c.numerator, c.denominator).IsAboveOne(), c.above) << c.numerator << "/" << c.denominator;
    }
}

// 9. Invariants

TEST(OrphanPoolInvariants, RandomOperationsKeepEveryTotal)
{
    struct Config {
        uint32_t latency_limit;
        int64_t reserve;
    };
    // Peers are drawn from 20, so a limit of 120 leaves each at least 6. Both reserves exceed
    // 27999, the largest weight padding asks for, so a padded candidate alone does not break the
    // weight limit.
    for (const Config& config : {Config{120, 30000}, Config{node::DEFAULT_ORPHAN_LATENCY_SCORE_LIMIT, 60000}}) {
        SCOPED_TRACE(config.latency_limit);
        FastRandomContext rng{/*deterministic=*/true};
        TxMaker maker;
        // Candidates spend earlier candidates' outputs and a small set of shared outpoints.
        std::vector<CTransactionRef> candidates;
        std::vector<COutPoint> shared;
        for (int i = 0; i < 24; ++i) shared.push_back(maker.FreshOutpoint());
        for (int i = 0; i < 160; ++i) {
            std::vector<COutPoint> inputs;
            // One time in four the range is 14 instead of 3, giving up to 14 inputs. Without these
            // larger counts no candidate could reach the ten inputs that earn an input score.
            const size_t count{1 + static_cast<size_t>(rng.Below(rng.Below(uint64_t{4}) == 0 ? uint64_t{14} : uint64_t{3}))};
            for (size_t j = 0; j < count; ++j) {
                const uint64_t kind{rng.Below(uint64_t{3})};
                // The first candidate has no earlier one to spend from. With nothing to choose, a
                // kind of 0 falls through to a fresh outpoint.
                if (kind == 0 && !candidates.empty()) {
                    // Output indexes 0 to 2 match the three outputs that every candidate is given
                    // below, so each such input refers to an output that exists.
                    inputs.emplace_back(candidates[rng.Below(candidates.size())]->GetHash(), static_cast<uint32_t>(rng.Below(uint64_t{3})));
                } else if (kind == 1) {
                    inputs.push_back(shared[rng.Below(shared.size())]);
                } else {
                    inputs.push_back(maker.FreshOutpoint());
                }
            }
            // The same outpoint can be drawn twice, and a transaction must not spend it twice.
            // unique drops only neighbouring duplicates, so the sort has to come first. At least
            // one input always remains.
            std::sort(inputs.begin(), inputs.end());
            inputs.erase(std::unique(inputs.begin(), inputs.end()), inputs.end());
            // One candidate in five is padded, to a weight from 8000 to 27999, so that the weight
            // limit comes into play as well as the latency limit.
            const int32_t weight{rng.Below(uint64_t{5}) == 0 ? static_cast<int32_t>(8000 + rng.Below(uint64_t{20000})) : 0};
            candidates.push_back(maker.Spending(inputs, 3, weight));
        }

        TxOrphanageImpl pool{config.latency_limit, config.reserve};
        // These lambdas share rng with the candidate setup and with the pool's own announcer
        // draws. A change in how often any of them draws changes every operation that follows.
        const auto any_tx{[&] { return candidates[rng.Below(candidates.size())]; }};
        const auto any_peer{[&] { return static_cast<NodeId>(rng.Below(uint64_t{20})); }};
        for (int op = 0; op < 10000; ++op) {
            // The bounds below are cumulative: 0 to 39 adds a transaction, 40 to 54 adds an
            // announcer, and so on, with 94 to 99 left for blocks. Changing one bound shifts the
            // share of its neighbour too.
            const uint64_t kind{rng.Below(uint64_t{100})};
            if (kind < 40) {
                pool.AddTx(any_tx(), any_peer());
            } else if (kind < 55) {
                pool.AddAnnouncer(any_tx()->GetWitnessHash(), any_peer());
            } else if (kind < 65) {
                pool.AddChildrenToWorkSet(*any_tx(), rng);
            } else if (kind < 78) {
                pool.TakeFromWorkSet(any_peer());
            } else if (kind < 88) {
                pool.EraseTx(any_tx()->GetWitnessHash());
            } else if (kind < 94) {
                pool.EraseForPeer(any_peer());
            } else {
                CBlock block;
                // Draws are independent, so a block may list the same transaction more than once,
                // and a repeated entry must not be erased or counted twice.
                for (int i = 0; i < 3; ++i) block.vtx.push_back(any_tx());
                pool.EraseForBlock(block);
            }
            pool.SanityCheck();
            // Holds even after EraseForPeer of an absent peer, which does not trim, because the
            // operation before it already left the pool within its limits.
            ASSERT_FALSE(OrphanageAccess::NeedsTrim(pool)) << "after operation " << op;
        }
    }
}

TEST(OrphanPoolInvariants, CorruptedPeerCounterStopsTheProgram)
{
    // The threadsafe style runs the test binary anew for the child process instead of continuing
    // from a plain fork, which is slower but does not depend on the state of other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TxMaker maker;
    TxOrphanageImpl pool{node::DEFAULT_ORPHAN_LATENCY_SCORE_LIMIT, node::DEFAULT_ORPHAN_WEIGHT_RESERVE_PER_PEER};
    pool.AddTx(maker.WithInputs(1), 1);
    pool.AddTx(maker.WithInputs(1), 2);
    // Shows that the pool is consistent before the corruption, so the death below can only come
    // from the altered counter. The corruption itself happens in the child process and leaves this
    // pool as it is.
    pool.SanityCheck();
    EXPECT_DEATH(
        {
            OrphanageAccess::CorruptPeerLatencyScore(pool, 2);
            pool.SanityCheck();
        },
        "");
}

// 10. More peers than the latency limit

TEST(OrphanPoolManyPeers, AllowanceNeverZero)
{
    TxMaker maker;
    const auto pool{node::CreateTxOrphanage(3, 404000)};
    for (NodeId peer = 1; peer <= 4; ++peer) {
        // True even for peer 4, whose orphan is stored, pushes the score to 4 against a limit of 3
        // and is evicted within the same call. The result tells that the orphan was new, not that
        // it is still there.
        EXPECT_TRUE(pool->AddTx(maker.WithInputs(1), peer));
        pool->SanityCheck();
    }
    // While the fourth peer is present, 3 / 4 would round down to 0, which is no usable
    // denominator for a score, so the allowance is held at 1. After the eviction three peers
    // remain and 3 / 3 gives 1 as well.
    EXPECT_EQ(pool->PeerLatencyScoreLimit(), 1u);
    EXPECT_EQ(pool->CurrentLatencyScore(), 3u);
    // All four at their allowance: the ranking falls back to NodeId, the highest goes.
    EXPECT_EQ(pool->AnnouncementsByPeer(4), 0u);
    for (NodeId peer = 1; peer <= 3; ++peer) EXPECT_EQ(pool->AnnouncementsByPeer(peer), 1u);
}

TEST(OrphanPoolManyPeers, InvalidLimitsStopTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        uint32_t latency_limit;
        int64_t reserve;
    };
    // Both limits must be at least 1, and the reserve must stay below 2^31. Each case breaks one
    // of these rules while the other argument is valid.
    for (const Case& c : {Case{0, 404000}, Case{3000, 0}, Case{3000, -1}, Case{3000, int64_t{1} << 31}}) {
        SCOPED_TRACE(c.reserve);
        EXPECT_DEATH(node::CreateTxOrphanage(c.latency_limit, c.reserve), "");
    }
    // The smallest latency limit and the largest reserve that are accepted, one below the value
    // refused above.
    EXPECT_NE(node::CreateTxOrphanage(1, (int64_t{1} << 31) - 1), nullptr);
}

} // namespace
