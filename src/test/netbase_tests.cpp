#include <netbase.h>

#include <netaddress.h>
#include <util/reachable_networks.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LookupHost, ReadsNumericAddressesOnly)
{
    const struct {
        std::string text;
        std::string addr; // empty: no result
    } cases[]{
        {"127.0.0.1", "127.0.0.1"},
        {"::1", "::1"},
        {"[::1]", "::1"},
        {"::ffff:10.1.2.3", "10.1.2.3"},
        {"localhost", ""},
        {std::string{"1.2.3.4\0x", 9}, ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        const auto addr{LookupHost(c.text, false)};
        EXPECT_EQ(addr ? addr->ToStringAddr() : "", c.addr) << c.text;
    }
    EXPECT_EQ(LookupNumeric("::1", 8332).ToStringAddrPort(), "[::1]:8332");
    EXPECT_EQ(LookupNumeric("127.5.5.5", 1).ToStringAddrPort(), "127.5.5.5:1");
    EXPECT_FALSE(LookupNumeric("foo", 1).IsValid());
    EXPECT_TRUE(LookupHost("0.0.0.0", false)->IsBindAny());
    EXPECT_TRUE(LookupHost("::", false)->IsBindAny());
    EXPECT_FALSE(LookupHost("127.0.0.1", false)->IsBindAny());
}

TEST(LookupSubNet, PrefixAndNetmaskFormsAgree)
{
    const struct {
        std::string text;
        std::string subnet; // empty: not valid
    } cases[]{
        {"1.2.3.0/24", "1.2.3.0/24"},
        {"1.2.3.0/255.255.255.0", "1.2.3.0/24"},
        {"1.2.3.4/24", "1.2.3.0/24"},
        {"10.0.0.0/8", "10.0.0.0/8"},
        {"127.0.0.1", "127.0.0.1/32"},
        {"::1", "::1/128"},
        {"0.0.0.0/0", "0.0.0.0/0"},
        {"::/0", "::/0"},
        {"fe80::/10", "fe80::/10"},
        {"1.2.3.4/33", ""},
        {"::1/129", ""},
        {"1.2.3.4/255.0.255.0", ""},
        {"1.2.3.4/ffff::", ""},
        {"1.2.3.4/", ""},
        {"1.2.3.4/-1", ""},
        {"foo", ""},
    };
    for (const auto& c : cases) {
        const CSubNet subnet{LookupSubNet(c.text)};
        EXPECT_EQ(subnet.IsValid() ? subnet.ToString() : "", c.subnet) << c.text;
    }
    const CSubNet net{LookupSubNet("1.2.3.0/24")};
    EXPECT_TRUE(net.Match(*LookupHost("1.2.3.250", false)));
    EXPECT_FALSE(net.Match(*LookupHost("1.2.4.1", false)));
    EXPECT_FALSE(net.Match(*LookupHost("::ffff:1.2.4.1", false)));
    EXPECT_FALSE(LookupSubNet("::/0").Match(CNetAddr{})); // the invalid placeholder matches nothing
    EXPECT_FALSE(LookupSubNet("0.0.0.0/0").Match(*LookupHost("::2", false)));
}

TEST(FlipIPv6ToCJDNSIfReachable, FollowsTheReachableSet)
{
    const CService fc{LookupNumeric("fc00::1", 9)};
    const CService other{LookupNumeric("fd00::1", 9)};
    EXPECT_EQ(FlipIPv6ToCJDNSIfReachable(fc).m_net, NET_CJDNS);
    EXPECT_EQ(FlipIPv6ToCJDNSIfReachable(other).m_net, NET_IPV6);
    g_reachable_networks.Remove(NET_CJDNS);
    EXPECT_EQ(FlipIPv6ToCJDNSIfReachable(fc).m_net, NET_IPV6);
    g_reachable_networks.Add(NET_CJDNS);
    EXPECT_EQ(FlipIPv6ToCJDNSIfReachable(fc).ToStringAddrPort(), "[fc00::1]:9");
}

} // namespace
