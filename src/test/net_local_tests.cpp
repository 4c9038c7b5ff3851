/*
 * Checks how the process-wide table of our own addresses is filled, scored, queried and offered to
 * peers. AddLocal, VoteForLocal and RemoveLocal change the table, and GetLocalAddrForPeer chooses
 * between its entries and the address a peer reported for us. The outcome also hangs on other
 * globals: the listen and discover flags, the reachable networks and the port options. The fixture
 * resets these around a test, while the threaded test at the end has no fixture and prepares its
 * own state.
 */
#include <net_local.h>

#include <chainparams.h>
#include <common/args.h>
#include <common/netif.h>
#include <logging.h>
#include <net_node.h>
#include <netbase.h>
#include <test/util/log_capture.h>
#include <util/chaintype.h>
#include <util/reachable_networks.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* ONION{"pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion"};
constexpr const char* I2P{"udhdrtrcetjm5sxzskjyr5ztpeszydbh4dpl3pl4utgqqw2v4jna.b32.i2p"};

// Text that SetSpecial refuses is tried as a numeric address. If that fails too, the calling test
// is marked as failed, but it runs on with an invalid address.
CService Service(const std::string& text, uint16_t port)
{
    CNetAddr addr;
    if (!addr.SetSpecial(text)) addr = LookupNumeric(text);
    EXPECT_TRUE(addr.IsValid()) << text;
    return CService{addr, port};
}

/** Every test starts with an empty table, both flags on, every network reachable and no port options. */
class LocalAddressTest : public ::testing::Test
{
protected:
    LocalAddressTest()
    {
        SelectChainParams(ChainType::REGTEST);
        Reset();
    }
    ~LocalAddressTest() override { Reset(); }

    // Tests also call this midway to separate cases. It turns both flags on, so a test that wants
    // one off must clear it afterwards.
    static void Reset()
    {
        {
            const std::lock_guard lock{g_local_addresses_mutex};
            g_local_addresses.clear();
        }
        g_listen = true;
        g_discover = true;
        for (int net{0}; net < NET_MAX; ++net) g_reachable_networks.Add(static_cast<Network>(net));
        globalArgs.WithSettingsStore([](common::SettingsStore& store) {
            for (const char* name : {"bind", "whitebind", "port"}) store.command_line_values.erase(name);
        });
    }

    // Replaces the whole value list of an option. GetListenPort treats an empty list like an
    // option that was not given.
    static void SetOption(const std::string& name, const std::vector<std::string>& values)
    {
        globalArgs.WithSettingsStore([&](common::SettingsStore& store) {
            auto& stored{store.command_line_values[name]};
            stored.clear();
            for (const std::string& value : values) stored.emplace_back(value);
        });
    }

    // Port 0 finds entries stored with another port, because the lookup goes by address alone. The
    // result is a copy, since the snapshot ends with the function.
    static std::optional<LocalAddressInfo> Entry(const std::string& text)
    {
        const LocalAddressMap table{CConnman::CopyLocalAddresses()};
        const auto it{table.find(Service(text, 0))};
        if (it == table.end()) return std::nullopt;
        return it->second;
    }

    // Builds a node without a socket. inbound_onion may be true only together with
    // ConnectionType::INBOUND, or the CNode constructor asserts.
    std::unique_ptr<CNode> Peer(const CService& addr, ConnectionType type, bool inbound_onion = false)
    {
        return std::make_unique<CNode>(m_next_id++, nullptr, CAddress{addr, NODE_NETWORK, 0}, 0, 0, CService{}, "", type,
                                       inbound_onion, 0);
    }

    NodeId m_next_id{0};
};

// A source at least as strong as the stored score sets it to its own score plus one: interface
// gives 1, then 1 + 1 = 2, and manual gives 4 + 1 = 5. Bind, at 2, is too weak to change that.
TEST_F(LocalAddressTest, RepeatedSourcesClimbAndWeakerSourcesChangeNothing)
{
    LogCapture capture;
    const CService addr{Service("1.2.3.4", 1000)};
    ASSERT_TRUE(AddLocal(addr, SCORE_INTERFACE));
    EXPECT_EQ(Entry("1.2.3.4"), (LocalAddressInfo{1, 1000}));
    EXPECT_TRUE(AddLocal(addr, SCORE_INTERFACE));
    EXPECT_EQ(Entry("1.2.3.4")->score, 2);
    EXPECT_TRUE(AddLocal(addr, SCORE_MANUAL));
    EXPECT_EQ(Entry("1.2.3.4")->score, 5);
    // Lower than the stored score: accepted, yet neither the score nor the port moves.
    EXPECT_TRUE(AddLocal(Service("1.2.3.4", 2000), SCORE_BIND));
    EXPECT_EQ(Entry("1.2.3.4"), (LocalAddressInfo{5, 1000}));
    // The log shows the port and score passed in, not the stored ones, so even the call without
    // effect leaves a line.
    EXPECT_EQ(capture.Count("AddLocal(1.2.3.4:1000,1)"), 2U);
    EXPECT_EQ(capture.Count("AddLocal(1.2.3.4:2000,2)"), 1U);
}

// An equal score is enough to update the entry: the score goes from 2 to 2 + 1 = 3 and the port
// follows to 2000. The port is no part of the key.
TEST_F(LocalAddressTest, TwoPortsOfOneAddressShareTheEntryWithTheLastPort)
{
    EXPECT_TRUE(AddLocal(Service("1.2.3.4", 1000), SCORE_BIND));
    EXPECT_TRUE(AddLocal(Service("1.2.3.4", 2000), SCORE_BIND));
    EXPECT_EQ(CConnman::CopyLocalAddresses().size(), 1U);
    EXPECT_EQ(Entry("1.2.3.4"), (LocalAddressInfo{3, 2000}));
}

// With discovery off, just the manual source still gets in. Private, loopback, documentation and
// unique local addresses are refused even as manual, because they are not publicly routable.
TEST_F(LocalAddressTest, RefusedAddressesAndScores)
{
    struct Case {
        const char* addr;
        int score;
        bool discover;
        bool accepted;
    };
    const Case cases[]{
        {"1.2.3.4", SCORE_INTERFACE, false, false},
        {"1.2.3.4", SCORE_BIND, false, false},
        {"1.2.3.4", SCORE_MAPPED, false, false},
        {"1.2.3.4", SCORE_MANUAL, false, true},
        {"10.0.0.1", SCORE_MANUAL, true, false},
        {"127.0.0.1", SCORE_MANUAL, true, false},
        {"192.0.2.2", SCORE_MANUAL, true, false},
        {"fd00::2", SCORE_MANUAL, true, false},
        {ONION, SCORE_MANUAL, false, true},
    };
    for (const Case& c : cases) {
        // Must come before the flag is set: Reset turns discovery on, which would spoil the cases
        // that need it off.
        Reset();
        g_discover = c.discover;
        EXPECT_EQ(AddLocal(Service(c.addr, 8333), c.score), c.accepted) << c.addr << " " << c.score;
        EXPECT_EQ(CConnman::CopyLocalAddresses().size(), c.accepted ? 1U : 0U) << c.addr;
    }

    Reset();
    g_reachable_networks.Remove(NET_IPV6);
    EXPECT_FALSE(AddLocal(Service("2001:4860::1", 8333), SCORE_MANUAL));
    EXPECT_TRUE(AddLocal(Service("8.8.8.8", 8333), SCORE_MANUAL));
}

// CJDNS addresses begin with the byte fc, inside the unique local IPv6 range. With that network
// unreachable, fc00::1 counts as plain unroutable IPv6 and is refused, as fd00::2 is in the test
// above.
TEST_F(LocalAddressTest, UniqueLocalIPv6IsTakenAsCJDNSOnlyWhenReachable)
{
    EXPECT_TRUE(AddLocal(Service("fc00::1", 8333), SCORE_MANUAL));
    const LocalAddressMap table{CConnman::CopyLocalAddresses()};
    ASSERT_EQ(table.size(), 1U);
    EXPECT_TRUE(table.begin()->first.IsCJDNS());

    Reset();
    g_reachable_networks.Remove(NET_CJDNS);
    EXPECT_FALSE(AddLocal(Service("fc00::1", 8333), SCORE_MANUAL));
}

TEST_F(LocalAddressTest, LookupsVotesAndRemovalIgnoreThePort)
{
    LogCapture capture;
    ASSERT_TRUE(AddLocal(Service("1.2.3.4", 1000), SCORE_BIND));
    EXPECT_TRUE(IsLocal(Service("1.2.3.4", 1)));
    EXPECT_FALSE(IsLocal(Service("1.2.3.5", 1000)));

    // A vote raises the score by one, 2 to 3, but unlike AddLocal leaves the stored port alone. It
    // creates no entry for an unknown address.
    EXPECT_TRUE(VoteForLocal(Service("1.2.3.4", 7)));
    EXPECT_EQ(Entry("1.2.3.4"), (LocalAddressInfo{3, 1000}));
    EXPECT_FALSE(VoteForLocal(Service("1.2.3.5", 1000)));
    EXPECT_FALSE(IsLocal(Service("1.2.3.5", 1000)));

    RemoveLocal(Service("1.2.3.4", 9));
    EXPECT_FALSE(IsLocal(Service("1.2.3.4", 1000)));
    EXPECT_EQ(capture.Count("RemoveLocal(1.2.3.4:9)"), 1U);
}

TEST_F(LocalAddressTest, PrivacyNetworksAreNeverCrossedWhenAdvertising)
{
    ASSERT_TRUE(AddLocal(Service("8.8.8.8", 8333), SCORE_MANUAL));
    ASSERT_TRUE(AddLocal(Service(ONION, 8333), SCORE_MANUAL));
    ASSERT_TRUE(AddLocal(Service(I2P, 0), SCORE_MANUAL));
    // Votes make the privacy entries the strongest, so only the network rule can keep them back.
    for (int i{0}; i < 5; ++i) {
        VoteForLocal(Service(ONION, 0));
        VoteForLocal(Service(I2P, 0));
    }

    struct Case {
        const char* peer;
        ConnectionType type;
        // An inbound onion peer appears with a loopback address, so this flag is what reveals its
        // network.
        bool inbound_onion;
        std::optional<std::string> expected;
    };
    const Case cases[]{
        {"127.0.0.1", ConnectionType::INBOUND, true, std::string{ONION} + ":8333"},
        {ONION, ConnectionType::OUTBOUND_FULL_RELAY, false, std::string{ONION} + ":8333"},
        {I2P, ConnectionType::OUTBOUND_FULL_RELAY, false, std::string{I2P} + ":0"},
        {"9.9.9.9", ConnectionType::INBOUND, false, "8.8.8.8:8333"},
        {"2001:4860::1", ConnectionType::OUTBOUND_FULL_RELAY, false, "8.8.8.8:8333"},
    };
    for (const Case& c : cases) {
        const auto peer{Peer(Service(c.peer, 8333), c.type, c.inbound_onion)};
        const std::optional<CService> advertised{GetLocalAddrForPeer(*peer)};
        ASSERT_EQ(advertised.has_value(), c.expected.has_value()) << c.peer;
        if (advertised) {
            EXPECT_EQ(advertised->ToStringAddrPort(), *c.expected) << c.peer;
        }
    }

    // Without a clear-net entry a clear-net peer gets nothing; without an onion one, an onion peer neither.
    RemoveLocal(Service("8.8.8.8", 0));
    EXPECT_EQ(GetLocalAddrForPeer(*Peer(Service("9.9.9.9", 8333), ConnectionType::INBOUND)), std::nullopt);
    RemoveLocal(Service(ONION, 0));
    // The I2P entry is still in the table, but an onion peer is not offered it as a substitute.
    EXPECT_EQ(GetLocalAddrForPeer(*Peer(Service("127.0.0.1", 8333), ConnectionType::INBOUND, true)), std::nullopt);
}

// Reachability from the peer is compared first, and the score decides between equally reachable
// entries. That is why IPv6 at score 1 beats IPv4 at 4 + 5 = 9 for an IPv6 peer.
TEST_F(LocalAddressTest, BestEntryIsMostReachableThenHighestScoreThenFirst)
{
    ASSERT_TRUE(AddLocal(Service("8.8.8.8", 1), SCORE_MANUAL));
    for (int i{0}; i < 5; ++i) VoteForLocal(Service("8.8.8.8", 0));
    ASSERT_TRUE(AddLocal(Service("2001:4860::2", 2), SCORE_INTERFACE));
    // From an IPv6 peer our IPv6 address is more reachable than our much better scored IPv4 one.
    const auto v6_peer{Peer(Service("2001:4860::1", 8333), ConnectionType::OUTBOUND_FULL_RELAY)};
    EXPECT_EQ(GetLocalAddrForPeer(*v6_peer), Service("2001:4860::2", 2));

    Reset();
    ASSERT_TRUE(AddLocal(Service("8.8.8.8", 1), SCORE_INTERFACE));
    ASSERT_TRUE(AddLocal(Service("8.8.4.4", 2), SCORE_BIND));
    ASSERT_TRUE(AddLocal(Service("8.8.2.2", 3), SCORE_INTERFACE));
    const auto v4_peer{Peer(Service("9.9.9.9", 8333), ConnectionType::INBOUND)};
    EXPECT_EQ(GetLocalAddrForPeer(*v4_peer), Service("8.8.4.4", 2));
    // Equal scores: the first in table order stays.
    ASSERT_TRUE(AddLocal(Service("8.8.2.2", 3), SCORE_INTERFACE));
    EXPECT_EQ(GetLocalAddrForPeer(*v4_peer), Service("8.8.2.2", 3));
}

// A peer's view of our address is usable if it is routable and on a reachable network, and both
// flags are on. An inbound peer dialled our listening port, so its reported port is kept. An
// outbound peer sees a source port instead, so the configured 4242 replaces it.
TEST_F(LocalAddressTest, PeerViewIsAdvertisedOnlyWithDiscoveryAndListening)
{
    SetOption("port", {"4242"});
    GetLogger().EnableCategoryFlags(KXLog::NET);
    LogCapture capture;
    const auto inbound{Peer(Service("9.9.9.9", 5555), ConnectionType::INBOUND)};
    inbound->SetAddrLocal(Service("7.7.7.7", 6666));
    const auto outbound{Peer(Service("9.9.9.8", 8333), ConnectionType::OUTBOUND_FULL_RELAY)};
    outbound->SetAddrLocal(Service("7.7.7.7", 6666));

    // An empty table always yields to a usable view: inbound takes the peer's port, outbound keeps ours.
    EXPECT_EQ(GetLocalAddrForPeer(*inbound), Service("7.7.7.7", 6666));
    EXPECT_EQ(GetLocalAddrForPeer(*outbound), Service("7.7.7.7", 4242));
    EXPECT_EQ(capture.Count(tinyformat::FormatToString("Advertising address 7.7.7.7:6666 to peer=%d", inbound->GetId())), 1U);

    // A view that is unroutable, or on a network we cannot reach, is not usable.
    const auto unroutable_view{Peer(Service("9.9.9.7", 5555), ConnectionType::INBOUND)};
    unroutable_view->SetAddrLocal(Service("10.1.1.1", 6666));
    EXPECT_EQ(GetLocalAddrForPeer(*unroutable_view), std::nullopt);
    g_reachable_networks.Remove(NET_IPV4);
    EXPECT_EQ(GetLocalAddrForPeer(*inbound), std::nullopt);
    g_reachable_networks.Add(NET_IPV4);

    g_discover = false;
    EXPECT_EQ(GetLocalAddrForPeer(*inbound), std::nullopt);
    ASSERT_TRUE(AddLocal(Service("8.8.8.8", 8333), SCORE_MANUAL));
    // With discovery on, an entry at score 4 would lose to the peer's view about half the time.
    // Twenty equal answers show that no draw takes place.
    for (int i{0}; i < 20; ++i) EXPECT_EQ(GetLocalAddrForPeer(*inbound), Service("8.8.8.8", 8333));

    g_discover = true;
    g_listen = false;
    EXPECT_EQ(GetLocalAddrForPeer(*inbound), std::nullopt);
    GetLogger().DisableCategoryFlags(KXLog::NET);
}

// The peer's view displaces the table entry at random. The manual entry starts at 4, with odds of
// one in two, and a vote lifts it to 5, with odds of one in eight.
TEST_F(LocalAddressTest, PeerViewReplacesATableEntryOneTimeInTwoBelowScoreFiveAndInEightFromIt)
{
    const auto peer{Peer(Service("9.9.9.9", 5555), ConnectionType::INBOUND)};
    peer->SetAddrLocal(Service("7.7.7.7", 6666));
    ASSERT_TRUE(AddLocal(Service("8.8.8.8", 8333), SCORE_MANUAL));
    const auto replacements{[&] {
        int replaced{0};
        for (int i{0}; i < 4000; ++i) replaced += GetLocalAddrForPeer(*peer) == Service("7.7.7.7", 6666);
        return replaced;
    }};
    // Bounds of more than six standard deviations: a failure means a wrong draw, not bad luck.
    const int below_five{replacements()};
    EXPECT_GT(below_five, 1800);
    EXPECT_LT(below_five, 2200);
    ASSERT_TRUE(VoteForLocal(Service("8.8.8.8", 0)));
    const int from_five{replacements()};
    EXPECT_GT(from_five, 360);
    EXPECT_LT(from_five, 640);
}

TEST_F(LocalAddressTest, ListenPortComesFromBindThenWhitebindThenPort)
{
    struct Case {
        std::vector<std::string> binds;
        std::vector<std::string> whitebinds;
        std::vector<std::string> port;
        uint16_t expected;
    };
    const uint16_t default_port{GetChainParams().defaultPort};
    const Case cases[]{
        {{}, {}, {}, default_port},
        {{}, {}, {"4242"}, 4242},
        {{"1.2.3.4", "5.6.7.8:9999", "5.6.7.9:7777"}, {}, {"4242"}, 9999},
        {{"1.2.3.4"}, {}, {"4242"}, 4242},
        {{}, {"noban@1.2.3.4:7777"}, {"4242"}, 4242},
        {{}, {"noban@1.2.3.4:7777", "relay@1.2.3.4:6666"}, {}, 6666},
        {{"[::1]:5555"}, {"relay@1.2.3.4:6666"}, {}, 5555},
    };
    for (const Case& c : cases) {
        SetOption("bind", c.binds);
        SetOption("whitebind", c.whitebinds);
        SetOption("port", c.port);
        EXPECT_EQ(GetListenPort(), c.expected) << c.expected;
    }
}

TEST_F(LocalAddressTest, DiscoveryAddsInterfaceAddressesAtTheLowestScore)
{
    SetOption("port", {"4242"});
    LogCapture capture;
    const std::vector<CNetAddr> interfaces{Service("8.8.8.8", 0), Service("10.0.0.1", 0), Service("2001:4860::2", 0)};
    g_discover = false;
    AddInterfaceAddresses(interfaces);
    EXPECT_TRUE(CConnman::CopyLocalAddresses().empty());

    g_discover = true;
    AddInterfaceAddresses(interfaces);
    EXPECT_EQ(CConnman::CopyLocalAddresses(), (LocalAddressMap{{Service("8.8.8.8", 0), {SCORE_INTERFACE, 4242}},
                                                               {Service("2001:4860::2", 0), {SCORE_INTERFACE, 4242}}}));
    EXPECT_EQ(capture.Count("Discover: 8.8.8.8"), 1U);
    EXPECT_EQ(capture.Count("Discover: 2001:4860::2"), 1U);
    EXPECT_EQ(capture.Count("Discover: 10.0.0.1"), 0U);

    // The host's own list: exactly its routable addresses enter, whatever this machine has.
    Reset();
    // Reads the interfaces of the machine running the test, so the expected count is derived from
    // GetLocalAddresses. It may well be zero.
    Discover();
    size_t routable{0};
    for (const CNetAddr& addr : GetLocalAddresses()) {
        EXPECT_FALSE(addr.IsLocal()) << addr.ToStringAddr();
        if (addr.IsRoutable()) {
            ++routable;
            EXPECT_TRUE(IsLocal(CService{addr, 0})) << addr.ToStringAddr();
        }
    }
    EXPECT_EQ(CConnman::CopyLocalAddresses().size(), routable);
}

// Eight threads work on three addresses at once. In any interleaving there must be an address to
// advertise and at most three entries.
TEST(NetLocalThreads, ConcurrentUpdatesVotesAndQueries)
{
    SelectChainParams(ChainType::REGTEST);
    g_listen = true;
    g_discover = true;
    {
        const std::lock_guard lock{g_local_addresses_mutex};
        g_local_addresses.clear();
    }
    const std::vector<CService> addresses{LookupNumeric("8.8.8.8", 1), LookupNumeric("8.8.4.4", 2), LookupNumeric("2001:4860::2", 3)};
    auto peer{std::make_unique<CNode>(0, nullptr, CAddress{LookupNumeric("9.9.9.9", 5), NODE_NETWORK, 0}, 0, 0, CService{}, "",
                                      ConnectionType::INBOUND, false, 0)};
    // Keeps the has_value check in the threads true while the table is briefly empty and discovery
    // falls back on this view.
    peer->SetAddrLocal(LookupNumeric("7.7.7.7", 6));
    std::vector<std::thread> threads;
    for (int t{0}; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i{0}; i < 500; ++i) {
                const CService& addr{addresses[(t + i) % addresses.size()]};
                switch ((t + i) % 4) {
                case 0: AddLocal(addr, SCORE_MANUAL); break;
                case 1: if (i % 7 == 0) RemoveLocal(addr); break;
                case 2: VoteForLocal(addr); break;
                case 3:
                    IsLocal(addr);
                    EXPECT_TRUE(GetLocalAddrForPeer(*peer).has_value());
                    EXPECT_LE(CConnman::CopyLocalAddresses().size(), addresses.size());
                    break;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Entries start at SCORE_MANUAL, and repeated adds or votes can only raise them, so a lower
    // score means a corrupted update.
    for (const auto& [addr, info] : CConnman::CopyLocalAddresses()) EXPECT_GE(info.score, SCORE_MANUAL);
    const std::lock_guard lock{g_local_addresses_mutex};
    g_local_addresses.clear();
}

} // namespace
