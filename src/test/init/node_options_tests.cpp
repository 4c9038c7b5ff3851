/*
 * Checks the node's option table from four sides: the rendered help against checked-in texts, the
 * number, flag words and categories of the registrations, single help texts with computed values,
 * and command lines that parse or are refused. RegisterForEightGiB fills a registry with a fixed
 * memory size, and TableArgs opens its option map for lookups by name. Names that come from shared
 * helpers are collected separately and taken out before the table's own options are counted. Each
 * test builds its own registries, so the tests can run in any order.
 */
#include <init/node_options.h>

#include <chainparams.h>
#include <common/args.h>
#include <init/common.h>
#include <walletinitinterface.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Typed as size_t so that products such as 8 * GIB are computed in that type. That value is 2^33,
// which needs a 64-bit size_t.
constexpr size_t GIB{size_t{1} << 30};

/** Reaches the registrations, which the registry keeps to itself. */
class TableArgs : public ArgsManager
{
public:
    /** Flag word and category of every registered name. */
    std::map<std::string, std::pair<uint32_t, OptionsCategory>> Registrations() const
    {
        // The option map belongs to this mutex. The result is a copy, so callers can use it after
        // the lock is gone.
        std::lock_guard lock{m_mutex};
        std::map<std::string, std::pair<uint32_t, OptionsCategory>> out;
        for (const auto& [category, options] : m_options) {
            // emplace keeps the first entry, so a name found under two categories counts once,
            // with the category visited first.
            for (const auto& [name, info] : options) out.emplace(name, std::pair{info.flags, category});
        }
        return out;
    }
    std::string HelpText(const std::string& name) const
    {
        std::lock_guard lock{m_mutex};
        for (const auto& [category, options] : m_options) {
            const auto it{options.find(name)};
            if (it != options.end()) return it->second.help_text;
        }
        // A marker instead of an empty text: a misspelled name in a table below then shows up
        // clearly in the failure message.
        return "<not registered>";
    }
};

/** A fixed machine, so the "-dbcache" default in the help does not depend on the test host. */
void RegisterForEightGiB(ArgsManager& args, bool can_listen_ipc = false)
{
    RegisterNodeOptions(args, can_listen_ipc, 8 * GIB);
}

std::string ReadDataFile(const std::string& name)
{
    // Binary mode keeps line ends as they are, because the comparison is byte for byte. A file
    // that cannot be opened yields an empty text, so the comparison fails rather than this
    // function.
    std::ifstream file{std::string{ZELTAR_TEST_DATA_DIR} + "/" + name, std::ios::binary};
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string HelpFor(const std::vector<const char*>& argv)
{
    ArgsManager args;
    RegisterForEightGiB(args);
    std::string error;
    // Parsing has to come first, since the registry decides from the parsed options whether the
    // help includes the debug-only entries. The first element of argv is the program name and is
    // not read as an option.
    EXPECT_TRUE(args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
    return args.BuildHelpMessage();
}

/** The names every helper the table calls registers, besides the table's own. */
std::set<std::string> NamesOfHelpers()
{
    TableArgs helpers;
    RegisterHelpOptions(helpers);
    init::RegisterLoggingOptions(helpers);
    RegisterChainOptions(helpers);
    g_wallet_init_interface.AddWalletOptions(helpers);
    std::set<std::string> names;
    for (const auto& [name, entry] : helpers.Registrations()) names.insert(name);
    // These hidden names are listed by hand because none of the four helpers above is relied on to
    // register them. A new hidden name of this kind has to be added here, or it will raise the
    // count of the table's own options.
    for (const char* hidden : {"-dbcrashratio", "-forcecompactdb", "-choosedatadir", "-lang", "-min", "-resetguisettings", "-splash", "-uiplatform", "-daemon",
                               "-daemonwait"}) {
        names.insert(hidden);
    }
    return names;
}

} // namespace

// The checked-in texts were reviewed option by option against the table; see contrib/testgen.
TEST(NodeOptions, HelpMatchesCheckedInTexts)
{
    const std::string help{HelpFor({"zeltard", "-help"})};
    const std::string help_debug{HelpFor({"zeltard", "-help-debug"})};
    // Setting this variable writes the current texts to the given directory, as a way to renew the
    // checked-in ones. The comparisons below still run against the checked-in files, so the run
    // that writes changed texts can still fail.
    if (const char* out{std::getenv("ZELTAR_WRITE_HELP_TEXTS")}) {
        std::ofstream{std::string{out} + "/zeltard_help.txt", std::ios::binary} << help;
        std::ofstream{std::string{out} + "/zeltard_help_debug.txt", std::ios::binary} << help_debug;
    }
    EXPECT_EQ(help, ReadDataFile("zeltard_help.txt"));
    EXPECT_EQ(help_debug, ReadDataFile("zeltard_help_debug.txt"));
    for (const std::string* text : {&help, &help_debug}) {
        EXPECT_EQ(text->find("-ipcbind"), std::string::npos);
        EXPECT_EQ(text->find("IPC interprocess connection options:"), std::string::npos);
        // The line break after "-h" and "-daemon" ends the name there; without it "-h" would also
        // match "-help". The two spaces put in front below restrict the search to the start of an
        // option entry, so a mention inside another option's description does not count.
        for (const char* unlisted : {"-checkpoints", "-dumptxoutsetpause", "-limitancestorsize", "-limitdescendantsize", "-dbcrashratio", "-daemon\n", "-lang", "-h\n", "-?"}) {
            EXPECT_EQ(text->find(std::string{"  "} + unlisted), std::string::npos) << unlisted;
        }
    }
    // A debug-only option is missing from the plain help and present in the debug help, which
    // shows that the two texts really differ in scope.
    EXPECT_EQ(help.find("-acceptstalefeeestimates"), std::string::npos);
    EXPECT_NE(help_debug.find("-acceptstalefeeestimates"), std::string::npos);
}

TEST(NodeOptions, RegistrationAndFlagWordCounts)
{
    TableArgs args;
    RegisterForEightGiB(args);
    const auto registered{args.Registrations()};
    EXPECT_EQ(registered.size(), 202U);

    const std::set<std::string> helper_names{NamesOfHelpers()};
    std::map<uint32_t, int> flag_words;
    int own{0};
    for (const auto& [name, entry] : registered) {
        // "-help-debug" is also registered by a helper but counts as one of the table's own, so it
        // is exempt from the skip.
        if (helper_names.count(name) && name != "-help-debug") continue;
        ++own;
        ++flag_words[entry.first];
    }
    EXPECT_EQ(own, 141);
    // The counts add up to the 141 above: 97 + 32 + 6 + 4 + 1 + 1. An option added to the table
    // changes the total of 202, the 141 and one entry here, and the 203 further down.
    const std::map<uint32_t, int> expected{{0x001, 97}, {0x101, 32}, {0x201, 6}, {0x401, 4}, {0x021, 1}, {0x041, 1}};
    EXPECT_EQ(flag_words, expected);
    EXPECT_EQ(registered.at("-datadir").first, 0x021U);
    EXPECT_EQ(registered.at("-proxy").first, 0x041U);
    EXPECT_EQ(registered.at("-uacomment").second, CAT_DEBUG_TEST);
    EXPECT_EQ(registered.at("-acceptstalefeeestimates").second, CAT_DEBUG_TEST);
    EXPECT_EQ(registered.at("-ipfsapi").second, CAT_OPTIONS);
    EXPECT_EQ(registered.at("-signer").second, CAT_WALLET);
    for (const char* hidden : {"-checkpoints", "-dumptxoutsetpause", "-limitancestorsize", "-limitdescendantsize", "-h", "-?", "-daemon", "-lang"}) {
        EXPECT_EQ(registered.at(hidden).second, CAT_HIDDEN) << hidden;
    }
    EXPECT_EQ(registered.count("-ipcbind"), 0U);

    TableArgs with_ipc;
    RegisterForEightGiB(with_ipc, /*can_listen_ipc=*/true);
    const auto with_ipc_registered{with_ipc.Registrations()};
    // One more than without IPC: "-ipcbind" is the only name that the flag adds.
    EXPECT_EQ(with_ipc_registered.size(), 203U);
    EXPECT_EQ(with_ipc_registered.at("-ipcbind"), (std::pair<uint32_t, OptionsCategory>{0x001, CAT_IPC}));
}

TEST(NodeOptions, ComputedHelpTexts)
{
    TableArgs args;
    RegisterForEightGiB(args);
    // Each row gives an option and a part that its help must contain, so an option may have
    // several rows. The port rows hang together: on main the peer port is 1618, the onion bind is
    // one above it at 1619 and the RPC port one below it at 1617, and the other networks keep the
    // same distances.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"-port", "(default: 1618, testnet3: 11618, testnet4: 21618, signet: 31618, regtest: 41618)"},
        {"-bind", "(default: 127.0.0.1:1619=onion, testnet3: 127.0.0.1:11619=onion, testnet4: 127.0.0.1:21619=onion, signet: 127.0.0.1:31619=onion, "
                  "regtest: 127.0.0.1:41619=onion)"},
        {"-rpcport", "(default: 1617, testnet3: 11617, testnet4: 21617, signet: 31617, regtest: 41617)"},
        {"-dbcache", "(minimum 4, at most 100000000000, default: 1024)"},
        {"-par", "(0 = auto, up to 15, <0 = leave that many cores free, default: 0)"},
        {"-maxconnections", "(default: 125)"},
        {"-maxconnections", "which have a separate limit of 8. "},
        {"-maxconnections", "which have a separate limit of 64."},
        {"-prune", ">=550 = automatically prune"},
        {"-checklevel", ": level 0 reads the blocks from disk, level 1 verifies block validity, level 2 verifies undo data, level 3 checks disconnection of "
                        "tip blocks, level 4 tries to reconnect the blocks, each level includes the checks of the previous levels (0-4, default: 3)"},
        {"-incrementalrelayfee", "(default: 0.00000100)"},
        {"-dustrelayfee", "(default: 0.00003000)"},
        {"-minrelaytxfee", "(in ZLT/kvB)"},
        {"-minrelaytxfee", "(default: 0.00000100)"},
        {"-blockmintxfee", "(default: 0.00000001)"},
        {"-checkblockindex", "(default: 0, regtest: 1)"},
        {"-checkmempool", "(default: 0, regtest: 1)"},
        {"-blockfilterindex", "(default: 0, values: basic)."},
        {"-onlynet", "(ipv4, ipv6, onion, i2p, cjdns)"},
        {"-whitebind", "Allowed permissions: bloomfilter (allow requesting KEP37"},
        {"-test", "Options include : addrman (use deterministic addrman), "},
        {"-conf", "(default: zeltar.conf)"},
        {"-settings", "(default: settings.json)"},
        {"-pid", "(default: zeltard.pid)"},
        {"-acceptstalefeeestimates", "(regtest only; default: 0) fee estimates are considered stale if they are 60 hours old"},
        {"-ipfspintrackermax", "(default: 10000)"},
        {"-assumevalid", "(0 to verify all, default: "},
        {"-blocknotify", "(%s in cmd is replaced by block hash)"},
    };
    for (const auto& [name, part] : cases) {
        EXPECT_NE(args.HelpText(name).find(part), std::string::npos) << name << " lacks " << part << "\nin: " << args.HelpText(name);
    }
    // Every per-network hash is 64 hex digits; regtest is not named.
    EXPECT_EQ(args.HelpText("-minimumchainwork").find("regtest"), std::string::npos);
    // The literal is the whole text with its four values left out, so the real text must be longer
    // by 4 * 64 = 256 characters. A shortened value or an additional network would change the
    // length.
    EXPECT_EQ(args.HelpText("-minimumchainwork").size(), std::string{"Minimum work assumed to exist on a valid chain in hex (default: , testnet3: , testnet4: , signet: )"}.size() + 4 * 64);
}

TEST(NodeOptions, DbcacheDefaultFollowsMachineMemory)
{
    // The limit itself belongs to the larger default: exactly 4 GiB gives 1024, one byte less
    // gives 450. When the memory size is unknown, the smaller default applies.
    const std::vector<std::pair<std::optional<size_t>, std::string>> cases{
        {4 * GIB, "default: 1024)"},
        {4 * GIB - 1, "default: 450)"},
        {std::nullopt, "default: 450)"},
    };
    for (const auto& [memory, expected] : cases) {
        TableArgs args;
        RegisterNodeOptions(args, false, memory);
        EXPECT_NE(args.HelpText("-dbcache").find(expected), std::string::npos) << args.HelpText("-dbcache");
    }
}

TEST(NodeOptions, CommandLineFormsAcceptedAndRefused)
{
    // An empty error means that the line must parse. "-proxy" may be negated but not given without
    // a value, while "-datadir" may not be negated. "-ipcbind" is refused like an unknown name,
    // because the registry is filled without IPC support.
    const std::vector<std::pair<std::vector<const char*>, std::string>> cases{
        {{"zeltard", "-checkpoints", "-h", "-?", "-limitancestorsize=1", "-limitdescendantsize=1"}, ""},
        {{"zeltard", "-dbcrashratio=1", "-forcecompactdb", "-choosedatadir", "-lang=de", "-min", "-resetguisettings", "-splash", "-uiplatform=x", "-daemon=0",
          "-daemonwait=0"},
         ""},
        {{"zeltard", "-noproxy"}, ""},
        {{"zeltard", "-proxy"}, "Can not set -proxy with no value. Please specify value with -proxy=value."},
        {{"zeltard", "-nodatadir"}, "Negating of -datadir is meaningless and therefore forbidden"},
        {{"zeltard", "-ipcbind=x"}, "Invalid parameter -ipcbind=x"},
    };
    for (const auto& [argv, expected_error] : cases) {
        // A new registry for each line, so options parsed for one case cannot influence the next.
        ArgsManager args;
        RegisterForEightGiB(args);
        std::string error;
        const bool parsed{args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)};
        EXPECT_EQ(parsed, expected_error.empty()) << argv[1];
        EXPECT_EQ(error, expected_error) << argv[1];
    }
}
