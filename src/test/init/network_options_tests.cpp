// The network options at start-up: reachable networks, the network-group manager, the user agent,
// DNS-seed consistency, the onion checks and external addresses. Names resolve only through a
// local table, so nothing here asks the machine's resolver.
#include <init/network_options.h>

#include <chainparams.h>
#include <common/args.h>
#include <net_local.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/interface_ui.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <test/util/message_box_recorder.h>
#include <test/util/node_args.h>
#include <util/asmap.h>
#include <util/asmap_builtin.h>
#include <util/reachable_networks.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// The networks whose proxy records the tests look up. The unroutable and internal kinds are left
// out.
const std::set<Network> ALL_NETWORKS{NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS};
// The set starts with every kind, the two non-peer ones included.
const std::set<Network> ALL_KINDS{NET_UNROUTABLE, NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS, NET_INTERNAL};

std::set<Network> Reachable()
{
    // Kept in a local so that begin and end belong to the same object. The copy into a std::set
    // makes comparisons independent of the order in which the networks are listed.
    const auto all{g_reachable_networks.All()};
    return {all.begin(), all.end()};
}

/** Answers the names of the table; everything else only as a numeric address. */
class TableResolver
{
public:
    // Replaces the process-wide resolver for as long as the object lives. The old one is saved
    // before the body installs the new one.
    explicit TableResolver(std::map<std::string, std::vector<CNetAddr>> names) : m_saved{g_resolver}
    {
        // The table is moved into the function object, so the resolver does not refer back to this
        // class.
        g_resolver = [names = std::move(names)](const std::string& name, bool allow_lookup) {
            const auto it{names.find(name)};
            // A listed name is answered only when lookups are allowed. Otherwise it falls through
            // to the numeric parser, which is how a name fails under -dns=0.
            if (it != names.end() && allow_lookup) return it->second;
            return ResolveWithGetAddrInfo(name, /*allow_lookup=*/false);
        };
    }
    ~TableResolver() { g_resolver = m_saved; }
    // A copy would put the saved resolver back a second time, perhaps over one installed since.
    TableResolver(const TableResolver&) = delete;
    TableResolver& operator=(const TableResolver&) = delete;

private:
    ResolverFn m_saved;
};

CNetAddr Numeric(const std::string& text) { return LookupNumeric(text); }

/** Puts the process-wide network state these steps write back after each test. */
class NetworkOptions : public ::testing::Test
{
protected:
    NetworkOptions()
    {
        // Makes the translated text differ from the original, so Run can tell a message that went
        // through translation from one that did not.
        g_translation_hook = [](const char* text) { return std::string{"T:"} + text; };
        // The listen port of -externalip comes from the chain.
        SelectChainParams(ChainType::REGTEST);
        // Also run before the test, so that it does not depend on what earlier tests in the
        // process left behind.
        Reset();
    }
    // The body runs before m_resolver is destroyed, so the saved resolver comes back after the
    // other state.
    ~NetworkOptions() override
    {
        g_translation_hook = nullptr;
        Reset();
    }

    // Puts back the reachable networks, the listen, discover and lookup switches and the local
    // addresses. Proxy records are not among them, so a test on this fixture must not leave a
    // proxy installed.
    static void Reset()
    {
        // Adding is enough to restore the full set, since the options can only have taken away
        // from these kinds.
        for (const Network net : ALL_KINDS) g_reachable_networks.Add(net);
        g_listen = true;
        g_discover = true;
        g_allow_name_lookup = true;
        const std::lock_guard lock{g_local_addresses_mutex};
        g_local_addresses.clear();
    }

    struct Outcome {
        bool ok;
        std::vector<bilingual_str> errors;
        // Stays empty when the reachable-network step fails, because the step that fills it is
        // then not run.
        std::string user_agent;
    };

    /** The reachable-network step, then (when it passed) the step-24 block, on a fresh registry. */
    Outcome Run(const std::vector<std::string>& command_line)
    {
        ArgsManager args;
        FillNodeArgs(args, command_line);
        // Created before the steps run, so that their boxes are recorded.
        const MessageBoxRecorder recorder;
        Outcome outcome;
        outcome.ok = init::InitReachableNetworks(args) && init::InitNetworkOptions(args, outcome.user_agent);
        for (const MessageBoxRecorder::Box& box : recorder.boxes()) {
            EXPECT_EQ(box.style, CNodeUIInterface::STYLE_ERROR) << box.message.original;
            // Every message of these steps is translatable.
            EXPECT_EQ(box.message.translated, "T:" + box.message.original);
            outcome.errors.push_back(box.message);
        }
        return outcome;
    }

    // Two names resolve. Others the tests use, such as nowhere.test, are not listed and fail even
    // with lookups allowed.
    TableResolver m_resolver{{{"proxy.test", {Numeric("127.0.0.1")}}, {"me.test", {Numeric("1.2.3.4")}}}};
};

// The expected reachable set is compared after a refusal too, since the step changes the set as it
// reads the options.
struct Case {
    std::vector<std::string> command_line;
    std::string error; // empty: start-up goes on
    std::set<Network> reachable;
};

TEST_F(NetworkOptions, ReachableNetworksFollowOnlynetAndCjdnsreachable)
{
    // Without options CJDNS alone is missing. Naming a network with -onlynet drops everything not
    // named, the unroutable and internal kinds included, and the name's letter case does not
    // matter. CJDNS needs -cjdnsreachable even when -onlynet names it.
    const std::vector<Case> cases{
        {{}, "", {NET_UNROUTABLE, NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_INTERNAL}},
        // The networks named before the unknown one are already in.
        {{"-onlynet=ipv4", "-onlynet=foo"}, "Unknown network specified in -onlynet: 'foo'", {NET_IPV4}},
        {{"-onlynet=cjdns"}, "Outbound connections restricted to CJDNS (-onlynet=cjdns) but -cjdnsreachable is not provided", {NET_CJDNS}},
        {{"-onlynet=IPv6", "-onlynet=cjdns", "-cjdnsreachable"}, "", {NET_IPV6, NET_CJDNS}},
        {{"-cjdnsreachable"}, "", ALL_KINDS},
    };
    for (const Case& c : cases) {
        // The previous case has shrunk the process-wide set, which would otherwise carry over into
        // this one.
        Reset();
        ArgsManager args;
        FillNodeArgs(args, c.command_line);
        const MessageBoxRecorder recorder;
        EXPECT_EQ(init::InitReachableNetworks(args), c.error.empty()) << c.error;
        // ASSERT, because the check below reads the first box.
        ASSERT_EQ(recorder.boxes().size(), c.error.empty() ? 0U : 1U) << c.error;
        if (!c.error.empty()) {
            EXPECT_EQ(recorder.boxes()[0].message.original, c.error);
        }
        EXPECT_EQ(Reachable(), c.reachable) << c.error;
    }
}

TEST_F(NetworkOptions, ListenSwitchesFollowTheirOptions)
{
    ArgsManager args;
    FillNodeArgs(args, {"-listen=0", "-nodiscover"});
    init::InitListenSwitches(args);
    EXPECT_FALSE(g_listen);
    EXPECT_FALSE(g_discover);
    // A second registry without options shows that the step also switches both back on, and does
    // not merely turn them off.
    ArgsManager defaults;
    FillNodeArgs(defaults, {});
    init::InitListenSwitches(defaults);
    EXPECT_TRUE(g_listen);
    EXPECT_TRUE(g_discover);
}

// Builds a network-group manager from a command line, with a temporary directory in place of the
// network directory, and collects the errors and log lines of that one call.
class NetGroupFromOptions : public ::testing::Test
{
protected:
    struct Outcome {
        // Null when the map is refused; the reason is then in `errors`.
        std::unique_ptr<NetGroupManager> manager;
        std::vector<std::string> errors;
        std::vector<std::string> log;
    };

    Outcome Make(const std::vector<std::string>& command_line)
    {
        ArgsManager args;
        FillNodeArgs(args, command_line);
        const MessageBoxRecorder recorder;
        Outcome outcome;
        {
            // The capture covers just this call. Its lines are copied out before the block ends
            // and the capture with it.
            const LogCapture log;
            outcome.manager = init::MakeNetGroupManager(args, m_dir.path());
            outcome.log = log.lines();
        }
        for (const MessageBoxRecorder::Box& box : recorder.boxes()) outcome.errors.push_back(box.message.original);
        return outcome;
    }

    static size_t Count(const std::vector<std::string>& lines, const std::string& text)
    {
        // Counts lines that contain the text, so a line holding it twice still counts once.
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }

    // One directory per test, shared by its Make calls, so files written at the start of a test
    // can be named by later command lines.
    TempDir m_dir;
};

TEST_F(NetGroupFromOptions, WithoutAsmapGroupsByPrefix)
{
    // Negating the option must give the same result as leaving it out.
    for (const std::vector<std::string>& command_line : {std::vector<std::string>{}, {"-noasmap"}}) {
        const Outcome outcome{Make(command_line)};
        ASSERT_TRUE(outcome.manager);
        EXPECT_FALSE(outcome.manager->HasAsmap());
        EXPECT_TRUE(outcome.errors.empty());
        EXPECT_EQ(Count(outcome.log, "Using /16 prefix for IP bucketing"), 1U);
    }
}

TEST_F(NetGroupFromOptions, BareAsmapUsesTheBuiltInMap)
{
    const Outcome outcome{Make({"-asmap"})};
    ASSERT_TRUE(outcome.manager);
    EXPECT_TRUE(outcome.manager->HasAsmap());
    const std::span<const std::byte> builtin{BuiltinAsmap()};
    // The size in the log line is taken from the built-in data itself, so the test does not have
    // to change with the map.
    EXPECT_EQ(Count(outcome.log, "Opened asmap data (" + std::to_string(builtin.size()) + " bytes) from embedded byte array"), 1U);
    EXPECT_EQ(Count(outcome.log, "Using asmap version " + AsmapVersionHash(builtin).ToString() + " for IP bucketing"), 1U);
    // Rules out an all-zero version, which would make the comparison above prove little.
    EXPECT_NE(AsmapVersionHash(builtin), uint256{});
}

TEST_F(NetGroupFromOptions, FileAsmapIsTakenUnderTheNetworkDirectory)
{
    const std::span<const std::byte> builtin{BuiltinAsmap()};
    // The file holds the same bytes as the built-in map, so it is known to be valid and must give
    // the same version hash.
    ASSERT_TRUE(WriteRaw(m_dir.path() / "good.map", std::string_view{reinterpret_cast<const char*>(builtin.data()), builtin.size()}));
    // One byte of a program that jumps past its end fails the sanity check.
    ASSERT_TRUE(WriteRaw(m_dir.path() / "bad.map", std::string_view{"\xff\xff\xff\xff", 4}));

    const Outcome good{Make({"-asmap=good.map"})};
    ASSERT_TRUE(good.manager);
    EXPECT_TRUE(good.manager->HasAsmap());
    EXPECT_EQ(good.manager->GetAsmapVersion(), AsmapVersionHash(builtin));
    EXPECT_EQ(Count(good.log, "Using asmap version " + AsmapVersionHash(builtin).ToString() + " for IP bucketing"), 1U);
    // The version is the same for both sources, so the missing log line is what shows that the
    // data came from the file.
    EXPECT_EQ(Count(good.log, "embedded byte array"), 0U);

    const Outcome missing{Make({"-asmap=missing.map"})};
    EXPECT_FALSE(missing.manager);
    // The option gives a bare file name, while the message shows the full path where it was looked
    // for.
    EXPECT_EQ(missing.errors, std::vector<std::string>{"Could not find asmap file " + fs::QuotedPath(m_dir.path() / "missing.map")});

    // Each refusal says why; a FIFO nobody writes is never waited on.
    ASSERT_EQ(::mkfifo((m_dir.path() / "asmap.fifo").c_str(), 0600), 0);
    fs::create_directory(m_dir.path() / "asmap.dir");
    // These cases pass full paths, whereas good.map and missing.map are relative and are looked up
    // in the directory. A file with bad contents, a FIFO, a directory and a device each have to
    // give their own reason.
    const struct {
        fs::path path;
        std::string reason;
    } refused[]{
        {m_dir.path() / "bad.map", "its data is not a valid asmap"},
        {m_dir.path() / "asmap.fifo", "it is not a regular file"},
        {m_dir.path() / "asmap.dir", "it is a directory"},
        {"/dev/null", "it is not a regular file"},
    };
    for (const auto& c : refused) {
        const Outcome bad{Make({"-asmap=" + fs::PathToUtf8String(c.path)})};
        EXPECT_FALSE(bad.manager);
        EXPECT_EQ(bad.errors, std::vector<std::string>{"Could not parse asmap file " + fs::QuotedPath(c.path) + ": " + c.reason});
    }
}

// Comments are joined with "; " inside one pair of brackets, and without comments the brackets are
// left out as well.
TEST_F(NetworkOptions, UserAgentTakesSafeCommentsUpToTheLimit)
{
    EXPECT_EQ(Run({"-uacomment=a", "-uacomment=b"}).user_agent, "/Zlettin:0.3.2(a; b)/");
    EXPECT_EQ(Run({}).user_agent, "/Zlettin:0.3.2/");

    // "/Zlettin:0.3.2(" and ")/" take 17 characters.
    const Outcome longest{Run({"-uacomment=" + std::string(239, 'x')})};
    EXPECT_TRUE(longest.ok);
    EXPECT_EQ(longest.user_agent.size(), 256U);
    // One character more makes 257, the number the message reports.
    const Outcome too_long{Run({"-uacomment=" + std::string(240, 'x')})};
    EXPECT_FALSE(too_long.ok);
    ASSERT_EQ(too_long.errors.size(), 1U);
    EXPECT_EQ(too_long.errors[0].original, "Total length of network version string (257) exceeds maximum length (256). Reduce the number or size of uacomments.");

    // The first comment is acceptable, but one bad one refuses the whole start, and the message
    // names the bad one alone.
    const Outcome unsafe{Run({"-uacomment=fine", "-uacomment=a<b"})};
    EXPECT_FALSE(unsafe.ok);
    ASSERT_EQ(unsafe.errors.size(), 1U);
    EXPECT_EQ(unsafe.errors[0].original, "User Agent comment (a<b) contains unsafe characters.");
}

// Each command line must fail with exactly one message. Some messages quote the whole option value
// and others just the address: "nowhere.test:9050=ipv4" is reported without "=ipv4".
TEST_F(NetworkOptions, RefusedCombinationsStopWithTheirMessage)
{
    // 65536 is one past the largest port. In -proxy the text after the last "=" names a network,
    // so "tor" is unknown there and an empty name is refused separately.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"-bind=127.0.0.1:65536=onion"}, "Invalid port specified in -bind: '127.0.0.1:65536=onion'"},
        {{"-dnsseed=1", "-onlynet=onion"}, "Incompatible options: -dnsseed=1 was explicitly specified, but -onlynet forbids connections to IPv4/IPv6"},
        {{"-proxy=127.0.0.1:9050=tor"}, "Unrecognized network in -proxy='127.0.0.1:9050=tor': 'tor'"},
        {{"-proxy=127.0.0.1:9050="}, "Invalid -proxy address or hostname, ends with '=': '127.0.0.1:9050='"},
        // With lookups off the table's name is not asked for.
        {{"-dns=0", "-proxy=proxy.test"}, "Invalid -proxy address or hostname: 'proxy.test'"},
        {{"-proxy=nowhere.test:9050=ipv4"}, "Invalid -proxy address or hostname: 'nowhere.test:9050'"},
        {{"-onion=nowhere.test"}, "Invalid -onion address or hostname: 'nowhere.test'"},
        {{"-onlynet=onion", "-onion=0"}, "Outbound connections restricted to Tor (-onlynet=onion) but the proxy for reaching the Tor network is explicitly forbidden: -onion=0"},
        {{"-onlynet=onion", "-listenonion=0"}, "Outbound connections restricted to Tor (-onlynet=onion) but the proxy for reaching the Tor network is not provided: none of -proxy, -onion or -listenonion is given"},
        {{"-externalip=nowhere.test"}, "Cannot resolve -externalip address: 'nowhere.test'"},
    };
    for (const auto& [command_line, error] : cases) {
        // Cases narrow the reachable set or turn lookups off for the whole process, and either
        // would change the outcome of the next one.
        Reset();
        const Outcome outcome{Run(command_line)};
        EXPECT_FALSE(outcome.ok) << error;
        ASSERT_EQ(outcome.errors.size(), 1U) << error;
        EXPECT_EQ(outcome.errors[0].original, error);
    }
    // None of the refusals installed a proxy.
    for (const Network net : ALL_NETWORKS) EXPECT_FALSE(GetProxy(net)) << GetNetworkName(net);
    EXPECT_FALSE(GetNameProxy());
}

TEST_F(NetworkOptions, OnionWithoutProxyLeavesTheReachableSetUntilTorSuppliesOne)
{
    // The same restriction is refused above together with -listenonion=0. Here that option keeps
    // its default, so a proxy may still come from Tor later and the start goes on.
    const Outcome onion_only{Run({"-onlynet=onion"})};
    EXPECT_TRUE(onion_only.ok);
    EXPECT_TRUE(onion_only.errors.empty());
    // -onlynet keeps just the onion network, which is then taken out as well until there is a
    // proxy for it, so nothing is left.
    EXPECT_EQ(Reachable(), std::set<Network>{});

    Reset();
    // An all-networks proxy followed by "0" empties every record again.
    EXPECT_TRUE(Run({"-proxy=127.0.0.1:9050", "-proxy=0", "-dnsseed=0"}).ok);
    // Reset had put the onion network back, so its absence comes from this run, which ends without
    // an onion proxy.
    EXPECT_FALSE(g_reachable_networks.Contains(NET_ONION));
    for (const Network net : ALL_NETWORKS) EXPECT_FALSE(GetProxy(net)) << GetNetworkName(net);
    EXPECT_FALSE(GetNameProxy());
}

TEST_F(NetworkOptions, ExternalAddressesBecomeManualLocalAddresses)
{
    EXPECT_TRUE(Run({"-externalip=me.test", "-externalip=[2001:4860::8888]:1234"}).ok);
    // Taken after Run has returned, and held while the map is read.
    const std::lock_guard lock{g_local_addresses_mutex};
    // ASSERT, because at() throws when the address is missing.
    ASSERT_EQ(g_local_addresses.count(Numeric("1.2.3.4")), 1U);
    // Just the score is compared: the option named no port, so the port comes from the chain's
    // default.
    EXPECT_EQ(g_local_addresses.at(Numeric("1.2.3.4")).score, SCORE_MANUAL);
    ASSERT_EQ(g_local_addresses.count(Numeric("2001:4860::8888")), 1U);
    // The brackets separate the IPv6 address from its port, so the whole entry, including port
    // 1234, can be compared.
    EXPECT_EQ(g_local_addresses.at(Numeric("2001:4860::8888")), (LocalAddressInfo{SCORE_MANUAL, 1234}));
}

} // namespace
