// The start-up option checks: the settings they store, the first failing check and its message
// (and whether that message is translatable), warnings that let start-up go on, the connection
// budget under a granted descriptor limit, and the host-and-port check.
#include <init.h>

#include <blockfilter.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <crypto/hex_base.h>
#include <logging.h>
#include <net.h>
#include <netbase.h>
#include <node/interface_ui.h>
#include <policy/virtual_size.h>
#include <test/util/chain_params.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <test/util/message_box_recorder.h>
#include <test/util/node_args.h>
#include <util/time.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Large enough that the grant is never what limits a run; the budget then stops at its own ceiling
// of 1024.
constexpr int PLENTY_OF_DESCRIPTORS{20000};

/** Puts the process-wide settings, the clock and the translation hook back after each test. */
class OptionChecks : public ::testing::Test
{
protected:
    // The translation hook marks texts that pass through translation. A message built without it
    // has two equal halves, and Translatable relies on that difference.
    OptionChecks()
    {
        // Every translatable text shows as such in the translated half.
        g_translation_hook = [](const char* text) { return std::string{"T:"} + text; };
    }
    // The hook, the settings and the clock are process-wide and would reach later tests. The clock
    // needs it because one test passes "-mocktime", which stays in force after the run.
    ~OptionChecks() override
    {
        g_translation_hook = nullptr;
        ResetSettings();
        SetMockTime(std::chrono::seconds{0});
    }

    // Called before every run as well as at the end, since many tests call Run several times.
    // Without it a value stored by one run, such as a filter index type, could pass for the result
    // of the next.
    static void ResetSettings()
    {
        g_node_services = m_services;
        g_filter_index_types.clear();
        g_connect_timeout_ms = DEFAULT_CONNECT_TIMEOUT;
        g_peer_connect_timeout = DEFAULT_PEER_CONNECT_TIMEOUT;
        g_available_descriptors = 0;
        g_max_peer_connections = 0;
        g_bytes_per_sigop = DEFAULT_BYTES_PER_SIGOP;
    }

    // What one run left behind. Boxes with the error style go to errors and boxes of any other
    // style to warnings, each list in the order of appearance.
    struct Outcome {
        bool ok;
        std::vector<MessageBoxRecorder::Box> errors;
        std::vector<MessageBoxRecorder::Box> warnings;
        std::vector<std::string> log;
    };

    /** Runs the checks on a fresh registry; "-regtest" is added unless chain says otherwise ("" for main). */
    Outcome Run(std::vector<std::string> command_line, const std::string& chain = "-regtest", int granted = PLENTY_OF_DESCRIPTORS,
                const std::string& config = {})
    {
        ResetSettings();
        // Points each run at the test's temporary directory, so the checks never touch the real
        // data directory of the user who runs the tests.
        command_line.push_back("-datadir=" + fs::PathToUtf8String(m_dir.path()));
        if (!chain.empty()) command_line.push_back(chain);
        ArgsManager args;
        FillNodeArgs(args, command_line, config);
        // The blocks directory is named after the process-wide chain selection.
        SelectBaseChainParams(args.GetSelectedChainType());
        const auto params{BuildChainParams(args.GetSelectedChainType())};
        // Read like the settings file, after the chain was chosen.
        args.WithSettingsStore([&](common::SettingsStore& store) {
            // The names carry no leading dash here, unlike on the command line. Most tests leave
            // the map empty, so this does nothing for them.
            for (const auto& [name, value] : m_stored) store.rw_settings[name] = value;
        });
        // Has to exist before the checks run, since it can only record boxes shown during its
        // lifetime.
        const MessageBoxRecorder recorder;
        Outcome outcome;
        {
            const LogCapture log;
            // The last argument stands in for the request to the system for file descriptors. It
            // ignores the wanted number and returns the granted one, so the results do not depend
            // on the limits of the test host.
            outcome.ok = AppInitParameterInteraction(args, *params, [granted](int) { return granted; });
            // The lines are copied here because the capture ends with this block, while the
            // outcome is returned to the test.
            outcome.log = log.lines();
        }
        for (const MessageBoxRecorder::Box& box : recorder.boxes()) {
            (box.style == CNodeUIInterface::STYLE_ERROR ? outcome.errors : outcome.warnings).push_back(box);
        }
        return outcome;
    }

    // Lives as long as the fixture object, so all runs within one test share the directory.
    TempDir m_dir;
    /** Settings-file values of every run. */
    std::map<std::string, UniValue> m_stored;
    // The service flags as they stood before any test ran. Options change single bits of the
    // global, so ResetSettings needs this untouched copy to return to.
    static inline const ServiceFlags m_services{g_node_services};
};

// Counts matching lines, not matches: a line that holds the text twice counts once.
size_t LogCount(const std::vector<std::string>& lines, const std::string& text)
{
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// Works only while the fixture's hook is set. Without a hook there is no "T:" mark to make the
// halves differ.
bool Translatable(const MessageBoxRecorder::Box& box) { return box.message.translated != box.message.original; }

TEST_F(OptionChecks, DefaultsStoreTheSettingsWithoutAMessage)
{
    const Outcome outcome{Run({})};
    EXPECT_TRUE(outcome.ok);
    EXPECT_TRUE(outcome.errors.empty());
    EXPECT_TRUE(outcome.warnings.empty());
    EXPECT_TRUE(g_filter_index_types.empty());
    // The 0x800 bit is there by default; a later test shows that it goes away with
    // "-v2transport=0".
    EXPECT_EQ(uint64_t{g_node_services}, 0x408U | 0x800U);
    // 20000 descriptors were granted, yet only 1024 are kept. Of these, 10 are required, so the
    // default of 125 connections fits and no warning appears.
    EXPECT_EQ(g_available_descriptors, 1024);
    EXPECT_EQ(g_max_peer_connections, 125);
    EXPECT_EQ(g_connect_timeout_ms, 5000);
    EXPECT_EQ(g_peer_connect_timeout, 60);
    EXPECT_EQ(g_bytes_per_sigop, 20U);
}

// One refused command line. The chain defaults to regtest, and an empty chain passes no chain
// option, which selects the main network.
struct RefusalCase {
    std::vector<std::string> command_line;
    std::string error;
    bool translatable;
    std::string chain{"-regtest"};
};

TEST_F(OptionChecks, FirstFailingCheckStopsStartUpWithItsMessage)
{
    // Only the name is formed; the directory is never created, which is what the first case needs.
    const std::string missing_dir{fs::PathToUtf8String(m_dir.path() / "nowhere")};
    // Each row must produce exactly one error, so a row with several conflicts also fixes the
    // order of the checks. With "-prune=550", "-txindex=1" and "-reindex-chainstate=1" the message
    // names "-txindex", so that check comes first. In the repeated "-blockfilterindex" row one bad
    // value is enough to refuse the list, even after a good one.
    const std::vector<RefusalCase> cases{
        {{"-blocksdir=" + missing_dir}, "Specified blocks directory \"" + missing_dir + "\" does not exist.", true},
        {{"-blockfilterindex=foo"}, "Unknown -blockfilterindex value foo.", true},
        {{"-blockfilterindex=basic", "-blockfilterindex=foo"}, "Unknown -blockfilterindex value foo.", true},
        {{"-blockfilterindex=0", "-peerblockfilters=1"}, "Cannot set -peerblockfilters without -blockfilterindex.", true},
        // Only the first of several conflicts is reported.
        {{"-prune=550", "-txindex=1", "-reindex-chainstate=1"}, "Prune mode is incompatible with -txindex.", true},
        {{"-prune=550", "-txospenderindex=1"}, "Prune mode is incompatible with -txospenderindex.", true},
        {{"-prune=550", "-reindex-chainstate=1"}, "Prune mode is incompatible with -reindex-chainstate. Use full -reindex instead.", true},
        {{"-forcednsseed=1", "-dnsseed=0"}, "Cannot set -forcednsseed to true when setting -dnsseed to false.", true},
        {{"-bind=127.0.0.1", "-listen=0"}, "Cannot set -bind or -whitebind together with -listen=0", false},
        {{"-listen=0", "-listenonion=1"}, "Cannot set -listen=0 together with -listenonion=1", false},
        {{"-maxconnections=-1"}, "-maxconnections must be greater or equal than zero", false},
        {{"-debug=foo"}, "Unsupported logging category -debug=foo.", true},
        {{"-peertimeout=0"}, "peertimeout must be a positive integer.", false},
        {{"-blockmintxfee=x"}, "Invalid amount for -blockmintxfee=<amount>: 'x'", true},
        {{"-blockmaxweight=4000001"}, "Specified -blockmaxweight (4000001) exceeds consensus maximum block weight (4000000)", true},
        {{"-blockreservedweight=1999"}, "Specified -blockreservedweight (1999) is lower than minimum safety value of (2000)", true},
        {{"-blockreservedweight=4000001"}, "Specified -blockreservedweight (4000001) exceeds consensus maximum block weight (4000000)", true},
        // Out of the 32-bit unsigned range: refused, never wrapped.
        {{"-bytespersigop=-1"}, "-bytespersigop must be a number from 0 to 4294967295", false},
        {{"-bytespersigop=4294967296"}, "-bytespersigop must be a number from 0 to 4294967295", false},
        {{"-mocktime=-1"}, "Mocktime cannot be negative: -1.", false},
        {{"-test=addrman"}, "-test=<option> can only be used with regtest", false, ""},
    };
    for (const RefusalCase& test : cases) {
        const std::string label{::testing::PrintToString(test.command_line)};
        const Outcome outcome{Run(test.command_line, test.chain)};
        EXPECT_FALSE(outcome.ok) << label;
        // An ASSERT, because the lines below read element 0, which must not happen on an empty
        // list.
        ASSERT_EQ(outcome.errors.size(), 1U) << label;
        EXPECT_EQ(outcome.errors[0].message.original, test.error) << label;
        // Some messages are meant to stay untranslated, so the flag is compared in both
        // directions.
        EXPECT_EQ(Translatable(outcome.errors[0]), test.translatable) << label;
    }
}

TEST_F(OptionChecks, OptionsReadAfterStartUpAreRefusedNow)
{
    UniValue numbers{UniValue::VARR};
    numbers.PushBack(UniValue{1});
    UniValue fraction;
    // Sets the number from its text. 1.5 is a valid JSON number but no integer, which is why the
    // block version must refuse it.
    fraction.SetNumberText("1.5");
    // Read by block building, the shutdown, RPC calls and the HTTP server half built.
    const std::pair<const char*, UniValue> cases[]{
        {"blockversion", fraction}, {"shutdownnotify", UniValue{5}}, {"deprecatedrpc", numbers},
        {"persistmempool", UniValue{5}}, {"rpcworkqueue", UniValue{UniValue::VOBJ}}, {"signer", numbers},
    };
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(name);
        // Replaces the whole map, so only the value of this case is stored.
        m_stored = {{name, value}};
        try {
            Run({});
            // Reached only when no exception came, which means that the bad value was accepted.
            ADD_FAILURE() << "taken";
        } catch (const SettingValueError& e) {
            // The exception has to name the setting at fault. A macro that only checks the
            // exception type would miss a wrong name.
            EXPECT_EQ(e.name(), name);
        }
    }

    // The settings file is read after the chain was chosen; naming another one there is an error, not an exception.
    m_stored = {{"chain", UniValue{"main"}}};
    // "-regtest" comes from the command line and "main" from the stored settings, so two chains
    // are selected at once. Run picks its chain before it stores the settings, which lets the
    // conflict surface inside the checks.
    const Outcome outcome{Run({})};
    EXPECT_FALSE(outcome.ok);
    ASSERT_EQ(outcome.errors.size(), 1U);
    EXPECT_EQ(outcome.errors[0].message.original, "Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most one.");
}

TEST_F(OptionChecks, LogLevelRefusalIsTheLoggingText)
{
    const Outcome outcome{Run({"-loglevel=foo:debug"})};
    EXPECT_FALSE(outcome.ok);
    ASSERT_EQ(outcome.errors.size(), 1U);
    // Searching backwards from position 0 can only match at the very start, so this tests the
    // beginning of the message. What follows it is left open.
    EXPECT_EQ(outcome.errors[0].message.original.rfind("Unsupported category-specific logging level -loglevel=foo:debug.", 0), 0U)
        << outcome.errors[0].message.original;
}

TEST_F(OptionChecks, AcceptedValuesBecomeTheSettings)
{
    ASSERT_TRUE(Run({"-blockfilterindex=1"}).ok);
    // The value 1 stands for every known filter type, while a name, as in the next run, selects
    // just that one.
    EXPECT_EQ(g_filter_index_types, AllBlockFilterTypes());
    ASSERT_TRUE(Run({"-blockfilterindex=basic", "-peerblockfilters=1"}).ok);
    EXPECT_EQ(g_filter_index_types, std::set<BlockFilterType>{BlockFilterType::BASIC});
    // Serving filters to peers adds the 0x40 bit to the two default parts.
    EXPECT_EQ(uint64_t{g_node_services}, 0x408U | 0x800U | 0x40U);
    ASSERT_TRUE(Run({"-peerbloomfilters=1", "-v2transport=0"}).ok);
    // Two changes at once: "-peerbloomfilters=1" adds 0x4 and "-v2transport=0" takes 0x800 away.
    // The 0x40 from the run before is gone because each run starts from the reset flags.
    EXPECT_EQ(uint64_t{g_node_services}, 0x408U | 0x4U);

    // Zero and negative timeouts are not errors. The default of 5000 ms takes their place without
    // any message.
    for (const std::string timeout : {"0", "-5"}) {
        const Outcome outcome{Run({"-timeout=" + timeout})};
        EXPECT_TRUE(outcome.ok && outcome.errors.empty() && outcome.warnings.empty()) << timeout;
        EXPECT_EQ(g_connect_timeout_ms, 5000) << timeout;
    }
    // Saturated at the 32-bit bound instead of wrapping to a negative number.
    ASSERT_TRUE(Run({"-timeout=4294967296"}).ok);
    // The value given is 2^32, and the largest 32-bit signed number, 2^31 - 1, is stored.
    // "-bytespersigop" treats the same number differently: it is refused with an error.
    EXPECT_EQ(g_connect_timeout_ms, 2147483647);
    ASSERT_TRUE(Run({"-peertimeout=7"}).ok);
    EXPECT_EQ(g_peer_connect_timeout, 7);

    // Both limits are allowed values. Their outer neighbours, 1999 and 4000001, are among the
    // refusals above.
    for (const std::string weight : {"2000", "4000000"}) EXPECT_TRUE(Run({"-blockreservedweight=" + weight}).ok) << weight;
    ASSERT_TRUE(Run({"-bytespersigop=4294967295"}).ok);
    // The largest value that fits in 32 unsigned bits, one below the refused 4294967296.
    EXPECT_EQ(g_bytes_per_sigop, 4294967295U);
    ASSERT_TRUE(Run({"-blockmintxfee=0.00001"}).ok);

    ASSERT_TRUE(Run({"-mocktime=1700000000"}).ok);
    // Shows that the option really moved the process clock, which the destructor has to undo.
    EXPECT_EQ(GetTimeSeconds(), 1700000000);
}

// One grant and what must follow from it: the descriptors kept, the connections allowed, and the
// warning shown. An empty warning means that none may appear.
struct BudgetCase {
    std::vector<std::string> command_line;
    int granted;
    int available;
    int max_connections;
    std::string warning;
};

TEST_F(OptionChecks, ConnectionBudgetFollowsTheGrantedDescriptors)
{
    // The connections are what remains after the reserve of 9 and one descriptor per bound
    // address, where no "-bind" counts as one. So 1024 - 9 - 1 = 1014, and with three addresses
    // 1024 - 9 - 3 = 1012. A grant of 256 leaves 256 - 150 = 106, and 106 - 10 = 96. The last row
    // is first cut to 2147483647 and then reduced like any other large number.
    const std::vector<BudgetCase> cases{
        {{"-maxconnections=2000"}, PLENTY_OF_DESCRIPTORS, 1024, 1014, "Reducing -maxconnections from 2000 to 1014, because of system limitations."},
        {{"-maxconnections=2000", "-bind=127.0.0.1", "-bind=127.0.0.2", "-bind=127.0.0.3"}, PLENTY_OF_DESCRIPTORS, 1024, 1012,
         "Reducing -maxconnections from 2000 to 1012, because of system limitations."},
        {{"-maxconnections=0"}, PLENTY_OF_DESCRIPTORS, 1024, 0, ""},
        // 150 of the grant stay with the databases and block files.
        {{}, 256, 106, 96, "Reducing -maxconnections from 125 to 96, because of system limitations."},
        {{"-maxconnections=4294967296"}, PLENTY_OF_DESCRIPTORS, 1024, 1014,
         "Reducing -maxconnections from 2147483647 to 1014, because of system limitations."},
    };
    for (const BudgetCase& test : cases) {
        const std::string label{::testing::PrintToString(test.command_line)};
        const Outcome outcome{Run(test.command_line, "-regtest", test.granted)};
        EXPECT_TRUE(outcome.ok) << label;
        EXPECT_EQ(g_available_descriptors, test.available) << label;
        EXPECT_EQ(g_max_peer_connections, test.max_connections) << label;
        // A request that fits, such as 0 connections, must pass without a warning.
        if (test.warning.empty()) {
            EXPECT_TRUE(outcome.warnings.empty()) << label;
        } else {
            ASSERT_EQ(outcome.warnings.size(), 1U) << label;
            EXPECT_EQ(outcome.warnings[0].message.original, test.warning) << label;
            EXPECT_TRUE(Translatable(outcome.warnings[0])) << label;
        }
    }

    // The bound interfaces and the reserve of 9 are required; 155 - 150 leaves 5 of 10.
    const Outcome short_grant{Run({}, "-regtest", 155)};
    // Lowering the number of connections cannot help here, as even none would need 10 descriptors.
    // Start-up therefore fails instead of warning.
    EXPECT_FALSE(short_grant.ok);
    ASSERT_EQ(short_grant.errors.size(), 1U);
    EXPECT_EQ(short_grant.errors[0].message.original, "Not enough file descriptors available. 5 available, 10 required.");
}

TEST_F(OptionChecks, RequestCoversTheUsableRangeAndPrivateBroadcast)
{
    std::vector<int> requests;
    ArgsManager args;
    FillNodeArgs(args, {"-regtest", "-datadir=" + fs::PathToUtf8String(m_dir.path()), "-maxconnections=2000", "-privatebroadcast"});
    // Needed before the checks for the same reason as in Run: the blocks directory follows the
    // process-wide chain.
    SelectBaseChainParams(ChainType::REGTEST);
    const auto params{BuildChainParams(ChainType::REGTEST)};
    // The references to requests stay valid, since the function is called only during this check.
    // Comparing against a list with one element below also proves that the descriptors are
    // requested exactly once.
    EXPECT_TRUE(AppInitParameterInteraction(args, *params, [&requests](int wanted) {
        requests.push_back(wanted);
        return PLENTY_OF_DESCRIPTORS;
    }));
    // 10 required + 2000 connections + 64 for private broadcast, plus the storage reserve.
    EXPECT_EQ(requests, std::vector<int>{2074 + 150});
    // The 64 take part only in the request.
    EXPECT_EQ(g_max_peer_connections, 1014);
}

TEST_F(OptionChecks, WarningsAndNoticesLetStartUpGoOn)
{
    // Five options but four warnings: "-test=addrman" is known and allowed on regtest, so it
    // passes silently, while "foo" is only reported and does not stop start-up.
    const Outcome removed{Run({"-checkpoints=0", "-limitancestorsize=1", "-limitdescendantsize=1", "-test=foo", "-test=addrman"})};
    EXPECT_TRUE(removed.ok);
    std::vector<std::string> texts;
    for (const MessageBoxRecorder::Box& box : removed.warnings) {
        texts.push_back(box.message.original);
        EXPECT_TRUE(Translatable(box)) << box.message.original;
    }
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "Option '-checkpoints' is set but checkpoints were removed. This option has no effect.",
                         "Option '-limitancestorsize' is given but ancestor size limits have been replaced with cluster size limits (see -limitclustersize). This option has no effect.",
                         "Option '-limitdescendantsize' is given but descendant size limits have been replaced with cluster size limits (see -limitclustersize). This option has no effect.",
                         "Unrecognised option \"foo\" provided in -test=<option>.",
                     }));

    const Outcome signet{Run({}, "-signet")};
    EXPECT_TRUE(signet.ok);
    const std::string magic{HexEncode(BuildChainParams(ChainType::SIGNET)->messageStart)};
    // Four bytes give eight hex digits. This guards the search below, because a magic that came
    // out empty would match any line that holds the prefix.
    ASSERT_EQ(magic.size(), 8U);
    EXPECT_EQ(LogCount(signet.log, "Signet derived magic (message start): " + magic), 1U);
    // The counter-check: on regtest the line must not appear at all.
    EXPECT_EQ(LogCount(Run({}).log, "Signet derived magic"), 0U);

    const std::string deprecation{"Warning: Support for testnet3 is deprecated and will be removed in an upcoming release. Consider switching to testnet4."};
    // The notice goes to the log and not into a message box. It belongs to testnet3 alone, as the
    // run on testnet4 shows.
    EXPECT_EQ(LogCount(Run({}, "-testnet").log, deprecation), 1U);
    EXPECT_EQ(LogCount(Run({}, "-testnet4").log, deprecation), 0U);

    const Outcome section{Run({}, "-regtest", PLENTY_OF_DESCRIPTORS, "server=1\n[foo]\nserver=1\n")};
    EXPECT_TRUE(section.ok);
    ASSERT_EQ(section.warnings.size(), 1U);
    // The section header stands on the second line of the config text, after "server=1", which
    // gives the 2 behind the file name.
    EXPECT_EQ(section.warnings[0].message.original, "zeltar.conf:2 Section [foo] is not recognized.\n");
    // Only the sentence passes through translation. The file name and line number are put in front
    // of both halves unchanged, so the mark stands in the middle of the text.
    EXPECT_EQ(section.warnings[0].message.translated, "zeltar.conf:2 T:Section [foo] is not recognized.\n");
}

TEST_F(OptionChecks, NetworkOnlyOptionsOutsideTheirSectionAreOneError)
{
    // Both ports stand above any section header, so they belong to no network and must not
    // silently apply to testnet4.
    const Outcome outcome{Run({}, "-testnet4", PLENTY_OF_DESCRIPTORS, "port=1234\nrpcport=1235\n")};
    EXPECT_FALSE(outcome.ok);
    // One box for the two options, with a line for each, so the user sees all misplaced settings
    // at once.
    ASSERT_EQ(outcome.errors.size(), 1U);
    EXPECT_EQ(outcome.errors[0].message.original,
              "Config setting for -port only applied on testnet4 network when in [testnet4] section.\n"
              "Config setting for -rpcport only applied on testnet4 network when in [testnet4] section.\n");
    EXPECT_TRUE(Translatable(outcome.errors[0]));
    // Inside their section they apply, and on regtest nothing is reported for a missing section.
    EXPECT_TRUE(Run({}, "-testnet4", PLENTY_OF_DESCRIPTORS, "[testnet4]\nport=1234\n").ok);
}

// One command line and the exact message expected for it.
struct HostPortCase {
    std::vector<std::string> command_line;
    std::string error; //!< empty when accepted
};

TEST(HostPortOptions, EveryPortAndAddressMustParse)
{
    // The default ports are the selected network's.
    SelectChainParams(ChainType::MAIN);
    // Not const, because the loops below add more rows. The row with "-port=1000" and
    // "-rpcport=1001" shows the hidden conflict: both are valid, but the node binds 1000 + 1 =
    // 1001 for its onion service. With a bad value in both options, the message names "-port"
    // although "-rpcport" was given first.
    std::vector<HostPortCase> cases{
        {{"-port=65535", "-rpcport=1"}, ""},
        // Valid ports, but the one the node itself binds for the onion service.
        {{"-server", "-port=1000", "-rpcport=1001"}, "-rpcport=1001 is the port the onion service binds (-port + 1); choose another"},
        // The -port check comes first.
        {{"-rpcport=+1", "-port=+1"}, "Invalid port specified in -port: '+1'"},
        // A network suffix is cut before the address is read, only where the option allows one.
        {{"-proxy=127.0.0.1:9050=onion", "-bind=127.0.0.1:8333=onion", "-rpcbind=[::1]:99"}, ""},
        {{"-rpcbind=[::1]:99999"}, "Invalid port specified in -rpcbind: '[::1]:99999'"},
        {{"-proxy=127.0.0.1:99999=onion"}, "Invalid port specified in -proxy: '127.0.0.1:99999=onion'"},
        {{"-onion=127.0.0.1:9050=onion"}, "Invalid port specified in -onion: '127.0.0.1:9050=onion'"},
        {{"-proxy=unix:/tmp/socket"}, "Invalid port specified in -proxy: 'unix:/tmp/socket'"},
        // Local ZMQ sockets have no port; a tcp endpoint's port is read behind its scheme, where libzmq
        // would keep only the low 16 bits of a larger one.
        {{"-zmqpubrawtx=unix:/tmp/socket", "-zmqpubhashtx=ipc:///tmp/socket", "-zmqpubsequence=tcp://[::1]:28332",
          "-zmqpubhashblock=tcp://*:65535", "-zmqpubrawblock=tcp://::1:1"}, ""},
        {{"-zmqpubhashblock=tcp://127.0.0.1:99999"}, "Invalid port specified in -zmqpubhashblock: 'tcp://127.0.0.1:99999'"},
        {{"-zmqpubhashtx=tcp://127.0.0.1:0"}, "Invalid port specified in -zmqpubhashtx: 'tcp://127.0.0.1:0'"},
        {{"-zmqpubrawblock=tcp://[::1]:65536"}, "Invalid port specified in -zmqpubrawblock: 'tcp://[::1]:65536'"},
        {{"-zmqpubrawtx=tcp://127.0.0.1"}, "Invalid port specified in -zmqpubrawtx: 'tcp://127.0.0.1'"},
        {{"-zmqpubsequence=tcp://127.0.0.1:*"}, "Invalid port specified in -zmqpubsequence: 'tcp://127.0.0.1:*'"},
        {{"-zmqpubsequence=tcp://127.0.0.1:+1"}, "Invalid port specified in -zmqpubsequence: 'tcp://127.0.0.1:+1'"},
        // Without a scheme a value still splits as host and port; a foreign scheme fails when bound.
        {{"-zmqpubhashtx=127.0.0.1:99999"}, "Invalid port specified in -zmqpubhashtx: '127.0.0.1:99999'"},
        {{"-zmqpubhashtx=foo://127.0.0.1:5555"}, ""},
        // Empty -ipfsapi means "not configured"; anything else must be one host and port.
        {{"-ipfsapi="}, ""},
        {{"-ipfsapi=[::1]:5001"}, ""},
        {{"-ipfsapi=127.0.0.1:70000"}, "Invalid -ipfsapi value '127.0.0.1:70000': expected <host>:<port>, such as 127.0.0.1:5001 or [::1]:5001"},
        {{"-ipfsapi=http://127.0.0.1:5001"}, "Invalid -ipfsapi value 'http://127.0.0.1:5001': expected <host>:<port>, such as 127.0.0.1:5001 or [::1]:5001"},
    };
    // Adds ten rows, five values for each of the two options. 0 and 65536 lie just outside the
    // valid range of 1 to 65535, and the leading space and plus sign must not be skipped as a
    // lenient number parser would.
    for (const std::string name : {"-port", "-rpcport"}) {
        for (const std::string value : {"0", "65536", " 1", "+1", ""}) {
            cases.push_back({{name + "=" + value}, "Invalid port specified in " + name + ": '" + value + "'"});
        }
    }
    for (const HostPortCase& test : cases) {
        const std::string label{::testing::PrintToString(test.command_line)};
        ArgsManager args;
        FillNodeArgs(args, test.command_line);
        // Set up after the options are filled, so it records only what the check itself shows.
        const MessageBoxRecorder recorder;
        // The return value and the message have to agree: an accepted line shows no box, a refused
        // one shows exactly one.
        EXPECT_EQ(ValidateHostPortOptions(args), test.error.empty()) << label;
        if (test.error.empty()) {
            EXPECT_TRUE(recorder.boxes().empty()) << label;
        } else {
            ASSERT_EQ(recorder.boxes().size(), 1U) << label;
            EXPECT_EQ(recorder.boxes()[0].message.original, test.error) << label;
        }
    }
}

// Upper and lower case are mixed on purpose in two of the names to show that case is ignored.
TEST(ParseNetwork, FiveNamesInAnyCaseEverythingElseUnroutable)
{
    EXPECT_EQ(ParseNetwork("ipv4"), NET_IPV4);
    EXPECT_EQ(ParseNetwork("IPv6"), NET_IPV6);
    EXPECT_EQ(ParseNetwork("onion"), NET_ONION);
    EXPECT_EQ(ParseNetwork("i2p"), NET_I2P);
    EXPECT_EQ(ParseNetwork("CJDNS"), NET_CJDNS);
    // Near misses get no help: "tor" is no other name for "onion", and the trailing space in "ipv4
    // " is not trimmed. A caller can detect a bad name by comparing with NET_UNROUTABLE.
    for (const char* other : {"", "tor", "internal", "ipv4 "}) EXPECT_EQ(ParseNetwork(other), NET_UNROUTABLE) << other;
}

} // namespace
