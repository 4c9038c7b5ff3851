/*
 * Exercises the connection manager's outbound side: what it dials, in which order, as which
 * connection type, on what schedule, and which threads do it. Loop tests set options, call Make(),
 * prepare addresses or peers, install a hook on the interrupt and run the opening loop on their
 * own thread. The hook is called at the loop's sleeps and ends the loop by returning false; time
 * is simulated, so hours pass quickly, and the recorded dials and log lines are checked
 * afterwards. Other tests call single steps, such as candidate selection, directly. The last
 * fixture starts real threads instead.
 */
#include <net_node.h>

#include <addrman.h>
#include <addrman_impl.h>
#include <netbase.h>
#include <netgroup.h>
#include <scheduler.h>
#include <test/util/connman_socket_access.h>
#include <test/util/file_helpers.h>
#include <test/util/outbound_connman.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Both bits matter: the candidate tests below show that an entry with NODE_NETWORK alone is
// refused for a full-relay connection.
constexpr uint64_t GOOD_SERVICES{NODE_NETWORK | NODE_WITNESS};

CNetAddr NumericIp(const std::string& text) { return LookupNumeric(text); }

/** A routable IPv4 address in a /16 of its own for every i below 62,500. */
CService Distinct(int i, uint16_t port = 8333) { return CService{NumericIp(tinyformat::FormatToString("%d.%d.1.1", 11 + i / 250, i % 250)), port}; }

// Shared helpers for the tests that drive the opening loop or its steps. Options, settings and
// chain parameters are set before Make(), addresses and peers after it.
class Outbound : public OutboundFixture
{
protected:
    /** n fresh entries in distinct groups, announced by distinct sources. */
    void FillAddrman(int n, int from = 0, uint64_t services = GOOD_SERVICES)
    {
        // The source's second octet wraps at 250, so i = 0 and i = 250 both come from 60.0.0.1.
        // Use from to add a later range without repeating earlier addresses.
        for (int i{from}; i < from + n; ++i) {
            m_addrman->Add({CAddress{Distinct(i), services, START.count() - 3600}}, NumericIp(tinyformat::FormatToString("60.%d.0.1", i % 250)));
        }
    }
    // Passes an empty connect list, which selects automatic mode. The call blocks on the current
    // thread until the interrupt ends the loop, so a stopping hook has to be installed first.
    void RunAutomatic(std::vector<std::string> seeds = {})
    {
        ConnmanSocketTestAccess::ThreadOpenConnections(*m_connman, {}, std::move(seeds));
    }
    // Keeps the order of dialling, which MeanGap relies on because it looks at the first and last
    // record only.
    std::vector<DialRecord> DialsOf(ConnectionType type) const
    {
        std::vector<DialRecord> out;
        for (const DialRecord& dial : m_connman->Dials()) {
            if (dial.type == type) out.push_back(dial);
        }
        return out;
    }
    /** Mean time between consecutive dials, in seconds. */
    static double MeanGap(const std::vector<DialRecord>& dials)
    {
        // The gaps add up to last minus first, and n dials have n - 1 gaps: dials at 0 s, 60 s and
        // 240 s give 240 / 2 = 120. Fewer than two dials have no gap, and returning 0 avoids
        // dividing by zero.
        if (dials.size() < 2) return 0;
        return std::chrono::duration<double>(dials.back().at - dials.front().at).count() / static_cast<double>(dials.size() - 1);
    }
};

// ---- -connect mode ----

TEST_F(Outbound, ConnectModeDialsTheListAsManualWithGrowingPausesUpToFiveSeconds)
{
    // The local NODE_P2P_V2 bit is what makes the manual dials below use v2; the next test leaves
    // it out and gets v1.
    m_options.m_local_services = ServiceFlags(NODE_NETWORK | NODE_P2P_V2);
    m_options.m_use_addrman_outgoing = false;
    Make();
    // Queued before the loop starts, so it is handled at the end of the first pass, after both
    // listed destinations, and becomes dial number 2 counted from 0.
    ConnmanSocketTestAccess::QueueReconnection(*m_connman, ReconnectionInfo{CAddress{}, SemaphoreGrant{}, "10.7.7.7", ConnectionType::MANUAL, false});
    // Twelve passes over two destinations plus the one reconnection make 25 dials. The loop then
    // ends at its next sleep.
    m_interrupt->m_hook = [&](size_t, auto) { return m_connman->Dials().size() < 25; };
    ConnmanSocketTestAccess::ThreadOpenConnections(*m_connman, {"10.1.1.1", "peer.example"}, {});

    std::vector<DialRecord> dials{m_connman->Dials()};
    ASSERT_EQ(dials.size(), 25U);
    EXPECT_EQ(dials[2].dest, "10.7.7.7") << "reconnections run after each pass";
    // With the reconnection removed, index i belongs to pass i / 2, counted from 0, and even
    // indices are the first destination. The timing checks below depend on this.
    dials.erase(dials.begin() + 2);
    ASSERT_EQ(dials.size(), 24U) << "twelve passes";
    for (size_t i{0}; i < dials.size(); ++i) {
        EXPECT_EQ(dials[i].dest, i % 2 == 0 ? "10.1.1.1" : "peer.example");
        EXPECT_EQ(dials[i].type, ConnectionType::MANUAL);
        EXPECT_FALSE(dials[i].count_failure);
        EXPECT_FALSE(dials[i].had_grant);
        EXPECT_TRUE(dials[i].use_v2);
        EXPECT_FALSE(dials[i].addr.IsValid());
        EXPECT_FALSE(dials[i].proxy);
    }
    // Pass n pauses 500 ms x min(n, 10) after each destination, and 500 ms after the list.
    EXPECT_EQ(dials[1].at - dials[0].at, 0ms) << "the first pass is back to back";
    // Pass 0 adds no pause after its destinations, so only the 500 ms after the list separates
    // dial 1 from dial 2. Within pass 2 the pause is 500 ms x 2, seen between dials 4 and 5.
    EXPECT_EQ(dials[2].at - dials[1].at, 500ms);
    EXPECT_EQ(dials[3].at - dials[2].at, 500ms);
    EXPECT_EQ(dials[5].at - dials[4].at, 1000ms);
    EXPECT_EQ(dials[21].at - dials[20].at, 5000ms) << "pass 10";
    EXPECT_EQ(dials[23].at - dials[22].at, 5000ms) << "pass 11 stays at the cap";
}

TEST_F(Outbound, ConnectModeUsesV1WithoutTheLocalV2Bit)
{
    m_options.m_local_services = NODE_NETWORK;
    m_options.m_use_addrman_outgoing = false;
    Make();
    // The first pass has no pause after its destination, so the first sleep comes after the dial
    // and stopping there leaves exactly one record.
    StopAtSleep(0);
    ConnmanSocketTestAccess::ThreadOpenConnections(*m_connman, {"10.1.1.1"}, {});
    ASSERT_EQ(m_connman->Dials().size(), 1U);
    EXPECT_FALSE(m_connman->Dials()[0].use_v2);
}

// ---- The type ladder ----

TEST_F(Outbound, AnchorsThenFullRelayThenExtrasOnTheirRandomisedSchedules)
{
    Make();
    FillAddrman(60);
    const CAddress anchor_first{Distinct(900), GOOD_SERVICES, 0};
    const CAddress anchor_last{Distinct(901), GOOD_SERVICES, 0};
    ConnmanSocketTestAccess::Anchors(*m_connman) = {anchor_first, anchor_last};
    // As a real opening would count them; no network is then left uncovered.
    ConnmanSocketTestAccess::NetworkCounts(*m_connman)[NET_IPV4] = 8;
    m_connman->StartExtraBlockRelayPeers();

    // The callback decides whether a dial succeeds and sees the number of dials made before it.
    // Indices 0 to 9 succeed and fill the two block-relay and eight full-relay places. Later dials
    // fail, so the set of live connections stays at ten and the extra connections keep coming due.
    m_connman->m_outcome = [&](const DialRecord& dial) {
        const size_t index{m_connman->Dials().size()};
        if (index == 10) {
            EXPECT_EQ(dial.type, ConnectionType::OUTBOUND_FULL_RELAY) << "the try-another flag comes first";
            // Clearing the flag during the dial it caused limits it to one extra full-relay dial.
            // Left set, it would keep taking precedence over the block-relay and feeler schedules
            // measured below.
            m_connman->SetTryNewOutboundPeer(false);
        }
        return index < 10;
    };
    m_interrupt->m_hook = [&](size_t, auto) {
        // Raises the flag in the sleep after the tenth dial, once the ordinary places are full.
        // The eleventh dial moves the count past 10, so the flag is not raised a second time.
        if (m_connman->Dials().size() == 10 && !m_connman->GetTryNewOutboundPeer()) m_connman->SetTryNewOutboundPeer(true);
        // Twelve simulated hours are 43,200 s, enough for roughly 360 feelers at a mean of 120 s
        // and 144 extra block-relay dials at 300 s, well above the minimum counts required below.
        return m_interrupt->Elapsed() < 12h;
    };
    RunAutomatic();

    const std::vector<DialRecord> dials{m_connman->Dials()};
    ASSERT_GT(dials.size(), 11U);
    EXPECT_EQ(dials[0].addr, anchor_last) << "the last saved anchor first";
    EXPECT_EQ(dials[1].addr, anchor_first);
    for (int i{0}; i < 2; ++i) EXPECT_EQ(dials[i].type, ConnectionType::BLOCK_RELAY);
    // Indices 2 to 9 fill the eight full-relay places and index 10 is the dial made for the
    // try-another flag.
    for (int i{2}; i < 11; ++i) EXPECT_EQ(dials[i].type, ConnectionType::OUTBOUND_FULL_RELAY) << i;
    EXPECT_TRUE(ConnmanSocketTestAccess::Anchors(*m_connman).empty());

    std::vector<DialRecord> feelers;
    std::vector<DialRecord> extra_block;
    for (size_t i{11}; i < dials.size(); ++i) {
        if (dials[i].type == ConnectionType::FEELER) feelers.push_back(dials[i]);
        if (dials[i].type == ConnectionType::BLOCK_RELAY) extra_block.push_back(dials[i]);
        EXPECT_TRUE(dials[i].type == ConnectionType::FEELER || dials[i].type == ConnectionType::BLOCK_RELAY) << i;
    }
    // Exponential gaps: the means lie within five standard errors of 120 s and 300 s.
    EXPECT_GT(feelers.size(), 200U);
    // An exponential distribution's standard deviation equals its mean, so the standard error over
    // n gaps is about mean / sqrt(n). With 360 feelers the tolerance is 5 x 120 / 19, about 32 s.
    EXPECT_NEAR(MeanGap(feelers), 120.0, 5 * 120.0 / std::sqrt(static_cast<double>(feelers.size())));
    EXPECT_GT(extra_block.size(), 80U);
    EXPECT_NEAR(MeanGap(extra_block), 300.0, 5 * 300.0 / std::sqrt(static_cast<double>(extra_block.size())));

    // Every feeler waits a uniform draw below a second first; the loop's own sleeps are 500 ms.
    const std::vector<std::chrono::nanoseconds> sleeps{m_interrupt->Sleeps()};
    std::vector<std::chrono::nanoseconds> delays;
    // Filtering out the loop's fixed sleeps leaves the random feeler delays, whose number must
    // then match the number of feeler dials.
    std::copy_if(sleeps.begin(), sleeps.end(), std::back_inserter(delays), [](auto d) { return d != 500ms; });
    EXPECT_EQ(delays.size(), feelers.size());
    EXPECT_TRUE(std::all_of(delays.begin(), delays.end(), [](auto d) { return d >= 0ns && d < 1s; }));
    EXPECT_EQ(m_log.Count("Making feeler connection to "), feelers.size());
    EXPECT_EQ(m_log.Count("enabling extra block-relay-only peers"), 1U);
    EXPECT_EQ(m_log.Count("setting try another outbound peer=true"), 1U);

    // Nothing due gives the slot back: only the ten live connections hold one.
    int free_slots{0};
    while (ConnmanSocketTestAccess::OutboundSlots(*m_connman).try_wait()) ++free_slots;
    // Ten connections are live and one slot is free, so the semaphore holds eleven in total. A
    // slot kept after a failed dial or an idle pass would bring this to 0.
    EXPECT_EQ(free_slots, 1);
}

// One connection limit and whether a dial to an uncovered network is expected under it. The name
// becomes the suffix of the generated test name.
struct LimitCase {
    const char* name;
    int limit;
    bool network_specific;
};

class OutboundLimits : public Outbound, public ::testing::WithParamInterface<LimitCase>
{
};

// The two limits sit on either side of the full-relay target of eight. In both cases the
// full-relay places are already taken by IPv4 peers, so a further full-relay dial can only be one
// aimed at a network without a peer.
TEST_P(OutboundLimits, TheNetworkSpecificPeerNeedsTheFullRelayTargetOfEight)
{
    m_options.m_automatic_limit = GetParam().limit;
    Make();
    FillAddrman(30);
    // Onion addresses are known but no onion peer exists, which makes onion the one network worth
    // an extra connection.
    ASSERT_TRUE(m_addrman->Add(PrivacyAddresses(4, 5), NumericIp("61.0.0.1")));
    for (int i{0}; i < GetParam().limit; ++i) AddPeer(ConnectionType::OUTBOUND_FULL_RELAY, Distinct(500 + i));
    // The per-network counters are set by hand to match the peers just added. With IPv4 counted as
    // covered, onion is the only network left to pick.
    ConnmanSocketTestAccess::NetworkCounts(*m_connman)[NET_IPV4] = GetParam().limit;
    m_interrupt->m_hook = [&](size_t, auto) { return m_interrupt->Elapsed() < 1h; };
    RunAutomatic();

    EXPECT_TRUE(DialsOf(ConnectionType::BLOCK_RELAY).empty()) << "no block-relay-only target below 10";
    size_t onion{0};
    for (const DialRecord& dial : DialsOf(ConnectionType::OUTBOUND_FULL_RELAY)) {
        EXPECT_TRUE(dial.addr.IsTor()) << "only the uncovered network";
        ++onion;
    }
    EXPECT_EQ(onion > 0, GetParam().network_specific);
    EXPECT_EQ(m_log.Count(" on onion."), onion);
    // Feelers are expected in both cases, which shows that the loop went on past the
    // network-specific step even when that step made no dial.
    EXPECT_FALSE(DialsOf(ConnectionType::FEELER).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, OutboundLimits,
                         ::testing::Values(LimitCase{"MaxConnectionsEight", 8, true}, LimitCase{"MaxConnectionsSeven", 7, false}),
                         [](const auto& param_info) { return std::string{param_info.param.name}; });

// ---- Candidates ----

TEST_F(Outbound, CandidatesOfUsedGroupsAreSkipped)
{
    Make();
    FillAddrman(1);
    // The only known address lies in this group, so the first selection must fail. The second call
    // differs only in its empty set of used groups, which pins the refusal on the group rule.
    const std::set<std::vector<unsigned char>> used{m_netgroup.GetGroup(Distinct(0))};
    EXPECT_FALSE(ConnmanSocketTestAccess::SelectOutboundCandidate(*m_connman, false, false, std::nullopt, used,
                                                                  ConnectionType::OUTBOUND_FULL_RELAY));
    const std::optional<CAddress> got{ConnmanSocketTestAccess::SelectOutboundCandidate(*m_connman, false, false, std::nullopt, {},
                                                                                       ConnectionType::OUTBOUND_FULL_RELAY)};
    ASSERT_TRUE(got);
    EXPECT_EQ(static_cast<const CService&>(*got), Distinct(0));
}

TEST_F(Outbound, RecentTriesAndBadPortsAreSkippedOnlyForTheFirstTries)
{
    // The service rule runs after the recent-try rule and before the port rule, so its call count
    // tells at which try a single candidate got through.
    struct Case {
        const char* name;
        uint16_t port;
        uint64_t services;
        std::optional<std::chrono::seconds> tried_ago;
        int rule_calls;
        bool accepted;
    };
    // Selection gives up after 100 tries. An address tried less than 600 s ago is passed over
    // until try 30, so tries 30 to 100 make 71 rule calls; at exactly 600 s it is no longer
    // recent. Port 22 is accepted from try 50, giving 50 calls, or tries 30 to 50, 21 calls, when
    // both rules apply.
    const Case cases[]{
        {"never tried, services lacking", 8333, NODE_NETWORK, std::nullopt, 100, false},
        {"tried 100 s ago, services lacking", 8333, NODE_NETWORK, 100s, 71, false},
        {"tried 600 s ago, services lacking", 8333, NODE_NETWORK, 600s, 100, false},
        {"port 22", 22, GOOD_SERVICES, std::nullopt, 50, true},
        {"port 22 and tried 100 s ago", 22, GOOD_SERVICES, 100s, 21, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make();
        const CService service{Distinct(0, c.port)};
        ASSERT_TRUE(m_addrman->Add({CAddress{service, c.services, START.count() - 3600}}, NumericIp("60.0.0.1")));
        if (c.tried_ago) m_addrman->MarkAttempt(service, false, (START - *c.tried_ago).count());
        // The counter belongs to the fixture and is shared by all cases, so it must be cleared
        // before each selection.
        m_events.m_rule_calls = 0;
        const std::optional<CAddress> got{ConnmanSocketTestAccess::SelectOutboundCandidate(
            *m_connman, false, false, std::nullopt, {}, ConnectionType::OUTBOUND_FULL_RELAY)};
        EXPECT_EQ(m_events.m_rule_calls, c.rule_calls);
        EXPECT_EQ(got.has_value(), c.accepted);
    }
}

TEST_F(Outbound, FeelersNeedAFullOrLimitedNode)
{
    // Neither accepted value includes NODE_WITNESS, so feelers are not held to the services
    // required of full-relay peers. NODE_WITNESS alone is refused because it offers no blocks,
    // full or limited.
    for (const auto& [services, accepted] : std::vector<std::pair<uint64_t, bool>>{
             {NODE_WITNESS, false}, {NODE_NETWORK_LIMITED, true}, {NODE_NETWORK, true}}) {
        SCOPED_TRACE(services);
        Make();
        FillAddrman(1, 0, services);
        EXPECT_EQ(ConnmanSocketTestAccess::SelectOutboundCandidate(*m_connman, false, true, std::nullopt, {}, ConnectionType::FEELER)
                      .has_value(),
                  accepted);
    }
}

TEST_F(Outbound, AddedNodeAddressesAreLeftToTheAddedNodeThreadBelowTwentyFourEntries)
{
    // The added node must match the known address both without a port, when the default 8333
    // applies, and with the port written out.
    for (const std::string& text : {std::string{"11.0.1.1"}, std::string{"11.0.1.1:8333"}}) {
        SCOPED_TRACE(text);
        Make();
        FillAddrman(1);
        ASSERT_TRUE(m_connman->AddAddedNode({text, false}));
        EXPECT_TRUE(ConnmanSocketTestAccess::IsAddedNodeAddress(*m_connman, CAddress{Distinct(0), NODE_NONE, 0}));
        const std::string line{"Not making automatic network-specific outbound-full-relay connection to ipv4 peer selected for "
                               "manual (addnode) connection\n"};
        // Lines from the first spelling are still in the log on the second round, so only the
        // increase is compared.
        const size_t before{m_log.Count(line)};
        // Naming a network makes this a network-specific selection, which is what the logged text
        // refers to. The sole candidate is refused at each of the 100 tries, and the selection
        // ends empty.
        EXPECT_FALSE(ConnmanSocketTestAccess::SelectOutboundCandidate(*m_connman, false, false, NET_IPV4, {},
                                                                      ConnectionType::OUTBOUND_FULL_RELAY));
        EXPECT_EQ(m_log.Count(line) - before, 100U) << "one line per try";
    }
    Make();
    FillAddrman(1);
    ASSERT_TRUE(m_connman->AddAddedNode({"11.0.1.1", false}));
    // The first entry and these 23 make 24, the count at which the added-node check no longer
    // applies. The same address that was refused above is then selected.
    for (int i{0}; i < 23; ++i) ASSERT_TRUE(m_connman->AddAddedNode({tinyformat::FormatToString("10.0.0.%d", i + 1), false}));
    EXPECT_FALSE(ConnmanSocketTestAccess::IsAddedNodeAddress(*m_connman, CAddress{Distinct(0), NODE_NONE, 0})) << "24 entries";
    EXPECT_TRUE(ConnmanSocketTestAccess::SelectOutboundCandidate(*m_connman, false, false, std::nullopt, {},
                                                                 ConnectionType::OUTBOUND_FULL_RELAY));
}

// A collision arises when an address should move to the tried table but its slot is taken. A
// feeler then tests the address holding that slot, the occupant, before anything else. If the node
// is already connected to it, a dial would prove nothing new, so it is marked good instead.
TEST_F(Outbound, AFeelerTestsACollisionsOccupantAndMarksItGoodWhenAlreadyConnected)
{
    Make();
    // Addresses of one /16 share few tried buckets, so a Good soon meets an occupied slot.
    CAddress occupant;
    for (int i{1}; i < 2000 && !occupant.IsValid(); ++i) {
        const CAddress addr{CService{NumericIp(tinyformat::FormatToString("1.2.%d.%d", i / 250, i % 250 + 1)), 8333}, GOOD_SERVICES,
                            START.count() - 3600};
        m_addrman->Add({addr}, addr);
        // Good returns false when the tried slot is occupied, and the address manager then offers
        // the occupant for testing. The success time lies two hours back so that the later refresh
        // to START can be told apart.
        if (!m_addrman->Good(addr, START.count() - 7200)) occupant = m_addrman->SelectCollisionToTest().first;
    }
    ASSERT_TRUE(occupant.IsValid());
    EXPECT_EQ(ConnmanSocketTestAccess::SelectOutboundCandidate(*m_connman, false, true, std::nullopt, {}, ConnectionType::FEELER),
              std::optional<CAddress>{occupant});

    // Same selection as before, except that the occupant is now a connected peer.
    AddPeer(ConnectionType::OUTBOUND_FULL_RELAY, occupant);
    const std::optional<CAddress> other{
        ConnmanSocketTestAccess::SelectOutboundCandidate(*m_connman, false, true, std::nullopt, {}, ConnectionType::FEELER)};
    ASSERT_TRUE(other);
    EXPECT_FALSE(static_cast<const CService&>(*other) == occupant) << "a new-table address instead";
    // Stays 0 if the occupant is not in the tried table, so the final check covers both its
    // presence there and its refreshed time.
    int64_t last_success{0};
    for (const auto& [info, location] : m_addrman->ListEntries(/*from_tried=*/true)) {
        if (static_cast<const CService&>(info) == occupant) last_success = info.timeLastSuccess;
    }
    EXPECT_EQ(last_success, START.count());
}

TEST_F(Outbound, AnAnchorInAUsedGroupIsDroppedAndTheNextKept)
{
    Make();
    const CAddress kept{Distinct(1), GOOD_SERVICES, 0};
    const CAddress dropped{Distinct(2), GOOD_SERVICES, 0};
    // Anchors are taken from the end. The last one is dropped for its used group, the middle one
    // is returned, and the first remains, hence the remaining size of 1.
    ConnmanSocketTestAccess::Anchors(*m_connman) = {CAddress{Distinct(3), GOOD_SERVICES, 0}, kept, dropped};
    const std::set<std::vector<unsigned char>> used{m_netgroup.GetGroup(dropped)};
    EXPECT_EQ(ConnmanSocketTestAccess::SelectOutboundCandidate(*m_connman, true, false, std::nullopt, used, ConnectionType::BLOCK_RELAY),
              std::optional<CAddress>{kept});
    EXPECT_EQ(m_log.Count("Trying to make an anchor connection to " + kept.ToStringAddrPort()), 1U);
    EXPECT_EQ(ConnmanSocketTestAccess::Anchors(*m_connman).size(), 1U);
}

TEST_F(Outbound, FailuresCountOnlyWithTwoGroupsOrPrivacyPeersAmongOutbound)
{
    const CService onion{PrivacyAddresses(4, 1)[0]};
    struct Case {
        const char* name;
        std::vector<std::pair<ConnectionType, CService>> peers;
        bool count_failures;
    };
    const Case cases[]{
        {"one group", {{ConnectionType::OUTBOUND_FULL_RELAY, Distinct(100)}}, false},
        {"one group twice", {{ConnectionType::OUTBOUND_FULL_RELAY, Distinct(100)}, {ConnectionType::BLOCK_RELAY, Distinct(100, 9)}}, false},
        {"two groups", {{ConnectionType::OUTBOUND_FULL_RELAY, Distinct(100)}, {ConnectionType::MANUAL, Distinct(101)}}, true},
        {"a group and an onion peer", {{ConnectionType::OUTBOUND_FULL_RELAY, Distinct(100)}, {ConnectionType::MANUAL, onion}}, true},
        {"inbound and feeler do not count",
         {{ConnectionType::OUTBOUND_FULL_RELAY, Distinct(100)}, {ConnectionType::INBOUND, Distinct(101)}, {ConnectionType::FEELER, Distinct(102)}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_options.m_local_services = ServiceFlags(NODE_NETWORK | NODE_P2P_V2);
        Make();
        FillAddrman(20, 0, GOOD_SERVICES | NODE_P2P_V2);
        for (const auto& [type, addr] : c.peers) AddPeer(type, addr);
        // Ends the loop at the first sleep after a dial, so a single record carries the result for
        // each case.
        m_interrupt->m_hook = [&](size_t, auto) { return m_connman->Dials().empty(); };
        RunAutomatic();
        ASSERT_EQ(m_connman->Dials().size(), 1U);
        EXPECT_EQ(m_connman->Dials()[0].count_failure, c.count_failures);
        EXPECT_TRUE(m_connman->Dials()[0].use_v2) << "both sides offer v2";
        EXPECT_TRUE(m_connman->Dials()[0].had_grant);
    }
}

// ---- Seeds ----

struct FixedSeedCase {
    const char* name;
    bool dnsseed;
    bool addnode;
    bool seednode;
    // Expected outcome: true when no other address source is configured, so the fixed seeds are
    // added without the wait of a minute.
    bool at_once;
};

class FixedSeeds : public Outbound, public ::testing::WithParamInterface<FixedSeedCase>
{
};

TEST_P(FixedSeeds, AreAddedForReachableNetworksWithoutAddressesAtOnceOrAfterAMinute)
{
    const FixedSeedCase& c{GetParam()};
    // Limits reachability to IPv4 and IPv6 while this object lives. The onion entry below must
    // therefore be left out.
    const ReachableScope only{{NET_IPV4, NET_IPV6}};
    m_settings.Set("-fixedseeds", "1");
    m_settings.Set("-dnsseed", c.dnsseed ? "1" : "0");
    if (c.seednode) m_settings.SetList("-seednode", {"10.9.9.9"});
    if (c.addnode) m_options.m_added_node_texts = {"10.8.8.8"};
    // Two IPv4 seeds, one IPv6 and one onion. Only the IPv4 pair is both reachable and on a
    // network without known addresses.
    for (const std::vector<uint8_t>& entry : {FixedSeedEntry(1, {1, 2, 3, 4}, 8333), FixedSeedEntry(1, {5, 6, 7, 8}, 8333),
                                              FixedSeedEntry(2, std::vector<uint8_t>(16, 0x20), 8333),
                                              FixedSeedEntry(4, std::vector<uint8_t>(32, 0xab), 8333)}) {
        m_params->fixedSeeds.insert(m_params->fixedSeeds.end(), entry.begin(), entry.end());
    }
    Make();
    // Gives IPv6 an address, so IPv4 alone is lacking. The table now holds one entry, and a count
    // above 1 in the hook means that the seeds have arrived.
    ASSERT_TRUE(m_addrman->Add({CAddress{LookupNumeric("[2a00:1450::5]:8333"), GOOD_SERVICES, START.count() - 3600}}, NumericIp("60.0.0.1")));
    std::optional<std::chrono::nanoseconds> added_at;
    m_interrupt->m_hook = [&](size_t, auto) {
        if (!added_at && m_addrman->Count() > 1) added_at = m_interrupt->Elapsed();
        // Stops at the first sleep where the seeds are seen, so the recorded time can trail the
        // addition slightly. The 90 s bound ends the loop even if they never arrive.
        return !added_at && m_interrupt->Elapsed() < 90s;
    };
    // The seed node is given both as the -seednode setting and as an argument, since the test
    // calls the loop directly.
    RunAutomatic(c.seednode ? std::vector<std::string>{"10.9.9.9"} : std::vector<std::string>{});

    ASSERT_TRUE(added_at);
    if (c.at_once) {
        EXPECT_LE(*added_at, 1s);
        EXPECT_EQ(m_log.Count("Adding fixed seeds as -dnsseed=0 (or IPv4/IPv6 connections are disabled via -onlynet) and neither "
                              "-addnode nor -seednode are provided"),
                  1U);
    } else {
        EXPECT_GT(*added_at, 60s);
        EXPECT_LE(*added_at, 62s);
        EXPECT_EQ(m_log.Count("Adding fixed seeds as 60 seconds have passed and addrman is empty for at least one reachable network"), 1U);
    }
    EXPECT_EQ(m_log.Count("Added 2 fixed seeds from reachable networks."), 1U);
    CNetAddr source;
    // Fixed seeds carry this internal address as their source, which separates them from the IPv6
    // entry announced by 60.0.0.1.
    source.SetInternal("fixedseeds");
    std::set<std::string> seeded;
    for (const auto& [info, location] : m_addrman->ListEntries(/*from_tried=*/false)) {
        if (info.srcAddr == source) seeded.insert(info.ToStringAddrPort());
    }
    EXPECT_EQ(seeded, (std::set<std::string>{"1.2.3.4:8333", "5.6.7.8:8333"})) << "IPv6 has an address, onion is unreachable";
}

INSTANTIATE_TEST_SUITE_P(Cases, FixedSeeds,
                         ::testing::Values(FixedSeedCase{"NoOtherSource", false, false, false, true},
                                           FixedSeedCase{"DnsSeedOn", true, false, false, false},
                                           FixedSeedCase{"AddNodeGiven", false, true, false, false},
                                           FixedSeedCase{"SeedNodeGiven", false, false, true, false}),
                         [](const auto& param_info) { return std::string{param_info.param.name}; });

TEST_F(Outbound, DisabledFixedSeedsAreNeverAdded)
{
    m_params->fixedSeeds = FixedSeedEntry(1, {1, 2, 3, 4}, 8333);
    Make();
    // Runs well past the 60 s at which enabled seeds would be added, so an empty table at the end
    // shows that they were skipped and not merely late.
    m_interrupt->m_hook = [&](size_t, auto) { return m_interrupt->Elapsed() < 90s; };
    RunAutomatic();
    EXPECT_EQ(m_log.Count("Fixed seeds are disabled"), 1U);
    EXPECT_EQ(m_addrman->Count(), 0U);
}

// Two separate triggers use up the seed list: an empty address manager takes one at once, and a
// lack of peers takes the next after ten seconds.
TEST_F(Outbound, SeedNodesFeedAddrFetchAtOnceThenEveryTenSecondsWhilePeersAreLacking)
{
    Make();
    std::optional<std::chrono::nanoseconds> second_at;
    m_interrupt->m_hook = [&](size_t index, auto) {
        if (index == 0) {
            EXPECT_EQ(m_log.Count("Empty addrman, adding seednode (s2) to addrfetch"), 1U) << "before the first sleep";
            // Filling the table during the first sleep removes the first trigger. The second seed
            // node can then come only from the ten-second rule.
            FillAddrman(5);
        }
        if (m_log.Count("Couldn't connect to peers from addrman after 10 seconds. Adding seednode (s1) to addrfetch")) {
            second_at = m_interrupt->Elapsed();
            return false;
        }
        return m_interrupt->Elapsed() < 30s;
    };
    RunAutomatic({"s1", "s2"});
    ASSERT_TRUE(second_at);
    EXPECT_GT(*second_at, 10s);
    EXPECT_LE(*second_at, 12s);
    EXPECT_EQ(AddrFetchTargets(), (std::vector<std::string>{"s2", "s1"})) << "consumed from the end";
}

// Two full-relay peers switch off only the timed rule. The address manager is still empty at the
// start, so s2 is fetched as before.
TEST_F(Outbound, TwoFullRelayPeersStopTheSeedNodeFallBack)
{
    Make();
    AddPeer(ConnectionType::OUTBOUND_FULL_RELAY, Distinct(100));
    AddPeer(ConnectionType::OUTBOUND_FULL_RELAY, Distinct(101));
    m_interrupt->m_hook = [&](size_t, auto) { return m_interrupt->Elapsed() < 30s; };
    RunAutomatic({"s1", "s2"});
    EXPECT_EQ(m_log.Count("Empty addrman, adding seednode (s2) to addrfetch"), 1U);
    // The fragment is common to both log messages, so this rules out s1 being used for either
    // reason.
    EXPECT_EQ(m_log.Count("seednode (s1)"), 0U);
    EXPECT_EQ(AddrFetchTargets(), (std::vector<std::string>{"s2"}));
}

// ---- Small operations ----

TEST_F(Outbound, NetworkQueriesLookAtThePeerNetworksOnly)
{
    Make();
    FillAddrman(2);
    ASSERT_TRUE(m_addrman->Add(PrivacyAddresses(4, 1), NumericIp("61.0.0.1")));
    // A reference to the live counters, so each write below changes what the next query sees.
    auto& counts{ConnmanSocketTestAccess::NetworkCounts(*m_connman)};
    {
        // The unroutable and internal pseudo-networks are in scope too, yet they must not be
        // reported as lacking addresses.
        const ReachableScope all{{NET_UNROUTABLE, NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS, NET_INTERNAL}};
        EXPECT_EQ(ConnmanSocketTestAccess::ReachableNetworksWithoutAddresses(*m_connman),
                  (std::unordered_set<Network>{NET_IPV6, NET_I2P, NET_CJDNS}));
        counts[NET_IPV4] = 1;
        std::optional<Network> net;
        // Repeated so that a choice that varied from call to call would show up.
        for (int i{0}; i < 20; ++i) {
            ASSERT_TRUE(ConnmanSocketTestAccess::PickUncoveredNetwork(*m_connman, net));
            EXPECT_EQ(net, NET_ONION) << "the only network with addresses and no outbound peer";
        }
        counts[NET_ONION] = 1;
        EXPECT_FALSE(ConnmanSocketTestAccess::PickUncoveredNetwork(*m_connman, net));
    }
    {
        const ReachableScope some{{NET_IPV4, NET_I2P}};
        EXPECT_EQ(ConnmanSocketTestAccess::ReachableNetworksWithoutAddresses(*m_connman), (std::unordered_set<Network>{NET_I2P}));
        // With no peers counted anywhere, onion has addresses and no peer but is out of scope, and
        // I2P is in scope but has no addresses. Only IPv4 meets every condition.
        counts = {};
        std::optional<Network> net;
        ASSERT_TRUE(ConnmanSocketTestAccess::PickUncoveredNetwork(*m_connman, net));
        EXPECT_EQ(net, NET_IPV4) << "onion is not reachable";
    }
}

TEST_F(Outbound, FlagsAndPerNetworkCounts)
{
    Make();
    auto& counts{ConnmanSocketTestAccess::NetworkCounts(*m_connman)};
    counts[NET_IPV4] = 1;
    counts[NET_ONION] = 2;
    {
        // The query is made with the nodes mutex held. It is true only for more than one outbound
        // peer: a count of 1 gives false and 2 gives true.
        const std::lock_guard lock{ConnmanSocketTestAccess::NodesMutex(*m_connman)};
        EXPECT_FALSE(m_connman->MultipleOutboundOnNetwork(NET_IPV4));
        EXPECT_TRUE(m_connman->MultipleOutboundOnNetwork(NET_ONION));
    }
    EXPECT_FALSE(m_connman->GetTryNewOutboundPeer());
    m_connman->SetTryNewOutboundPeer(true);
    EXPECT_TRUE(m_connman->GetTryNewOutboundPeer());
    m_connman->SetTryNewOutboundPeer(false);
    EXPECT_EQ(m_log.Count("setting try another outbound peer=true"), 1U);
    EXPECT_EQ(m_log.Count("setting try another outbound peer=false"), 2U) << "the constructor's too";
}

// ---- Which threads Start runs ----

struct ThreadCase {
    const char* name;
    bool dnsseed;
    bool privatebroadcast;
    bool addrman_outgoing;
    std::vector<std::string> connect;
    // Names of the threads expected to have been started, out of the four the test looks up.
    std::set<std::string> running;
};

// Runs Start with real threads, so it needs a data directory and changes process-wide state: chain
// parameters, settings, resolver and listen flag. The resolver and listen flag are saved by the
// member initialisers before the test body overwrites them.
class ConnectionThreads : public ::testing::TestWithParam<ThreadCase>
{
protected:
    ConnectionThreads()
    {
        SelectChainParams(ChainType::REGTEST);
        m_settings.Set("-datadir", fs::PathToUtf8String(m_dir.path()));
        // The cached paths must be dropped after -datadir is set and before the network directory
        // is asked for, or a path from an earlier test could be created and used.
        globalArgs.ForgetCachedPaths();
        fs::create_directories(globalArgs.GetNetDataDir());
    }
    ~ConnectionThreads() override
    {
        g_resolver = m_saved_resolver;
        g_listen = m_listen;
        // Keeps later tests from picking up a cached path inside this test's temporary directory.
        globalArgs.ForgetCachedPaths();
    }

    TempDir m_dir;
    SettingsScope m_settings;
    LogCapture m_log;
    bool m_listen{g_listen};
    ResolverFn m_saved_resolver{g_resolver};
};

TEST_P(ConnectionThreads, RunWhenTheirOptionsSayAndEndPromptlyOnTheInterrupt)
{
    const ThreadCase& c{GetParam()};
    g_listen = false;
    // Seed names must never reach a real resolver.
    g_resolver = [](const std::string&, bool) { return std::vector<CNetAddr>{}; };
    m_settings.Set("-dnsseed", c.dnsseed ? "1" : "0");
    m_settings.Set("-fixedseeds", "0");
    m_settings.Set("-privatebroadcast", c.privatebroadcast ? "1" : "0");
    NetGroupManager netgroup{{}, {}};
    AddrMan addrman{netgroup, true, 0};
    ServiceRuleEvents events;
    // A local copy, so replacing the DNS seeds leaves the global chain parameters unchanged.
    CChainParams params{GetChainParams()};
    params.dnsSeeds = {"seed.invalid"};
    CScheduler scheduler;
    {
        // Uses a plain CThreadInterrupt, so the threads wait in real time here, unlike in the
        // hook-driven tests.
        RecordingConnman connman{1, 2, addrman, netgroup, params, true, std::make_shared<CThreadInterrupt>()};
        CConnman::Options options;
        options.m_automatic_limit = 125;
        options.m_msgproc = &events;
        options.m_use_addrman_outgoing = c.addrman_outgoing;
        options.m_connect_only = c.connect;
        ASSERT_TRUE(connman.Start(scheduler, options));
        // Gives the threads time to reach their waits, so that the interrupt below has to wake
        // them there.
        std::this_thread::sleep_for(200ms);
        std::set<std::string> running;
        for (const char* name : {"dnsseed", "addcon", "opencon", "privbcast"}) {
            // A std::thread stays joinable until it is joined, even if its function has returned.
            // The set therefore shows which threads were started, not which are still busy.
            if (ConnmanSocketTestAccess::Thread(connman, name).joinable()) running.insert(name);
        }
        EXPECT_EQ(running, c.running);

        const auto start{std::chrono::steady_clock::now()};
        // The interrupt has to come before the join, which would otherwise block on loops that are
        // still waiting. The nodes are stopped only after the threads have ended.
        connman.InterruptThreads();
        connman.JoinThreads();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "every wait is interruptible";
        connman.StopNodes();
    }
}

// The added-node thread runs in all three cases. The opening thread needs either the address
// manager or a connect list, so it is absent in the last case, while the DNS and private-broadcast
// threads follow their own settings.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionThreads,
    ::testing::Values(ThreadCase{"Defaults", true, false, true, {}, {"dnsseed", "addcon", "opencon"}},
                      ThreadCase{"ConnectListWithPrivateBroadcast", false, true, false, {"127.0.0.1:1"}, {"addcon", "opencon", "privbcast"}},
                      ThreadCase{"NoOutboundSource", false, false, false, {}, {"addcon"}}),
    [](const auto& param_info) { return std::string{param_info.param.name}; });

} // namespace
