// The transaction request tracker: remembers every (peer, transaction hash) announcement and decides
// from whom and when each transaction is requested. At most one request per hash is outstanding;
// preferred peers come first; among equals the order is random per node but fixed per (hash, peer);
// a request that times out passes the hash to the next announcer. It sends nothing and reads no
// clock: the transaction download manager passes the time in and reports what it requested and
// what was answered. No lock of its own: the owner serialises every call.
#ifndef ZELTAR_TXREQUEST_H
#define ZELTAR_TXREQUEST_H

#include <net.h>
#include <primitives/transaction_identifier.h>
#include <uint256.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class TxRequestTracker
{
public:
    /** Deterministic: both priority keys are 0, so the order among equals depends on hash and peer alone. */
    explicit TxRequestTracker(bool deterministic = false);
    ~TxRequestTracker();
    TxRequestTracker(const TxRequestTracker&) = delete;
    TxRequestTracker& operator=(const TxRequestTracker&) = delete;

    /**
     * Records that the peer announced gtxid; it may be requested from `reqtime` on. Ignored when
     * the peer already has an announcement of the same hash, whatever its state.
     */
    void ReceivedInv(NodeId peer, const GenTxid& gtxid, bool preferred, std::chrono::microseconds reqtime);

    /** Forgets the peer's announcements, passing any hash it was chosen for to the next candidate. */
    void DisconnectedPeer(NodeId peer);

    /** Forgets every announcement of the hash (the transaction is no longer needed). */
    void ForgetTxHash(const uint256& txhash);

    /**
     * Advances the tracker to `now` and returns what to request from the peer, in announcement
     * order. `expired` (optional) is cleared, then receives the (peer, id) of every request that
     * timed out, by expiry. Changes no state beyond the clock: report each request with RequestedTx.
     */
    std::vector<GenTxid> GetRequestable(NodeId peer, std::chrono::microseconds now,
                                        std::vector<std::pair<NodeId, GenTxid>>* expired = nullptr);

    /**
     * The hash was requested from the peer; the answer is due by `expiry`. Only for a peer with a
     * candidate announcement of it; any other peer's best candidate or request of it gives way.
     */
    void RequestedTx(NodeId peer, const uint256& txhash, std::chrono::microseconds expiry);

    /** The peer answered (with the transaction or a "notfound"); untracked pairs are ignored. */
    void ReceivedResponse(NodeId peer, const uint256& txhash);

    /** Appends the peers with an open (not completed) announcement of the hash. */
    void GetCandidatePeers(const uint256& txhash, std::vector<NodeId>& result_peers) const;

    /** Requests outstanding at the peer. */
    size_t CountInFlight(NodeId peer) const;
    /** The peer's announcements that are neither requested nor completed. */
    size_t CountCandidates(NodeId peer) const;
    /** All the peer's announcements, completed ones included. */
    size_t Count(NodeId peer) const;
    /** All announcements. */
    size_t Size() const;

    /**
     * The rank of a (hash, peer) announcement among the selectable ones of its hash; higher wins.
     * Bit 63 is the preferred flag, so every preferred announcement beats every other.
     */
    uint64_t ComputePriority(const uint256& txhash, NodeId peer, bool preferred) const;

    /** Diagnostics for tests: stop the program when an invariant is broken. */
    void SanityCheck() const;
    /** After GetRequestable(now): no waiting announcement is due and no selectable one is early. */
    void PostRequestableCheck(std::chrono::microseconds now) const;

private:
    class Impl;
    const std::unique_ptr<Impl> m_impl;
};

#endif // ZELTAR_TXREQUEST_H
