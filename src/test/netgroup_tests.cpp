/*
 * Checks how NetGroupManager turns an address into a group and an AS number, with and without an
 * asmap. The small builders at the top make addresses of several network types, and the tables of
 * cases feed them to GetGroup and GetMappedAS and compare with literal bytes. A group starts with
 * a byte for the network class, followed by the leading address bits or, where the asmap knows the
 * address, by the AS number. The remaining tests cover the asmap's hash, its log report, the
 * ownership of its bytes and lookups from several threads.
 */
#include <netgroup.h>

#include <netbase.h>
#include <test/util/log_capture.h>
#include <util/asmap.h>
#include <util/asmap_builtin.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Group = std::vector<unsigned char>;

const fs::path TEST_ASMAP{fs::path{ZELTAR_TEST_DATA_DIR} / "asmap_test.map"};
// Python's hashlib: sha256(sha256(data)) of the file, in digest byte order.
constexpr const char* TEST_ASMAP_VERSION_HEX{"f95b7a7605a080d34558a059949285007d9a0d0e3282cc964ca81fe15522ad11"};

// With lookups off, text that isn't a numeric address fails instead of going to DNS. The function
// returns a value, so it can't use ASSERT_TRUE: a failure is recorded and a default address lets
// the test run on.
CNetAddr Addr(const std::string& text)
{
    const std::optional<CNetAddr> addr{LookupHost(text, /*allow_lookup=*/false)};
    EXPECT_TRUE(addr) << text;
    return addr.value_or(CNetAddr{});
}

// Writes the two members directly, with no parsing or checking, so the caller must pass as many
// bytes as the network uses. This also lets the bytes of a parsed IPv6 address be relabelled, as
// the NET_CJDNS case below does.
CNetAddr WithBytes(Network net, std::vector<uint8_t> bytes)
{
    CNetAddr addr;
    addr.m_net = net;
    addr.m_addr.assign(bytes.begin(), bytes.end());
    return addr;
}

// The filler 0x33 must not show up in a group, since just the top four bits of the first byte
// count. The four low bits are set to one: 0x5a and 0x53 both give 0x5f, while 0x63 gives 0x6f.
CNetAddr Onion(uint8_t first_byte)
{
    std::vector<uint8_t> bytes(ADDR_TORV3_SIZE, 0x33);
    bytes[0] = first_byte;
    return WithBytes(NET_ONION, bytes);
}

CNetAddr Internal(const std::string& name)
{
    CNetAddr addr;
    EXPECT_TRUE(addr.SetInternal(name));
    return addr;
}

/** A manager that owns the test asmap, loaded as start-up loads an -asmap file. */
std::unique_ptr<NetGroupManager> TestAsmapManager()
{
    std::vector<std::byte> loaded{DecodeAsmap(TEST_ASMAP)};
    EXPECT_FALSE(loaded.empty());
    // Taken while the vector still holds the bytes. Moving a vector hands over its buffer without
    // relocating it, so the view and the manager's own vector end up at the same address, which
    // the constructor asserts.
    const std::span<const std::byte> view{loaded};
    return std::make_unique<NetGroupManager>(view, std::move(loaded));
}

TEST(NetGroupManager, GroupsByPrefixWithoutAsmap)
{
    // An empty view with an empty vector means that there is no asmap.
    const NetGroupManager netgroup{{}, {}};
    const struct {
        CNetAddr address;
        Group group;
    } cases[]{
        {Addr("1.2.3.4"), {0x01, 0x01, 0x02}},
        {Addr("1.2.200.9"), {0x01, 0x01, 0x02}},
        {Addr("1.3.0.1"), {0x01, 0x01, 0x03}},
        {Addr("127.0.0.1"), {0x00}},
        {Addr("::1"), {0x00}},
        {Addr("10.0.0.1"), {0x00}},
        {Addr("2001:db8::1"), {0x00}},
        // Every embedding of an IPv4 address groups with it: 6to4, Teredo, NAT64, IPv4-translated.
        {Addr("2002:102:304::1"), {0x01, 0x01, 0x02}},
        {Addr("2001:0:4136:e378:8000:63bf:fefd:fcfb"), {0x01, 0x01, 0x02}},
        {Addr("64:ff9b::102:304"), {0x01, 0x01, 0x02}},
        {Addr("2001:470:abcd::1"), {0x02, 0x20, 0x01, 0x04, 0x70, 0xaf}},
        {Addr("2001:470:abc0::1"), {0x02, 0x20, 0x01, 0x04, 0x70, 0xaf}},
        {Addr("2001:470:1bcd::1"), {0x02, 0x20, 0x01, 0x04, 0x70, 0x1f}},
        {Addr("2001:471::1"), {0x02, 0x20, 0x01, 0x04, 0x71}},
        {Addr("2a00:1234:5678::1"), {0x02, 0x2a, 0x00, 0x12, 0x34}},
        {Onion(0x5a), {0x03, 0x5f}},
        {Onion(0x53), {0x03, 0x5f}},
        {Onion(0x63), {0x03, 0x6f}},
        {WithBytes(NET_I2P, std::vector<uint8_t>(ADDR_I2P_SIZE, 0xa1)), {0x04, 0xaf}},
        {WithBytes(NET_CJDNS, Addr("fc12:3456::1").GetAddrBytes()), {0x05, 0xfc, 0x1f}},
    };
    // Partial bytes are padded with ones. 2001:470:abcd::1 is grouped by 36 bits, so 0xab becomes
    // 0xaf and shares a group with abc0, while 2001:471::1 stops at 32 bits. The Teredo case holds
    // its IPv4 address inverted: fe fd fc fb is 01 02 03 04.
    for (const auto& c : cases) {
        EXPECT_EQ(netgroup.GetGroup(c.address), c.group) << c.address.ToStringAddr();
        // Zero stands for "no AS known", the answer for every address here.
        EXPECT_EQ(netgroup.GetMappedAS(c.address), 0U) << c.address.ToStringAddr();
    }
    EXPECT_FALSE(netgroup.HasAsmap());
    EXPECT_TRUE(netgroup.GetAsmapVersion().IsNull());
}

TEST(NetGroupManager, InternalNamesGroupByTheirHashBytes)
{
    const NetGroupManager netgroup{{}, {}};
    const CNetAddr first{Internal("seed.example")};
    const CNetAddr second{Internal("other.example")};
    // The expected group is the class byte followed by the whole address, with no bits cut off.
    // Ten address bytes therefore give the size of 11 checked below.
    Group expected{NET_INTERNAL};
    expected.insert(expected.end(), first.m_addr.begin(), first.m_addr.end());
    EXPECT_EQ(netgroup.GetGroup(first), expected);
    EXPECT_EQ(netgroup.GetGroup(second).size(), 11U);
    EXPECT_NE(netgroup.GetGroup(first), netgroup.GetGroup(second));
}

TEST(NetGroupManager, GroupsByAutonomousSystemWithAsmap)
{
    const std::unique_ptr<NetGroupManager> netgroup{TestAsmapManager()};
    ASSERT_TRUE(netgroup->HasAsmap());
    const struct {
        CNetAddr address;
        uint32_t asn;
        Group group;
    } cases[]{
        {Addr("1.2.3.4"), 64512, {0x02, 0x00, 0xfc, 0x00, 0x00}},
        {Addr("2a00::1"), 64512, {0x02, 0x00, 0xfc, 0x00, 0x00}},
        {Addr("2a00:ffff::1"), 64512, {0x02, 0x00, 0xfc, 0x00, 0x00}},
        {Addr("2002:102:304::1"), 64512, {0x02, 0x00, 0xfc, 0x00, 0x00}},
        {Addr("5.6.7.8"), 64513, {0x02, 0x01, 0xfc, 0x00, 0x00}},
        // Unmapped space falls back to the prefix rules.
        {Addr("9.9.9.9"), 0, {0x01, 0x09, 0x09}},
        {Addr("1.3.0.1"), 0, {0x01, 0x01, 0x03}},
        {Addr("2a01::1"), 0, {0x02, 0x2a, 0x01, 0x00, 0x00}},
        {Addr("10.0.0.1"), 0, {0x00}},
        {Onion(0x5a), 0, {0x03, 0x5f}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(netgroup->GetMappedAS(c.address), c.asn) << c.address.ToStringAddr();
        EXPECT_EQ(netgroup->GetGroup(c.address), c.group) << c.address.ToStringAddr();
    }
}

TEST(NetGroupManager, AsmapVersionIsDoubleSha256OfTheFile)
{
    // ParseHex keeps the order of the text, so the first byte of the digest is 0xf9, as in the
    // constant.
    const std::vector<unsigned char> digest{ParseHex(TEST_ASMAP_VERSION_HEX)};
    EXPECT_EQ(TestAsmapManager()->GetAsmapVersion(), uint256{digest});
}

TEST(NetGroupManager, HealthCheckCountsMappedAndUnmapped)
{
    // Built before the capture starts, so nothing logged while loading can get into the exact
    // comparison of lines.
    const std::unique_ptr<NetGroupManager> netgroup{TestAsmapManager()};
    LogCapture log;
    ASSERT_TRUE(log.started());
    netgroup->ASMapHealthCheck({});
    netgroup->ASMapHealthCheck({Addr("1.2.3.4"), Addr("2a00::1"), Addr("5.6.7.8"), Addr("9.9.9.9")});
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "ASMap Health Check: 0 clearnet peers are mapped to 0 ASNs with 0 peers being unmapped\n",
                               "ASMap Health Check: 4 clearnet peers are mapped to 2 ASNs with 1 peers being unmapped\n",
                           }));
}

TEST(NetGroupManager, ConstructorAcceptsEmbeddedOrOwnedData)
{
    // The embedded bytes outlive the manager, so it gets a view and an empty vector to own.
    const NetGroupManager builtin{BuiltinAsmap(), {}};
    EXPECT_TRUE(builtin.HasAsmap());
    EXPECT_EQ(builtin.GetAsmapVersion(), AsmapVersionHash(BuiltinAsmap()));

    // The vector dies inside the helper; the manager's own copy of its buffer keeps the view valid.
    const std::unique_ptr<NetGroupManager> owned{TestAsmapManager()};
    EXPECT_EQ(owned->GetMappedAS(Addr("1.2.3.4")), 64512U);
}

TEST(NetGroupManagerDeathTest, ViewOverOtherBytesStopsTheProgram)
{
    // Both vectors hold equal bytes but in different buffers. The constructor compares addresses,
    // not contents, so it must abort.
    const auto view_over_copy = [] {
        std::vector<std::byte> loaded{DecodeAsmap(TEST_ASMAP)};
        const std::vector<std::byte> copy{loaded};
        const NetGroupManager netgroup(copy, std::move(loaded));
    };
    EXPECT_DEATH(view_over_copy(),
                 R"(m_loaded_asmap\.empty\(\) \|\| m_asmap\.data\(\) == m_loaded_asmap\.data\(\))");
}

TEST(NetGroupThreads, ConcurrentLookupsAgreeWithOneThread)
{
    const std::unique_ptr<NetGroupManager> netgroup{TestAsmapManager()};
    const std::vector<CNetAddr> addresses{Addr("1.2.3.4"), Addr("2a00::1"), Addr("5.6.7.8"), Addr("9.9.9.9"),
                                          Addr("2001:470:abcd::1"), Onion(0x5a), Internal("x"), Addr("127.0.0.1")};
    std::vector<Group> groups;
    std::vector<uint32_t> asns;
    for (const CNetAddr& a : addresses) {
        groups.push_back(netgroup->GetGroup(a));
        asns.push_back(netgroup->GetMappedAS(a));
    }
    // One slot per thread, so the counters need no lock. They are ints because vector<bool> packs
    // several flags into one word, which the threads would then share.
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (size_t t{0}; t < mismatches.size(); ++t) {
        // The index is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            for (int round{0}; round < 2000; ++round) {
                // Threads start at different addresses, so different lookups overlap: thread 3
                // begins at index 3 and reaches index 0 in round 5.
                const size_t i{(t + round) % addresses.size()};
                if (netgroup->GetGroup(addresses[i]) != groups[i] || netgroup->GetMappedAS(addresses[i]) != asns[i]) ++mismatches[t];
            }
        });
    }
    // The joins must come before the counters are read, as they make the threads' writes visible
    // here.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

} // namespace
