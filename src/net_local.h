// The node's own addresses as others may reach them, each scored by how sure the node is of it,
// and the choice of which one to advertise to a peer. One process-wide table under one leaf mutex:
// every function here may be called from any thread and holds the mutex only for the lookup.
#ifndef ZELTAR_NET_LOCAL_H
#define ZELTAR_NET_LOCAL_H

#include <netaddress.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

class CNode;

// A higher score is more trusted; each peer vote raises an entry by one.
inline constexpr int SCORE_NONE{0};
inline constexpr int SCORE_INTERFACE{1}; // an address of a local network interface
inline constexpr int SCORE_BIND{2};      // an address a listening socket is bound to
inline constexpr int SCORE_MAPPED{3};    // an address obtained by port mapping
inline constexpr int SCORE_MANUAL{4};    // -externalip, our onion service, our I2P listening address

struct LocalAddressInfo {
    int score{SCORE_NONE};
    uint16_t port{0};

    friend bool operator==(const LocalAddressInfo&, const LocalAddressInfo&) = default;
};

/** One entry per address: the port is not part of the key. */
using LocalAddressMap = std::map<CNetAddr, LocalAddressInfo>;

// A leaf lock; nothing is called out while it is held except logging.
extern std::mutex g_local_addresses_mutex;
extern LocalAddressMap g_local_addresses;

/** -listen: without it nothing is advertised. Set at start-up. */
extern std::atomic<bool> g_listen;
/** -discover: without it only scores of SCORE_MANUAL and up enter the table, and peers' views of us are not used. */
extern std::atomic<bool> g_discover;

/** False, table untouched, for an unroutable or unreachable address or a low score without discovery. */
bool AddLocal(const CService& addr, int score);
/** The address with GetListenPort as its port. */
bool AddLocal(const CNetAddr& addr, int score);
void RemoveLocal(const CService& addr);
/** A peer saw us at this address: raise its score; false when the address is not ours. */
bool VoteForLocal(const CService& addr);
/** The port plays no part. */
bool IsLocal(const CService& addr);
/** The address to tell this peer about, or nothing to advertise. */
std::optional<CService> GetLocalAddrForPeer(CNode& node);
/** Adds the host's interface addresses when discovery is on. */
void Discover();
/** Discover's work on a given list, so hosts without routable interfaces can still be tested. */
void AddInterfaceAddresses(const std::vector<CNetAddr>& addresses);
/** The first -bind port, else the first -whitebind port without noban, else -port or the network's default. */
uint16_t GetListenPort();

#endif // ZELTAR_NET_LOCAL_H
