/*
 * Chooses which inbound peer to disconnect by narrowing one list in place. Exempt peers leave
 * first, then each protection step sorts the list and cuts from its best-ranked tail, so later
 * steps see only peers still unprotected. The last of these steps protects half of what remains
 * and leaves the newest connection first, an order the final choice depends on. That choice groups
 * the rest by keyed network group and takes the newest member of the largest group.
 */
#include <node/eviction.h>

#include <util/check.h>

#include <array>
#include <map>

bool OrderByMinPingDescending(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    return a.m_min_ping_time > b.m_min_ping_time;
}

bool OrderByConnectTimeDescending(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    return a.m_connected_time > b.m_connected_time;
}

bool OrderByKeyedNetGroup(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    return a.m_keyed_net_group < b.m_keyed_net_group;
}

bool OrderByBlockRelayTime(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    // Relayers go first so that the peers the paired predicate accepts gather at the tail.
    if (a.m_relay_txs != b.m_relay_txs) return a.m_relay_txs;
    if (a.m_last_block_time != b.m_last_block_time) return a.m_last_block_time < b.m_last_block_time;
    if (a.m_has_wanted_services != b.m_has_wanted_services) return b.m_has_wanted_services;
    return a.m_connected_time > b.m_connected_time;
}

bool OrderByLastTxTime(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    if (a.m_last_tx_time != b.m_last_tx_time) return a.m_last_tx_time < b.m_last_tx_time;
    if (a.m_relay_txs != b.m_relay_txs) return b.m_relay_txs;
    if (a.m_bloom_filter != b.m_bloom_filter) return a.m_bloom_filter;
    return a.m_connected_time > b.m_connected_time;
}

bool IsBlockRelayOnlyWithWantedServices(const NodeEvictionCandidate& candidate)
{
    return !candidate.m_relay_txs && candidate.m_has_wanted_services;
}

bool IsInNetworkGroup(const NodeEvictionCandidate& candidate, bool is_local, Network network)
{
    return is_local ? candidate.m_is_local : candidate.m_network == network;
}

bool AnyCandidate(const NodeEvictionCandidate&)
{
    return true;
}

bool OrderByLastBlockTime(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    if (a.m_last_block_time != b.m_last_block_time) return a.m_last_block_time < b.m_last_block_time;
    if (a.m_has_wanted_services != b.m_has_wanted_services) return b.m_has_wanted_services;
    return a.m_connected_time > b.m_connected_time;
}

bool OrderByNetworkThenConnectTime::operator()(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b) const
{
    // Returning b's membership puts members after the others, where the tail is cut.
    if (is_local && a.m_is_local != b.m_is_local) return b.m_is_local;
    if ((a.m_network == network) != (b.m_network == network)) return b.m_network == network;
    return a.m_connected_time > b.m_connected_time;
}

void ProtectEvictionCandidatesByRatio(std::vector<NodeEvictionCandidate>& candidates)
{
    const size_t initial_size{candidates.size()};
    // For 40 candidates 20 are protected, of which up to 10 through their network group; both
    // halvings round down.
    const size_t total_protect{initial_size / 2};
    const size_t max_protect_by_network{total_protect / 2};
    size_t num_protected{0};

    struct ProtectedGroup {
        bool is_local;
        Network network;
        size_t count;
    };
    // The order breaks ties between equal counts; the local group's network is never compared.
    std::array<ProtectedGroup, 4> groups{{{false, NET_CJDNS, 0}, {false, NET_I2P, 0}, {true, NET_MAX, 0}, {false, NET_ONION, 0}}};
    for (ProtectedGroup& group : groups) {
        group.count = static_cast<size_t>(std::count_if(candidates.begin(), candidates.end(), [&](const NodeEvictionCandidate& c) {
            return IsInNetworkGroup(c, group.is_local, group.network);
        }));
    }
    std::stable_sort(groups.begin(), groups.end(), [](const ProtectedGroup& a, const ProtectedGroup& b) { return a.count < b.count; });

    while (num_protected < max_protect_by_network) {
        const size_t num_groups{static_cast<size_t>(std::count_if(groups.begin(), groups.end(), [](const ProtectedGroup& g) { return g.count > 0; }))};
        if (num_groups == 0) break;
        // With 10 places, 2 I2P and 12 onion peers, the first round offers 5 to each group and
        // takes 2 and 5; the second gives onion the last 3. The minimum of 1 lets the final places
        // go out when there are more groups than places.
        const size_t per_group{std::max<size_t>((max_protect_by_network - num_protected) / num_groups, 1)};
        bool progress{false};
        for (ProtectedGroup& group : groups) {
            if (group.count == 0) continue;
            const size_t before{candidates.size()};
            ProtectLastCandidates(candidates, OrderByNetworkThenConnectTime{group.is_local, group.network}, per_group,
                                  [&](const NodeEvictionCandidate& c) { return IsInNetworkGroup(c, group.is_local, group.network); });
            const size_t removed{before - candidates.size()};
            if (removed == 0) continue;
            progress = true;
            num_protected += removed;
            if (num_protected >= max_protect_by_network) break;
            group.count -= removed;
        }
        // A local peer can also count in its network's group, so a count may outlast its members.
        // A round that removes nobody must end the loop, or it would repeat without end.
        if (!progress) break;
    }
    AssertOrFail(num_protected == initial_size - candidates.size(), std::source_location::current(),
                 "num_protected == initial_size - eviction_candidates.size()");
    // Places the groups left unused go to the longest-connected. The sort matters even when no
    // place is left, as it sets the newest-first order SelectNodeToEvict reads.
    ProtectLastCandidates(candidates, OrderByConnectTimeDescending, total_protect - num_protected);
}

std::optional<NodeId> SelectNodeToEvict(std::vector<NodeEvictionCandidate>&& candidates)
{
    std::erase_if(candidates, [](const NodeEvictionCandidate& c) { return c.m_noban; });
    std::erase_if(candidates, [](const NodeEvictionCandidate& c) { return c.m_conn_type != ConnectionType::INBOUND; });

    // Each step protects peers an attacker would find costly to imitate.
    ProtectLastCandidates(candidates, OrderByKeyedNetGroup, 4);
    ProtectLastCandidates(candidates, OrderByMinPingDescending, 8);
    ProtectLastCandidates(candidates, OrderByLastTxTime, 4);
    // Only peers among the last 8 that also satisfy the predicate leave; others in that tail stay
    // candidates.
    ProtectLastCandidates(candidates, OrderByBlockRelayTime, 8, IsBlockRelayOnlyWithWantedServices);
    ProtectLastCandidates(candidates, OrderByLastBlockTime, 4);
    ProtectEvictionCandidatesByRatio(candidates);

    // Halving a non-empty list leaves at least one, so this holds only when the fixed steps took
    // everyone, as they do with up to 20 eligible peers (4, 8, 4 and 4).
    if (candidates.empty()) return std::nullopt;

    // Peers protected above are already gone, so the preference chooses among the unprotected
    // only.
    if (std::any_of(candidates.begin(), candidates.end(), [](const NodeEvictionCandidate& c) { return c.m_prefer_evict; })) {
        std::erase_if(candidates, [](const NodeEvictionCandidate& c) { return !c.m_prefer_evict; });
    }

    // Candidates arrive newest first: a group's first member is its newest.
    struct GroupTally {
        size_t size{0};
        size_t first{0};
    };
    std::map<uint64_t, GroupTally> groups;
    size_t best_size{0};
    std::chrono::seconds best_time{0};
    size_t best_first{0};
    for (size_t i{0}; i < candidates.size(); ++i) {
        GroupTally& group{groups[candidates[i].m_keyed_net_group]};
        if (group.size == 0) group.first = i;
        ++group.size;
        const std::chrono::seconds time{candidates[group.first].m_connected_time};
        // Equal sizes go to the group whose newest member connected later: times 90 and 70 against
        // 80 and 60 pick the peer of time 90.
        if (group.size > best_size || (group.size == best_size && time > best_time)) {
            best_size = group.size;
            best_time = time;
            best_first = group.first;
        }
    }
    return candidates[best_first].id;
}
