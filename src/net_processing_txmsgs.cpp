// Transactions a peer sends us: who may send them, our own private broadcast coming back, and the
// road into the memory pool with orphans and one-parent-one-child packages.
#include <net_processing_impl.h>

#include <consensus/validation.h>
#include <logging.h>
#include <node/txdownloadman.h>
#include <primitives/transaction.h>
#include <txmempool.h>
#include <util/time.h>
#include <validation.h>
#include <validation_package_accept.h>

#include <chrono>
#include <mutex>
#include <optional>

namespace {

/** Private-broadcast connections planned for each transaction. */
constexpr size_t PRIVATE_BROADCAST_CONNECTIONS_PER_TX{3};

} // namespace

void PeerManagerImpl::EvaluatePackage(const node::PackageToValidate& package)
{
    const PackageMempoolAcceptResult result{
        ProcessNewPackage(m_chainman.ActiveChainstate(), m_mempool, package.m_txns, /*test_accept=*/false, /*client_maxfeerate=*/std::nullopt)};
    LogDebug(KXLog::TXPACKAGES, "package evaluation for %s: %s\n", package.ToString(),
             result.m_package_state.IsValid() ? "package accepted" : "package rejected");
    ApplyPackageResult(package, result);
}

void PeerManagerImpl::HandleTx(CNode& node, Peer& peer, const ReceivedMessage& msg)
{
    // Judged before reading: such a connection has no business sending any payload here.
    if (RejectIncomingTxs(node)) {
        LogDebug(KXLog::NET, "transaction sent in violation of protocol, %s", node.DisconnectMsg());
        node.m_disconnect_requested = true;
        return;
    }
    // Unsolicited transactions are no violation; during initial block download they are only of no use.
    if (m_chainman.IsInitialBlockDownload()) return;

    CTransactionRef ptx;
    msg.m_payload >> TX_SER_WITH_WITNESS(ptx);
    const Txid& txid{ptx->GetHash()};
    const Wtxid& wtxid{ptx->GetWitnessHash()};
    MarkTxKnown(peer, peer.m_uses_wtxid ? wtxid.ToUint256() : txid.ToUint256());

    if (const std::optional<size_t> confirmations{m_private_broadcast.Remove(ptx)}) {
        LogDebug(KXLog::PRIVATEBROADCAST,
                 "Received our privately broadcast transaction (txid=%s) from the network from %s; stopping private broadcast attempts",
                 txid.ToString(), node.LogPeer());
        if (*confirmations < PRIVATE_BROADCAST_CONNECTIONS_PER_TX) {
            m_connman.SubPendingBroadcastConnections(PRIVATE_BROADCAST_CONNECTIONS_PER_TX - *confirmations);
        }
    }

    const std::lock_guard main_lock{cs_main};
    const std::lock_guard download_lock{m_tx_download_mutex};
    const auto [should_validate, package_to_validate]{m_txdownload.ReceivedTx(node.GetId(), ptx)};
    if (!should_validate) {
        if (node.HasPermission(NetPermissionFlags::ForceRelay)) {
            // The operator trusts this peer to have us announce again what we already hold.
            if (m_mempool.exists(txid)) {
                LogInfo("Force relaying tx %s (wtxid=%s) from peer=%d\n", txid.ToString(), wtxid.ToString(), node.GetId());
                RelayTransaction(txid, wtxid);
            } else {
                LogInfo("Not relaying non-mempool transaction %s (wtxid=%s) from forcerelay peer=%d\n", txid.ToString(), wtxid.ToString(),
                        node.GetId());
            }
        }
        if (package_to_validate) EvaluatePackage(*package_to_validate);
        return;
    }

    const MempoolAcceptResult result{m_chainman.ProcessTransaction(ptx)};
    const TxValidationState& state{result.m_validation_state};
    if (result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED) {
        ProcessValidTx(node.GetId(), ptx, result.m_replaced_txs);
        node.m_last_tx_time = std::chrono::duration_cast<std::chrono::seconds>(NodeClock::now().time_since_epoch());
    }
    if (state.IsInvalid()) {
        if (const std::optional<node::PackageToValidate> package{ProcessInvalidTx(node.GetId(), ptx, state, /*first_time_failure=*/true)}) {
            EvaluatePackage(*package);
        }
    }
}
