// Onion-only start-up with a real tor (network disabled): the network options leave onion out of
// the reachable set, and the Tor controller that start-up creates puts it back once tor tells it
// its proxy. The proxy table it fills cannot be emptied, so this suite runs in its own process.
#include <init/network_options.h>

#include <chainparams.h>
#include <common/args.h>
#include <netbase.h>
#include <test/util/file_helpers.h>
#include <test/util/node_args.h>
#include <test/util/offline_tor.h>
#include <torcontrol.h>
#include <util/chaintype.h>
#include <util/reachable_networks.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(NetworkOptionsTor, OnionOnlyStartsWithoutOnionUntilTheTorControllerAddsIt)
{
    START_OFFLINE_TOR(tor, OfflineTor::Auth::NONE);
    const TempDir dir;
    globalArgs.ResetAll();
    globalArgs.ForgetCachedPaths();
    globalArgs.ForceSetOption("-datadir", fs::PathToUtf8String(dir.path()));
    SelectChainParams(ChainType::REGTEST);
    fs::create_directories(dir.path() / "regtest");
    g_allow_name_lookup = false;

    ArgsManager args;
    FillNodeArgs(args, {"-regtest", "-onlynet=onion"});
    ASSERT_TRUE(init::InitReachableNetworks(args));
    std::string user_agent;
    // "-listenonion" stays on by default: no proxy is needed yet.
    ASSERT_TRUE(init::InitNetworkOptions(args, user_agent));
    EXPECT_FALSE(g_reachable_networks.Contains(NET_ONION));
    EXPECT_FALSE(g_reachable_networks.Contains(NET_IPV4));
    EXPECT_FALSE(GetProxy(NET_ONION));

    auto controller{std::make_unique<TorController>(tor.address(), LoopbackOnionTarget(18445))};
    const auto deadline{std::chrono::steady_clock::now() + 30s};
    while (!g_reachable_networks.Contains(NET_ONION) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(g_reachable_networks.Contains(NET_ONION));
    EXPECT_TRUE(GetProxy(NET_ONION));
    EXPECT_FALSE(g_reachable_networks.Contains(NET_IPV4));
    controller->Interrupt();
    controller->Join();
    controller.reset();

    g_allow_name_lookup = true;
    globalArgs.ResetAll();
    globalArgs.ForgetCachedPaths();
}

} // namespace
