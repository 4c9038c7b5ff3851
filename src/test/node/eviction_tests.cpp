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

struct PairCase {
    std::string what;
    NodeEvictionCandidate a;
    NodeEvictionCandidate b;
    First first;
};

/** Checks both directions, so an ordering that puts both first (or neither, wrongly) fails. */
void CheckPairs(Ordering order, const std::vector<PairCase>& cases)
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
    CheckPairs(OrderByKeyedNetGroup, {
        {"smaller group first", With([](auto& c) { c.m_keyed_net_group = 41; }), Base(), First::A},
        {"top bit set sorts last", With([](auto& c) { c.m_keyed_net_group = uint64_t{1} << 63; }), Base(), First::B},
        {"equal groups tie", With([](auto& c) { c.m_connected_time = 1s; }), Base(), First::NEITHER},
    });
}

TEST(EvictionOrdering, BlockRelayTimeTieOrder)
{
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
            .m_is_local = false,
            .m_network = NET_IPV4,
        });
    }
    // Connection times are distinct, so the orderings that end on them leave no ties at all.
    const struct {
        std::string name;
        Ordering order;
        bool total;
    } orderings[]{
        {"min ping", OrderByMinPingDescending, false}, {"connect time", OrderByConnectTimeDescending, true},
        {"net group", OrderByKeyedNetGroup, false}, {"block relay", OrderByBlockRelayTime, true}, {"last tx", OrderByLastTxTime, true},
    };
    for (const auto& [name, order, total] : orderings) {
        SCOPED_TRACE(name);
        for (const auto& a : candidates) {
            for (const auto& b : candidates) ASSERT_FALSE(order(a, b) && order(b, a));
        }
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
