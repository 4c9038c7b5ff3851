/*
 * Drives the transaction download manager with announcements, received transactions, rejections
 * and chain events, and checks what it requests, stores as an orphan or refuses. The usual path is
 * to connect a peer, announce an id, ask for requests at a chosen time and then report the
 * outcome. Time is passed in as an argument, so a delay is tested by asking just before and just
 * at its end, with no waiting. The fixture owns the pool, random source and log capture that the
 * manager works with, and an access class opens the private filters. Peers must be connected
 * first, or their announcements are ignored.
 */
#include <node/txdownloadman.h>
#include <node/txdownloadman_impl.h>

#include <consensus/validation.h>
#include <logging.h>
#include <policy/packages.h>
#include <primitives/block.h>
#include <random.h>
#include <test/util/log_capture.h>
#include <test/util/mock_time.h>
#include <test/util/txmempool.h>
#include <tinyformat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace node {

/** Reaches the manager's private helpers and its lazily created filters. */
class TxDownloadManagerTestAccess
{
public:
    static TxDownloadManagerImpl& Impl(TxDownloadManager& manager) { return *manager.m_impl; }
    // With the default, a hit in the reconsiderable filter does not count as having the
    // transaction. Pass true to include that filter.
    static bool AlreadyHave(TxDownloadManagerImpl& impl, const GenTxid& gtxid, bool include_reconsiderable = false)
    {
        return impl.AlreadyHaveTx(gtxid, include_reconsiderable);
    }
    static int WtxidPeers(const TxDownloadManagerImpl& impl) { return impl.m_num_wtxid_peers; }
    // Reads the members directly. The accessors below create a filter that is missing, so asking
    // through them would change the answer.
    static bool AnyFilterCreated(const TxDownloadManagerImpl& impl)
    {
        return impl.m_recent_rejects || impl.m_recent_rejects_reconsiderable || impl.m_recent_confirmed_transactions;
    }
    // This and the two accessors below go through the manager's own getters, which create the
    // filter on first use. A test can therefore insert into a filter before the manager has
    // touched it.
    static RollingBloomFilter& Rejects(TxDownloadManagerImpl& impl) { return impl.RecentRejectsFilter(); }
    static RollingBloomFilter& Reconsiderable(TxDownloadManagerImpl& impl) { return impl.RecentRejectsReconsiderableFilter(); }
    static RollingBloomFilter& Confirmed(TxDownloadManagerImpl& impl) { return impl.RecentConfirmedTransactionsFilter(); }
};

} // namespace node

namespace {

using namespace std::chrono_literals;
using node::GetUniqueParents;
using node::PackageToValidate;
using node::TxDownloadConnectionInfo;
using node::TxDownloadManagerImpl;
using Access = node::TxDownloadManagerTestAccess;
using Txs = std::vector<CTransactionRef>;
using tinyformat::FormatToString;

// A fixed start for both the mocked clock and `m_now`, so that runs do not depend on the real
// time.
constexpr std::chrono::seconds START{1'700'000'000s};
// The base case: no added delay for a wtxid announcement. Each of the other three constants
// changes one flag of it, so a different outcome can be traced to that flag.
constexpr TxDownloadConnectionInfo PREFERRED{.m_preferred = true, .m_relay_permissions = false, .m_wtxid_relay = false};
constexpr TxDownloadConnectionInfo NON_PREFERRED{.m_preferred = false, .m_relay_permissions = false, .m_wtxid_relay = false};
constexpr TxDownloadConnectionInfo WTXID_RELAY{.m_preferred = true, .m_relay_permissions = false, .m_wtxid_relay = true};
constexpr TxDownloadConnectionInfo RELAY_PERMISSION{.m_preferred = true, .m_relay_permissions = true, .m_wtxid_relay = false};

// The filters take the 32 stored bytes as their key. The span borrows from `hash`; a temporary
// argument lives until the end of the full expression, which is long enough for an Insert or
// Contains call but not for a stored span.
std::span<const unsigned char> Key(const uint256& hash) { return {hash.begin(), uint256::size()}; }

// Builds the state that a failed validation would give. The tests choose the result code, which
// decides what the manager does; the text is a placeholder.
TxValidationState Rejected(TxValidationResult result)
{
    TxValidationState state;
    state.Invalid(result, "test-reason");
    return state;
}

/** A real pool, a deterministic manager, mock time, captured debug lines, and the collaborators' sanity checks. */
class TxDownloadTest : public ::testing::Test
{
public:
    // The pool and the random source come before the manager because it is built from them and
    // goes on using them. Members are destroyed in reverse order, so they also outlive it.
    mempool_test::PoolWithSignals m_pool{{}, /*with_signals=*/false};
    FastRandomContext m_rng{/*deterministic=*/true};
    TxDownloadManagerImpl m_mgr{{*m_pool.pool, m_rng, /*m_deterministic_txrequest=*/true}};
    mempool_test::TxMaker m_maker;
    MockTimeScope m_time{START};
    std::chrono::microseconds m_now{START};
    LogCapture m_log;
    // The three categories must be on for the manager's debug lines to reach `m_log`; several
    // tests count those lines.
    LogCategoryOn m_net{KXLog::NET};
    LogCategoryOn m_mempool_log{KXLog::MEMPOOL};
    LogCategoryOn m_txpackages{KXLog::TXPACKAGES};

    // Runs the consistency checks of the orphan pool and the request tracker. The helpers below
    // call it after changing either, so a broken state shows up at the step that caused it.
    void Check() const
    {
        m_mgr.m_orphanage->SanityCheck();
        m_mgr.m_txrequest.SanityCheck();
    }
    void InPool(const CTransactionRef& tx) { mempool_test::Add(*m_pool.pool, tx); }
    /** A transaction whose inputs spend output 0 of each parent. */
    CTransactionRef Child(const Txs& parents, bool witness = true)
    {
        std::vector<COutPoint> inputs;
        for (const CTransactionRef& parent : parents) inputs.emplace_back(parent->GetHash(), 0);
        return m_maker.Spend(inputs, 2, witness);
    }
    // Reports that validation found inputs missing, the way by which a transaction becomes an
    // orphan. `first_time` is false when the transaction was already tried before.
    node::RejectedTxTodo RejectMissingInputs(const CTransactionRef& tx, NodeId peer, bool first_time = true)
    {
        auto todo{m_mgr.MempoolRejectedTx(tx, Rejected(TxValidationResult::TX_INPUTS_MISSING), peer, first_time)};
        Check();
        return todo;
    }
    // Asking is not a plain read: whatever is returned is in flight afterwards, so a second call
    // at the same time does not return it again. Expired requests are handled in the same call.
    std::vector<GenTxid> Requests(NodeId peer, std::chrono::microseconds at)
    {
        auto requests{m_mgr.GetRequestsToSend(peer, at)};
        Check();
        return requests;
    }
    /** Fills the peer's tracker share with fresh wtxid announcements. */
    void Announce(NodeId peer, int count, std::chrono::microseconds at)
    {
        // Each round makes a new transaction, so the peer's count grows by `count` until the limit
        // is reached.
        for (int i{0}; i < count; ++i) m_mgr.AddTxAnnouncement(peer, m_maker.Root(2, true)->GetWitnessHash(), at);
        Check();
    }
};

// 1. Peers

TEST_F(TxDownloadTest, AnnouncementsCountOnlyFromConnectedPeers)
{
    const CTransactionRef tx{m_maker.Root(2, true)};
    // False means that the transaction is not already had. It does not mean the announcement was
    // kept: the same false comes back here, where it is dropped, and below, where it is tracked.
    EXPECT_FALSE(m_mgr.AddTxAnnouncement(1, tx->GetWitnessHash(), m_now));
    EXPECT_EQ(m_mgr.m_txrequest.Size(), 0u);
    m_mgr.CheckIsEmpty(1);

    m_mgr.ConnectedPeer(1, PREFERRED);
    EXPECT_FALSE(m_mgr.AddTxAnnouncement(1, tx->GetWitnessHash(), m_now));
    Check();
    EXPECT_EQ(m_mgr.m_txrequest.Count(1), 1u);
}

TEST_F(TxDownloadTest, SecondConnectedPeerChangesNothing)
{
    // The two peers repeat the call with their infos in opposite order. If a second call were
    // counted, both peers would count as wtxid peers and the number would be 2.
    m_mgr.ConnectedPeer(1, WTXID_RELAY);
    m_mgr.ConnectedPeer(1, PREFERRED);
    m_mgr.ConnectedPeer(2, PREFERRED);
    m_mgr.ConnectedPeer(2, WTXID_RELAY);
    EXPECT_EQ(Access::WtxidPeers(m_mgr), 1);
    // Each peer keeps its first info: disconnecting undoes exactly what the first call counted.
    m_mgr.DisconnectedPeer(2);
    // Peer 2 is still held as a txid peer, so its departure must not lower the count.
    EXPECT_EQ(Access::WtxidPeers(m_mgr), 1);
    m_mgr.DisconnectedPeer(1);
    EXPECT_EQ(Access::WtxidPeers(m_mgr), 0);
    m_mgr.CheckIsEmpty();
}

TEST_F(TxDownloadTest, DisconnectedPeerDropsItsAnnouncementsAndOrphans)
{
    m_mgr.ConnectedPeer(1, PREFERRED);
    m_mgr.ConnectedPeer(2, PREFERRED);
    const CTransactionRef parent{m_maker.Root()};
    const CTransactionRef orphan{Child({parent})};
    // Peer 2's announcement is the control: it must survive when peer 1 leaves.
    m_mgr.AddTxAnnouncement(2, m_maker.Root()->GetHash(), m_now);
    RejectMissingInputs(orphan, 1);
    ASSERT_TRUE(m_mgr.m_orphanage->HasAnnouncement(orphan->GetWitnessHash(), 1));
    // The one tracked entry is the orphan's missing parent, which the rejection added for peer 1.
    ASSERT_EQ(m_mgr.m_txrequest.Count(1), 1u);

    m_mgr.DisconnectedPeer(1);
    Check();
    m_mgr.CheckIsEmpty(1);
    EXPECT_EQ(m_mgr.m_txrequest.Count(2), 1u);

    // A peer the manager never held: only the tracker and the orphan pool are cleared.
    m_mgr.m_orphanage->AddTx(orphan, 7);
    // Entered straight into the tracker, since the manager would ignore an announcement from a
    // peer it does not hold.
    m_mgr.m_txrequest.ReceivedInv(7, parent->GetHash(), true, m_now);
    m_mgr.DisconnectedPeer(7);
    Check();
    m_mgr.CheckIsEmpty(7);
    m_mgr.DisconnectedPeer(2);
    m_mgr.CheckIsEmpty();
}

TEST_F(TxDownloadTest, CheckIsEmptyStopsOnALeftOverOrphan)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Stored directly, without connecting peer 3, so that the orphan is the one thing left over.
    // The total check and the check for peer 3 must each end the process.
    m_mgr.m_orphanage->AddTx(m_maker.Root(), 3);
    EXPECT_DEATH(m_mgr.CheckIsEmpty(), "");
    EXPECT_DEATH(m_mgr.CheckIsEmpty(3), "");
}

TEST_F(TxDownloadTest, FiltersAreCreatedOnFirstUse)
{
    m_mgr.ConnectedPeer(1, WTXID_RELAY);
    m_mgr.CheckIsEmpty(1);
    m_mgr.DisconnectedPeer(1);
    m_mgr.CheckIsEmpty();
    // Tip changes, a disconnected block and lookups find nothing to reset or read: no filter is made.
    m_mgr.ActiveTipChange();
    m_mgr.BlockDisconnected();
    // Including the reconsiderable filter makes the lookup consult each of the three filters, so
    // none of them may be created just by looking.
    EXPECT_FALSE(Access::AlreadyHave(m_mgr, m_maker.Root()->GetWitnessHash(), /*include_reconsiderable=*/true));
    EXPECT_FALSE(Access::AnyFilterCreated(m_mgr));

    // Peer 1 has already left. A rejection is still remembered, because the filters belong to the
    // manager and not to a peer.
    m_mgr.MempoolRejectedTx(m_maker.Root(), Rejected(TxValidationResult::TX_CONSENSUS), 1, true);
    EXPECT_TRUE(Access::AnyFilterCreated(m_mgr));
}

// 2. Delays

struct DelayCase {
    const char* name;
    TxDownloadConnectionInfo info;
    // Whether another peer that relays by wtxid is connected. If so, an announcement by txid waits
    // 2 s, which gives the same transaction time to arrive by wtxid.
    bool wtxid_peer_connected;
    bool by_wtxid;
    // Requests already in flight to the peer. From 100 on, a new announcement waits 2 s more,
    // unless the peer has relay permission; 99 is still below the threshold.
    int in_flight;
    // The expected sum of the delays. A non-preferred peer announcing by txid with 100 in flight
    // waits 2 + 2 + 2 = 6 s. With relay permission the last part falls away and 4 s remain.
    std::chrono::seconds delay;
};

TEST_F(TxDownloadTest, AnnouncementDelaysAddUp)
{
    const std::vector<DelayCase> cases{
        {"preferred txid, no wtxid peer", PREFERRED, false, false, 0, 0s},
        {"preferred txid, wtxid peer", PREFERRED, true, false, 0, 2s},
        {"preferred wtxid, wtxid peer", PREFERRED, true, true, 0, 0s},
        {"non-preferred wtxid", NON_PREFERRED, false, true, 0, 2s},
        {"100 in flight", PREFERRED, false, true, 100, 2s},
        {"99 in flight", PREFERRED, false, true, 99, 0s},
        {"all three", NON_PREFERRED, true, false, 100, 6s},
        {"relay permission, 100 in flight", RELAY_PERMISSION, false, true, 100, 0s},
        {"relay permission, non-preferred txid", {.m_preferred = false, .m_relay_permissions = true, .m_wtxid_relay = false}, true, false, 100, 4s},
    };
    // Test peers count up from 11, clear of peer 1, which plays the wtxid peer.
    NodeId peer{10};
    for (const DelayCase& c : cases) {
        SCOPED_TRACE(c.name);
        ++peer;
        m_now += 100s;
        m_mgr.ConnectedPeer(peer, c.info);
        if (c.wtxid_peer_connected) m_mgr.ConnectedPeer(1, WTXID_RELAY);
        // Announced 10 s in the past, so that even the 2 s wait of a non-preferred peer is over
        // and the next line can put the whole batch in flight at `m_now`.
        Announce(peer, c.in_flight, m_now - 10s);
        ASSERT_EQ(Requests(peer, m_now).size(), static_cast<size_t>(c.in_flight));

        const CTransactionRef tx{m_maker.Root(2, true)};
        const GenTxid gtxid{c.by_wtxid ? GenTxid{tx->GetWitnessHash()} : GenTxid{tx->GetHash()}};
        EXPECT_FALSE(m_mgr.AddTxAnnouncement(peer, gtxid, m_now));
        // One microsecond before the delay ends nothing may be offered. Cases without a delay have
        // no such moment and skip this.
        if (c.delay > 0s) { EXPECT_TRUE(Requests(peer, m_now + c.delay - 1us).empty()); }
        // The batch is in flight and well within its 60 s, so the new announcement must be the
        // single result.
        EXPECT_EQ(Requests(peer, m_now + c.delay), std::vector<GenTxid>{gtxid});

        // Peer 1 is disconnected even in cases that did not connect it, which is harmless. Each
        // case then starts with no wtxid peer and an empty tracker.
        m_mgr.DisconnectedPeer(peer);
        m_mgr.DisconnectedPeer(1);
        m_mgr.CheckIsEmpty();
    }
}

// 3. Limits

TEST_F(TxDownloadTest, AnnouncementLimitWaivedForRelayPermission)
{
    m_mgr.ConnectedPeer(1, PREFERRED);
    m_mgr.ConnectedPeer(2, RELAY_PERMISSION);
    // Both peers are filled exactly to the limit of 5000, so the next announcement is the first
    // one over it.
    Announce(1, 5000, m_now);
    Announce(2, 5000, m_now);
    const CTransactionRef tx{m_maker.Root(2, true)};
    // The dropped announcement also returns false, so only the counts below tell the two peers
    // apart.
    EXPECT_FALSE(m_mgr.AddTxAnnouncement(1, tx->GetWitnessHash(), m_now));
    EXPECT_FALSE(m_mgr.AddTxAnnouncement(2, tx->GetWitnessHash(), m_now));
    Check();
    EXPECT_EQ(m_mgr.m_txrequest.Count(1), 5000u);
    EXPECT_EQ(m_mgr.m_txrequest.Count(2), 5001u);
}

TEST_F(TxDownloadTest, OrphanCandidateCountsMissingParentsAgainstTheLimit)
{
    struct Case {
        // Announcements tracked for the peer when the orphan arrives, the orphan's own included.
        int held;
        bool stored;
    };
    NodeId peer{0};
    // The orphan has two missing parents. 4998 + 2 = 5000 just fits the limit, while 4999 + 2 =
    // 5001 does not, and the orphan is then not stored for the peer.
    for (const Case c : {Case{4998, true}, Case{4999, false}}) {
        SCOPED_TRACE(c.held);
        ++peer;
        m_mgr.ConnectedPeer(peer, PREFERRED);
        const Txs parents{m_maker.Root(), m_maker.Root()};
        const CTransactionRef orphan{Child(parents)};
        // One fewer than `held`, because the orphan's own announcement on the next line makes up
        // the number.
        Announce(peer, c.held - 1, m_now);
        m_mgr.AddTxAnnouncement(peer, orphan->GetWitnessHash(), m_now);
        ASSERT_EQ(m_mgr.m_txrequest.Count(peer), static_cast<size_t>(c.held));

        const auto todo{RejectMissingInputs(orphan, peer)};
        // The transaction is new either way, so it is offered for compact block reconstruction
        // even when the orphan pool does not take it.
        EXPECT_TRUE(todo.m_should_add_extra_compact_tx);
        EXPECT_EQ(todo.m_unique_parents, GetUniqueParents(*orphan));
        EXPECT_EQ(m_mgr.m_orphanage->ContainsTx(orphan->GetWitnessHash()), c.stored);
        // The orphan's own announcement is forgotten either way; the parents come in only when stored.
        EXPECT_EQ(m_mgr.m_txrequest.Count(peer), static_cast<size_t>(c.held - 1 + (c.stored ? 2 : 0)));
        m_mgr.DisconnectedPeer(peer);
    }
    m_mgr.CheckIsEmpty();
}

// 4. Requests

TEST_F(TxDownloadTest, RequestsAreLoggedAndExpireAfterSixtySeconds)
{
    m_mgr.ConnectedPeer(1, PREFERRED);
    m_mgr.ConnectedPeer(2, NON_PREFERRED);
    const CTransactionRef by_wtxid{m_maker.Root(2, true)};
    const CTransactionRef by_txid{m_maker.Root(2, true)};
    // Both peers announce the first transaction but only peer 1 the second, which decides what
    // peer 2 can take over after the timeout.
    for (NodeId peer : {1, 2}) m_mgr.AddTxAnnouncement(peer, by_wtxid->GetWitnessHash(), m_now);
    m_mgr.AddTxAnnouncement(1, by_txid->GetHash(), m_now);

    const auto requests{Requests(1, m_now)};
    EXPECT_EQ(requests.size(), 2u);
    EXPECT_EQ(m_mgr.m_txrequest.CountInFlight(1), 2u);
    EXPECT_EQ(m_log.Count(FormatToString("Requesting wtx %s peer=1", by_wtxid->GetWitnessHash().ToString())), 1u);
    EXPECT_EQ(m_log.Count(FormatToString("Requesting tx %s peer=1", by_txid->GetHash().ToString())), 1u);

    // Not yet expired at 60 s; after that peer 2's call reports peer 1's timeout and takes over.
    EXPECT_TRUE(Requests(2, m_now + 60s - 1us).empty());
    // Peer 2 gets one of the two expired requests, the one it announced itself.
    EXPECT_EQ(Requests(2, m_now + 60s), std::vector<GenTxid>{by_wtxid->GetWitnessHash()});
    EXPECT_EQ(m_log.Count(FormatToString("timeout of inflight wtx %s from peer=1", by_wtxid->GetWitnessHash().ToString())), 1u);
    // This one has no other announcer, yet its timeout is reported by the same call: expiry is
    // handled for every peer, not just for the one that asks.
    EXPECT_EQ(m_log.Count(FormatToString("timeout of inflight tx %s from peer=1", by_txid->GetHash().ToString())), 1u);
}

TEST_F(TxDownloadTest, NotFoundPassesTheRequestOn)
{
    m_mgr.ConnectedPeer(1, PREFERRED);
    m_mgr.ConnectedPeer(2, PREFERRED);
    const CTransactionRef tx{m_maker.Root(2, true)};
    for (NodeId peer : {1, 2}) m_mgr.AddTxAnnouncement(peer, tx->GetWitnessHash(), m_now);
    // The peers are equally good, and the tracker picks between them. The test finds out which one
    // was chosen and names it `asked`, without relying on the pick.
    const auto first{Requests(1, m_now)};
    const NodeId asked{first.empty() ? NodeId{2} : NodeId{1}};
    const NodeId other{asked == 1 ? NodeId{2} : NodeId{1}};
    if (first.empty()) { ASSERT_EQ(Requests(2, m_now).size(), 1u); }
    // While the request is in flight to one peer, the other is offered nothing.
    EXPECT_TRUE(Requests(other, m_now).empty());

    m_mgr.ReceivedNotFound(asked, {GenTxid{tx->GetWitnessHash()}});
    Check();
    EXPECT_EQ(m_mgr.m_txrequest.CountInFlight(asked), 0u);
    // Still at `m_now`: the answer frees the request at once, with no need to wait for the 60 s
    // timeout.
    EXPECT_EQ(Requests(other, m_now), std::vector<GenTxid>{tx->GetWitnessHash()});
}

TEST_F(TxDownloadTest, AlreadyHadAnnouncementsAreForgottenForEveryPeer)
{
    using Setup = void (*)(TxDownloadTest&, TxDownloadManagerImpl&, const CTransactionRef&);
    struct Case {
        const char* name;
        // Runs after both peers have announced the transaction and makes it known in one
        // particular way. The lambdas capture nothing, so they convert to this plain function
        // pointer.
        Setup setup;
        // True when the transaction must still be requested after the setup; just the first row
        // sets it.
        bool requested{false};
    };
    const std::vector<Case> cases{
        // The reconsiderable filter only refuses new announcements: what was announced is still fetched.
        {"reconsiderable rejects", [](TxDownloadTest&, TxDownloadManagerImpl& m, const CTransactionRef& tx) { Access::Reconsiderable(m).Insert(Key(tx->GetHash().ToUint256())); }, true},
        {"mempool", [](TxDownloadTest& t, TxDownloadManagerImpl&, const CTransactionRef& tx) { t.InPool(tx); }},
        {"recent rejects", [](TxDownloadTest&, TxDownloadManagerImpl& m, const CTransactionRef& tx) { Access::Rejects(m).Insert(Key(tx->GetHash().ToUint256())); }},
        {"recently confirmed", [](TxDownloadTest&, TxDownloadManagerImpl& m, const CTransactionRef& tx) { Access::Confirmed(m).Insert(Key(tx->GetHash().ToUint256())); }},
        {"orphan pool", [](TxDownloadTest&, TxDownloadManagerImpl& m, const CTransactionRef& tx) { m.m_orphanage->AddTx(tx, 9); }},
    };
    m_mgr.ConnectedPeer(1, PREFERRED);
    m_mgr.ConnectedPeer(2, PREFERRED);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CTransactionRef tx{m_maker.Root()}; // no witness: the txid is also the orphan pool's key
        for (NodeId peer : {1, 2}) EXPECT_FALSE(m_mgr.AddTxAnnouncement(peer, tx->GetHash(), m_now));
        c.setup(*this, m_mgr, tx);
        // Only the best announcer is offered it; whichever that is forgets it for both.
        const size_t requested{Requests(1, m_now).size() + Requests(2, m_now).size()};
        // When the transaction is still wanted, one of the two peers gets the request and not
        // both.
        EXPECT_EQ(requested, c.requested ? 1u : 0u);
        // In the wanted case both announcements stay: one is in flight and the other waits as a
        // fallback. Otherwise the hash is gone for both peers, although neither received a
        // request.
        EXPECT_EQ(m_mgr.m_txrequest.Size(), c.requested ? 2u : 0u);
        // Clears what the first row leaves in the tracker, so the sizes of the next row start from
        // zero.
        m_mgr.m_txrequest.ForgetTxHash(tx->GetHash().ToUint256());
        // Peer 9 is the one under which the last row stores its orphan.
        m_mgr.m_orphanage->EraseForPeer(9);
    }
}

// 5. Receiving

TEST_F(TxDownloadTest, ReceivedTxAnswersBothIdsOfAWitnessTransaction)
{
    m_mgr.ConnectedPeer(1, PREFERRED);
    const CTransactionRef tx{m_maker.Root(2, true)};
    // The same transaction is announced under both ids, and the tracker treats them as two
    // separate requests.
    m_mgr.AddTxAnnouncement(1, tx->GetHash(), m_now);
    m_mgr.AddTxAnnouncement(1, tx->GetWitnessHash(), m_now);
    ASSERT_EQ(Requests(1, m_now).size(), 2u);
    EXPECT_EQ(m_mgr.ReceivedTx(1, tx).first, true);
    Check();
    // One delivery has to settle both requests. If one id were left in flight, it would count
    // against the peer until it timed out.
    EXPECT_EQ(m_mgr.m_txrequest.CountInFlight(1), 0u);
}

TEST_F(TxDownloadTest, ReceivedTxConsultsTheFiltersByWtxid)
{
    m_mgr.ConnectedPeer(1, PREFERRED);
    const CTransactionRef rejected{m_maker.Root(2, true)};
    const CTransactionRef reconsiderable{m_maker.Root(2, true)};
    const CTransactionRef txid_rejected{m_maker.Root(2, true)};
    // Three cases: rejected by wtxid, reconsiderable by wtxid, and rejected by txid alone.
    Access::Rejects(m_mgr).Insert(Key(rejected->GetWitnessHash().ToUint256()));
    Access::Reconsiderable(m_mgr).Insert(Key(reconsiderable->GetWitnessHash().ToUint256()));
    Access::Rejects(m_mgr).Insert(Key(txid_rejected->GetHash().ToUint256()));

    const auto [submit_rejected, package_rejected]{m_mgr.ReceivedTx(1, rejected)};
    EXPECT_FALSE(submit_rejected);
    EXPECT_FALSE(package_rejected);
    // A plain rejection ends the matter: no search for a child, which the log line would show.
    EXPECT_EQ(m_log.Count("in reconsiderable rejects"), 0u);

    // Not to be submitted alone, but a child might pay for it, so the orphan pool is searched for
    // one. It holds none here.
    EXPECT_FALSE(m_mgr.ReceivedTx(1, reconsiderable).first);
    EXPECT_EQ(m_log.Count(FormatToString("found tx %s (wtxid=%s) in reconsiderable rejects, looking for child in orphanage",
                                    reconsiderable->GetHash().ToString(), reconsiderable->GetWitnessHash().ToString())), 1u);

    // A witness transaction whose txid alone is in the filter is still submitted, because the
    // lookup on receipt uses the wtxid.
    const auto [submit_other, package_other]{m_mgr.ReceivedTx(1, txid_rejected)};
    EXPECT_TRUE(submit_other);
    EXPECT_FALSE(package_other);
}

// 6. Missing inputs

TEST(TxDownloadParents, UniqueParentsSortedByStoredBytes)
{
    // Hash text is printed from the last byte to the first. The value with first byte 01 and last
    // byte 02 therefore prints as 02…01, and the other one as 01…02, so sorting by text would give
    // the opposite order.
    uint256 low_first_byte, high_first_byte;
    low_first_byte.begin()[0] = 0x01;
    low_first_byte.begin()[31] = 0x02;
    high_first_byte.begin()[0] = 0x02;
    high_first_byte.begin()[31] = 0x01; // its hex text sorts first
    CMutableTransaction mtx;
    // Four inputs but two parents, each spent twice and out of order. The result must list each
    // parent once, smaller first byte first.
    const std::vector<std::pair<uint256, uint32_t>> spent{{high_first_byte, 0}, {low_first_byte, 1}, {high_first_byte, 1}, {low_first_byte, 0}};
    for (const auto& [hash, n] : spent) mtx.vin.emplace_back(COutPoint{Txid::FromUint256(hash), n});
    EXPECT_EQ(GetUniqueParents(CTransaction{mtx}),
              (std::vector<Txid>{Txid::FromUint256(low_first_byte), Txid::FromUint256(high_first_byte)}));
}

TEST_F(TxDownloadTest, RepeatedMissingInputsFailureChangesNothing)
{
    m_mgr.ConnectedPeer(1, PREFERRED);
    const CTransactionRef orphan{Child({m_maker.Root()})};
    m_mgr.AddTxAnnouncement(1, orphan->GetWitnessHash(), m_now);
    // A repeat leaves everything as it was, including the orphan's own announcement, which a first
    // failure would have forgotten.
    const auto todo{RejectMissingInputs(orphan, 1, /*first_time=*/false)};
    EXPECT_FALSE(todo.m_should_add_extra_compact_tx);
    EXPECT_TRUE(todo.m_unique_parents.empty());
    EXPECT_FALSE(todo.m_package_to_validate);
    EXPECT_EQ(m_mgr.m_txrequest.Count(1), 1u);
    EXPECT_FALSE(m_mgr.m_orphanage->ContainsTx(orphan->GetWitnessHash()));
    EXPECT_FALSE(Access::AlreadyHave(m_mgr, orphan->GetWitnessHash()));
}

TEST_F(TxDownloadTest, OrphanWithRejectedParentsIsRejected)
{
    struct Case {
        const char* name;
        // How many parents of each kind are added to the one unknown parent that every row has.
        int rejected;
        int reconsiderable;
        // Parents that are in the reconsiderable filter and also in the pool. Being pooled, they
        // are not missing and do not count towards the limit of one.
        int reconsiderable_in_pool;
        // One reconsiderable parent is acceptable, as it may yet be accepted together with the
        // child. Two of them, or one plainly rejected parent, cause the orphan to be refused.
        bool kept;
    };
    const std::vector<Case> cases{
        {"one rejected parent", 1, 0, 0, false},
        {"one reconsiderable parent", 0, 1, 0, true},
        {"two reconsiderable parents", 0, 2, 0, false},
        {"two reconsiderable, one in the pool", 0, 1, 1, true},
    };
    m_mgr.ConnectedPeer(1, PREFERRED);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Txs parents{m_maker.Root()};
        for (int i{0}; i < c.rejected; ++i) Access::Rejects(m_mgr).Insert(Key(parents.emplace_back(m_maker.Root())->GetHash().ToUint256()));
        // The pooled parents come first. In the last row parent 0 of the two goes into the pool
        // and parent 1 stays missing.
        for (int i{0}; i < c.reconsiderable + c.reconsiderable_in_pool; ++i) {
            Access::Reconsiderable(m_mgr).Insert(Key(parents.emplace_back(m_maker.Root())->GetHash().ToUint256()));
            if (i < c.reconsiderable_in_pool) InPool(parents.back());
        }
        const CTransactionRef orphan{Child(parents)};
        m_mgr.AddTxAnnouncement(1, orphan->GetWitnessHash(), m_now);
        // Measured anew in each row: the parents requested for an earlier orphan are still tracked
        // for the peer, so the count does not start at zero.
        const size_t held_before{m_mgr.m_txrequest.Count(1)};

        const auto todo{RejectMissingInputs(orphan, 1)};
        EXPECT_TRUE(todo.m_should_add_extra_compact_tx);
        EXPECT_FALSE(todo.m_package_to_validate);
        EXPECT_EQ(m_mgr.m_orphanage->ContainsTx(orphan->GetWitnessHash()), c.kept);
        const std::string line{FormatToString("not keeping orphan with rejected parents %s (wtxid=%s)", orphan->GetHash().ToString(), orphan->GetWitnessHash().ToString())};
        EXPECT_EQ(m_log.Count(line), c.kept ? 0u : 1u);
        // A refused orphan is remembered under both ids. Its parents are fixed by the txid, so
        // another witness could not help it.
        EXPECT_EQ(Access::Rejects(m_mgr).Contains(Key(orphan->GetHash().ToUint256())), !c.kept);
        EXPECT_EQ(Access::Rejects(m_mgr).Contains(Key(orphan->GetWitnessHash().ToUint256())), !c.kept);
        if (c.kept) {
            // Every parent not in the pool stays missing, the reconsiderable one included.
            EXPECT_EQ(todo.m_unique_parents.size(), static_cast<size_t>(1 + c.reconsiderable));
            // The orphan's own announcement goes and the missing parents come in. With one
            // reconsiderable parent that is the earlier count - 1 + 2.
            EXPECT_EQ(m_mgr.m_txrequest.Count(1), held_before - 1 + todo.m_unique_parents.size());
        } else {
            EXPECT_TRUE(todo.m_unique_parents.empty());
            EXPECT_EQ(m_mgr.m_txrequest.Count(1), held_before - 1);
        }
        // Removes the stored orphan so that it cannot affect the next row.
        m_mgr.m_orphanage->EraseForPeer(1);
    }
}

TEST_F(TxDownloadTest, OrphanIsStoredForEveryCandidateInOrder)
{
    m_mgr.ConnectedPeer(2, PREFERRED);
    m_mgr.ConnectedPeer(3, NON_PREFERRED);
    m_mgr.ConnectedPeer(4, PREFERRED);
    const Txs parents{m_maker.Root(), m_maker.Root()};
    // A parent already in the pool, which must appear neither among the missing parents nor among
    // the requests.
    const CTransactionRef had{m_maker.Root()};
    InPool(had);
    const CTransactionRef orphan{Child({parents[0], parents[1], had})};
    // Peer 3 announced the txid, peers 2 and the sender 4 the wtxid; peer 9 is not connected.
    m_mgr.AddTxAnnouncement(3, orphan->GetHash(), m_now);
    m_mgr.AddTxAnnouncement(2, orphan->GetWitnessHash(), m_now);
    m_mgr.AddTxAnnouncement(4, orphan->GetWitnessHash(), m_now);
    // Put straight into the tracker, because the manager would ignore an unconnected peer. This
    // makes peer 9 an announcer that must not become a candidate.
    m_mgr.m_txrequest.ReceivedInv(9, orphan->GetHash(), true, m_now);

    const auto todo{RejectMissingInputs(orphan, 4)};
    EXPECT_TRUE(todo.m_should_add_extra_compact_tx);
    std::vector<Txid> missing{parents[0]->GetHash(), parents[1]->GetHash()};
    // The manager returns the missing parents in sorted order, while these were made in an
    // arbitrary one.
    std::sort(missing.begin(), missing.end());
    EXPECT_EQ(todo.m_unique_parents, missing);

    std::vector<std::string> candidate_lines;
    for (const std::string& line : m_log.lines()) {
        const size_t start{line.find("added peer=")};
        // Picks the lines about this orphan and cuts each down to its "added peer=N" part, so the
        // comparison shows just the peers and their order.
        if (start != std::string::npos && line.find("as a candidate for resolving orphan " + orphan->GetWitnessHash().ToString()) != std::string::npos) {
            candidate_lines.push_back(line.substr(start, line.find(" as a") - start));
        }
    }
    // The sender comes first, then the peer that announced the txid, then the one that announced
    // the wtxid.
    EXPECT_EQ(candidate_lines, (std::vector<std::string>{"added peer=4", "added peer=3", "added peer=2"}));
    for (NodeId peer : {2, 3, 4}) {
        EXPECT_TRUE(m_mgr.m_orphanage->HasAnnouncement(orphan->GetWitnessHash(), peer)) << peer;
        EXPECT_EQ(m_mgr.m_txrequest.Count(peer), 2u) << peer; // the two parents; the orphan is forgotten
    }
    EXPECT_FALSE(m_mgr.m_orphanage->HasAnnouncement(orphan->GetWitnessHash(), 9));
    // The orphan's hashes are forgotten for every peer, so the announcement from peer 9 is gone
    // although it was not made a candidate.
    EXPECT_EQ(m_mgr.m_txrequest.Count(9), 0u);
    // Parents go by txid: the non-preferred peer waits 2 s for them.
    EXPECT_EQ(Requests(3, m_now + 2s - 1us).size(), 0u);
}

TEST_F(TxDownloadTest, OrphanWithAllParentsHadRequestsNothing)
{
    m_mgr.ConnectedPeer(1, PREFERRED);
    const CTransactionRef in_pool{m_maker.Root()};
    const CTransactionRef confirmed{m_maker.Root()};
    // The two parents are had in different ways, one through the pool and one through the filter
    // of confirmed transactions. Either is enough not to request a parent again.
    InPool(in_pool);
    Access::Confirmed(m_mgr).Insert(Key(confirmed->GetHash().ToUint256()));
    const CTransactionRef orphan{Child({in_pool, confirmed})};
    const auto todo{RejectMissingInputs(orphan, 1)};
    EXPECT_TRUE(todo.m_unique_parents.empty());
    // The orphan is stored even though no parent is left to ask for, as the missing input was
    // reported by validation.
    EXPECT_TRUE(m_mgr.m_orphanage->HasAnnouncement(orphan->GetWitnessHash(), 1));
    EXPECT_EQ(m_mgr.m_txrequest.Size(), 0u);
    // Stored again by the same peer: no longer new.
    EXPECT_FALSE(RejectMissingInputs(orphan, 1).m_should_add_extra_compact_tx);
}

// 7. Other rejections

TEST_F(TxDownloadTest, OtherRejectionsFillTheRightFilter)
{
    struct Case {
        const char* name;
        TxValidationResult result;
        bool witness;
        // Whether this is a first try. If not, the transaction is not added again for compact
        // blocks, and a reconsiderable one starts no search for a child.
        bool first_time;
        bool wtxid_rejected;
        // Expected only where the failure does not depend on the witness. Inputs are fixed by the
        // txid, so a non-standard input bars any witness; a consensus failure may lie in the
        // witness and bars just the wtxid.
        bool txid_rejected;
        bool reconsiderable;
        // Whether the log must show a search for a child to pay for the transaction.
        bool searched;
        bool add;
        size_t announcements_left; // of the two: by txid and by wtxid
    };
    using R = TxValidationResult;
    // A stripped witness fills no filter, because the same transaction may be valid once its
    // witness is there; both announcements stay for the same reason. In the other rows the ids put
    // into a filter are also the ones forgotten by the tracker.
    const std::vector<Case> cases{
        {"witness stripped", R::TX_WITNESS_REMOVED, true, true, false, false, false, false, false, 2},
        {"reconsiderable, first time", R::TX_RECONSIDERABLE, true, true, false, false, true, true, true, 1},
        {"reconsiderable, package member", R::TX_RECONSIDERABLE, true, false, false, false, true, false, false, 1},
        {"inputs not standard, witness", R::TX_NONSTANDARD_INPUTS, true, true, true, true, false, false, true, 0},
        {"inputs not standard, no witness", R::TX_NONSTANDARD_INPUTS, false, true, true, true, false, false, true, 0},
        {"consensus, witness", R::TX_CONSENSUS, true, true, true, false, false, false, true, 1},
        {"mempool rule, witness", R::TX_MEMPOOL_RULE, true, false, true, false, false, false, false, 1},
    };
    m_mgr.ConnectedPeer(1, PREFERRED);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CTransactionRef tx{m_maker.Root(2, c.witness)};
        const std::string ids{FormatToString("%s (wtxid=%s)", tx->GetHash().ToString(), tx->GetWitnessHash().ToString())};
        m_mgr.AddTxAnnouncement(1, tx->GetHash(), m_now);
        if (c.witness) m_mgr.AddTxAnnouncement(1, tx->GetWitnessHash(), m_now);
        // The transaction is also stored as an orphan from peer 9, so each row can check that a
        // final result removes it, whoever sent it.
        m_mgr.m_orphanage->AddTx(tx, 9);

        const auto todo{m_mgr.MempoolRejectedTx(tx, Rejected(c.result), 1, c.first_time)};
        Check();
        EXPECT_EQ(todo.m_should_add_extra_compact_tx, c.add);
        EXPECT_TRUE(todo.m_unique_parents.empty());
        EXPECT_EQ(Access::Rejects(m_mgr).Contains(Key(tx->GetWitnessHash().ToUint256())), c.wtxid_rejected);
        // Without a witness the two ids are equal, and the check on the wtxid has already covered
        // this.
        if (c.witness) { EXPECT_EQ(Access::Rejects(m_mgr).Contains(Key(tx->GetHash().ToUint256())), c.txid_rejected); }
        EXPECT_EQ(Access::Reconsiderable(m_mgr).Contains(Key(tx->GetWitnessHash().ToUint256())), c.reconsiderable);
        EXPECT_EQ(m_log.Count("tx " + ids + " failed but reconsiderable, looking for child in orphanage"), c.searched ? 1u : 0u);
        // Without a witness there was a single announcement, so the expected number is capped at
        // 1.
        EXPECT_EQ(m_mgr.m_txrequest.Count(1), c.witness ? c.announcements_left : std::min<size_t>(c.announcements_left, 1));
        EXPECT_EQ(m_log.Count("   removed orphan tx " + ids), 1u);
        EXPECT_FALSE(m_mgr.m_orphanage->ContainsTx(tx->GetWitnessHash()));
        // Clears the tracker directly and not through the manager. The manager still counts peer 1
        // as connected, and the next row's announcements are accepted.
        m_mgr.m_txrequest.DisconnectedPeer(1);
    }
    // Nothing erased: no line.
    const CTransactionRef tx{m_maker.Root()};
    m_mgr.MempoolRejectedTx(tx, Rejected(TxValidationResult::TX_CONSENSUS), 1, true);
    EXPECT_EQ(m_log.Count("   removed orphan tx " + tx->GetHash().ToString()), 0u);
}

// 8. Accepted and chain events

TEST_F(TxDownloadTest, AcceptedParentQueuesItsOrphanChildren)
{
    m_mgr.ConnectedPeer(1, PREFERRED);
    m_mgr.ConnectedPeer(2, PREFERRED);
    // A chain of three: the grandparent is not submitted, so the parent becomes an orphan from
    // peer 2 and the child an orphan from peer 1.
    const CTransactionRef grandparent{m_maker.Root()};
    const CTransactionRef parent{Child({grandparent})};
    const CTransactionRef child{Child({parent})};
    RejectMissingInputs(parent, 2);
    RejectMissingInputs(child, 1);
    m_mgr.AddTxAnnouncement(2, parent->GetWitnessHash(), m_now);
    EXPECT_FALSE(m_mgr.HaveMoreWork(1));

    // Accepting the parent takes it out of the orphan pool and queues the child for the peer that
    // supplied it.
    m_mgr.MempoolAcceptedTx(parent);
    Check();
    EXPECT_FALSE(m_mgr.m_orphanage->ContainsTx(parent->GetWitnessHash()));
    EXPECT_EQ(m_mgr.m_txrequest.Count(1), 0u); // parent's hashes forgotten
    EXPECT_TRUE(m_mgr.HaveMoreWork(1));
    // Fetching the child empties the peer's work queue but does not take the child out of the
    // orphan pool, as the size of 1 below shows. It stays there until its own result is reported.
    EXPECT_EQ(m_mgr.GetTxToReconsider(1), child);
    EXPECT_FALSE(m_mgr.HaveMoreWork(1));
    EXPECT_EQ(m_mgr.GetOrphanTransactions().size(), 1u);
}

TEST_F(TxDownloadTest, ChainEventsEraseOrphansAndResetFilters)
{
    m_mgr.ConnectedPeer(1, PREFERRED);
    const COutPoint spent{m_maker.FreshOutpoint()};
    // Shares the outpoint `spent` with a transaction in the block below. Once that is confirmed
    // this orphan can no longer be valid, so it must go.
    const CTransactionRef conflicting_orphan{m_maker.Spend({spent, m_maker.FreshOutpoint()}, 2, true)};
    const CTransactionRef kept_orphan{Child({m_maker.Root()})};
    RejectMissingInputs(conflicting_orphan, 1);
    RejectMissingInputs(kept_orphan, 1);

    auto block{std::make_shared<CBlock>()};
    const CTransactionRef with_witness{m_maker.Spend({spent}, 2, true)};
    const CTransactionRef without_witness{m_maker.Root()};
    block->vtx = {without_witness, with_witness};
    // Announced before the block arrives, so that the block has an entry to remove from the
    // tracker.
    m_mgr.AddTxAnnouncement(1, with_witness->GetHash(), m_now);
    const size_t tracked_before{m_mgr.m_txrequest.Count(1)};
    m_mgr.BlockConnected(block);
    Check();
    EXPECT_FALSE(m_mgr.m_orphanage->ContainsTx(conflicting_orphan->GetWitnessHash()));
    EXPECT_TRUE(m_mgr.m_orphanage->ContainsTx(kept_orphan->GetWitnessHash()));
    // A confirmed witness transaction is known under both ids. True means already had, so none of
    // the three announcements is added.
    for (const GenTxid& gtxid : {GenTxid{with_witness->GetHash()}, GenTxid{with_witness->GetWitnessHash()}, GenTxid{without_witness->GetHash()}}) {
        EXPECT_TRUE(m_mgr.AddTxAnnouncement(1, gtxid, m_now));
    }
    // One fewer than before the block: the confirmed transaction's entry is gone, and the missing
    // parents of both orphans are still tracked.
    EXPECT_EQ(m_mgr.m_txrequest.Count(1), tracked_before - 1);

    // The disconnected block's transactions may be needed again, so the record of confirmed
    // transactions is reset and the txid can be announced once more.
    m_mgr.BlockDisconnected();
    EXPECT_FALSE(Access::AlreadyHave(m_mgr, with_witness->GetWitnessHash()));
    EXPECT_FALSE(m_mgr.AddTxAnnouncement(1, with_witness->GetHash(), m_now));

    const CTransactionRef rejected{m_maker.Root(2, true)};
    m_mgr.MempoolRejectedTx(rejected, Rejected(TxValidationResult::TX_CONSENSUS), 1, true);
    // The transaction from the disconnected block now goes into the reconsiderable filter, while
    // `rejected` is in the other one. Both refuse new announcements until the tip changes.
    m_mgr.MempoolRejectedTx(with_witness, Rejected(TxValidationResult::TX_RECONSIDERABLE), 1, true);
    EXPECT_TRUE(m_mgr.AddTxAnnouncement(1, rejected->GetWitnessHash(), m_now));
    EXPECT_TRUE(m_mgr.AddTxAnnouncement(1, with_witness->GetWitnessHash(), m_now));
    // A new tip can make a rejected transaction valid, so both reject filters are cleared.
    m_mgr.ActiveTipChange();
    EXPECT_FALSE(m_mgr.AddTxAnnouncement(1, rejected->GetWitnessHash(), m_now));
    EXPECT_FALSE(m_mgr.AddTxAnnouncement(1, with_witness->GetWitnessHash(), m_now));
    const size_t tracked{m_mgr.m_txrequest.Count(1)};
    // The txid announced after the disconnection made up for the entry the block removed, and the
    // two wtxids announced after the tip change add 2.
    EXPECT_EQ(tracked, tracked_before + 2);
    // The peer is preferred and no wtxid peer is connected, so nothing is delayed and each tracked
    // entry is offered at once.
    EXPECT_EQ(Requests(1, m_now).size(), tracked);
}

// 9. Orphans announced by wtxid

TEST_F(TxDownloadTest, WtxidAnnouncementOfAnOrphanAddsACandidate)
{
    for (NodeId peer : {1, 2, 3}) m_mgr.ConnectedPeer(peer, PREFERRED);
    const CTransactionRef parent{m_maker.Root()};
    const CTransactionRef orphan{Child({parent})};
    RejectMissingInputs(orphan, 1);

    // The orphan is already held, hence true, but the announcement is not wasted: peer 2 becomes
    // another source for the missing parent.
    EXPECT_TRUE(m_mgr.AddTxAnnouncement(2, orphan->GetWitnessHash(), m_now));
    Check();
    EXPECT_TRUE(m_mgr.m_orphanage->HasAnnouncement(orphan->GetWitnessHash(), 2));
    // The one entry is the parent. The orphan itself is not requested again.
    EXPECT_EQ(m_mgr.m_txrequest.Count(2), 1u);

    // With the parent in the pool nothing is missing any more, so peer 3 has nothing to resolve
    // and is not added.
    InPool(parent);
    EXPECT_TRUE(m_mgr.AddTxAnnouncement(3, orphan->GetWitnessHash(), m_now));
    Check();
    EXPECT_FALSE(m_mgr.m_orphanage->HasAnnouncement(orphan->GetWitnessHash(), 3));
    EXPECT_EQ(m_mgr.m_txrequest.Count(3), 0u);
}

// 10. Packages

TEST_F(TxDownloadTest, OneParentOneChildPackages)
{
    for (NodeId peer : {1, 2}) m_mgr.ConnectedPeer(peer, PREFERRED);
    // Three outputs, one for each child, so the children do not conflict with each other.
    const CTransactionRef parent{m_maker.Root(3, true)};
    const CTransactionRef other_peers_child{m_maker.Spend({COutPoint{parent->GetHash(), 2}}, 1, true)};
    const CTransactionRef first_child{m_maker.Spend({COutPoint{parent->GetHash(), 0}}, 1, true)};
    const CTransactionRef second_child{m_maker.Spend({COutPoint{parent->GetHash(), 1}}, 1, true)};
    RejectMissingInputs(other_peers_child, 2);
    RejectMissingInputs(second_child, 1);
    RejectMissingInputs(first_child, 1);
    // The orphan pool decides the order of the children. The test reads it from there and expects
    // the manager to follow it, without assuming which child comes first.
    const Txs order{m_mgr.m_orphanage->ChildrenFromPeer(parent, 1)};
    ASSERT_EQ(order.size(), 2u);

    const auto todo{m_mgr.MempoolRejectedTx(parent, Rejected(TxValidationResult::TX_RECONSIDERABLE), 1, true)};
    Check();
    ASSERT_TRUE(todo.m_package_to_validate);
    const PackageToValidate& package{*todo.m_package_to_validate};
    // The parent must stand before the child, since the child spends its output.
    EXPECT_EQ(package.m_txns, (Txs{parent, order[0]}));
    EXPECT_EQ(package.ToString(), FormatToString("parent %s (wtxid=%s, sender=1) + child %s (wtxid=%s, sender=1)",
                                            parent->GetHash().ToString(), parent->GetWitnessHash().ToString(),
                                            order[0]->GetHash().ToString(), order[0]->GetWitnessHash().ToString()));

    // A rejected pair is skipped; the next child from the same peer is paired instead.
    m_mgr.MempoolRejectedPackage(package.m_txns);
    // The parent is in the reconsiderable filter by now, so receiving it again does not submit it
    // alone but starts another search for a child.
    auto [submit, next]{m_mgr.ReceivedTx(1, parent)};
    EXPECT_FALSE(submit);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->m_txns, (Txs{parent, order[1]}));
    EXPECT_EQ(next->m_senders, (std::vector<NodeId>{1, 1}));

    // A child whose txid was rejected is skipped too; the other peer's child is never offered.
    Access::Rejects(m_mgr).Insert(Key(order[1]->GetHash().ToUint256()));
    EXPECT_FALSE(m_mgr.ReceivedTx(1, parent).second);
    // Peer 2 sent the third child, so the same parent from peer 2 is paired with that one: parent
    // and child must come from the same peer.
    const auto from_other{m_mgr.ReceivedTx(2, parent).second};
    ASSERT_TRUE(from_other);
    EXPECT_EQ(from_other->m_txns.back(), other_peers_child);

    // The tip change also clears the record of the rejected pair and of the rejected child, so the
    // search begins again with the first child in order.
    m_mgr.ActiveTipChange();
    const auto again{m_mgr.MempoolRejectedTx(parent, Rejected(TxValidationResult::TX_RECONSIDERABLE), 1, true)};
    ASSERT_TRUE(again.m_package_to_validate);
    EXPECT_EQ(again.m_package_to_validate->m_txns, (Txs{parent, order[0]}));
    // A package member failing again starts no new search.
    EXPECT_FALSE(m_mgr.MempoolRejectedTx(parent, Rejected(TxValidationResult::TX_RECONSIDERABLE), 1, false).m_package_to_validate);
}

// The facade forwards.

TEST_F(TxDownloadTest, FacadeForwardsToTheImplementation)
{
    // A second manager with its own state. It shares the pool and the random source with `m_mgr`,
    // but not its peers, tracker or orphans.
    node::TxDownloadManager manager{{*m_pool.pool, m_rng, true}};
    manager.ConnectedPeer(1, PREFERRED);
    const CTransactionRef tx{m_maker.Root(2, true)};
    EXPECT_FALSE(manager.AddTxAnnouncement(1, tx->GetWitnessHash(), m_now));
    EXPECT_EQ(manager.GetRequestsToSend(1, m_now), std::vector<GenTxid>{tx->GetWitnessHash()});
    // Read from the implementation behind the facade, which shows that the request was recorded
    // there and not just returned.
    EXPECT_EQ(Access::Impl(manager).m_txrequest.CountInFlight(1), 1u);
    EXPECT_TRUE(manager.ReceivedTx(1, tx).first);
    manager.MempoolAcceptedTx(tx);
    manager.DisconnectedPeer(1);
    // Ends the process if anything were left behind, so reaching the end shows that the acceptance
    // and the disconnection were forwarded too.
    manager.CheckIsEmpty();
}

} // namespace
