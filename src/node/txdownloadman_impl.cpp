// The transaction download manager: the facade's forwarding, then the implementation in the order
// of a transaction's road (announcement, request, arrival, acceptance or rejection, chain events).
#include <node/txdownloadman_impl.h>

#include <consensus/validation.h>
#include <logging.h>
#include <policy/packages.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/time.h>

#include <algorithm>
#include <cassert>
#include <span>

namespace node {

TxDownloadManager::TxDownloadManager(const TxDownloadOptions& options) : m_impl{std::make_unique<TxDownloadManagerImpl>(options)} {}
TxDownloadManager::~TxDownloadManager() = default;

void TxDownloadManager::ActiveTipChange() { m_impl->ActiveTipChange(); }
void TxDownloadManager::BlockConnected(const std::shared_ptr<const CBlock>& pblock) { m_impl->BlockConnected(pblock); }
void TxDownloadManager::BlockDisconnected() { m_impl->BlockDisconnected(); }
void TxDownloadManager::ConnectedPeer(NodeId nodeid, const TxDownloadConnectionInfo& info) { m_impl->ConnectedPeer(nodeid, info); }
void TxDownloadManager::DisconnectedPeer(NodeId nodeid) { m_impl->DisconnectedPeer(nodeid); }
bool TxDownloadManager::AddTxAnnouncement(NodeId peer, const GenTxid& gtxid, std::chrono::microseconds now) { return m_impl->AddTxAnnouncement(peer, gtxid, now); }
std::vector<GenTxid> TxDownloadManager::GetRequestsToSend(NodeId nodeid, std::chrono::microseconds current_time) { return m_impl->GetRequestsToSend(nodeid, current_time); }
void TxDownloadManager::ReceivedNotFound(NodeId nodeid, const std::vector<GenTxid>& gtxids) { m_impl->ReceivedNotFound(nodeid, gtxids); }
std::pair<bool, std::optional<PackageToValidate>> TxDownloadManager::ReceivedTx(NodeId nodeid, const CTransactionRef& ptx) { return m_impl->ReceivedTx(nodeid, ptx); }
void TxDownloadManager::MempoolAcceptedTx(const CTransactionRef& tx) { m_impl->MempoolAcceptedTx(tx); }
RejectedTxTodo TxDownloadManager::MempoolRejectedTx(const CTransactionRef& ptx, const TxValidationState& state, NodeId nodeid, bool first_time_failure)
{
    return m_impl->MempoolRejectedTx(ptx, state, nodeid, first_time_failure);
}
void TxDownloadManager::MempoolRejectedPackage(const std::vector<CTransactionRef>& package) { m_impl->MempoolRejectedPackage(package); }
bool TxDownloadManager::HaveMoreWork(NodeId nodeid) const { return m_impl->HaveMoreWork(nodeid); }
CTransactionRef TxDownloadManager::GetTxToReconsider(NodeId nodeid) { return m_impl->GetTxToReconsider(nodeid); }
std::vector<OrphanListEntry> TxDownloadManager::GetOrphanTransactions() const { return m_impl->GetOrphanTransactions(); }
void TxDownloadManager::CheckIsEmpty(NodeId nodeid) const { m_impl->CheckIsEmpty(nodeid); }
void TxDownloadManager::CheckIsEmpty() const { m_impl->CheckIsEmpty(); }

std::string PackageToValidate::ToString() const
{
    return tinyformat::FormatToString("parent %s (wtxid=%s, sender=%d) + child %s (wtxid=%s, sender=%d)",
                     m_txns.front()->GetHash().ToString(), m_txns.front()->GetWitnessHash().ToString(), m_senders.front(),
                     m_txns.back()->GetHash().ToString(), m_txns.back()->GetWitnessHash().ToString(), m_senders.back());
}

namespace {

// The span borrows the 32 bytes of the hash and copies nothing, so it must be used while the hash
// lives. A temporary such as the result of GetPackageHash lasts to the end of the full expression,
// which covers a lookup or an insert written in one statement.
std::span<const unsigned char> FilterKey(const uint256& hash) { return {hash.begin(), uint256::size()}; }
template <typename Id>
std::span<const unsigned char> FilterKey(const Id& id) { return FilterKey(id.ToUint256()); }

/** A filter not yet created holds nothing; a lookup does not create it. */
bool Holds(const std::unique_ptr<RollingBloomFilter>& filter, std::span<const unsigned char> key) { return filter && filter->Contains(key); }

const char* TagText(const GenTxid& gtxid) { return gtxid.IsWtxid() ? "wtx" : "tx"; }

} // namespace

// Several inputs may spend outputs of one parent, so the txids are sorted to bring equal ones
// together and then deduplicated. Inputs spending A:0, B:1 and A:3 give the two entries A and B.
// The result follows the sort order, not the input order.
std::vector<Txid> GetUniqueParents(const CTransaction& tx)
{
    std::vector<Txid> parents;
    parents.reserve(tx.vin.size());
    for (const CTxIn& input : tx.vin) parents.push_back(input.prevout.hash);
    std::sort(parents.begin(), parents.end());
    parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
    return parents;
}

// For inserting only: a call creates the filter and sets the flag, so a lookup made through it
// would cost memory and a needless reset at the next tip change. The filter remembers at least the
// latest 120,000 entries and matches by chance about once in a million lookups.
RollingBloomFilter& TxDownloadManagerImpl::RecentRejectsFilter()
{
    if (!m_recent_rejects) m_recent_rejects = std::make_unique<RollingBloomFilter>(120'000, 0.000'001);
    m_recent_rejects_inserted = true;
    return *m_recent_rejects;
}

RollingBloomFilter& TxDownloadManagerImpl::RecentRejectsReconsiderableFilter()
{
    if (!m_recent_rejects_reconsiderable) m_recent_rejects_reconsiderable = std::make_unique<RollingBloomFilter>(120'000, 0.000'001);
    m_recent_rejects_reconsiderable_inserted = true;
    return *m_recent_rejects_reconsiderable;
}

RollingBloomFilter& TxDownloadManagerImpl::RecentConfirmedTransactionsFilter()
{
    if (!m_recent_confirmed_transactions) m_recent_confirmed_transactions = std::make_unique<RollingBloomFilter>(48'000, 0.000'001);
    m_recent_confirmed_transactions_inserted = true;
    return *m_recent_confirmed_transactions;
}

void TxDownloadManagerImpl::ResetIfInserted(const std::unique_ptr<RollingBloomFilter>& filter, bool& inserted)
{
    // Each reset clears about a megabyte: a syncing node changes tip on every block, mostly with
    // nothing rejected since the last one.
    if (!inserted) return;
    filter->Reset();
    inserted = false;
}

// A new tip can make a rejected transaction acceptable, for instance once a time lock has matured,
// so both reject filters start again. The confirmed filter stays, as its entries remain true while
// the chain only grows.
void TxDownloadManagerImpl::ActiveTipChange()
{
    ResetIfInserted(m_recent_rejects, m_recent_rejects_inserted);
    ResetIfInserted(m_recent_rejects_reconsiderable, m_recent_rejects_reconsiderable_inserted);
}

void TxDownloadManagerImpl::BlockConnected(const std::shared_ptr<const CBlock>& pblock)
{
    m_orphanage->EraseForBlock(*pblock);
    for (const CTransactionRef& ptx : pblock->vtx) {
        RecentConfirmedTransactionsFilter().Insert(FilterKey(ptx->GetHash()));
        if (ptx->HasWitness()) RecentConfirmedTransactionsFilter().Insert(FilterKey(ptx->GetWitnessHash()));
        m_txrequest.ForgetTxHash(ptx->GetHash().ToUint256());
        m_txrequest.ForgetTxHash(ptx->GetWitnessHash().ToUint256());
    }
}

void TxDownloadManagerImpl::BlockDisconnected()
{
    // Transactions of the disconnected block are unconfirmed again, and a leftover entry would
    // make AlreadyHaveTx report them as had. A rolling filter cannot remove single entries, so all
    // of them go.
    ResetIfInserted(m_recent_confirmed_transactions, m_recent_confirmed_transactions_inserted);
}

void TxDownloadManagerImpl::ConnectedPeer(NodeId nodeid, const TxDownloadConnectionInfo& info)
{
    // A second call for a registered peer keeps the first connection info and does not count the
    // peer again, so m_num_wtxid_peers stays equal to the number of stored peers with wtxid relay.
    const auto [it, inserted]{m_peer_info.try_emplace(nodeid, info)};
    if (inserted && info.m_wtxid_relay) ++m_num_wtxid_peers;
}

void TxDownloadManagerImpl::DisconnectedPeer(NodeId nodeid)
{
    m_orphanage->EraseForPeer(nodeid);
    m_txrequest.DisconnectedPeer(nodeid);
    if (const auto it{m_peer_info.find(nodeid)}; it != m_peer_info.end()) {
        if (it->second.m_connection_info.m_wtxid_relay) --m_num_wtxid_peers;
        m_peer_info.erase(it);
    }
}

// include_reconsiderable decides whether a transaction that failed alone but may enter with a
// child counts as already had. A fresh announcement passes true and is refused; the orphan-parent
// and request paths pass false, so that such a parent can still be downloaded and paired. The
// filters can match by chance, so true may come back for a transaction never seen.
bool TxDownloadManagerImpl::AlreadyHaveTx(const GenTxid& gtxid, bool include_reconsiderable)
{
    const uint256& hash{gtxid.ToUint256()};
    // The orphan pool is keyed by wtxid only: a txid finds just an orphan without witness data.
    if (m_orphanage->ContainsTx(Wtxid::FromUint256(hash))) return true;
    if (include_reconsiderable && Holds(m_recent_rejects_reconsiderable, FilterKey(hash))) return true;
    if (Holds(m_recent_confirmed_transactions, FilterKey(hash))) return true;
    if (Holds(m_recent_rejects, FilterKey(hash))) return true;
    return std::visit([&](const auto& id) { return m_opts.m_mempool.exists(id); }, static_cast<const GenTxid::variant&>(gtxid));
}

// The delays add up. A non-preferred peer with 100 requests in flight and no relay permission,
// announcing by txid while some wtxid-relay peer is connected, waits 2 + 2 + 2 = 6 seconds; a
// preferred peer below that load announcing by wtxid waits none.
std::chrono::microseconds TxDownloadManagerImpl::AnnouncementDelay(const PeerInfo& info, NodeId nodeid, bool by_txid) const
{
    std::chrono::microseconds delay{0};
    if (!info.m_connection_info.m_preferred) delay += NONPREF_PEER_TX_DELAY;
    if (by_txid && m_num_wtxid_peers > 0) delay += TXID_RELAY_DELAY;
    if (!info.m_connection_info.m_relay_permissions && m_txrequest.CountInFlight(nodeid) >= static_cast<size_t>(MAX_PEER_TX_REQUEST_IN_FLIGHT)) {
        delay += OVERLOADED_PEER_TX_DELAY;
    }
    return delay;
}

// Returns true when the parents were registered with the tracker; the caller must then record the
// peer as an announcer in the orphan pool. An unknown peer, or one that already announces the
// orphan, is turned down. An empty parent list registers nothing and still gives true, so
// AddTxAnnouncement tests for it beforehand.
bool TxDownloadManagerImpl::MaybeAddOrphanResolutionCandidate(const std::vector<Txid>& unique_parents, const Wtxid& wtxid, NodeId nodeid, std::chrono::microseconds now)
{
    const auto it{m_peer_info.find(nodeid)};
    if (it == m_peer_info.end()) return false;
    if (m_orphanage->HasAnnouncement(wtxid, nodeid)) return false;
    const PeerInfo& info{it->second};
    // The parents count against the limit together, so either all are requested or none. With 4998
    // tracked announcements two parents still fit, 4998 + 2 = 5000; with 4999 the peer is refused.
    if (!info.m_connection_info.m_relay_permissions &&
        m_txrequest.Count(nodeid) + unique_parents.size() > static_cast<size_t>(MAX_PEER_TX_ANNOUNCEMENTS)) {
        return false;
    }
    // Parents are always requested by txid.
    const std::chrono::microseconds delay{AnnouncementDelay(info, nodeid, /*by_txid=*/true)};
    for (const Txid& parent : unique_parents) {
        m_txrequest.ReceivedInv(nodeid, parent, info.m_connection_info.m_preferred, now + delay);
    }
    LogDebug(KXLog::TXPACKAGES, "added peer=%d as a candidate for resolving orphan %s\n", nodeid, wtxid.ToString());
    return true;
}

bool TxDownloadManagerImpl::AddTxAnnouncement(NodeId peer, const GenTxid& gtxid, std::chrono::microseconds now)
{
    if (gtxid.IsWtxid()) {
        const Wtxid& wtxid{std::get<Wtxid>(gtxid)};
        if (const CTransactionRef orphan{m_orphanage->FindTx(wtxid)}) {
            std::vector<Txid> parents{GetUniqueParents(*orphan)};
            std::erase_if(parents, [&](const Txid& parent) { return AlreadyHaveTx(parent, false); });
            if (!parents.empty() && MaybeAddOrphanResolutionCandidate(parents, wtxid, peer, now)) {
                m_orphanage->AddAnnouncer(orphan->GetWitnessHash(), peer);
            }
            // True even when the peer was not taken as a candidate, since the orphan was found in
            // the pool and needs no download of its own.
            return true;
        }
    }
    if (AlreadyHaveTx(gtxid, true)) return true;

    const auto it{m_peer_info.find(peer)};
    if (it == m_peer_info.end()) return false;
    const PeerInfo& info{it->second};
    if (!info.m_connection_info.m_relay_permissions && m_txrequest.Count(peer) >= static_cast<size_t>(MAX_PEER_TX_ANNOUNCEMENTS)) return false;
    const std::chrono::microseconds delay{AnnouncementDelay(info, peer, !gtxid.IsWtxid())};
    m_txrequest.ReceivedInv(peer, gtxid, info.m_connection_info.m_preferred, now + delay);
    return false;
}

std::vector<GenTxid> TxDownloadManagerImpl::GetRequestsToSend(NodeId nodeid, std::chrono::microseconds current_time)
{
    std::vector<std::pair<NodeId, GenTxid>> expired;
    const std::vector<GenTxid> requestable{m_txrequest.GetRequestable(nodeid, current_time, &expired)};
    for (const auto& [expired_peer, gtxid] : expired) {
        LogDebug(KXLog::NET, "timeout of inflight %s %s from peer=%d\n", TagText(gtxid), gtxid.ToUint256().ToString(), expired_peer);
    }
    std::vector<GenTxid> requests;
    for (const GenTxid& gtxid : requestable) {
        // Checked again because the transaction may have arrived from elsewhere between
        // announcement and request. Passing false lets a reconsiderable parent of an orphan
        // through, although AddTxAnnouncement would refuse the same hash as a fresh announcement.
        if (AlreadyHaveTx(gtxid, false)) {
            m_txrequest.ForgetTxHash(gtxid.ToUint256());
            continue;
        }
        LogDebug(KXLog::NET, "Requesting %s %s peer=%d\n", TagText(gtxid), gtxid.ToUint256().ToString(), nodeid);
        requests.push_back(gtxid);
        // Marks the hash as in flight, so that it is not requested again on the next call.
        // Unanswered after 60 seconds, the request counts as expired and is logged above by a
        // later call.
        m_txrequest.RequestedTx(nodeid, gtxid.ToUint256(), current_time + GETDATA_TX_INTERVAL);
    }
    return requests;
}

void TxDownloadManagerImpl::ReceivedNotFound(NodeId nodeid, const std::vector<GenTxid>& gtxids)
{
    for (const GenTxid& gtxid : gtxids) m_txrequest.ReceivedResponse(nodeid, gtxid.ToUint256());
}

// Looks only at children that this peer announced, which is why both senders in the package are
// the same peer. ChildrenFromPeer sets the order and the first child not excluded is taken; with
// none left there is no package.
std::optional<PackageToValidate> TxDownloadManagerImpl::Find1P1CPackage(const CTransactionRef& ptx, NodeId nodeid)
{
    for (const CTransactionRef& child : m_orphanage->ChildrenFromPeer(ptx, nodeid)) {
        // The reconsiderable filter holds package hashes next to wtxids; MempoolRejectedPackage
        // puts them there. So a pair that failed is not retried, while the same parent can still
        // be tried with another child.
        if (Holds(m_recent_rejects_reconsiderable, FilterKey(GetPackageHash({ptx, child})))) continue;
        if (Holds(m_recent_rejects, FilterKey(child->GetHash()))) continue;
        return PackageToValidate{ptx, child, nodeid, nodeid};
    }
    return std::nullopt;
}

std::pair<bool, std::optional<PackageToValidate>> TxDownloadManagerImpl::ReceivedTx(NodeId nodeid, const CTransactionRef& ptx)
{
    const Txid& txid{ptx->GetHash()};
    const Wtxid& wtxid{ptx->GetWitnessHash()};
    m_txrequest.ReceivedResponse(nodeid, txid.ToUint256());
    if (ptx->HasWitness()) m_txrequest.ReceivedResponse(nodeid, wtxid.ToUint256());

    // By wtxid only: a txid match could be a different witness of the same transaction.
    if (AlreadyHaveTx(wtxid, false)) return {false, std::nullopt};
    // Reached because the check above leaves this filter out. The transaction has already failed
    // alone, so it is offered again only together with a child.
    if (Holds(m_recent_rejects_reconsiderable, FilterKey(wtxid))) {
        LogDebug(KXLog::TXPACKAGES, "found tx %s (wtxid=%s) in reconsiderable rejects, looking for child in orphanage\n",
                 txid.ToString(), wtxid.ToString());
        return {false, Find1P1CPackage(ptx, nodeid)};
    }
    return {true, std::nullopt};
}

void TxDownloadManagerImpl::MempoolAcceptedTx(const CTransactionRef& tx)
{
    m_txrequest.ForgetTxHash(tx->GetHash().ToUint256());
    m_txrequest.ForgetTxHash(tx->GetWitnessHash().ToUint256());
    m_orphanage->AddChildrenToWorkSet(*tx, m_opts.m_rng);
    m_orphanage->EraseTx(tx->GetWitnessHash());
}

// Missing inputs make the transaction an orphan or, with hopeless parents, a reject, and that case
// returns from inside the switch. The other results decide what is remembered and then share the
// end, where a stored copy leaves the orphan pool. A reconsidered orphan that still lacks inputs
// therefore stays stored.
RejectedTxTodo TxDownloadManagerImpl::MempoolRejectedTx(const CTransactionRef& ptx, const TxValidationState& state, NodeId nodeid, bool first_time_failure)
{
    const CTransaction& tx{*ptx};
    const Txid& txid{tx.GetHash()};
    const Wtxid& wtxid{tx.GetWitnessHash()};
    bool add_extra_compact_tx{first_time_failure};
    std::optional<PackageToValidate> package_to_validate;

    switch (state.GetResult()) {
    case TxValidationResult::TX_INPUTS_MISSING: {
        // A reconsidered orphan or a package member: its parents were handled the first time.
        if (!first_time_failure) return {false, {}, std::nullopt};
        if (Holds(m_recent_rejects, FilterKey(wtxid))) return {true, {}, std::nullopt};

        std::vector<Txid> unique_parents{GetUniqueParents(tx)};
        bool rejected_parents{false};
        // One parent that may yet enter with a package is worth waiting for; two cannot both be
        // resolved by one-parent-one-child packages.
        bool reconsiderable_parent_seen{false};
        for (const Txid& parent : unique_parents) {
            // The default case below stores rejects by wtxid, but a parent is known here by txid
            // alone. Apart from a chance match, a hit means a parent without witness data, whose
            // two hashes are equal, or one whose txid was inserted because no witness could help.
            if (Holds(m_recent_rejects, FilterKey(parent))) {
                rejected_parents = true;
                break;
            }
            // The filter keeps its entry after the parent has entered the mempool with a package,
            // so the mempool is asked too; a parent found there is no obstacle.
            if (Holds(m_recent_rejects_reconsiderable, FilterKey(parent)) && !m_opts.m_mempool.exists(parent)) {
                if (reconsiderable_parent_seen) {
                    rejected_parents = true;
                    break;
                }
                reconsiderable_parent_seen = true;
            }
        }
        if (rejected_parents) {
            LogDebug(KXLog::MEMPOOL, "not keeping orphan with rejected parents %s (wtxid=%s)\n", txid.ToString(), wtxid.ToString());
            // No witness can make up for a rejected parent, so the txid is recorded along with the
            // wtxid. Orphans that spend this transaction are then turned away by the same loop.
            RecentRejectsFilter().Insert(FilterKey(txid));
            RecentRejectsFilter().Insert(FilterKey(wtxid));
            m_txrequest.ForgetTxHash(txid.ToUint256());
            m_txrequest.ForgetTxHash(wtxid.ToUint256());
            return {true, {}, std::nullopt};
        }

        std::erase_if(unique_parents, [&](const Txid& parent) { return AlreadyHaveTx(parent, false); });
        const auto now{std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch())};
        // Read before the loop below stores the orphan; afterwards the pool could already contain
        // it.
        add_extra_compact_tx = !m_orphanage->ContainsTx(wtxid);

        std::vector<NodeId> candidates{nodeid};
        // Asked before ForgetTxHash below, which drops the record of who announced the
        // transaction. Each such peer is a further source for the parents.
        m_txrequest.GetCandidatePeers(txid.ToUint256(), candidates);
        if (tx.HasWitness()) m_txrequest.GetCandidatePeers(wtxid.ToUint256(), candidates);
        for (const NodeId candidate : candidates) {
            // The parents are requested first, and the orphan is stored only for a peer that was
            // accepted. A peer listed twice is refused the second time through HasAnnouncement
            // while its first announcement is stored.
            if (MaybeAddOrphanResolutionCandidate(unique_parents, wtxid, candidate, now)) m_orphanage->AddTx(ptx, candidate);
        }
        m_txrequest.ForgetTxHash(txid.ToUint256());
        m_txrequest.ForgetTxHash(wtxid.ToUint256());
        return {add_extra_compact_tx, std::move(unique_parents), std::nullopt};
    }
    case TxValidationResult::TX_WITNESS_REMOVED:
        // Another witness of the same txid may be valid: remember nothing.
        add_extra_compact_tx = false;
        break;
    case TxValidationResult::TX_RECONSIDERABLE:
        // Kept apart from the plain rejects so that ReceivedTx can recognise the parent later and
        // look for a child. Only the wtxid is recorded, as another witness under the same txid may
        // fare differently.
        RecentRejectsReconsiderableFilter().Insert(FilterKey(wtxid));
        if (first_time_failure) {
            LogDebug(KXLog::TXPACKAGES, "tx %s (wtxid=%s) failed but reconsiderable, looking for child in orphanage\n",
                     txid.ToString(), wtxid.ToString());
            package_to_validate = Find1P1CPackage(ptx, nodeid);
        }
        m_txrequest.ForgetTxHash(wtxid.ToUint256());
        break;
    default:
        // By wtxid, since the fault may lie in the witness and another version of the same txid
        // could pass. Without witness data this covers the txid as well, the two being equal.
        RecentRejectsFilter().Insert(FilterKey(wtxid));
        m_txrequest.ForgetTxHash(wtxid.ToUint256());
        // Inputs that are not standard fail whatever the witness, so the txid is safe to reject.
        if (state.GetResult() == TxValidationResult::TX_NONSTANDARD_INPUTS && tx.HasWitness()) {
            RecentRejectsFilter().Insert(FilterKey(txid));
            m_txrequest.ForgetTxHash(txid.ToUint256());
        }
        break;
    }

    if (m_orphanage->EraseTx(wtxid)) {
        LogDebug(KXLog::TXPACKAGES, "   removed orphan tx %s (wtxid=%s)\n", txid.ToString(), wtxid.ToString());
    }
    return {add_extra_compact_tx, {}, std::move(package_to_validate)};
}

void TxDownloadManagerImpl::MempoolRejectedPackage(const std::vector<CTransactionRef>& package)
{
    // Only the combination is recorded: parent and child may each still succeed with another
    // partner.
    RecentRejectsReconsiderableFilter().Insert(FilterKey(GetPackageHash(package)));
}

void TxDownloadManagerImpl::CheckIsEmpty(NodeId nodeid) const
{
    // Expected to hold once DisconnectedPeer has run for the peer, as that clears both stores.
    assert(m_txrequest.Count(nodeid) == 0);
    assert(m_orphanage->UsageByPeer(nodeid) == 0);
}

void TxDownloadManagerImpl::CheckIsEmpty() const
{
    assert(m_orphanage->TotalOrphanUsage() == 0);
    assert(m_orphanage->CountUniqueOrphans() == 0);
    assert(m_txrequest.Size() == 0);
    assert(m_num_wtxid_peers == 0);
}

} // namespace node
