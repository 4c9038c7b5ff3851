/*
 * Drives a transaction request tracker through announcements, requests, responses, disconnects and
 * clock changes, and checks which peer is offered a hash at which time. Most tests act through a
 * wrapper that runs the tracker's own consistency checks right after the operation and gives const
 * access for reading the counters. Time enters through GetRequestable: a call for one peer at some
 * `now` also promotes due announcements and times out requests of other peers, so the times and
 * the order of the queries are part of each scenario. Tests that must know which of two
 * non-preferred peers wins compute priorities on a second tracker with the same deterministic
 * keys. The last test swaps scripted steps for a long random run.
 */
#include <txrequest.h>

#include <random.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <set>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using std::chrono::microseconds;

namespace {

using Expired = std::vector<std::pair<NodeId, GenTxid>>;

// All 32 bytes get the same value, so different fills give different hashes and there are 256
// possible hashes in total. Callers that compute a fill must keep it within one byte, or two
// hashes would silently coincide.
uint256 Hash(unsigned char fill)
{
    uint256 hash;
    std::fill(hash.begin(), hash.end(), fill);
    return hash;
}

// The same 32 bytes can be wrapped as either kind. Tests use this to show that the tracker tells
// announcements apart by peer and hash, and that the kind is only carried along.
GenTxid TxidOf(const uint256& hash) { return Txid::FromUint256(hash); }
GenTxid WtxidOf(const uint256& hash) { return Wtxid::FromUint256(hash); }

/** The tracker with both invariant checks after every step that can break them. */
class CheckedTracker
{
    // Private, so a test cannot change the tracker without also running the checks.
    TxRequestTracker m_tracker;

public:
    // Deterministic keys are the default because several tests predict the winner with a separate
    // TxRequestTracker{true}. With random keys that prediction would not hold.
    explicit CheckedTracker(bool deterministic = true) : m_tracker{deterministic} {}

    void ReceivedInv(NodeId peer, const GenTxid& gtxid, bool preferred, microseconds reqtime)
    {
        m_tracker.ReceivedInv(peer, gtxid, preferred, reqtime);
        m_tracker.SanityCheck();
    }
    void RequestedTx(NodeId peer, const uint256& txhash, microseconds expiry)
    {
        m_tracker.RequestedTx(peer, txhash, expiry);
        m_tracker.SanityCheck();
    }
    void ReceivedResponse(NodeId peer, const uint256& txhash)
    {
        m_tracker.ReceivedResponse(peer, txhash);
        m_tracker.SanityCheck();
    }
    void DisconnectedPeer(NodeId peer)
    {
        m_tracker.DisconnectedPeer(peer);
        m_tracker.SanityCheck();
    }
    void ForgetTxHash(const uint256& txhash)
    {
        m_tracker.ForgetTxHash(txhash);
        m_tracker.SanityCheck();
    }
    // This is not a plain read: it moves the whole tracker to `now`. Leaving `expired` null means
    // the caller does not want the list of timed-out requests; the timeouts take effect all the
    // same.
    std::vector<GenTxid> GetRequestable(NodeId peer, microseconds now, Expired* expired = nullptr)
    {
        std::vector<GenTxid> ret{m_tracker.GetRequestable(peer, now, expired)};
        m_tracker.SanityCheck();
        // This check needs the same `now` as the query and has to come before any further change,
        // since it concerns the state that GetRequestable leaves behind.
        m_tracker.PostRequestableCheck(now);
        return ret;
    }
    /** The hashes offered to the peer at `now`, as a set of 32-byte hashes. */
    bool Offers(NodeId peer, microseconds now, const uint256& txhash)
    {
        // The question is answered by a real GetRequestable call, so asking it can promote, demote
        // or expire announcements at `now`, and the list of expired requests is dropped. Only the
        // hash is compared, so a match counts whether it was announced as a txid or a wtxid.
        const auto offered{GetRequestable(peer, now)};
        return std::any_of(offered.begin(), offered.end(), [&](const GenTxid& id) { return id.ToUint256() == txhash; });
    }
    std::vector<NodeId> CandidatePeers(const uint256& txhash) const
    {
        std::vector<NodeId> peers;
        m_tracker.GetCandidatePeers(txhash, peers);
        // Sorted so that tests can compare with a fixed list of peers without relying on the order
        // in which the tracker reports them.
        std::sort(peers.begin(), peers.end());
        return peers;
    }
    // The pointer is to const, so `tracker->` reaches the counters and other const methods, while
    // changes still have to go through the checked wrappers above.
    const TxRequestTracker* operator->() const { return &m_tracker; }
};

/** Everything the public interface shows about some peers and hashes at one time. */
struct RequestSnapshot {
    size_t size;
    std::vector<std::vector<size_t>> counters;
    std::vector<std::vector<GenTxid>> requestable;
    std::vector<std::vector<NodeId>> candidates;
    // Members and nested vectors are compared element by element, so two snapshots are comparable
    // only when both were taken with the same peers and hashes in the same order.
    friend bool operator==(const RequestSnapshot&, const RequestSnapshot&) = default;
};

// Taking a snapshot calls GetRequestable and so moves the tracker to `now`. For a before-and-after
// comparison the tracker should already be settled at that time; otherwise the first snapshot
// itself causes changes that the second one then shows.
RequestSnapshot Observe(CheckedTracker& tracker, const std::vector<NodeId>& peers, const std::vector<uint256>& hashes, microseconds now)
{
    // The size is read before the loop, so it describes the tracker before any of the queries
    // below has moved it.
    RequestSnapshot snap{tracker->Size(), {}, {}, {}};
    for (NodeId peer : peers) {
        // The counters come before this peer's own query but after the queries of the peers listed
        // earlier.
        snap.counters.push_back({tracker->Count(peer), tracker->CountInFlight(peer), tracker->CountCandidates(peer)});
        snap.requestable.push_back(tracker.GetRequestable(peer, now));
    }
    for (const uint256& hash : hashes) snap.candidates.push_back(tracker.CandidatePeers(hash));
    return snap;
}

} // namespace

TEST(TxRequestPriority, DeterministicKeysGiveKnownValues)
{
    const TxRequestTracker tracker{true};
    struct Case {
        NodeId peer;
        bool preferred;
        uint64_t priority;
    };
    // The preferred flag shows up in the top bit alone: for peer 0, 0x1d... becomes 0x9d..., which
    // is 0x1d plus 0x80, and the other 63 bits stay the same. Changing the key, the hash input or
    // the place of the flag breaks these values.
    const Case cases[]{
        {0, false, 0x1d8641b65a54b1f2},
        {0, true, 0x9d8641b65a54b1f2},
        {1, false, 0x5c2bf7e8e0be5e19},
        {1, true, 0xdc2bf7e8e0be5e19},
        {2, false, 0x56b3ef59ca618186},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tracker.ComputePriority(Hash(0x01), c.peer, c.preferred), c.priority) << c.peer << " " << c.preferred;
    }
}

TEST(TxRequestPriority, PreferredAlwaysWinsAndRandomKeysOrderPeersDifferently)
{
    const TxRequestTracker deterministic{true};
    const TxRequestTracker first{false};
    const TxRequestTracker second{false};
    for (const TxRequestTracker* tracker : {&deterministic, &first, &second}) {
        // The two bounds start at the opposite ends of the range so that the first computed
        // priority replaces them. Comparing the lowest preferred value with the highest other one,
        // over 400 hash and peer pairs, is stricter than comparing peers hash by hash.
        uint64_t lowest_preferred{UINT64_MAX};
        uint64_t highest_other{0};
        for (unsigned char fill = 0; fill < 20; fill++) {
            for (NodeId peer = 0; peer < 20; peer++) {
                lowest_preferred = std::min(lowest_preferred, tracker->ComputePriority(Hash(fill), peer, true));
                highest_other = std::max(highest_other, tracker->ComputePriority(Hash(fill), peer, false));
            }
        }
        EXPECT_GT(lowest_preferred, highest_other);
    }

    // 16 peers: two independent key pairs order them alike with probability 1 / 16!.
    const auto order{[](const TxRequestTracker& tracker) {
        std::vector<NodeId> peers(16);
        std::iota(peers.begin(), peers.end(), 0);
        std::sort(peers.begin(), peers.end(), [&](NodeId a, NodeId b) {
            return tracker.ComputePriority(Hash(0x01), a, false) < tracker.ComputePriority(Hash(0x01), b, false);
        });
        return peers;
    }};
    EXPECT_NE(order(first), order(second));
    // Deterministic keys must agree between separate instances. The tests below rely on this when
    // they work out the winner outside the tracker under test.
    EXPECT_EQ(order(deterministic), order(TxRequestTracker{true}));
}

TEST(TxRequestSelection, PreferredPeerFirstThenExpiryPassesItOn)
{
    CheckedTracker tracker;
    const uint256 txid{Hash(0xa0)};
    tracker.ReceivedInv(1, TxidOf(txid), false, 10us);
    // Peer 2 is preferred but due later. At 19us its announcement is still delayed and peer 1 gets
    // the offer; at 20us it becomes ready and takes the hash away from peer 1.
    tracker.ReceivedInv(2, TxidOf(txid), true, 20us);
    EXPECT_EQ(tracker.GetRequestable(1, 19us).size(), 1u) << "alone and due, peer 1 is offered it";
    // The query is for peer 1, yet it is what promotes peer 2's announcement, since a query
    // handles due announcements of all peers.
    EXPECT_TRUE(tracker.GetRequestable(1, 20us).empty());
    EXPECT_EQ(tracker.GetRequestable(2, 20us), std::vector<GenTxid>{TxidOf(txid)});

    tracker.RequestedTx(2, txid, 100us);
    EXPECT_EQ(tracker->CountInFlight(2), 1u);
    // The list starts with an unrelated entry so that the check below can tell a cleared list from
    // one that was never touched.
    Expired expired{{7, TxidOf(Hash(0xff))}};
    EXPECT_TRUE(tracker.GetRequestable(1, 99us, &expired).empty());
    EXPECT_TRUE(expired.empty()) << "cleared even when nothing expires";
    // Expiry is due at exactly its time.
    EXPECT_EQ(tracker.GetRequestable(1, 100us, &expired), std::vector<GenTxid>{TxidOf(txid)});
    // The timed-out request is reported with the peer it was sent to, not with the peer that made
    // the query and now receives the offer.
    EXPECT_EQ(expired, (Expired{{2, TxidOf(txid)}}));
    EXPECT_EQ(tracker->CountInFlight(2), 0u);
}

TEST(TxRequestSelection, ExpiredRequestsAreListedByExpiry)
{
    CheckedTracker tracker;
    // The expiries are deliberately not in the order of the requests, and one peer appears twice,
    // so a list ordered by insertion or by peer would fail the comparison.
    const struct {
        NodeId peer;
        GenTxid id;
        microseconds expiry;
    } requests[]{{1, TxidOf(Hash(0x01)), 300us}, {2, WtxidOf(Hash(0x02)), 200us}, {1, TxidOf(Hash(0x03)), 250us}, {3, TxidOf(Hash(0x04)), 400us}};
    for (const auto& r : requests) {
        tracker.ReceivedInv(r.peer, r.id, false, 0us);
        // Each hash is offered before it is requested. For the second announcement of peer 1 the
        // list still has one entry, because that peer's first hash is already in flight and is no
        // longer offered.
        ASSERT_EQ(tracker.GetRequestable(r.peer, 0us), std::vector<GenTxid>{r.id});
        tracker.RequestedTx(r.peer, r.id.ToUint256(), r.expiry);
    }
    Expired expired;
    // Peer 5 has announced nothing, but its query still expires the requests of the others. Those
    // due at 200us, 250us and 300us are listed in that order, and the one due at 400us stays in
    // flight.
    tracker.GetRequestable(5, 300us, &expired);
    EXPECT_EQ(expired, (Expired{{2, requests[1].id}, {1, requests[2].id}, {1, requests[0].id}}));
    EXPECT_EQ(tracker->CountInFlight(3), 1u);
}

TEST(TxRequestSelection, CandidateDueExactlyNowIsReadyInTheSameCall)
{
    CheckedTracker tracker;
    tracker.ReceivedInv(3, WtxidOf(Hash(0xd0)), false, 500us);
    EXPECT_TRUE(tracker.GetRequestable(3, 499us).empty());
    // Within this one call the announcement goes from delayed to ready to selected. If promotion
    // took effect only at the next query, the list would be empty here.
    const auto offered{tracker.GetRequestable(3, 500us)};
    ASSERT_EQ(offered.size(), 1u);
    // The hash must come back as the kind it was announced as, because the caller builds its
    // request from the returned id.
    EXPECT_TRUE(offered[0].IsWtxid());
    EXPECT_EQ(offered[0].ToUint256(), Hash(0xd0));
}

TEST(TxRequestStability, RequestedAnnouncementIsNotDisplacedByABetterOne)
{
    CheckedTracker tracker;
    const uint256 txid{Hash(0xb0)};
    tracker.ReceivedInv(1, TxidOf(txid), false, 10us);
    tracker.ReceivedInv(2, TxidOf(txid), true, 20us);
    ASSERT_TRUE(tracker.Offers(1, 10us, txid));
    tracker.RequestedTx(1, txid, 1000us);
    // Peer 2 is ready and preferred from 20us on, and would have won against a mere candidate. A
    // request in flight blocks the hash until it is answered, expires or is given up, which keeps
    // the transaction from being fetched twice at once.
    EXPECT_FALSE(tracker.Offers(2, 20us, txid));
    EXPECT_FALSE(tracker.Offers(2, 999us, txid));
    EXPECT_EQ(tracker->CountInFlight(1), 1u);

    // A response ends the request at once, so peer 2 gets its turn at 999us, before the expiry at
    // 1000us would have freed the hash.
    tracker.ReceivedResponse(1, txid);
    EXPECT_TRUE(tracker.Offers(2, 999us, txid));
    EXPECT_EQ(tracker->Count(1), 1u) << "the completed announcement stays while peer 2's is open";
}

TEST(TxRequestStability, NewlyReadyCandidateReplacesTheBestOnlyWhenStrictlyBetter)
{
    const uint256 txid{Hash(0xb1)};
    // This tracker holds no announcements. It serves only to compute priorities, and its
    // deterministic keys match those of the CheckedTracker instances below.
    const TxRequestTracker keys{true};
    // Among non-preferred peers the hash part decides; find the order of peers 1 and 2.
    const bool one_beats_two{keys.ComputePriority(txid, 1, false) > keys.ComputePriority(txid, 2, false)};
    const NodeId better{one_beats_two ? NodeId{1} : NodeId{2}};
    const NodeId worse{one_beats_two ? NodeId{2} : NodeId{1}};

    // Both arrival orders are needed: with the better peer first, the later one must not displace
    // it; with the worse peer first, the later one must. In both runs the better peer holds the
    // hash at 20us.
    for (const bool better_first : {true, false}) {
        CheckedTracker tracker;
        const NodeId first{better_first ? better : worse};
        const NodeId second{better_first ? worse : better};
        tracker.ReceivedInv(first, TxidOf(txid), false, 10us);
        tracker.ReceivedInv(second, TxidOf(txid), false, 20us);
        // This query makes the first announcement the selected one while the second is still
        // delayed, so the query at 20us really is a contest between a holder and a newcomer.
        ASSERT_TRUE(tracker.Offers(first, 10us, txid));
        EXPECT_TRUE(tracker.Offers(better, 20us, txid)) << better_first;
        EXPECT_FALSE(tracker.Offers(worse, 20us, txid)) << better_first;
    }

    // Two candidates due in one call: the first promoted is best until a strictly better one follows.
    CheckedTracker tracker;
    // The worse peer is announced first, so a rule that simply keeps the first candidate could
    // pick it here.
    tracker.ReceivedInv(worse, TxidOf(txid), false, 10us);
    tracker.ReceivedInv(better, TxidOf(txid), false, 10us);
    EXPECT_TRUE(tracker.Offers(better, 10us, txid));
    EXPECT_FALSE(tracker.Offers(worse, 10us, txid));
}

TEST(TxRequestRequests, RequestingADelayedCandidateCompletesTheOtherRequest)
{
    CheckedTracker tracker;
    const uint256 txid{Hash(0xc0)};
    tracker.ReceivedInv(1, TxidOf(txid), false, 0us);
    ASSERT_TRUE(tracker.Offers(1, 0us, txid));
    tracker.RequestedTx(1, txid, 1000us);
    tracker.ReceivedInv(2, TxidOf(txid), false, 500us);
    ASSERT_FALSE(tracker.Offers(2, 100us, txid));

    // Peer 2's announcement is not due until 500us and was never offered, but a request for it is
    // still accepted. Since a hash has at most one request in flight, the request to peer 1 is
    // marked completed: it leaves the in-flight count and stays in the total.
    tracker.RequestedTx(2, txid, 2000us);
    EXPECT_EQ(tracker->CountInFlight(1), 0u);
    EXPECT_EQ(tracker->Count(1), 1u);
    EXPECT_EQ(tracker->CountCandidates(1), 0u);
    EXPECT_EQ(tracker->CountInFlight(2), 1u);
    // Peer 1's completed entry keeps its repeated announcement out.
    tracker.ReceivedInv(1, TxidOf(txid), true, 0us);
    EXPECT_EQ(tracker->Count(1), 1u);
    // Completed and repeated announcements do not make a peer a candidate, but a peer whose
    // request is in flight is listed.
    EXPECT_EQ(tracker.CandidatePeers(txid), std::vector<NodeId>{2});

    Expired expired;
    // 1000us was the expiry of peer 1's request. That request was replaced, so its expiry must no
    // longer trigger anything.
    tracker.GetRequestable(1, 1000us, &expired);
    EXPECT_TRUE(expired.empty());
    tracker.GetRequestable(1, 2000us, &expired);
    EXPECT_EQ(expired, (Expired{{2, TxidOf(txid)}}));
    // When peer 2's request times out, both announcements of the hash are completed and nobody is
    // left to ask, so the whole hash is dropped, peer 1's old entry included.
    EXPECT_EQ(tracker->Size(), 0u);
}

TEST(TxRequestRequests, CallsOnPairsThatAreNotCandidatesChangeNothing)
{
    const uint256 txid{Hash(0xc1)};
    const uint256 other{Hash(0xc2)};
    // Peer 1 holds the request of txid, peer 2 is a ready candidate, peer 3 completed it (its
    // request timed out); peer 2 also has a delayed announcement of `other`.
    const auto setup{[&](CheckedTracker& tracker) {
        // Peers 1 and 3 are both preferred, and requesting from peer 3 works whichever of them was
        // selected at 0us. At 10us that request expires; peer 1 then beats the non-preferred peer
        // 2 and gets a request that runs until 1000us.
        tracker.ReceivedInv(3, TxidOf(txid), true, 0us);
        tracker.ReceivedInv(1, TxidOf(txid), true, 0us);
        tracker.ReceivedInv(2, TxidOf(txid), false, 0us);
        tracker.ReceivedInv(2, TxidOf(other), false, 5000us);
        tracker.GetRequestable(3, 0us);
        tracker.RequestedTx(3, txid, 10us);
        tracker.GetRequestable(1, 10us);
        tracker.RequestedTx(1, txid, 1000us);
    }};
    struct Case {
        const char* name;
        // Plain function pointers suffice because the lambdas capture nothing, which is why both
        // hashes are passed in as arguments.
        void (*call)(CheckedTracker&, const uint256&, const uint256&);
    };
    const Case cases[]{
        {"request from a peer that never announced it", [](CheckedTracker& t, const uint256& h, const uint256&) { t.RequestedTx(9, h, 50us); }},
        {"request again from the requested peer", [](CheckedTracker& t, const uint256& h, const uint256&) { t.RequestedTx(1, h, 50us); }},
        {"request from the completed peer", [](CheckedTracker& t, const uint256& h, const uint256&) { t.RequestedTx(3, h, 50us); }},
        {"response from an unknown peer", [](CheckedTracker& t, const uint256& h, const uint256&) { t.ReceivedResponse(9, h); }},
        {"response for an unknown hash", [](CheckedTracker& t, const uint256&, const uint256&) { t.ReceivedResponse(1, Hash(0xee)); }},
        {"response from a peer without that hash", [](CheckedTracker& t, const uint256&, const uint256& o) { t.ReceivedResponse(1, o); }},
        {"response from the completed peer", [](CheckedTracker& t, const uint256& h, const uint256&) { t.ReceivedResponse(3, h); }},
        {"disconnect of an unknown peer", [](CheckedTracker& t, const uint256&, const uint256&) { t.DisconnectedPeer(9); }},
        {"forget an unknown hash", [](CheckedTracker& t, const uint256&, const uint256&) { t.ForgetTxHash(Hash(0xee)); }},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh tracker, so a change made by one call cannot hide or cause
        // a failure in the next.
        CheckedTracker tracker;
        setup(tracker);
        // 20us lies after the timeout at 10us and before the next events at 1000us and 5000us, so
        // the snapshot itself changes nothing. Peer 9 is included to show that a rejected call
        // leaves no record for an unknown peer.
        const RequestSnapshot before{Observe(tracker, {1, 2, 3, 9}, {txid, other}, 20us)};
        c.call(tracker, txid, other);
        EXPECT_EQ(Observe(tracker, {1, 2, 3, 9}, {txid, other}, 20us), before) << c.name;
        // The request still expires at its first expiry, not earlier.
        Expired expired;
        // Expiry times do not appear in the snapshot, so they are tested here. The rejected
        // requests carry an expiry of 50us; had one of them been stored, this query at 999us would
        // report it.
        tracker.GetRequestable(2, 999us, &expired);
        EXPECT_TRUE(expired.empty()) << c.name;
        tracker.GetRequestable(2, 1000us, &expired);
        EXPECT_EQ(expired, (Expired{{1, TxidOf(txid)}})) << c.name;
    }
}

TEST(TxRequestRequests, RepeatedAnnouncementIsIgnoredInEveryState)
{
    const uint256 txid{Hash(0xc3)};
    // Each leaves peer 1's announcement of txid in one state; peer 2 is preferred where needed.
    struct Case {
        const char* name;
        void (*setup)(CheckedTracker&, const uint256&);
    };
    const Case cases[]{
        {"delayed", [](CheckedTracker& t, const uint256& h) { t.ReceivedInv(1, TxidOf(h), false, 100us); }},
        {"ready", [](CheckedTracker& t, const uint256& h) {
             // Peer 2 is preferred and due at the same time, so it is selected and peer 1's
             // announcement stays ready behind it.
             t.ReceivedInv(2, TxidOf(h), true, 0us);
             t.ReceivedInv(1, TxidOf(h), false, 0us);
             t.GetRequestable(1, 10us);
         }},
        {"best", [](CheckedTracker& t, const uint256& h) {
             t.ReceivedInv(1, TxidOf(h), false, 0us);
             t.GetRequestable(1, 10us);
         }},
        {"requested", [](CheckedTracker& t, const uint256& h) {
             t.ReceivedInv(1, TxidOf(h), false, 0us);
             t.GetRequestable(1, 10us);
             t.RequestedTx(1, h, 50us);
         }},
        {"completed", [](CheckedTracker& t, const uint256& h) {
             t.ReceivedInv(1, TxidOf(h), false, 0us);
             // Peer 2's open announcement keeps the hash alive. Without it, the response below
             // would complete the last announcement, the hash would be forgotten, and the repeat
             // would rightly be taken as new.
             t.ReceivedInv(2, TxidOf(h), false, 0us);
             t.GetRequestable(1, 10us);
             t.ReceivedResponse(1, h);
         }},
    };
    for (const Case& c : cases) {
        CheckedTracker tracker;
        c.setup(tracker, txid);
        // 10us matches the query time used in the setups, so the snapshot does not disturb the
        // prepared state. The repeats below are due at 0us and 5us, so a recorded one would
        // already count at this time.
        const RequestSnapshot before{Observe(tracker, {1, 2}, {txid}, 10us)};
        // Neither another kind, nor preference, nor an earlier time gets the second one recorded.
        tracker.ReceivedInv(1, WtxidOf(txid), true, 0us);
        tracker.ReceivedInv(1, TxidOf(txid), false, 5us);
        EXPECT_EQ(Observe(tracker, {1, 2}, {txid}, 10us), before) << c.name;
    }
}

TEST(TxRequestOrder, PeerCandidatesComeInAnnouncementOrder)
{
    CheckedTracker tracker;
    // The hashes are not in ascending order and the kinds are mixed, so sorting by hash or
    // grouping by kind would give a different list.
    const std::vector<GenTxid> announced{TxidOf(Hash(0x30)), WtxidOf(Hash(0x10)), TxidOf(Hash(0x40)), TxidOf(Hash(0x20))};
    for (const GenTxid& id : announced) tracker.ReceivedInv(1, id, false, 0us);
    // Another peer's hash must not slip into peer 1's list, although it is due at the same time.
    tracker.ReceivedInv(2, TxidOf(Hash(0x05)), false, 0us);
    EXPECT_EQ(tracker.GetRequestable(1, 0us), announced);
    EXPECT_TRUE(tracker.GetRequestable(9, 0us).empty());
}

TEST(TxRequestTime, ClockGoingBackDelaysSelectableAnnouncementsButNotRequests)
{
    CheckedTracker tracker;
    const uint256 best_case{Hash(0xe0)};
    const uint256 ready_case{Hash(0xe1)};
    const uint256 requested_case{Hash(0xe2)};
    // Best in the future: peer 2 (preferred, due at 300) loses the hash to peer 1 (due at 100).
    tracker.ReceivedInv(1, TxidOf(best_case), false, 100us);
    tracker.ReceivedInv(2, TxidOf(best_case), true, 300us);
    // Ready in the future: peer 5's candidate (due at 300) stands behind peer 4 (preferred).
    tracker.ReceivedInv(4, TxidOf(ready_case), true, 100us);
    tracker.ReceivedInv(5, TxidOf(ready_case), false, 300us);
    tracker.ReceivedInv(3, TxidOf(requested_case), false, 250us);
    // One query at 300us makes all five announcements due, which sets up the selected, ready and
    // requested states that the step back to 200us then has to treat differently.
    ASSERT_TRUE(tracker.Offers(2, 300us, best_case));
    ASSERT_TRUE(tracker.Offers(3, 300us, requested_case));
    tracker.RequestedTx(3, requested_case, 1000us);

    // Back at 200us, peer 2's time of 300us is in the future again, so its announcement returns to
    // delayed and peer 1, due at 100us, takes over although it is not preferred.
    EXPECT_TRUE(tracker.Offers(1, 200us, best_case));
    EXPECT_FALSE(tracker.Offers(2, 200us, best_case));
    // Peer 3's announcement was due at 250us, also in the future now, but its request has already
    // gone out and must stay in flight until it ends in the usual way.
    EXPECT_EQ(tracker->CountInFlight(3), 1u);
    EXPECT_FALSE(tracker.Offers(3, 200us, requested_case));
    // Were peer 5's candidate still ready, it would be best as soon as peer 4 is gone.
    tracker.DisconnectedPeer(4);
    EXPECT_FALSE(tracker.Offers(5, 200us, ready_case));
    EXPECT_TRUE(tracker.Offers(5, 300us, ready_case));
}

TEST(TxRequestCleanup, LastResponseForgetsTheHash)
{
    CheckedTracker tracker;
    const uint256 txid{Hash(0xf0)};
    tracker.ReceivedInv(1, TxidOf(txid), true, 0us);
    tracker.ReceivedInv(2, TxidOf(txid), false, 0us);
    ASSERT_TRUE(tracker.Offers(1, 0us, txid));
    tracker.RequestedTx(1, txid, 100us);
    // At 100us peer 1's request times out and the hash passes to peer 2. Peer 1's entry stays as
    // completed, since peer 2 can still be asked.
    ASSERT_TRUE(tracker.Offers(2, 100us, txid));
    tracker.RequestedTx(2, txid, 200us);
    ASSERT_EQ(tracker->Count(1), 1u);

    // Peer 2's announcement was the last open one. Its response removes all entries of the hash,
    // so peer 1's count also falls from 1 to 0 although that peer did nothing.
    tracker.ReceivedResponse(2, txid);
    EXPECT_EQ(tracker->Count(1), 0u);
    EXPECT_EQ(tracker->Count(2), 0u);
    EXPECT_EQ(tracker->Size(), 0u);
    // Announced again, it is new.
    tracker.ReceivedInv(1, TxidOf(txid), false, 0us);
    // A leftover completed entry would have blocked this announcement as a repeat, so the offer
    // shows that the hash was truly forgotten.
    EXPECT_TRUE(tracker.Offers(1, 300us, txid));
}

TEST(TxRequestCleanup, DisconnectPassesTheRequestToTheBestReadyCandidate)
{
    const uint256 txid{Hash(0xf1)};
    const TxRequestTracker keys{true};
    // Which of the two non-preferred peers wins depends on the hash and the keys, so the expected
    // winner is computed rather than written down.
    const bool two_beats_three{keys.ComputePriority(txid, 2, false) > keys.ComputePriority(txid, 3, false)};
    CheckedTracker tracker;
    tracker.ReceivedInv(1, TxidOf(txid), true, 0us);
    tracker.ReceivedInv(2, TxidOf(txid), false, 0us);
    tracker.ReceivedInv(3, TxidOf(txid), false, 0us);
    ASSERT_TRUE(tracker.Offers(1, 0us, txid));
    tracker.RequestedTx(1, txid, 1000us);

    // A disconnect deletes the peer's announcements instead of completing them, and frees the hash
    // well before its expiry at 1000us.
    tracker.DisconnectedPeer(1);
    EXPECT_EQ(tracker->Count(1), 0u);
    EXPECT_EQ(tracker.Offers(2, 10us, txid), two_beats_three);
    // The two expectations are opposites, so exactly one of the two peers is offered the hash.
    EXPECT_EQ(tracker.Offers(3, 10us, txid), !two_beats_three);
    // The peer that lost the selection remains a candidate and can be asked later.
    EXPECT_EQ(tracker.CandidatePeers(txid), (std::vector<NodeId>{2, 3}));
}

TEST(TxRequestCleanup, DisconnectOfTheOnlyAnnouncerAndForgetRemoveEverything)
{
    CheckedTracker tracker;
    const uint256 a{Hash(0xf2)};
    const uint256 b{Hash(0xf3)};
    tracker.ReceivedInv(1, TxidOf(a), false, 0us);
    // Peer 1 will hold one requested and one delayed announcement when it disconnects, so both
    // must go, and with them all of its counters.
    tracker.ReceivedInv(1, TxidOf(b), false, 50us);
    tracker.GetRequestable(1, 0us);
    tracker.RequestedTx(1, a, 100us);
    tracker.DisconnectedPeer(1);
    EXPECT_EQ(tracker->Size(), 0u);
    EXPECT_EQ(tracker->Count(1), 0u);
    EXPECT_EQ(tracker->CountInFlight(1), 0u);
    EXPECT_EQ(tracker->CountCandidates(1), 0u);
    EXPECT_TRUE(tracker.CandidatePeers(a).empty());

    // Forget: one hash in every state at three peers, plus another hash that stays.
    tracker.ReceivedInv(1, TxidOf(a), true, 0us);
    tracker.ReceivedInv(2, TxidOf(a), false, 0us);
    tracker.ReceivedInv(3, TxidOf(a), false, 900us);
    tracker.ReceivedInv(4, TxidOf(a), false, 0us);
    tracker.ReceivedInv(2, TxidOf(b), false, 0us);
    tracker.GetRequestable(1, 10us);
    tracker.RequestedTx(1, a, 20us);
    tracker.GetRequestable(1, 20us); // expired: completed
    // Peer 4 may or may not be the selected candidate at this point; the request is accepted
    // either way. Hash `a` is now completed at peer 1, ready at peer 2, delayed at peer 3 and in
    // flight at peer 4.
    tracker.RequestedTx(4, a, 500us);
    // Four announcements of `a` plus peer 2's announcement of `b`. Forgetting `a` removes the four
    // whatever their state and leaves the fifth.
    ASSERT_EQ(tracker->Size(), 5u);
    tracker.ForgetTxHash(a);
    EXPECT_EQ(tracker->Size(), 1u);
    EXPECT_TRUE(tracker.CandidatePeers(a).empty());
    for (NodeId peer : {1, 3, 4}) EXPECT_EQ(tracker->Count(peer), 0u) << peer;
    EXPECT_EQ(tracker->Count(2), 1u);
    EXPECT_EQ(tracker->CountInFlight(4), 0u);
}

TEST(TxRequestCleanup, CountersSplitByState)
{
    CheckedTracker tracker;
    // Peer 1: one delayed, one best, one requested and one completed announcement.
    tracker.ReceivedInv(1, TxidOf(Hash(0x01)), false, 500us);
    tracker.ReceivedInv(1, TxidOf(Hash(0x02)), false, 0us);
    tracker.ReceivedInv(1, TxidOf(Hash(0x03)), false, 0us);
    tracker.ReceivedInv(1, TxidOf(Hash(0x04)), false, 0us);
    tracker.ReceivedInv(2, TxidOf(Hash(0x04)), false, 0us);
    tracker.GetRequestable(1, 0us);
    tracker.RequestedTx(1, Hash(0x03), 100us);
    // Requested from peer 1, then from peer 2: peer 1's request is given up.
    tracker.RequestedTx(1, Hash(0x04), 100us);
    tracker.RequestedTx(2, Hash(0x04), 100us);
    // The total of 4 is made up of two candidates (0x01 delayed, 0x02 selected), one request in
    // flight (0x03) and one completed entry (0x04). The completed entry shows up in Count alone,
    // so the two other counters need not add up to it.
    ASSERT_EQ(tracker->Count(1), 4u);
    EXPECT_EQ(tracker->CountInFlight(1), 1u);
    EXPECT_EQ(tracker->CountCandidates(1), 2u);
    EXPECT_EQ(tracker->CountInFlight(2), 1u);
    EXPECT_EQ(tracker->CountCandidates(2), 0u);
    // Peers without announcements count as zero, including a negative id, and asking about them is
    // not an error.
    for (NodeId unknown : {0, 3, -1}) {
        EXPECT_EQ(tracker->Count(unknown), 0u);
        EXPECT_EQ(tracker->CountInFlight(unknown), 0u);
        EXPECT_EQ(tracker->CountCandidates(unknown), 0u);
    }
}

TEST(TxRequestInvariants, RandomOperationsKeepEveryInvariant)
{
    constexpr int PEERS{50};
    // 50 peers and 200 hashes give only 10,000 pairs, so random calls often meet existing
    // announcements. The number must not exceed 256, because the fill passed to Hash is a single
    // byte.
    constexpr int HASHES{200};
    FastRandomContext rng{uint256{std::vector<unsigned char>(32, 0x5e)}};
    // The seed above is fixed but the tracker's keys are random here. What it offers decides how
    // many random bits the loop below draws, so two runs can take different paths, and the final
    // checks use bounds instead of exact totals.
    CheckedTracker tracker{false};
    microseconds now{1'000'000us};
    const auto random_hash{[&] { return Hash(static_cast<unsigned char>(rng.Below(HASHES))); }};
    const auto random_peer{[&] { return static_cast<NodeId>(rng.Below(PEERS)); }};
    const auto random_delay{[&] { return microseconds{static_cast<int64_t>(rng.Below(2'000))}; }};
    size_t requested{0};
    for (int step = 0; step < 100'000; step++) {
        // Out of 100 steps, about 40 announce, 20 query, 10 request blindly, 18 respond, 5 forget
        // and 7 disconnect. The loop asserts nothing itself: the checks run inside the wrapper
        // after each operation.
        const int op{static_cast<int>(rng.Below(100))};
        if (op < 40) {
            const uint256 hash{random_hash()};
            const GenTxid id{rng.Bits(1) ? TxidOf(hash) : WtxidOf(hash)};
            // One announcement in four is preferred. The request time falls between 500us before
            // and 1499us after `now`, so some announcements are due at once and others start
            // delayed.
            tracker.ReceivedInv(random_peer(), id, rng.Bits(2) == 0, now + random_delay() - 500us);
        } else if (op < 60) {
            if (rng.Below(10) == 0) {
                // About one query in ten moves the clock back, to exercise the return of selected
                // and ready announcements to delayed. Forward moves are far more frequent, so time
                // still advances overall.
                now -= random_delay();
            } else {
                now += random_delay();
            }
            const NodeId peer{random_peer()};
            Expired expired;
            const auto offered{tracker.GetRequestable(peer, now, &expired)};
            // Request some of what is offered, as the download manager would.
            for (const GenTxid& id : offered) {
                if (rng.Bits(1)) {
                    tracker.RequestedTx(peer, id.ToUint256(), now + random_delay());
                    ++requested;
                }
            }
        } else if (op < 70) {
            // Unlike the requests above, these pairs are drawn without an offer, so they also hit
            // unknown, delayed, completed and already requested announcements.
            tracker.RequestedTx(random_peer(), random_hash(), now + random_delay());
        } else if (op < 88) {
            tracker.ReceivedResponse(random_peer(), random_hash());
        } else if (op < 93) {
            tracker.ForgetTxHash(random_hash());
        } else {
            tracker.DisconnectedPeer(random_peer());
        }
    }
    // Guards against an empty success: if offers were rarely made or requested, the invariants
    // would hold without having been tested much.
    EXPECT_GT(requested, 1'000u);
    size_t total{0};
    for (NodeId peer = 0; peer < PEERS; peer++) total += tracker->Count(peer);
    // Each announcement belongs to one peer, and all peers used lie between 0 and PEERS - 1, so
    // the counts per peer must add up to the size.
    EXPECT_EQ(tracker->Size(), total);
    EXPECT_GT(total, 0u);
}
