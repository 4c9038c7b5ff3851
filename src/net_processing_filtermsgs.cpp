// What a peer asks us to filter: its bloom filter on the transactions we relay to it, its minimum fee
// rate, and its requests for compact block filters (served in net_processing_filters.cpp).
#include <net_processing_impl.h>

#include <consensus/amount.h>
#include <logging.h>
#include <policy/feerate.h>
#include <protocol.h>

#include <memory>
#include <mutex>
#include <vector>

namespace {

/** The largest data push a script may hold, and so the largest item worth filtering on. */
constexpr size_t MAX_FILTERADD_SIZE{520};

} // namespace

bool PeerManagerImpl::RefuseUnofferedBloom(CNode& node, const Peer& peer, const std::string& msg_type)
{
    if (peer.m_local_services & NODE_BLOOM) return false;
    LogDebug(KXLog::NET, "%s received despite not offering bloom services, %s", msg_type, node.DisconnectMsg());
    node.m_disconnect_requested = true;
    return true;
}

void PeerManagerImpl::HandleFilterLoad(CNode& node, Peer& peer, const ReceivedMessage& msg)
{
    if (RefuseUnofferedBloom(node, peer, msg.m_type)) return;
    auto filter{std::make_unique<PeerBloomFilter>()};
    msg.m_payload >> *filter;
    if (!filter->IsWithinSizeConstraints()) {
        Misbehaving(peer, "too-large bloom filter");
        return;
    }
    TxRelay* tx_relay{peer.GetTxRelay()};
    if (tx_relay == nullptr) return;
    {
        const std::lock_guard lock{tx_relay->m_filter_mutex};
        tx_relay->m_peer_filter = std::move(filter);
        tx_relay->m_wants_tx_relay = true;
    }
    node.m_bloom_filter_loaded = true;
    node.m_relays_txs = true;
}

void PeerManagerImpl::HandleFilterAdd(CNode& node, Peer& peer, const ReceivedMessage& msg)
{
    if (RefuseUnofferedBloom(node, peer, msg.m_type)) return;
    std::vector<unsigned char> data;
    msg.m_payload >> data;
    bool bad{data.size() > MAX_FILTERADD_SIZE};
    if (!bad) {
        if (TxRelay* tx_relay{peer.GetTxRelay()}) {
            const std::lock_guard lock{tx_relay->m_filter_mutex};
            if (tx_relay->m_peer_filter) {
                tx_relay->m_peer_filter->insert(data);
            } else {
                bad = true;
            }
        }
    }
    if (bad) Misbehaving(peer, "bad filteradd message");
}

void PeerManagerImpl::HandleFilterClear(CNode& node, Peer& peer, const ReceivedMessage& msg)
{
    if (RefuseUnofferedBloom(node, peer, msg.m_type)) return;
    TxRelay* tx_relay{peer.GetTxRelay()};
    if (tx_relay == nullptr) return;
    {
        const std::lock_guard lock{tx_relay->m_filter_mutex};
        tx_relay->m_peer_filter.reset();
        tx_relay->m_wants_tx_relay = true;
    }
    node.m_bloom_filter_loaded = false;
    node.m_relays_txs = true;
}

void PeerManagerImpl::HandleFeeFilter(CNode& node, Peer& peer, const ReceivedMessage& msg)
{
    CAmount fee_rate{0};
    msg.m_payload >> fee_rate;
    // Outside the amount range the value means nothing; the peer is not at fault for it.
    if (!MoneyRange(fee_rate)) return;
    if (TxRelay* tx_relay{peer.GetTxRelay()}) tx_relay->m_peer_feefilter = fee_rate;
    LogDebug(KXLog::NET, "received: feefilter of %s from peer=%d\n", CFeeRate{fee_rate}.ToString(), node.GetId());
}

void PeerManagerImpl::HandleGetCFilters(CNode& node, Peer& peer, const ReceivedMessage& msg) { ProcessGetCFilters(node, peer, msg.m_payload); }
void PeerManagerImpl::HandleGetCFHeaders(CNode& node, Peer& peer, const ReceivedMessage& msg) { ProcessGetCFHeaders(node, peer, msg.m_payload); }
void PeerManagerImpl::HandleGetCFCheckPt(CNode& node, Peer& peer, const ReceivedMessage& msg) { ProcessGetCFCheckPt(node, peer, msg.m_payload); }
