/*
 * Stores transactions whose parents are missing as announcements, one for each pair of orphan and
 * peer, with totals kept per peer and over distinct orphans. Storing and erasing adjust the
 * container, the outpoint map, the work-set record and the totals together, so later calls can
 * rely on them agreeing. When a parent is accepted, each child is flagged for one of its
 * announcers, and a later call for that peer takes it out for another validation. Calls that add
 * or erase announcements end by trimming: while the pool exceeds its latency or weight limit, the
 * peers furthest above their allowance lose announcements.
 */
#include <node/txorphanage.h>

#include <logging.h>
#include <policy/policy.h>
#include <policy/virtual_size.h>
#include <util/check.h>
#include <util/int128.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <unordered_set>

namespace node {

TrimScore::TrimScore(int64_t numerator, int32_t denominator) : m_numerator{numerator}, m_denominator{denominator}
{
    Assert(denominator > 0);
}

std::strong_ordering operator<=>(const TrimScore& a, const TrimScore& b)
{
    // 64 × 32 bits fits 128 bits, so the cross products compare exactly.
    const Int128 lhs{Int128{a.m_numerator} * b.m_denominator};
    const Int128 rhs{Int128{b.m_numerator} * a.m_denominator};
    if (lhs < rhs) return std::strong_ordering::less;
    if (lhs > rhs) return std::strong_ordering::greater;
    // Equal ratios are told apart by the denominator, the larger ranking lower: 2/4 and 1/2 give 4
    // on both sides, and 2/4 comes out as less. So a peer exactly at an allowance above 1, say
    // 500/500, ranks below the 1/1 used in LimitOrphans, and trimming it stops there.
    return b.m_denominator <=> a.m_denominator;
}

TxOrphanageImpl::TxOrphanageImpl(uint32_t max_global_latency_score, int64_t reserved_peer_usage)
    : m_global_latency_score_limit{max_global_latency_score}, m_peer_usage_reserve{reserved_peer_usage}
{
    // Trimming divides by both allowances, and the weight reserve is a 32-bit denominator.
    Assert(max_global_latency_score > 0);
    Assert(reserved_peer_usage > 0);
    Assert(reserved_peer_usage <= std::numeric_limits<int32_t>::max());
}

std::unique_ptr<TxOrphanage> CreateTxOrphanage()
{
    return std::make_unique<TxOrphanageImpl>(DEFAULT_ORPHAN_LATENCY_SCORE_LIMIT, DEFAULT_ORPHAN_WEIGHT_RESERVE_PER_PEER);
}

std::unique_ptr<TxOrphanage> CreateTxOrphanage(uint32_t max_global_latency_score, int64_t reserved_peer_usage)
{
    return std::make_unique<TxOrphanageImpl>(max_global_latency_score, reserved_peer_usage);
}

// Each announcer is charged in full, even when other peers announce the same orphan;
// EraseAnnouncement takes back the same amounts. The peer's entry comes into being with its first
// announcement and goes with its last.
void TxOrphanageImpl::AddToPeerStats(const OrphanAnnouncement& announcement)
{
    PeerOrphanStats& stats{m_peer_orphanage_info[announcement.m_announcer]};
    stats.m_usage += announcement.m_weight;
    stats.m_announcements += 1;
    stats.m_latency_score += announcement.GetLatencyScore();
}

TxOrphanageImpl::StoreResult TxOrphanageImpl::StoreAnnouncement(const CTransactionRef& tx, NodeId peer)
{
    const Txid& txid{tx->GetHash()};
    const Wtxid& wtxid{tx->GetWitnessHash()};
    const int32_t weight{TransactionWeight(*tx)};
    if (weight > static_cast<int64_t>(MAX_STANDARD_TX_WEIGHT)) {
        LogDebug(KXLog::TXPACKAGES, "ignoring large orphan tx (size: %u, txid: %s, wtxid: %s)\n", weight, txid.ToString(), wtxid.ToString());
        return {};
    }
    // Read before the insert, after which the orphan would be found in any case. The distinct
    // totals and the outpoint links are set up only for the first announcer.
    const bool was_present{ContainsTx(wtxid)};
    const auto [it, inserted] = m_orphans.get<ByWtxid>().emplace(OrphanAnnouncement{tx, peer, m_next_sequence, false, weight});
    if (!inserted) return {};
    ++m_next_sequence;
    AddToPeerStats(*it);
    if (!was_present) {
        for (const CTxIn& input : tx->vin) m_outpoint_to_orphan_wtxids[input.prevout].insert(wtxid);
        m_unique_orphans += 1;
        m_unique_orphan_usage += weight;
        m_unique_rounded_input_scores += it->GetInputScore();
        LogDebug(KXLog::TXPACKAGES, "stored orphan tx %s (wtxid=%s), weight: %u (mapsz %u outsz %u)\n",
                 txid.ToString(), wtxid.ToString(), weight, m_orphans.size(), m_outpoint_to_orphan_wtxids.size());
    } else {
        LogDebug(KXLog::TXPACKAGES, "added peer=%d as announcer of orphan tx %s (wtxid=%s)\n", peer, txid.ToString(), wtxid.ToString());
    }
    return {.added = true, .new_orphan = !was_present};
}

bool TxOrphanageImpl::AddTx(const CTransactionRef& tx, NodeId peer)
{
    const StoreResult result{StoreAnnouncement(tx, peer)};
    // The result says whether the orphan was new, even when trimming evicts it at once.
    if (result.added) LimitOrphans();
    return result.new_orphan;
}

bool TxOrphanageImpl::AddAnnouncer(const Wtxid& wtxid, NodeId peer)
{
    auto& by_wtxid{m_orphans.get<ByWtxid>()};
    // Searching with the wtxid alone lands on its first announcement or, if there is none, on the
    // next larger wtxid or the end, which is why the wtxid is compared afterwards.
    const auto first{by_wtxid.lower_bound(boost::make_tuple(wtxid))};
    if (first == by_wtxid.end() || first->GetWtxid() != wtxid) return false;
    const CTransactionRef tx{first->m_tx};
    const auto [it, inserted] = by_wtxid.emplace(OrphanAnnouncement{tx, peer, m_next_sequence, false, first->m_weight});
    if (!inserted) return false;
    ++m_next_sequence;
    AddToPeerStats(*it);
    LogDebug(KXLog::TXPACKAGES, "added peer=%d as announcer of orphan tx %s (wtxid=%s)\n", peer, tx->GetHash().ToString(), wtxid.ToString());
    // May evict the announcement just added, or others; the result is true all the same.
    LimitOrphans();
    return true;
}

CTransactionRef TxOrphanageImpl::FindTx(const Wtxid& wtxid) const
{
    const auto& by_wtxid{m_orphans.get<ByWtxid>()};
    const auto it{by_wtxid.lower_bound(boost::make_tuple(wtxid))};
    if (it == by_wtxid.end() || it->GetWtxid() != wtxid) return nullptr;
    return it->m_tx;
}

bool TxOrphanageImpl::ContainsTx(const Wtxid& wtxid) const
{
    const auto& by_wtxid{m_orphans.get<ByWtxid>()};
    const auto it{by_wtxid.lower_bound(boost::make_tuple(wtxid))};
    return it != by_wtxid.end() && it->GetWtxid() == wtxid;
}

bool TxOrphanageImpl::HasAnnouncement(const Wtxid& wtxid, NodeId peer) const
{
    return m_orphans.get<ByWtxid>().count(boost::make_tuple(wtxid, peer)) > 0;
}

bool TxOrphanageImpl::IsOnlyAnnouncement(WtxidIter it) const
{
    const auto& by_wtxid{m_orphans.get<ByWtxid>()};
    if (it != by_wtxid.begin() && std::prev(it)->GetWtxid() == it->GetWtxid()) return false;
    const auto next{std::next(it)};
    return next == by_wtxid.end() || next->GetWtxid() != it->GetWtxid();
}

// Removes one announcement and what is derived from it, without trimming; the other erasing
// methods here go through it. The iterator is invalid afterwards, so callers fetch the next one
// first.
void TxOrphanageImpl::EraseAnnouncement(WtxidIter it)
{
    const auto stats{m_peer_orphanage_info.find(it->m_announcer)};
    Assert(stats != m_peer_orphanage_info.end());
    stats->second.m_usage -= it->m_weight;
    stats->second.m_latency_score -= it->GetLatencyScore();
    stats->second.m_announcements -= 1;
    if (stats->second.m_announcements == 0) m_peer_orphanage_info.erase(stats);

    // Tested while the announcement is still in the container: the orphan's distinct totals and
    // outpoint links go only with its last announcement.
    const Wtxid& wtxid{it->GetWtxid()};
    if (IsOnlyAnnouncement(it)) {
        m_unique_orphans -= 1;
        m_unique_rounded_input_scores -= it->GetInputScore();
        m_unique_orphan_usage -= it->m_weight;
        for (const CTxIn& input : it->m_tx->vin) {
            const auto spenders{m_outpoint_to_orphan_wtxids.find(input.prevout)};
            // A transaction naming the same outpoint in two inputs has a single map entry for it,
            // which the first of them may already have removed.
            if (spenders == m_outpoint_to_orphan_wtxids.end()) continue;
            spenders->second.erase(wtxid);
            if (spenders->second.empty()) m_outpoint_to_orphan_wtxids.erase(spenders);
        }
    }
    // At most one announcement of an orphan carries the flag, so the queue record goes with it,
    // even if other peers still announce the orphan. AddChildrenToWorkSet can then queue it again.
    if (it->m_in_workset) m_reconsiderable_wtxids.erase(wtxid);
    m_orphans.get<ByWtxid>().erase(it);
}

// Leaves trimming to the caller, so that EraseForBlock can erase many orphans and trim once. The
// wtxid is still read after the last announcement is erased, so the reference must not point into
// a transaction kept alive by the pool alone.
bool TxOrphanageImpl::EraseTxInternal(const Wtxid& wtxid)
{
    auto& by_wtxid{m_orphans.get<ByWtxid>()};
    auto it{by_wtxid.lower_bound(boost::make_tuple(wtxid))};
    if (it == by_wtxid.end() || it->GetWtxid() != wtxid) return false;
    // Copied: the announcements holding the transaction are about to go.
    const Txid txid{it->m_tx->GetHash()};
    uint32_t erased{0};
    while (it != by_wtxid.end() && it->GetWtxid() == wtxid) {
        const auto next{std::next(it)};
        EraseAnnouncement(it);
        ++erased;
        it = next;
    }
    LogDebug(KXLog::TXPACKAGES, "removed orphan tx %s (wtxid=%s) (%u announcements)\n", txid.ToString(), wtxid.ToString(), erased);
    return true;
}

bool TxOrphanageImpl::EraseTx(const Wtxid& wtxid)
{
    const bool erased{EraseTxInternal(wtxid)};
    // Fewer peers mean a lower weight limit. With a reserve of 100 and peers holding distinct
    // orphans of 120, 125 and 5, the total of 250 is within 300; once the third peer's orphan is
    // gone, 245 exceeds 200 and more must go.
    LimitOrphans();
    return erased;
}

void TxOrphanageImpl::EraseForPeer(NodeId peer)
{
    auto& by_peer{m_orphans.get<ByPeer>()};
    auto it{by_peer.lower_bound(boost::make_tuple(peer))};
    if (it == by_peer.end() || it->m_announcer != peer) return;
    uint32_t erased{0};
    while (it != by_peer.end() && it->m_announcer == peer) {
        const auto next{std::next(it)};
        EraseAnnouncement(it);
        ++erased;
        it = next;
    }
    LogDebug(KXLog::TXPACKAGES, "Erased %d orphan transaction(s) from peer=%d\n", erased, peer);
    // One peer fewer lowers the global weight limit, so other peers' announcements may go too.
    LimitOrphans();
}

// An orphan included in the block has its own inputs spent there, and a conflicting one shares at
// least one of them, so looking up the block's spent outpoints finds both, whatever the witness.
void TxOrphanageImpl::EraseForBlock(const CBlock& block)
{
    if (m_orphans.empty()) return;
    std::vector<Wtxid> to_erase;
    for (const CTransactionRef& tx : block.vtx) {
        for (const CTxIn& input : tx->vin) {
            const auto spenders{m_outpoint_to_orphan_wtxids.find(input.prevout)};
            // Copied out, because erasing changes these sets and the map. An orphan sharing
            // several inputs with the block is collected several times, hence the sort and unique
            // below.
            if (spenders != m_outpoint_to_orphan_wtxids.end()) to_erase.insert(to_erase.end(), spenders->second.begin(), spenders->second.end());
        }
    }
    std::sort(to_erase.begin(), to_erase.end(), WtxidByteOrder{});
    to_erase.erase(std::unique(to_erase.begin(), to_erase.end()), to_erase.end());
    uint32_t erased{0};
    for (const Wtxid& wtxid : to_erase) {
        if (EraseTxInternal(wtxid)) ++erased;
    }
    if (erased != 0) LogDebug(KXLog::TXPACKAGES, "Erased %d orphan transaction(s) included or conflicted by block\n", erased);
    LimitOrphans();
}

// Goes by the outputs the parent really has: with two outputs, an orphan spending index 5 is not
// queued. Each child is given to one announcer drawn at random, so it is queued for a single
// validation, and the chosen pairs are returned.
std::vector<std::pair<Wtxid, NodeId>> TxOrphanageImpl::AddChildrenToWorkSet(const CTransaction& parent, FastRandomContext& rng)
{
    std::vector<std::pair<Wtxid, NodeId>> chosen;
    auto& by_wtxid{m_orphans.get<ByWtxid>()};
    const Txid& parent_txid{parent.GetHash()};
    for (uint32_t i = 0; i < parent.vout.size(); ++i) {
        const auto spenders{m_outpoint_to_orphan_wtxids.find(COutPoint{parent_txid, i})};
        if (spenders == m_outpoint_to_orphan_wtxids.end()) continue;
        for (const Wtxid& wtxid : spenders->second) {
            // Also how a child spending several outputs of the parent is queued once.
            const auto queued{m_reconsiderable_wtxids.lower_bound(wtxid)};
            if (queued != m_reconsiderable_wtxids.end() && *queued == wtxid) continue;
            // One search: the orphan's announcements are adjacent, and there are few of them.
            const auto first{by_wtxid.lower_bound(boost::make_tuple(wtxid))};
            uint64_t count{0};
            for (auto it = first; it != by_wtxid.end() && it->GetWtxid() == wtxid; ++it) ++count;
            if (count == 0) continue;
            // Below(1) draws nothing, so a child with one announcer costs no randomness.
            const auto it{std::next(first, static_cast<std::ptrdiff_t>(rng.Below(count)))};
            by_wtxid.modify(it, [](OrphanAnnouncement& announcement) { announcement.m_in_workset = true; });
            chosen.emplace_back(wtxid, it->m_announcer);
            m_reconsiderable_wtxids.emplace_hint(queued, wtxid);
            LogDebug(KXLog::TXPACKAGES, "added %s (wtxid=%s) to peer %d workset\n", it->m_tx->GetHash().ToString(), wtxid.ToString(), it->m_announcer);
        }
    }
    return chosen;
}

// Hands out the oldest queued orphan of the peer. Only the flag is cleared and the announcement
// stays stored, so an orphan still lacking inputs remains in the pool and can be queued again when
// another parent is accepted.
CTransactionRef TxOrphanageImpl::TakeFromWorkSet(NodeId peer)
{
    auto& by_peer{m_orphans.get<ByPeer>()};
    // Flagged entries sort after the unflagged ones of the same peer, so searching from true and
    // sequence 0 finds the first flagged one or runs past the peer.
    const auto it{by_peer.lower_bound(boost::make_tuple(peer, true, uint64_t{0}))};
    if (it == by_peer.end() || it->m_announcer != peer) return nullptr;
    by_peer.modify(it, [](OrphanAnnouncement& announcement) { announcement.m_in_workset = false; });
    m_reconsiderable_wtxids.erase(it->GetWtxid());
    return it->m_tx;
}

bool TxOrphanageImpl::WorkSetNonEmpty(NodeId peer) const
{
    const auto& by_peer{m_orphans.get<ByPeer>()};
    const auto it{by_peer.lower_bound(boost::make_tuple(peer, true, uint64_t{0}))};
    return it != by_peer.end() && it->m_announcer == peer;
}

std::vector<CTransactionRef> TxOrphanageImpl::ChildrenFromPeer(const CTransactionRef& parent, NodeId peer) const
{
    std::vector<CTransactionRef> children;
    const auto& by_peer{m_orphans.get<ByPeer>()};
    const auto first{by_peer.lower_bound(boost::make_tuple(peer))};
    const auto last{by_peer.upper_bound(boost::make_tuple(peer))};
    const Txid& parent_txid{parent->GetHash()};
    // Backwards through the peer's range: work-set entries first, then the rest, newest first in
    // each. Find1P1CPackage takes the first usable child, so this order decides which one is
    // tried.
    for (auto it = std::make_reverse_iterator(last); it != std::make_reverse_iterator(first); ++it) {
        const auto& inputs{it->m_tx->vin};
        if (std::any_of(inputs.begin(), inputs.end(), [&](const CTxIn& input) { return input.prevout.hash == parent_txid; })) {
            children.push_back(it->m_tx);
        }
    }
    return children;
}

std::vector<OrphanListEntry> TxOrphanageImpl::GetOrphanTransactions() const
{
    std::vector<OrphanListEntry> result;
    result.reserve(m_unique_orphans);
    const auto& by_wtxid{m_orphans.get<ByWtxid>()};
    std::set<NodeId> announcers;
    for (auto it = by_wtxid.begin(); it != by_wtxid.end(); ++it) {
        announcers.insert(it->m_announcer);
        const auto next{std::next(it)};
        if (next == by_wtxid.end() || next->GetWtxid() != it->GetWtxid()) {
            result.push_back(OrphanListEntry{it->m_tx, std::move(announcers)});
            announcers.clear();
        }
    }
    return result;
}

int64_t TxOrphanageImpl::UsageByPeer(NodeId peer) const
{
    const auto it{m_peer_orphanage_info.find(peer)};
    return it == m_peer_orphanage_info.end() ? 0 : it->second.m_usage;
}

uint32_t TxOrphanageImpl::AnnouncementsByPeer(NodeId peer) const
{
    const auto it{m_peer_orphanage_info.find(peer)};
    return it == m_peer_orphanage_info.end() ? 0 : it->second.m_announcements;
}

uint32_t TxOrphanageImpl::LatencyScoreByPeer(NodeId peer) const
{
    const auto it{m_peer_orphanage_info.find(peer)};
    return it == m_peer_orphanage_info.end() ? 0 : it->second.m_latency_score;
}

// Inputs count once for each distinct orphan, announcements count singly. An orphan with an input
// score of 2 and three announcers adds 2 + 3 = 5 here, while each announcer is charged the
// orphan's latency score in full.
uint32_t TxOrphanageImpl::CurrentLatencyScore() const
{
    return m_unique_rounded_input_scores + static_cast<uint32_t>(m_orphans.size());
}

// Shares the limit among the peers holding orphans, rounded down: 3000 over 7 peers gives 428
// each. With no such peer the divisor is raised to 1.
uint32_t TxOrphanageImpl::PeerLatencyScoreLimit() const
{
    // At least 1: with more peers than the latency limit a zero allowance would make every trim
    // score a division by zero.
    return std::max<uint32_t>(1, m_global_latency_score_limit / std::max<uint32_t>(1, PeersWithAnnouncements()));
}

int64_t TxOrphanageImpl::GlobalUsageLimit() const
{
    return m_peer_usage_reserve * std::max<int64_t>(1, PeersWithAnnouncements());
}

// A pool exactly at a limit is left alone. Weight counts distinct orphans, so dropping one of
// several announcements of an orphan lowers the latency score but not the weight.
bool TxOrphanageImpl::NeedsTrim() const
{
    return CurrentLatencyScore() > m_global_latency_score_limit || m_unique_orphan_usage > GlobalUsageLimit();
}

// The worse of the two ratios stands for the peer. With latency 50 of 100 and weight 300 of 200
// the score is 300/200, and weight decides.
TrimScore TxOrphanageImpl::PeerTrimScore(const PeerOrphanStats& stats, uint32_t max_peer_latency_score, int64_t max_peer_memory) const
{
    // Capped before the cast, as an allowance beyond the signed 32-bit range would turn negative.
    const TrimScore latency{stats.m_latency_score, static_cast<int32_t>(std::min<uint32_t>(max_peer_latency_score, std::numeric_limits<int32_t>::max()))};
    const TrimScore memory{stats.m_usage, static_cast<int32_t>(max_peer_memory)};
    return memory > latency ? memory : latency;
}

namespace {
// A score stays valid while its peer waits in the heap: erasing an announcement changes only the
// statistics of its own announcer, and the allowances are fixed for the pass.
struct RankedPeer {
    NodeId peer;
    TrimScore score;
};

/** The heap's order: by score, then the higher NodeId ranks higher. */
bool RanksBelow(const RankedPeer& a, const RankedPeer& b)
{
    const auto order{a.score <=> b.score};
    if (order != 0) return order < 0;
    return a.peer < b.peer;
}
} // namespace

// Takes from the highest-ranked peer until the pool fits, not until each peer is within its
// allowance. With a reserve of 100, two peers at 250 and 30 in orphans of their own exceed 200;
// dropping two of weight 60 from the first leaves 160 in all, and that peer keeps 130. An emptied
// pool needs no trimming, so the loop ends.
void TxOrphanageImpl::LimitOrphans()
{
    if (!NeedsTrim()) return;
    const uint32_t unique_before{m_unique_orphans};
    // Fixed for the whole pass, even as peers lose their last announcement.
    const uint32_t max_peer_latency_score{PeerLatencyScoreLimit()};
    const int64_t max_peer_memory{m_peer_usage_reserve};

    std::vector<RankedPeer> ranking;
    ranking.reserve(m_peer_orphanage_info.size());
    const auto rank_peers{[&](bool only_above_allowance) {
        for (const auto& [peer, stats] : m_peer_orphanage_info) {
            const TrimScore score{PeerTrimScore(stats, max_peer_latency_score, max_peer_memory)};
            if (!only_above_allowance || score.IsAboveOne()) ranking.push_back({peer, score});
        }
        std::make_heap(ranking.begin(), ranking.end(), RanksBelow);
    }};
    // Peers within both allowances are spared at first. The peers' own figures add up to at least
    // the pool's, because shared orphans count for each announcer, so a pool above its limit
    // normally means some peer is above its share.
    rank_peers(/*only_above_allowance=*/true);

    auto& by_peer{m_orphans.get<ByPeer>()};
    uint32_t total_removed{0};
    while (true) {
        // Some peer is above its allowance whenever trimming is needed, unless the latency
        // allowance was raised to 1 because more peers hold orphans than the limit: then every
        // peer can sit exactly at its allowance, and all of them are ranked.
        if (ranking.empty()) rank_peers(/*only_above_allowance=*/false);
        std::pop_heap(ranking.begin(), ranking.end(), RanksBelow);
        const NodeId peer{ranking.back().peer};
        ranking.pop_back();
        // The level to trim down to. With peers at 3.0 and 2.0 the first is cut until it is no
        // longer above 2.0; a peer alone in the heap is cut no further than 1.
        const TrimScore next_best{ranking.empty() ? TrimScore{1, 1} : ranking.front().score};

        uint32_t removed_here{0};
        const uint32_t before{AnnouncementsByPeer(peer)};
        // Outside the work set first, then work-set entries; oldest first in each.
        auto it{by_peer.lower_bound(boost::make_tuple(peer))};
        while (NeedsTrim() && it != by_peer.end() && it->m_announcer == peer) {
            const auto next{std::next(it)};
            // At least one announcement goes before the level is tested, so each round makes
            // progress even when peers are tied.
            EraseAnnouncement(it);
            ++total_removed;
            ++removed_here;
            const auto stats{m_peer_orphanage_info.find(peer)};
            if (stats == m_peer_orphanage_info.end()) break;
            // Down to the next peer's level only; then that peer is considered.
            if (!(PeerTrimScore(stats->second, max_peer_latency_score, max_peer_memory) > next_best)) break;
            it = next;
        }
        LogDebug(KXLog::TXPACKAGES, "peer=%d orphanage overflow, removed %u of %u announcements\n", peer, removed_here, before);

        if (!NeedsTrim()) {
            LogDebug(KXLog::TXPACKAGES, "orphanage overflow, removed %u tx (%u announcements)\n", unique_before - m_unique_orphans, total_removed);
            return;
        }
        if (const auto stats{m_peer_orphanage_info.find(peer)}; stats != m_peer_orphanage_info.end()) {
            ranking.push_back({peer, PeerTrimScore(stats->second, max_peer_latency_score, max_peer_memory)});
            std::push_heap(ranking.begin(), ranking.end(), RanksBelow);
        }
    }
}

// Rebuilds the totals, the outpoint keys and the work-set record from the announcements alone and
// compares them with the maintained ones.
void TxOrphanageImpl::SanityCheck() const
{
    // The wtxid index is sorted, so distinct orphans are found by comparing neighbours; the
    // per-announcement work stays light because tests run this after every call.
    std::vector<Wtxid> unique_wtxids;
    unique_wtxids.reserve(m_unique_orphans);
    int64_t calculated_dedup_usage{0};
    uint64_t calculated_total_latency_score{0};
    std::unordered_set<COutPoint, SaltedOutpointHasher> all_outpoints;
    all_outpoints.reserve(m_outpoint_to_orphan_wtxids.size());
    std::unordered_map<NodeId, PeerOrphanStats> reconstructed_peer_info;
    WtxidSet reconstructed_reconsiderable_wtxids;
    for (const OrphanAnnouncement& announcement : m_orphans.get<ByWtxid>()) {
        if (unique_wtxids.empty() || unique_wtxids.back() != announcement.GetWtxid()) {
            unique_wtxids.push_back(announcement.GetWtxid());
            calculated_dedup_usage += announcement.m_weight;
            calculated_total_latency_score += announcement.GetInputScore();
            for (const CTxIn& input : announcement.m_tx->vin) all_outpoints.insert(input.prevout);
        }
        PeerOrphanStats& stats{reconstructed_peer_info[announcement.m_announcer]};
        stats.m_usage += announcement.m_weight;
        stats.m_announcements += 1;
        stats.m_latency_score += announcement.GetLatencyScore();
        if (announcement.m_in_workset) {
            const bool added{reconstructed_reconsiderable_wtxids.insert(announcement.GetWtxid()).second};
            // Fails if two announcements of one orphan are flagged, as the orphan could then be
            // handed out twice.
            Assert(added);
        }
    }
    const auto is_unique_wtxid{[&](const Wtxid& wtxid) { return std::binary_search(unique_wtxids.begin(), unique_wtxids.end(), wtxid, WtxidByteOrder{}); }};
    Assert(reconstructed_peer_info.size() == m_peer_orphanage_info.size());
    Assert(reconstructed_peer_info == m_peer_orphanage_info);
    Assert(m_reconsiderable_wtxids == reconstructed_reconsiderable_wtxids);
    Assert(all_outpoints.size() == m_outpoint_to_orphan_wtxids.size());
    for (const auto& [outpoint, wtxids] : m_outpoint_to_orphan_wtxids) {
        Assert(all_outpoints.contains(outpoint));
        Assert(!wtxids.empty());
        for (const Wtxid& wtxid : wtxids) Assert(is_unique_wtxid(wtxid));
    }
    Assert(m_orphans.size() >= m_unique_orphans);
    Assert(m_orphans.size() <= m_peer_orphanage_info.size() * m_unique_orphans);
    Assert(unique_wtxids.size() == m_unique_orphans);
    Assert(calculated_dedup_usage == m_unique_orphan_usage);
    int64_t summed_peer_usage{0};
    uint64_t summed_peer_latency_score{0};
    for (const auto& [peer, stats] : m_peer_orphanage_info) {
        summed_peer_usage += stats.m_usage;
        summed_peer_latency_score += stats.m_latency_score;
    }
    // A shared orphan counts once in the distinct total but once for each announcer here: weight
    // 40 from two peers gives 80 against 40.
    Assert(summed_peer_usage >= m_unique_orphan_usage);
    Assert(calculated_total_latency_score == m_unique_rounded_input_scores);
    Assert(summed_peer_latency_score >= m_unique_rounded_input_scores + m_orphans.size());
    // Holds between public calls, since those that add or erase announcements trim before they
    // return.
    Assert(!NeedsTrim());
}

} // namespace node
