// The queue behind private broadcast: transactions the operator submitted that are handed, one
// short-lived anonymity-network connection at a time, to peers until they come back from the
// network; for each, which peer got it, when, and whether that peer confirmed reception. It opens
// no connection and sends nothing. One mutex guards everything; every operation holds it from start
// to end and takes no other lock, so it may be called from any thread with any other lock held.
#ifndef ZELTAR_PRIVATE_BROADCAST_H
#define ZELTAR_PRIVATE_BROADCAST_H

#include <crypto/common.h>
#include <net.h>
#include <netaddress.h>
#include <primitives/transaction.h>
#include <util/time.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

class PrivateBroadcast
{
public:
    /** One transaction's state towards one peer it was picked for. */
    struct SendStatus {
        NodeId nodeid;
        CService address;
        NodeClock::time_point picked;
        std::optional<NodeClock::time_point> confirmed;
    };

    struct TxSendStatus {
        NodeClock::time_point time_added;
        std::vector<SendStatus> send_statuses; //!< in pick order
    };

    /** Computed from one transaction's send statuses on demand; never stored. */
    struct TxSendStats {
        size_t num_picked{0};
        NodeClock::time_point last_picked{};
        size_t num_confirmed{0};
        NodeClock::time_point last_confirmed{};
    };

    struct PeerSendInfo {
        CService address;
        NodeClock::time_point sent;
        std::optional<NodeClock::time_point> received;
    };

    struct TxBroadcastInfo {
        CTransactionRef tx;
        NodeClock::time_point time_added;
        std::vector<PeerSendInfo> peers; //!< in pick order
    };

    /** True when newly queued; false, changing nothing, when a transaction of that wtxid is queued. */
    bool Add(const CTransactionRef& tx);
    /** The number of peers that confirmed it, when it was queued; it leaves the queue. */
    std::optional<size_t> Remove(const CTransactionRef& tx);
    /** The least-used queued transaction, now picked for this connection; empty when none is queued. */
    std::optional<CTransactionRef> PickTxForSend(NodeId nodeid, const CService& address);
    std::optional<CTransactionRef> GetTxForNode(NodeId nodeid) const;
    void NodeConfirmedReception(NodeId nodeid);
    bool DidNodeConfirmReception(NodeId nodeid) const;
    bool HavePendingTransactions() const;
    /** Unconfirmed for more than 300 s since queueing, or not back 60 s after the latest confirmation. */
    std::vector<CTransactionRef> GetStale() const;
    /** A copy, usable after the queue has changed. */
    std::vector<TxBroadcastInfo> GetBroadcastInfo() const;

private:
    // Keys are equal when their wtxids are; the hash needs no salt since only the operator adds.
    struct WtxidHash {
        size_t operator()(const CTransactionRef& tx) const { return static_cast<size_t>(ReadLE64(tx->GetWitnessHash().begin())); }
    };
    struct WtxidEqual {
        bool operator()(const CTransactionRef& a, const CTransactionRef& b) const { return a->GetWitnessHash() == b->GetWitnessHash(); }
    };
    using Map = std::unordered_map<CTransactionRef, TxSendStatus, WtxidHash, WtxidEqual>;

    static TxSendStats Stats(const TxSendStatus& status);

    mutable std::mutex m_mutex;
    Map m_transactions;
};

#endif // ZELTAR_PRIVATE_BROADCAST_H
