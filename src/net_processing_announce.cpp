// What the send loop tells a peer on its own initiative: the one-time "sendheaders", new blocks by
// "headers", "cmpctblock" or "inv", transactions trickled on random timers so that announcement
// times reveal little about where a transaction came from, and the fee filter. Message-handler
// thread; lock order cs_main, m_announce_mutex, m_recent_block_mutex, and cs_main, the TxRelay
// inventory mutex, its filter mutex, the pool's lock.
#include <net_processing_impl.h>

#include <blockencodings.h>
#include <chain.h>
#include <consensus/amount.h>
#include <kernel/mempool_entry.h>
#include <logging.h>
#include <net_permissions.h>
#include <node/blockstorage.h>
#include <policy/feerate.h>
#include <protocol.h>
#include <tx_ser_params.h>
#include <txgraph.h>
#include <txmempool.h>
#include <util/check.h>
#include <validation.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

namespace {

/** Peers from this version on understand "sendheaders". */
constexpr int SENDHEADERS_VERSION{70'012};
/** Peers from this version on understand "feefilter". */
constexpr int FEEFILTER_VERSION{70'013};
/** Room reserved in the pass's inventory vector before anything is known of its size. */
constexpr size_t INVENTORY_VECTOR_RESERVE{70};

std::span<const unsigned char> InventoryKey(const uint256& hash) { return {hash.begin(), uint256::size()}; }

/** One "inv" holds at most MAX_INV_SZ entries: a full vector goes out and starts again. */
void PushInventoryWhenFull(const PeerManagerImpl& peerman, CNode& node, std::vector<CInv>& inventory)
{
    if (inventory.size() < MAX_INV_SZ) return;
    peerman.PushInventoryMessage(node, NetMsgType::INV, inventory);
    inventory.clear();
}

/** How the peer knows a pool transaction: by wtxid once it relays by wtxid. */
CInv TransactionInv(const Peer& peer, const CTransaction& tx)
{
    return peer.m_uses_wtxid ? CInv{MSG_WTX, tx.GetWitnessHash().ToUint256()} : CInv{MSG_TX, tx.GetHash().ToUint256()};
}

} // namespace

void PeerManagerImpl::MaybeSendSendHeaders(CNode& node, Peer& peer)
{
    if (peer.m_sendheaders_sent || node.m_common_version < SENDHEADERS_VERSION) return;
    const std::lock_guard lock{cs_main};
    const CNodeState* state{Assert(State(node.GetId()))};
    // Headers announcements only from a peer that shows a chain worth following; until then "inv"
    // leaves us free to ignore what it announces.
    if (state->m_best_known_block == nullptr || !(state->m_best_known_block->nChainWork > m_chainman.MinimumChainWork())) return;
    MakeAndPushMessage(node, NetMsgType::SENDHEADERS);
    peer.m_sendheaders_sent = true;
}

bool PeerManagerImpl::PushCompactAnnouncement(CNode& node, const CBlockIndex& block)
{
    std::optional<CSerializedNetMsg> recent;
    {
        const std::lock_guard lock{m_recent_block_mutex};
        if (m_recent_compact_block && m_recent_block_hash == block.GetBlockHash()) {
            recent.emplace();
            recent->m_type = NetMsgType::CMPCTBLOCK;
            ByteVectorWriter{recent->data, 0, *m_recent_compact_block};
        }
    }
    if (recent) {
        m_connman.PushMessage(&node, std::move(*recent));
        return true;
    }
    CBlock stored;
    if (!m_chainman.m_blockman.ReadBlock(stored, block)) {
        // Corrupt or vanished block data must not stop the node: the peer can still ask by "inv".
        LogError("Cannot load block from disk, %s\n", node.LogPeer());
        return false;
    }
    MakeAndPushMessage(node, NetMsgType::CMPCTBLOCK, CBlockHeaderAndShortTxIDs{stored, m_rng.Next64()});
    return true;
}

void PeerManagerImpl::SendBlockAnnouncements(CNode& node, Peer& peer, CNodeState& state)
{
    AssertLockHeld(cs_main);
    const std::lock_guard lock{peer.m_announce_mutex};
    std::vector<uint256>& queue{peer.m_blocks_to_announce};
    bool revert_to_inv{!((peer.m_wants_headers && queue.size() <= MAX_HEADERS_ANNOUNCED) ||
                         (!peer.m_wants_headers && state.m_wants_hb_compact_blocks && queue.size() <= 1))};
    RefreshBestKnownBlock(node.GetId());
    const CChain& active{m_chainman.ActiveChain()};
    const CBlockIndex* best{nullptr};
    // Header-only blocks: each serialises as its header and a zero transaction count.
    std::vector<CBlock> headers;
    if (!revert_to_inv) {
        bool found_start{false};
        for (const uint256& hash : queue) {
            const CBlockIndex* block{Assert(m_chainman.m_blockman.LookupBlockIndex(hash))};
            // Reorganised away, or not one chain: headers would not connect for the peer.
            if (active[block->nHeight] != block || (best != nullptr && block->pprev != best)) {
                revert_to_inv = true;
                break;
            }
            best = block;
            if (found_start) {
                headers.emplace_back(block->GetBlockHeader());
            } else if (PeerKnowsHeader(&state, block)) {
                continue;
            } else if (block->pprev == nullptr || PeerKnowsHeader(&state, block->pprev)) {
                found_start = true;
                headers.emplace_back(block->GetBlockHeader());
            } else {
                revert_to_inv = true;
                break;
            }
        }
    }
    if (!revert_to_inv && !headers.empty()) {
        if (headers.size() == 1 && state.m_wants_hb_compact_blocks) {
            LogDebug(KXLog::NET, "%s sending header-and-ids %s to peer=%d\n", "SendMessages", best->GetBlockHash().ToString(), node.GetId());
            if (PushCompactAnnouncement(node, *best)) {
                state.m_best_header_sent = best;
            } else {
                revert_to_inv = true;
            }
        } else if (peer.m_wants_headers) {
            if (headers.size() > 1) {
                LogDebug(KXLog::NET, "%s: %u headers, range (%s, %s), to peer=%d\n", "SendMessages", headers.size(),
                         headers.front().GetHash().ToString(), headers.back().GetHash().ToString(), node.GetId());
            } else {
                LogDebug(KXLog::NET, "%s: sending header %s to peer=%d\n", "SendMessages", headers.front().GetHash().ToString(), node.GetId());
            }
            MakeAndPushMessage(node, NetMsgType::HEADERS, TX_SER_WITH_WITNESS(headers));
            state.m_best_header_sent = best;
        } else {
            revert_to_inv = true;
        }
    }
    if (revert_to_inv && !queue.empty()) {
        // The newest block alone: the peer's "getheaders" fills in whatever it lacks below it.
        const uint256& hash{queue.back()};
        const CBlockIndex* block{Assert(m_chainman.m_blockman.LookupBlockIndex(hash))};
        if (!active.Includes(block)) {
            LogDebug(KXLog::NET, "Announcing block %s not on main chain (tip=%s)\n", hash.ToString(), active.Tip()->GetBlockHash().ToString());
        }
        if (!PeerKnowsHeader(&state, block)) {
            peer.m_blocks_to_inv.push_back(hash);
            LogDebug(KXLog::NET, "%s: sending inv peer=%d hash=%s\n", "SendMessages", node.GetId(), hash.ToString());
        }
    }
    queue.clear();
}

void PeerManagerImpl::SendInventory(CNode& node, Peer& peer, CNodeState&, std::chrono::microseconds now)
{
    AssertLockHeld(cs_main);
    std::vector<CInv> inventory;
    {
        const std::lock_guard lock{peer.m_announce_mutex};
        inventory.reserve(std::max(INVENTORY_VECTOR_RESERVE, peer.m_blocks_to_inv.size()));
        for (const uint256& hash : peer.m_blocks_to_inv) {
            inventory.emplace_back(MSG_BLOCK, hash);
            PushInventoryWhenFull(*this, node, inventory);
        }
        peer.m_blocks_to_inv.clear();
    }
    if (TxRelay* tx_relay{peer.GetTxRelay()}) AnnounceTransactions(node, peer, *tx_relay, now, inventory);
    if (!inventory.empty()) PushInventoryMessage(node, NetMsgType::INV, inventory);
}

void PeerManagerImpl::AnnounceTransactions(CNode& node, Peer& peer, TxRelay& tx_relay, std::chrono::microseconds now,
                                           std::vector<CInv>& inventory)
{
    AssertLockHeld(cs_main);
    const std::lock_guard inventory_lock{tx_relay.m_inventory_mutex};
    bool trickle{node.HasPermission(NetPermissionFlags::NoBan)};
    if (tx_relay.m_next_inv_time < now) {
        trickle = true;
        if (node.IsInboundConn()) {
            // One timer per network key: many inbound connections from one network learn no more
            // about announcement times than one.
            std::chrono::microseconds& shared{m_inbound_inv_times[node.m_network_key]};
            if (shared < now) shared = now + m_rng.ExponentialDuration(INBOUND_INVENTORY_BROADCAST_INTERVAL);
            tx_relay.m_next_inv_time = shared;
        } else {
            tx_relay.m_next_inv_time = now + m_rng.ExponentialDuration(OUTBOUND_INVENTORY_BROADCAST_INTERVAL);
        }
    }
    if (!trickle) return;
    {
        const std::lock_guard filter_lock{tx_relay.m_filter_mutex};
        if (!tx_relay.m_wants_tx_relay) tx_relay.m_inventory_to_send.clear();
    }

    if (tx_relay.m_mempool_requested) {
        const std::vector<PoolTxInfo> pool{m_mempool.InfoForAll()};
        tx_relay.m_mempool_requested = false;
        const CFeeRate filter_rate{tx_relay.m_peer_feefilter.load()};
        const std::lock_guard filter_lock{tx_relay.m_filter_mutex};
        for (const PoolTxInfo& info : pool) {
            const CInv inv{TransactionInv(peer, *info.tx)};
            tx_relay.m_inventory_to_send.erase(info.tx->GetWitnessHash());
            if (info.fee < filter_rate.GetFee(static_cast<int32_t>(info.vsize))) continue;
            if (tx_relay.m_peer_filter && !tx_relay.m_peer_filter->MatchAndUpdate(*info.tx)) continue;
            tx_relay.m_known_inventory.Insert(InventoryKey(inv.hash));
            inventory.push_back(inv);
            PushInventoryWhenFull(*this, node, inventory);
        }
    }

    const CFeeRate filter_rate{tx_relay.m_peer_feefilter.load()};
    const std::lock_guard filter_lock{tx_relay.m_filter_mutex};
    // Held from the heap to the last pop: the entries looked up once stay valid.
    const std::lock_guard pool_lock{m_mempool.m_pool_mutex};
    std::set<Wtxid>& queue{tx_relay.m_inventory_to_send};
    const size_t limit{std::min(INVENTORY_BROADCAST_MAX, INVENTORY_BROADCAST_TARGET + INVENTORY_BROADCAST_PER_THOUSAND * (queue.size() / 1000))};
    struct QueuedTx {
        std::set<Wtxid>::iterator queued;
        const CTxMemPoolEntry* entry;
    };
    std::vector<QueuedTx> heap;
    heap.reserve(queue.size());
    for (auto it{queue.begin()}; it != queue.end();) {
        if (const auto entry{m_mempool.GetIter(*it)}) {
            heap.push_back({it, &**entry});
            ++it;
        } else {
            // Gone from the pool: first off the heap in the pool's comparison, and dropped uncounted.
            it = queue.erase(it);
        }
    }
    // Max-heap on "announce first", by the main-level order that CompareMiningScoreWithTopology
    // reads, so that a parent goes out before its child; each entry was looked up only once.
    const auto announce_later{[&](const QueuedTx& a, const QueuedTx& b) { return m_mempool.m_txgraph->CompareMainOrder(*b.entry, *a.entry) < 0; }};
    std::make_heap(heap.begin(), heap.end(), announce_later);
    size_t announced{0};
    while (!heap.empty() && announced < limit) {
        std::pop_heap(heap.begin(), heap.end(), announce_later);
        const QueuedTx top{heap.back()};
        heap.pop_back();
        queue.erase(top.queued);
        const CTransaction& tx{top.entry->GetTx()};
        const CInv inv{TransactionInv(peer, tx)};
        if (tx_relay.m_known_inventory.Contains(InventoryKey(inv.hash))) continue;
        if (top.entry->GetFee() < filter_rate.GetFee(static_cast<int32_t>(top.entry->GetTxSize()))) continue;
        if (tx_relay.m_peer_filter && !tx_relay.m_peer_filter->MatchAndUpdate(tx)) continue;
        inventory.push_back(inv);
        ++announced;
        PushInventoryWhenFull(*this, node, inventory);
        tx_relay.m_known_inventory.Insert(InventoryKey(inv.hash));
    }
    // What the peer may now fetch from the pool: nothing newer than this announcement.
    tx_relay.m_inv_sequence_mark = m_mempool.CurrentSequence();
}

CAmount PeerManagerImpl::InitialDownloadFeefilter()
{
    if (!m_initial_download_feefilter) m_initial_download_feefilter = m_fee_filter_rounder.Round(MAX_MONEY);
    return *m_initial_download_feefilter;
}

void PeerManagerImpl::MaybeSendFeefilter(CNode& node, Peer& peer, std::chrono::microseconds now)
{
    if (m_opts.ignore_incoming_txs || node.m_common_version < FEEFILTER_VERSION || node.HasPermission(NetPermissionFlags::ForceRelay) ||
        node.m_conn_type == ConnectionType::BLOCK_RELAY) {
        return;
    }
    CAmount current{m_mempool.GetMinFee(m_mempool.m_opts.max_size_bytes).GetFeePerK()};
    if (m_chainman.IsInitialBlockDownload()) {
        // Nothing is worth relaying to us before we can check it.
        current = MAX_MONEY;
    } else if (peer.m_feefilter_sent == InitialDownloadFeefilter()) {
        // Out of initial download: the real filter replaces the blocking one now, not at its timer.
        peer.m_next_feefilter_time = std::chrono::microseconds{0};
    }
    if (now > peer.m_next_feefilter_time) {
        const CAmount to_send{std::max(m_fee_filter_rounder.Round(current), m_mempool.m_opts.min_relay_feerate.GetFeePerK())};
        if (to_send != peer.m_feefilter_sent) {
            MakeAndPushMessage(node, NetMsgType::FEEFILTER, to_send);
            peer.m_feefilter_sent = to_send;
        }
        peer.m_next_feefilter_time = now + m_rng.ExponentialDuration(AVG_FEEFILTER_BROADCAST_INTERVAL);
    } else if (peer.m_next_feefilter_time > now + MAX_FEEFILTER_CHANGE_DELAY &&
               (current < 3 * peer.m_feefilter_sent / 4 || current > 4 * peer.m_feefilter_sent / 3)) {
        const auto delay_limit{std::chrono::duration_cast<std::chrono::microseconds>(MAX_FEEFILTER_CHANGE_DELAY)};
        peer.m_next_feefilter_time = now + std::chrono::microseconds{m_rng.Below(delay_limit.count())};
    }
}
