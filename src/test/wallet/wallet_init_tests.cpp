// The wallet's start-up hook: its 22 options and their help, its option interaction on the
// process-wide registry, and the construction of the wallet loader into the node context.
#include <walletinitinterface.h>

#include <common/args.h>
#include <interfaces/chain.h>
#include <interfaces/init.h>
#include <interfaces/wallet.h>
#include <node/context.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/util/log_capture.h>
#include <test/util/node_args.h>
#include <univalue.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

/** Reaches the registrations, which the registry keeps to itself. */
class WalletOptionArgs : public ArgsManager
{
public:
    // One registered option, with the category it was filed under moved in beside its other
    // fields.
    struct Row {
        std::string hint;
        std::string help;
        uint32_t flags;
        OptionsCategory category;
    };
    // Flattens the registry's map of categories into one map by option name. A name registered
    // under two categories would appear once, with the row of the category that comes first,
    // because emplace does not overwrite.
    std::map<std::string, Row> Rows() const
    {
        std::lock_guard lock{m_mutex};
        std::map<std::string, Row> rows;
        for (const auto& [category, options] : m_options) {
            for (const auto& [name, info] : options) rows.emplace(name, Row{info.help_param, info.help_text, info.flags, category});
        }
        return rows;
    }
};

/** The option names listed under one help heading, in the order shown. */
std::vector<std::string> NamesUnder(const std::string& help, const std::string& heading)
{
    // Walks the help text line by line. A line that starts without a space and ends in a colon is
    // a heading, and each heading decides anew whether the options below it are wanted, so the
    // next heading also ends the list. A heading that is absent gives an empty list.
    std::vector<std::string> names;
    std::istringstream lines{help};
    std::string line;
    bool inside{false};
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == ':' && line.front() != ' ') {
            inside = line == heading;
        } else if (inside && line.starts_with("  -")) {
            // For "  -keypool=<n>" the first "=" is at 10, so 8 characters from position 2 are
            // taken: "-keypool". An option without a hint or trailing space finds nothing, and the
            // huge length that results is cut by substr at the end of the line.
            names.push_back(line.substr(2, line.find_first_of("= ", 2) - 2));
        }
    }
    return names;
}

// Builds the help from a registry of its own, so options in the process-wide one do not show up.
// "-help-debug" has to be registered before it can be parsed, and it is registered in both modes,
// which is why it appears in the lists expected from either.
std::string WalletHelp(bool debug)
{
    ArgsManager args;
    args.AddArg("-help-debug", "", ANY_VALUE, CAT_DEBUG_TEST);
    g_wallet_init_interface.AddWalletOptions(args);
    std::vector<const char*> argv{"zeltard"};
    if (debug) argv.push_back("-help-debug");
    std::string error;
    EXPECT_TRUE(args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
    return args.BuildHelpMessage();
}

TEST(WalletInit, OptionTableRowsAndHelp)
{
    WalletOptionArgs args;
    g_wallet_init_interface.AddWalletOptions(args);
    const std::map<std::string, WalletOptionArgs::Row> rows{args.Rows()};
    constexpr uint32_t ANY{ANY_VALUE};
    constexpr uint32_t DEBUG_ONLY{ANY_VALUE | HELP_DEBUG_ONLY};
    const std::vector<std::tuple<std::string, std::string, uint32_t, OptionsCategory>> expected{
        {"-addresstype", "", ANY, CAT_WALLET},
        {"-avoidpartialspends", "", ANY, CAT_WALLET},
        {"-changetype", "", ANY, CAT_WALLET},
        {"-consolidatefeerate", "=<amt>", ANY, CAT_WALLET},
        {"-disablewallet", "", ANY, CAT_WALLET},
        {"-discardfee", "=<amt>", ANY, CAT_WALLET},
        {"-fallbackfee", "=<amt>", ANY, CAT_WALLET},
        {"-keypool", "=<n>", ANY, CAT_WALLET},
        {"-maxapsfee", "=<n>", ANY, CAT_WALLET},
        {"-maxtxfee", "=<amt>", ANY, CAT_DEBUG_TEST},
        {"-mintxfee", "=<amt>", ANY, CAT_WALLET},
        {"-signer", "=<cmd>", ANY, CAT_WALLET},
        {"-spendzeroconfchange", "", ANY, CAT_WALLET},
        {"-txconfirmtarget", "=<n>", ANY, CAT_WALLET},
        {"-wallet", "=<path>", ANY_VALUE | PER_NETWORK, CAT_WALLET},
        {"-walletbroadcast", "", ANY, CAT_WALLET},
        {"-walletdir", "=<dir>", ANY_VALUE | PER_NETWORK, CAT_WALLET},
        {"-walletnotify", "=<cmd>", ANY, CAT_WALLET},
        {"-walletrbf", "", ANY, CAT_WALLET},
        {"-unsafesqlitesync", "", DEBUG_ONLY, CAT_WALLET_DEBUG},
        {"-walletrejectlongchains", "", DEBUG_ONLY, CAT_WALLET_DEBUG},
        {"-walletcrosschain", "", DEBUG_ONLY, CAT_WALLET_DEBUG},
    };
    // Equal sizes together with the lookups below make this an exact match: an option added to the
    // code but not to this table fails here, and one that was removed fails in the loop.
    EXPECT_EQ(rows.size(), expected.size());
    for (const auto& [name, hint, flags, category] : expected) {
        const auto it{rows.find(name)};
        ASSERT_NE(it, rows.end()) << name;
        EXPECT_EQ(it->second.hint, hint) << name;
        EXPECT_EQ(it->second.flags, flags) << name;
        EXPECT_EQ(it->second.category, category) << name;
    }

    // at throws on an unknown name, but the loop above has already ended the test if an expected
    // option is missing.
    const auto help_of{[&rows](const std::string& name) { return rows.at(name).help; }};
    EXPECT_EQ(help_of("-addresstype"), R"(What type of addresses to use ("legacy", "p2sh-segwit", "bech32", "bech32m", default: "bech32"))");
    // These endings also pin how amounts are printed: zeros at the end are dropped, but two
    // decimals are kept, hence 0.10, 0.00001 and 0.00.
    EXPECT_TRUE(help_of("-maxtxfee").ends_with("(default: 0.10)")) << help_of("-maxtxfee");
    EXPECT_TRUE(help_of("-mintxfee").ends_with("(default: 0.00001)")) << help_of("-mintxfee");
    EXPECT_NE(help_of("-keypool").find("(default: 1000, at most 999999)"), std::string::npos);
    EXPECT_NE(help_of("-consolidatefeerate").find("(in ZLT/kvB)"), std::string::npos);
    EXPECT_TRUE(help_of("-consolidatefeerate").ends_with("(default: 0.0001).")) << help_of("-consolidatefeerate");
    EXPECT_TRUE(help_of("-fallbackfee").ends_with("(default: 0.00)"));
    EXPECT_TRUE(help_of("-avoidpartialspends").ends_with("otherwise default: 0."));
    EXPECT_TRUE(help_of("-walletrbf").ends_with("(RPC only, default: 1)"));
    EXPECT_TRUE(help_of("-walletnotify").starts_with("Execute command when a wallet transaction changes. %s in cmd is replaced by TxID, %w is replaced"));
    EXPECT_NE(help_of("-walletnotify").find("%b is replaced by the hash"), std::string::npos);
    EXPECT_NE(help_of("-walletnotify").find("%h is replaced by the block height"), std::string::npos);
    EXPECT_TRUE(help_of("-unsafesqlitesync").ends_with("(default: false)"));

    const std::string plain{WalletHelp(/*debug=*/false)};
    const std::string debug{WalletHelp(/*debug=*/true)};
    // In alphabetical order, as the help prints them, and without "-maxtxfee", which is filed
    // under the general debugging options and so is checked in the second list.
    const std::vector<std::string> wallet_options{"-addresstype", "-avoidpartialspends", "-changetype", "-consolidatefeerate", "-disablewallet",
                                                  "-discardfee", "-fallbackfee", "-keypool", "-maxapsfee", "-mintxfee", "-signer",
                                                  "-spendzeroconfchange", "-txconfirmtarget", "-wallet", "-walletbroadcast", "-walletdir",
                                                  "-walletnotify", "-walletrbf"};
    // Asking for debug help must not change these two sections; it only adds the one checked at
    // the end.
    for (const std::string* help : {&plain, &debug}) {
        EXPECT_EQ(NamesUnder(*help, "Wallet options:"), wallet_options);
        EXPECT_EQ(NamesUnder(*help, "Debugging/Testing options:"), (std::vector<std::string>{"-help-debug", "-maxtxfee"}));
    }
    // With its options hidden the section loses its heading too, so plain help does not hint that
    // there is more.
    EXPECT_EQ(plain.find("Wallet debugging/testing options:"), std::string::npos);
    for (const char* hidden : {"-unsafesqlitesync", "-walletrejectlongchains", "-walletcrosschain"}) EXPECT_EQ(plain.find(hidden), std::string::npos) << hidden;
    // The order is that of the help and not of the table above, where "-walletrejectlongchains" is
    // registered before "-walletcrosschain".
    EXPECT_EQ(NamesUnder(debug, "Wallet debugging/testing options:"),
              (std::vector<std::string>{"-unsafesqlitesync", "-walletcrosschain", "-walletrejectlongchains"}));
}

/** Command-line values in the process-wide registry, taken out again at the end. */
class GlobalCommandLine
{
public:
    // Names are given without the leading dash, as the settings store keeps them. A value already
    // stored under a name is replaced and is not brought back by the destructor, so this suits
    // names that the test process leaves unset.
    explicit GlobalCommandLine(const std::map<std::string, std::vector<UniValue>>& values) : m_values{values}
    {
        globalArgs.WithSettingsStore([&](common::SettingsStore& store) {
            for (const auto& [name, list] : m_values) store.command_line_values[name] = list;
        });
    }
    ~GlobalCommandLine()
    {
        globalArgs.WithSettingsStore([&](common::SettingsStore& store) {
            for (const auto& [name, list] : m_values) store.command_line_values.erase(name);
            // ParameterInteraction may set this one by itself, so it is not among m_values. Left
            // behind, the false from the "-blocksonly" case would still be there in the last case,
            // which expects no value.
            store.forced_values.erase("walletbroadcast");
        });
    }
    // A copy would take the values out of the registry when it died, while the first object still
    // counted on them.
    GlobalCommandLine(const GlobalCommandLine&) = delete;
    GlobalCommandLine& operator=(const GlobalCommandLine&) = delete;

private:
    std::map<std::string, std::vector<UniValue>> m_values;
};

TEST(WalletInit, ParameterInteraction)
{
    const UniValue on{"1"};
    // An empty walletbroadcast means the option has no value at all, which is not the same as
    // false. In the first case "-disablewallet" outranks "-blocksonly": both wallets are reported
    // as ignored and broadcasting is left unset. In the third the user's own "-walletbroadcast"
    // stands, so nothing is changed and nothing logged.
    const struct {
        std::map<std::string, std::vector<UniValue>> command_line;
        std::vector<std::string> logged;
        std::optional<bool> walletbroadcast;
    } cases[]{
        {{{"disablewallet", {on}}, {"wallet", {UniValue{"first"}, UniValue{"second"}}}, {"blocksonly", {on}}},
         {"Parameter interaction: -disablewallet -> ignoring -wallet=first", "Parameter interaction: -disablewallet -> ignoring -wallet=second"},
         std::nullopt},
        {{{"blocksonly", {on}}}, {"Parameter interaction: -blocksonly=1 -> setting -walletbroadcast=0"}, false},
        {{{"blocksonly", {on}}, {"walletbroadcast", {on}}}, {}, true},
        {{{"wallet", {UniValue{"kept"}}}}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        LogCapture log;
        GlobalCommandLine command_line{c.command_line};
        EXPECT_TRUE(g_wallet_init_interface.ParameterInteraction());
        std::vector<std::string> logged;
        for (const std::string& line : log.lines()) {
            // Cuts off what the logger puts before the message and the newline after it. For "x
            // Parameter interaction: a\n" the match is at 2 and the last other character at 25, so
            // 25 + 1 - 2 = 24 characters remain.
            if (const size_t at{line.find("Parameter interaction: ")}; at != std::string::npos) logged.push_back(line.substr(at, line.find_last_not_of('\n') + 1 - at));
        }
        EXPECT_EQ(logged, c.logged);
        EXPECT_EQ(globalArgs.GetOptionBool("-walletbroadcast"), c.walletbroadcast);
    }
}

TEST(WalletInit, ParameterInteractionRefusesAKeyPoolTooLargeToFill)
{
    // A pool every wallet load would refuse ends the start instead; without wallets nothing fills one.
    const struct {
        // The limit lies between 999999, still accepted, and 1000000. A negative size is let
        // through, and the largest signed 64-bit number must be refused as too large and not wrap
        // round to something small. The last row repeats a refused size with wallets disabled and
        // is accepted.
        const char* keypool;
        bool disabled;
        bool accepted;
    } cases[]{
        {"999999", false, true},
        {"-5", false, true},
        {"1000000", false, false},
        {"9223372036854775807", false, false},
        {"1000000", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string{c.keypool} + (c.disabled ? " -disablewallet" : ""));
        std::map<std::string, std::vector<UniValue>> command_line{{"keypool", {UniValue{std::string{c.keypool}}}}};
        if (c.disabled) command_line["disablewallet"] = {UniValue{"1"}};
        GlobalCommandLine given{command_line};
        EXPECT_EQ(g_wallet_init_interface.ParameterInteraction(), c.accepted);
    }
}

TEST(WalletInit, ParameterInteractionRefusesWalletOptionsOfTheWrongKind)
{
    // Each is read only when a wallet loads or spends, long after start-up; start-up refuses it.
    const struct {
        // What counts as wrong depends on the option: a number is refused for "walletrbf", a
        // yes-or-no option, but accepted for "walletnotify", a text option, which in turn refuses
        // an object.
        const char* name;
        UniValue stored;
        bool disabled;
        bool refused;
    } cases[]{
        {"walletrbf", UniValue{5}, false, true},
        {"walletnotify", UniValue{UniValue::VOBJ}, false, true},
        {"txconfirmtarget", UniValue{UniValue::VARR}, false, true},
        {"walletnotify", UniValue{5}, false, false},
        // Without wallets nothing reads them.
        {"walletrbf", UniValue{5}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string{c.name} + "=" + c.stored.Write() + (c.disabled ? " -disablewallet" : ""));
        // In the enabled rows the map is empty and the object only does its clean-up at the end of
        // the round.
        GlobalCommandLine command_line{c.disabled ? std::map<std::string, std::vector<UniValue>>{{"disablewallet", {UniValue{"1"}}}}
                                                  : std::map<std::string, std::vector<UniValue>>{}};
        // Stored among the read-write settings because values there keep their JSON type, whereas
        // a command line can only supply text. GlobalCommandLine does not know about this entry,
        // so the loop erases it itself before the next row.
        globalArgs.WithSettingsStore([&](common::SettingsStore& store) { store.rw_settings[c.name] = c.stored; });
        try {
            // The outcome is checked both ways: getting past this call is right only for a row
            // that is not refused, and the exception is right only for one that is. The exception
            // must also name the option, so that the user learns which setting to correct.
            EXPECT_TRUE(g_wallet_init_interface.ParameterInteraction());
            EXPECT_FALSE(c.refused);
        } catch (const SettingValueError& e) {
            EXPECT_TRUE(c.refused);
            EXPECT_EQ(e.name(), c.name);
        }
        globalArgs.WithSettingsStore([&](common::SettingsStore& store) { store.rw_settings.erase(c.name); });
    }
}

/** A program whose wallet loader serves one test command. */
class TestInit : public interfaces::Init
{
public:
    // Keeps a reference, so the ArgsManager has to outlive this object; the test declares it first
    // for that reason.
    explicit TestInit(ArgsManager& args) : m_args{args} {}
    std::unique_ptr<interfaces::WalletLoader> makeWalletLoader(interfaces::Chain& chain) override
    {
        return wallet::MakeWalletLoaderImpl(chain, m_args, m_commands);
    }

private:
    ArgsManager& m_args;
    // The handler answers with a fixed text and returns true to say that it dealt with the
    // request. Getting "served" back therefore proves that commands given to the loader end up in
    // the RPC table.
    const std::vector<CRPCCommand> m_commands{{"wallet", "walletinittest",
                                               [](const JSONRPCRequest&, UniValue& result, bool) {
                                                   result = UniValue{"served"};
                                                   return true;
                                               },
                                               {}, 0}};
};

TEST(WalletInit, ConstructAddsTheLoaderUnlessDisabled)
{
    // While the server is warming up, dispatch refuses requests with an error of its own, which
    // would hide the answers compared below. The state belongs to the whole process, so
    // BeginRPCWarmup puts it back after the loop.
    EndRPCWarmup();
    // The disabled round comes first, before this test has put "walletinittest" into the
    // process-wide table.
    for (const bool disabled : {true, false}) {
        ArgsManager args;
        FillNodeArgs(args, disabled ? std::vector<std::string>{"-disablewallet"} : std::vector<std::string>{});
        TestInit init{args};
        node::NodeContext node;
        node.args = &args;
        node.init_interface = &init;
        // The chain interface must be in place before Construct, because the loader is made from
        // it. The node is declared after args and init and so is destroyed before them.
        node.chain_interface = interfaces::MakeChain(node);
        LogCapture log;
        g_wallet_init_interface.Construct(node);
        // As the start-up does once the clients exist.
        for (const auto& client : node.chain_clients) client->registerRpcs();

        JSONRPCRequest request;
        request.method = "walletinittest";
        request.params = UniValue{UniValue::VARR};
        // Holds either the result or the error code as JSON text, so that both rounds can compare
        // a single string. Write keeps the quotes, which is why the expected answer is "served"
        // with its quotation marks.
        std::string answer;
        try {
            answer = g_rpc_table.dispatch(request).Write();
        } catch (const UniValue& error) {
            answer = error["code"].Write();
        }
        // True in both rounds: it tells whether the program has wallet code at all, not whether
        // "-disablewallet" was given.
        EXPECT_TRUE(g_wallet_init_interface.HasWalletSupport());
        if (disabled) {
            EXPECT_EQ(log.Count("Wallet disabled!"), 1u);
            EXPECT_EQ(node.wallet_loader, nullptr);
            EXPECT_TRUE(node.chain_clients.empty());
            EXPECT_EQ(answer, std::to_string(RPC_METHOD_NOT_FOUND));
        } else {
            EXPECT_EQ(log.Count("Wallet disabled!"), 0u);
            ASSERT_EQ(node.chain_clients.size(), 1u);
            // The loader is owned by chain_clients; wallet_loader only points to that same object
            // and must not be used once the list is cleared.
            EXPECT_EQ(node.wallet_loader, node.chain_clients.front().get());
            EXPECT_EQ(answer, R"("served")");
        }
    }
    BeginRPCWarmup();

    // A program whose Init offers no loader runs without one.
    ArgsManager args;
    FillNodeArgs(args, {});
    interfaces::Init without_loader;
    node::NodeContext node;
    node.args = &args;
    node.init_interface = &without_loader;
    node.chain_interface = interfaces::MakeChain(node);
    g_wallet_init_interface.Construct(node);
    // The missing loader is not added as a null entry, which a loop over the clients, like the one
    // above, would dereference.
    EXPECT_TRUE(node.chain_clients.empty());
    EXPECT_EQ(node.wallet_loader, nullptr);
}

} // namespace
