/*
 * Keeps the queued transactions in a map with one send status per pick, and works out counts and
 * latest times from those statuses when asked. Add queues a transaction, PickTxForSend chooses one
 * and records the connection, NodeConfirmedReception finds that record again by node id and stamps
 * it, and GetStale reads the times back; Remove ends the cycle. FindNode and Stats take no lock
 * themselves and rely on the calling method holding m_mutex.
 */
#include <private_broadcast.h>

#include <algorithm>
#include <chrono>
#include <tuple>

namespace {
constexpr auto CONFIRMED_STALE_AFTER{std::chrono::seconds{60}};
constexpr auto UNCONFIRMED_STALE_AFTER{std::chrono::seconds{300}};

/** The peer's first send status, in map order and then pick order, with its entry; nulls when none. */
template <typename Map>
auto FindNode(Map& map, NodeId nodeid)
{
    using Entry = decltype(&*map.begin());
    using Send = decltype(&map.begin()->second.send_statuses.front());
    // A linear scan whose result points into the map, so the pointers may be used only while the
    // caller still holds the lock. With a const map they are pointers to const;
    // NodeConfirmedReception passes the mutable map because it writes through them.
    for (auto& entry : map) {
        for (auto& send : entry.second.send_statuses) {
            if (send.nodeid == nodeid) return std::pair<Entry, Send>{&entry, &send};
        }
    }
    return std::pair<Entry, Send>{nullptr, nullptr};
}
} // namespace

PrivateBroadcast::TxSendStats PrivateBroadcast::Stats(const TxSendStatus& status)
{
    // last_confirmed stays at the clock's epoch until a confirmation is seen, so test
    // num_confirmed before using it, as GetStale does.
    TxSendStats stats;
    for (const SendStatus& send : status.send_statuses) {
        ++stats.num_picked;
        stats.last_picked = std::max(stats.last_picked, send.picked);
        if (send.confirmed) {
            ++stats.num_confirmed;
            stats.last_confirmed = std::max(stats.last_confirmed, *send.confirmed);
        }
    }
    return stats;
}

bool PrivateBroadcast::Add(const CTransactionRef& tx)
{
    std::lock_guard lock{m_mutex};
    // try_emplace leaves an existing entry alone: adding a queued transaction again neither resets
    // its time_added nor drops its send statuses.
    return m_transactions.try_emplace(tx, TxSendStatus{NodeClock::now(), {}}).second;
}

std::optional<size_t> PrivateBroadcast::Remove(const CTransactionRef& tx)
{
    std::lock_guard lock{m_mutex};
    const auto it{m_transactions.find(tx)};
    if (it == m_transactions.end()) return std::nullopt;
    // Counted before the erase, which destroys the statuses.
    const size_t confirmed{Stats(it->second).num_confirmed};
    m_transactions.erase(it);
    return confirmed;
}

std::optional<CTransactionRef> PrivateBroadcast::PickTxForSend(NodeId nodeid, const CService& address)
{
    std::lock_guard lock{m_mutex};
    // Tuples compare left to right: one pick beats two whatever the rest; at two picks each, no
    // confirmation beats one; after that the older last pick wins.
    const auto rank{[](const TxSendStats& s) { return std::tuple{s.num_picked, s.num_confirmed, s.last_picked, s.last_confirmed}; }};
    auto chosen{m_transactions.end()};
    TxSendStats chosen_stats;
    for (auto it{m_transactions.begin()}; it != m_transactions.end(); ++it) {
        const TxSendStats stats{Stats(it->second)};
        // Only a strictly smaller entry replaces the choice, so a full tie keeps the first visited.
        if (chosen == m_transactions.end() || rank(stats) < rank(chosen_stats)) {
            chosen = it;
            chosen_stats = stats;
        }
    }
    if (chosen == m_transactions.end()) return std::nullopt;
    // Recorded under the same lock as the choice, so the next caller sees the raised count: with
    // two unpicked transactions queued, two connections get different ones.
    chosen->second.send_statuses.push_back(SendStatus{nodeid, address, NodeClock::now(), std::nullopt});
    return chosen->first;
}

std::optional<CTransactionRef> PrivateBroadcast::GetTxForNode(NodeId nodeid) const
{
    std::lock_guard lock{m_mutex};
    const auto [entry, send]{FindNode(m_transactions, nodeid)};
    if (entry == nullptr) return std::nullopt;
    return entry->first;
}

void PrivateBroadcast::NodeConfirmedReception(NodeId nodeid)
{
    std::lock_guard lock{m_mutex};
    const auto [entry, send]{FindNode(m_transactions, nodeid)};
    // An id without a send status, for instance because its transaction was removed meanwhile, is
    // ignored. A repeated confirmation overwrites the earlier time.
    if (send != nullptr) send->confirmed = NodeClock::now();
}

bool PrivateBroadcast::DidNodeConfirmReception(NodeId nodeid) const
{
    std::lock_guard lock{m_mutex};
    const auto [entry, send]{FindNode(m_transactions, nodeid)};
    return send != nullptr && send->confirmed.has_value();
}

bool PrivateBroadcast::HavePendingTransactions() const
{
    std::lock_guard lock{m_mutex};
    return !m_transactions.empty();
}

std::vector<CTransactionRef> PrivateBroadcast::GetStale() const
{
    std::lock_guard lock{m_mutex};
    const NodeClock::time_point now{NodeClock::now()};
    std::vector<CTransactionRef> stale;
    for (const auto& [tx, status] : m_transactions) {
        const TxSendStats stats{Stats(status)};
        // After a confirmation only its age counts: queued 400 s ago and confirmed 30 s ago is not
        // stale, while queued 400 s ago and never confirmed is. The comparison is strict, so
        // exactly 300 s is not stale yet.
        if (stats.num_confirmed > 0 ? stats.last_confirmed < now - CONFIRMED_STALE_AFTER : status.time_added < now - UNCONFIRMED_STALE_AFTER) {
            stale.push_back(tx);
        }
    }
    return stale;
}

std::vector<PrivateBroadcast::TxBroadcastInfo> PrivateBroadcast::GetBroadcastInfo() const
{
    std::lock_guard lock{m_mutex};
    std::vector<TxBroadcastInfo> info;
    info.reserve(m_transactions.size());
    for (const auto& [tx, status] : m_transactions) {
        TxBroadcastInfo& entry{info.emplace_back(TxBroadcastInfo{tx, status.time_added, {}})};
        entry.peers.reserve(status.send_statuses.size());
        for (const SendStatus& send : status.send_statuses) entry.peers.push_back(PeerSendInfo{send.address, send.picked, send.confirmed});
    }
    return info;
}
