/*
 * Each method holds the mutex for one set operation, so a Contains followed by an Add is not
 * atomic as a pair. Adding a present network or removing an absent one changes nothing.
 */
#include <util/reachable_networks.h>

ReachableNetworks::ReachableNetworks()
    : m_reachable{NET_UNROUTABLE, NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS, NET_INTERNAL}
{
}

void ReachableNetworks::Add(Network net)
{
    std::lock_guard lock{m_mutex};
    m_reachable.insert(net);
}

void ReachableNetworks::Remove(Network net)
{
    std::lock_guard lock{m_mutex};
    m_reachable.erase(net);
}

bool ReachableNetworks::Contains(Network net) const
{
    std::lock_guard lock{m_mutex};
    return m_reachable.contains(net);
}

std::unordered_set<Network> ReachableNetworks::All() const
{
    std::lock_guard lock{m_mutex};
    return m_reachable;
}

ReachableNetworks g_reachable_networks;
