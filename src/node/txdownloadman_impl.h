// The transaction download manager's state and logic behind the facade of node/txdownloadman.h:
// the request tracker, the orphan pool and three lazily created rolling filters (recent rejects,
// reconsiderable rejects, recently confirmed). Same contract as the facade: no lock of its own.
#ifndef ZELTAR_NODE_TXDOWNLOADMAN_IMPL_H
#define ZELTAR_NODE_TXDOWNLOADMAN_IMPL_H

#include <common/bloom.h>
#include <net.h>
#include <node/txdownloadman.h>
#include <node/txorphanage.h>
#include <primitives/transaction.h>
#include <primitives/transaction_identifier.h>
#include <txrequest.h>
#include <uint256.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class CTxMemPool;
class TxValidationState;

namespace node {

struct PeerInfo {
    const TxDownloadConnectionInfo m_connection_info;

    explicit PeerInfo(const TxDownloadConnectionInfo& info) : m_connection_info{info} {}
};

class TxDownloadManagerImpl
{
public:
    TxDownloadOptions m_opts;
    std::unique_ptr<TxOrphanage> m_orphanage;
    TxRequestTracker m_txrequest;

    explicit TxDownloadManagerImpl(const TxDownloadOptions& options)
        : m_opts{options}, m_orphanage{CreateTxOrphanage()}, m_txrequest{options.m_deterministic_txrequest}
    {
    }

    void ActiveTipChange();
    void BlockConnected(const std::shared_ptr<const CBlock>& pblock);
    void BlockDisconnected();

    void ConnectedPeer(NodeId nodeid, const TxDownloadConnectionInfo& info);
    void DisconnectedPeer(NodeId nodeid);

    bool AddTxAnnouncement(NodeId peer, const GenTxid& gtxid, std::chrono::microseconds now);
    std::vector<GenTxid> GetRequestsToSend(NodeId nodeid, std::chrono::microseconds current_time);
    void ReceivedNotFound(NodeId nodeid, const std::vector<GenTxid>& gtxids);
    std::pair<bool, std::optional<PackageToValidate>> ReceivedTx(NodeId nodeid, const CTransactionRef& ptx);

    void MempoolAcceptedTx(const CTransactionRef& tx);
    RejectedTxTodo MempoolRejectedTx(const CTransactionRef& ptx, const TxValidationState& state, NodeId nodeid, bool first_time_failure);
    void MempoolRejectedPackage(const std::vector<CTransactionRef>& package);

    bool HaveMoreWork(NodeId nodeid) const { return m_orphanage->WorkSetNonEmpty(nodeid); }
    CTransactionRef GetTxToReconsider(NodeId nodeid) { return m_orphanage->TakeFromWorkSet(nodeid); }
    std::vector<OrphanListEntry> GetOrphanTransactions() const { return m_orphanage->GetOrphanTransactions(); }

    void CheckIsEmpty(NodeId nodeid) const;
    void CheckIsEmpty() const;

private:
    friend class TxDownloadManagerTestAccess;

    /** Tests in a fixed order, the orphan pool and the filters before the mempool's lock. */
    bool AlreadyHaveTx(const GenTxid& gtxid, bool include_reconsiderable);
    /** Requests the orphan's missing parents from the peer as if it had announced them. */
    bool MaybeAddOrphanResolutionCandidate(const std::vector<Txid>& unique_parents, const Wtxid& wtxid, NodeId nodeid, std::chrono::microseconds now);
    std::optional<PackageToValidate> Find1P1CPackage(const CTransactionRef& ptx, NodeId nodeid);
    /** Delay before the peer's announcement may be requested. */
    std::chrono::microseconds AnnouncementDelay(const PeerInfo& info, NodeId nodeid, bool by_txid) const;

    /** The filters to insert into: created on first insert, and marked as holding something. */
    RollingBloomFilter& RecentRejectsFilter();
    RollingBloomFilter& RecentRejectsReconsiderableFilter();
    RollingBloomFilter& RecentConfirmedTransactionsFilter();
    /** Resets the filter only if something was inserted since its last reset (so it exists). */
    static void ResetIfInserted(const std::unique_ptr<RollingBloomFilter>& filter, bool& inserted);

    std::unique_ptr<RollingBloomFilter> m_recent_rejects;
    std::unique_ptr<RollingBloomFilter> m_recent_rejects_reconsiderable;
    std::unique_ptr<RollingBloomFilter> m_recent_confirmed_transactions;
    bool m_recent_rejects_inserted{false};
    bool m_recent_rejects_reconsiderable_inserted{false};
    bool m_recent_confirmed_transactions_inserted{false};
    std::map<NodeId, PeerInfo> m_peer_info;
    int m_num_wtxid_peers{0};
};

/** The txids an input spends, each once, in the byte order of their stored bytes. */
std::vector<Txid> GetUniqueParents(const CTransaction& tx);

} // namespace node

#endif // ZELTAR_NODE_TXDOWNLOADMAN_IMPL_H
