#include <netaddress.h>

#include <crypto/hex_base.h>

#include <arpa/inet.h>

#include <bit>
#include <cassert>
#include <cstring>

bool CNetAddr::IsValid() const
{
    if (m_net == NET_IPV6) {
        return std::any_of(m_addr.begin(), m_addr.end(), [](uint8_t b) { return b != 0; });
    }
    return m_net != NET_UNROUTABLE && m_net < NET_MAX;
}

void CNetAddr::SetLegacyIPv6(std::span<const uint8_t> ipv6)
{
    assert(ipv6.size() == ADDR_IPV6_SIZE);
    if (HasPrefix(ipv6, IPV4_IN_IPV6_PREFIX)) {
        m_net = NET_IPV4;
        m_addr.assign(ipv6.begin() + IPV4_IN_IPV6_PREFIX.size(), ipv6.end());
    } else if (HasPrefix(ipv6, TORV2_IN_IPV6_PREFIX)) {
        // The retired Tor form is no longer a network: keep the invalid placeholder.
        m_net = NET_IPV6;
        m_addr.assign(ADDR_IPV6_SIZE, 0x0);
    } else if (HasPrefix(ipv6, INTERNAL_IN_IPV6_PREFIX)) {
        m_net = NET_INTERNAL;
        m_addr.assign(ipv6.begin() + INTERNAL_IN_IPV6_PREFIX.size(), ipv6.end());
    } else {
        m_net = NET_IPV6;
        m_addr.assign(ipv6.begin(), ipv6.end());
    }
}

bool CNetAddr::SetNetFromAddrV2Network(uint8_t network_id, size_t address_size)
{
    struct Known {
        uint8_t id;
        Network net;
        size_t size;
        const char* name;
    };
    static constexpr Known KNOWN[]{
        {1, NET_IPV4, ADDR_IPV4_SIZE, "IPv4"},
        {2, NET_IPV6, ADDR_IPV6_SIZE, "IPv6"},
        {4, NET_ONION, ADDR_TORV3_SIZE, "TORv3"},
        {5, NET_I2P, ADDR_I2P_SIZE, "I2P"},
        {6, NET_CJDNS, ADDR_CJDNS_SIZE, "CJDNS"},
    };
    for (const Known& k : KNOWN) {
        if (k.id != network_id) continue;
        if (address_size != k.size) {
            throw StreamError(tinyformat::FormatToString("KEP155 %s address with length %u (should be %u)", k.name, address_size, k.size));
        }
        m_net = k.net;
        return true;
    }
    return false;
}

uint8_t CNetAddr::GetAddrV2NetworkId() const
{
    switch (m_net) {
    case NET_IPV4: return 1;
    case NET_IPV6: return 2;
    case NET_ONION: return 4;
    case NET_I2P: return 5;
    case NET_CJDNS: return 6;
    case NET_INTERNAL:
    case NET_UNROUTABLE:
    case NET_MAX: break;
    }
    assert(false);
    return 0;
}

void CNetAddr::ToV1Array(std::array<uint8_t, ADDR_IPV6_SIZE>& arr) const
{
    size_t prefix_size;
    switch (m_net) {
    case NET_IPV6:
        assert(m_addr.size() == sizeof(arr));
        std::memcpy(arr.data(), m_addr.data(), m_addr.size());
        return;
    case NET_IPV4:
        prefix_size = IPV4_IN_IPV6_PREFIX.size();
        assert(prefix_size + m_addr.size() == sizeof(arr));
        std::memcpy(arr.data(), IPV4_IN_IPV6_PREFIX.data(), prefix_size);
        std::memcpy(arr.data() + prefix_size, m_addr.data(), m_addr.size());
        return;
    case NET_INTERNAL:
        prefix_size = INTERNAL_IN_IPV6_PREFIX.size();
        assert(prefix_size + m_addr.size() == sizeof(arr));
        std::memcpy(arr.data(), INTERNAL_IN_IPV6_PREFIX.data(), prefix_size);
        std::memcpy(arr.data() + prefix_size, m_addr.data(), m_addr.size());
        return;
    case NET_ONION:
    case NET_I2P:
    case NET_CJDNS:
        // The fixed form cannot carry these; they read back as the invalid placeholder.
        arr.fill(0);
        return;
    case NET_UNROUTABLE:
    case NET_MAX: break;
    }
    assert(false);
}

bool CNetAddr::IsBindAny() const
{
    if (!IsIPv4() && !IsIPv6()) return false;
    return std::all_of(m_addr.begin(), m_addr.end(), [](uint8_t b) { return b == 0; });
}

std::string CNetAddr::ToStringAddr() const
{
    char text[INET6_ADDRSTRLEN]{};
    switch (m_net) {
    case NET_IPV4:
        if (inet_ntop(AF_INET, m_addr.data(), text, sizeof(text)) != nullptr) return text;
        break;
    case NET_IPV6:
    case NET_CJDNS:
        if (inet_ntop(AF_INET6, m_addr.data(), text, sizeof(text)) != nullptr) return text;
        break;
    default:
        break;
    }
    return HexEncode(std::span{m_addr.data(), m_addr.size()});
}

std::string CService::ToStringAddrPort() const
{
    if (IsIPv6() || IsCJDNS()) return "[" + ToStringAddr() + "]:" + std::to_string(port);
    return ToStringAddr() + ":" + std::to_string(port);
}

CSubNet::CSubNet(const CNetAddr& addr, uint8_t prefix_length) : m_network{addr}
{
    const size_t size{addr.IsIPv4() ? ADDR_IPV4_SIZE : addr.IsIPv6() ? ADDR_IPV6_SIZE : 0};
    if (size == 0 || prefix_length > size * 8) return;
    for (size_t i{0}; i < size; ++i) {
        const int bits{std::clamp(static_cast<int>(prefix_length) - static_cast<int>(i * 8), 0, 8)};
        m_netmask[i] = static_cast<uint8_t>(0xFF00 >> bits);
        m_network.m_addr[i] &= m_netmask[i];
    }
    m_valid = true;
}

CSubNet::CSubNet(const CNetAddr& addr, const CNetAddr& mask) : m_network{addr}
{
    if ((!addr.IsIPv4() && !addr.IsIPv6()) || mask.GetNetwork() != addr.GetNetwork()) return;
    // Only masks of contiguous leading ones describe a network.
    bool zeros_seen{false};
    for (uint8_t byte : mask.m_addr) {
        const int ones{std::countl_one(byte)};
        if (zeros_seen && byte != 0) return;
        if (ones < 8) {
            if (static_cast<uint8_t>(byte << ones) != 0) return;
            zeros_seen = true;
        }
    }
    for (size_t i{0}; i < mask.m_addr.size(); ++i) {
        m_netmask[i] = mask.m_addr[i];
        m_network.m_addr[i] &= m_netmask[i];
    }
    m_valid = true;
}

CSubNet::CSubNet(const CNetAddr& addr) : m_network{addr}
{
    m_valid = addr.IsValid();
    if (addr.IsIPv4() || addr.IsIPv6()) std::fill_n(m_netmask, addr.m_addr.size(), 0xFF);
}

bool CSubNet::IsValid() const
{
    return m_valid;
}

bool CSubNet::Match(const CNetAddr& addr) const
{
    if (!m_valid || !addr.IsValid() || addr.GetNetwork() != m_network.GetNetwork()) return false;
    if (!m_network.IsIPv4() && !m_network.IsIPv6()) return addr.m_addr == m_network.m_addr;
    for (size_t i{0}; i < m_network.m_addr.size(); ++i) {
        if ((addr.m_addr[i] & m_netmask[i]) != m_network.m_addr[i]) return false;
    }
    return true;
}

std::string CSubNet::ToString() const
{
    if (!m_network.IsIPv4() && !m_network.IsIPv6()) return m_network.ToStringAddr();
    int prefix_length{0};
    for (size_t i{0}; i < m_network.m_addr.size(); ++i) prefix_length += std::popcount(m_netmask[i]);
    return m_network.ToStringAddr() + "/" + std::to_string(prefix_length);
}
