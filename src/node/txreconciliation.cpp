/*
 * Agrees on a pair of salt keys with each peer in two steps, keeping one map entry per peer.
 * Pre-registration draws and stores a local salt; registration combines it with the peer's salt
 * and replaces it with the derived state, so it must come second. Forgetting a peer drops its
 * entry at either stage. The public methods forward to Impl, whose single mutex guards the map.
 */
#include <node/txreconciliation.h>

#include <crypto/common.h>
#include <hash.h>
#include <logging.h>
#include <random.h>
#include <uint256.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>

namespace {

/** SHA-256 primed with the salting tag; each registration hashes from a copy. */
const HashWriter& SaltHasher()
{
    static const HashWriter hasher{MakeTaggedHasher("Tx Relay Salting")};
    return hasher;
}

/** Both peers order the salts the same way, so they derive the same keys. */
PeerReconciliationState DeriveState(bool initiator, uint64_t local_salt, uint64_t remote_salt)
{
    // With local 7 and remote 3, this side hashes 3 then 7; the other side, holding local 3 and
    // remote 7, does the same. The first 16 bytes of the digest become the two keys, read as
    // little-endian so the result doesn't depend on the host.
    const uint256 full{(HashWriter{SaltHasher()} << std::min(local_salt, remote_salt) << std::max(local_salt, remote_salt)).GetSHA256()};
    return PeerReconciliationState{.initiator = initiator, .salt_k0 = ReadLE64(full.begin()), .salt_k1 = ReadLE64(full.begin() + 8)};
}

uint64_t DrawFreshSalt()
{
    return FastRandomContext{}.Next64();
}

} // namespace

class TxReconciliationTracker::Impl
{
public:
    Impl(uint32_t recon_version, std::function<uint64_t()> draw_salt)
        : m_recon_version{recon_version}, m_draw_salt{std::move(draw_salt)} {}

    uint64_t PreRegisterPeer(NodeId peer_id)
    {
        std::lock_guard lock{m_mutex};
        LogDebug(KXLog::TXRECONCILIATION, "Pre-register peer=%d\n", peer_id);
        // Runs under m_mutex, which isn't recursive, so the callable must not call back into this
        // tracker.
        const uint64_t local_salt{m_draw_salt()};
        const auto [it, inserted]{m_states.try_emplace(peer_id, local_salt)};
        if (!inserted) {
            // try_emplace leaves an existing entry alone, so a repeated call before registration
            // returns the salt first stored, not the one just drawn.
            if (const uint64_t* kept{std::get_if<uint64_t>(&it->second)}) return *kept;
        }
        return local_salt;
    }

    ReconciliationRegisterResult RegisterPeer(NodeId peer_id, bool is_peer_inbound, uint32_t peer_recon_version, uint64_t remote_salt)
    {
        std::lock_guard lock{m_mutex};
        const auto it{m_states.find(peer_id)};
        if (it == m_states.end()) return ReconciliationRegisterResult::NO_PREREGISTRATION;
        const uint64_t* local_salt{std::get_if<uint64_t>(&it->second)};
        if (!local_salt) return ReconciliationRegisterResult::DUPLICATE_REGISTRATION;
        // The lower version counts: 1 here against 0 from the peer gives 0 and is rejected, while
        // 1 against 5 gives 1 and passes. Rejection leaves the stored salt in place.
        if (std::min(peer_recon_version, m_recon_version) < 1) return ReconciliationRegisterResult::VERSION_REJECTED;

        LogDebug(KXLog::TXRECONCILIATION, "Register peer=%d (inbound=%i)\n", peer_id, is_peer_inbound ? 1 : 0);
        // This assignment ends the life of the salt inside the variant, so local_salt must not be
        // read afterwards.
        it->second = DeriveState(/*initiator=*/!is_peer_inbound, *local_salt, remote_salt);
        return ReconciliationRegisterResult::REGISTERED;
    }

    void ForgetPeer(NodeId peer_id)
    {
        std::lock_guard lock{m_mutex};
        if (m_states.erase(peer_id) > 0) {
            LogDebug(KXLog::TXRECONCILIATION, "Forget txreconciliation state of peer=%d\n", peer_id);
        }
    }

    // Returns a copy, which stays valid once the lock is released even if the peer is then
    // forgotten.
    std::optional<PeerReconciliationState> RegisteredState(NodeId peer_id) const
    {
        std::lock_guard lock{m_mutex};
        const auto it{m_states.find(peer_id)};
        if (it == m_states.end()) return std::nullopt;
        const auto* state{std::get_if<PeerReconciliationState>(&it->second)};
        if (!state) return std::nullopt;
        return *state;
    }

private:
    mutable std::mutex m_mutex;
    const uint32_t m_recon_version;
    const std::function<uint64_t()> m_draw_salt;
    /** A pre-registered peer holds its local salt; a registered one its agreement. */
    std::unordered_map<NodeId, std::variant<uint64_t, PeerReconciliationState>> m_states;
};

TxReconciliationTracker::TxReconciliationTracker(uint32_t recon_version)
    : TxReconciliationTracker{recon_version, DrawFreshSalt} {}

TxReconciliationTracker::TxReconciliationTracker(uint32_t recon_version, std::function<uint64_t()> draw_salt)
    : m_impl{std::make_unique<Impl>(recon_version, std::move(draw_salt))} {}

// Defined here because destroying the unique_ptr needs the complete Impl type.
TxReconciliationTracker::~TxReconciliationTracker() = default;

uint64_t TxReconciliationTracker::PreRegisterPeer(NodeId peer_id)
{
    return m_impl->PreRegisterPeer(peer_id);
}

ReconciliationRegisterResult TxReconciliationTracker::RegisterPeer(NodeId peer_id, bool is_peer_inbound, uint32_t peer_recon_version, uint64_t remote_salt)
{
    return m_impl->RegisterPeer(peer_id, is_peer_inbound, peer_recon_version, remote_salt);
}

void TxReconciliationTracker::ForgetPeer(NodeId peer_id)
{
    m_impl->ForgetPeer(peer_id);
}

// False for a peer that is only pre-registered, as its entry still holds a bare salt.
bool TxReconciliationTracker::PeerIsRegistered(NodeId peer_id) const
{
    return m_impl->RegisteredState(peer_id).has_value();
}

std::optional<PeerReconciliationState> TxReconciliationTracker::GetPeerStateForTest(NodeId peer_id) const
{
    return m_impl->RegisteredState(peer_id);
}
