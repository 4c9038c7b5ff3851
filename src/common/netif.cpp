/*
 * Asks the kernel for the default gateway over a netlink socket and for the interface addresses
 * through getifaddrs. QueryDefaultGateway turns a network into an address family;
 * QueryDefaultGatewayImpl requests a route dump and walks the reply messages, handing the
 * new-route ones to ConsiderRoute, which keeps the best candidate in a DefaultRoute local to the
 * call. The choice waits for the end of the dump, because a better route may follow in a later
 * batch. Failures are logged and come back as no value or an empty list.
 */
#include <common/netif.h>

#include <logging.h>
#include <util/sock.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

struct DefaultRoute {
    // A lower number wins, so starting at the maximum lets the first route with a smaller metric
    // in.
    uint32_t priority{std::numeric_limits<uint32_t>::max()};
    std::optional<CNetAddr> gateway;
};

/** Reads the gateway of one route message when it is a main-table default route of the family. */
void ConsiderRoute(const nlmsghdr* hdr, sa_family_t family, DefaultRoute& best)
{
    const auto* rt{static_cast<const rtmsg*>(NLMSG_DATA(hdr))};
    if (rt->rtm_family != family || rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return;
    // The header field is one byte wide; a larger table number arrives in RTA_TABLE, which then
    // replaces this value.
    uint32_t table{rt->rtm_table};
    // A route without RTA_PRIORITY keeps 0 and so ranks ahead of one with metric 100.
    uint32_t priority{0};
    uint32_t oif{0};
    // Points into the caller's receive buffer, so the bytes are copied out below before the next
    // read overwrites them. It stays null for a route without a next hop, which is then passed
    // over.
    const void* gateway{nullptr};
    int len{static_cast<int>(RTM_PAYLOAD(hdr))};
    for (const rtattr* attr{RTM_RTA(rt)}; RTA_OK(attr, len); attr = RTA_NEXT(attr, len)) {
        const size_t payload{RTA_PAYLOAD(attr)};
        switch (attr->rta_type) {
        case RTA_TABLE:
            if (payload >= sizeof(uint32_t)) std::memcpy(&table, RTA_DATA(attr), sizeof(uint32_t));
            break;
        case RTA_PRIORITY:
            if (payload >= sizeof(uint32_t)) std::memcpy(&priority, RTA_DATA(attr), sizeof(uint32_t));
            break;
        case RTA_OIF:
            if (payload >= sizeof(uint32_t)) std::memcpy(&oif, RTA_DATA(attr), sizeof(uint32_t));
            break;
        case RTA_GATEWAY:
            if (payload == (family == AF_INET ? sizeof(in_addr) : sizeof(in6_addr))) gateway = RTA_DATA(attr);
            break;
        }
    }
    // With metrics 600, 100, 100 in that order, the second route replaces the first and the third
    // changes nothing, since a tie keeps the earlier one.
    if (table != RT_TABLE_MAIN || gateway == nullptr || priority >= best.priority) return;
    best.priority = priority;
    if (family == AF_INET) {
        in_addr addr;
        std::memcpy(&addr, gateway, sizeof(addr));
        best.gateway = CNetAddr{addr};
    } else {
        in6_addr addr;
        std::memcpy(&addr, gateway, sizeof(addr));
        // A link-local next hop is reached over the route's interface, which its scope names.
        best.gateway = CNetAddr{addr, oif};
    }
}

/** NLMSG_OK with the unsigned header length compared as unsigned (the macro mixes signs). */
bool NetlinkMessageFits(const nlmsghdr* hdr, int len)
{
    // The first test guards the other two: the header may be read only when it lies fully inside
    // the data. It also rules out a negative len, which NLMSG_NEXT can leave after subtracting an
    // aligned length (18 left, 20 subtracted), before the cast to unsigned.
    return len >= static_cast<int>(sizeof(nlmsghdr)) && hdr->nlmsg_len >= sizeof(nlmsghdr) && hdr->nlmsg_len <= static_cast<unsigned int>(len);
}

} // namespace

std::optional<CNetAddr> QueryDefaultGatewayImpl(sa_family_t family)
{
    const auto sock{CreateSock(AF_NETLINK, SOCK_DGRAM, NETLINK_ROUTE)};
    if (!sock) {
        LogError("Could not get best interface for default route: %s\n", NetworkErrorString(errno));
        return std::nullopt;
    }
    struct {
        nlmsghdr hdr;
        rtmsg rt;
    } request{};
    request.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.hdr.nlmsg_type = RTM_GETROUTE;
    request.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.hdr.nlmsg_seq = 1;
    // ConsiderRoute tests family and table again, so the result does not depend on the kernel
    // filtering the dump by these fields.
    request.rt.rtm_family = family;
    request.rt.rtm_table = RT_TABLE_MAIN;
    if (sock->Send(&request, request.hdr.nlmsg_len, 0) != static_cast<ssize_t>(request.hdr.nlmsg_len)) {
        LogError("Could not get best interface for default route: %s\n", NetworkErrorString(errno));
        return std::nullopt;
    }

    DefaultRoute best;
    // Large enough for one batch of the dump; the kernel sizes its batches to the reader's page.
    alignas(nlmsghdr) std::array<char, 32768> buffer;
    while (true) {
        const ssize_t received{sock->Recv(buffer.data(), buffer.size(), 0)};
        if (received < 0) {
            if (errno == EINTR) continue;
            LogError("Could not get best interface for default route: %s\n", NetworkErrorString(errno));
            return std::nullopt;
        }
        int len{static_cast<int>(received)};
        if (len == 0) break;
        for (auto* hdr{reinterpret_cast<const nlmsghdr*>(buffer.data())}; NetlinkMessageFits(hdr, len); hdr = NLMSG_NEXT(hdr, len)) {
            if (hdr->nlmsg_seq != request.hdr.nlmsg_seq) continue;
            // Normal end of the dump; the value is empty when no route qualified.
            if (hdr->nlmsg_type == NLMSG_DONE) return best.gateway;
            if (hdr->nlmsg_type == NLMSG_ERROR) {
                const auto* err{static_cast<const nlmsgerr*>(NLMSG_DATA(hdr))};
                // The kernel stores the error as a negative errno, hence the sign change.
                LogError("Could not get best interface for default route: %s\n", NetworkErrorString(-err->error));
                return std::nullopt;
            }
            if (hdr->nlmsg_type == RTM_NEWROUTE) ConsiderRoute(hdr, family, best);
        }
    }
    return best.gateway;
}

std::optional<CNetAddr> QueryDefaultGateway(Network network)
{
    std::optional<CNetAddr> gateway;
    if (network == NET_IPV4) {
        gateway = QueryDefaultGatewayImpl(AF_INET);
    } else if (network == NET_IPV6) {
        gateway = QueryDefaultGatewayImpl(AF_INET6);
    }
    if (gateway && gateway->IsBindAny()) return std::nullopt;
    return gateway;
}

std::vector<CNetAddr> GetLocalAddresses()
{
    std::vector<CNetAddr> addresses;
    ifaddrs* list{nullptr};
    if (getifaddrs(&list) != 0) {
        LogError("Could not get local adapter addresses: %s\n", NetworkErrorString(errno));
        return addresses;
    }
    for (const ifaddrs* ifa{list}; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr) continue;
        if ((ifa->ifa_flags & IFF_UP) == 0 || (ifa->ifa_flags & IFF_RUNNING) == 0) continue;
        if ((ifa->ifa_flags & IFF_LOOPBACK) != 0) continue;
        socklen_t len;
        switch (ifa->ifa_addr->sa_family) {
        case AF_INET: len = sizeof(sockaddr_in); break;
        case AF_INET6: len = sizeof(sockaddr_in6); break;
        // Continues the for loop, so entries of other families, such as link-layer ones, are
        // skipped and len is always set below.
        default: continue;
        }
        // The IPv6 scope comes with the socket address, so link-local addresses stay usable.
        CService service;
        // The vector holds CNetAddr, so just the address part of the service is kept, without the
        // port.
        if (service.SetSockAddr(ifa->ifa_addr, len)) addresses.push_back(service);
    }
    freeifaddrs(list);
    return addresses;
}
