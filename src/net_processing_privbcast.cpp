// The peer manager's side of private broadcast: queueing a local transaction instead of announcing
// it, asking the connection manager for the short-lived connections that carry it, handing each
// such connection its transaction, retrying stale ones and the operator's listing and abort.
#include <net_processing_impl.h>

#include <consensus/validation.h>
#include <logging.h>
#include <scheduler.h>
#include <tinyformat.h>
#include <validation.h>
#include <validation_mempool_accept.h>

#include <algorithm>

namespace {

using namespace std::chrono_literals;

/** Each transaction goes out through this many connections. */
constexpr size_t PRIVATE_BROADCAST_CONNECTIONS{3};
constexpr std::chrono::seconds PRIVATE_BROADCAST_REATTEMPT_INTERVAL{120s};
constexpr std::chrono::milliseconds PRIVATE_BROADCAST_REATTEMPT_SPREAD{60s};

} // namespace

void PeerManagerImpl::InitiateTxBroadcastPrivate(const CTransactionRef& tx)
{
    const std::string ids{tinyformat::FormatToString("txid=%s, wtxid=%s", tx->GetHash().ToString(), tx->GetWitnessHash().ToString())};
    if (m_private_broadcast.Add(tx)) {
        LogDebug(KXLog::PRIVATEBROADCAST, "Requesting %d new connections due to %s\n", PRIVATE_BROADCAST_CONNECTIONS, ids);
        RequestPrivateBroadcastConnections(PRIVATE_BROADCAST_CONNECTIONS);
    } else {
        LogDebug(KXLog::PRIVATEBROADCAST, "Ignoring unnecessary request to schedule an already scheduled transaction: %s\n", ids);
    }
}

void PeerManagerImpl::PushPrivateBroadcastTx(CNode& node)
{
    const std::optional<CTransactionRef> tx{m_private_broadcast.PickTxForSend(node.GetId(), node.m_addr)};
    if (!tx) {
        LogDebug(KXLog::PRIVATEBROADCAST, "Disconnecting: no more transactions for private broadcast (connected in vain), %s\n", node.LogPeer());
        node.m_disconnect_requested = true;
        return;
    }
    LogDebug(KXLog::PRIVATEBROADCAST, "P2P handshake completed, sending INV for txid=%s%s, %s\n", (*tx)->GetHash().ToString(),
             (*tx)->HasWitness() ? tinyformat::FormatToString(", wtxid=%s", (*tx)->GetWitnessHash().ToString()) : std::string{},
             node.LogPeer());
    // By txid: the peer has not told us whether it relays by wtxid, and the txid reveals less.
    PushInventoryMessage(node, "inv", {CInv{MSG_TX, (*tx)->GetHash().ToUint256()}});
}

void PeerManagerImpl::ReattemptPrivateBroadcast(CScheduler& scheduler)
{
    const std::vector<CTransactionRef> stale{m_private_broadcast.GetStale()};
    if (!stale.empty()) {
        const std::lock_guard lock{cs_main};
        size_t reattempts{0};
        for (const CTransactionRef& tx : stale) {
            const MempoolAcceptResult result{m_chainman.ProcessTransaction(tx, /*test_accept=*/true)};
            if (result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED) {
                LogDebug(KXLog::PRIVATEBROADCAST, "Reattempting broadcast of stale txid=%s wtxid=%s\n", tx->GetHash().ToString(),
                         tx->GetWitnessHash().ToString());
                ++reattempts;
            } else {
                LogDebug(KXLog::PRIVATEBROADCAST, "Giving up broadcast attempts for txid=%s wtxid=%s: %s\n", tx->GetHash().ToString(),
                         tx->GetWitnessHash().ToString(), result.m_validation_state.ToString());
                m_private_broadcast.Remove(tx);
            }
        }
        RequestPrivateBroadcastConnections(reattempts);
    }
    // A fresh source: the scheduler thread must not share the message handler's m_rng.
    const std::chrono::milliseconds spread{FastRandomContext{}.Below(PRIVATE_BROADCAST_REATTEMPT_SPREAD.count())};
    scheduler.scheduleAt([this, &scheduler] { ReattemptPrivateBroadcast(scheduler); },
                         std::chrono::steady_clock::now() + PRIVATE_BROADCAST_REATTEMPT_INTERVAL + spread);
}

std::vector<PrivateBroadcast::TxBroadcastInfo> PeerManagerImpl::GetPrivateBroadcastInfo() const
{
    return m_private_broadcast.GetBroadcastInfo();
}

std::vector<CTransactionRef> PeerManagerImpl::AbortPrivateBroadcast(const uint256& id)
{
    std::vector<CTransactionRef> removed;
    size_t cancelled{0};
    // From a snapshot: a transaction another thread removes meanwhile just yields no count here.
    for (const PrivateBroadcast::TxBroadcastInfo& info : m_private_broadcast.GetBroadcastInfo()) {
        if (info.tx->GetHash().ToUint256() != id && info.tx->GetWitnessHash().ToUint256() != id) continue;
        const std::optional<size_t> confirmations{m_private_broadcast.Remove(info.tx)};
        if (!confirmations) continue;
        removed.push_back(info.tx);
        cancelled += PRIVATE_BROADCAST_CONNECTIONS - std::min(*confirmations, PRIVATE_BROADCAST_CONNECTIONS);
    }
    m_connman.SubPendingBroadcastConnections(cancelled);
    return removed;
}
