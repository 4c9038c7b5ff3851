// The transaction download manager: which announced transactions to fetch, from which peer and
// when; which were recently rejected or confirmed so they are not fetched again; orphans kept while
// their parents are fetched; and parent-plus-child packages for parents that failed alone. Owned
// by the peer manager, which calls it under its transaction-download mutex (after cs_main when it
// holds both). No lock and no thread of its own; the facade only forwards to the implementation.
#ifndef ZELTAR_NODE_TXDOWNLOADMAN_H
#define ZELTAR_NODE_TXDOWNLOADMAN_H

#include <net.h>
#include <node/txorphanage.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <primitives/transaction_identifier.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CTxMemPool;
class FastRandomContext;
class TxValidationState;

namespace node {

/** A peer without the relay permission may hold this many announcements in the tracker. */
inline constexpr int32_t MAX_PEER_TX_ANNOUNCEMENTS{5000};
/** From this many requests in flight a peer without the relay permission counts as overloaded. */
inline constexpr int32_t MAX_PEER_TX_REQUEST_IN_FLIGHT{100};
inline constexpr std::chrono::seconds NONPREF_PEER_TX_DELAY{2};
/** Gives wtxid-relay peers the first chance, since a txid cannot tell witness variants apart. */
inline constexpr std::chrono::seconds TXID_RELAY_DELAY{2};
inline constexpr std::chrono::seconds OVERLOADED_PEER_TX_DELAY{2};
inline constexpr std::chrono::microseconds GETDATA_TX_INTERVAL{std::chrono::seconds{60}};

struct TxDownloadOptions {
    /** Read through lookups only. */
    const CTxMemPool& m_mempool;
    FastRandomContext& m_rng;
    bool m_deterministic_txrequest{false};
};

struct TxDownloadConnectionInfo {
    const bool m_preferred;
    const bool m_relay_permissions;
    const bool m_wtxid_relay;
};

/** A parent and one child, both from the same peer, to be validated as one package. */
struct PackageToValidate {
    /** Parent first, then child. */
    std::vector<CTransactionRef> m_txns;
    /** Sender of the parent, then of the child. */
    std::vector<NodeId> m_senders;

    PackageToValidate(const CTransactionRef& parent, const CTransactionRef& child, NodeId parent_sender, NodeId child_sender)
        : m_txns{parent, child}, m_senders{parent_sender, child_sender}
    {
    }

    std::string ToString() const;
};

/** What the caller should do after a mempool rejection. */
struct RejectedTxTodo {
    bool m_should_add_extra_compact_tx;
    /** Parents of a stored orphan: the caller marks each as known to the sender. */
    std::vector<Txid> m_unique_parents;
    std::optional<PackageToValidate> m_package_to_validate;
};

class TxDownloadManagerImpl;

class TxDownloadManager
{
public:
    explicit TxDownloadManager(const TxDownloadOptions& options);
    ~TxDownloadManager();
    TxDownloadManager(const TxDownloadManager&) = delete;
    TxDownloadManager& operator=(const TxDownloadManager&) = delete;

    void ActiveTipChange();
    void BlockConnected(const std::shared_ptr<const CBlock>& pblock);
    void BlockDisconnected();

    void ConnectedPeer(NodeId nodeid, const TxDownloadConnectionInfo& info);
    void DisconnectedPeer(NodeId nodeid);

    /** Whether the node already has it (also when it names a stored orphan); false when refused. */
    bool AddTxAnnouncement(NodeId peer, const GenTxid& gtxid, std::chrono::microseconds now);
    /** What to put into "getdata" for the peer now; each is recorded as requested. */
    std::vector<GenTxid> GetRequestsToSend(NodeId nodeid, std::chrono::microseconds current_time);
    void ReceivedNotFound(NodeId nodeid, const std::vector<GenTxid>& gtxids);
    /** (submit it alone to the mempool, a package to validate instead). */
    std::pair<bool, std::optional<PackageToValidate>> ReceivedTx(NodeId nodeid, const CTransactionRef& ptx);

    void MempoolAcceptedTx(const CTransactionRef& tx);
    /** first_time_failure is false for a reconsidered orphan or a package member. */
    RejectedTxTodo MempoolRejectedTx(const CTransactionRef& ptx, const TxValidationState& state, NodeId nodeid, bool first_time_failure);
    void MempoolRejectedPackage(const std::vector<CTransactionRef>& package);

    bool HaveMoreWork(NodeId nodeid) const;
    CTransactionRef GetTxToReconsider(NodeId nodeid);
    std::vector<OrphanListEntry> GetOrphanTransactions() const;

    /** Stops the program unless nothing is tracked or stored for the peer. */
    void CheckIsEmpty(NodeId nodeid) const;
    /** Stops the program unless nothing is tracked or stored at all. */
    void CheckIsEmpty() const;

private:
    friend class TxDownloadManagerTestAccess;
    const std::unique_ptr<TxDownloadManagerImpl> m_impl;
};

} // namespace node

#endif // ZELTAR_NODE_TXDOWNLOADMAN_H
