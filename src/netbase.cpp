#include <netbase.h>

#include <util/reachable_networks.h>
#include <util/strencodings.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <span>

std::optional<CNetAddr> LookupHost(const std::string& name, bool /*allow_lookup*/)
{
    if (name.find('\0') != std::string::npos) return std::nullopt;
    std::string host{name};
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found{nullptr};
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
    std::optional<CNetAddr> result;
    for (const addrinfo* ai{found}; ai != nullptr && !result; ai = ai->ai_next) {
        CNetAddr addr;
        if (ai->ai_family == AF_INET) {
            const auto* sin{reinterpret_cast<const sockaddr_in*>(ai->ai_addr)};
            addr.m_net = NET_IPV4;
            addr.m_addr.assign(reinterpret_cast<const uint8_t*>(&sin->sin_addr), reinterpret_cast<const uint8_t*>(&sin->sin_addr) + ADDR_IPV4_SIZE);
            result = addr;
        } else if (ai->ai_family == AF_INET6) {
            const auto* sin6{reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)};
            addr.SetLegacyIPv6(std::span{reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), ADDR_IPV6_SIZE});
            addr.m_scope_id = sin6->sin6_scope_id;
            result = addr;
        }
    }
    freeaddrinfo(found);
    return result;
}

CService LookupNumeric(const std::string& name, uint16_t port)
{
    const auto addr{LookupHost(name, false)};
    if (!addr) return CService{};
    return CService{*addr, port};
}

CSubNet LookupSubNet(const std::string& text)
{
    const size_t slash{text.find('/')};
    const auto network{LookupHost(text.substr(0, slash), false)};
    if (!network) return CSubNet{};
    if (slash == std::string::npos) return CSubNet{*network};

    const std::string suffix{text.substr(slash + 1)};
    uint8_t prefix_length{0};
    const char* const end{suffix.data() + suffix.size()};
    if (!suffix.empty() && std::all_of(suffix.begin(), suffix.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const auto [ptr, ec]{std::from_chars(suffix.data(), end, prefix_length)};
        if (ec != std::errc{} || ptr != end) return CSubNet{};
        return CSubNet{*network, prefix_length};
    }
    const auto mask{LookupHost(suffix, false)};
    if (!mask) return CSubNet{};
    return CSubNet{*network, *mask};
}

CService FlipIPv6ToCJDNSIfReachable(const CService& service)
{
    CService result{service};
    if (result.IsIPv6() && result.m_addr[0] == 0xFC && g_reachable_networks.Contains(NET_CJDNS)) result.m_net = NET_CJDNS;
    return result;
}

int g_connect_timeout_ms{DEFAULT_CONNECT_TIMEOUT};

namespace {

struct NetworkName {
    std::string_view name;
    Network net;
};

/** In network order: the help texts list them this way. */
constexpr std::array<NetworkName, 5> NETWORK_NAMES{{
    {"ipv4", NET_IPV4},
    {"ipv6", NET_IPV6},
    {"onion", NET_ONION},
    {"i2p", NET_I2P},
    {"cjdns", NET_CJDNS},
}};

} // namespace

std::vector<std::string> GetNetworkNames()
{
    std::vector<std::string> names;
    for (const NetworkName& entry : NETWORK_NAMES) names.emplace_back(entry.name);
    return names;
}

Network ParseNetwork(std::string_view name)
{
    const std::string lower{AsciiToLower(name)};
    for (const NetworkName& entry : NETWORK_NAMES) {
        if (entry.name == lower) return entry.net;
    }
    return NET_UNROUTABLE;
}
