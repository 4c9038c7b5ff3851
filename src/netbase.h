// Address lookups for the node's servers: numeric host, address-and-port and subnet texts turned
// into CNetAddr, CService and CSubNet. Used by the HTTP server's binding and allow list.
// Stateless apart from reading g_reachable_networks; any thread.
#ifndef ZELTAR_NETBASE_H
#define ZELTAR_NETBASE_H

#include <netaddress.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/**
 * The first address the text stands for; "[::1]" may carry brackets. Only numeric addresses are
 * read (allow_lookup asks for name resolution, which the node does not do here); a text with a NUL
 * character gives none.
 */
std::optional<CNetAddr> LookupHost(const std::string& name, bool allow_lookup);

/** The numeric address with the port; a default (invalid) CService when the text is no address. */
CService LookupNumeric(const std::string& name, uint16_t port);

/**
 * "addr", "addr/prefix-length" or "addr/netmask", numeric only; not valid when any part does not
 * parse, the prefix is out of range or the mask is not contiguous.
 */
CSubNet LookupSubNet(const std::string& text);

/** A copy whose IPv6 address in fc00::/8 is a CJDNS address when that network is reachable. */
CService FlipIPv6ToCJDNSIfReachable(const CService& service);

/** The names options accept for the networks peers can be on, in network order, for help texts. */
std::vector<std::string> GetNetworkNames();
/** "ipv4", "ipv6", "onion", "i2p" or "cjdns" in any case; anything else is NET_UNROUTABLE. */
Network ParseNetwork(std::string_view name);

inline constexpr int DEFAULT_CONNECT_TIMEOUT{5000};
/** Milliseconds a socket connect may take; set at start-up, then only read. */
extern int g_connect_timeout_ms;

#endif // ZELTAR_NETBASE_H
