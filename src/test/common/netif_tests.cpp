/*
 * Checks GetLocalAddresses and QueryDefaultGateway against the kernel's real state inside a
 * throwaway network namespace. Each test first skips if namespaces can't be had, then builds a
 * TestNetns and passes a lambda to RunInNetns, so the queries see that namespace's links and
 * routes rather than the host's. The tests change links and routes step by step and query again,
 * so the order of the Ip calls matters. An ASSERT_ inside a lambda leaves just the lambda.
 */
#include <common/netif.h>

#include <test/util/netns.h>

#include <gtest/gtest.h>

#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

TEST(LocalAddresses, ListsUpInterfacesWithIPv6ScopeButNotLoopbackOrDownOnes)
{
    if (const auto why{NetnsUnavailable()}) GTEST_SKIP() << *why;
    TestNetns netns;
    RunInNetns(netns.node(), [&] {
        // A second pair left down, with an address of its own.
        TestNetns::Ip({"link", "add", "zn1", "type", "veth", "peer", "name", "zn2"});
        TestNetns::Ip({"addr", "add", "10.203.0.2/24", "dev", "zn1"});
        const unsigned int index{::if_nametoindex(TestNetns::NODE_IF)};
        ASSERT_NE(index, 0u);

        // The kernel gives the veth its link-local address once the link is up on both ends.
        std::vector<CNetAddr> addresses;
        const auto has_link_local{[&] {
            return std::any_of(addresses.begin(), addresses.end(), [](const CNetAddr& a) { return a.IsIPv6() && a.IsRFC4862(); });
        }};
        // The link-local address can appear some time after the link comes up, so the query
        // repeats until it is there or ten seconds have passed.
        const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{10}};
        do {
            addresses = GetLocalAddresses();
        } while (!has_link_local() && std::chrono::steady_clock::now() < deadline);
        ASSERT_TRUE(has_link_local());

        std::vector<std::string> texts;
        for (const auto& a : addresses) texts.push_back(a.ToStringAddr());
        // Two entries: the veth's IPv4 address and its link-local one. A third would mean that
        // loopback or zn1 got through. The indexing below relies on this check.
        ASSERT_EQ(addresses.size(), 2u) << ::testing::PrintToString(texts);
        EXPECT_EQ(texts[0], "10.201.0.2");
        EXPECT_TRUE(addresses[1].IsRFC4862());
        EXPECT_EQ(addresses[1].m_scope_id, index);
        EXPECT_TRUE(texts[1].ends_with("%" + std::to_string(index))) << texts[1];
    });
}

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

        // A link-local gateway is ambiguous without its interface, which is why the result must
        // carry the interface index as scope, giving "fe80::1%7" for index 7.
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
        // Removing the preferred route leaves the one with metric 100, and removing that too
        // leaves no gateway.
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
