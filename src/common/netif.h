// The host's own network configuration as the node sees it: the addresses of its interfaces and
// the default gateway per address family. Port mapping asks for both; address discovery lists the
// interfaces. Each call reads the system afresh on the calling thread (so a thread that joined a
// network namespace sees that namespace); no state, any thread.
#ifndef ZELTAR_COMMON_NETIF_H
#define ZELTAR_COMMON_NETIF_H

#include <netaddress.h>

#include <optional>
#include <vector>

#include <sys/socket.h>

/**
 * IPv4 and IPv6 addresses of interfaces that are up, running and not loopback, in the system's
 * order, IPv6 ones with their scope. Empty, with an error logged, when the system query fails.
 */
std::vector<CNetAddr> GetLocalAddresses();

/** The next hop of the main table's default route of the family (AF_INET or AF_INET6), as the kernel gives it. */
std::optional<CNetAddr> QueryDefaultGatewayImpl(sa_family_t family);

/** The default gateway of NET_IPV4 or NET_IPV6; none for other networks and for 0.0.0.0 or ::. */
std::optional<CNetAddr> QueryDefaultGateway(Network network);

#endif // ZELTAR_COMMON_NETIF_H
