// Construction, text forms and classification of CNetAddr, then CService's socket addresses and
// keys, then CSubNet. Every answer is computed from the stored network and bytes in place.
#include <netaddress.h>

#include <crypto/sha256.h>
#include <crypto/sha3.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <bit>
#include <charconv>
#include <cstring>

namespace {

/** The byte length every address of net has. */
size_t AddressSize(Network net)
{
    // The switch has no default, so each network is answered by name. NET_UNROUTABLE and NET_MAX
    // have no byte form and end in the assertion.
    switch (net) {
    case NET_IPV4: return ADDR_IPV4_SIZE;
    case NET_IPV6: return ADDR_IPV6_SIZE;
    case NET_ONION: return ADDR_TORV3_SIZE;
    case NET_I2P: return ADDR_I2P_SIZE;
    case NET_CJDNS: return ADDR_CJDNS_SIZE;
    case NET_INTERNAL: return ADDR_INTERNAL_SIZE;
    case NET_UNROUTABLE:
    case NET_MAX: break;
    }
    Assert(false);
    return 0;
}

// The 35 bytes a ".onion" name encodes: key, checksum, version.
constexpr uint8_t TORV3_VERSION{3};
constexpr size_t TORV3_CHECKSUM_SIZE{2};
// 32 + 2 + 1 = 35 bytes. SetTor requires exactly this size after decoding, and OnionToString fills
// exactly this many.
constexpr size_t TORV3_TOTAL_SIZE{ADDR_TORV3_SIZE + TORV3_CHECKSUM_SIZE + 1};
constexpr std::string_view ONION_SUFFIX{".onion"};
constexpr std::string_view I2P_SUFFIX{".b32.i2p"};
// 32 bytes are 256 bits, which need 52 characters of five bits each, with four bits left over.
constexpr size_t I2P_BASE32_CHARS{52};
constexpr std::string_view INTERNAL_SUFFIX{".internal"};

// Hashes the prefix, the key and the version byte in that order and keeps the first two digest
// bytes. OnionToString and SetTor both use it, so a name that is printed here also parses here.
std::array<uint8_t, TORV3_CHECKSUM_SIZE> OnionChecksum(std::span<const uint8_t> pubkey)
{
    static constexpr std::string_view PREFIX{".onion checksum"};
    std::array<uint8_t, CSHA3_256::OUTPUT_SIZE> digest;
    CSHA3_256 hasher;
    hasher.Write(std::span{reinterpret_cast<const unsigned char*>(PREFIX.data()), PREFIX.size()});
    hasher.Write(pubkey);
    hasher.Write(std::span{&TORV3_VERSION, 1});
    hasher.Finalize(digest);
    return {digest[0], digest[1]};
}

// Writes key, checksum and version side by side and encodes them. 35 bytes are 280 bits, exactly
// 56 base32 characters, so the name carries no padding.
std::string OnionToString(std::span<const uint8_t> pubkey)
{
    std::array<uint8_t, TORV3_TOTAL_SIZE> layout;
    std::copy(pubkey.begin(), pubkey.end(), layout.begin());
    const auto checksum{OnionChecksum(pubkey)};
    std::copy(checksum.begin(), checksum.end(), layout.begin() + ADDR_TORV3_SIZE);
    layout.back() = TORV3_VERSION;
    return Base32Encode(layout) + std::string{ONION_SUFFIX};
}

void AppendDecimal(std::string& out, uint32_t value)
{
    // The largest value, 4294967295, has ten digits, so the conversion cannot run out of room.
    // There is no terminating NUL: result.ptr marks the end of the text.
    char digits[10];
    const auto result{std::to_chars(std::begin(digits), std::end(digits), value)};
    out.append(digits, result.ptr);
}

std::string IPv4ToString(std::span<const uint8_t> a)
{
    std::string out;
    out.reserve(15);
    for (size_t i{0}; i < ADDR_IPV4_SIZE; ++i) {
        if (i != 0) out += '.';
        AppendDecimal(out, a[i]);
    }
    return out;
}

/** RFC 5952 text: the longest (leftmost of equal) run of two or more zero groups becomes "::". */
std::string IPv6ToString(std::span<const uint8_t> a, uint32_t scope_id)
{
    Assert(a.size() == ADDR_IPV6_SIZE);
    std::array<uint16_t, 8> groups;
    for (size_t i{0}; i < groups.size(); ++i) groups[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);

    // The comparison with best_len is strict, so the first of two equal runs stays. In
    // 2001:db8:0:0:1:0:0:1 the runs start at groups 2 and 5, both two long; group 2 wins and the
    // text is "2001:db8::1:0:0:1".
    size_t best_start{0}, best_len{0}, cur_start{0}, cur_len{0};
    for (size_t i{0}; i < groups.size(); ++i) {
        if (groups[i] != 0) {
            cur_len = 0;
            continue;
        }
        if (cur_len == 0) cur_start = i;
        if (++cur_len > best_len) {
            best_start = cur_start;
            best_len = cur_len;
        }
    }

    std::string out;
    // Eight groups of four digits and seven colons make 39 characters; a scope suffix can exceed
    // this and merely makes the string grow.
    out.reserve(39);
    for (size_t i{0}; i < groups.size(); ++i) {
        // A lone zero group has best_len 1 and is printed as "0". Inside a longer run the first
        // group writes "::" and the others write nothing.
        if (best_len >= 2 && i >= best_start && i < best_start + best_len) {
            if (i == best_start) out += "::";
            continue;
        }
        // After "::" the separator is already there, and at the very start none is wanted.
        if (!out.empty() && out.back() != ':') out += ':';
        // A 16-bit group has at most four hex digits, and leading zeros are not written: 0x0DB8
        // becomes "db8".
        char hex[4];
        const auto result{std::to_chars(std::begin(hex), std::end(hex), groups[i], 16)};
        out.append(hex, result.ptr);
    }
    if (scope_id != 0) {
        out += '%';
        AppendDecimal(out, scope_id);
    }
    return out;
}

// Reads the first byte as the most significant whatever the host's byte order. The casts come
// before the shifts because a plain byte would be promoted to a signed int, and 128 << 24 does not
// fit in one.
uint32_t ReadBE32(const uint8_t* p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

} // namespace

CNetAddr::CNetAddr(const in_addr& ipv4_addr)
{
    m_net = NET_IPV4;
    // in_addr already holds the address in network byte order, so its bytes in memory are in
    // written order and are copied without swapping.
    const auto* bytes{reinterpret_cast<const uint8_t*>(&ipv4_addr)};
    m_addr.assign(bytes, bytes + ADDR_IPV4_SIZE);
}

CNetAddr::CNetAddr(const in6_addr& ipv6_addr, uint32_t scope)
{
    // The network is decided from the bytes, so an in6_addr holding an IPv4-mapped address ends up
    // as NET_IPV4 with four bytes.
    SetLegacyIPv6(std::span{reinterpret_cast<const uint8_t*>(&ipv6_addr), ADDR_IPV6_SIZE});
    m_scope_id = scope;
}

void CNetAddr::SetIP(const CNetAddr& ip)
{
    // Checks the rule the other methods index by: the byte count is the one that belongs to the
    // network.
    Assert(ip.m_addr.size() == AddressSize(ip.m_net));
    m_net = ip.m_net;
    m_addr = ip.m_addr;
}

// Turns the fixed 16-byte form into a network and its own bytes; it is the inverse of ToV1Array
// for IPv4, IPv6 and internal addresses. Each branch sets both m_net and m_addr, since one without
// the other would break the size rule.
void CNetAddr::SetLegacyIPv6(std::span<const uint8_t> ipv6)
{
    Assert(ipv6.size() == ADDR_IPV6_SIZE);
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

// Derives the address from a SHA-256 digest cut to ADDR_INTERNAL_SIZE bytes, so the same name
// gives the same address each time but the name cannot be read back from it. IsValid is false for
// the result. An empty name is refused and changes nothing.
bool CNetAddr::SetInternal(const std::string& name)
{
    if (name.empty()) return false;
    unsigned char digest[CSHA256::OUTPUT_SIZE];
    CSHA256().Write(reinterpret_cast<const unsigned char*>(name.data()), name.size()).Finalize(digest);
    m_net = NET_INTERNAL;
    m_addr.assign(digest, digest + ADDR_INTERNAL_SIZE);
    return true;
}

bool CNetAddr::SetSpecial(std::string_view addr)
{
    // A NUL would let a name pass here that the C-string layers below read differently.
    if (addr.find('\0') != std::string_view::npos) return false;
    // Both parsers write to the object only after their last check, so a failed first try leaves
    // nothing behind for the second, and a failure of both leaves the old address in place.
    return SetTor(addr) || SetI2P(addr);
}

bool CNetAddr::SetTor(std::string_view addr)
{
    if (!addr.ends_with(ONION_SUFFIX)) return false;
    const auto decoded{Base32Decode(addr.substr(0, addr.size() - ONION_SUFFIX.size()))};
    // The size test must come before the key span and the version index below, which would
    // otherwise reach past a short result.
    if (!decoded || decoded->size() != TORV3_TOTAL_SIZE) return false;
    const std::span<const uint8_t> pubkey{decoded->data(), ADDR_TORV3_SIZE};
    const auto checksum{OnionChecksum(pubkey)};
    // The version byte is compared as well as hashed; a mistyped key is caught by the checksum,
    // barring a two-byte collision.
    if ((*decoded)[TORV3_TOTAL_SIZE - 1] != TORV3_VERSION ||
        !std::equal(checksum.begin(), checksum.end(), decoded->begin() + ADDR_TORV3_SIZE)) {
        return false;
    }
    m_net = NET_ONION;
    m_addr.assign(pubkey.begin(), pubkey.end());
    return true;
}

bool CNetAddr::SetI2P(std::string_view addr)
{
    // The exact length, 52 + 8 = 60, is tested first, so the substr that follows starts inside the
    // text.
    if (addr.size() != I2P_BASE32_CHARS + I2P_SUFFIX.size() || AsciiToLower(addr.substr(I2P_BASE32_CHARS)) != I2P_SUFFIX) {
        return false;
    }
    // 52 characters are not whole base32 blocks; the padding makes them 56.
    const std::string padded{std::string{addr.substr(0, I2P_BASE32_CHARS)} + "===="};
    const auto decoded{Base32Decode(padded)};
    if (!decoded || decoded->size() != ADDR_I2P_SIZE) return false;
    m_net = NET_I2P;
    m_addr.assign(decoded->begin(), decoded->end());
    return true;
}

// Sets only the network and leaves m_addr alone, so the caller must then supply address_size
// bytes. The two failures differ: an id not in the table returns false and changes nothing, while
// a known id with the wrong length throws.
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

// The reverse of the table in SetNetFromAddrV2Network; the two must change together. Internal
// addresses have no id and end in the assertion, so callers must leave them out beforehand.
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
    Assert(false);
    return 0;
}

void CNetAddr::ToV1Array(std::array<uint8_t, ADDR_IPV6_SIZE>& arr) const
{
    size_t prefix_size;
    switch (m_net) {
    case NET_IPV6:
        // The size assertions in this switch keep the copies within the 16 bytes and make sure no
        // byte of arr is left unset.
        Assert(m_addr.size() == sizeof(arr));
        std::memcpy(arr.data(), m_addr.data(), m_addr.size());
        return;
    case NET_IPV4:
        prefix_size = IPV4_IN_IPV6_PREFIX.size();
        Assert(prefix_size + m_addr.size() == sizeof(arr));
        std::memcpy(arr.data(), IPV4_IN_IPV6_PREFIX.data(), prefix_size);
        std::memcpy(arr.data() + prefix_size, m_addr.data(), m_addr.size());
        return;
    case NET_INTERNAL:
        prefix_size = INTERNAL_IN_IPV6_PREFIX.size();
        Assert(prefix_size + m_addr.size() == sizeof(arr));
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
    Assert(false);
}

// Tells whether ToV1Array keeps the whole address. Internal addresses count, because they have a
// prefix of their own in that form.
bool CNetAddr::IsAddrV1Compatible() const
{
    switch (m_net) {
    case NET_IPV4:
    case NET_IPV6:
    case NET_INTERNAL: return true;
    case NET_ONION:
    case NET_I2P:
    case NET_CJDNS: return false;
    case NET_UNROUTABLE:
    case NET_MAX: break;
    }
    Assert(false);
    return false;
}

std::vector<unsigned char> CNetAddr::GetAddrBytes() const
{
    // An IPv4 address therefore comes back as 16 bytes with its prefix, not as four; networks that
    // do not fit the fixed form give their stored bytes.
    if (IsAddrV1Compatible()) {
        std::array<uint8_t, ADDR_IPV6_SIZE> v1;
        ToV1Array(v1);
        return {v1.begin(), v1.end()};
    }
    return {m_addr.begin(), m_addr.end()};
}

bool CNetAddr::GetInAddr(in_addr* ipv4_addr) const
{
    if (!IsIPv4()) return false;
    Assert(m_addr.size() == sizeof(*ipv4_addr));
    std::memcpy(ipv4_addr, m_addr.data(), m_addr.size());
    return true;
}

bool CNetAddr::GetIn6Addr(in6_addr* ipv6_addr) const
{
    // CJDNS addresses are also 16 bytes and are reached through IPv6 sockets, as GetSAFamily says
    // too.
    if (!IsIPv6() && !IsCJDNS()) return false;
    Assert(m_addr.size() == sizeof(*ipv6_addr));
    std::memcpy(ipv6_addr, m_addr.data(), m_addr.size());
    return true;
}

int CNetAddr::GetSAFamily() const
{
    switch (m_net) {
    case NET_IPV4: return AF_INET;
    case NET_IPV6:
    case NET_CJDNS: return AF_INET6;
    default: return AF_UNSPEC;
    }
}

std::string CNetAddr::ToStringAddr() const
{
    const std::span<const uint8_t> bytes{m_addr.data(), m_addr.size()};
    switch (m_net) {
    case NET_IPV4: return IPv4ToString(bytes);
    case NET_IPV6: return IPv6ToString(bytes, m_scope_id);
    case NET_ONION: return OnionToString(bytes);
    // Without padding the text has the 52 characters SetI2P expects; a padded one would have 56
    // and be refused when read back.
    case NET_I2P: return Base32Encode(bytes, /*pad=*/false) + std::string{I2P_SUFFIX};
    case NET_CJDNS: return IPv6ToString(bytes, 0);
    case NET_INTERNAL: return Base32Encode(bytes) + std::string{INTERNAL_SUFFIX};
    case NET_UNROUTABLE:
    case NET_MAX: break;
    }
    Assert(false);
    return {};
}

// Range predicates: each requires its network first, so a CJDNS address never falls in an IPv6 range.

bool CNetAddr::IsRFC1918() const
{
    return IsIPv4() && (m_addr[0] == 10 || (m_addr[0] == 172 && m_addr[1] >= 16 && m_addr[1] <= 31) || (m_addr[0] == 192 && m_addr[1] == 168));
}

bool CNetAddr::IsRFC2544() const
{
    return IsIPv4() && m_addr[0] == 198 && (m_addr[1] == 18 || m_addr[1] == 19);
}

bool CNetAddr::IsRFC3927() const
{
    return IsIPv4() && HasPrefix(m_addr, std::array<uint8_t, 2>{169, 254});
}

bool CNetAddr::IsRFC6598() const
{
    // A /10 fixes the top two bits of the second byte, which leaves 64 to 127.
    return IsIPv4() && m_addr[0] == 100 && m_addr[1] >= 64 && m_addr[1] <= 127;
}

bool CNetAddr::IsRFC5737() const
{
    return IsIPv4() && (HasPrefix(m_addr, std::array<uint8_t, 3>{192, 0, 2}) ||
                        HasPrefix(m_addr, std::array<uint8_t, 3>{198, 51, 100}) ||
                        HasPrefix(m_addr, std::array<uint8_t, 3>{203, 0, 113}));
}

bool CNetAddr::IsRFC3849() const
{
    return IsIPv6() && HasPrefix(m_addr, std::array<uint8_t, 4>{0x20, 0x01, 0x0D, 0xB8});
}

bool CNetAddr::IsRFC3964() const
{
    return IsIPv6() && HasPrefix(m_addr, std::array<uint8_t, 2>{0x20, 0x02});
}

bool CNetAddr::IsRFC6052() const
{
    // The 96-bit prefix leaves the last four bytes for the embedded IPv4 address, which
    // GetLinkedIPv4 reads at offset 12.
    return IsIPv6() && HasPrefix(m_addr, std::array<uint8_t, 12>{0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0});
}

bool CNetAddr::IsRFC4380() const
{
    return IsIPv6() && HasPrefix(m_addr, std::array<uint8_t, 4>{0x20, 0x01, 0x00, 0x00});
}

bool CNetAddr::IsRFC4862() const
{
    // All 64 bits must match, so fe80:0:0:1::1 is not in this range.
    return IsIPv6() && HasPrefix(m_addr, std::array<uint8_t, 8>{0xFE, 0x80, 0, 0, 0, 0, 0, 0});
}

bool CNetAddr::IsRFC4193() const
{
    // Masking off the lowest bit makes both FC and FD match, which is the range fc00::/7.
    return IsIPv6() && (m_addr[0] & 0xFE) == 0xFC;
}

bool CNetAddr::IsRFC6145() const
{
    return IsIPv6() && HasPrefix(m_addr, std::array<uint8_t, 12>{0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0});
}

bool CNetAddr::IsRFC4843() const
{
    // A /28 ends in the middle of the fourth byte, so only its upper half is compared: 2001:1f::
    // matches and 2001:20:: belongs to IsRFC7343.
    return IsIPv6() && HasPrefix(m_addr, std::array<uint8_t, 3>{0x20, 0x01, 0x00}) && (m_addr[3] & 0xF0) == 0x10;
}

bool CNetAddr::IsRFC7343() const
{
    return IsIPv6() && HasPrefix(m_addr, std::array<uint8_t, 3>{0x20, 0x01, 0x00}) && (m_addr[3] & 0xF0) == 0x20;
}

bool CNetAddr::IsPrefix2001_470() const
{
    return IsIPv6() && HasPrefix(m_addr, std::array<uint8_t, 4>{0x20, 0x01, 0x04, 0x70});
}

bool CNetAddr::IsLocal() const
{
    if (IsIPv4()) return m_addr[0] == 0 || m_addr[0] == 127;
    static constexpr std::array<uint8_t, ADDR_IPV6_SIZE> LOOPBACK{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return IsIPv6() && HasPrefix(m_addr, LOOPBACK);
}

bool CNetAddr::IsBindAny() const
{
    if (!IsIPv4() && !IsIPv6()) return false;
    return std::all_of(m_addr.begin(), m_addr.end(), [](uint8_t b) { return b == 0; });
}

bool CNetAddr::IsValid() const
{
    switch (m_net) {
    case NET_IPV6:
        // The all-zero test rejects the placeholder that SetLegacyIPv6 stores and that ToV1Array
        // writes for networks it cannot carry. The IPv6 documentation range is refused here
        // already, while the IPv4 ones are valid and only fail IsRoutable.
        return std::any_of(m_addr.begin(), m_addr.end(), [](uint8_t b) { return b != 0; }) && !IsRFC3849();
    case NET_CJDNS:
        return m_addr[0] == 0xFC;
    case NET_INTERNAL:
        // IsRoutable builds on this answer, so GetNetwork and GetNetClass must ask for internal
        // addresses before they ask for routable ones.
        return false;
    case NET_IPV4: {
        const uint32_t ip{ReadBE32(m_addr.data())};
        return ip != 0 && ip != 0xFFFFFFFF;
    }
    case NET_ONION:
    case NET_I2P:
        return true;
    case NET_UNROUTABLE:
    case NET_MAX: break;
    }
    return false;
}

bool CNetAddr::IsRoutable() const
{
    return IsValid() && !(IsRFC1918() || IsRFC2544() || IsRFC3927() || IsRFC4862() || IsRFC6598() || IsRFC5737() ||
                          IsRFC4193() || IsRFC4843() || IsRFC7343() || IsLocal() || IsInternal());
}

Network CNetAddr::GetNetwork() const
{
    if (IsInternal()) return NET_INTERNAL;
    if (!IsRoutable()) return NET_UNROUTABLE;
    return m_net;
}

Network CNetAddr::GetNetClass() const
{
    if (IsInternal()) return NET_INTERNAL;
    if (!IsRoutable()) return NET_UNROUTABLE;
    // An IPv6 address that carries an IPv4 one is classed by what it carries: 2002:102:304::1
    // gives NET_IPV4 here but NET_IPV6 from GetNetwork.
    if (HasLinkedIPv4()) return NET_IPV4;
    return m_net;
}

bool CNetAddr::HasLinkedIPv4() const
{
    return IsRoutable() && (IsIPv4() || IsRFC6145() || IsRFC6052() || IsRFC3964() || IsRFC4380());
}

// Call it only when HasLinkedIPv4 is true, as a plain IPv6 address ends in the assertion. The
// result is a number with the first octet on top: 2002:102:304::1 is read at offset 2 and gives
// 0x01020304, which is 1.2.3.4.
uint32_t CNetAddr::GetLinkedIPv4() const
{
    if (IsIPv4()) return ReadBE32(m_addr.data());
    if (IsRFC6052() || IsRFC6145()) return ReadBE32(m_addr.data() + 12);
    if (IsRFC3964()) return ReadBE32(m_addr.data() + 2);
    // Teredo stores the client's address with every bit inverted.
    if (IsRFC4380()) return ~ReadBE32(m_addr.data() + 12);
    Assert(false);
    return 0;
}

// Scores this address, taken as ours, for a connection from partner; a higher score is better. The
// table row comes from the partner and the column from this address.
int CNetAddr::GetReachabilityFrom(const CNetAddr& partner) const
{
    enum Reachability {
        REACH_UNREACHABLE = 0,
        REACH_DEFAULT = 1,
        REACH_TEREDO = 2,
        REACH_IPV6_WEAK = 3,
        REACH_IPV4 = 4,
        REACH_IPV6_STRONG = 5,
        REACH_PRIVATE = 6,
    };
    // Columns: our IPv4, IPv6, onion, I2P, CJDNS, Teredo. REACH_IPV6_STRONG in the IPv6 column
    // drops to REACH_IPV6_WEAK when our IPv6 address is tunnelled.
    static constexpr int TABLE[7][6]{
        /* IPv4 */ {REACH_IPV4, REACH_DEFAULT, REACH_DEFAULT, REACH_DEFAULT, REACH_DEFAULT, REACH_DEFAULT},
        /* IPv6 */ {REACH_IPV4, REACH_IPV6_STRONG, REACH_DEFAULT, REACH_DEFAULT, REACH_DEFAULT, REACH_TEREDO},
        /* onion */ {REACH_IPV4, REACH_DEFAULT, REACH_PRIVATE, REACH_DEFAULT, REACH_DEFAULT, REACH_DEFAULT},
        /* I2P */ {REACH_DEFAULT, REACH_DEFAULT, REACH_DEFAULT, REACH_PRIVATE, REACH_DEFAULT, REACH_DEFAULT},
        /* CJDNS */ {REACH_DEFAULT, REACH_DEFAULT, REACH_DEFAULT, REACH_DEFAULT, REACH_PRIVATE, REACH_DEFAULT},
        /* Teredo */ {REACH_IPV4, REACH_IPV6_WEAK, REACH_DEFAULT, REACH_DEFAULT, REACH_DEFAULT, REACH_TEREDO},
        /* unroutable or internal */ {REACH_IPV4, REACH_IPV6_WEAK, REACH_PRIVATE, REACH_DEFAULT, REACH_DEFAULT, REACH_TEREDO},
    };
    // Serves as both the row and the column of Teredo, which is not a network of its own and has
    // to be recognised by its prefix.
    constexpr size_t TEREDO{5};
    constexpr size_t UNROUTABLE_ROW{6};

    if (!IsRoutable() || IsInternal()) return REACH_UNREACHABLE;

    // A routable address is stored as one of the first five networks.
    const size_t ours{IsRFC4380() ? TEREDO : static_cast<size_t>(m_net) - NET_IPV4};
    size_t theirs;
    // Teredo is tested first because GetNetwork would report it as NET_IPV6 and so select the
    // wrong row.
    if (partner.IsRFC4380()) {
        theirs = TEREDO;
    } else {
        const Network their_net{partner.GetNetwork()};
        // The networks from NET_IPV4 to NET_CJDNS must stay consecutive and in table order.
        // Unroutable and internal partners fall outside that span and share the last row.
        theirs = their_net >= NET_IPV4 && their_net <= NET_CJDNS ? static_cast<size_t>(their_net) - NET_IPV4 : UNROUTABLE_ROW;
    }
    const int score{TABLE[theirs][ours]};
    // With a native IPv6 partner, our 2002: address drops from 5 to 3 and so ranks below our IPv4
    // address, which scores 4.
    const bool tunnelled{IsRFC3964() || IsRFC6052() || IsRFC6145()};
    if (score == REACH_IPV6_STRONG && tunnelled) return REACH_IPV6_WEAK;
    return score;
}

CService::CService(const sockaddr_in& addr) : CService{addr.sin_addr, ntohs(addr.sin_port)}
{
    Assert(addr.sin_family == AF_INET);
}

CService::CService(const sockaddr_in6& addr) : CService{CNetAddr{addr.sin6_addr, addr.sin6_scope_id}, ntohs(addr.sin6_port)}
{
    Assert(addr.sin6_family == AF_INET6);
}

bool CService::SetSockAddr(const sockaddr* paddr, socklen_t addrlen)
{
    // The length must match the family exactly, and both are checked before the copy, so neither a
    // short buffer nor an unsupported family changes the object. Copying into a local also avoids
    // relying on the alignment of paddr.
    if (paddr->sa_family == AF_INET && addrlen == sizeof(sockaddr_in)) {
        sockaddr_in sin;
        std::memcpy(&sin, paddr, sizeof(sin));
        *this = CService{sin};
        return true;
    }
    if (paddr->sa_family == AF_INET6 && addrlen == sizeof(sockaddr_in6)) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, paddr, sizeof(sin6));
        *this = CService{sin6};
        return true;
    }
    return false;
}

bool CService::GetSockAddr(sockaddr* paddr, socklen_t* addrlen) const
{
    if (IsIPv4()) {
        // Signed, as the length is an int on some platforms: a length past INT_MAX is nonsense.
        if (static_cast<int>(*addrlen) < static_cast<int>(sizeof(sockaddr_in))) return false;
        *addrlen = sizeof(sockaddr_in);
        // Zero-initialised so that the filler bytes copied to the caller are defined.
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        if (!GetInAddr(&sin.sin_addr)) return false;
        std::memcpy(paddr, &sin, sizeof(sin));
        return true;
    }
    if (IsIPv6() || IsCJDNS()) {
        if (static_cast<int>(*addrlen) < static_cast<int>(sizeof(sockaddr_in6))) return false;
        *addrlen = sizeof(sockaddr_in6);
        sockaddr_in6 sin6{};
        if (!GetIn6Addr(&sin6.sin6_addr)) return false;
        sin6.sin6_scope_id = m_scope_id;
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(port);
        std::memcpy(paddr, &sin6, sizeof(sin6));
        return true;
    }
    return false;
}

// Sixteen address bytes, or the stored bytes where the fixed form cannot carry them, followed by
// the port with its high byte first. Port 8080 is 0x1F90 and adds 1F, then 90.
std::vector<unsigned char> CService::GetKey() const
{
    std::vector<unsigned char> key;
    key.reserve(std::max(ADDR_IPV6_SIZE, static_cast<size_t>(m_addr.size())) + 2);
    if (IsAddrV1Compatible()) {
        std::array<uint8_t, ADDR_IPV6_SIZE> v1;
        ToV1Array(v1);
        key.insert(key.end(), v1.begin(), v1.end());
    } else {
        key.insert(key.end(), m_addr.begin(), m_addr.end());
    }
    key.push_back(static_cast<unsigned char>(port >> 8));
    key.push_back(static_cast<unsigned char>(port & 0xFF));
    return key;
}

std::string CService::ToStringAddrPort() const
{
    std::string out;
    // The brackets separate the colons of the address from the one before the port, as in
    // "[::1]:80".
    if (IsIPv6() || IsCJDNS()) {
        out = "[" + ToStringAddr() + "]:";
    } else {
        out = ToStringAddr() + ":";
    }
    AppendDecimal(out, port);
    return out;
}

CSubNet::CSubNet(const CNetAddr& addr, uint8_t prefix_length)
{
    // A prefix longer than the address, or a network other than IPv4 and IPv6, leaves the subnet
    // not valid; callers learn of it through IsValid.
    if (!((addr.IsIPv4() && prefix_length <= ADDR_IPV4_SIZE * 8) || (addr.IsIPv6() && prefix_length <= ADDR_IPV6_SIZE * 8))) return;
    network = addr;
    unsigned bits_left{prefix_length};
    for (size_t i{0}; i < network.m_addr.size(); ++i) {
        const unsigned bits{std::min(bits_left, 8u)};
        netmask[i] = static_cast<uint8_t>(0xFF << (8 - bits));
        network.m_addr[i] &= netmask[i];
        bits_left -= bits;
    }
    valid = true;
}

CSubNet::CSubNet(const CNetAddr& addr, const CNetAddr& mask)
{
    if ((!addr.IsIPv4() && !addr.IsIPv6()) || mask.m_net != addr.m_net) return;
    // Only FF bytes, at most one partial byte, then zeros describe a network.
    bool ones_ended{false};
    for (const uint8_t byte : mask.m_addr) {
        if (byte == 0x00) {
            ones_ended = true;
            continue;
        }
        if (ones_ended) return;
        // The shift pushes out the leading ones; whatever remains is a one after a zero. FC has
        // six and leaves 0, so it passes; FA has five and leaves 0x40, so the mask is refused.
        const int ones{std::countl_one(byte)};
        if (static_cast<uint8_t>(byte << ones) != 0) return;
        if (ones < 8) ones_ended = true;
    }
    network = addr;
    for (size_t i{0}; i < network.m_addr.size(); ++i) {
        netmask[i] = mask.m_addr[i];
        // Clearing the host bits is required by Match, which masks only the address it is given
        // and compares it with these bytes as they stand.
        network.m_addr[i] &= netmask[i];
    }
    valid = true;
}

CSubNet::CSubNet(const CNetAddr& addr)
{
    switch (addr.m_net) {
    case NET_IPV4:
    case NET_IPV6:
        // A full mask makes the subnet a single address. The networks below need no mask, as Match
        // compares their bytes whole.
        std::fill_n(netmask, addr.m_addr.size(), 0xFF);
        break;
    case NET_ONION:
    case NET_I2P:
    case NET_CJDNS:
        break;
    case NET_INTERNAL:
    case NET_UNROUTABLE:
    case NET_MAX:
        return;
    }
    network = addr;
    valid = true;
}

bool CSubNet::Match(const CNetAddr& addr) const
{
    // The cheap byte tests come first: the ban list runs this for every subnet on every connection.
    if (!valid || addr.m_net != network.m_net || addr.m_addr.size() != network.m_addr.size()) return false;
    if (network.IsIPv4() || network.IsIPv6()) {
        const uint8_t* const bytes{addr.m_addr.data()};
        const uint8_t* const net_bytes{network.m_addr.data()};
        // Four or sixteen bytes make one or four whole words. memcpy avoids unaligned reads, and
        // the host's byte order does not matter because all three words are loaded the same way.
        for (size_t i{0}; i < network.m_addr.size(); i += sizeof(uint32_t)) {
            uint32_t word, mask, net_word;
            std::memcpy(&word, bytes + i, sizeof(word));
            std::memcpy(&mask, netmask + i, sizeof(mask));
            std::memcpy(&net_word, net_bytes + i, sizeof(net_word));
            if ((word & mask) != net_word) return false;
        }
    } else if (addr.m_addr != network.m_addr) {
        return false;
    }
    return addr.IsValid();
}

std::string CSubNet::ToString() const
{
    std::string out{network.ToStringAddr()};
    if (!network.IsIPv4() && !network.IsIPv6()) return out;
    unsigned prefix_length{0};
    // The constructors accept only masks without gaps, so counting can stop at the first zero
    // byte: FF, FF, F0, 00 gives 8 + 8 + 4 = 20.
    for (size_t i{0}; i < network.m_addr.size() && netmask[i] != 0x00; ++i) prefix_length += std::countl_one(netmask[i]);
    out += '/';
    AppendDecimal(out, prefix_length);
    return out;
}
