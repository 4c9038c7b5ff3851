// Network addresses: the kinds of network, the address CNetAddr with its text forms and
// classification, the endpoint CService (address and port, system socket addresses, table keys) and
// the subnet CSubNet (the ban list's key), with their fixed 16-byte and versioned byte forms. Used by
// every networking component. Plain values without shared state: concurrent reads are safe, writers
// are guarded by the owner of the object.
#ifndef ZELTAR_NETADDRESS_H
#define ZELTAR_NETADDRESS_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include <prevector.h>
#include <serialize.h>
#include <tinyformat.h>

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

static constexpr size_t ADDR_IPV4_SIZE{4};
static constexpr size_t ADDR_IPV6_SIZE{16};
static constexpr size_t ADDR_TORV3_SIZE{32};
static constexpr size_t ADDR_I2P_SIZE{32};
static constexpr size_t ADDR_CJDNS_SIZE{16};
static constexpr size_t ADDR_INTERNAL_SIZE{10};

static constexpr std::array<uint8_t, 12> IPV4_IN_IPV6_PREFIX{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
static constexpr std::array<uint8_t, 6> TORV2_IN_IPV6_PREFIX{0xFD, 0x87, 0xD8, 0x7E, 0xEB, 0x43};
static constexpr std::array<uint8_t, 6> INTERNAL_IN_IPV6_PREFIX{0xFD, 0x6B, 0x88, 0xC0, 0x87, 0x24};

/**
 * An address of one of the six networks, without a port. The all-zero IPv6 address (the default)
 * stands for "none" and is not valid. Equality, order and every classification ignore the scope.
 */
class CNetAddr
{
public:
    /** Always exactly the size of m_net's addresses; only onion and I2P leave the inline buffer. */
    prevector<ADDR_IPV6_SIZE, uint8_t> m_addr{prevector<ADDR_IPV6_SIZE, uint8_t>(ADDR_IPV6_SIZE, 0x0)};
    Network m_net{NET_IPV6};
    /** IPv6 zone index, 0 for none; never serialized. */
    uint32_t m_scope_id{0};

    CNetAddr() = default;
    explicit CNetAddr(const in_addr& ipv4_addr);
    /** An IPv4-mapped address becomes IPv4. */
    explicit CNetAddr(const in6_addr& ipv6_addr, uint32_t scope = 0);

    /** Takes the other's network and bytes; keeps this address's scope. */
    void SetIP(const CNetAddr& ip);
    /** Reads the fixed 16-byte form (IPv4-mapped, retired Tor, internal or plain IPv6); keeps the scope. */
    void SetLegacyIPv6(std::span<const uint8_t> ipv6);
    /** The internal address that stands for a named source; false, nothing changed, for "". */
    bool SetInternal(const std::string& name);
    /** A ".onion" or ".b32.i2p" name; false, nothing changed, for anything else. */
    bool SetSpecial(std::string_view addr);
    bool SetTor(std::string_view addr);
    bool SetI2P(std::string_view addr);
    /** False (nothing changed) for ids this node does not know; throws on a known id with a wrong length. */
    bool SetNetFromAddrV2Network(uint8_t network_id, size_t address_size);
    uint8_t GetAddrV2NetworkId() const;
    void ToV1Array(std::array<uint8_t, ADDR_IPV6_SIZE>& arr) const;

    bool IsIPv4() const { return m_net == NET_IPV4; }
    bool IsIPv6() const { return m_net == NET_IPV6; }
    bool IsTor() const { return m_net == NET_ONION; }
    bool IsI2P() const { return m_net == NET_I2P; }
    bool IsCJDNS() const { return m_net == NET_CJDNS; }
    bool IsInternal() const { return m_net == NET_INTERNAL; }
    /** Whether the fixed 16-byte form carries the address (IPv4, IPv6 and internal only). */
    bool IsAddrV1Compatible() const;
    /** The 16-byte form when there is one, else the stored bytes: what keys and groups are built on. */
    std::vector<unsigned char> GetAddrBytes() const;
    bool GetInAddr(in_addr* ipv4_addr) const;
    /** IPv6 and CJDNS (reached through the system's IPv6 stack). */
    bool GetIn6Addr(in6_addr* ipv6_addr) const;
    /** AF_INET, AF_INET6 (IPv6 and CJDNS) or AF_UNSPEC. */
    int GetSAFamily() const;
    std::string ToStringAddr() const;

    // Classification: pure functions of the network and bytes.
    bool IsValid() const;
    /** Valid and in none of the private, reserved, local or internal ranges. */
    bool IsRoutable() const;
    /** 0.0.0.0/8, 127.0.0.0/8 or ::1. */
    bool IsLocal() const;
    /** An IPv4 or IPv6 address of all-zero bytes (0.0.0.0 or ::): "every interface" when bound. */
    bool IsBindAny() const;
    bool IsRFC1918() const; // IPv4 private: 10/8, 172.16/12, 192.168/16
    bool IsRFC2544() const; // IPv4 benchmarking: 198.18/15
    bool IsRFC3927() const; // IPv4 link-local: 169.254/16
    bool IsRFC6598() const; // IPv4 shared space: 100.64/10
    bool IsRFC5737() const; // IPv4 documentation: 192.0.2/24, 198.51.100/24, 203.0.113/24
    bool IsRFC3849() const; // IPv6 documentation: 2001:db8::/32
    bool IsRFC3964() const; // IPv6 6to4: 2002::/16
    bool IsRFC6052() const; // IPv6 IPv4-embedded: 64:ff9b::/96
    bool IsRFC4380() const; // IPv6 Teredo: 2001::/32
    bool IsRFC4862() const; // IPv6 link-local: fe80::/64
    bool IsRFC4193() const; // IPv6 unique local: fc00::/7
    bool IsRFC6145() const; // IPv6 IPv4-translated: ::ffff:0:0:0/96
    bool IsRFC4843() const; // IPv6 ORCHID: 2001:10::/28
    bool IsRFC7343() const; // IPv6 ORCHIDv2: 2001:20::/28
    bool IsPrefix2001_470() const;
    /** The network for policy: NET_INTERNAL, NET_UNROUTABLE when not routable, else the stored one. */
    Network GetNetwork() const;
    /** As GetNetwork, but NET_IPV4 for every address with a linked IPv4 address (for grouping). */
    Network GetNetClass() const;
    /** Routable, and IPv4 or an IPv6 form that carries an IPv4 address (6to4, Teredo, 6052, 6145). */
    bool HasLinkedIPv4() const;
    /** The carried IPv4 address, big-endian; stops the program unless the form carries one. */
    uint32_t GetLinkedIPv4() const;
    /** How well a peer at partner can reach this (our own) address: 0 unreachable ... 6 same overlay. */
    int GetReachabilityFrom(const CNetAddr& partner) const;

    friend bool operator==(const CNetAddr& a, const CNetAddr& b) { return a.m_net == b.m_net && a.m_addr == b.m_addr; }
    /** By network, then length, then bytes: the order of every address and ban-list container. */
    friend bool operator<(const CNetAddr& a, const CNetAddr& b)
    {
        if (a.m_net != b.m_net) return a.m_net < b.m_net;
        return a.m_addr < b.m_addr;
    }

    enum class Encoding {
        V1,
        V2, // the variable-length form that also carries Tor v3, I2P and CJDNS
    };
    struct SerParams {
        const Encoding enc;
        SER_PARAMS_OPFUNC
    };

    /** Longest address a version 2 reader accepts, known network or not. */
    static constexpr size_t MAX_ADDRV2_SIZE{512};

    template <typename Stream>
    void SerializeV2(Stream& s) const
    {
        if (IsInternal()) {
            std::array<uint8_t, ADDR_IPV6_SIZE> v1;
            ToV1Array(v1);
            ser_writedata8(s, 2);
            WriteCompactSize(s, v1.size());
            s.write(std::as_bytes(std::span{v1}));
            return;
        }
        ser_writedata8(s, GetAddrV2NetworkId());
        WriteCompactSize(s, m_addr.size());
        s.write(std::as_bytes(std::span{m_addr.data(), m_addr.size()}));
    }

    template <typename Stream>
    void UnserializeV2(Stream& s)
    {
        const uint8_t network_id{ser_readdata8(s)};
        const uint64_t address_size{ReadCompactSize(s)};
        if (address_size > MAX_ADDRV2_SIZE) {
            throw StreamError(tinyformat::FormatToString("Address too long: %u > %u", address_size, MAX_ADDRV2_SIZE));
        }
        m_scope_id = 0;
        if (SetNetFromAddrV2Network(network_id, address_size)) {
            m_addr.resize(address_size);
            s.read(std::as_writable_bytes(std::span{m_addr.data(), m_addr.size()}));
            if (m_net != NET_IPV6) return;
            if (HasPrefix(m_addr, INTERNAL_IN_IPV6_PREFIX)) {
                m_net = NET_INTERNAL;
                std::copy(m_addr.begin() + INTERNAL_IN_IPV6_PREFIX.size(), m_addr.end(), m_addr.begin());
                m_addr.resize(ADDR_INTERNAL_SIZE);
                return;
            }
            if (!HasPrefix(m_addr, IPV4_IN_IPV6_PREFIX) && !HasPrefix(m_addr, TORV2_IN_IPV6_PREFIX)) return;
            // Version 2 forbids these inside IPv6: fall through to the placeholder.
        } else {
            s.ignore(address_size);
        }
        m_net = NET_IPV6;
        m_addr.assign(ADDR_IPV6_SIZE, 0x0);
    }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        if (s.template GetParams<SerParams>().enc == Encoding::V2) {
            SerializeV2(s);
        } else {
            std::array<uint8_t, ADDR_IPV6_SIZE> v1;
            ToV1Array(v1);
            s.write(std::as_bytes(std::span{v1}));
        }
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        if (s.template GetParams<SerParams>().enc == Encoding::V2) {
            UnserializeV2(s);
        } else {
            std::array<uint8_t, ADDR_IPV6_SIZE> v1;
            s.read(std::as_writable_bytes(std::span{v1}));
            SetLegacyIPv6(v1);
        }
    }
};

/** An address and a port (host byte order in memory, big-endian on the wire). */
class CService : public CNetAddr
{
public:
    uint16_t port{0};

    CService() = default;
    CService(const CNetAddr& addr, uint16_t port_in) : CNetAddr{addr}, port{port_in} {}
    CService(const in_addr& ipv4_addr, uint16_t port_in) : CNetAddr{ipv4_addr}, port{port_in} {}
    /** An IPv4-mapped address becomes IPv4; scope 0. */
    CService(const in6_addr& ipv6_addr, uint16_t port_in) : CNetAddr{ipv6_addr}, port{port_in} {}
    /** The family must be AF_INET. */
    explicit CService(const sockaddr_in& addr);
    /** The family must be AF_INET6; the scope comes from sin6_scope_id. */
    explicit CService(const sockaddr_in6& addr);

    /** Only AF_INET with exactly sizeof(sockaddr_in) or AF_INET6 with exactly sizeof(sockaddr_in6); else false, unchanged. */
    bool SetSockAddr(const sockaddr* paddr, socklen_t addrlen);
    /**
     * Fills a socket address for connect or bind and sets *addrlen to its size. False when *addrlen
     * is too small, and (buffer and length untouched) for networks only a proxy or I2P can reach.
     */
    bool GetSockAddr(sockaddr* paddr, socklen_t* addrlen) const;
    uint16_t GetPort() const { return port; }
    /** GetAddrBytes then the port big-endian: the address manager hashes it, so the layout is fixed. */
    std::vector<unsigned char> GetKey() const;
    /** "addr:port", the address in square brackets for IPv6 and CJDNS. */
    std::string ToStringAddrPort() const;

    friend bool operator==(const CService& a, const CService& b)
    {
        return static_cast<const CNetAddr&>(a) == static_cast<const CNetAddr&>(b) && a.port == b.port;
    }
    friend bool operator<(const CService& a, const CService& b)
    {
        const CNetAddr& addr_a{a};
        const CNetAddr& addr_b{b};
        if (addr_a == addr_b) return a.port < b.port;
        return addr_a < addr_b;
    }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        CNetAddr::Serialize(s);
        const uint8_t be[2]{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xFF)};
        s.write(std::as_bytes(std::span{be}));
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        CNetAddr::Unserialize(s);
        uint8_t be[2];
        s.read(std::as_writable_bytes(std::span{be}));
        port = static_cast<uint16_t>((be[0] << 8) | be[1]);
    }
};

/**
 * An IPv4 or IPv6 network (address and netmask), or a single address of another network. Every
 * construction from unacceptable input leaves the default, invalid subnet, which matches nothing.
 */
class CSubNet
{
public:
    /** Not valid; prints "::/0". */
    CSubNet() = default;
    /** The subnet of the address and prefix length; valid for IPv4 up to 32 and IPv6 up to 128. */
    CSubNet(const CNetAddr& addr, uint8_t prefix_length);
    /** The subnet of the address and netmask; valid when the mask is contiguous ones of the same network. */
    CSubNet(const CNetAddr& addr, const CNetAddr& mask);
    /** The single-host subnet of the address; not valid for an internal address. */
    explicit CSubNet(const CNetAddr& addr);

    bool IsValid() const { return valid; }
    bool Match(const CNetAddr& addr) const;
    /** "network/prefix-length" for IPv4 and IPv6, the address alone otherwise. */
    std::string ToString() const;

    friend bool operator==(const CSubNet& a, const CSubNet& b)
    {
        return a.valid == b.valid && a.network == b.network && std::equal(std::begin(a.netmask), std::end(a.netmask), std::begin(b.netmask));
    }
    /** By network, then netmask bytes; validity takes no part. The ban list is kept in this order. */
    friend bool operator<(const CSubNet& a, const CSubNet& b)
    {
        if (!(a.network == b.network)) return a.network < b.network;
        return std::lexicographical_compare(std::begin(a.netmask), std::end(a.netmask), std::begin(b.netmask), std::end(b.netmask));
    }

private:
    /** Already masked: for IPv4 and IPv6 every byte is the address byte AND the netmask byte. */
    CNetAddr network;
    /**
     * Leading FF bytes, at most one partial byte, then zeros. IPv4 uses the first 4 bytes, IPv6 all
     * 16; single hosts of the other networks leave it zero and compare the whole address.
     */
    uint8_t netmask[ADDR_IPV6_SIZE]{};
    bool valid{false};
};

#endif // ZELTAR_NETADDRESS_H
