// Network addresses. For now only the kinds of network a peer address can belong to, which the
// reachable-network set and the address code share. Plain values; any thread.
#ifndef ZELTAR_NETADDRESS_H
#define ZELTAR_NETADDRESS_H

/** The values are stored and compared as numbers; every kind is below NET_MAX. */
enum Network {
    NET_UNROUTABLE = 0,
    NET_IPV4 = 1,
    NET_IPV6 = 2,
    NET_ONION = 3,
    NET_I2P = 4,
    NET_CJDNS = 5,
    NET_INTERNAL = 6,
    NET_MAX = 7,
};

#endif // ZELTAR_NETADDRESS_H
