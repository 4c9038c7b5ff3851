#include <node/eviction.h>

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
