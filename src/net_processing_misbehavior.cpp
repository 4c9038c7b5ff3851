// Protocol offences: one offence marks the peer (no score, no history), and the peer's next send
// pass turns the mark into a disconnection and a discouragement of its address, unless the
// connection is protected. Marks come from message handlers and from block validation.
#include <net_processing_impl.h>

#include <banman.h>
#include <consensus/validation.h>
#include <logging.h>
#include <util/check.h>
#include <validation.h>

void PeerManagerImpl::Misbehaving(Peer& peer, const std::string& message)
{
    {
        const std::lock_guard lock{peer.m_misbehaviour_mutex};
        peer.m_discourage_pending = true;
    }
    LogDebug(KXLog::NET, "Misbehaving: peer=%d%s\n", peer.m_id, message.empty() ? std::string{} : ": " + message);
}

void PeerManagerImpl::MaybePunishNodeForBlock(NodeId nodeid, const BlockValidationState& state, bool via_compact_block,
                                              const std::string& message)
{
    const PeerRef peer{GetPeerRef(nodeid)};
    bool mark{false};
    switch (state.GetResult()) {
    case BlockValidationResult::BLOCK_CONSENSUS:
    case BlockValidationResult::BLOCK_MUTATED:
        // A high-bandwidth compact block is relayed before its sender validated it in full.
        mark = !via_compact_block;
        break;
    case BlockValidationResult::BLOCK_KNOWN_INVALID:
        // Only a peer we chose should have known better; an inbound one may just be behind.
        mark = peer && !via_compact_block && !peer->m_inbound;
        break;
    case BlockValidationResult::BLOCK_BAD_HEADER:
    case BlockValidationResult::BLOCK_PREV_MISSING:
    case BlockValidationResult::BLOCK_PREV_INVALID:
        mark = true;
        break;
    case BlockValidationResult::BLOCK_UNSET:
    case BlockValidationResult::BLOCK_TIME_TOO_NEW:
    case BlockValidationResult::BLOCK_LOW_WORK_HEADER:
    default:
        break;
    }
    if (mark) {
        if (peer) Misbehaving(*peer, message);
        return;
    }
    if (!message.empty()) LogDebug(KXLog::NET, "peer=%d: %s\n", nodeid, message);
}

void PeerManagerImpl::UnitTestMisbehaving(NodeId peer_id) { Misbehaving(*Assert(GetPeerRef(peer_id)), ""); }

bool PeerManagerImpl::MaybeDiscourageAndDisconnect(CNode& pnode, Peer& peer)
{
    {
        const std::lock_guard lock{peer.m_misbehaviour_mutex};
        if (!peer.m_discourage_pending) return false;
        peer.m_discourage_pending = false;
    }
    if (pnode.HasPermission(NetPermissionFlags::NoBan)) {
        LogWarning("Not punishing noban peer %d!", peer.m_id);
        return false;
    }
    if (pnode.m_conn_type == ConnectionType::MANUAL) {
        LogWarning("Not punishing manually connected peer %d!", peer.m_id);
        return false;
    }
    if (pnode.m_addr.IsLocal()) {
        // Discouraging a local address would shut out every peer that reaches us through our own
        // onion service or another local relay.
        LogDebug(KXLog::NET, "Warning: disconnecting but not discouraging %s peer %d!\n", pnode.m_inbound_onion ? "inbound onion" : "local",
                 peer.m_id);
        pnode.m_disconnect_requested = true;
        return true;
    }
    LogDebug(KXLog::NET, "Disconnecting and discouraging peer %d!\n", peer.m_id);
    if (m_banman) m_banman->Discourage(pnode.m_addr);
    m_connman.DisconnectNode(static_cast<const CNetAddr&>(pnode.m_addr));
    return true;
}
