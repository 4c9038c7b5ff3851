// The group of an address: its AS from the loaded asmap where one maps it, else its network
// prefix; and the health report of how the asmap covers a set of peer addresses.
#include <netgroup.h>

#include <logging.h>
#include <util/asmap.h>
#include <util/check.h>

#include <array>
#include <set>

NetGroupManager::NetGroupManager(std::span<const std::byte> asmap, std::vector<std::byte> loaded_asmap)
    : m_asmap{asmap}, m_loaded_asmap{std::move(loaded_asmap)}
{
    Assert(m_loaded_asmap.empty() || m_asmap.data() == m_loaded_asmap.data());
}

uint256 NetGroupManager::GetAsmapVersion() const
{
    return AsmapVersionHash(m_asmap);
}

uint32_t NetGroupManager::GetMappedAS(const CNetAddr& address) const
{
    const Network net_class{address.GetNetClass()};
    if (m_asmap.empty() || (net_class != NET_IPV4 && net_class != NET_IPV6)) return 0;

    std::array<std::byte, ADDR_IPV6_SIZE> ip_bytes{};
    if (address.HasLinkedIPv4()) {
        // The asmap covers IPv4 as IPv4-mapped IPv6, so every embedding of one address maps alike.
        ip_bytes[10] = std::byte{0xFF};
        ip_bytes[11] = std::byte{0xFF};
        const uint32_t ipv4{address.GetLinkedIPv4()};
        for (int i{0}; i < 4; ++i) ip_bytes[12 + i] = std::byte(ipv4 >> (24 - 8 * i));
    } else {
        Assert(address.IsIPv6());
        const auto& addr_bytes{address.m_addr};
        Assert(addr_bytes.size() == ip_bytes.size());
        for (size_t i{0}; i < ip_bytes.size(); ++i) ip_bytes[i] = std::byte{addr_bytes[i]};
    }
    return AsmapLookup(m_asmap, ip_bytes);
}

std::vector<unsigned char> NetGroupManager::GetGroup(const CNetAddr& address) const
{
    std::vector<unsigned char> group;
    // The longest group, an internal one: one allocation per call.
    group.reserve(1 + ADDR_INTERNAL_SIZE);
    if (const uint32_t asn{GetMappedAS(address)}; asn != 0) {
        // IPv4 and IPv6 of one AS share a group, so the class byte is the same for both.
        group.push_back(NET_IPV6);
        for (int i{0}; i < 4; ++i) group.push_back(static_cast<unsigned char>(asn >> (8 * i)));
        return group;
    }

    group.push_back(address.GetNetClass());
    int num_bits{0};
    if (address.IsLocal()) {
        // One group with every unroutable address.
    } else if (address.IsInternal()) {
        num_bits = ADDR_INTERNAL_SIZE * 8;
    } else if (!address.IsRoutable()) {
        // One group for all of them.
    } else if (address.HasLinkedIPv4()) {
        const uint32_t ipv4{address.GetLinkedIPv4()};
        group.push_back(static_cast<unsigned char>(ipv4 >> 24));
        group.push_back(static_cast<unsigned char>(ipv4 >> 16));
        return group;
    } else if (address.IsTor() || address.IsI2P()) {
        num_bits = 4;
    } else if (address.IsCJDNS()) {
        num_bits = 12;
    } else if (address.IsPrefix2001_470()) {
        // Hurricane Electric hands out /36 blocks from one /32, so a /32 would lump many owners together.
        num_bits = 36;
    } else {
        num_bits = 32;
    }

    // The stored bytes, read in place: the same as the 16-byte form for the kinds that get here,
    // except that an internal address stores only its name hash, without the 6-byte prefix.
    const auto& addr_bytes{address.m_addr};
    size_t num_bytes{0};
    for (; num_bits >= 8; num_bits -= 8, ++num_bytes) group.push_back(addr_bytes[num_bytes]);
    if (num_bits > 0) {
        Assert(num_bytes < addr_bytes.size());
        // The bits beyond the group's width are set, so they never split a group.
        group.push_back(addr_bytes[num_bytes] | static_cast<unsigned char>(0xFF >> num_bits));
    }
    return group;
}

void NetGroupManager::ASMapHealthCheck(const std::vector<CNetAddr>& addresses) const
{
    std::set<uint32_t> asns;
    int unmapped{0};
    for (const CNetAddr& address : addresses) {
        const uint32_t asn{GetMappedAS(address)};
        if (asn == 0) {
            ++unmapped;
        } else {
            asns.insert(asn);
        }
    }
    LogInfo("ASMap Health Check: %i clearnet peers are mapped to %i ASNs with %i peers being unmapped\n",
            addresses.size(), asns.size(), unmapped);
}
