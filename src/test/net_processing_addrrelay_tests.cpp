/*
 * Tests how the peer manager takes in, rate-limits, stores, forwards and announces addresses. On
 * the receiving side the fixture hands address vectors straight to ProcessAddrs, then looks at the
 * peer's counters and queue, the log and the address manager. On the sending side a queue is
 * filled through QueueAddress or ForwardAddress, or set directly, and SendQueuedAddresses is
 * called with a chosen time before the message is read from the peer's socket. The clock is mocked
 * at a fixed moment. Process-wide network settings are saved before a test changes them and put
 * back afterwards.
 */
#include <net_processing_impl.h>

#include <addrman.h>
#include <addrman_impl.h>
#include <banman.h>
#include <crypto/siphash.h>
#include <logging.h>
#include <net_local.h>
#include <netbase.h>
#include <test/util/mock_time.h>
#include <test/util/peer_messages.h>
#include <test/util/peerman_fixture.h>
#include <tinyformat.h>
#include <util/reachable_networks.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using CT = ConnectionType;
using tinyformat::FormatToString;

constexpr std::chrono::seconds NOW{1'700'000'000};
constexpr int64_t NOW_S{NOW.count()};
constexpr std::chrono::microseconds T0{NOW};
// Age in seconds given to an address whose own timestamp is implausible.
constexpr int64_t FIVE_DAYS{5 * 86'400};
// Seconds taken off an address's time before it is stored: one stamped NOW_S + 600 ends up at
// NOW_S - 6,600.
constexpr int64_t PENALTY{7'200};

CAddress Addr(const std::string& ip, int64_t time = NOW_S, uint64_t services = NODE_NETWORK)
{
    return CAddress{LookupNumeric(ip, 8333), services, time};
}

/** n distinct routable IPv4 addresses seen now, numbered from `first`. */
std::vector<CAddress> FreshAddrs(size_t n, uint32_t first = 0)
{
    // The low byte of i becomes the second octet and the next byte the third, so i = 1000 (3 * 256
    // + 232) gives 20.232.3.1. Callers keep their ranges of i apart when they need addresses that
    // were not used before.
    std::vector<CAddress> addrs;
    // Spread over many /16 groups, so the address manager has room for them.
    for (uint32_t i{first}; i < first + n; ++i) addrs.push_back(Addr(FormatToString("%d.%d.%d.1", 20 + (i >> 16), i & 0xff, i >> 8 & 0xff)));
    return addrs;
}

// Builds the address from raw bytes instead of parsing text. Two different fill values give two
// different onion addresses.
CAddress RelayedOnionAddr(uint8_t fill, int64_t time = NOW_S)
{
    CNetAddr onion;
    onion.m_net = NET_ONION;
    onion.m_addr.assign(size_t{32}, fill);
    return CAddress{CService{onion, 9050}, NODE_NETWORK, time};
}

/** Restores every process-wide setting these tests change: reachable networks, listening, the local table. */
class NetworkSettingsScope
{
public:
    // The members take their copies before the body clears the local table. That table is emptied
    // at both ends rather than saved.
    NetworkSettingsScope() : m_reachable{g_reachable_networks.All()}, m_listen{g_listen}, m_discover{g_discover} { ClearLocal(); }
    ~NetworkSettingsScope()
    {
        // A test may have removed a network or added one, so both directions are applied until the
        // set matches the saved one.
        for (int net{0}; net < NET_MAX; ++net) {
            if (m_reachable.contains(static_cast<Network>(net))) {
                g_reachable_networks.Add(static_cast<Network>(net));
            } else {
                g_reachable_networks.Remove(static_cast<Network>(net));
            }
        }
        g_listen = m_listen;
        g_discover = m_discover;
        ClearLocal();
    }
    NetworkSettingsScope(const NetworkSettingsScope&) = delete;
    NetworkSettingsScope& operator=(const NetworkSettingsScope&) = delete;

    static void ClearLocal()
    {
        const std::lock_guard lock{g_local_addresses_mutex};
        g_local_addresses.clear();
    }

private:
    std::unordered_set<Network> m_reachable;
    bool m_listen;
    bool m_discover;
};

// Fixture for the address relay tests. Its base is built before m_time, so the first setup is made
// before the clock is mocked.
class PeerManagerAddrRelay : public PeerManagerTest
{
protected:
    // m_settings is a member and therefore exists before this body runs, so it has saved the old
    // values of both flags and restores them at the end.
    PeerManagerAddrRelay()
    {
        g_listen = false; // no self-announcement unless a test asks for it
        g_discover = false;
    }

    // The node must already be registered with the peer manager, because the looked-up pointer is
    // dereferenced without a check.
    Peer& PeerOf(const CNode* node) { return *peerman().GetPeerRef(node->GetId()); }

    /** A fresh setup; its chain is made on the real clock, as block checks compare with it. */
    void ResetAtNow(const PeerManagerOptions& opts, bool with_banman = false)
    {
        // Zero switches the mocked clock off while the chain is built; the fixed time returns
        // afterwards. Tests call this before they create nodes.
        m_time.Set(0s);
        Reset(opts, with_banman);
        m_time.Set(NOW);
    }

    /** Random delays that repeat from run to run, so their mean can be checked. */
    void ResetDeterministic()
    {
        PeerManagerOptions opts;
        opts.deterministic_rng = true;
        ResetAtNow(opts);
    }

    // The vector is taken by value and moved on, so a caller can pass the same addresses again
    // later.
    void Receive(CNode* node, std::vector<CAddress> addrs, std::string_view type = "addr")
    {
        peerman().ProcessAddrs(type, *node, PeerOf(node), std::move(addrs), m_interrupt);
    }

    /** A peer whose addresses are not rate-limited. */
    CNode* Sender(CT type = CT::INBOUND, const std::string& ip = "9.9.9.9")
    {
        // The Addr permission lifts the rate limit. InitializeNode then registers the peer that
        // PeerOf looks up.
        CNode* node{AddNode(type, ip, NetPermissionFlags::Addr)};
        peerman().InitializeNode(*node, TEST_LOCAL_SERVICES);
        return node;
    }

    /** A fully connected peer that takes part in address relay. */
    CNode* RelayPeer(const std::string& ip, bool addrv2 = false)
    {
        // Connecting alone leaves address relay off, so it is set up explicitly. This also creates
        // the filter of known addresses that the queueing code consults.
        CNode* node{Connect(CT::OUTBOUND_FULL_RELAY, ip)};
        peerman().SetupAddressRelay(PeerOf(node));
        PeerOf(node).m_prefers_addrv2 = addrv2;
        return node;
    }

    // Compares network address and port but not time or services, so a test can find an entry
    // whose time was changed on the way in.
    std::optional<AddrInfo> Stored(const CService& service)
    {
        for (const auto& [info, location] : m_setup->m_addrman->ListEntries(false)) {
            if (CService{info} == service) return info;
        }
        return std::nullopt;
    }

    // Comparing this before and after a call shows that nothing was sent, without waiting on a
    // socket.
    uint64_t BytesSent() { return m_setup->m_connman->GetTotalBytesSent(); }

    // The state is re-evaluated under cs_main. A failing ASSERT leaves just this helper, and the
    // calling test goes on.
    void LeaveInitialDownload()
    {
        const std::lock_guard lock{cs_main};
        m_setup->m_chain.chain.chainman().UpdateIBDStatus();
        ASSERT_FALSE(m_setup->m_chain.chain.chainman().IsInitialBlockDownload());
    }

    NetworkSettingsScope m_settings;
    MockTimeScope m_time{NOW};
    // Passed by reference to ProcessAddrs; a test sets it beforehand to imitate a shutdown.
    std::atomic<bool> m_interrupt{false};
};

TEST_F(PeerManagerAddrRelay, BlockRelayOnlyConnectionsTakeNoPartOthersStartOnTheFirstMessage)
{
    // The message is dropped before relay is set up or a token is spent, so there is no filter,
    // both counters stay at zero and the summary line is missing from the log.
    CNode* block_relay{Connect(CT::BLOCK_RELAY, "1.2.3.4")};
    Receive(block_relay, FreshAddrs(3));
    EXPECT_EQ(m_log.Count(FormatToString("ignoring addr message from block-relay-only peer=%d", block_relay->GetId())), 1u);
    EXPECT_FALSE(PeerOf(block_relay).m_addr_relay);
    EXPECT_EQ(PeerOf(block_relay).m_addr_known, nullptr);
    EXPECT_EQ(PeerOf(block_relay).m_addr_processed + PeerOf(block_relay).m_addr_rate_limited, 0u);
    EXPECT_EQ(m_log.Count("Received addr"), 0u);
    EXPECT_EQ(m_setup->m_addrman->Count(), 0u);

    CNode* inbound{Connect(CT::INBOUND, "5.6.7.8")};
    EXPECT_FALSE(PeerOf(inbound).m_addr_relay);
    // An empty message is enough to switch relay on, and it still produces the summary log line.
    Receive(inbound, {}, "addrv2");
    EXPECT_TRUE(PeerOf(inbound).m_addr_relay);
    ASSERT_NE(PeerOf(inbound).m_addr_known, nullptr);
    EXPECT_EQ(m_log.Count(FormatToString("Received addr: 0 addresses (0 processed, 0 rate-limited) from peer=%d", inbound->GetId())), 1u);
}

TEST_F(PeerManagerAddrRelay, AThousandAddressesAreTheLimitAndFewerEndTheGetaddr)
{
    // A full message of 1000 may be followed by more, so the getaddr stays outstanding; 999 shows
    // that the peer has finished. With 1001 the message is rejected before that flag is touched.
    const struct {
        size_t count;
        bool misbehaving;
        bool outstanding_after;
    } cases[]{{1001, true, true}, {1000, false, true}, {999, false, false}};
    uint32_t first{0};
    for (const auto& c : cases) {
        CNode* node{Connect(CT::OUTBOUND_FULL_RELAY, "1.2.3.4")};
        Peer& peer{PeerOf(node)};
        peer.m_getaddr_outstanding = true;
        // Exactly enough tokens for the largest accepted message, so the rate limit cannot hide
        // the effect of the size check.
        peer.m_addr_tokens = 1000.0;
        const size_t stored_before{m_setup->m_addrman->Count()};
        Receive(node, FreshAddrs(c.count, first));
        // The step exceeds the largest message, so no address repeats and growth of the address
        // manager must come from the current case.
        first += 2000;
        EXPECT_EQ(m_log.Count(FormatToString("Misbehaving: peer=%d: addr message size = 1001", node->GetId())), c.misbehaving ? 1u : 0u);
        EXPECT_EQ(peer.m_addr_processed, c.misbehaving ? 0u : c.count) << c.count;
        EXPECT_EQ(m_setup->m_addrman->Count() > stored_before, !c.misbehaving) << c.count;
        EXPECT_EQ(peer.m_getaddr_outstanding, c.outstanding_after) << c.count;
        EXPECT_TRUE(peer.m_addr_relay) << "set up before the size check";
    }
}

TEST_F(PeerManagerAddrRelay, TokenBucketRefillsATenthPerSecondUpToAThousand)
{
    CNode* node{Connect(CT::INBOUND, "1.2.3.4")};
    Peer& peer{PeerOf(node)};
    // A new peer can have one address processed at once, enough for it to announce itself.
    EXPECT_EQ(peer.m_addr_tokens, 1.0);
    // The times are absolute, while tokens come from the time since the previous step. From NOW +
    // 50 s to NOW + 70 s, 20 s at 0.1 per second give 2 tokens. The last step spans 29,930 s,
    // worth 2,993 tokens, and is cut to 1000.
    const struct {
        std::chrono::seconds at;
        size_t count;
        uint64_t processed;
        uint64_t rate_limited;
        double tokens_after;
    } steps[]{
        {NOW, 5, 1, 4, 0.0},              // a new peer holds one token
        {NOW + 100s, 20, 10, 10, 0.0},    // ten more after 100 s
        {NOW + 50s, 3, 0, 3, 0.0},        // a clock going back adds nothing
        {NOW + 70s, 2, 2, 0, 0.0},        // counted from the last refill, also when it went back
        {NOW + 30'000s, 0, 0, 0, 1000.0}, // capped
    };
    // The peer's counters run on across messages while the log line reports a single message,
    // hence the running totals.
    uint64_t processed{0}, rate_limited{0};
    uint32_t first{0};
    for (const auto& step : steps) {
        m_time.Set(step.at);
        Receive(node, FreshAddrs(step.count, first));
        first += 100;
        processed += step.processed;
        rate_limited += step.rate_limited;
        // The counts differ between steps, so one match in the whole log belongs to this step.
        EXPECT_EQ(m_log.Count(FormatToString("Received addr: %u addresses (%u processed, %u rate-limited) from peer=%d", step.count,
                                             step.processed, step.rate_limited, node->GetId())),
                  1u)
            << step.at.count();
        EXPECT_EQ(peer.m_addr_processed, processed);
        EXPECT_EQ(peer.m_addr_rate_limited, rate_limited);
        EXPECT_DOUBLE_EQ(peer.m_addr_tokens, step.tokens_after) << step.at.count();
        // The refill time follows the clock backwards too; otherwise the peer would gain nothing
        // until the clock had caught up with the old value.
        EXPECT_EQ(peer.m_addr_tokens_time, NodeClock::time_point{step.at});
    }

    // Above the capacity (our getaddr grants extra) nothing is added and nothing cut.
    peer.m_addr_tokens = 1500.0;
    // 10,000 s have passed since the last refill, worth 1000 tokens, yet the balance stays at 1500
    // and the one address brings it to 1499.
    m_time.Set(NOW + 40'000s);
    Receive(node, FreshAddrs(1, 5000));
    EXPECT_DOUBLE_EQ(peer.m_addr_tokens, 1499.0);

    // The new peer starts with one token, which pays for the first address; the other four pass
    // with an empty bucket.
    CNode* permitted{Sender()};
    Receive(permitted, FreshAddrs(5, 6000));
    EXPECT_EQ(PeerOf(permitted).m_addr_processed, 5u);
    EXPECT_EQ(PeerOf(permitted).m_addr_rate_limited, 0u);
    EXPECT_DOUBLE_EQ(PeerOf(permitted).m_addr_tokens, 0.0) << "pays while it can, then goes on for free";
}

TEST_F(PeerManagerAddrRelay, AddressesAreSanitisedAndStoredWithTheSenderAsSource)
{
    // The reset replaces the setup, so the bans have to be entered after it.
    ResetAtNow({}, /*with_banman=*/true);
    m_setup->m_banman->Ban(CNetAddr{LookupNumeric("30.0.0.1")}, 3600);
    m_setup->m_banman->Discourage(CNetAddr{LookupNumeric("30.0.0.2")});
    // m_settings puts the network back when the test ends.
    g_reachable_networks.Remove(NET_IPV6);
    // The columns show how far an address gets. Without a suitable service it is dropped before it
    // is marked as known. A banned or discouraged one is marked but not counted as processed. An
    // unreachable one is counted but not stored. A time of up to 100,000,000, or more than 600 s
    // ahead, is replaced by one five days old before the penalty is taken off.
    const struct {
        const char* name;
        CAddress addr;
        bool processed;
        bool known;
        std::optional<int64_t> stored_time;
    } cases[]{
        {"no network service", Addr("21.0.0.1", NOW_S, NODE_WITNESS), false, false, std::nullopt},
        {"limited service", Addr("21.0.0.2", NOW_S - 100, NODE_NETWORK_LIMITED), true, true, NOW_S - 100 - PENALTY},
        {"time 100,000,000", Addr("21.0.0.3", 100'000'000), true, true, NOW_S - FIVE_DAYS - PENALTY},
        {"time 100,000,001", Addr("21.0.0.4", 100'000'001), true, true, 100'000'001 - PENALTY},
        {"10 minutes ahead", Addr("21.0.0.5", NOW_S + 600), true, true, NOW_S + 600 - PENALTY},
        {"further ahead", Addr("21.0.0.6", NOW_S + 601), true, true, NOW_S - FIVE_DAYS - PENALTY},
        {"banned", Addr("30.0.0.1"), false, true, std::nullopt},
        {"discouraged", Addr("30.0.0.2"), false, true, std::nullopt},
        {"unreachable", Addr("2a00::1"), true, true, std::nullopt},
    };
    std::vector<CAddress> message;
    for (const auto& c : cases) message.push_back(c.addr);
    // Nine addresses would exceed the single starting token, so the sender needs to be exempt from
    // the rate limit.
    CNode* node{Sender(CT::OUTBOUND_FULL_RELAY, "8.8.8.8")};
    Receive(node, message);

    const Peer& peer{PeerOf(node)};
    EXPECT_EQ(peer.m_addr_processed, static_cast<uint64_t>(std::count_if(std::begin(cases), std::end(cases), [](const auto& c) { return c.processed; })));
    for (const auto& c : cases) {
        EXPECT_EQ(peer.m_addr_known->Contains(c.addr.GetKey()), c.known) << c.name;
        const std::optional<AddrInfo> stored{Stored(c.addr)};
        // Must be an ASSERT: past this point a stored entry implies an expected time, which is
        // dereferenced below.
        ASSERT_EQ(stored.has_value(), c.stored_time.has_value()) << c.name;
        if (!stored) continue;
        EXPECT_EQ(stored->nTime, *c.stored_time) << c.name;
        EXPECT_EQ(stored->srcAddr, static_cast<const CNetAddr&>(node->m_addr)) << c.name;
    }
}

TEST_F(PeerManagerAddrRelay, AnInterruptStoresAndCountsNothing)
{
    CNode* node{Sender()};
    // Set before the call, so processing stops before the first address is handled.
    m_interrupt = true;
    Receive(node, FreshAddrs(5));
    EXPECT_EQ(m_setup->m_addrman->Count(), 0u);
    EXPECT_EQ(PeerOf(node).m_addr_processed, 0u);
    EXPECT_EQ(m_log.Count("Received addr"), 0u);
    m_interrupt = false;
    // The same five addresses are now taken, so the interrupted call left nothing behind that
    // keeps them out.
    Receive(node, FreshAddrs(5));
    EXPECT_EQ(m_setup->m_addrman->Count(), 5u);
}

TEST_F(PeerManagerAddrRelay, OnlyFreshRoutableAddressesFromSmallMessagesAreForwarded)
{
    CNode* sender{Sender()};
    std::vector<CNode*> relays;
    // Four candidates, of which two are chosen per reachable address, so a forwarded address adds
    // two to the total.
    for (int i{1}; i <= 4; ++i) relays.push_back(RelayPeer(FormatToString("40.0.0.%d", i)));
    // Taking the queues away while counting lets the next case start from empty ones.
    const auto forwarded{[&] {
        size_t total{0};
        for (CNode* node : relays) total += std::exchange(PeerOf(node).m_addr_send_queue, {}).size();
        return total;
    }};
    // Ten addresses is the largest message that is forwarded, giving 10 * 2 = 20 queue entries. An
    // age of -601 stamps the address 601 s ahead; its time is then set back five days, so it no
    // longer counts as fresh.
    const struct {
        const char* name;
        size_t count;
        int64_t age;
        bool getaddr_outstanding;
        const char* ip;
        size_t forwarded;
    } cases[]{
        {"fresh", 1, 0, false, "50.0.0.1", 2},
        {"599 s old", 1, 599, false, "50.0.0.2", 2},
        {"600 s old", 1, 600, false, "50.0.0.3", 0},
        {"ten addresses", 10, 0, false, "", 20},
        {"eleven addresses", 11, 0, false, "", 0},
        {"getaddr outstanding", 1, 0, true, "50.0.0.4", 0},
        {"not routable", 1, 0, false, "10.0.0.1", 0},
        {"stamped too far ahead", 1, -601, false, "50.0.0.5", 0},
    };
    uint32_t first{0};
    for (const auto& c : cases) {
        std::vector<CAddress> message{c.count == 1 ? std::vector{Addr(c.ip, NOW_S - c.age)} : FreshAddrs(c.count, first)};
        first += 100;
        // Set again for each case, since a message with fewer than 1000 addresses clears the flag.
        PeerOf(sender).m_getaddr_outstanding = c.getaddr_outstanding;
        Receive(sender, message);
        EXPECT_EQ(forwarded(), c.forwarded) << c.name;
    }
}

// Covers network, port and address bytes. Time and services are left out, so an address that is
// stamped anew keeps its destinations.
uint64_t AddrHash(const CAddress& addr)
{
    return SipHasher{0, 0}.WriteUint64(addr.m_net).WriteUint64(addr.GetPort()).Write(std::span{addr.m_addr.data(), addr.m_addr.size()}).Finalize();
}

/** Derives the relay destinations from their definition, independently of the code under test. */
std::set<NodeId> ExpectedDestinations(const CConnman& connman, const CAddress& addr, bool reachable, int64_t now,
                                      const std::vector<NodeId>& candidates)
{
    const uint64_t addr_hash{AddrHash(addr)};
    // The hasher is keyed by the connection manager, so expected destinations hold for that
    // instance.
    SipHasher base{connman.GetDeterministicRandomizer(PeerManagerImpl::HASHER_ID_ADDRESS_RELAY)};
    // Adding the address hash before dividing shifts the day boundary, so different addresses
    // change destinations at different moments.
    base.WriteUint64(addr_hash).WriteUint64((static_cast<uint64_t>(now) + addr_hash) / 86'400);
    // A reachable address goes to two peers. For an unreachable one an odd hash means two and an
    // even hash one.
    const size_t count{reachable || base.Finalize() % 2 == 1 ? 2u : 1u};
    // Sorted with the highest key first. A multimap keeps both peers should two keys be equal.
    std::multimap<uint64_t, NodeId, std::greater<>> by_key;
    // Each candidate extends its own copy of the base hasher, so its key does not depend on the
    // order or number of candidates.
    for (const NodeId id : candidates) by_key.emplace(SipHasher{base}.WriteUint64(id).Finalize(), id);
    std::set<NodeId> chosen;
    // With fewer candidates than wanted, the loop ends at the last one and the set is smaller.
    for (auto it{by_key.begin()}; it != by_key.end() && chosen.size() < count; ++it) chosen.insert(it->second);
    return chosen;
}

TEST_F(PeerManagerAddrRelay, DestinationsAreFixedPerDayAndOnlyPeersThatCanTakeTheAddress)
{
    // Left out of `everyone`: if the originator were chosen, one of the expected receivers would
    // be missing.
    CNode* originator{RelayPeer("60.0.0.1", /*addrv2=*/true)};
    std::vector<CNode*> legacy, v2;
    for (int i{1}; i <= 4; ++i) legacy.push_back(RelayPeer(FormatToString("61.0.0.%d", i)));
    for (int i{1}; i <= 4; ++i) v2.push_back(RelayPeer(FormatToString("62.0.0.%d", i), /*addrv2=*/true));
    Connect(CT::OUTBOUND_FULL_RELAY, "63.0.0.1"); // no address relay
    std::vector<CNode*> everyone{legacy};
    everyone.insert(everyone.end(), v2.begin(), v2.end());
    const auto ids{[](const std::vector<CNode*>& nodes) {
        std::vector<NodeId> out;
        for (const CNode* node : nodes) out.push_back(node->GetId());
        return out;
    }};
    // The queues are taken away rather than sent, so the address never becomes known to a peer and
    // can be queued again in the next round.
    const auto receivers{[&] {
        std::set<NodeId> got;
        for (CNode* node : everyone) {
            if (!std::exchange(PeerOf(node).m_addr_send_queue, {}).empty()) got.insert(node->GetId());
        }
        return got;
    }};

    // Within one bucket the destinations stay; the bucket starts where (now + address hash) crosses a day.
    const CAddress addr{Addr("70.0.0.1")};
    // If the remainder is 30,000, the bucket began 30,000 s before NOW_S. At that second the sum
    // of time and hash is a multiple of 86,400, and the bucket lasts up to and including 86,399 s
    // later.
    const int64_t bucket_start{NOW_S - static_cast<int64_t>((static_cast<uint64_t>(NOW_S) + AddrHash(addr)) % 86'400)};
    std::set<NodeId> first_day;
    for (const int64_t now : {bucket_start, bucket_start + 43'200, bucket_start + 86'399}) {
        m_time.Set(std::chrono::seconds{now});
        peerman().ForwardAddress(originator->GetId(), addr, true);
        const std::set<NodeId> got{receivers()};
        EXPECT_EQ(got, ExpectedDestinations(*m_setup->m_connman, addr, true, now, ids(everyone))) << now;
        EXPECT_EQ(got.size(), 2u);
        if (first_day.empty()) first_day = got;
        EXPECT_EQ(got, first_day) << "the same all day";
    }
    // The first second of the next bucket. The new pair may by chance equal the old one, so it is
    // compared with the derived set and not required to differ.
    m_time.Set(std::chrono::seconds{bucket_start + 86'400});
    peerman().ForwardAddress(originator->GetId(), addr, true);
    EXPECT_EQ(receivers(), ExpectedDestinations(*m_setup->m_connman, addr, true, bucket_start + 86'400, ids(everyone)));
    // The expectations below are derived for NOW_S, so the clock has to be back there.
    m_time.Set(NOW);

    // Unreachable: one or two by the parity of the base hash; both occur.
    std::set<size_t> counts;
    // Twenty-four addresses make it all but certain that both parities turn up.
    for (const CAddress& unreachable : FreshAddrs(24, 1000)) {
        peerman().ForwardAddress(originator->GetId(), unreachable, false);
        const std::set<NodeId> got{receivers()};
        EXPECT_EQ(got, ExpectedDestinations(*m_setup->m_connman, unreachable, false, NOW_S, ids(everyone))) << unreachable.ToStringAddr();
        counts.insert(got.size());
    }
    EXPECT_EQ(counts, (std::set<size_t>{1, 2}));

    // An onion address only reaches peers that asked for addrv2.
    for (uint8_t fill{1}; fill <= 8; ++fill) {
        const CAddress onion{RelayedOnionAddr(fill)};
        peerman().ForwardAddress(originator->GetId(), onion, true);
        const std::set<NodeId> got{receivers()};
        // Deriving from the addrv2 peers alone shows that legacy peers are left out before the
        // choice; dropping them afterwards would often leave fewer than two receivers.
        EXPECT_EQ(got, ExpectedDestinations(*m_setup->m_connman, onion, true, NOW_S, ids(v2))) << int{fill};
        EXPECT_EQ(got.size(), 2u);
    }
}

TEST_F(PeerManagerAddrRelay, QueueSkipsInvalidKnownAndIncompatibleAndOverwritesWhenFull)
{
    CNode* legacy{RelayPeer("1.2.3.4")};
    CNode* v2{RelayPeer("1.2.3.5", /*addrv2=*/true)};
    Peer& peer{PeerOf(legacy)};
    const CAddress known{Addr("22.0.0.1")};
    peer.m_addr_known->Insert(known.GetKey());
    // In order: an invalid address, one already in the peer's filter, and one that a legacy peer
    // cannot decode.
    for (const CAddress& skipped : {CAddress{}, known, RelayedOnionAddr(7)}) peerman().QueueAddress(peer, skipped);
    EXPECT_TRUE(peer.m_addr_send_queue.empty());
    peerman().QueueAddress(PeerOf(v2), RelayedOnionAddr(7));
    EXPECT_EQ(PeerOf(v2).m_addr_send_queue.size(), 1u);

    // Exactly the queue's limit, none of them known to the peer, so the queue holds them in the
    // order they were added.
    const std::vector<CAddress> full{FreshAddrs(1000)};
    for (const CAddress& addr : full) peerman().QueueAddress(peer, addr);
    ASSERT_EQ(peer.m_addr_send_queue, full);
    const CAddress extra{Addr("22.0.0.2")};
    peerman().QueueAddress(peer, extra);
    ASSERT_EQ(peer.m_addr_send_queue.size(), 1000u);
    EXPECT_EQ(std::count(peer.m_addr_send_queue.begin(), peer.m_addr_send_queue.end(), extra), 1);
    size_t replaced{0};
    // A differing slot adds one. With the size unchanged and `extra` present once, a single
    // difference means that one entry was overwritten; which one does not matter.
    for (size_t i{0}; i < full.size(); ++i) replaced += peer.m_addr_send_queue[i] != full[i];
    EXPECT_EQ(replaced, 1u);
}

TEST_F(PeerManagerAddrRelay, QueuedAddressesGoOutInThePeersFormAndBecomeKnown)
{
    CNode* legacy{RelayPeer("1.2.3.4")};
    // Has to be taken before the next peer is created, as back() then refers to another socket.
    // The reference is to the socket itself, so it survives growth of the vector.
    const Sock& legacy_sock{*m_peer_socks.back()};
    CNode* v2{RelayPeer("1.2.3.5", /*addrv2=*/true)};
    const Sock& v2_sock{*m_peer_socks.back()};
    const std::vector<CAddress> clear_net{Addr("23.0.0.1", NOW_S - 60), Addr("23.0.0.2", NOW_S - 120, NODE_NETWORK_LIMITED)};
    for (CNode* node : {legacy, v2}) {
        for (const CAddress& addr : clear_net) peerman().QueueAddress(PeerOf(node), addr);
    }
    // The id -1 belongs to no peer, so neither is excluded as the originator. The onion address is
    // queued after the others and therefore comes last in the message.
    peerman().ForwardAddress(-1, RelayedOnionAddr(9), true);
    for (CNode* node : {legacy, v2}) {
        peerman().SendQueuedAddresses(*node, PeerOf(node), T0);
        EXPECT_TRUE(PeerOf(node).m_addr_send_queue.empty());
    }
    const PeerMessage to_legacy{ReadPeerMessage(legacy_sock)};
    EXPECT_EQ(to_legacy.type, "addr");
    EXPECT_EQ(DecodeAddresses(to_legacy), clear_net) << "the onion address never reaches a legacy peer";
    const PeerMessage to_v2{ReadPeerMessage(v2_sock)};
    EXPECT_EQ(to_v2.type, "addrv2");
    std::vector<CAddress> with_onion{clear_net};
    with_onion.push_back(RelayedOnionAddr(9));
    EXPECT_EQ(DecodeAddresses(to_v2), with_onion);

    // Sent means known: not queued again, and a known one that is queued anyway is dropped.
    Peer& peer{PeerOf(legacy)};
    peerman().QueueAddress(peer, clear_net[0]);
    EXPECT_TRUE(peer.m_addr_send_queue.empty());
    // Filling the queue directly bypasses the check in QueueAddress. The first entry is already
    // known. The first copy of the repeated address becomes known while the message is put
    // together, so the second copy is dropped as well.
    peer.m_addr_send_queue = {clear_net[1], Addr("23.0.0.3"), Addr("23.0.0.3")};
    // One microsecond past the timer, because a send is not yet due at the timer itself.
    const std::chrono::microseconds later{peer.m_next_addr_time + 1us};
    peerman().SendQueuedAddresses(*legacy, peer, later);
    EXPECT_EQ(DecodeAddresses(ReadPeerMessage(legacy_sock)), std::vector{Addr("23.0.0.3")});

    peer.m_addr_send_queue = {clear_net[0]};
    const uint64_t sent{BytesSent()};
    peerman().SendQueuedAddresses(*legacy, peer, peer.m_next_addr_time + 1us);
    EXPECT_EQ(BytesSent(), sent) << "nothing left to send, no message";
}

TEST_F(PeerManagerAddrRelay, SendsWaitExponentialThirtySecondsAndReleaseSpareCapacity)
{
    ResetDeterministic();
    CNode* node{RelayPeer("1.2.3.4")};
    Peer& peer{PeerOf(node)};
    const uint64_t silent{BytesSent()};
    // The timer is drawn even though there is nothing to send.
    peerman().SendQueuedAddresses(*node, peer, T0);
    EXPECT_EQ(BytesSent(), silent) << "an empty queue sends nothing";
    ASSERT_GT(peer.m_next_addr_time, T0);

    peer.m_addr_send_queue = {Addr("24.0.0.1")};
    peerman().SendQueuedAddresses(*node, peer, peer.m_next_addr_time);
    EXPECT_EQ(peer.m_addr_send_queue.size(), 1u) << "not yet at the due time itself";

    std::chrono::microseconds now{peer.m_next_addr_time + 1us};
    std::chrono::microseconds total{0};
    constexpr int draws{2000};
    for (int i{0}; i < draws; ++i) {
        // Every pass runs just after the timer expires, so each one draws a new delay, measured
        // from `now`. The first pass also sends the address queued above.
        peerman().SendQueuedAddresses(*node, peer, now);
        total += peer.m_next_addr_time - now;
        now = peer.m_next_addr_time + 1us;
    }
    // In microseconds. The mean of 2000 exponential draws strays by about 30 / sqrt(2000) = 0.67
    // s, so a tolerance of 3 s is wide.
    EXPECT_NEAR(static_cast<double>(total.count()) / draws, 30e6, 30e6 * 0.1);
    // Removes the message from the first pass, so the reads below get the ones sent in the loop.
    ReadPeerMessage(*m_peer_socks.back());

    // One address is sent from a buffer with the given capacity: room for 40 is kept for reuse,
    // while room for 41 is released and the capacity falls to zero.
    for (const size_t capacity : {40, 41}) {
        peer.m_addr_send_queue.reserve(capacity);
        peer.m_addr_send_queue.push_back(Addr(FormatToString("24.0.1.%d", capacity)));
        peerman().SendQueuedAddresses(*node, peer, now);
        now = peer.m_next_addr_time + 1us;
        EXPECT_TRUE(peer.m_addr_send_queue.empty());
        EXPECT_EQ(peer.m_addr_send_queue.capacity(), capacity == 40 ? 40u : 0u) << capacity;
        EXPECT_EQ(ReadPeerMessage(*m_peer_socks.back()).type, "addr");
    }
}

TEST_F(PeerManagerAddrRelay, OwnAddressFirstAloneThenInTheQueueAboutDaily)
{
    ResetDeterministic();
    g_listen = true;
    // Entered as a manual address, since discovery is switched off in this fixture.
    ASSERT_TRUE(AddLocal(LookupNumeric("8.8.8.8", 8333), SCORE_MANUAL));
    CNode* node{RelayPeer("1.2.3.4")};
    const Sock& sock{*m_peer_socks.back()};
    Peer& peer{PeerOf(node)};
    // A separate peer is used during initial download, so `node` still has its first announcement
    // ahead of it.
    CNode* early{RelayPeer("1.2.3.9")};
    peerman().SendQueuedAddresses(*early, PeerOf(early), T0);
    EXPECT_EQ(PeerOf(early).m_next_self_announce_time, 0us) << "none during initial download";
    LeaveInitialDownload();

    const CAddress queued{Addr("25.0.0.1")};
    peerman().QueueAddress(peer, queued);
    peerman().SendQueuedAddresses(*node, peer, T0);
    // Expected as a message of its own before the queue is sent, although `queued` was waiting
    // first.
    const CAddress self{LookupNumeric("8.8.8.8", 8333), TEST_LOCAL_SERVICES, NOW_S};
    EXPECT_EQ(DecodeAddresses(ReadPeerMessage(sock)), std::vector{self}) << "alone, first";
    EXPECT_EQ(DecodeAddresses(ReadPeerMessage(sock)), std::vector{queued});
    ASSERT_GT(peer.m_next_self_announce_time, T0);

    // Later announcements go through the queue, even when the peer is thought to know the address.
    peer.m_addr_known->Insert(self.GetKey());
    // Both timers have to be past: the first puts our address in the queue, the second sends the
    // queue in the same pass.
    const std::chrono::microseconds later{std::max(peer.m_next_self_announce_time, peer.m_next_addr_time) + 1s};
    peerman().SendQueuedAddresses(*node, peer, later);
    CAddress self_later{self};
    // The mocked clock still stands at NOW, so the new timestamp must come from the time passed to
    // the call.
    self_later.nTime = std::chrono::duration_cast<std::chrono::seconds>(later).count();
    EXPECT_EQ(DecodeAddresses(ReadPeerMessage(sock)), std::vector{self_later});
    // It had become known when it was sent; after the reset it could be sent to this peer again.
    EXPECT_FALSE(peer.m_addr_known->Contains(queued.GetKey())) << "the filter was reset";

    // The next time is drawn whether or not an address is found; the mean is a day.
    NetworkSettingsScope::ClearLocal();
    std::chrono::microseconds now{later};
    std::chrono::microseconds total{0};
    constexpr int draws{2000};
    // With the local table empty and nothing queued, a pass can change the timers but send
    // nothing.
    const uint64_t sent{BytesSent()};
    for (int i{0}; i < draws; ++i) {
        now = peer.m_next_self_announce_time + 1us;
        peerman().SendQueuedAddresses(*node, peer, now);
        total += peer.m_next_self_announce_time - now;
    }
    EXPECT_EQ(BytesSent(), sent);
    EXPECT_NEAR(static_cast<double>(total.count()) / draws, 86'400e6, 86'400e6 * 0.1);

    // Not without listening.
    ASSERT_TRUE(AddLocal(LookupNumeric("8.8.8.8", 8333), SCORE_MANUAL));
    // The local address is back in the table, so not listening is what keeps the timer at zero.
    g_listen = false;
    CNode* quiet{RelayPeer("1.2.3.6")};
    peerman().SendQueuedAddresses(*quiet, PeerOf(quiet), T0);
    EXPECT_EQ(PeerOf(quiet).m_next_self_announce_time, 0us);
}

TEST_F(PeerManagerAddrRelay, FirstSelfAnnouncementOnlyWhenThePeerCanDecodeIt)
{
    LeaveInitialDownload();
    g_listen = true;
    const CAddress our_onion{RelayedOnionAddr(0x5a)};
    ASSERT_TRUE(AddLocal(CService{our_onion}, SCORE_MANUAL));
    // Both peers are reached over the onion network, like the address to be announced, and differ
    // in whether they prefer addrv2.
    for (const bool addrv2 : {false, true}) {
        CNode* node{AddNode(CT::OUTBOUND_FULL_RELAY, RelayedOnionAddr(addrv2 ? 1 : 2), NetPermissionFlags::None)};
        peerman().InitializeNode(*node, TEST_LOCAL_SERVICES);
        peerman().SetupAddressRelay(PeerOf(node));
        PeerOf(node).m_prefers_addrv2 = addrv2;
        const uint64_t sent{BytesSent()};
        peerman().SendQueuedAddresses(*node, PeerOf(node), T0);
        // The timer is drawn for the legacy peer too, so an announcement it cannot decode is put
        // off rather than tried again on the next pass.
        EXPECT_GT(PeerOf(node).m_next_self_announce_time, T0) << addrv2;
        if (!addrv2) {
            EXPECT_EQ(BytesSent(), sent) << "an onion address has no legacy form";
            continue;
        }
        const PeerMessage message{ReadPeerMessage(*m_peer_socks.back())};
        EXPECT_EQ(message.type, "addrv2");
        const std::vector<CAddress> got{DecodeAddresses(message)};
        ASSERT_EQ(got.size(), 1u);
        // Compares address and port; services and time are not part of this check.
        EXPECT_EQ(CService{got[0]}, CService{our_onion});
    }
}

TEST_F(PeerManagerAddrRelay, AddrFetchConnectionEndsAfterMoreThanOneAddress)
{
    // One address may be no more than the peer announcing itself, which goes out alone as tested
    // above, so the connection stays open. Two addresses end it.
    for (const size_t count : {1, 2}) {
        CNode* node{Sender(CT::ADDR_FETCH, FormatToString("1.2.3.%d", count))};
        Receive(node, FreshAddrs(count, static_cast<uint32_t>(count * 10)));
        EXPECT_EQ(bool{node->m_disconnect_requested}, count > 1) << count;
        EXPECT_EQ(m_log.Count(FormatToString("addrfetch connection completed, disconnecting peer=%d", node->GetId())), count > 1 ? 1u : 0u);
    }
}

} // namespace
