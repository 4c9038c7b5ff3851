/*
 * Tests how peers are ranked, filtered and chosen for eviction. The first half compares pairs of
 * candidates made by changing a common base, which checks the key order of the orderings, then the
 * predicates, then that sorting gives the same result from several shuffles. The second half
 * builds whole populations of mostly inbound candidates and checks who is evicted or left over.
 * Most populations are shuffled before the selection, so an answer that leaned on input order
 * would show up. The random source is deterministic, so a failure repeats.
 */
#include <node/eviction.h>

#include <random.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

using Ordering = bool (*)(const NodeEvictionCandidate&, const NodeEvictionCandidate&);

enum class First { A, B, NEITHER };

// One comparison. Beyond the key under test, a and b often differ in lower keys set to favour the
// loser, so an ordering that skips a key or takes keys in the wrong order gives the opposite
// answer.
struct PairCase {
    std::string what;
    NodeEvictionCandidate a;
    NodeEvictionCandidate b;
    First first;
};

/** Checks both directions, so an ordering that puts both first (or neither, wrongly) fails. */
void CheckPairs(const std::function<bool(const NodeEvictionCandidate&, const NodeEvictionCandidate&)>& order, const std::vector<PairCase>& cases)
{
    for (const PairCase& c : cases) {
        EXPECT_EQ(order(c.a, c.b), c.first == First::A) << c.what;
        EXPECT_EQ(order(c.b, c.a), c.first == First::B) << c.what;
    }
}

/** A candidate with every field the orderings read set away from its default. */
NodeEvictionCandidate Base()
{
    return NodeEvictionCandidate{
        .m_connected_time = 1000s,
        .m_min_ping_time = 50ms,
        .m_last_block_time = 500s,
        .m_last_tx_time = 600s,
        .m_has_wanted_services = true,
        .m_relay_txs = true,
        .m_bloom_filter = false,
        .m_keyed_net_group = 42,
        .m_is_local = false,
        .m_network = NET_IPV4,
    };
}

// Builds a fresh Base and lets the callback change only the fields a case is about, so the other
// fields stay equal and cannot decide the comparison.
NodeEvictionCandidate With(const std::function<void(NodeEvictionCandidate&)>& change)
{
    NodeEvictionCandidate c{Base()};
    change(c);
    return c;
}

} // namespace

TEST(EvictionOrdering, MinPingDescendingPutsTheSlowerPeerFirst)
{
    CheckPairs(OrderByMinPingDescending, {
        {"greater ping first", With([](auto& c) { c.m_min_ping_time = 90ms; }), Base(), First::A},
        {"equal pings tie, whatever else differs", With([](auto& c) { c.m_connected_time = 1s; c.m_keyed_net_group = 1; }), Base(), First::NEITHER},
    });
}

TEST(EvictionOrdering, ConnectTimeDescendingPutsTheLaterConnectionFirst)
{
    CheckPairs(OrderByConnectTimeDescending, {
        {"later connection first", With([](auto& c) { c.m_connected_time = 2000s; }), Base(), First::A},
        {"equal times tie", With([](auto& c) { c.m_min_ping_time = 1ms; }), Base(), First::NEITHER},
    });
}

TEST(EvictionOrdering, KeyedNetGroupAscendingAsUnsigned)
{
    // A value with only bit 63 set is the smallest one when read as signed, so a signed comparison
    // would put it ahead of 42; unsigned, it is the larger and sorts after.
    CheckPairs(OrderByKeyedNetGroup, {
        {"smaller group first", With([](auto& c) { c.m_keyed_net_group = 41; }), Base(), First::A},
        {"top bit set sorts last", With([](auto& c) { c.m_keyed_net_group = uint64_t{1} << 63; }), Base(), First::B},
        {"equal groups tie", With([](auto& c) { c.m_connected_time = 1s; }), Base(), First::NEITHER},
    });
}

TEST(EvictionOrdering, BlockRelayTimeTieOrder)
{
    // Keys in order: relaying transactions, then earlier last block, then lacking wanted services,
    // then later connection. The cases work down this list with lower keys set against the
    // expected winner: in the second, 400s beats 500s although that candidate has wanted services
    // and connected at 1s, both of which would sort it later.
    CheckPairs(OrderByBlockRelayTime, {
        {"relayer first, even with a later block", With([](auto& c) { c.m_last_block_time = 9999s; }),
         With([](auto& c) { c.m_relay_txs = false; }), First::A},
        {"then earlier last block", With([](auto& c) { c.m_last_block_time = 400s; c.m_has_wanted_services = true; c.m_connected_time = 1s; }),
         With([](auto& c) { c.m_has_wanted_services = false; }), First::A},
        {"then the one without wanted services", With([](auto& c) { c.m_has_wanted_services = false; c.m_connected_time = 1s; }), Base(), First::A},
        {"then later connection", With([](auto& c) { c.m_connected_time = 2000s; }), Base(), First::A},
        {"transaction fields play no part", With([](auto& c) { c.m_last_tx_time = 1s; c.m_bloom_filter = true; c.m_min_ping_time = 1ms; }),
         Base(), First::NEITHER},
    });
}

TEST(EvictionOrdering, LastTxTimeTieOrder)
{
    // Keys in order: earlier last transaction, then not relaying, then having a bloom filter, then
    // later connection. In the second case the non-relayer goes first although its rival has the
    // bloom filter and connected later (1000s against 1s).
    CheckPairs(OrderByLastTxTime, {
        {"earlier last transaction first, even for a relayer", With([](auto& c) { c.m_last_tx_time = 100s; }),
         With([](auto& c) { c.m_relay_txs = false; c.m_bloom_filter = true; }), First::A},
        {"then the non-relayer", With([](auto& c) { c.m_relay_txs = false; c.m_connected_time = 1s; }),
         With([](auto& c) { c.m_bloom_filter = true; }), First::A},
        {"then the one with a bloom filter", With([](auto& c) { c.m_bloom_filter = true; c.m_connected_time = 1s; }), Base(), First::A},
        {"then later connection", With([](auto& c) { c.m_connected_time = 2000s; }), Base(), First::A},
        {"block fields play no part", With([](auto& c) { c.m_last_block_time = 1s; c.m_has_wanted_services = false; }), Base(), First::NEITHER},
    });
}

TEST(EvictionPredicate, BlockRelayOnlyWithWantedServices)
{
    const struct {
        bool relay_txs;
        bool wanted_services;
        bool expected;
    } cases[]{{false, true, true}, {false, false, false}, {true, true, false}, {true, false, false}};
    for (const auto& c : cases) {
        const NodeEvictionCandidate candidate{With([&](auto& n) { n.m_relay_txs = c.relay_txs; n.m_has_wanted_services = c.wanted_services; })};
        EXPECT_EQ(IsBlockRelayOnlyWithWantedServices(candidate), c.expected) << c.relay_txs << c.wanted_services;
        EXPECT_TRUE(AnyCandidate(candidate));
    }
}

TEST(EvictionPredicate, NetworkGroupMembership)
{
    const NodeEvictionCandidate local_ipv4{With([](auto& c) { c.m_is_local = true; c.m_network = NET_IPV4; })};
    const NodeEvictionCandidate onion{With([](auto& c) { c.m_network = NET_ONION; })};
    const NodeEvictionCandidate i2p{With([](auto& c) { c.m_network = NET_I2P; })};

    // The local group asks only for locality; the group's network is not compared.
    EXPECT_TRUE(IsInNetworkGroup(local_ipv4, /*is_local=*/true, NET_MAX));
    EXPECT_FALSE(IsInNetworkGroup(onion, /*is_local=*/true, NET_ONION));
    // Any other group asks only for the network; a local peer of it belongs too.
    EXPECT_TRUE(IsInNetworkGroup(onion, /*is_local=*/false, NET_ONION));
    EXPECT_FALSE(IsInNetworkGroup(i2p, /*is_local=*/false, NET_ONION));
    EXPECT_TRUE(IsInNetworkGroup(local_ipv4, /*is_local=*/false, NET_IPV4));
    EXPECT_FALSE(IsInNetworkGroup(local_ipv4, /*is_local=*/false, NET_ONION));
}

// Small value ranges make many ties on the leading keys, so the tie-breaks decide most pairs.
TEST(EvictionOrdering, EachOrderingSortsShuffledCandidatesTheSameWay)
{
    FastRandomContext rng{/*deterministic=*/true};
    std::vector<NodeEvictionCandidate> candidates;
    for (int i = 0; i < 64; ++i) {
        candidates.push_back(NodeEvictionCandidate{
            .m_connected_time = std::chrono::seconds{1000 + i},
            .m_min_ping_time = std::chrono::microseconds{rng.Below(4) * 1000},
            .m_last_block_time = std::chrono::seconds{rng.Below(3)},
            .m_last_tx_time = std::chrono::seconds{rng.Below(3)},
            .m_has_wanted_services = rng.Below(2) == 1,
            .m_relay_txs = rng.Below(2) == 1,
            .m_bloom_filter = rng.Below(2) == 1,
            .m_keyed_net_group = rng.Below(uint64_t{8}),
            .m_is_local = rng.Below(2) == 1,
            .m_network = rng.Below(2) == 1 ? NET_ONION : NET_IPV4,
        });
    }
    // Connection times are distinct, so the orderings that end on them leave no ties at all.
    const struct {
        std::string name;
        // A plain function pointer, so the two comparators that carry state are wrapped in
        // captureless lambdas, which the unary plus converts to one.
        Ordering order;
        bool total;
    } orderings[]{
        {"min ping", OrderByMinPingDescending, false}, {"connect time", OrderByConnectTimeDescending, true},
        {"net group", OrderByKeyedNetGroup, false}, {"block relay", OrderByBlockRelayTime, true}, {"last tx", OrderByLastTxTime, true},
        {"last block", OrderByLastBlockTime, true},
        {"onion then time", +[](const NodeEvictionCandidate& a, const NodeEvictionCandidate& b) { return OrderByNetworkThenConnectTime{false, NET_ONION}(a, b); }, true},
        {"local then time", +[](const NodeEvictionCandidate& a, const NodeEvictionCandidate& b) { return OrderByNetworkThenConnectTime{true, NET_MAX}(a, b); }, true},
    };
    for (const auto& [name, order, total] : orderings) {
        SCOPED_TRACE(name);
        for (const auto& a : candidates) {
            // Also compares each candidate with itself, so an ordering that puts an element before
            // itself fails. This runs before the sorts because std::sort has undefined behaviour
            // without a strict weak ordering.
            for (const auto& b : candidates) ASSERT_FALSE(order(a, b) && order(b, a));
        }
        // The result of one shuffle serves as reference for eight more. std::sort is not stable,
        // so candidates the ordering treats as equal may land in a different order each time.
        std::vector<NodeEvictionCandidate> first{candidates};
        std::shuffle(first.begin(), first.end(), rng);
        std::sort(first.begin(), first.end(), order);
        for (int round = 0; round < 8; ++round) {
            std::vector<NodeEvictionCandidate> again{candidates};
            std::shuffle(again.begin(), again.end(), rng);
            std::sort(again.begin(), again.end(), order);
            // The same order up to candidates the ordering treats as equal.
            for (size_t i = 0; i < first.size(); ++i) {
                ASSERT_FALSE(order(first[i], again[i]) || order(again[i], first[i])) << "position " << i;
                if (total) {
                    ASSERT_EQ(first[i].m_connected_time, again[i].m_connected_time) << "position " << i;
                }
            }
        }
    }
}

TEST(EvictionOrdering, LastBlockTimeAndNetworkThenConnectTimeTieOrders)
{
    // Last block time leads here, unlike in the block-relay ordering, where relaying comes first;
    // changing m_relay_txs alone must leave a tie.
    CheckPairs(OrderByLastBlockTime, {
        {"earlier last block first, even with wanted services", With([](auto& c) { c.m_last_block_time = 400s; }),
         With([](auto& c) { c.m_has_wanted_services = false; }), First::A},
        {"then the one without wanted services", With([](auto& c) { c.m_has_wanted_services = false; c.m_connected_time = 1s; }), Base(), First::A},
        {"then later connection", With([](auto& c) { c.m_connected_time = 2000s; }), Base(), First::A},
        {"relaying plays no part", With([](auto& c) { c.m_relay_txs = false; }), Base(), First::NEITHER},
    });
    // The flag picks what is asked: false compares the network with NET_ONION, true asks only for
    // locality. Members of the group sort last, so an onion peer connected at 2000s comes after an
    // outsider connected at 1s.
    const OrderByNetworkThenConnectTime onion{false, NET_ONION};
    CheckPairs(onion, {
        {"off the network first, even when older", With([](auto& c) { c.m_connected_time = 1s; }),
         With([](auto& c) { c.m_network = NET_ONION; c.m_connected_time = 2000s; }), First::A},
        {"locality is not asked", With([](auto& c) { c.m_is_local = true; }), Base(), First::NEITHER},
        {"then later connection", With([](auto& c) { c.m_connected_time = 2000s; }), Base(), First::A},
    });
    const OrderByNetworkThenConnectTime local{true, NET_MAX};
    CheckPairs(local, {
        {"non-local first, even when older", With([](auto& c) { c.m_connected_time = 1s; }),
         With([](auto& c) { c.m_is_local = true; c.m_connected_time = 2000s; }), First::A},
        {"the network is not asked", With([](auto& c) { c.m_network = NET_ONION; }), Base(), First::NEITHER},
    });
}

namespace {

// An inbound candidate with no merit on the measures: ping 100ms, block and transaction times
// zero. Its net group is 10'000 + id, so id 3 gets 10'003, which keeps groups apart until a test
// sets them equal.
NodeEvictionCandidate Inbound(NodeId id, int64_t connected)
{
    return NodeEvictionCandidate{
        .id = id,
        .m_connected_time = std::chrono::seconds{connected},
        .m_min_ping_time = 100ms,
        .m_last_block_time = 0s,
        .m_last_tx_time = 0s,
        .m_has_wanted_services = false,
        .m_relay_txs = true,
        .m_bloom_filter = false,
        .m_keyed_net_group = static_cast<uint64_t>(10'000 + id),
        .m_prefer_evict = false,
        .m_is_local = false,
        .m_network = NET_IPV4,
        .m_noban = false,
        .m_conn_type = ConnectionType::INBOUND,
    };
}

/**
 * n ordinary candidates (ids 1..n, a higher id connected later) and, newer than all of them, 28
 * that the five measures protect: 4 by net group (ids 101-104), 8 by ping (201-208), 4 by
 * transaction time (301-304), 8 block-relay-style (401-408), 4 by block time (501-504). The
 * newest ordinary candidate is second best on every measure, so a step protecting one too many
 * protects it, and one protecting one too few leaves a newer candidate to be evicted. Also three
 * that must never be chosen although they are the newest of all.
 */
std::vector<NodeEvictionCandidate> Scenario(int n)
{
    // n must be from 1 to 100: all.back() needs an element, and ordinary ids above 100 would
    // repeat the special ones.
    std::vector<NodeEvictionCandidate> all;
    for (int id{1}; id <= n; ++id) all.push_back(Inbound(id, 1000 + id));
    // This reference may dangle once add() pushes another element, so the newest candidate is
    // completed before the first add().
    NodeEvictionCandidate& newest{all.back()};
    // Just below the 1'000'000 to 1'000'003 given to ids 101-104 and above the 10'000 + id of the
    // rest, which makes it fifth by net group.
    newest.m_keyed_net_group = 999'999;
    newest.m_min_ping_time = 50ms;
    newest.m_last_tx_time = 5000s;
    newest.m_last_block_time = 5000s;

    // Counts up on every add(), so the 28 special candidates connect at 5001 to 5028, later than
    // the ordinary ones at 1000 + id.
    int64_t time{5000};
    auto add = [&](NodeId id, const std::function<void(NodeEvictionCandidate&)>& change) {
        NodeEvictionCandidate c{Inbound(id, ++time)};
        change(c);
        all.push_back(c);
    };
    for (NodeId i{0}; i < 4; ++i) add(101 + i, [&](auto& c) { c.m_keyed_net_group = 1'000'000 + i; });
    for (NodeId i{0}; i < 8; ++i) add(201 + i, [](auto& c) { c.m_min_ping_time = 1ms; });
    for (NodeId i{0}; i < 4; ++i) add(301 + i, [](auto& c) { c.m_last_tx_time = 10'000s; });
    for (NodeId i{0}; i < 8; ++i) add(401 + i, [](auto& c) { c.m_relay_txs = false; c.m_has_wanted_services = true; });
    for (NodeId i{0}; i < 4; ++i) add(501 + i, [](auto& c) { c.m_last_block_time = 10'000s; });
    // Moves the last three to 9001-9003, so one that wrongly stayed in the running would be the
    // newest there.
    time = 9000;
    add(601, [](auto& c) { c.m_noban = true; });
    add(602, [](auto& c) { c.m_conn_type = ConnectionType::OUTBOUND_FULL_RELAY; });
    add(603, [](auto& c) { c.m_conn_type = ConnectionType::BLOCK_RELAY; });
    return all;
}

// Takes the candidates by value, so a caller can shuffle the same list round after round; the
// generator comes by reference and moves on, so successive calls get a new shuffle.
std::optional<NodeId> Evict(std::vector<NodeEvictionCandidate> candidates, FastRandomContext& rng)
{
    std::shuffle(candidates.begin(), candidates.end(), rng);
    return SelectNodeToEvict(std::move(candidates));
}

} // namespace

TEST(SelectNodeToEvict, EachMeasureProtectsItsCountAndTheNewestUnprotectedGoes)
{
    FastRandomContext rng{/*deterministic=*/true};
    // Of 35 candidates three are ineligible and 28 protected, leaving ids 1 to 4. Half of those, 1
    // and 2, stay for their uptime, and 4 is newer than 3.
    for (int round{0}; round < 20; ++round) {
        // Four ordinary ones: the ratio step keeps the two longest-connected.
        EXPECT_EQ(Evict(Scenario(4), rng), NodeId{4});
    }
}

TEST(SelectNodeToEvict, NobanOutboundAndTooFewCandidates)
{
    FastRandomContext rng{/*deterministic=*/true};
    std::vector<NodeEvictionCandidate> others;
    // Odd ids become noban, ids divisible by 4 feelers and the other even ids manual: 20, 10 and
    // 10. They connect at 9000 and later, so one that slipped through would be newer than ids 1 to
    // 4 below.
    for (NodeId id{0}; id < 40; ++id) {
        NodeEvictionCandidate c{Inbound(100 + id, 9000 + id)};
        if (id % 2) {
            c.m_noban = true;
        } else {
            c.m_conn_type = id % 4 ? ConnectionType::MANUAL : ConnectionType::FEELER;
        }
        others.push_back(c);
    }
    EXPECT_EQ(Evict(others, rng), std::nullopt);
    // Four inbound left after the first two steps: the net-group step protects them all.
    std::vector<NodeEvictionCandidate> four{others};
    for (NodeId id{1}; id <= 4; ++id) four.push_back(Inbound(id, id));
    EXPECT_EQ(Evict(four, rng), std::nullopt);
    EXPECT_EQ(SelectNodeToEvict({}), std::nullopt);
}

TEST(SelectNodeToEvict, APreferEvictSurvivorGoesFirst)
{
    FastRandomContext rng{/*deterministic=*/true};
    std::vector<NodeEvictionCandidate> candidates{Scenario(4)};
    candidates[2].m_prefer_evict = true; // id 3, older than id 4 but not protected by uptime
    EXPECT_EQ(Evict(candidates, rng), NodeId{3});
    // Protected by uptime, a prefer-evict peer stays.
    candidates[2].m_prefer_evict = false;
    candidates[0].m_prefer_evict = true;
    EXPECT_EQ(Evict(candidates, rng), NodeId{4});
}

TEST(SelectNodeToEvict, TheLargestNetGroupLosesItsNewestAndTiesGoToTheLaterGroup)
{
    FastRandomContext rng{/*deterministic=*/true};
    const struct {
        std::string what;
        std::array<uint64_t, 4> groups; // of ids 5, 6, 7, 8; ids 1-4 are protected by uptime
        NodeId evicted;
    } cases[]{
        {"largest group", {10, 30, 10, 20}, 7},
        {"tie: the group whose newest member is newer", {10, 20, 10, 20}, 8},
        {"all apart: the newest", {10, 20, 30, 40}, 8},
        {"one group", {10, 10, 10, 10}, 8},
    };
    for (const auto& c : cases) {
        // Eight ordinary candidates: uptime keeps ids 1 to 4, so the groups of 5 to 8 decide. With
        // groups 10, 30, 10, 20 the largest is 10, holding 5 and 7, and 7 goes although 8 is newer
        // overall.
        std::vector<NodeEvictionCandidate> candidates{Scenario(8)};
        for (size_t i{0}; i < 4; ++i) {
            // The values 10 to 40 lie below every other group in the scenario, so the net-group
            // step does not protect these four; for id 8 this also replaces 999'999.
            candidates[4 + i].m_keyed_net_group = c.groups[i];
            // Out of the way of the measures: only the uptime and group decide here.
            candidates[4 + i].m_min_ping_time = 100ms;
            candidates[4 + i].m_last_tx_time = 0s;
            candidates[4 + i].m_last_block_time = 0s;
        }
        for (int round{0}; round < 5; ++round) EXPECT_EQ(Evict(candidates, rng), c.evicted) << c.what;
    }
}

namespace {
// Sorts the ids so that two lists compare as sets, whatever order the candidates were left in.
std::vector<NodeId> Ids(const std::vector<NodeEvictionCandidate>& candidates)
{
    std::vector<NodeId> ids;
    for (const auto& c : candidates) ids.push_back(c.id);
    std::sort(ids.begin(), ids.end());
    return ids;
}
} // namespace

TEST(ProtectEvictionCandidatesByRatio, OnionPeersTakeTheirQuarterThenUptimeTheRest)
{
    FastRandomContext rng{/*deterministic=*/true};
    std::vector<NodeEvictionCandidate> candidates;
    for (NodeId id{0}; id < 40; ++id) {
        // The random part is a multiple of 40 and so is 1000, so the time modulo 40 equals the id.
        // Connection times are therefore distinct and the expected set is unambiguous; for id 7
        // and a draw of 2 the time is 1087.
        NodeEvictionCandidate c{Inbound(id, 1000 + static_cast<int64_t>(rng.Below(1'000'000)) * 40 + id)};
        if (id < 12) c.m_network = NET_ONION;
        candidates.push_back(c);
    }
    // Expected: the 10 longest-connected onion peers, then the 10 longest-connected of the others.
    std::vector<NodeEvictionCandidate> rest{candidates};
    auto older = [](const NodeEvictionCandidate& a, const NodeEvictionCandidate& b) { return a.m_connected_time < b.m_connected_time; };
    // Works only while the list is unshuffled, when the first 12 are the onion peers, ids 0 to 11.
    std::vector<NodeEvictionCandidate> onion(rest.begin(), rest.begin() + 12);
    std::sort(onion.begin(), onion.end(), older);
    // Half of 40 is protected, and half of that, 10, is set aside for onion peers. The two onion
    // peers left over stay in rest and compete on uptime with the other 28.
    std::erase_if(rest, [&](const auto& c) { return std::any_of(onion.begin(), onion.begin() + 10, [&](const auto& o) { return o.id == c.id; }); });
    std::sort(rest.begin(), rest.end(), older);
    rest.erase(rest.begin(), rest.begin() + 10);

    std::shuffle(candidates.begin(), candidates.end(), rng);
    ProtectEvictionCandidatesByRatio(candidates);
    EXPECT_EQ(candidates.size(), 20U);
    EXPECT_EQ(Ids(candidates), Ids(rest));
    // The remainder is left newest first.
    EXPECT_TRUE(std::is_sorted(candidates.begin(), candidates.end(), OrderByConnectTimeDescending));

    // Half of three rounds down to one, so only the longest-connected, id 1 at 10s, is removed as
    // protected.
    std::vector<NodeEvictionCandidate> three{Inbound(1, 10), Inbound(2, 30), Inbound(3, 20)};
    ProtectEvictionCandidatesByRatio(three);
    EXPECT_EQ(Ids(three), (std::vector<NodeId>{2, 3}));
}

TEST(ProtectEvictionCandidatesByRatio, EqualCountsGoInTheOrderCjdnsI2PLocalhostOnion)
{
    // Eight candidates: a quarter (2) by network, one each in table order, so only CJDNS and I2P.
    std::vector<NodeEvictionCandidate> candidates;
    // Ids 1 to 4 connect at 1 to 4 seconds, before the special ones at 105 to 108, so a special
    // candidate can be protected here only by its network or locality, not by uptime.
    for (NodeId id{1}; id <= 4; ++id) candidates.push_back(Inbound(id, id));
    const std::pair<NodeId, std::function<void(NodeEvictionCandidate&)>> special[]{
        {5, [](auto& c) { c.m_network = NET_ONION; }},
        {6, [](auto& c) { c.m_is_local = true; }},
        {7, [](auto& c) { c.m_network = NET_I2P; }},
        {8, [](auto& c) { c.m_network = NET_CJDNS; }},
    };
    for (const auto& [id, change] : special) {
        NodeEvictionCandidate c{Inbound(id, 100 + id)};
        change(c);
        candidates.push_back(c);
    }
    ProtectEvictionCandidatesByRatio(candidates);
    // Protected: CJDNS 8, I2P 7, then by uptime 1 and 2.
    EXPECT_EQ(Ids(candidates), (std::vector<NodeId>{3, 4, 5, 6}));
}
