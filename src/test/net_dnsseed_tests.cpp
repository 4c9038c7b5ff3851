/*
 * Exercises hardcoded seed decoding, the address answers given to peers and the DNS seeding loop,
 * with a table standing in for DNS and no real waiting. A seeding test builds the manager with
 * Make(), usually after setting its options, may fill the address manager, then runs the seeding
 * function directly on the test thread. What was asked, stored, logged and slept is checked after
 * that call returns. The recorded interrupt can run a hook at a sleep, which is how a test brings
 * in peers or reactivates the network in the middle of a wait. The resolver, clock and name proxy
 * are shared by the whole process, so scopes restore the first two and a separate suite handles
 * the third.
 */
#include <net_node.h>

#include <addrman.h>
#include <banman.h>
#include <netbase.h>
#include <streams.h>
#include <test/util/connman_socket_access.h>
#include <test/util/file_helpers.h>
#include <test/util/mock_time.h>
#include <test/util/outbound_connman.h>
#include <util/reachable_networks.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

CNetAddr Ip(const std::string& text) { return LookupNumeric(text); }

/**
 * Serves a fixed table of names through g_resolver and records every name asked for; numeric
 * texts still parse (never a DNS query), and are not recorded.
 */
class ResolverScope
{
public:
    // An empty table is valid: every name is then recorded and gets no addresses.
    explicit ResolverScope(std::map<std::string, std::vector<CNetAddr>> answers) : m_answers{std::move(answers)}
    {
        // The lambda captures this, so the scope must outlive any lookup made through g_resolver.
        g_resolver = [this](const std::string& name, bool) {
            std::vector<CNetAddr> numeric{m_saved(name, /*allow_lookup=*/false)};
            if (!numeric.empty()) return numeric;
            const std::lock_guard lock{m_mutex};
            // Recorded before the table is searched, so names without an answer count as asked
            // too.
            m_asked.push_back(name);
            const auto it{m_answers.find(name)};
            return it == m_answers.end() ? std::vector<CNetAddr>{} : it->second;
        };
    }
    ~ResolverScope() { g_resolver = m_saved; }
    // A copy would leave g_resolver pointing at the first object while both destructors restore
    // it; deleting the copy also rules out moves.
    ResolverScope(const ResolverScope&) = delete;
    ResolverScope& operator=(const ResolverScope&) = delete;

    std::vector<std::string> Asked() const
    {
        // Returns a copy made under the lock, so a caller can sort it freely.
        const std::lock_guard lock{m_mutex};
        return m_asked;
    }

private:
    // Initialised before the constructor body replaces g_resolver. Saved any later, it would hold
    // the lambda itself, and a lookup would call itself without end.
    ResolverFn m_saved{g_resolver};
    std::map<std::string, std::vector<CNetAddr>> m_answers;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_asked;
};

/** n routable IPv4 addresses, one per /16, from the given first octet. */
std::vector<CNetAddr> Addresses(int n, int first_octet)
{
    std::vector<CNetAddr> out;
    // The first two octets come from i / 250 and i % 250, so no two values of i share a /16. With
    // first_octet 100, i = 1099 gives 104.99.0.7. Ranges used together in one test need first
    // octets far enough apart.
    for (int i{0}; i < n; ++i) out.push_back(Ip(tinyformat::FormatToString("%d.%d.%d.7", first_octet + i / 250, i % 250, i % 7)));
    return out;
}

std::vector<CAddress> Fresh(const std::vector<CNetAddr>& ips, int64_t now)
{
    std::vector<CAddress> out;
    // One hour old is recent enough to pass the filtered answer too, as the ban test below relies
    // on.
    for (const CNetAddr& ip : ips) out.emplace_back(CService{ip, 8333}, NODE_NETWORK | NODE_WITNESS, now - 3600);
    return out;
}

std::set<std::string> Texts(const std::vector<CAddress>& addrs)
{
    // A set makes comparisons independent of the order in which addresses are returned, which is
    // not fixed.
    std::set<std::string> out;
    for (const CAddress& addr : addrs) out.insert(addr.ToStringAddrPort());
    return out;
}

// ---- Fixed seeds ----

TEST(ConvertSeeds, DecodesEveryNetworkWithSeedServicesAndAWeekToTwoWeeksOfAge)
{
    LogCapture log;
    const LogCategoryOn net{KXLog::NET};
    // With the clock held still, the age limits below can be checked to the second.
    MockTimeScope clock{std::chrono::seconds{1'700'000'000}};
    std::vector<uint8_t> bytes;
    for (const std::vector<uint8_t>& entry : {FixedSeedEntry(1, {1, 2, 3, 4}, 8333),
                                              FixedSeedEntry(2, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 18444),
                                              FixedSeedEntry(4, std::vector<uint8_t>(32, 0xab), 9050)}) {
        // Entries follow each other without a separator, so the decoder has to find each end from
        // the entry itself: the addresses here are 4, 16 and 32 bytes long.
        bytes.insert(bytes.end(), entry.begin(), entry.end());
    }
    const std::vector<CAddress> seeds{ConvertSeeds(bytes)};
    ASSERT_EQ(seeds.size(), 3U);
    EXPECT_EQ(seeds[0].ToStringAddrPort(), "1.2.3.4:8333");
    EXPECT_EQ(seeds[1].ToStringAddrPort(), "[2001:db8::1]:18444");
    EXPECT_TRUE(seeds[2].IsTor());
    EXPECT_EQ(seeds[2].GetPort(), 9050);
    for (const CAddress& seed : seeds) {
        // 0x9 is NODE_NETWORK (1) plus NODE_WITNESS (8).
        EXPECT_EQ(seed.nServices, 0x9U);
        const int64_t age{1'700'000'000 - seed.nTime};
        EXPECT_GE(age, 604'800);
        // One week plus at most one second less than another week: 604,800 to 1,209,599 seconds,
        // so a full two weeks is not reached.
        EXPECT_LE(age, 604'800 + 604'799);
    }
    EXPECT_EQ(log.Count("Added hardcoded seed: 1.2.3.4:8333"), 1U);
    // The shorter text also matches the line counted above, hence three and not two.
    EXPECT_EQ(log.Count("Added hardcoded seed: "), 3U);

    // Leaves the third entry one byte short. The two whole entries before it do not save the call:
    // it throws instead of returning a partial list.
    bytes.pop_back();
    try {
        ConvertSeeds(bytes);
        ADD_FAILURE() << "a truncated entry was accepted";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "SpanReader::read(): end of data");
    }
}

// ---- Address answers ----

class AddressAnswers : public OutboundFixture
{
protected:
    AddressAnswers()
    {
        // The ban manager must exist and be entered in m_options before Make() is called, because
        // m_options holds only a plain pointer to it.
        m_banman = std::make_unique<BanMan>(m_dir.path() / "banlist", nullptr, 86'400);
        m_options.m_banman = m_banman.get();
        Make();
    }
    // Adds an inbound node without a socket. The key, its last argument, decides which cached
    // answer the node shares. Tests only borrow the returned pointer and do not delete it.
    CNode* NodeWithKey(uint64_t key)
    {
        auto* node{new CNode(m_connman->GetNewNodeId(), nullptr, CAddress{}, 0, 0, CService{}, "", ConnectionType::INBOUND, false, key)};
        m_connman->AddNode(node);
        return node;
    }

    // Declared before m_banman so that it is destroyed after it: the ban file's directory outlives
    // the object that uses the file.
    TempDir m_dir;
    std::unique_ptr<BanMan> m_banman;
};

TEST_F(AddressAnswers, BannedAndDiscouragedAddressesAreLeftOutAlsoUnfiltered)
{
    const int64_t now{START.count()};
    ASSERT_TRUE(m_addrman->Add(Fresh({Ip("11.1.1.1"), Ip("12.2.2.2"), Ip("13.3.3.3")}, now), Ip("60.0.0.1")));
    m_banman->Ban(Ip("11.1.1.1"));
    m_banman->Discourage(Ip("12.2.2.2"));
    // Zero for both limits asks for everything, so a missing address is due to the ban checks and
    // not to a cap or a percentage.
    for (const bool filtered : {true, false}) {
        EXPECT_EQ(Texts(m_connman->GetAddresses(0, 0, std::nullopt, filtered)), (std::set<std::string>{"13.3.3.3:8333"})) << filtered;
    }
}

TEST_F(AddressAnswers, OneCachePerNetworkKeyUntilItsRandomisedExpiry)
{
    const int64_t now{START.count()};
    ASSERT_TRUE(m_addrman->Add(Fresh(Addresses(5, 20), now), Ip("60.0.0.1")));
    // Two nodes with key 7 and one with key 8 tell a cache per key from a cache per node.
    const CNode* a{NodeWithKey(7)};
    const CNode* b{NodeWithKey(7)};
    const CNode* other{NodeWithKey(8)};

    const std::set<std::string> first{Texts(m_connman->GetAddressesCached(*a, 0, 0))};
    EXPECT_EQ(first.size(), 5U);
    ASSERT_TRUE(m_addrman->Add(Fresh(Addresses(3, 40), now), Ip("61.0.0.1")));
    // The table now holds eight addresses, but node a has already filled the cache for key 7, so b
    // still gets the first five.
    EXPECT_EQ(Texts(m_connman->GetAddressesCached(*b, 0, 0)), first) << "same key, same answer";
    EXPECT_EQ(m_connman->GetAddressesCached(*other, 0, 0).size(), 8U) << "another key has its own cache";

    // The expiry lies between 21 and 27 hours out: still cached just before 21 hours, rebuilt after 27.
    MockTimeScope later{START + 21h - 1s};
    EXPECT_EQ(Texts(m_connman->GetAddressesCached(*a, 0, 0)), first);
    later.Set(START + 27h + 1s);
    // Asking through b shows that the renewed answer belongs to the key, whichever node asks.
    EXPECT_EQ(m_connman->GetAddressesCached(*b, 0, 0).size(), 8U);
}

// ---- The "dnsseed" thread ----

class DnsSeeding : public OutboundFixture
{
protected:
    // Four names give one full batch of three and a rest of one, so a manager that has to wait
    // does so twice.
    DnsSeeding() { m_params->dnsSeeds = {"seed-a.test", "seed-b.test", "seed-c.test", "seed-d.test"}; }
    void SetUp() override
    {
        // The name-proxy suite's setting cannot be undone; only a process shared with it sees one.
        if (HaveNameProxy() && !m_expects_name_proxy) GTEST_SKIP() << "a name proxy was set earlier in this process";
    }

    // Derived constructors may set this, as they run before SetUp() reads it.
    bool m_expects_name_proxy{false};

    /** n entries from sources in many groups, so that the new table takes them all. */
    void FillAddrman(int n)
    {
        const std::vector<CAddress> addrs{Fresh(Addresses(n, 100), START.count())};
        // Each address is added alone because Add takes a single source for all it is given. The
        // source's second octet changes with every step: i = 1099 comes from 60.99.4.1.
        for (size_t i{0}; i < addrs.size(); ++i) m_addrman->Add({addrs[i]}, Ip(tinyformat::FormatToString("60.%d.%d.1", i % 250, i / 250)));
    }
    void AddTwoFullOutbound()
    {
        // The two peers lie in different /16 groups; the tests below treat two as enough to end a
        // wait.
        AddPeer(ConnectionType::OUTBOUND_FULL_RELAY, CService{Ip("70.0.0.1"), 8333});
        AddPeer(ConnectionType::OUTBOUND_FULL_RELAY, CService{Ip("71.0.0.1"), 8333});
    }
    std::vector<std::chrono::nanoseconds> Sleeps() const { return m_interrupt->Sleeps(); }
};

TEST_F(DnsSeeding, AnEmptyManagerAsksEverySeedAtOnceForUpToThirtyTwoAddresses)
{
    // The x9 prefix asks for seeds with service bits 0x9. Seed a offers 40 addresses but only 32
    // are taken, which with the 2 from seed b gives the 34 expected below. Seeds c and d have no
    // entry and so answer nothing.
    ResolverScope resolver{{{"x9.seed-a.test", Addresses(40, 20)}, {"x9.seed-b.test", Addresses(2, 30)}}};
    Make();
    ConnmanSocketTestAccess::ThreadDNSAddressSeed(*m_connman);

    EXPECT_TRUE(Sleeps().empty()) << "no waiting with an empty manager";
    std::vector<std::string> asked{resolver.Asked()};
    // The order in which seeds are asked is not part of the check.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"x9.seed-a.test", "x9.seed-b.test", "x9.seed-c.test", "x9.seed-d.test"}));
    EXPECT_EQ(m_log.Count("Loading addresses from DNS seed "), 4U);
    EXPECT_EQ(m_log.Count("34 addresses found from DNS seeds"), 1U);
    std::vector<std::string> fetch{AddrFetchTargets()};
    std::sort(fetch.begin(), fetch.end());
    // The fetch targets are the plain seed names, without the x9 prefix used for the query.
    EXPECT_EQ(fetch, (std::vector<std::string>{"seed-c.test", "seed-d.test"})) << "seeds without an answer";

    const std::vector<CAddress> stored{m_addrman->GetAddr(0, 0, std::nullopt, /*filtered=*/false)};
    EXPECT_EQ(stored.size(), 34U);
    for (const CAddress& addr : stored) {
        EXPECT_EQ(addr.nServices, 9U);
        EXPECT_EQ(addr.GetPort(), m_params->defaultPort);
        const int64_t age{START.count() - addr.nTime};
        EXPECT_GE(age, 259'200);
        // Stored times lie between 3 days (259,200 s) and just under 7 days (345,600 s more) in
        // the past.
        EXPECT_LT(age, 259'200 + 345'600);
    }
}

TEST_F(DnsSeeding, ANonEmptyManagerWaitsBeforeEachBatchOfThree)
{
    ResolverScope resolver{{{"x9.seed-a.test", Addresses(1, 20)}}};
    Make();
    FillAddrman(5);
    ConnmanSocketTestAccess::ThreadDNSAddressSeed(*m_connman);

    EXPECT_EQ(m_log.Count("Waiting 11 seconds before querying DNS seeds."), 2U);
    // One wait comes before the first three seeds and one before the fourth, since too few peers
    // have turned up in between.
    EXPECT_EQ(Sleeps(), (std::vector<std::chrono::nanoseconds>{11s, 11s}));
    EXPECT_EQ(resolver.Asked().size(), 4U);
}

TEST_F(DnsSeeding, AThousandEntriesWaitThreeHundredSecondsInElevenSecondSteps)
{
    ResolverScope resolver{{}};
    Make();
    FillAddrman(1100);
    // More entries are added than needed, because some may collide in the table; the long wait
    // depends on at least 1000 being kept.
    ASSERT_GE(m_addrman->Count(), 1000U);
    // The first wait takes 28 sleeps, so the stop falls in the second one, after a single batch
    // has been asked.
    StopAtSleep(28);
    ConnmanSocketTestAccess::ThreadDNSAddressSeed(*m_connman);

    EXPECT_EQ(m_log.Count("Waiting 300 seconds before querying DNS seeds."), 2U) << "the second batch waits again";
    // 27 steps of 11 s make 297 s, and a last step of 3 s completes the 300.
    std::vector<std::chrono::nanoseconds> expected(27, 11s);
    expected.push_back(3s);
    const std::vector<std::chrono::nanoseconds> sleeps{Sleeps()};
    ASSERT_GE(sleeps.size(), 28U);
    EXPECT_EQ(std::vector<std::chrono::nanoseconds>(sleeps.begin(), sleeps.begin() + 28), expected);
    EXPECT_EQ(resolver.Asked().size(), 3U) << "the first batch after the wait";
}

TEST_F(DnsSeeding, PeersArrivingDuringTheWaitEndSeeding)
{
    ResolverScope resolver{{}};
    Make();
    FillAddrman(5);
    // The peers arrive during the only sleep of an 11 s wait, so the loop must count peers again
    // after sleeping and before it asks the batch.
    m_interrupt->m_hook = [&](size_t, auto) {
        AddTwoFullOutbound();
        return true;
    };
    ConnmanSocketTestAccess::ThreadDNSAddressSeed(*m_connman);
    EXPECT_EQ(m_log.Count("P2P peers available. Skipped DNS seeding."), 1U);
    EXPECT_EQ(Sleeps().size(), 1U);
    EXPECT_TRUE(resolver.Asked().empty());
}

// Seeding is skipped only when the manager knows addresses and nothing forces it; an empty manager
// or the force setting still asks all four seeds.
struct SeedNodeCase {
    const char* name;
    int addrman_entries;
    bool force;
    bool skipped;
};

class DnsSeedingAfterSeedNodes : public DnsSeeding, public ::testing::WithParamInterface<SeedNodeCase>
{
};

TEST_P(DnsSeedingAfterSeedNodes, EnoughPeersEndTheHeadStartAndSkipSeedingUnlessNeeded)
{
    const SeedNodeCase& c{GetParam()};
    ResolverScope resolver{{}};
    m_settings.SetList("-seednode", {"10.9.9.9"});
    m_settings.Set("-forcednsseed", c.force ? "1" : "0");
    Make();
    FillAddrman(c.addrman_entries);
    m_interrupt->m_hook = [&](size_t index, auto) {
        // Index 2 is the third sleep, as indexes start at zero.
        if (index == 2) AddTwoFullOutbound();
        // A bound for a loop that fails to notice the peers; a passing run never gets past index
        // 2.
        return index < 20;
    };
    ConnmanSocketTestAccess::ThreadDNSAddressSeed(*m_connman);

    EXPECT_EQ(m_log.Count("-seednode enabled. Trying the provided seeds for 30 seconds before defaulting to the dnsseeds."), 1U);
    EXPECT_EQ(m_log.Count("P2P peers available. Finished fetching data from seed nodes."), 1U);
    EXPECT_EQ(m_log.Count("Skipping DNS seeds. Enough peers have been found"), c.skipped ? 1U : 0U);
    EXPECT_EQ(resolver.Asked().size(), c.skipped ? 0U : 4U);
    // In the forced case the manager holds five addresses, which would otherwise bring an 11 s
    // wait, so this also shows that forcing drops that wait.
    EXPECT_EQ(Sleeps().size(), 3U) << "three 500 ms polls, no batch wait";
}

// The names become part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Cases, DnsSeedingAfterSeedNodes,
                         ::testing::Values(SeedNodeCase{"KnownAddresses", 5, false, true}, SeedNodeCase{"EmptyManager", 0, false, false},
                                           SeedNodeCase{"ForceDnsSeed", 5, true, false}),
                         [](const auto& param_info) { return std::string{param_info.param.name}; });

TEST_F(DnsSeeding, SeedNodesWithoutPeersHandOverAfterThirtySeconds)
{
    ResolverScope resolver{{}};
    m_settings.SetList("-seednode", {"10.9.9.9"});
    Make();
    ConnmanSocketTestAccess::ThreadDNSAddressSeed(*m_connman);
    EXPECT_EQ(m_log.Count("Couldn't connect to enough peers via seed nodes. Handing fetch logic to the DNS seeds."), 1U);
    const std::vector<std::chrono::nanoseconds> sleeps{Sleeps()};
    // With an empty manager no batch wait follows the head start, so polls are the only sleeps.
    EXPECT_TRUE(std::all_of(sleeps.begin(), sleeps.end(), [](auto d) { return d == 500ms; }));
    // More than 30 s on a clock of whole seconds: 61 or 62 polls.
    EXPECT_GE(sleeps.size(), 61U);
    // 62 polls of 500 ms make 31 s, the first whole second past 30.
    EXPECT_LE(sleeps.size(), 62U);
    EXPECT_EQ(resolver.Asked().size(), 4U) << "an empty manager then asks every seed";
}

TEST_F(DnsSeeding, AnInactiveNetworkIsAwaitedOnceLoggedPolledEverySecond)
{
    ResolverScope resolver{{}};
    Make();
    m_connman->SetNetworkActive(false);
    m_interrupt->m_hook = [&](size_t index, auto) {
        // Reactivated in the third sleep. The empty manager adds no batch wait, so exactly three
        // one-second sleeps remain, while the message is logged once for all of them.
        if (index == 2) m_connman->SetNetworkActive(true);
        return true;
    };
    ConnmanSocketTestAccess::ThreadDNSAddressSeed(*m_connman);
    EXPECT_EQ(m_log.Count("Waiting for network to be reactivated before querying DNS seeds."), 1U);
    EXPECT_EQ(Sleeps(), (std::vector<std::chrono::nanoseconds>{1s, 1s, 1s}));
    EXPECT_EQ(resolver.Asked().size(), 4U);
}

// Sets the process-wide name proxy, which cannot be unset: a suite of its own.
class DnsSeedingThroughNameProxy : public DnsSeeding
{
protected:
    DnsSeedingThroughNameProxy() { m_expects_name_proxy = true; }
};

TEST_F(DnsSeedingThroughNameProxy, EverySeedBecomesAnAddressFetchWithoutAQuery)
{
    // Seed a has answers ready, so an empty record and an empty address manager show that the
    // proxy path bypasses the resolver.
    ResolverScope resolver{{{"x9.seed-a.test", Addresses(3, 20)}}};
    Proxy proxy;
    proxy.proxy = LookupNumeric("127.0.0.1:9050");
    // Must come before the seeding call, and stays in force for later tests in the process;
    // DnsSeeding::SetUp() skips those that do not expect it.
    ASSERT_TRUE(SetNameProxy(proxy));
    Make();
    ConnmanSocketTestAccess::ThreadDNSAddressSeed(*m_connman);
    EXPECT_TRUE(resolver.Asked().empty());
    std::vector<std::string> fetch{AddrFetchTargets()};
    std::sort(fetch.begin(), fetch.end());
    EXPECT_EQ(fetch, (std::vector<std::string>{"seed-a.test", "seed-b.test", "seed-c.test", "seed-d.test"}));
    EXPECT_EQ(m_addrman->Count(), 0U);
}

} // namespace
