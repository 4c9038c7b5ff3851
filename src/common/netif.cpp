#include <common/netif.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

std::vector<CNetAddr> GetLocalAddresses()
{
    std::vector<CNetAddr> addresses;
    ifaddrs* list{nullptr};
    if (getifaddrs(&list) != 0) return addresses;
    for (const ifaddrs* ifa{list}; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr) continue;
        if ((ifa->ifa_flags & IFF_UP) == 0 || (ifa->ifa_flags & IFF_RUNNING) == 0) continue;
        if ((ifa->ifa_flags & IFF_LOOPBACK) != 0) continue;
        socklen_t len;
        switch (ifa->ifa_addr->sa_family) {
        case AF_INET: len = sizeof(sockaddr_in); break;
        case AF_INET6: len = sizeof(sockaddr_in6); break;
        default: continue;
        }
        CService service;
        if (service.SetSockAddr(ifa->ifa_addr, len)) addresses.push_back(service);
    }
    freeifaddrs(list);
    return addresses;
}
