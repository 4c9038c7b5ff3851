// Per-peer agreement on transaction reconciliation: the local salt this node offers a peer in its
// "sendtxrcncl", then, once the peer's own "sendtxrcncl" arrives, the short-identifier keys both
// sides derive from the two salts and which side starts the rounds. Owned by the peer manager
// when reconciliation is enabled. Internally locked: every operation may run on any thread.
#ifndef ZELTAR_NODE_TXRECONCILIATION_H
#define ZELTAR_NODE_TXRECONCILIATION_H

#include <net.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

/** The reconciliation version this node speaks. */
inline constexpr uint32_t TXRECONCILIATION_VERSION{1};

enum class ReconciliationRegisterResult {
    NO_PREREGISTRATION = 0,
    REGISTERED = 1,
    DUPLICATE_REGISTRATION = 2,
    /** The agreed version would be below 1; the pre-registration stays. */
    VERSION_REJECTED = 3,
};

/** A registered peer's agreement. */
struct PeerReconciliationState {
    /** This node starts the rounds: true for the connections it opened. */
    bool initiator{false};
    /** Keys for short transaction identifiers, the same on both sides. */
    uint64_t salt_k0{0};
    uint64_t salt_k1{0};
};

class TxReconciliationTracker
{
public:
    /** Draws the local salts from a fresh fast generator per peer. */
    explicit TxReconciliationTracker(uint32_t recon_version);
    /** For tests: local salts come from draw_salt. */
    TxReconciliationTracker(uint32_t recon_version, std::function<uint64_t()> draw_salt);
    ~TxReconciliationTracker();
    TxReconciliationTracker(const TxReconciliationTracker&) = delete;
    TxReconciliationTracker& operator=(const TxReconciliationTracker&) = delete;

    /**
     * Draws and keeps the local salt for the peer's "sendtxrcncl" and returns it. A peer already
     * tracked keeps its entry; a pre-registered one gets its kept salt back.
     */
    uint64_t PreRegisterPeer(NodeId peer_id);

    /** Derives the keys from the kept local salt and the peer's; a failure leaves the entry as it was. */
    ReconciliationRegisterResult RegisterPeer(NodeId peer_id, bool is_peer_inbound, uint32_t peer_recon_version, uint64_t remote_salt);

    /** Drops whatever is kept for the peer. */
    void ForgetPeer(NodeId peer_id);

    /** False for a peer that is only pre-registered or not tracked. */
    bool PeerIsRegistered(NodeId peer_id) const;

    /** For tests: the registered peer's agreement, if any. */
    std::optional<PeerReconciliationState> GetPeerStateForTest(NodeId peer_id) const;

private:
    class Impl;
    const std::unique_ptr<Impl> m_impl;
};

#endif // ZELTAR_NODE_TXRECONCILIATION_H
