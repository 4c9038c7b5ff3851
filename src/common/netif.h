// The host's own network interfaces as the node sees them. Reads the system's list on each call;
// any thread.
#ifndef ZELTAR_COMMON_NETIF_H
#define ZELTAR_COMMON_NETIF_H

#include <netaddress.h>

#include <vector>

/** IPv4 and IPv6 addresses of interfaces that are up, running and not loopback, in the system's order. */
std::vector<CNetAddr> GetLocalAddresses();

#endif // ZELTAR_COMMON_NETIF_H
