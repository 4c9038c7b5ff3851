/*
 * Asks for the default gateway inside throwaway network namespaces and compares the answer with
 * the routes in place there. Each test skips itself when namespaces are unavailable, builds a
 * TestNetns and runs its queries through RunInNetns on the node or the gateway side. In the first
 * test the routes are added and deleted step by step, so an expectation depends on the commands
 * before it.
 */
#include <common/gateway.h>

#include <test/util/netns.h>

#include <gtest/gtest.h>

#include <net/if.h>

#include <string>

namespace {

TEST(DefaultGateway, FollowsTheNamespaceDefaultRoutePerFamily)
{
    if (const auto why{NetnsUnavailable()}) GTEST_SKIP() << *why;
    TestNetns netns;
    RunInNetns(netns.node(), [&] {
        const auto ipv4{QueryDefaultGateway(NET_IPV4)};
        ASSERT_TRUE(ipv4.has_value());
        EXPECT_EQ(ipv4->ToStringAddr(), "10.201.0.1");
        EXPECT_FALSE(QueryDefaultGateway(NET_IPV6).has_value());
        EXPECT_FALSE(QueryDefaultGateway(NET_ONION).has_value());
        EXPECT_FALSE(QueryDefaultGateway(NET_I2P).has_value());

        // A link-local gateway has meaning on one interface alone, so the route names its device
        // and the answer must carry that interface's index as scope.
        TestNetns::Ip({"-6", "route", "add", "default", "via", "fe80::1", "dev", TestNetns::NODE_IF});
        const auto ipv6{QueryDefaultGateway(NET_IPV6)};
        ASSERT_TRUE(ipv6.has_value());
        const unsigned int index{::if_nametoindex(TestNetns::NODE_IF)};
        ASSERT_NE(index, 0u);
        EXPECT_EQ(ipv6->m_scope_id, index);
        EXPECT_EQ(ipv6->ToStringAddr(), "fe80::1%" + std::to_string(index));

        // Of two default routes the one with the lower metric is used.
        TestNetns::Ip({"route", "add", "default", "via", "10.201.0.7", "metric", "100"});
        EXPECT_EQ(QueryDefaultGateway(NET_IPV4)->ToStringAddr(), "10.201.0.1");
        TestNetns::Ip({"route", "del", "default", "via", "10.201.0.1"});
        EXPECT_EQ(QueryDefaultGateway(NET_IPV4)->ToStringAddr(), "10.201.0.7");
        TestNetns::Ip({"route", "del", "default", "via", "10.201.0.7"});
        EXPECT_FALSE(QueryDefaultGateway(NET_IPV4).has_value());
    });
}

TEST(DefaultGateway, NoneWithoutADefaultRoute)
{
    if (const auto why{NetnsUnavailable()}) GTEST_SKIP() << *why;
    TestNetns netns;
    RunInNetns(netns.gateway(), [&] {
        EXPECT_FALSE(QueryDefaultGateway(NET_IPV4).has_value());
        EXPECT_FALSE(QueryDefaultGateway(NET_IPV6).has_value());
    });
}

} // namespace
