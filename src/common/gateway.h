// The next hop of the host's default route per address family, read from the kernel's routing
// table over netlink on the calling thread (so a thread that joined a network namespace sees that
// namespace's routes). No state; any thread.
#ifndef ZELTAR_COMMON_GATEWAY_H
#define ZELTAR_COMMON_GATEWAY_H

#include <netaddress.h>

#include <optional>

#include <sys/socket.h>

/** The default route's gateway of the family (AF_INET or AF_INET6), as the kernel gives it. */
std::optional<CNetAddr> QueryDefaultGatewayImpl(sa_family_t family);

/** The gateway of the default route for NET_IPV4 or NET_IPV6; none for other networks or 0.0.0.0/::. */
std::optional<CNetAddr> QueryDefaultGateway(Network network);

#endif // ZELTAR_COMMON_GATEWAY_H
