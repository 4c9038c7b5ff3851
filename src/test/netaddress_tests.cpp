/*
 * Checks the address, endpoint and subnet types against results obtained apart from them: the
 * system's inet_pton and inet_ntop, literal bytes and texts, and fields filled by hand. Small
 * helpers build addresses, which the tests then use alone, with a port in a CService, or with a
 * mask in a CSubNet. One constant key, 00 to 1F, serves both onion and I2P addresses, so just the
 * network tells those two apart. Equality ignores the scope, so tests that care about it compare
 * m_scope_id on its own. The random tests use fixed seeds, so a failing run can be repeated.
 */
#include <netaddress.h>

#include <crypto/hex_base.h>
#include <netbase.h>
#include <prevector.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using AddressBytes = prevector<16, uint8_t>;

// The count starts at 1, so six bytes give 1 to 6, which is the prefix the test below looks for,
// and longer results begin with it.
AddressBytes CountingBytes(size_t size)
{
    AddressBytes bytes(size);
    std::iota(bytes.begin(), bytes.end(), uint8_t{1});
    return bytes;
}

TEST(HasPrefix, ComparesTheFirstSixBytesOfInlineAndHeapAddresses)
{
    constexpr std::array<uint8_t, 6> own{1, 2, 3, 4, 5, 6};
    constexpr std::array<uint8_t, 6> sixth_differs{1, 2, 3, 4, 5, 7};

    // Four bytes cannot hold a six-byte prefix, so the answer must be false although 1, 2, 3, 4
    // agrees with the start of own. A comparison without a length check would read past the end
    // here.
    const AddressBytes ipv4{CountingBytes(4)};
    EXPECT_FALSE(HasPrefix(ipv4, own));
    EXPECT_FALSE(HasPrefix(ipv4, std::array<uint8_t, 6>{}));

    const AddressBytes inline_16{CountingBytes(16)};
    const AddressBytes heap_32{CountingBytes(32)};
    // The prevector keeps up to 16 elements inside itself and allocates beyond that. These two
    // checks prove that the loop below really covers both kinds of storage.
    EXPECT_EQ(inline_16.allocated_memory(), 0u);
    EXPECT_GT(heap_32.allocated_memory(), 0u);
    for (const AddressBytes* address : {&inline_16, &heap_32}) {
        EXPECT_TRUE(HasPrefix(*address, own));
        EXPECT_FALSE(HasPrefix(*address, sixth_differs));
    }

    // These are the two sides of the length limit: exactly six bytes may match, five may not.
    EXPECT_TRUE(HasPrefix(CountingBytes(6), own));
    EXPECT_FALSE(HasPrefix(CountingBytes(5), own));
}

// Helpers: addresses from numeric text through the system's own parser, so the expectations do not
// depend on the code under test.

CNetAddr Ip(const std::string& text, uint32_t scope = 0)
{
    in_addr v4;
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return CNetAddr{v4};
    in6_addr v6;
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return CNetAddr{v6, scope};
    // ADD_FAILURE marks the running test as failed but does not stop it, so a mistyped text goes
    // on as a default address and may cause further failures after this one.
    ADD_FAILURE() << "not an address: " << text;
    return {};
}

/** The 16 bytes of an IPv6 text stored as CJDNS. */
CNetAddr Cjdns(const std::string& text)
{
    CNetAddr addr{Ip(text)};
    // Just the network label changes; the bytes stay as parsed. The first byte is not checked,
    // which lets tests build CJDNS addresses outside fc00::/8, such as fd12::1, and expect them to
    // be invalid.
    addr.m_net = NET_CJDNS;
    return addr;
}

// Writes the fields directly, past the parsers and constructors, so the caller must pass the
// number of bytes that belongs to the network. The scope keeps its default.
CNetAddr Raw(Network net, const std::vector<uint8_t>& bytes)
{
    CNetAddr addr;
    addr.m_net = net;
    addr.m_addr.assign(bytes.begin(), bytes.end());
    return addr;
}

// CountingFrom(10, 10) gives 10 to 19. The element type is uint8_t, so a count running past 255
// would wrap to 0.
std::vector<uint8_t> CountingFrom(size_t n, uint8_t first = 0)
{
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// The copy lets stored bytes be compared with plain vectors. The braces pick the iterator-pair
// constructor, because iterators do not convert to uint8_t and so cannot form an element list.
std::vector<uint8_t> Bytes(const AddressBytes& bytes) { return {bytes.begin(), bytes.end()}; }

// Key 00 01 ... 1F; texts computed independently with Python's hashlib.sha3_256 and base64.b32encode.
const std::vector<uint8_t> ONION_KEY{CountingFrom(32)};
// The 56 characters before the suffix carry 56 * 5 = 280 bits, or 35 bytes: the 32-byte key, two
// checksum bytes and one version byte.
const std::string ONION_TEXT{"aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dyp3kead.onion"};
// 32 bytes are 256 bits, so 52 characters (260 bits) leave four spare bits. The first 51
// characters hold 255 bits; the last holds the final 1 bit of 0x1F and four zeros, 10000 in
// binary, which is 16 or 'q'.
const std::string I2P_BASE32{"aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dypq"};

// Goes through the text parser, so a broken SetSpecial also shows up as failures in the tests that
// merely need an onion address.
CNetAddr Onion()
{
    CNetAddr addr;
    EXPECT_TRUE(addr.SetSpecial(ONION_TEXT));
    return addr;
}

// Filled directly rather than parsed, so I2P expectations do not rest on SetSpecial. The bytes
// equal ONION_KEY on purpose.
CNetAddr I2p() { return Raw(NET_I2P, CountingFrom(32)); }

// The name must not be empty, because SetInternal refuses that and the EXPECT would fail.
CNetAddr InternalAddr(const std::string& name)
{
    CNetAddr addr;
    EXPECT_TRUE(addr.SetInternal(name));
    return addr;
}

/** The IPv6 address of eight 16-bit groups. */
CNetAddr Groups(const std::array<uint16_t, 8>& groups, uint32_t scope = 0)
{
    // Bytes are written high half first, so 0x0102 becomes 01 02. Because the network is set by
    // hand, groups that spell an IPv4-mapped address stay IPv6 here, whereas Ip would turn them
    // into IPv4.
    std::vector<uint8_t> bytes;
    for (uint16_t g : groups) {
        bytes.push_back(static_cast<uint8_t>(g >> 8));
        bytes.push_back(static_cast<uint8_t>(g));
    }
    CNetAddr addr{Raw(NET_IPV6, bytes)};
    addr.m_scope_id = scope;
    return addr;
}

TEST(CNetAddr, ConstructsFromSystemAndLegacyForms)
{
    in_addr v4;
    ASSERT_EQ(inet_pton(AF_INET, "1.2.3.4", &v4), 1);
    const CNetAddr from_v4{v4};
    EXPECT_TRUE(from_v4.IsIPv4());
    EXPECT_EQ(Bytes(from_v4.m_addr), (std::vector<uint8_t>{1, 2, 3, 4}));

    // The constructor recognises the mapped prefix and keeps just the last four bytes, so the
    // result equals the address built from in_addr.
    const CNetAddr mapped{Ip("::ffff:1.2.3.4")};
    EXPECT_TRUE(mapped.IsIPv4());
    EXPECT_FALSE(mapped.IsIPv6());
    EXPECT_EQ(mapped, from_v4);
    EXPECT_EQ(mapped.m_scope_id, 0u);

    const CNetAddr link_local{Ip("fe80::1", 3)};
    EXPECT_TRUE(link_local.IsIPv6());
    EXPECT_EQ(link_local.m_scope_id, 3u);
    EXPECT_EQ(link_local.ToStringAddr(), "fe80::1%3");

    // The legacy form keeps the scope it finds and replaces everything else.
    CNetAddr legacy{Ip("1.2.3.4")};
    // A scope that differs from the default makes it visible whether SetLegacyIPv6 resets it.
    legacy.m_scope_id = 9;
    std::array<uint8_t, 16> torv2{0xFD, 0x87, 0xD8, 0x7E, 0xEB, 0x43, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    legacy.SetLegacyIPv6(torv2);
    // The first six bytes mark an old onion form that is no longer stored, so the call leaves a
    // default, invalid address instead of 1.2.3.4. Equality would not notice a lost scope, hence
    // the separate check two lines down.
    EXPECT_EQ(legacy, CNetAddr{});
    EXPECT_FALSE(legacy.IsValid());
    EXPECT_EQ(legacy.m_scope_id, 9u);

    // The six-byte prefix selects the internal network and is stripped; the ten bytes that remain,
    // 10 to 19, become the address.
    std::array<uint8_t, 16> internal{0xFD, 0x6B, 0x88, 0xC0, 0x87, 0x24, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    legacy.SetLegacyIPv6(internal);
    EXPECT_TRUE(legacy.IsInternal());
    EXPECT_EQ(Bytes(legacy.m_addr), CountingFrom(10, 10));

    // fixedseeds: SHA-256 prefix and its base32 text, both computed with Python's hashlib and base64.
    CNetAddr named{Ip("1.2.3.4")};
    // A refused name must leave the earlier address untouched, which the next line confirms.
    EXPECT_FALSE(named.SetInternal(""));
    EXPECT_EQ(named, Ip("1.2.3.4"));
    ASSERT_TRUE(named.SetInternal("fixedseeds"));
    EXPECT_TRUE(named.IsInternal());
    // Ten bytes of the hash are kept: 20 hex digits, or 80 bits, which make exactly 16 base32
    // characters with no spare bits.
    EXPECT_EQ(HexEncode(Bytes(named.m_addr)), "1187ed9f5d51448d986b");
    EXPECT_EQ(named.ToStringAddr(), "cgd63h25kfci3gdl.internal");
    EXPECT_EQ(InternalAddr("fixedseeds"), named);
    EXPECT_NE(InternalAddr("Fixedseeds"), named) << "names are not case-folded";

    CNetAddr target{Ip("fe80::1", 7)};
    // SetIP takes over the network and bytes but not the scope: the source's 3 is dropped and the
    // target's 7 stays, even when the new address is an onion one.
    target.SetIP(Ip("fe80::2", 3));
    EXPECT_EQ(target.m_scope_id, 7u);
    EXPECT_EQ(target.ToStringAddr(), "fe80::2%7");
    target.SetIP(Onion());
    EXPECT_TRUE(target.IsTor());
    EXPECT_EQ(target.m_scope_id, 7u);
}

TEST(CNetAddr, ParsesOnionAndI2PNamesAndRejectsTheRest)
{
    const CNetAddr onion{Onion()};
    EXPECT_TRUE(onion.IsTor());
    EXPECT_EQ(Bytes(onion.m_addr), ONION_KEY);
    EXPECT_EQ(onion.ToStringAddr(), ONION_TEXT);
    EXPECT_EQ(ONION_TEXT.size(), 62u);

    // Onion layouts with one field wrong, encoded the same way the parser decodes them.
    std::vector<uint8_t> layout;
    // Dereferencing an empty optional is undefined, so the decode is asserted to succeed before
    // the next line uses its value.
    ASSERT_TRUE(Base32Decode(ONION_TEXT.substr(0, 56)).has_value());
    layout = *Base32Decode(ONION_TEXT.substr(0, 56));
    ASSERT_EQ(layout.size(), 35u);
    std::vector<uint8_t> bad_checksum{layout};
    // Bytes 0 to 31 hold the key, 32 and 33 the checksum, 34 the version. Flipping one bit at 32
    // leaves key and version intact, so a refusal must come from the checksum comparison.
    bad_checksum[32] ^= 0x01;
    std::vector<uint8_t> version_2{layout};
    version_2[34] = 2;
    const std::string base32_upper{AsciiToUpper(ONION_TEXT.substr(0, 56))};

    const CNetAddr i2p{I2p()};
    EXPECT_EQ(i2p.ToStringAddr(), I2P_BASE32 + ".b32.i2p");
    EXPECT_EQ(i2p.ToStringAddr().size(), 60u);

    // The base32 part may be in either case, but ".onion" must be lower case while ".b32.i2p" may
    // be mixed. Length is strict: 48 onion characters decode to 30 bytes, not 35. The strings with
    // a NUL are built with an explicit length of 1, because a plain literal would end at the NUL
    // and test nothing.
    const struct {
        std::string text;
        Network net; // NET_UNROUTABLE: must not parse
    } cases[]{
        {ONION_TEXT, NET_ONION},
        {base32_upper + ".onion", NET_ONION},
        {ONION_TEXT.substr(0, 56) + ".ONION", NET_UNROUTABLE},
        {ONION_TEXT.substr(0, 56) + ".Onion", NET_UNROUTABLE},
        {Base32Encode(bad_checksum) + ".onion", NET_UNROUTABLE},
        {Base32Encode(version_2) + ".onion", NET_UNROUTABLE},
        {ONION_TEXT.substr(0, 48) + ".onion", NET_UNROUTABLE},
        {".onion", NET_UNROUTABLE},
        {ONION_TEXT.substr(0, 55) + "!.onion", NET_UNROUTABLE},
        {I2P_BASE32 + ".b32.i2p", NET_I2P},
        {I2P_BASE32 + ".B32.I2P", NET_I2P},
        {AsciiToUpper(I2P_BASE32) + ".b32.I2p", NET_I2P},
        {I2P_BASE32.substr(0, 51) + ".b32.i2p", NET_UNROUTABLE},
        {I2P_BASE32 + "a.b32.i2p", NET_UNROUTABLE},
        {I2P_BASE32.substr(0, 51) + "r.b32.i2p", NET_UNROUTABLE}, // the spare low bits of 'r' are not zero
        {I2P_BASE32 + ".i2p.b32", NET_UNROUTABLE},
        {I2P_BASE32 + ".b32.i2p.onion", NET_UNROUTABLE},
        {std::string{"\0", 1} + ONION_TEXT, NET_UNROUTABLE},
        {ONION_TEXT + std::string{"\0", 1}, NET_UNROUTABLE},
        {I2P_BASE32.substr(0, 51) + std::string{"\0", 1} + ".b32.i2p", NET_UNROUTABLE},
        {"", NET_UNROUTABLE},
        {"1.2.3.4", NET_UNROUTABLE},
    };
    for (const auto& c : cases) {
        // The start value is neither default nor of a parsed network, so a parser that clears or
        // half fills the object before failing is caught by the comparison with before.
        CNetAddr addr{Ip("fe80::9", 5)};
        const CNetAddr before{addr};
        const bool parsed{addr.SetSpecial(c.text)};
        EXPECT_EQ(parsed, c.net != NET_UNROUTABLE) << c.text;
        if (parsed) {
            EXPECT_EQ(addr.m_net, c.net) << c.text;
            EXPECT_EQ(Bytes(addr.m_addr), c.net == NET_ONION ? ONION_KEY : CountingFrom(32)) << c.text;
        } else {
            EXPECT_EQ(addr, before) << c.text;
        }
        // Checked for accepted and refused texts alike, since the equality above would pass with a
        // changed scope.
        EXPECT_EQ(addr.m_scope_id, 5u) << c.text;
    }
    // The lower-case text comes back whatever case was parsed.
    CNetAddr upper;
    ASSERT_TRUE(upper.SetSpecial(base32_upper + ".onion"));
    EXPECT_EQ(upper.ToStringAddr(), ONION_TEXT);
}

TEST(CNetAddr, PrintsEachNetworksTextForm)
{
    // The longest run of zero groups becomes "::", and the leftmost wins a tie: 1:0:0:1:0:0:1:1
    // prints as 1::1:0:0:1:1, but 0:0:1:0:0:0:1:0 shortens its second run, three groups against
    // two. A single zero group stays "0". Leading zeros go, so 0x0EF0 prints as ef0.
    const struct {
        CNetAddr addr;
        std::string text;
    } cases[]{
        {CNetAddr{}, "::"},
        {Groups({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
        {Groups({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
        {Groups({1, 0, 0, 1, 0, 0, 1, 1}), "1::1:0:0:1:1"},
        {Groups({0, 0, 1, 0, 0, 0, 1, 0}), "0:0:1::1:0"},
        {Groups({1, 0, 1, 1, 1, 1, 1, 1}), "1:0:1:1:1:1:1:1"},
        {Groups({0xABCD, 0x0EF0, 0x00FF, 0xF, 0, 0, 0, 0xFFFF}), "abcd:ef0:ff:f::ffff"},
        {Groups({0, 0, 0, 0, 0, 0, 0x0102, 0x0304}), "::102:304"}, // never a dotted tail
        {Groups({0, 0, 0, 0, 0, 0xFFFF, 0x0102, 0x0304}), "::ffff:102:304"},
        {Groups({0xFE80, 0, 0, 0, 0, 0, 0, 1}, 3), "fe80::1%3"},
        {Groups({0xFE80, 0, 0, 0, 0, 0, 0, 1}, 4294967295u), "fe80::1%4294967295"},
        {Cjdns("fc00::1"), "fc00::1"},
        {Raw(NET_IPV4, {1, 2, 3, 4}), "1.2.3.4"},
        {Raw(NET_IPV4, {0, 10, 100, 255}), "0.10.100.255"},
        {Raw(NET_INTERNAL, CountingFrom(10)), "aaaqeayeaudaocaj.internal"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.addr.ToStringAddr(), c.text) << HexEncode(Bytes(c.addr.m_addr));

    CNetAddr cjdns_scoped{Cjdns("fc00::1")};
    cjdns_scoped.m_scope_id = 3;
    EXPECT_EQ(cjdns_scoped.ToStringAddr(), "fc00::1") << "CJDNS has no zones";
    // Ten bytes give 16 base32 characters and ".internal" adds 9, whatever the length of the name
    // that was hashed.
    EXPECT_EQ(InternalAddr("seed.example").ToStringAddr().size(), 25u);
}

TEST(CNetAddr, IPv6TextAgreesWithTheSystemFormatter)
{
    // glibc prints RFC 5952 text too, except for its dotted tails, which start with a zero group.
    std::mt19937_64 rng{20261219};
    for (int i{0}; i < 10'000; ++i) {
        std::array<uint16_t, 8> groups;
        // At least about a third of the groups are zero, so zero runs of different lengths and
        // positions, including ties, come up often.
        for (uint16_t& g : groups) g = rng() % 3 == 0 ? 0 : static_cast<uint16_t>(rng() >> (rng() % 16));
        if (groups[0] == 0) groups[0] = 0x2a00;
        const CNetAddr addr{Groups(groups)};
        char text[INET6_ADDRSTRLEN];
        // The stored bytes are already in network order, as inet_ntop expects. The assertions end
        // the test at the first mismatch instead of reporting up to 10,000 of them.
        ASSERT_NE(inet_ntop(AF_INET6, addr.m_addr.data(), text, sizeof(text)), nullptr);
        ASSERT_EQ(addr.ToStringAddr(), text);
    }
}

TEST(CNetAddr, EqualityOrderAndByteFormsIgnoreTheScope)
{
    CNetAddr scoped_default;
    scoped_default.m_scope_id = 4;
    EXPECT_EQ(scoped_default, CNetAddr{});
    EXPECT_EQ(Ip("fe80::1", 1), Ip("fe80::1", 2));
    // Neither address is less than the other, which matches their being equal; a sorted container
    // therefore treats them as one key.
    EXPECT_FALSE(Ip("fe80::1", 1) < Ip("fe80::1", 2));
    EXPECT_FALSE(Ip("fe80::1", 2) < Ip("fe80::1", 1));

    EXPECT_LT(Ip("255.255.255.255"), Ip("::"));
    EXPECT_LT(Ip("255.255.255.255"), Ip("::1"));
    EXPECT_LT(Ip("::1"), Ip("::2"));
    EXPECT_LT(Ip("::ff"), Ip("1::"));
    EXPECT_LT(Ip("9.0.0.0"), Ip("10.0.0.0"));
    EXPECT_NE(Ip("fc00::1"), Cjdns("fc00::1"));

    // The 16-byte legacy form of IPv4 is ten zero bytes, FF FF and the address; that of an
    // internal address is a six-byte prefix and its ten bytes. Networks without a legacy form
    // return their stored bytes. CJDNS is one of them despite its 16 bytes, which look the same as
    // those of an IPv6 address.
    const std::vector<uint8_t> v4_legacy{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4};
    std::vector<uint8_t> internal_legacy{0xFD, 0x6B, 0x88, 0xC0, 0x87, 0x24};
    for (uint8_t b : CountingFrom(10)) internal_legacy.push_back(b);
    in_addr in4;
    in6_addr in6;
    const struct {
        CNetAddr addr;
        bool v1;
        std::vector<uint8_t> bytes;
        int family;
        bool in4, in6;
    } cases[]{
        {Ip("1.2.3.4"), true, v4_legacy, AF_INET, true, false},
        {Ip("2a00::1", 3), true, Bytes(Ip("2a00::1").m_addr), AF_INET6, false, true},
        {Raw(NET_INTERNAL, CountingFrom(10)), true, internal_legacy, AF_UNSPEC, false, false},
        {Onion(), false, ONION_KEY, AF_UNSPEC, false, false},
        {I2p(), false, CountingFrom(32), AF_UNSPEC, false, false},
        {Cjdns("fc00::1"), false, Bytes(Ip("fc00::1").m_addr), AF_INET6, false, true},
    };
    for (const auto& c : cases) {
        const std::string name{c.addr.ToStringAddr()};
        EXPECT_EQ(c.addr.IsAddrV1Compatible(), c.v1) << name;
        EXPECT_EQ(c.addr.GetAddrBytes(), c.bytes) << name;
        EXPECT_EQ(c.addr.GetSAFamily(), c.family) << name;
        // The structs are shared by the rows, so they are refilled each time; otherwise an address
        // left by an earlier row could make the memcmp below pass.
        std::memset(&in4, 0xAB, sizeof(in4));
        std::memset(&in6, 0xAB, sizeof(in6));
        ASSERT_EQ(c.addr.GetInAddr(&in4), c.in4) << name;
        ASSERT_EQ(c.addr.GetIn6Addr(&in6), c.in6) << name;
        if (c.in4) {
            EXPECT_EQ(std::memcmp(&in4, c.addr.m_addr.data(), 4), 0) << name;
        }
        if (c.in6) {
            EXPECT_EQ(std::memcmp(&in6, c.addr.m_addr.data(), 16), 0) << name;
        }
    }

    // Names are matched without regard to case. The internal network cannot be chosen by name, so
    // its name gives the same answer as an unknown one.
    EXPECT_EQ(ParseNetwork("ONION"), NET_ONION);
    EXPECT_EQ(ParseNetwork("internal"), NET_UNROUTABLE);
    EXPECT_EQ(ParseNetwork(""), NET_UNROUTABLE);
}

TEST(CNetAddr, ClassifiesReservedRangesAndNetworks)
{
    // The kinds follow from two answers plus locality: INVALID fails IsValid, LOCAL and PRIVATE
    // are valid but not routable, ROUTABLE is both.
    enum Kind { INVALID, LOCAL, PRIVATE, ROUTABLE };
    const struct {
        CNetAddr addr;
        Kind kind;
    } cases[]{
        {Ip("0.0.0.0"), INVALID},
        {Ip("255.255.255.255"), INVALID},
        {Ip("::"), INVALID},
        {Ip("2001:db8::1"), INVALID},
        {Ip("2001:db8:ffff::1"), INVALID},
        {Ip("0.1.2.3"), LOCAL},
        {Ip("127.0.0.1"), LOCAL},
        {Ip("127.255.255.254"), LOCAL},
        {Ip("::1"), LOCAL},
        {Ip("10.1.2.3"), PRIVATE},
        {Ip("172.16.0.1"), PRIVATE},
        {Ip("172.31.255.255"), PRIVATE},
        {Ip("192.168.0.1"), PRIVATE},
        {Ip("198.18.0.1"), PRIVATE},
        {Ip("198.19.0.1"), PRIVATE},
        {Ip("169.254.1.1"), PRIVATE},
        {Ip("100.64.0.1"), PRIVATE},
        {Ip("100.127.255.255"), PRIVATE},
        {Ip("192.0.2.1"), PRIVATE},
        {Ip("198.51.100.1"), PRIVATE},
        {Ip("203.0.113.1"), PRIVATE},
        {Ip("fe80::1"), PRIVATE},
        {Ip("fc00::1"), PRIVATE},
        {Ip("fd12::1"), PRIVATE},
        {Ip("2001:10::1"), PRIVATE},
        {Ip("2001:2f::1"), PRIVATE},
        {Ip("1.2.3.4"), ROUTABLE},
        {Ip("172.15.255.255"), ROUTABLE},
        {Ip("172.32.0.1"), ROUTABLE},
        {Ip("100.63.255.255"), ROUTABLE},
        {Ip("100.128.0.1"), ROUTABLE},
        {Ip("198.17.255.255"), ROUTABLE},
        {Ip("198.20.0.1"), ROUTABLE},
        {Ip("192.0.3.1"), ROUTABLE},
        {Ip("fe80:0:0:1::1"), ROUTABLE},
        {Ip("fe00::1"), ROUTABLE},
        {Ip("2001:30::1"), ROUTABLE},
        {Ip("2001:470::1"), ROUTABLE},
        {Ip("2002:102:304::"), ROUTABLE},
        {Ip("2001::1"), ROUTABLE},
        {Ip("::2"), ROUTABLE},
        {Cjdns("fc00::1"), ROUTABLE},
        {Cjdns("fd12::1"), INVALID},
        {Cjdns("::1"), INVALID},
        {Onion(), ROUTABLE},
        {I2p(), ROUTABLE},
        {InternalAddr("fixedseeds"), INVALID},
    };
    for (const auto& c : cases) {
        const CNetAddr& a{c.addr};
        // The network number is part of the label because some rows share their bytes and differ
        // in the network alone.
        const std::string name{HexEncode(Bytes(a.m_addr)) + " net " + std::to_string(a.m_net)};
        EXPECT_EQ(a.IsValid(), c.kind != INVALID) << name;
        if (c.kind != INVALID) {
            EXPECT_EQ(a.IsLocal(), c.kind == LOCAL) << name;
        }
        EXPECT_EQ(a.IsRoutable(), c.kind == ROUTABLE) << name;
        // Internal addresses report their own network although they are not routable; other
        // unroutable addresses report NET_UNROUTABLE.
        const Network expected_net{a.IsInternal() ? NET_INTERNAL : c.kind == ROUTABLE ? a.m_net : NET_UNROUTABLE};
        EXPECT_EQ(a.GetNetwork(), expected_net) << name;
        // An address that carries an IPv4 address is put in the IPv4 class even if its network is
        // IPv6, so those rows are left to the test of linked addresses.
        if (!a.HasLinkedIPv4()) {
            EXPECT_EQ(a.GetNetClass(), expected_net) << name;
        }
    }

    EXPECT_TRUE(Ip("0.0.0.0").IsLocal()) << "0.0.0.0/8 is local, even where it is invalid";
    EXPECT_FALSE(Cjdns("::1").IsLocal());

    // Each range test requires its own network, whatever the bytes say.
    const CNetAddr cjdns_ula{Cjdns("fc00::1")};
    EXPECT_TRUE(Ip("fc00::1").IsRFC4193());
    EXPECT_FALSE(cjdns_ula.IsRFC4193());
    EXPECT_FALSE(Cjdns("fe80::1").IsRFC4862());
    EXPECT_TRUE(Ip("2001:470:1::1").IsPrefix2001_470());
    EXPECT_FALSE(Raw(NET_CJDNS, Bytes(Ip("2001:470::1").m_addr)).IsPrefix2001_470());
    EXPECT_FALSE(Raw(NET_ONION, std::vector<uint8_t>(32, 10)).IsRFC1918());

    EXPECT_EQ(InternalAddr("fixedseeds").GetNetClass(), NET_INTERNAL);
    EXPECT_FALSE(Onion().HasLinkedIPv4());
    EXPECT_FALSE(I2p().HasLinkedIPv4());

    EXPECT_TRUE(Ip("0.0.0.0").IsBindAny());
    EXPECT_TRUE(Ip("::").IsBindAny());
    EXPECT_FALSE(Ip("0.0.0.1").IsBindAny());
    EXPECT_FALSE(Cjdns("::").IsBindAny());
}

TEST(CNetAddr, FindsTheIPv4AddressInsideIPv6Forms)
{
    const uint32_t v1234{0x01020304};
    // The position depends on the form. 2002:102:304:: holds the IPv4 address right after its
    // first group. The 2001:0 form holds it inverted in the last four bytes: FE FD FC FB with its
    // bits flipped is 01 02 03 04. The 64:ff9b:: and ::ffff:0: forms hold it plainly at the end.
    const struct {
        CNetAddr addr;
        bool linked;
        uint32_t ipv4;
        Network net_class;
    } cases[]{
        {Ip("1.2.3.4"), true, v1234, NET_IPV4},
        {Ip("2002:102:304::"), true, v1234, NET_IPV4},
        {Ip("2001:0:1:2::fefd:fcfb"), true, v1234, NET_IPV4},
        {Ip("64:ff9b::102:304"), true, v1234, NET_IPV4},
        {Ip("::ffff:0:102:304"), true, v1234, NET_IPV4},
        {Ip("2a00::102:304"), false, 0, NET_IPV6},
        {Ip("10.0.0.1"), false, 0, NET_UNROUTABLE},
        {Ip("2002:a00:1::"), true, 0x0A000001, NET_IPV4}, // the form is routable, whatever it carries
    };
    for (const auto& c : cases) {
        const std::string name{c.addr.ToStringAddr()};
        EXPECT_EQ(c.addr.HasLinkedIPv4(), c.linked) << name;
        // GetLinkedIPv4 asserts when there is nothing to extract, so calling it for an unlinked
        // row would abort the whole run.
        if (c.linked) {
            EXPECT_EQ(c.addr.GetLinkedIPv4(), c.ipv4) << name;
        }
        EXPECT_EQ(c.addr.GetNetClass(), c.net_class) << name;
    }
    // The class and the network differ here: GetNetClass says IPv4, but the address is still
    // reached as IPv6.
    EXPECT_EQ(Ip("2002:102:304::").GetNetwork(), NET_IPV6);
}

TEST(CNetAddrDeathTest, LinkedIPv4OfAPlainIPv6AddressStopsTheProgram)
{
    // This style starts the test program afresh for the child process instead of continuing from a
    // bare fork, which matters if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child must die and its error output must contain "Assertion"; returning normally or
    // dying with another message fails the test.
    EXPECT_DEATH((void)Ip("2a00::1").GetLinkedIPv4(), "Assertion");
    EXPECT_DEATH((void)Onion().GetLinkedIPv4(), "Assertion");
}

TEST(CNetAddr, ScoresOwnAddressesForEachPartnerClass)
{
    const CNetAddr ipv4{Ip("1.2.3.4")};
    const CNetAddr ipv6{Ip("2a00::1")};
    const CNetAddr tunnelled{Ip("2002:102:304::1")};
    const CNetAddr onion{Onion()};
    const CNetAddr i2p{I2p()};
    const CNetAddr cjdns{Cjdns("fc00::1")};
    const CNetAddr teredo{Ip("2001::1")};
    const CNetAddr unroutable{Ip("10.0.0.1")};
    const CNetAddr internal{InternalAddr("fixedseeds")};

    const CNetAddr* const ours[]{&ipv4, &ipv6, &tunnelled, &onion, &i2p, &cjdns, &teredo};
    // Each row is a partner and each column one of our addresses. For the IPv6 partner our plain
    // IPv6 scores 5, IPv4 4, the 2002: address 3 and the 2001:0 address 2, while the onion, I2P
    // and CJDNS addresses get 1. An I2P or CJDNS partner gives 6 to our address on its own network
    // and 1 to the others.
    const struct {
        const CNetAddr* partner;
        std::array<int, 7> scores; // in the order of ours
    } rows[]{
        {&ipv4, {4, 1, 1, 1, 1, 1, 1}},
        {&ipv6, {4, 5, 3, 1, 1, 1, 2}},
        {&onion, {4, 1, 1, 6, 1, 1, 1}},
        {&i2p, {1, 1, 1, 1, 6, 1, 1}},
        {&cjdns, {1, 1, 1, 1, 1, 6, 1}},
        {&teredo, {4, 3, 3, 1, 1, 1, 2}},
        {&unroutable, {4, 3, 3, 6, 1, 1, 2}},
        {&internal, {4, 3, 3, 6, 1, 1, 2}},
    };
    for (const auto& row : rows) {
        // Columns are matched by position, so adding an address to ours also means widening the
        // scores array and extending each row.
        for (size_t col{0}; col < std::size(ours); ++col) {
            EXPECT_EQ(ours[col]->GetReachabilityFrom(*row.partner), row.scores[col])
                << "ours " << ours[col]->ToStringAddr() << " partner " << row.partner->ToStringAddr();
        }
    }
    // The other tunnelled forms weaken an IPv6 address the same way.
    for (const CNetAddr& other : {Ip("64:ff9b::102:304"), Ip("::ffff:0:102:304")}) {
        EXPECT_EQ(other.GetReachabilityFrom(ipv6), 3) << other.ToStringAddr();
    }
    // A 6to4 partner is an IPv6 partner, not an IPv4 one.
    EXPECT_EQ(ipv6.GetReachabilityFrom(tunnelled), 5);

    // An address that is not routable scores 0 for each partner. The two reused from above show
    // that the roles differ: as partners they still gave nonzero scores.
    for (const CNetAddr& unusable : {unroutable, internal, Cjdns("fd12::1"), Ip("::1"), CNetAddr{}}) {
        for (const CNetAddr* partner : {&ipv4, &ipv6, &onion, &i2p, &cjdns, &teredo, &unroutable, &internal}) {
            EXPECT_EQ(unusable.GetReachabilityFrom(*partner), 0) << unusable.ToStringAddr();
        }
    }
}

TEST(CService, ConvertsToAndFromSocketAddresses)
{
    const CService v4{Ip("1.2.3.4"), 8333};
    const CService v6{Ip("fe80::1", 3), 18444};
    const CService cjdns{Cjdns("fc00::1"), 9};
    for (const CService& original : {v4, v6, cjdns}) {
        sockaddr_storage storage;
        // The length goes in as the room available and comes back as the size written: 16 for
        // sockaddr_in, 28 for sockaddr_in6.
        socklen_t len{sizeof(storage)};
        ASSERT_TRUE(original.GetSockAddr(reinterpret_cast<sockaddr*>(&storage), &len));
        EXPECT_EQ(len, original.IsIPv4() ? 16u : 28u);
        EXPECT_EQ(storage.ss_family, original.IsIPv4() ? AF_INET : AF_INET6);
        CService back;
        ASSERT_TRUE(back.SetSockAddr(reinterpret_cast<const sockaddr*>(&storage), len));
        // CJDNS goes through the IPv6 stack and so comes back as IPv6.
        EXPECT_EQ(Bytes(back.m_addr), Bytes(original.m_addr));
        EXPECT_EQ(back.m_net, original.IsCJDNS() ? NET_IPV6 : original.m_net);
        EXPECT_EQ(back.port, original.port);
        EXPECT_EQ(back.m_scope_id, original.m_scope_id);
    }
    sockaddr_in6 sin6{};
    socklen_t len6{sizeof(sin6)};
    ASSERT_TRUE(v6.GetSockAddr(reinterpret_cast<sockaddr*>(&sin6), &len6));
    EXPECT_EQ(ntohs(sin6.sin6_port), 18444);
    EXPECT_EQ(sin6.sin6_scope_id, 3u);

    // Wrong lengths and families change nothing.
    sockaddr_storage storage{};
    // The length must fit the family: AF_INET is offered with the IPv6 size, then AF_INET6 with
    // the IPv4 size, then a family that is not an IP one.
    storage.ss_family = AF_INET;
    CService kept{v6};
    EXPECT_FALSE(kept.SetSockAddr(reinterpret_cast<const sockaddr*>(&storage), sizeof(sockaddr_in6)));
    storage.ss_family = AF_INET6;
    EXPECT_FALSE(kept.SetSockAddr(reinterpret_cast<const sockaddr*>(&storage), sizeof(sockaddr_in)));
    storage.ss_family = AF_UNIX;
    EXPECT_FALSE(kept.SetSockAddr(reinterpret_cast<const sockaddr*>(&storage), sizeof(sockaddr_in)));
    EXPECT_EQ(kept, v6);
    EXPECT_EQ(kept.m_scope_id, 3u);

    // Sixteen bytes are too few for an IPv6 socket address, and 15 are one short for IPv4. A
    // refusal leaves the caller's length as it was.
    socklen_t small{sizeof(sockaddr_in)};
    EXPECT_FALSE(v6.GetSockAddr(reinterpret_cast<sockaddr*>(&storage), &small));
    EXPECT_EQ(small, 16u);
    socklen_t tiny{15};
    EXPECT_FALSE(v4.GetSockAddr(reinterpret_cast<sockaddr*>(&storage), &tiny));
    EXPECT_EQ(tiny, 15u);
    // These networks have no socket address form. The buffer is large enough, so the refusal can
    // come just from the network, and the 0xAB fill shows that nothing was written before it.
    for (const CService& unreachable : {CService{Onion(), 1}, CService{I2p(), 1}, CService{InternalAddr("x"), 1}}) {
        std::array<uint8_t, sizeof(sockaddr_storage)> buffer;
        buffer.fill(0xAB);
        socklen_t len{sizeof(buffer)};
        EXPECT_FALSE(unreachable.GetSockAddr(reinterpret_cast<sockaddr*>(buffer.data()), &len));
        EXPECT_EQ(len, sizeof(buffer));
        EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0xAB; }));
    }

    // An IPv4-mapped socket address is an IPv4 endpoint.
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    // Socket addresses hold the port in network order, so it is converted here; without htons a
    // little-endian machine would read back another number than 80.
    mapped.sin6_port = htons(80);
    ASSERT_EQ(inet_pton(AF_INET6, "::ffff:1.2.3.4", &mapped.sin6_addr), 1);
    CService from_mapped;
    ASSERT_TRUE(from_mapped.SetSockAddr(reinterpret_cast<const sockaddr*>(&mapped), sizeof(mapped)));
    EXPECT_TRUE(from_mapped.IsIPv4());
    EXPECT_EQ(from_mapped.ToStringAddrPort(), "1.2.3.4:80");
}

TEST(CService, PrintsKeysAndOrdersEndpoints)
{
    // IPv6 and CJDNS texts are bracketed because their own colons would otherwise run into the one
    // before the port. The scope stays inside the brackets.
    const struct {
        CService service;
        std::string text;
    } texts[]{
        {{Ip("1.2.3.4"), 80}, "1.2.3.4:80"},
        {{Ip("::1"), 80}, "[::1]:80"},
        {{Cjdns("fc00::1"), 65535}, "[fc00::1]:65535"},
        {{Ip("fe80::1", 3), 80}, "[fe80::1%3]:80"},
        {{Onion(), 80}, ONION_TEXT + ":80"},
        {{I2p(), 0}, I2P_BASE32 + ".b32.i2p:0"},
        {{Raw(NET_INTERNAL, CountingFrom(10)), 8}, "aaaqeayeaudaocaj.internal:8"},
    };
    for (const auto& c : texts) EXPECT_EQ(c.service.ToStringAddrPort(), c.text);

    const CService key_v4{Ip("1.2.3.4"), 0x1234};
    // The key is the address bytes as GetAddrBytes gives them, then the port with its high byte
    // first: ten zero bytes, ffff, 01020304, then 1234.
    EXPECT_EQ(HexEncode(key_v4.GetKey()), "00000000000000000000ffff010203041234");
    std::vector<uint8_t> onion_key{ONION_KEY};
    // Port 80 is 0x0050, so 00 and 50 follow the 32 key bytes, 34 in total.
    onion_key.push_back(0x00);
    onion_key.push_back(0x50);
    EXPECT_EQ(CService(Onion(), 80).GetKey(), onion_key);
    EXPECT_EQ(CService(Cjdns("fc00::1"), 1).GetKey().size(), 18u);
    // The ten stored bytes are widened to the 16-byte legacy form before the two port bytes are
    // added.
    EXPECT_EQ(CService(Raw(NET_INTERNAL, CountingFrom(10)), 1).GetKey().size(), 18u);
    // The scope is left out of the key, so endpoints that compare equal also have equal keys.
    EXPECT_EQ(CService(Ip("fe80::1", 1), 5).GetKey(), CService(Ip("fe80::1", 2), 5).GetKey());
    EXPECT_EQ(CService(Ip("fe80::1", 1), 5), CService(Ip("fe80::1", 2), 5));

    // By address first, then port.
    const std::vector<CService> ordered{
        {Ip("1.2.3.4"), 9}, {Ip("1.2.3.4"), 10}, {Ip("1.2.3.5"), 1}, {Ip("::1"), 0}, {Ip("::1"), 1}, {Onion(), 0}};
    // The list ascends strictly, so comparing each pair in both directions, and each element with
    // itself, must give the same answer as comparing the indexes.
    for (size_t i{0}; i < ordered.size(); ++i) {
        for (size_t j{0}; j < ordered.size(); ++j) {
            EXPECT_EQ(ordered[i] < ordered[j], i < j) << i << " " << j;
        }
    }
}

TEST(CSubNet, BuildsPrefixesFromLengthsAndMasks)
{
    const CSubNet net24{Ip("1.2.3.4"), 24};
    ASSERT_TRUE(net24.IsValid());
    EXPECT_EQ(net24.ToString(), "1.2.3.0/24");
    EXPECT_TRUE(net24.Match(Ip("1.2.3.200")));
    // The mapped address became IPv4 when it was built, so it matches. The forms two lines below
    // also contain an IPv4 address but stay IPv6, and a subnet does not look inside them.
    EXPECT_TRUE(net24.Match(Ip("::ffff:1.2.3.1")));
    EXPECT_FALSE(net24.Match(Ip("1.2.4.1")));
    for (const char* v6 : {"::1.2.3.4", "2002:102:300::", "::ffff:0:102:304"}) EXPECT_FALSE(net24.Match(Ip(v6))) << v6;

    const struct {
        CSubNet subnet;
        std::string text; // empty: must be the default, invalid subnet
    } cases[]{
        {CSubNet{Ip("1.2.3.4"), 32}, "1.2.3.4/32"},
        {CSubNet{Ip("1.2.3.4"), 33}, ""},
        {CSubNet{Ip("1.2.3.4"), 255}, ""},
        {CSubNet{Ip("1.2.255.4"), 17}, "1.2.128.0/17"},
        {CSubNet{Ip("2a00::ffff"), 128}, "2a00::ffff/128"},
        {CSubNet{Ip("2a00::ffff"), 129}, ""},
        {CSubNet{Ip("2a00:1234::"), 20}, "2a00:1000::/20"},
        {CSubNet{Onion(), 0}, ""},
        {CSubNet{Onion(), 32}, ""},
        {CSubNet{Cjdns("fc00::1"), 64}, ""},
        {CSubNet{Ip("1.2.3.4"), 0}, "0.0.0.0/0"},
        {CSubNet{Ip("1.2.3.4"), Ip("255.255.128.0")}, "1.2.0.0/17"},
        {CSubNet{Ip("1.2.3.4"), Ip("255.255.255.255")}, "1.2.3.4/32"},
        {CSubNet{Ip("1.2.3.4"), Ip("0.0.0.0")}, "0.0.0.0/0"},
        {CSubNet{Ip("1.2.3.4"), Ip("255.0.255.0")}, ""},
        {CSubNet{Ip("1.2.3.4"), Ip("255.255.0.255")}, ""},
        {CSubNet{Ip("1.2.3.4"), Ip("255.255.255.1")}, ""},
        {CSubNet{Ip("1.2.3.4"), Ip("255.240.128.0")}, ""},
        {CSubNet{Ip("1.2.3.4"), Ip("255.255.255.254")}, "1.2.3.4/31"},
        {CSubNet{Ip("1.2.3.4"), Ip("ffff:ffff::")}, ""},
        {CSubNet{Ip("2a00::1"), Ip("255.255.255.0")}, ""},
        {CSubNet{Ip("2a00::1"), Ip("ffff:ffff:ffff:fff8::")}, "2a00::/61"},
        {CSubNet{Onion(), Onion()}, ""},
        {CSubNet{Onion()}, ONION_TEXT},
        {CSubNet{I2p()}, I2P_BASE32 + ".b32.i2p"},
        {CSubNet{Cjdns("fc00::1")}, "fc00::1"},
        {CSubNet{Ip("2a00::1")}, "2a00::1/128"},
        {CSubNet{Ip("1.2.3.4")}, "1.2.3.4/32"},
        {CSubNet{InternalAddr("fixedseeds")}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.subnet.IsValid(), !c.text.empty()) << c.text;
        if (c.text.empty()) {
            // A refused subnet prints like the one that covers IPv6 whole, yet matches nothing, so
            // code must ask IsValid rather than judge by the text.
            EXPECT_EQ(c.subnet, CSubNet{});
            EXPECT_EQ(c.subnet.ToString(), "::/0");
            EXPECT_FALSE(c.subnet.Match(Ip("1.2.3.4")));
            EXPECT_FALSE(c.subnet.Match(Onion()));
            EXPECT_FALSE(c.subnet.Match(Ip("2a00::1")));
        } else {
            EXPECT_EQ(c.subnet.ToString(), c.text);
        }
    }

    const CSubNet all_v4{Ip("1.2.3.4"), 0};
    EXPECT_TRUE(all_v4.Match(Ip("200.1.1.1")));
    EXPECT_FALSE(all_v4.Match(Ip("0.0.0.0")));
    EXPECT_FALSE(all_v4.Match(Ip("255.255.255.255")));
    EXPECT_FALSE(all_v4.Match(Ip("2a00::1")));
}

TEST(CSubNet, MatchesSingleHostsOfEveryNetwork)
{
    const CSubNet onion{Onion()};
    EXPECT_TRUE(onion.Match(Onion()));
    std::vector<uint8_t> other_key{ONION_KEY};
    // The last byte differs by one bit, so a match that compared just a leading part of the key
    // would be caught.
    other_key[31] ^= 1;
    EXPECT_FALSE(onion.Match(Raw(NET_ONION, other_key)));
    // The bytes are identical here, so a refusal must come from comparing the networks.
    EXPECT_FALSE(onion.Match(Raw(NET_I2P, ONION_KEY)));

    const CSubNet cjdns{Cjdns("fc00::1")};
    EXPECT_TRUE(cjdns.Match(Cjdns("fc00::1")));
    EXPECT_FALSE(cjdns.Match(Ip("fc00::1")));
    EXPECT_FALSE(CSubNet(Ip("fc00::1")).Match(Cjdns("fc00::1")));

    // The subnet was built with scope 3 and the address matched against it has none, so a match
    // shows that the scope is ignored.
    const CSubNet host6{Ip("2a00::1", 3)};
    EXPECT_TRUE(host6.Match(Ip("2a00::1")));
    EXPECT_FALSE(host6.Match(Ip("2a00::2")));
    // An internal address cannot form a valid subnet, so it fails to match even itself.
    EXPECT_FALSE(CSubNet{InternalAddr("fixedseeds")}.Match(InternalAddr("fixedseeds")));
}

TEST(CSubNet, EqualityAndOrderFollowNetworkThenMask)
{
    // A length and the equivalent mask lead to the same stored subnet, and host bits such as the
    // final 4 are cleared before the comparison.
    EXPECT_EQ(CSubNet(Ip("1.2.3.4"), 24), CSubNet(Ip("1.2.3.0"), Ip("255.255.255.0")));
    EXPECT_EQ(CSubNet(Ip("fe80::1", 1), 64), CSubNet(Ip("fe80::1", 2), 64));
    EXPECT_NE(CSubNet(Ip("1.2.3.4"), 24), CSubNet(Ip("1.2.3.4"), 25));
    EXPECT_EQ(CSubNet(Ip("1.2.3.4"), 32), CSubNet(Ip("1.2.3.4")));
    // Validity makes two subnets unequal but takes no part in the order.
    const CSubNet everything{Ip("::"), 0};
    EXPECT_TRUE(everything.IsValid());
    EXPECT_NE(everything, CSubNet{});
    // To the order both are the address :: with a zero mask, so a std::map would take them as the
    // same key even though == tells them apart.
    EXPECT_FALSE(everything < CSubNet{});
    EXPECT_FALSE(CSubNet{} < everything);
    EXPECT_EQ(CSubNet{}.ToString(), "::/0");

    // Keys inserted out of order come back by network, then mask bytes.
    const std::vector<CSubNet> expected{
        CSubNet{Ip("1.2.0.0"), 16},
        CSubNet{Ip("1.2.0.0"), 24},
        CSubNet{Ip("1.2.3.0"), 24},
        CSubNet{Ip("1.2.3.4")},
        CSubNet{Ip("9.0.0.0"), 8},
        CSubNet{Ip("::1")},
        CSubNet{Ip("2a00::"), 16},
        CSubNet{Ip("2a00::"), 32},
        CSubNet{Onion()},
        CSubNet{I2p()},
        CSubNet{Cjdns("fc00::1")},
    };
    std::map<CSubNet, int> banned;
    // Stepping by 7 visits each of the 11 entries once, since 7 and 11 share no factor: i = 10
    // inserts entry 70 % 11 = 4, i = 9 entry 63 % 11 = 8. If the list grew to a multiple of 7,
    // some entries would be skipped and others repeated.
    for (size_t i{expected.size()}; i-- > 0;) banned.emplace(expected[(i * 7) % expected.size()], 0);
    // emplace ignores a key it already holds, so a smaller size would mean that two different
    // subnets compare as equivalent.
    ASSERT_EQ(banned.size(), expected.size());
    size_t i{0};
    for (const auto& [subnet, _] : banned) EXPECT_EQ(subnet.ToString(), expected[i++].ToString());
}

/** An address of the given network with random bytes of the right size. */
CNetAddr RandomAddress(std::mt19937_64& rng, Network net)
{
    // The table is indexed by the numeric value of net, so its order must follow the Network
    // enumeration and net must lie between 0 and 6.
    static constexpr size_t SIZES[]{0, 4, 16, 32, 32, 16, 10};
    std::vector<uint8_t> bytes(SIZES[net]);
    // Few distinct values, so equal addresses and shared prefixes occur often.
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng() % 3);
    return Raw(net, bytes);
}

TEST(CNetAddr, LegacyFormsRoundTripAndTheOrderIsStrictAndWeak)
{
    std::mt19937_64 rng{138};
    for (int i{0}; i < 10'000; ++i) {
        std::array<uint8_t, 16> legacy;
        for (uint8_t& b : legacy) b = static_cast<uint8_t>(rng());
        // Reach the special prefixes often enough to matter.
        switch (i % 4) {
        // A quarter of the rounds keep 16 random bytes, which would practically never hit a prefix
        // by chance. The others overwrite the front and leave the random bytes behind it as the
        // payload.
        case 1: std::copy(IPV4_IN_IPV6_PREFIX.begin(), IPV4_IN_IPV6_PREFIX.end(), legacy.begin()); break;
        case 2: std::copy(INTERNAL_IN_IPV6_PREFIX.begin(), INTERNAL_IN_IPV6_PREFIX.end(), legacy.begin()); break;
        case 3: std::copy(TORV2_IN_IPV6_PREFIX.begin(), TORV2_IN_IPV6_PREFIX.end(), legacy.begin()); break;
        }
        CNetAddr addr;
        addr.SetLegacyIPv6(legacy);
        ASSERT_TRUE(addr.IsAddrV1Compatible());
        std::array<uint8_t, 16> back;
        addr.ToV1Array(back);
        // The old onion form becomes a default address, so its bytes are lost and cannot come
        // back; the other three kinds must return exactly as they went in.
        if (i % 4 == 3) {
            ASSERT_EQ(addr, CNetAddr{});
        } else {
            ASSERT_EQ(back, legacy);
            ASSERT_EQ(addr.GetAddrBytes(), std::vector<uint8_t>(legacy.begin(), legacy.end()));
        }
    }

    std::vector<CNetAddr> addresses;
    for (int i{0}; i < 10'000; ++i) {
        // Adding 1 skips the network value 0, for which the size table yields no bytes.
        CNetAddr addr{RandomAddress(rng, static_cast<Network>(1 + rng() % 6))};
        // Different scopes on otherwise equal addresses make the checks below fail if the order or
        // the equality took the scope into account.
        addr.m_scope_id = static_cast<uint32_t>(rng() % 3);
        addresses.push_back(addr);
    }
    // std::sort itself requires a strict weak order, and neighbours in its result are where ties
    // and wrong steps show.
    std::sort(addresses.begin(), addresses.end());
    for (size_t i{1}; i < addresses.size(); ++i) {
        const CNetAddr& a{addresses[i - 1]};
        const CNetAddr& b{addresses[i]};
        // Together the three checks say that no element is less than the one before it, that ties
        // are true equality, and that the network never decreases through the list.
        ASSERT_FALSE(b < a) << i;
        ASSERT_EQ(!(a < b), a == b) << i; // incomparable exactly when equal
        ASSERT_LE(a.m_net, b.m_net);
    }
    // Irreflexive and asymmetric on a sample of pairs, including far-apart ones.
    for (size_t i{0}; i < addresses.size(); i += 97) {
        const CNetAddr& a{addresses[i]};
        // Multiplying the index by 31 picks a partner away from the neighbours already covered: i
        // = 97 is paired with 3007. For i = 0 both are the same element, which the conditions
        // allow.
        const CNetAddr& b{addresses[(i * 31) % addresses.size()]};
        ASSERT_FALSE(a < a);
        ASSERT_FALSE(a < b && b < a);
        ASSERT_EQ(!(a < b) && !(b < a), a == b);
    }
}

} // namespace
