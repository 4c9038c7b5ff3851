// The -proxy and -onion table rules. A proxy once installed cannot be removed from the process-wide
// table, so these cases run in one suite of their own, in an order where each sets every record it
// checks.
#include <init/connman_options.h>
#include <init/network_options.h>

#include <common/args.h>
#include <netbase.h>
#include <node/interface_ui.h>
#include <test/util/message_box_recorder.h>
#include <test/util/microsocks.h>
#include <test/util/node_args.h>
#include <util/reachable_networks.h>
#include <util/sock.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

/** Answers "proxy.test" when lookups are allowed; everything else only as a numeric address. */
class ProxyNameResolver
{
public:
    ProxyNameResolver() : m_saved{g_resolver}
    {
        g_resolver = [](const std::string& name, bool allow_lookup) {
            if (name == "proxy.test" && allow_lookup) return std::vector<CNetAddr>{LookupNumeric("127.0.0.1")};
            return ResolveWithGetAddrInfo(name, /*allow_lookup=*/false);
        };
    }
    ~ProxyNameResolver()
    {
        g_resolver = m_saved;
        g_allow_name_lookup = true;
        for (const Network net : {NET_UNROUTABLE, NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS, NET_INTERNAL}) g_reachable_networks.Add(net);
    }
    ProxyNameResolver(const ProxyNameResolver&) = delete;
    ProxyNameResolver& operator=(const ProxyNameResolver&) = delete;

private:
    ResolverFn m_saved;
};

bool Apply(const std::vector<std::string>& command_line)
{
    ArgsManager args;
    FillNodeArgs(args, command_line);
    const MessageBoxRecorder recorder;
    std::string user_agent;
    const bool ok{init::InitReachableNetworks(args) && init::InitNetworkOptions(args, user_agent)};
    EXPECT_TRUE(recorder.boxes().empty());
    return ok;
}

/** "address:port" and the isolation flag of a record, or "none". */
std::string Show(const std::optional<Proxy>& proxy)
{
    if (!proxy) return "none";
    return proxy->ToString() + (proxy->m_randomize_credentials ? " randomized" : "");
}

TEST(NetworkOptionsProxies, LaterValuesOverwriteRecordByRecord)
{
    const ProxyNameResolver resolver;

    ASSERT_TRUE(Apply({"-proxy=127.0.0.1:9050=onion"}));
    EXPECT_EQ(Show(GetProxy(NET_ONION)), "127.0.0.1:9050 randomized");
    for (const Network net : {NET_IPV4, NET_IPV6, NET_CJDNS}) EXPECT_EQ(Show(GetProxy(net)), "none") << GetNetworkName(net);
    EXPECT_EQ(Show(GetNameProxy()), "none");
    EXPECT_TRUE(g_reachable_networks.Contains(NET_ONION));

    // A name, the default port, and -onion taking the onion record over.
    ASSERT_TRUE(Apply({"-proxy=proxy.test", "-proxy=127.0.0.1:3000=ipv6", "-proxyrandomize=0", "-onion=127.0.0.1:9150"}));
    EXPECT_EQ(Show(GetProxy(NET_IPV4)), "127.0.0.1:9050");
    EXPECT_EQ(Show(GetProxy(NET_IPV6)), "127.0.0.1:3000");
    EXPECT_EQ(Show(GetNameProxy()), "127.0.0.1:3000");
    EXPECT_EQ(Show(GetProxy(NET_CJDNS)), "127.0.0.1:9050");
    EXPECT_EQ(Show(GetProxy(NET_ONION)), "127.0.0.1:9150");

    // An IPv4 proxy is also the name proxy.
    ASSERT_TRUE(Apply({"-proxy=127.0.0.1:4000=ipv4"}));
    EXPECT_EQ(Show(GetProxy(NET_IPV4)), "127.0.0.1:4000 randomized");
    EXPECT_EQ(Show(GetNameProxy()), "127.0.0.1:4000 randomized");
    EXPECT_EQ(Show(GetProxy(NET_IPV6)), "127.0.0.1:3000");
}

TEST(NetworkOptionsProxies, MicrosocksOnLoopbackServesEveryClearnetRecord)
{
    const Microsocks socks;
    if (!socks.ready()) GTEST_SKIP() << MICROSOCKS << " is not available";
    const ProxyNameResolver resolver;
    const std::string endpoint{socks.proxy().ToString()};

    ASSERT_TRUE(Apply({"-proxy=" + endpoint, "-cjdnsreachable"}));
    for (const std::optional<Proxy>& proxy : {GetProxy(NET_IPV4), GetProxy(NET_IPV6), GetNameProxy(), GetProxy(NET_CJDNS), GetProxy(NET_ONION)}) {
        ASSERT_TRUE(proxy);
        EXPECT_EQ(proxy->ToString(), endpoint);
        EXPECT_TRUE(proxy->m_randomize_credentials);
    }
    EXPECT_TRUE(GetProxy(NET_IPV4)->Connect());
}

TEST(NetworkOptionsProxies, I2pSamBecomesTheI2pProxyWithoutIsolation)
{
    const ProxyNameResolver resolver;
    ArgsManager args;
    FillNodeArgs(args, {"-i2psam=127.0.0.1", "-onlynet=i2p", "-listenonion=0"});
    const MessageBoxRecorder recorder;
    ASSERT_TRUE(init::InitReachableNetworks(args));
    ASSERT_TRUE(init::MakeConnmanOptions(args, /*default_port=*/18444));
    EXPECT_TRUE(recorder.boxes().empty());
    EXPECT_EQ(Show(GetProxy(NET_I2P)), "127.0.0.1:7656");
    EXPECT_TRUE(g_reachable_networks.Contains(NET_I2P));
}

} // namespace
