#include <util/reachable_networks.h>

#include <gtest/gtest.h>

#include <unordered_set>
#include <vector>

namespace {

std::vector<bool> Members(const ReachableNetworks& set)
{
    std::vector<bool> members;
    for (int net{0}; net < NET_MAX; ++net) members.push_back(set.Contains(static_cast<Network>(net)));
    return members;
}

TEST(ReachableNetworks, StartsWithEveryNetworkAndChangesOnlyOnRealChanges)
{
    ReachableNetworks set;
    EXPECT_EQ(Members(set), std::vector<bool>(NET_MAX, true));

    set.Remove(NET_ONION);
    set.Remove(NET_I2P);
    const std::vector<bool> narrowed{Members(set)};
    EXPECT_FALSE(narrowed[NET_ONION]);
    EXPECT_FALSE(narrowed[NET_I2P]);
    EXPECT_TRUE(narrowed[NET_IPV4]);

    set.Add(NET_IPV4);   // already a member
    set.Remove(NET_I2P); // already gone
    EXPECT_EQ(Members(set), narrowed);

    set.Add(NET_ONION);
    EXPECT_TRUE(set.Contains(NET_ONION));
    EXPECT_FALSE(set.Contains(NET_I2P));
}

TEST(ReachableNetworks, AllIsACopyThatLaterChangesLeaveAlone)
{
    ReachableNetworks set;
    set.Remove(NET_ONION);
    const std::unordered_set<Network> copy{set.All()};
    EXPECT_EQ(copy, (std::unordered_set<Network>{NET_UNROUTABLE, NET_IPV4, NET_IPV6, NET_I2P, NET_CJDNS, NET_INTERNAL}));

    set.Remove(NET_IPV4);
    set.Add(NET_ONION);
    EXPECT_TRUE(copy.contains(NET_IPV4));
    EXPECT_FALSE(copy.contains(NET_ONION));
}

} // namespace
