// Network addresses: the kinds of network, the address record CNetAddr and the address with port
// CService, with their fixed 16-byte and versioned byte forms. Used by the address manager, the
// peer messages and the address files. Plain values; any thread, no shared state.
#ifndef ZELTAR_NETADDRESS_H
#define ZELTAR_NETADDRESS_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>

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

/** An address of some network. The all-zero IPv6 address stands for "none" and is not valid. */
class CNetAddr
{
public:
    prevector<ADDR_IPV6_SIZE, uint8_t> m_addr{prevector<ADDR_IPV6_SIZE, uint8_t>(ADDR_IPV6_SIZE, 0x0)};
    Network m_net{NET_IPV6};
    /** IPv6 zone index; never serialized. */
    uint32_t m_scope_id{0};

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

    Network GetNetwork() const { return m_net; }
    bool IsInternal() const { return m_net == NET_INTERNAL; }
    bool IsIPv4() const { return m_net == NET_IPV4; }
    bool IsIPv6() const { return m_net == NET_IPV6; }
    bool IsCJDNS() const { return m_net == NET_CJDNS; }
    /** An IPv4 or IPv6 address of all-zero bytes (0.0.0.0 or ::): "every interface" when bound. */
    bool IsBindAny() const;
    /** Dotted IPv4, RFC 5952 IPv6 (also for CJDNS); other networks as lower-case hex. */
    std::string ToStringAddr() const;
    bool IsValid() const;
    void SetLegacyIPv6(std::span<const uint8_t> ipv6);
    /** False (nothing changed) for ids this node does not know; throws on a known id with a wrong length. */
    bool SetNetFromAddrV2Network(uint8_t network_id, size_t address_size);
    uint8_t GetAddrV2NetworkId() const;
    void ToV1Array(std::array<uint8_t, ADDR_IPV6_SIZE>& arr) const;

    friend bool operator==(const CNetAddr& a, const CNetAddr& b) { return a.m_net == b.m_net && a.m_addr == b.m_addr; }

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

    uint16_t GetPort() const { return port; }
    /** "addr:port", the address in square brackets for IPv6 and CJDNS. */
    std::string ToStringAddrPort() const;

    friend bool operator==(const CService& a, const CService& b)
    {
        return static_cast<const CNetAddr&>(a) == static_cast<const CNetAddr&>(b) && a.port == b.port;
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

/** An IPv4 or IPv6 network (address and netmask), or a single address of another network. */
class CSubNet
{
public:
    /** Not valid. */
    CSubNet() = default;
    /** The subnet of the address and prefix length; valid for IPv4 up to 32 and IPv6 up to 128. */
    CSubNet(const CNetAddr& addr, uint8_t prefix_length);
    /** The subnet of the address and netmask; valid when the mask is contiguous ones of the same family. */
    CSubNet(const CNetAddr& addr, const CNetAddr& mask);
    /** The single-host subnet of the address. */
    explicit CSubNet(const CNetAddr& addr);

    bool IsValid() const;
    bool Match(const CNetAddr& addr) const;
    /** "network/prefix-length" for IPv4 and IPv6, the address alone otherwise. */
    std::string ToString() const;

private:
    /** The network address, already masked. */
    CNetAddr m_network;
    /** Only the first m_network.m_addr.size() bytes count. */
    uint8_t m_netmask[ADDR_IPV6_SIZE]{};
    bool m_valid{false};
};

#endif // ZELTAR_NETADDRESS_H
