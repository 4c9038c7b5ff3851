// What the peer manager does after a memory-pool acceptance: queueing announcements for the peers
// that do not know a transaction, handing rejections to the download manager, keeping transactions
// for compact-block reconstruction, and splitting a package result into per-transaction outcomes.
#include <net_processing_impl.h>

#include <consensus/validation.h>
#include <kernel/mempool_entry.h>
#include <logging.h>
#include <txmempool.h>
#include <validation_package_accept.h>

#include <span>

namespace {

// The span points into the hash's own bytes and copies nothing, so the hash must outlive it.
// Callers here pass hashes that live through the filter call.
std::span<const unsigned char> FilterKey(const uint256& hash) { return {hash.begin(), uint256::size()}; }

} // namespace

// Only queues: nothing is sent here. The peer map stays locked for the whole loop, and each peer's
// inventory mutex is taken inside it, so code that needs both must take them in that order.
void PeerManagerImpl::RelayTransaction(const Txid& txid, const Wtxid& wtxid)
{
    const std::lock_guard lock{m_peer_mutex};
    for (const auto& [id, peer] : m_peers) {
        TxRelay* tx_relay{peer->GetTxRelay()};
        if (tx_relay == nullptr) continue;
        const std::lock_guard inventory_lock{tx_relay->m_inventory_mutex};
        // Zero means no announcement time has been set for this peer, so nothing is queued for it.
        if (tx_relay->m_next_inv_time == std::chrono::microseconds{0}) continue;
        // The filter is asked with the hash type this peer uses, txid or wtxid, but the send queue
        // holds wtxids for both kinds of peer.
        const uint256& known_as{peer->m_uses_wtxid ? wtxid.ToUint256() : txid.ToUint256()};
        if (!tx_relay->m_known_inventory.Contains(FilterKey(known_as))) tx_relay->m_inventory_to_send.insert(wtxid);
    }
}

// Uses the same filter that RelayTransaction consults, so a hash inserted here keeps the
// transaction from being queued for this peer. The hash must be of the type the peer uses, or the
// lookup there will not match.
void PeerManagerImpl::MarkTxKnown(Peer& peer, const uint256& hash)
{
    TxRelay* tx_relay{peer.GetTxRelay()};
    if (tx_relay == nullptr) return;
    const std::lock_guard lock{tx_relay->m_inventory_mutex};
    tx_relay->m_known_inventory.Insert(FilterKey(hash));
}

void PeerManagerImpl::ProcessValidTx(NodeId nodeid, const CTransactionRef& tx, const std::list<CTransactionRef>& replaced_transactions)
{
    m_txdownload.MempoolAcceptedTx(tx);
    LogDebug(KXLog::MEMPOOL, "AcceptToMemoryPool: peer=%d: accepted %s (wtxid=%s) (poolsz %u txn, %u kB)\n", nodeid,
             tx->GetHash().ToString(), tx->GetWitnessHash().ToString(), m_mempool.size(), m_mempool.DynamicMemoryUsage() / 1000);
    RelayTransaction(tx->GetHash(), tx->GetWitnessHash());
    for (const CTransactionRef& replaced : replaced_transactions) AddToCompactExtraTransactions(replaced);
}

std::optional<node::PackageToValidate> PeerManagerImpl::ProcessInvalidTx(NodeId nodeid, const CTransactionRef& ptx,
                                                                         const TxValidationState& state, bool first_time_failure)
{
    const PeerRef peer{GetPeerRef(nodeid)};
    LogDebug(KXLog::MEMPOOLREJ, "%s (wtxid=%s) from peer=%d was not accepted: %s\n", ptx->GetHash().ToString(),
             ptx->GetWitnessHash().ToString(), nodeid, state.ToString());
    // The download manager decides what follows from the rejection; the rest of this method
    // carries out its answer.
    node::RejectedTxTodo todo{m_txdownload.MempoolRejectedTx(ptx, state, nodeid, first_time_failure)};
    // A large transaction would crowd out many small ones that blocks are likelier to carry.
    if (todo.m_should_add_extra_compact_tx && RecursiveDynamicUsage(*ptx) < MAX_EXTRA_TX_USAGE) AddToCompactExtraTransactions(ptx);
    // The peer may have disconnected since it sent the transaction. The rejection is still
    // recorded above; just the marking of parents is skipped.
    if (peer) {
        for (const Txid& parent : todo.m_unique_parents) MarkTxKnown(*peer, parent.ToUint256());
    }
    return std::move(todo.m_package_to_validate);
}

void PeerManagerImpl::ApplyPackageResult(const node::PackageToValidate& package_to_validate, const PackageMempoolAcceptResult& package_result)
{
    if (package_result.m_package_state.IsInvalid()) m_txdownload.MempoolRejectedPackage(package_to_validate.m_txns);
    const std::vector<CTransactionRef>& txns{package_to_validate.m_txns};
    // Per-transaction outcomes are handled for pairs only, and each transaction needs a sender at
    // the same index. A package of another size still has its rejection recorded above.
    if (txns.size() != 2 || package_to_validate.m_senders.size() != 2) return;
    // Walks backwards, index 1 and then 0. The test reads i before lowering it, so the unsigned
    // counter stops at zero without wrapping inside the body.
    for (size_t i{txns.size()}; i-- > 0;) {
        const CTransactionRef& tx{txns[i]};
        const NodeId sender{package_to_validate.m_senders[i]};
        const auto it{package_result.m_tx_results.find(tx->GetWitnessHash())};
        // A transaction without a result entry has no outcome to report, so neither handler runs
        // for it.
        if (it == package_result.m_tx_results.end()) continue;
        const MempoolAcceptResult& result{it->second};
        switch (result.m_result_type) {
        case MempoolAcceptResult::ResultType::ACCEPTED:
            ProcessValidTx(sender, tx, result.m_replaced_txs);
            break;
        case MempoolAcceptResult::ResultType::REJECTED:
        case MempoolAcceptResult::ResultType::OTHER_WITNESS:
            // A follow-up package that this call may return is dropped, so one package result
            // never starts another validation from here.
            ProcessInvalidTx(sender, tx, result.m_validation_state, /*first_time_failure=*/false);
            break;
        case MempoolAcceptResult::ResultType::MEMPOOL_ENTRY:
            break;
        }
    }
}
