/*
 * Tests the port-mapping service against gateways inside network namespaces: a real miniupnpd, or
 * a ScriptedPCPGateway that answers from a script. A test either runs one pass to its end through
 * PassIn and reads the returned MapPortPass, or starts the background thread through StartIn and
 * follows it by its log lines, so the log capture has to exist before the thread does. That thread
 * is ended by InterruptMapPort followed by StopMapPort, or by StartMapPort(false), before the
 * namespaces go. The renewal delay needs no network and is tested on its own.
 */
#include <mapport.h>

#include <chainparams.h>
#include <common/pcp.h>
#include <logging.h>
#include <net_local.h>
#include <netbase.h>
#include <test/util/log_capture.h>
#include <test/util/netns.h>
#include <test/util/scripted_pcp_gateway.h>
#include <util/chaintype.h>
#include <util/fs.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Fixed, so that the passes made through PassIn all send the same nonce; PCP's mapping nonce is
// twelve bytes long.
const PCPMappingNonce NONCE{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

/** Waits for the line (a condition with a deadline); true when it came. */
bool WaitForLog(const LogCapture& log, const std::string& text, std::chrono::seconds limit = 15s)
{
    const auto deadline{std::chrono::steady_clock::now() + limit};
    // The text is looked for before the clock is read, so a line that is already there returns at
    // once, even with a zero limit.
    while (log.Count(text) == 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Builds a script that answers PCP mapping requests only. The captures are copies, so the script
// may outlive the arguments it was made from.
ScriptedPCPGateway::Script PCPGrant(uint32_t lifetime, const std::string& external, uint8_t result = 0)
{
    return [=](const GatewayBytes& request, size_t) {
        // A PCP MAP request is 60 bytes: a 24-byte header and 36 bytes for the mapping. Requests
        // of another size, such as NAT-PMP's, get no reply.
        if (request.size() != 60) return std::vector<GatewayBytes>{};
        // The internal port, high byte first, follows the header (24), the nonce (12), and the
        // protocol with its reserved bytes (4). Port 41618 arrives as 162, 146, and 162 * 256 +
        // 146 = 41618. Echoing it grants the port that was asked for.
        const uint16_t port{uint16_t(request[40] << 8 | request[41])};
        return std::vector<GatewayBytes>{PCPMapReply(request, result, lifetime, external, port)};
    };
}

/**
 * Every case runs in namespaces of its own and never on the host's network: the service would
 * otherwise ask the machine's real gateway. The table of local addresses starts empty.
 */
class MapPortTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip here leaves m_netns null. GoogleTest still calls TearDown after a skipped SetUp,
        // and resetting a null pointer there does nothing.
        if (const auto why{NetnsUnavailable()}) GTEST_SKIP() << *why;
        SelectChainParams(ChainType::REGTEST);
        ClearLocal();
        m_netns = std::make_unique<TestNetns>();
    }
    void TearDown() override
    {
        // Also after a failed assertion: no thread may outlive the namespaces.
        StartMapPort(false);
        // Only after the stop above, since the mapping thread lives in these namespaces.
        m_netns.reset();
        ClearLocal();
    }
    static void ClearLocal()
    {
        const std::lock_guard lock{g_local_addresses_mutex};
        g_local_addresses.clear();
    }
    // Returns a copy of the entry, so the caller can read it after the lock is released; nullopt
    // means that the address is not in the table.
    static std::optional<LocalAddressInfo> Local(const std::string& addr)
    {
        const std::lock_guard lock{g_local_addresses_mutex};
        const auto it{g_local_addresses.find(LookupHost(addr, false).value())};
        if (it == g_local_addresses.end()) return std::nullopt;
        return it->second;
    }
    /** Starts the service from a thread inside the namespace, so the mapping thread lives there too. */
    void StartIn(const std::string& ns) { RunInNetns(ns, [] { StartMapPort(true); }); }

    // Runs one pass to its end without the service's thread. The interrupt is new and nothing
    // triggers it, so the pass is not cut short. The lambda writes to this frame's variable, which
    // is why the result is ready only once RunInNetns has returned.
    MapPortPass PassIn(const std::string& ns, uint16_t port = 41618)
    {
        MapPortPass pass;
        RunInNetns(ns, [&] {
            CThreadInterrupt interrupt;
            pass = RunMapPortPass(NONCE, port, interrupt);
        });
        return pass;
    }

    std::unique_ptr<TestNetns> m_netns;
};

TEST_F(MapPortTest, MapsTheListenPortWithMiniupnpdAndAdvertisesTheExternalAddress)
{
    if (const auto why{TestNetns::MiniupnpdUnavailable()}) GTEST_SKIP() << *why;
    // The process id keeps test processes that run at the same time out of each other's directory.
    const std::string dir{::testing::TempDir() + "mapport.miniupnpd." + std::to_string(::getpid())};
    fs::create_directories(fs::PathFromUtf8String(dir));
    m_netns->StartMiniupnpd(dir);
    const uint16_t port{GetListenPort()};
    const std::string external{std::string{TestNetns::EXTERNAL_LABEL} + ":" + std::to_string(port)};

    LogCapture log;
    LogCategoryOn net{KXLog::NET};
    StartIn(m_netns->node());
    ASSERT_TRUE(WaitForLog(log, "portmap: Added mapping "));
    // The checks come after the stop, when the thread can no longer change the log or the table of
    // local addresses.
    InterruptMapPort();
    StopMapPort();
    fs::remove_all(fs::PathFromUtf8String(dir));

    EXPECT_EQ(log.Count("[net] portmap: gateway [IPv4]: 10.201.0.1\n"), 1u);
    // The text stops at "(for " so that the lifetime the daemon grants is not pinned down.
    EXPECT_EQ(log.Count("portmap: Added mapping pcp:" + external + " -> 10.201.0.2:" + std::to_string(port) + " (for "), 1u);
    // AddIPv6 was not called, so the namespace has an IPv4 gateway only.
    EXPECT_EQ(log.Count("[net] portmap: Could not determine IPv6 default gateway\n"), 1u);
    const auto info{Local(TestNetns::EXTERNAL_LABEL)};
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->score, SCORE_MAPPED);
    // Pins the number as well as the name, so a reordering of the score constants shows up here.
    EXPECT_EQ(info->score, 3);
    EXPECT_EQ(info->port, port);
}

TEST_F(MapPortTest, FallsBackToNATPMPOnlyForAGatewayThatSpeaksOnlyNATPMP)
{
    LogCapture log;
    LogCategoryOn net{KXLog::NET};
    // The size tells the protocols apart: the 60-byte PCP request is refused as an unsupported
    // version, and the shorter NAT-PMP requests are granted.
    ScriptedPCPGateway gateway{[](const GatewayBytes& request, size_t) {
        if (request.size() == 60) return std::vector<GatewayBytes>{NATPMP_UNSUPPORTED_VERSION_REPLY};
        return std::vector<GatewayBytes>{NATPMPReply(request, 0, "203.0.113.9", 1800, 41618)};
    }, m_netns->gateway(), "10.201.0.1"};
    const MapPortPass pass{PassIn(m_netns->node())};
    EXPECT_TRUE(pass.success);
    EXPECT_EQ(pass.lifetime, 1800u);
    EXPECT_EQ(log.Count("[net] portmap: Got unsupported PCP version response, falling back to NAT-PMP\n"), 1u);
    EXPECT_EQ(log.Count("portmap: Added mapping natpmp:203.0.113.9:41618 -> 10.201.0.2:41618 (for 1800s)\n"), 1u);
    EXPECT_EQ(gateway.requests().size(), 3u); // PCP, then NAT-PMP's external address and mapping
    EXPECT_FALSE(Local("203.0.113.9").has_value()); // a documentation address is never advertised
}

TEST_F(MapPortTest, SilentGatewayGetsNoNATPMPRequest)
{
    LogCapture log;
    ScriptedPCPGateway gateway{[](const GatewayBytes&, size_t) { return std::vector<GatewayBytes>{}; }, m_netns->gateway(), "10.201.0.1"};
    const MapPortPass pass{PassIn(m_netns->node())};
    EXPECT_FALSE(pass.success);
    // Nothing was granted, so this is not a gateway's lifetime but the 2400 seconds that a pass
    // without a mapping reports.
    EXPECT_EQ(pass.lifetime, 2400u);
    const auto requests{gateway.requests()};
    // Silence is answered by further PCP tries, three requests in total. It must not count as a
    // refusal of the version, which is what leads to NAT-PMP in the test before.
    EXPECT_EQ(requests.size(), 3u);
    EXPECT_TRUE(std::all_of(requests.begin(), requests.end(), [](const GatewayBytes& r) { return r.size() == 60; }));
}

TEST_F(MapPortTest, WithoutAnyGatewayThePassEndsAtOnce)
{
    LogCapture log;
    LogCategoryOn net{KXLog::NET};
    const auto start{std::chrono::steady_clock::now()};
    const MapPortPass pass{PassIn(m_netns->wan())};
    // Without a gateway there is nobody to wait for; a pass that ran through request timeouts
    // would exceed this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(pass.success);
    EXPECT_FALSE(pass.no_resources);
    EXPECT_EQ(pass.lifetime, 2400u);
    EXPECT_EQ(log.Count("[net] portmap: Could not determine IPv4 default gateway\n"), 1u);
    EXPECT_EQ(log.Count("[net] portmap: Could not determine IPv6 default gateway\n"), 1u);
    EXPECT_EQ(log.Count("[warning]"), 0u);
}

TEST(MapPortRenewal, DelayIsUniformBetweenHalfAndFiveEighthsOfTheLifetime)
{
    struct Case {
        uint32_t lifetime;
        int64_t lowest, highest;
    };
    // The bounds are whole seconds, rounded down before they become milliseconds, and the upper
    // one is excluded. For 30, half is 15 and 30 * 5 / 8 = 18.75 becomes 18, giving 15000 to
    // 17999. For 29, 14.5 becomes 14 and 18.125 becomes 18.
    for (const Case c : {Case{120, 60'000, 74'999}, Case{30, 15'000, 17'999}, Case{2400, 1'200'000, 1'499'999}, Case{29, 14'000, 17'999}}) {
        SCOPED_TRACE(c.lifetime);
        int64_t seen_min{INT64_MAX}, seen_max{0};
        for (int i = 0; i < 2000; ++i) {
            const int64_t ms{MapPortRenewalDelay(c.lifetime).count()};
            ASSERT_GE(ms, c.lowest);
            ASSERT_LE(ms, c.highest);
            seen_min = std::min(seen_min, ms);
            seen_max = std::max(seen_max, ms);
        }
        // Drawn in milliseconds over the whole range, not a fixed point in it.
        const int64_t quarter{(c.highest - c.lowest) / 4};
        // With 2000 uniform draws, the chance that none falls in the outer quarter is 0.75^2000,
        // so this does not fail by bad luck. For 120 seconds the quarter is 3749 ms, and the
        // smallest draw must be below 63749.
        EXPECT_LT(seen_min, c.lowest + quarter);
        EXPECT_GT(seen_max, c.highest - quarter);
    }
    // Both bounds round down to zero here: 1 / 2 and 5 / 8. The empty range has to give zero
    // rather than fail.
    EXPECT_EQ(MapPortRenewalDelay(1).count(), 0);
}

TEST_F(MapPortTest, RenewalIsPlannedFromTheShortestGrantedLifetime)
{
    m_netns->AddIPv6();
    LogCapture log;
    ScriptedPCPGateway gateway4{PCPGrant(2400, "11.22.33.44"), m_netns->gateway(), "10.201.0.1"};
    ScriptedPCPGateway gateway6{PCPGrant(600, "2a02:1::2"), m_netns->gateway(), "2a02:1::1"};
    const MapPortPass pass{PassIn(m_netns->node())};
    EXPECT_TRUE(pass.success);
    EXPECT_FALSE(pass.no_resources);
    // The smaller of 2400 and 600: planning by the longer one would let the IPv6 mapping expire
    // before its renewal.
    EXPECT_EQ(pass.lifetime, 600u);
    EXPECT_EQ(log.Count("portmap: Added mapping pcp:11.22.33.44:41618 -> 10.201.0.2:41618 (for 2400s)\n"), 1u);
    EXPECT_EQ(log.Count("portmap: Added mapping pcp:[2a02:1::2]:41618 -> [2a02:1::2]:41618 (for 600s)\n"), 1u);
    // The pinhole's request left from the routable address it is for.
    const auto requests6{gateway6.requests()};
    // Fatal on a mismatch, because the lines below index the first request.
    ASSERT_EQ(requests6.size(), 1u);
    const auto field{PCPAddressField("2a02:1::2")};
    // Offset 8 is the client address in the PCP header, and offset 44 is the suggested external
    // address at the end of the mapping. For a pinhole both are the host's own address, as nothing
    // is translated.
    EXPECT_TRUE(std::equal(field.begin(), field.end(), requests6[0].begin() + 8));
    EXPECT_TRUE(std::equal(field.begin(), field.end(), requests6[0].begin() + 44));
}

TEST_F(MapPortTest, ImpossiblyShortLifetimeEndsTheCycleWithAWarning)
{
    LogCapture log;
    ScriptedPCPGateway gateway{PCPGrant(29, "11.22.33.44"), m_netns->gateway(), "10.201.0.1"};
    StartIn(m_netns->node());
    ASSERT_TRUE(WaitForLog(log, "[warning] portmap: Got impossibly short mapping lifetime of 29 seconds\n"));
    InterruptMapPort();
    StopMapPort();
    // One request shows that the thread did not go round again after the warning.
    EXPECT_EQ(gateway.requests().size(), 1u);
}

TEST_F(MapPortTest, NoResourcesWarnsAndTheRenewalLoopGoesOnUntilInterrupted)
{
    m_netns->AddIPv6();
    ScriptedPCPGateway gateway4{PCPGrant(2400, "11.22.33.44"), m_netns->gateway(), "10.201.0.1"};
    // Result code 8 is PCP's NO_RESOURCES. The 600 in this refusal is not a grant, so the pass
    // below still reports 2400 from the IPv4 gateway.
    ScriptedPCPGateway gateway6{PCPGrant(600, "2a02:1::2", 8), m_netns->gateway(), "2a02:1::1"};
    {
        const MapPortPass pass{PassIn(m_netns->node())};
        EXPECT_TRUE(pass.success);
        EXPECT_TRUE(pass.no_resources);
        EXPECT_EQ(pass.lifetime, 2400u);
    }

    // Created after the single pass, so the counts below cover the service's thread alone.
    LogCapture log;
    StartIn(m_netns->node());
    ASSERT_TRUE(WaitForLog(log, "portmap: At least one mapping failed"));
    EXPECT_EQ(log.Count("[warning] portmap: At least one mapping failed because of a NO_RESOURCES error. This usually indicates that the port is "
                        "already used on the router. If this is the only instance of zeltar running on the network, this will resolve itself "
                        "automatically. Otherwise, you might want to choose a different P2P port to prevent this conflict.\n"),
              1u);
    // Now in the renewal sleep: an interrupt ends the thread without another request.
    const size_t sent4{gateway4.requests().size()}, sent6{gateway6.requests().size()};
    const auto start{std::chrono::steady_clock::now()};
    InterruptMapPort();
    StopMapPort();
    // The 2400-second lifetime means a sleep of at least 1200 seconds, so ending within two shows
    // that the interrupt woke the thread.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(gateway4.requests().size(), sent4);
    EXPECT_EQ(gateway6.requests().size(), sent6);
    EXPECT_EQ(log.Count("impossibly short"), 0u);
}

TEST_F(MapPortTest, StartsOneThreadAndRestartsAfterAStop)
{
    LogCapture log;
    StartMapPort(false); // on a stopped service: nothing
    EXPECT_EQ(log.Count("mapport thread"), 0u);
    // The second start finds the service running and must not add another thread; the count of
    // start lines below proves it.
    RunInNetns(m_netns->wan(), [] {
        StartMapPort(true);
        StartMapPort(true);
    });
    ASSERT_TRUE(WaitForLog(log, "mapport thread start"));
    InterruptMapPort();
    StopMapPort();
    EXPECT_EQ(log.Count("mapport thread start"), 1u);

    // The stop cleared the interrupt, so the new thread runs its pass rather than ending at once.
    LogCategoryOn net{KXLog::NET};
    // With the net category now on, the gateway line shows that the second thread got as far as
    // its pass, not merely that it started.
    StartIn(m_netns->wan());
    ASSERT_TRUE(WaitForLog(log, "portmap: Could not determine IPv6 default gateway"));
    StartMapPort(false);
    EXPECT_EQ(log.Count("mapport thread start"), 2u);
}

TEST_F(MapPortTest, ConcurrentStartInterruptAndStopAreClean)
{
    // Threads inherit the network namespace of the thread that creates them, so the starter, and
    // the mapping threads it creates, stay off the host's network.
    RunInNetns(m_netns->wan(), [] {
        std::atomic<int> done{0};
        std::thread starter{[&] {
            for (int i = 0; i < 50; ++i) StartMapPort(true);
            ++done;
        }};
        std::thread stopper{[&] {
            for (int i = 0; i < 50; ++i) StopMapPort();
            ++done;
        }};
        // Interrupts go on until both others are through: a stop that came first waits for one.
        std::thread interrupter{[&] {
            while (done < 2) {
                InterruptMapPort();
                std::this_thread::yield();
            }
        }};
        starter.join();
        stopper.join();
        interrupter.join();
        // The last start may have come after the last stop, so a mapping thread can still be
        // running here.
        StartMapPort(false);
    });
    // Stopped and clear: a fresh start works.
    StartIn(m_netns->wan());
    StartMapPort(false);
}

} // namespace
