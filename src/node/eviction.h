// What inbound-peer eviction knows of each candidate, and the comparisons and predicates by which
// it ranks them: a sort with one of the orderings puts the candidates most worth keeping last,
// where the eviction steps protect them. Every ordering is a strict weak ordering with a fixed tie
// order. Pure functions; any thread.
#ifndef ZELTAR_NODE_EVICTION_H
#define ZELTAR_NODE_EVICTION_H

#include <netaddress.h>

#include <chrono>
#include <cstdint>

struct NodeEvictionCandidate {
    std::chrono::seconds m_connected_time{0};
    std::chrono::microseconds m_min_ping_time{0};
    std::chrono::seconds m_last_block_time{0};
    std::chrono::seconds m_last_tx_time{0};
    bool m_has_wanted_services{false};
    bool m_relay_txs{false};
    bool m_bloom_filter{false};
    uint64_t m_keyed_net_group{0};
    bool m_is_local{false};
    Network m_network{NET_UNROUTABLE};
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

/** A peer that relays no transactions but has the services we want. */
bool IsBlockRelayOnlyWithWantedServices(const NodeEvictionCandidate& candidate);

/**
 * Membership of a protected network group: the local group (is_local set) holds the local peers;
 * any other group holds the peers of its network.
 */
bool IsInNetworkGroup(const NodeEvictionCandidate& candidate, bool is_local, Network network);

/** The predicate of steps where every candidate qualifies. */
bool AnyCandidate(const NodeEvictionCandidate& candidate);

#endif // ZELTAR_NODE_EVICTION_H
