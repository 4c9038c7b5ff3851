// The connection-manager options read at the end of start-up: the record's fields, binds and the
// onion service target, outbound choices, the I2P checks and private broadcast. Nothing here
// installs a proxy or resolves a name.
#include <init/connman_options.h>

#include <banman.h>
#include <common/args.h>
#include <init.h>
#include <init/network_options.h>
#include <net.h>
#include <netbase.h>
#include <node/interface_ui.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <test/util/message_box_recorder.h>
#include <test/util/mock_time.h>
#include <test/util/node_args.h>
#include <util/reachable_networks.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

// Feeds made-up command lines to the start-up code and compares the resulting connection settings,
// message boxes and log lines with expected values. The fixture tests go through Run, which resets
// the process-wide network state, parses the arguments, applies the reachable-network step and
// then builds the options from what that step left behind. Because that state is global, a result
// depends on the reset coming first and on the two steps keeping their order. The ban-list test at
// the end stands apart from the fixture and uses a fixed clock and a temporary directory instead.
constexpr uint16_t CHAIN_PORT{18444};

// Owns the global state these tests touch: the translation hook, the set of reachable networks and
// the name-lookup switch. The helpers are static and keep nothing in the fixture, so one test can
// call Run many times and each call starts from the same state.
class ConnmanOptions : public ::testing::Test
{
protected:
    ConnmanOptions()
    {
        // Marks each translated text with a prefix, so Run can tell a message that went through
        // translation from one that merely copied its original. "abc" must arrive as original
        // "abc" and translated "T:abc".
        g_translation_hook = [](const char* text) { return std::string{"T:"} + text; };
        Reset();
    }
    ~ConnmanOptions() override
    {
        // Order matters here: Reset switches name lookup off as a side effect, so lookup can be
        // switched back on only after it. Swapping the two would leave later tests in the same
        // process without name resolution.
        g_translation_hook = nullptr;
        Reset();
        g_allow_name_lookup = true;
    }

    static void Reset()
    {
        // The reachable set is process-wide and start-up removes networks from it, for example I2P
        // when there is no -i2psam. Putting them all back keeps one run's removals out of the
        // next.
        for (const Network net : {NET_UNROUTABLE, NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS, NET_INTERNAL}) g_reachable_networks.Add(net);
        // No name reaches the machine's resolver.
        g_allow_name_lookup = false;
    }

    // What one run produced. An empty setup means that either step refused the settings; the
    // errors then tell why. Messages are kept in their original, untranslated form, in the order
    // they were shown.
    struct Outcome {
        std::optional<init::ConnmanSetup> setup;
        std::vector<std::string> errors;
        std::vector<std::string> warnings;
        std::vector<std::string> log;
    };

    /** The reachable-network step, then the options, on a fresh registry. no_onion_proxy: as step 24 leaves it without one. */
    static Outcome Run(const std::vector<std::string>& command_line, bool no_onion_proxy = false)
    {
        Reset();
        ArgsManager args;
        FillNodeArgs(args, command_line);
        const MessageBoxRecorder recorder;
        Outcome outcome;
        {
            const LogCapture log;
            if (init::InitReachableNetworks(args)) {
                // Has to sit between the two steps: removed earlier, onion would not reflect the
                // state after the reachable-network step, and removed later, the options would
                // already have been built with it reachable.
                if (no_onion_proxy) g_reachable_networks.Remove(NET_ONION);
                outcome.setup = init::MakeConnmanOptions(args, CHAIN_PORT);
            }
            // Lines are copied out while the capture is still alive, since it ends with this
            // block. The recorder lives in the outer scope and can still be read below.
            outcome.log = log.lines();
        }
        for (const MessageBoxRecorder::Box& box : recorder.boxes()) {
            // Checked for each box of each run, so a message lacking its translation fails
            // whichever test caused it, even one that looks only at the options.
            EXPECT_EQ(box.message.translated, "T:" + box.message.original);
            (box.style == CNodeUIInterface::STYLE_ERROR ? outcome.errors : outcome.warnings).push_back(box.message.original);
        }
        return outcome;
    }

    // Counts matching lines, not matches: a line holding the text twice adds one. The text may sit
    // anywhere in the line, so prefixes do not matter.
    static size_t Count(const std::vector<std::string>& lines, const std::string& text)
    {
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }
};

CService Service(const std::string& text) { return LookupNumeric(text); }

TEST_F(ConnmanOptions, DefaultRecordFollowsTheSettings)
{
    const Outcome outcome{Run({})};
    ASSERT_TRUE(outcome.setup);
    EXPECT_TRUE(outcome.errors.empty());
    EXPECT_TRUE(outcome.warnings.empty());
    // A reference into the outcome, valid only while that local lives. The ASSERT above must come
    // first, as the setup is optional and may be empty.
    const CConnman::Options& options{outcome.setup->options};
    // Compared with the globals rather than with literals, so the test checks that the values are
    // passed on, whatever they currently are.
    EXPECT_EQ(options.m_local_services, g_node_services);
    EXPECT_EQ(options.m_automatic_limit, g_max_peer_connections);
    EXPECT_EQ(options.m_ui, &g_node_ui_interface);
    EXPECT_EQ(options.m_peer_timeout, std::chrono::seconds{g_peer_connect_timeout});
    EXPECT_EQ(options.m_send_buffer_limit, 1'000'000U);
    EXPECT_EQ(options.m_receive_flood_limit, 5'000'000U);
    EXPECT_TRUE(options.m_binds.empty());
    EXPECT_TRUE(options.m_bind_any);
    // The onion service's default target is the next port on loopback, and is listened on.
    EXPECT_EQ(options.m_onion_binds, std::vector<CService>{Service("127.0.0.1:18445")});
    EXPECT_EQ(outcome.setup->onion_service_target, Service("127.0.0.1:18445"));
    EXPECT_TRUE(outcome.setup->discover);
    EXPECT_TRUE(options.m_use_addrman_outgoing);
    EXPECT_TRUE(options.m_connect_only.empty());
    EXPECT_TRUE(options.m_accept_i2p);
    EXPECT_FALSE(options.m_whitelist_forcerelay);
    EXPECT_TRUE(options.m_whitelist_relay);
    EXPECT_FALSE(options.m_capture_enabled);
    // Without -i2psam the I2P network cannot be reached.
    EXPECT_FALSE(g_reachable_networks.Contains(NET_I2P));
}

TEST_F(ConnmanOptions, OptionValuesFillTheRecord)
{
    // Buffer options are given in thousands of bytes, so 7 becomes 7,000. The whitelist entries
    // cover inbound only, outbound only and both directions; the last must appear in both lists,
    // which gives two entries each, in command-line order. A bare IPv4 address becomes a /32
    // subnet.
    const Outcome outcome{Run({"-maxsendbuffer=1000", "-maxreceivebuffer=7", "-addnode=127.0.0.1:1", "-whitelistforcerelay", "-whitelistrelay=0",
                               "-capturemessages", "-seednode=127.0.0.1:2", "-whitelist=noban,in@127.0.0.2", "-whitelist=noban,out@127.0.0.3",
                               "-whitelist=relay,in,out@127.0.0.4", "-i2pacceptincoming=0", "-listenonion=0"})};
    ASSERT_TRUE(outcome.setup) << (outcome.errors.empty() ? "" : outcome.errors[0]);
    const CConnman::Options& options{outcome.setup->options};
    EXPECT_EQ(options.m_send_buffer_limit, 1'000'000U);
    EXPECT_EQ(options.m_receive_flood_limit, 7'000U);
    EXPECT_EQ(options.m_added_node_texts, std::vector<std::string>{"127.0.0.1:1"});
    EXPECT_TRUE(options.m_whitelist_forcerelay);
    EXPECT_FALSE(options.m_whitelist_relay);
    EXPECT_TRUE(options.m_capture_enabled);
    EXPECT_EQ(options.m_seed_nodes, std::vector<std::string>{"127.0.0.1:2"});
    ASSERT_EQ(options.m_inbound_whitelist.size(), 2U);
    EXPECT_EQ(options.m_inbound_whitelist[0].subnet.ToString(), "127.0.0.2/32");
    EXPECT_EQ(options.m_inbound_whitelist[1].subnet.ToString(), "127.0.0.4/32");
    ASSERT_EQ(options.m_outbound_whitelist.size(), 2U);
    EXPECT_EQ(options.m_outbound_whitelist[0].subnet.ToString(), "127.0.0.3/32");
    EXPECT_EQ(options.m_outbound_whitelist[1].subnet.ToString(), "127.0.0.4/32");
    EXPECT_FALSE(options.m_accept_i2p);
    // With -listenonion=0 the target is left empty, not set to a default address.
    EXPECT_FALSE(outcome.setup->onion_service_target);
}

TEST_F(ConnmanOptions, BufferSizesSaturateInsteadOfWrapping)
{
    constexpr unsigned int max{std::numeric_limits<uint32_t>::max()};
    // 4,294,967 is the largest input whose product with 1,000 still fits in 32 bits: 4,294,967,000
    // against a maximum of 4,294,967,295. One more must give the maximum. 5,000,000,000 does not
    // fit in 32 bits even before multiplying, and 0 must stay 0 instead of turning into the
    // default.
    const std::vector<std::pair<std::string, unsigned int>> cases{
        {"4294967", 4'294'967'000U},
        // 4,294,968,000 bytes would wrap to a buffer of 703 bytes.
        {"4294968", max},
        {"5000000000", max},
        {"0", 0},
    };
    for (const auto& [kilobytes, bytes] : cases) {
        const Outcome outcome{Run({"-maxsendbuffer=" + kilobytes, "-maxreceivebuffer=" + kilobytes})};
        ASSERT_TRUE(outcome.setup) << kilobytes;
        EXPECT_EQ(outcome.setup->options.m_send_buffer_limit, bytes) << kilobytes;
        EXPECT_EQ(outcome.setup->options.m_receive_flood_limit, bytes) << kilobytes;
    }
}

// One command line with its expected result. When onion_binds is empty, binds must hold at least
// one entry, because the test then takes its first element as the expected onion target.
struct BindCase {
    std::vector<std::string> command_line;
    std::vector<CService> binds;
    std::vector<CService> onion_binds;
    // In the cases below this is true when no bind is given or when one of them, -whitebind
    // included, is the any-address 0.0.0.0. Binding only to specific addresses, onion ones
    // included, makes it false.
    bool discover;
    std::vector<std::string> warnings;
};

TEST_F(ConnmanOptions, BindsSortIntoPlainAndOnionAndDecideDiscovery)
{
    // The expected warnings rest on port 22 being on the bad-port list, so stop here if it is not.
    ASSERT_TRUE(IsBadPort(22));
    const std::string bad_bind{"-bind request to listen on port 22. This port is considered \"bad\" and thus it is unlikely that any peer will connect to it. See doc/p2p-bad-ports.md for details and a full list."};
    const std::string bad_port{"-port request to listen on port 22. This port is considered \"bad\" and thus it is unlikely that any peer will connect to it. See doc/p2p-bad-ports.md for details and a full list."};
    const std::vector<BindCase> cases{
        {{"-bind=0.0.0.0:18500"}, {Service("0.0.0.0:18500")}, {}, true, {}},
        {{"-bind=127.0.0.1:18500"}, {Service("127.0.0.1:18500")}, {}, false, {}},
        {{"-bind=127.0.0.1:18500", "-whitebind=0.0.0.0:18501"}, {Service("127.0.0.1:18500")}, {}, true, {}},
        {{"-bind=127.0.0.1:18600=onion"}, {}, {Service("127.0.0.1:18600")}, false, {}},
        // Without a port an onion bind takes the onion target port, one above -port.
        {{"-port=18500", "-bind=127.0.0.1=onion"}, {}, {Service("127.0.0.1:18501")}, false, {}},
        {{"-port=18500", "-bind=127.0.0.1"}, {Service("127.0.0.1:18500")}, {}, false, {}},
        {{"-bind=127.0.0.1:22"}, {Service("127.0.0.1:22")}, {}, false, {bad_bind}},
        // -port is not listened on when -bind is given.
        {{"-port=22", "-bind=127.0.0.1:18500"}, {Service("127.0.0.1:18500")}, {}, false, {}},
        {{"-port=22"}, {}, {Service("127.0.0.1:23")}, true, {bad_port}},
        {{"-bind=127.0.0.1:18600=onion", "-bind=127.0.0.1:18601=onion"}, {}, {Service("127.0.0.1:18600"), Service("127.0.0.1:18601")}, false,
         {"More than one onion bind address is provided. Using 127.0.0.1:18600 for the automatically created Tor onion service."}},
    };
    for (const BindCase& c : cases) {
        const std::string label{c.command_line.front() + (c.command_line.size() > 1 ? " " + c.command_line[1] : "")};
        const Outcome outcome{Run(c.command_line)};
        ASSERT_TRUE(outcome.setup) << label;
        EXPECT_TRUE(outcome.errors.empty()) << label;
        EXPECT_EQ(outcome.warnings, c.warnings) << label;
        EXPECT_EQ(outcome.setup->options.m_binds, c.binds) << label;
        EXPECT_EQ(outcome.setup->discover, c.discover) << label;
        if (!c.onion_binds.empty()) {
            EXPECT_EQ(outcome.setup->options.m_onion_binds, c.onion_binds) << label;
            EXPECT_EQ(outcome.setup->onion_service_target, c.onion_binds.front()) << label;
        } else {
            // The first plain bind is the target, and the onion binds stay empty.
            EXPECT_TRUE(outcome.setup->options.m_onion_binds.empty()) << label;
            EXPECT_EQ(outcome.setup->onion_service_target, c.binds.front()) << label;
        }
    }
}

TEST_F(ConnmanOptions, RefusedSettingsStopWithTheirMessage)
{
    // Each line must yield no setup and exactly one error. An unknown suffix such as "=tor" stays
    // part of the address, so the message quotes the whole text. A duplicate is the same address
    // and port used twice, even when the two uses differ in kind, such as plain and onion.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"-bind=127.0.0.1:18500=tor"}, "Cannot resolve -bind address: '127.0.0.1:18500=tor'"},
        {{"-bind=bind.test:18500"}, "Cannot resolve -bind address: 'bind.test:18500'"},
        {{"-bind=127.0.0.1:18500", "-whitebind=127.0.0.1:18500"},
         "Duplicate binding configuration for address 127.0.0.1:18500. Please check your -bind, -bind=...=onion and -whitebind settings."},
        {{"-bind=127.0.0.1:18500", "-bind=127.0.0.1:18500=onion"},
         "Duplicate binding configuration for address 127.0.0.1:18500. Please check your -bind, -bind=...=onion and -whitebind settings."},
        {{"-i2psam=sam.test"}, "Invalid -i2psam address or hostname: 'sam.test'"},
        {{"-onlynet=i2p"}, "Outbound connections restricted to i2p (-onlynet=i2p) but -i2psam is not provided"},
        {{"-privatebroadcast", "-onlynet=ipv4", "-listenonion=0"}, "Private broadcast of own transactions requested (-privatebroadcast), but none of Tor or I2P networks is reachable"},
        {{"-privatebroadcast", "-connect=127.0.0.1:18500"},
         "Private broadcast of own transactions requested (-privatebroadcast), but -connect is also configured. They are incompatible because the private broadcast needs to open new connections to randomly chosen Tor or I2P peers. Consider using -maxconnections=0 -addnode=... instead"},
    };
    for (const auto& [command_line, error] : cases) {
        const Outcome outcome{Run(command_line)};
        EXPECT_FALSE(outcome.setup) << error;
        EXPECT_EQ(outcome.errors, std::vector<std::string>{error});
    }
    // Proxies are process-wide too, so this shows that none of the refused runs, the one with a
    // bad -i2psam among them, left an I2P proxy behind.
    EXPECT_FALSE(GetProxy(NET_I2P));
}

TEST_F(ConnmanOptions, PrivateBroadcastWithoutProxyRandomizationOnlyWarns)
{
    const Outcome outcome{Run({"-privatebroadcast", "-proxyrandomize=0"})};
    ASSERT_TRUE(outcome.setup);
    EXPECT_EQ(outcome.warnings, std::vector<std::string>{"Private broadcast of own transactions requested (-privatebroadcast) and -proxyrandomize is disabled. Tor circuits for private broadcast connections may be correlated to other connections over Tor. For maximum privacy set -proxyrandomize=1."});
    // Tor may still come through the controller even when onion is not reachable yet.
    const Outcome tor_to_come{Run({"-privatebroadcast", "-onlynet=ipv4", "-onlynet=onion"}, /*no_onion_proxy=*/true)};
    EXPECT_TRUE(tor_to_come.setup);
    EXPECT_TRUE(tor_to_come.errors.empty());
    // Differs from the run above only in -listenonion=0. With onion unreachable, I2P unconfigured
    // and no onion service to bring Tor up later, no private network is left and the settings are
    // refused.
    EXPECT_FALSE(Run({"-privatebroadcast", "-onlynet=ipv4", "-onlynet=onion", "-listenonion=0"}, /*no_onion_proxy=*/true).setup);
}

TEST_F(ConnmanOptions, ConnectSwitchesTheAddressManagerOff)
{
    // The -dnsseed notice names both -connect and -proxy, so both are on this command line. Each
    // notice must be logged once, not once per -connect.
    const Outcome connect{Run({"-connect=127.0.0.1:18500", "-connect=127.0.0.1:18501", "-seednode=127.0.0.1:1", "-dnsseed=1", "-proxy=127.0.0.1:9050"})};
    ASSERT_TRUE(connect.setup);
    EXPECT_FALSE(connect.setup->options.m_use_addrman_outgoing);
    EXPECT_EQ(connect.setup->options.m_connect_only, (std::vector<std::string>{"127.0.0.1:18500", "127.0.0.1:18501"}));
    EXPECT_EQ(Count(connect.log, "-seednode is ignored when -connect is used"), 1U);
    EXPECT_EQ(Count(connect.log, "-dnsseed is ignored when -connect is used and -proxy is specified"), 1U);

    // Both spellings turn automatic connections off without naming a peer, so the connect list
    // must be empty rather than hold "0". The text searched for is shared by the -seednode and
    // -dnsseed notices, so neither may appear.
    for (const std::string off : {"-connect=0", "-noconnect"}) {
        const Outcome outcome{Run({off, "-seednode=127.0.0.1:1"})};
        ASSERT_TRUE(outcome.setup) << off;
        EXPECT_FALSE(outcome.setup->options.m_use_addrman_outgoing) << off;
        EXPECT_TRUE(outcome.setup->options.m_connect_only.empty()) << off;
        EXPECT_EQ(Count(outcome.log, "is ignored when -connect is used"), 0U) << off;
    }
}

TEST(ConnmanBanList, BanTimeDefaultsToADayAndTheListIsReadBackFromTheNetworkDirectory)
{
    constexpr int64_t NOW{1'800'000'000};
    // Freezes time so that expiry times can be compared exactly; with a running clock, a ban could
    // land a second later than expected.
    const MockTimeScope clock{std::chrono::seconds{NOW}};
    const TempDir dir;
    const CNetAddr first{LookupNumeric("10.0.0.1")};
    const CNetAddr second{LookupNumeric("10.0.0.2")};
    // Gives the time at which the address's ban ends, or -1 when it is not banned. Bans are keyed
    // by subnet, so the address is first turned into a single-host one.
    const auto until{[](BanMan& banman, const CNetAddr& addr) {
        banmap_t bans;
        banman.GetBanned(bans);
        const auto found{bans.find(CSubNet{addr})};
        return found == bans.end() ? int64_t{-1} : found->second.m_ban_until;
    }};
    {
        // The block destroys the first manager before the second one opens the same directory, so
        // the ban seen later can only have come from the file.
        ArgsManager args;
        FillNodeArgs(args, {});
        const std::unique_ptr<BanMan> banman{init::MakeBanMan(args, dir.path())};
        banman->Ban(first);
        EXPECT_EQ(until(*banman, first), NOW + 86'400);
    }
    ASSERT_TRUE(fs::exists(dir.path() / "banlist.json"));
    ArgsManager args;
    FillNodeArgs(args, {"-bantime=60"});
    const std::unique_ptr<BanMan> banman{init::MakeBanMan(args, dir.path())};
    // The end of a ban is stored as an absolute time, so the new -bantime=60 leaves the old ban at
    // a full day and applies only to the one made next.
    EXPECT_EQ(until(*banman, first), NOW + 86'400);
    banman->Ban(second);
    EXPECT_EQ(until(*banman, second), NOW + 60);
}

} // namespace
