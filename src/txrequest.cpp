// The tracker keeps one container of announcements under three orderings: by peer (a peer's best
// candidates form one run), by hash (a hash's announcements in state order, ready ones by priority,
// so the best remaining candidate is always a neighbour), and by time (due work at the front,
// selectable announcements at the back). Every state change re-keys the announcement in all three.
#include <txrequest.h>

#include <crypto/common.h>
#include <crypto/siphash.h>
#include <random.h>
#include <util/check.h>

#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>
#include <tuple>
#include <unordered_map>

namespace {

enum class RequestState : uint8_t {
    /** Announced; may not be requested before m_time. */
    CANDIDATE_DELAYED,
    /** May be requested, but another announcement of the hash is the one to request. */
    CANDIDATE_READY,
    /** May be requested, and is the one to request for its hash. */
    CANDIDATE_BEST,
    /** Requested from this peer; the answer is due by m_time. */
    REQUESTED,
    /** Answered, timed out or given up; kept while the hash has an open announcement, so the
     *  same peer's repeated announcement is not recorded again. */
    COMPLETED,
};

using SequenceNumber = uint64_t;
using Priority = uint64_t;

constexpr SequenceNumber SEQUENCE_MASK{(SequenceNumber{1} << 59) - 1};

struct RequestAnnouncement {
    GenTxid m_announced_id;
    /** Earliest request time for candidates; expiry once requested; no meaning once completed. */
    std::chrono::microseconds m_time;
    NodeId m_peer;
    // The sequence number, the preferred flag and the state share one word.
    uint64_t m_seq : 59;
    uint64_t m_is_preferred : 1;
    uint64_t m_state : 3;

    RequestAnnouncement(const GenTxid& gtxid, NodeId peer, bool preferred, std::chrono::microseconds reqtime, SequenceNumber seq)
        : m_announced_id{gtxid}, m_time{reqtime}, m_peer{peer}, m_seq{seq & SEQUENCE_MASK}, m_is_preferred{preferred},
          m_state{static_cast<uint64_t>(RequestState::CANDIDATE_DELAYED)} {}

    const uint256& TxHash() const { return m_announced_id.ToUint256(); }
    RequestState GetState() const { return static_cast<RequestState>(m_state); }
    void SetState(RequestState state) { m_state = static_cast<uint64_t>(state); }

    bool IsSelected() const { return GetState() == RequestState::CANDIDATE_BEST || GetState() == RequestState::REQUESTED; }
    bool IsWaiting() const { return GetState() == RequestState::CANDIDATE_DELAYED || GetState() == RequestState::REQUESTED; }
    bool IsSelectable() const { return GetState() == RequestState::CANDIDATE_READY || GetState() == RequestState::CANDIDATE_BEST; }
};

/**
 * The tracker's two priority keys and the priority they give an announcement: SipHash-2-4 of the
 * hash and the peer id, shifted right once, with the preferred flag on top.
 */
class PriorityKey
{
    const uint64_t m_k0;
    const uint64_t m_k1;

public:
    // Each key from a fresh generator of its own.
    explicit PriorityKey(bool deterministic)
        : m_k0{deterministic ? 0 : FastRandomContext{}.Next64()}, m_k1{deterministic ? 0 : FastRandomContext{}.Next64()} {}

    Priority operator()(const uint256& txhash, NodeId peer, bool preferred) const
    {
        // The 32 hash bytes as four little-endian words: the same message as writing the bytes,
        // a word at a time rather than a byte at a time, as comparisons of ready announcements
        // compute it again and again.
        SipHasher hasher{m_k0, m_k1};
        for (int i = 0; i < 4; i++) hasher.WriteUint64(ReadLE64(txhash.data() + 8 * i));
        const uint64_t low_bits{hasher.WriteUint64(static_cast<uint64_t>(peer)).Finalize() >> 1};
        return low_bits | (Priority{preferred} << 63);
    }

    Priority operator()(const RequestAnnouncement& ann) const { return operator()(ann.TxHash(), ann.m_peer, ann.m_is_preferred); }
};

struct ByPeer {};
/** (peer, is CANDIDATE_BEST, hash): unique; a peer's best candidates form one run sorted by hash. */
using ByPeerView = std::tuple<NodeId, bool, const uint256&>;
struct ByPeerViewExtractor {
    using result_type = ByPeerView;
    result_type operator()(const RequestAnnouncement& ann) const
    {
        return ByPeerView{ann.m_peer, ann.GetState() == RequestState::CANDIDATE_BEST, ann.TxHash()};
    }
};

struct ByTxHash {};
/**
 * (hash, state, priority if CANDIDATE_READY else 0): the best ready candidate sits just before the
 * selected one. Taken from an announcement, the priority is computed only when a comparison gets
 * that far (the hashes and states differ in most comparisons, and each priority is a SipHash);
 * a lookup key carries its priority.
 */
struct ByTxHashView {
    const uint256& txhash;
    RequestState state;
    Priority priority{0};
    const RequestAnnouncement* ann{nullptr};
};
struct ByTxHashViewExtractor {
    using result_type = ByTxHashView;
    result_type operator()(const RequestAnnouncement& ann) const { return ByTxHashView{ann.TxHash(), ann.GetState(), 0, &ann}; }
};
class ByTxHashViewCompare
{
    const PriorityKey& m_priority_key;

    Priority PriorityOf(const ByTxHashView& view) const
    {
        if (view.ann == nullptr) return view.priority;
        return view.state == RequestState::CANDIDATE_READY ? m_priority_key(*view.ann) : 0;
    }

public:
    explicit ByTxHashViewCompare(const PriorityKey& priority_key) : m_priority_key{priority_key} {}

    bool operator()(const ByTxHashView& a, const ByTxHashView& b) const
    {
        if (const int cmp{a.txhash.Compare(b.txhash)}; cmp != 0) return cmp < 0;
        if (a.state != b.state) return a.state < b.state;
        return PriorityOf(a) < PriorityOf(b);
    }
};

enum class TimeRole : uint8_t {
    /** Waiting announcements: due at m_time. */
    DEADLINE = 0,
    /** Completed announcements: their time means nothing. */
    NO_TIME = 1,
    /** Selectable announcements: became requestable at m_time. */
    PASSED = 2,
};

TimeRole RoleOf(const RequestAnnouncement& ann)
{
    if (ann.IsWaiting()) return TimeRole::DEADLINE;
    if (ann.GetState() == RequestState::COMPLETED) return TimeRole::NO_TIME;
    return TimeRole::PASSED;
}

struct ByTime {};
/** (role, time): due work at the front, selectable announcements by time at the back. */
using ByTimeView = std::pair<TimeRole, std::chrono::microseconds>;
struct ByTimeViewExtractor {
    using result_type = ByTimeView;
    result_type operator()(const RequestAnnouncement& ann) const { return ByTimeView{RoleOf(ann), ann.m_time}; }
};

using Index = boost::multi_index_container<
    RequestAnnouncement,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_unique<boost::multi_index::tag<ByPeer>, ByPeerViewExtractor>,
        boost::multi_index::ordered_non_unique<boost::multi_index::tag<ByTxHash>, ByTxHashViewExtractor, ByTxHashViewCompare>,
        boost::multi_index::ordered_non_unique<boost::multi_index::tag<ByTime>, ByTimeViewExtractor>>>;

template <typename Tag>
using Iter = typename Index::template index<Tag>::type::iterator;

struct TrackerPeerInfo {
    size_t m_total{0};
    size_t m_completed{0};
    size_t m_requested{0};

    friend bool operator==(const TrackerPeerInfo&, const TrackerPeerInfo&) = default;
};

std::unordered_map<NodeId, TrackerPeerInfo> RecomputePeerInfo(const Index& index)
{
    std::unordered_map<NodeId, TrackerPeerInfo> ret;
    for (const RequestAnnouncement& ann : index) {
        TrackerPeerInfo& info{ret[ann.m_peer]};
        ++info.m_total;
        info.m_requested += ann.GetState() == RequestState::REQUESTED;
        info.m_completed += ann.GetState() == RequestState::COMPLETED;
    }
    return ret;
}

/** Per hash, what SanityCheck counts. */
struct TxHashInfo {
    size_t m_candidate_delayed{0};
    size_t m_candidate_ready{0};
    size_t m_candidate_best{0};
    size_t m_requested{0};
    Priority m_priority_candidate_best{std::numeric_limits<Priority>::max()};
    Priority m_priority_best_candidate_ready{std::numeric_limits<Priority>::min()};
    std::vector<NodeId> m_peers;
};

} // namespace

class TxRequestTracker::Impl
{
    SequenceNumber m_current_seq{0};
    // Before m_index, whose hash ordering reads it.
    const PriorityKey m_priority_key;
    Index m_index;
    /** Exactly the peers with at least one announcement. */
    std::unordered_map<NodeId, TrackerPeerInfo> m_peerinfo;

    template <typename Tag>
    Iter<ByTxHash> ToTxHash(Iter<Tag> it) { return m_index.project<ByTxHash>(it); }

    /**
     * Applies `change` to the announcement with the counter bookkeeping, and places it again in
     * every ordering. Taken out and put back rather than modified in place, so that among equal
     * keys of a non-unique ordering it goes after the announcements already there.
     */
    template <typename Tag, typename Change>
    Iter<Tag> ModifyAnnouncement(Iter<Tag> it, Change change)
    {
        TrackerPeerInfo& info{m_peerinfo.at(it->m_peer)};
        info.m_completed -= it->GetState() == RequestState::COMPLETED;
        info.m_requested -= it->GetState() == RequestState::REQUESTED;
        auto& index{m_index.get<Tag>()};
        auto node{index.extract(it)};
        change(node.value());
        auto placed{index.insert(std::move(node))};
        Assert(placed.inserted);
        info.m_completed += placed.position->GetState() == RequestState::COMPLETED;
        info.m_requested += placed.position->GetState() == RequestState::REQUESTED;
        return placed.position;
    }

    template <typename Tag>
    Iter<Tag> SetState(Iter<Tag> it, RequestState state)
    {
        return ModifyAnnouncement<Tag>(it, [state](RequestAnnouncement& ann) { ann.SetState(state); });
    }

    /** Erases the announcement with the counter bookkeeping; returns the next one. */
    template <typename Tag>
    Iter<Tag> RemoveAnnouncement(Iter<Tag> it)
    {
        auto peerit{m_peerinfo.find(it->m_peer)};
        Assert(peerit != m_peerinfo.end());
        TrackerPeerInfo& info{peerit->second};
        info.m_completed -= it->GetState() == RequestState::COMPLETED;
        info.m_requested -= it->GetState() == RequestState::REQUESTED;
        if (--info.m_total == 0) m_peerinfo.erase(peerit);
        return m_index.get<Tag>().erase(it);
    }

    /** A delayed candidate is due: it becomes ready, and best if nothing better is selected. */
    void PromoteToReady(Iter<ByTxHash> it)
    {
        Assert(it != m_index.get<ByTxHash>().end());
        Assert(it->GetState() == RequestState::CANDIDATE_DELAYED);
        // Nothing of the hash after it, or only completed announcements: no other candidate and
        // nothing selected, so it would be ready only in passing. Re-keyed once, not twice.
        if (const auto it_after{std::next(it)}; it_after == m_index.get<ByTxHash>().end() ||
                                                it_after->TxHash() != it->TxHash() || it_after->GetState() == RequestState::COMPLETED) {
            SetState<ByTxHash>(it, RequestState::CANDIDATE_BEST);
            return;
        }
        it = SetState<ByTxHash>(it, RequestState::CANDIDATE_READY);
        // Ready announcements sort by priority below the selected one, so the next one tells.
        auto it_next{std::next(it)};
        if (it_next == m_index.get<ByTxHash>().end() || it_next->TxHash() != it->TxHash() ||
            it_next->GetState() == RequestState::COMPLETED) {
            SetState<ByTxHash>(it, RequestState::CANDIDATE_BEST);
        } else if (it_next->GetState() == RequestState::CANDIDATE_BEST) {
            // Strictly greater: on a tie the old best stays, so a choice is not undone for nothing.
            if (m_priority_key(*it) > m_priority_key(*it_next)) {
                SetState<ByTxHash>(it_next, RequestState::CANDIDATE_READY);
                SetState<ByTxHash>(it, RequestState::CANDIDATE_BEST);
            }
        }
        // Otherwise a requested announcement or a better ready one holds the hash.
    }

    /** Moves a selected announcement's selection to the best ready one of its hash, then sets the state. */
    void ChangeStateAndReselect(Iter<ByTxHash> it, RequestState new_state)
    {
        Assert(new_state == RequestState::COMPLETED || new_state == RequestState::CANDIDATE_DELAYED);
        Assert(it != m_index.get<ByTxHash>().end());
        if (it->IsSelected() && it != m_index.get<ByTxHash>().begin()) {
            auto it_prev{std::prev(it)};
            if (it_prev->TxHash() == it->TxHash() && it_prev->GetState() == RequestState::CANDIDATE_READY) {
                SetState<ByTxHash>(it_prev, RequestState::CANDIDATE_BEST);
            }
        }
        SetState<ByTxHash>(it, new_state);
    }

    /** Whether no other announcement of the hash is open; `it` must be open itself. */
    bool IsLastOpenAnnouncement(Iter<ByTxHash> it) const
    {
        Assert(it->GetState() != RequestState::COMPLETED);
        // Open states sort before COMPLETED, so only the neighbours need a look.
        if (it != m_index.get<ByTxHash>().begin() && std::prev(it)->TxHash() == it->TxHash()) return false;
        auto it_next{std::next(it)};
        if (it_next != m_index.get<ByTxHash>().end() && it_next->TxHash() == it->TxHash() &&
            it_next->GetState() != RequestState::COMPLETED) {
            return false;
        }
        return true;
    }

    /**
     * Completes the announcement; when it was the hash's last open one, the hash is forgotten
     * altogether. Returns whether the announcement still exists.
     */
    bool CompleteAnnouncement(Iter<ByTxHash> it)
    {
        Assert(it != m_index.get<ByTxHash>().end());
        if (it->GetState() == RequestState::COMPLETED) return true;
        if (IsLastOpenAnnouncement(it)) {
            const uint256 txhash{it->TxHash()};
            do {
                it = RemoveAnnouncement<ByTxHash>(it);
            } while (it != m_index.get<ByTxHash>().end() && it->TxHash() == txhash);
            return false;
        }
        ChangeStateAndReselect(it, RequestState::COMPLETED);
        return true;
    }

    /** Brings every announcement up to `now`: due candidates become ready, overdue requests expire. */
    void AdvanceTo(std::chrono::microseconds now, std::vector<std::pair<NodeId, GenTxid>>* expired)
    {
        if (expired) expired->clear();
        auto& by_time{m_index.get<ByTime>()};
        while (!m_index.empty()) {
            auto it{by_time.begin()};
            if (it->GetState() == RequestState::CANDIDATE_DELAYED && it->m_time <= now) {
                PromoteToReady(ToTxHash<ByTime>(it));
            } else if (it->GetState() == RequestState::REQUESTED && it->m_time <= now) {
                if (expired) expired->emplace_back(it->m_peer, it->m_announced_id);
                CompleteAnnouncement(ToTxHash<ByTime>(it));
            } else {
                break;
            }
        }
        // The clock went backwards: what is not yet due becomes delayed again.
        while (!m_index.empty()) {
            auto it{std::prev(by_time.end())};
            if (it->IsSelectable() && it->m_time > now) {
                ChangeStateAndReselect(ToTxHash<ByTime>(it), RequestState::CANDIDATE_DELAYED);
            } else {
                break;
            }
        }
    }

public:
    explicit Impl(bool deterministic)
        : m_priority_key{deterministic},
          m_index{boost::make_tuple(
              boost::make_tuple(ByPeerViewExtractor{}, std::less<ByPeerView>{}),
              boost::make_tuple(ByTxHashViewExtractor{}, ByTxHashViewCompare{m_priority_key}),
              boost::make_tuple(ByTimeViewExtractor{}, std::less<ByTimeView>{}))} {}

    void ReceivedInv(NodeId peer, const GenTxid& gtxid, bool preferred, std::chrono::microseconds reqtime)
    {
        // A best candidate is keyed apart from the peer's other announcements, so the unique
        // ordering alone would not refuse this one.
        if (m_index.get<ByPeer>().count(ByPeerView{peer, true, gtxid.ToUint256()})) return;
        auto [it, inserted] = m_index.get<ByPeer>().emplace(gtxid, peer, preferred, reqtime, m_current_seq);
        if (!inserted) return;
        ++m_peerinfo[peer].m_total;
        ++m_current_seq;
    }

    void DisconnectedPeer(NodeId peer)
    {
        auto& by_peer{m_index.get<ByPeer>()};
        auto it{by_peer.lower_bound(ByPeerView{peer, false, uint256{}})};
        while (it != by_peer.end() && it->m_peer == peer) {
            // Noted first: completing may re-place this announcement and erase other peers'
            // completed ones, but never another announcement of this peer.
            auto it_next{std::next(it)};
            if (it_next != by_peer.end() && it_next->m_peer != peer) it_next = by_peer.end();
            const uint256 txhash{it->TxHash()};
            if (CompleteAnnouncement(ToTxHash<ByPeer>(it))) {
                RemoveAnnouncement<ByPeer>(by_peer.find(ByPeerView{peer, false, txhash}));
            }
            it = it_next;
        }
    }

    void ForgetTxHash(const uint256& txhash)
    {
        auto it{m_index.get<ByTxHash>().lower_bound(ByTxHashView{txhash, RequestState::CANDIDATE_DELAYED, 0})};
        while (it != m_index.get<ByTxHash>().end() && it->TxHash() == txhash) {
            it = RemoveAnnouncement<ByTxHash>(it);
        }
    }

    std::vector<GenTxid> GetRequestable(NodeId peer, std::chrono::microseconds now,
                                        std::vector<std::pair<NodeId, GenTxid>>* expired)
    {
        AdvanceTo(now, expired);
        std::vector<const RequestAnnouncement*> selected;
        auto& by_peer{m_index.get<ByPeer>()};
        for (auto it{by_peer.lower_bound(ByPeerView{peer, true, uint256{}})};
             it != by_peer.end() && it->m_peer == peer && it->GetState() == RequestState::CANDIDATE_BEST; ++it) {
            selected.push_back(&*it);
        }
        std::sort(selected.begin(), selected.end(), [](const RequestAnnouncement* a, const RequestAnnouncement* b) {
            return a->m_seq < b->m_seq;
        });
        std::vector<GenTxid> ret;
        ret.reserve(selected.size());
        for (const RequestAnnouncement* ann : selected) ret.push_back(ann->m_announced_id);
        return ret;
    }

    void RequestedTx(NodeId peer, const uint256& txhash, std::chrono::microseconds expiry)
    {
        auto& by_peer{m_index.get<ByPeer>()};
        auto it{by_peer.find(ByPeerView{peer, true, txhash})};
        if (it == by_peer.end()) {
            it = by_peer.find(ByPeerView{peer, false, txhash});
            if (it == by_peer.end() || (it->GetState() != RequestState::CANDIDATE_DELAYED &&
                                        it->GetState() != RequestState::CANDIDATE_READY)) {
                return;
            }
            // The caller chose this peer over the selected one: that one gives way, so that at most
            // one announcement of the hash stays selected.
            auto& by_txhash{m_index.get<ByTxHash>()};
            auto it_old{by_txhash.lower_bound(ByTxHashView{txhash, RequestState::CANDIDATE_BEST, 0})};
            if (it_old != by_txhash.end() && it_old->TxHash() == txhash) {
                if (it_old->GetState() == RequestState::CANDIDATE_BEST) {
                    SetState<ByTxHash>(it_old, RequestState::CANDIDATE_READY);
                } else if (it_old->GetState() == RequestState::REQUESTED) {
                    SetState<ByTxHash>(it_old, RequestState::COMPLETED);
                }
            }
        }
        ModifyAnnouncement<ByPeer>(it, [expiry](RequestAnnouncement& ann) {
            ann.SetState(RequestState::REQUESTED);
            ann.m_time = expiry;
        });
    }

    void ReceivedResponse(NodeId peer, const uint256& txhash)
    {
        auto& by_peer{m_index.get<ByPeer>()};
        auto it{by_peer.find(ByPeerView{peer, false, txhash})};
        if (it == by_peer.end()) it = by_peer.find(ByPeerView{peer, true, txhash});
        if (it != by_peer.end()) CompleteAnnouncement(ToTxHash<ByPeer>(it));
    }

    void GetCandidatePeers(const uint256& txhash, std::vector<NodeId>& result_peers) const
    {
        auto& by_txhash{m_index.get<ByTxHash>()};
        for (auto it{by_txhash.lower_bound(ByTxHashView{txhash, RequestState::CANDIDATE_DELAYED, 0})};
             it != by_txhash.end() && it->TxHash() == txhash && it->GetState() != RequestState::COMPLETED; ++it) {
            result_peers.push_back(it->m_peer);
        }
    }

    size_t CountInFlight(NodeId peer) const
    {
        auto it{m_peerinfo.find(peer)};
        return it == m_peerinfo.end() ? 0 : it->second.m_requested;
    }

    size_t CountCandidates(NodeId peer) const
    {
        auto it{m_peerinfo.find(peer)};
        return it == m_peerinfo.end() ? 0 : it->second.m_total - it->second.m_completed - it->second.m_requested;
    }

    size_t Count(NodeId peer) const
    {
        auto it{m_peerinfo.find(peer)};
        return it == m_peerinfo.end() ? 0 : it->second.m_total;
    }

    size_t Size() const { return m_index.size(); }

    Priority ComputePriority(const uint256& txhash, NodeId peer, bool preferred) const
    {
        return m_priority_key(txhash, peer, preferred);
    }

    void SanityCheck() const
    {
        Assert(m_peerinfo == RecomputePeerInfo(m_index));

        // The hash ordering keeps each hash's announcements together: one group at a time.
        auto& by_txhash{m_index.get<ByTxHash>()};
        for (auto group{by_txhash.begin()}; group != by_txhash.end();) {
            TxHashInfo info;
            auto it{group};
            for (; it != by_txhash.end() && it->TxHash() == group->TxHash(); ++it) {
                info.m_candidate_delayed += it->GetState() == RequestState::CANDIDATE_DELAYED;
                info.m_candidate_ready += it->GetState() == RequestState::CANDIDATE_READY;
                info.m_candidate_best += it->GetState() == RequestState::CANDIDATE_BEST;
                info.m_requested += it->GetState() == RequestState::REQUESTED;
                if (it->GetState() == RequestState::CANDIDATE_BEST) info.m_priority_candidate_best = m_priority_key(*it);
                if (it->GetState() == RequestState::CANDIDATE_READY) {
                    info.m_priority_best_candidate_ready = std::max(info.m_priority_best_candidate_ready, m_priority_key(*it));
                }
                info.m_peers.push_back(it->m_peer);
            }
            group = it;
            Assert(info.m_candidate_delayed + info.m_candidate_ready + info.m_candidate_best + info.m_requested > 0);
            Assert(info.m_candidate_best + info.m_requested <= 1);
            if (info.m_candidate_ready > 0) {
                Assert(info.m_candidate_best + info.m_requested == 1);
                if (info.m_candidate_best > 0) {
                    Assert(info.m_priority_candidate_best >= info.m_priority_best_candidate_ready);
                }
            }
            std::sort(info.m_peers.begin(), info.m_peers.end());
            Assert(std::adjacent_find(info.m_peers.begin(), info.m_peers.end()) == info.m_peers.end());
        }
    }

    void PostRequestableCheck(std::chrono::microseconds now) const
    {
        for (const RequestAnnouncement& ann : m_index) {
            if (ann.IsWaiting()) {
                Assert(ann.m_time > now);
            } else if (ann.IsSelectable()) {
                Assert(ann.m_time <= now);
            }
        }
    }
};

TxRequestTracker::TxRequestTracker(bool deterministic) : m_impl{std::make_unique<Impl>(deterministic)} {}

TxRequestTracker::~TxRequestTracker() = default;

void TxRequestTracker::ReceivedInv(NodeId peer, const GenTxid& gtxid, bool preferred, std::chrono::microseconds reqtime)
{
    m_impl->ReceivedInv(peer, gtxid, preferred, reqtime);
}

void TxRequestTracker::DisconnectedPeer(NodeId peer) { m_impl->DisconnectedPeer(peer); }

void TxRequestTracker::ForgetTxHash(const uint256& txhash) { m_impl->ForgetTxHash(txhash); }

std::vector<GenTxid> TxRequestTracker::GetRequestable(NodeId peer, std::chrono::microseconds now,
                                                      std::vector<std::pair<NodeId, GenTxid>>* expired)
{
    return m_impl->GetRequestable(peer, now, expired);
}

void TxRequestTracker::RequestedTx(NodeId peer, const uint256& txhash, std::chrono::microseconds expiry)
{
    m_impl->RequestedTx(peer, txhash, expiry);
}

void TxRequestTracker::ReceivedResponse(NodeId peer, const uint256& txhash) { m_impl->ReceivedResponse(peer, txhash); }

void TxRequestTracker::GetCandidatePeers(const uint256& txhash, std::vector<NodeId>& result_peers) const
{
    m_impl->GetCandidatePeers(txhash, result_peers);
}

size_t TxRequestTracker::CountInFlight(NodeId peer) const { return m_impl->CountInFlight(peer); }

size_t TxRequestTracker::CountCandidates(NodeId peer) const { return m_impl->CountCandidates(peer); }

size_t TxRequestTracker::Count(NodeId peer) const { return m_impl->Count(peer); }

size_t TxRequestTracker::Size() const { return m_impl->Size(); }

uint64_t TxRequestTracker::ComputePriority(const uint256& txhash, NodeId peer, bool preferred) const
{
    return m_impl->ComputePriority(txhash, peer, preferred);
}

void TxRequestTracker::SanityCheck() const { m_impl->SanityCheck(); }

void TxRequestTracker::PostRequestableCheck(std::chrono::microseconds now) const { m_impl->PostRequestableCheck(now); }
