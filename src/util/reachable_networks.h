// The set of network kinds the node may connect to. Start-up narrows it from the network options, the
// Tor controller adds the onion network, and the address and connection code asks it. Thread-safe:
// every operation takes the set's own mutex and no other lock.
#ifndef ZELTAR_UTIL_REACHABLE_NETWORKS_H
#define ZELTAR_UTIL_REACHABLE_NETWORKS_H

#include <netaddress.h>

#include <mutex>
#include <unordered_set>

class ReachableNetworks
{
public:
    /** Every network kind is reachable until start-up says otherwise. */
    ReachableNetworks();

    void Add(Network net);
    void Remove(Network net);
    bool Contains(Network net) const;
    /** A copy, so a caller can test many addresses against one consistent view. */
    std::unordered_set<Network> All() const;

private:
    mutable std::mutex m_mutex;
    std::unordered_set<Network> m_reachable;
};

/** The node's own set: start-up narrows it, address lookups and the HTTP server read it. */
extern ReachableNetworks g_reachable_networks;

#endif // ZELTAR_UTIL_REACHABLE_NETWORKS_H
