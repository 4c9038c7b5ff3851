// What inbound-peer eviction knows of each candidate, and the comparisons and predicates by which
// it ranks them: a sort with one of the orderings puts the candidates most worth keeping last,
// where the eviction steps protect them. Every ordering is a strict weak ordering with a fixed tie
// order; the eviction steps themselves choose the one inbound peer to drop when the slots are
// full. Pure functions on a private copy of the candidates; any thread, no locks.
#ifndef ZELTAR_NODE_EVICTION_H
#define ZELTAR_NODE_EVICTION_H

#include <net.h>
#include <netaddress.h>
#include <node/connection_types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

struct NodeEvictionCandidate {
    NodeId id{0};
    std::chrono::seconds m_connected_time{0};
    std::chrono::microseconds m_min_ping_time{0};
    std::chrono::seconds m_last_block_time{0};
    std::chrono::seconds m_last_tx_time{0};
    bool m_has_wanted_services{false};
    bool m_relay_txs{false};
    bool m_bloom_filter{false};
    uint64_t m_keyed_net_group{0};
    bool m_prefer_evict{false};
    bool m_is_local{false};
    Network m_network{NET_UNROUTABLE};
    bool m_noban{false};
    ConnectionType m_conn_type{ConnectionType::INBOUND};
};

/** Slower peers first: a sorts before b when its minimum ping time is greater. */
bool OrderByMinPingDescending(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b);

/** Newer connections first: a sorts before b when it connected later. */
bool OrderByConnectTimeDescending(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b);

/** Ascending keyed network group. */
bool OrderByKeyedNetGroup(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b);

/**
 * Ranks block-relay-only peers by the blocks they gave us: transaction relayers first, then the
 * earlier last block, then the one without the wanted services, then the later connection.
 */
bool OrderByBlockRelayTime(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b);

/**
 * Ranks peers by the transactions they gave us: the earlier last transaction first, then the
 * non-relayer, then the one with a bloom filter, then the later connection.
 */
bool OrderByLastTxTime(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b);

/**
 * Ranks peers by the blocks they gave us: the earlier last block first, then the one without the
 * wanted services, then the later connection.
 */
bool OrderByLastBlockTime(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b);

/**
 * Puts the members of one protected network group last (locality first for the local group),
 * each part newest connection first.
 */
struct OrderByNetworkThenConnectTime {
    bool is_local;
    Network network;
    bool operator()(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b) const;
};

/** A peer that relays no transactions but has the services we want. */
bool IsBlockRelayOnlyWithWantedServices(const NodeEvictionCandidate& candidate);

/**
 * Membership of a protected network group: the local group (is_local set) holds the local peers;
 * any other group holds the peers of its network.
 */
bool IsInNetworkGroup(const NodeEvictionCandidate& candidate, bool is_local, Network network);

/** The predicate of steps where every candidate qualifies. */
bool AnyCandidate(const NodeEvictionCandidate& candidate);

/**
 * Sorts with the comparator (unstable), then drops from the last min(k, size) candidates those
 * the predicate holds for: they are protected from eviction. The rest keep their order.
 */
template <typename Comparator, typename Predicate = bool (*)(const NodeEvictionCandidate&)>
void ProtectLastCandidates(std::vector<NodeEvictionCandidate>& candidates, Comparator comparator, size_t k,
                           Predicate predicate = AnyCandidate)
{
    std::sort(candidates.begin(), candidates.end(), comparator);
    const auto tail{candidates.end() - static_cast<std::ptrdiff_t>(std::min(k, candidates.size()))};
    candidates.erase(std::remove_if(tail, candidates.end(), predicate), candidates.end());
}

/**
 * Protects half the candidates: up to a quarter spread over the CJDNS, I2P, localhost and onion
 * peers (the rarest group first), so that these stay reachable, then the longest-connected.
 * Leaves the rest newest connection first.
 */
void ProtectEvictionCandidatesByRatio(std::vector<NodeEvictionCandidate>& candidates);

/**
 * The inbound peer to disconnect to make room, or none when every candidate is protected: the
 * newest member of the largest net group among the unprotected (prefer-evict peers first).
 */
std::optional<NodeId> SelectNodeToEvict(std::vector<NodeEvictionCandidate>&& candidates);

#endif // ZELTAR_NODE_EVICTION_H
