// Network addresses. For now the kinds of network a peer address can belong to, which the
// reachable-network set and the address code share, and the prefix test on address bytes.
// Plain values and pure functions; any thread.
#ifndef ZELTAR_NETADDRESS_H
#define ZELTAR_NETADDRESS_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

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

/** True when the address bytes (any container: inline or heap storage alike) begin with prefix. */
template <typename Bytes, size_t PREFIX_LEN>
[[nodiscard]] bool HasPrefix(const Bytes& bytes, const std::array<uint8_t, PREFIX_LEN>& prefix)
{
    return bytes.size() >= PREFIX_LEN && std::equal(prefix.begin(), prefix.end(), std::begin(bytes));
}

#endif // ZELTAR_NETADDRESS_H
