// The node interface a front end drives: neutral answers without components, the settings
// operations against a real settings file, warnings, signers, RPC, chain figures, the UI
// subscriptions, and (in child processes) the start-up steps, shutdown and the assertions.
#include <interfaces/node.h>

#include <chain.h>
#include <chainparams.h>
#include <common/args.h>
#include <addrman.h>
#include <banman.h>
#include <common/settings.h>
#include <init.h>
#include <interfaces/chain.h>
#include <interfaces/mining.h>
#include <kernel/context.h>
#include <key.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <net_local.h>
#include <netgroup.h>
#include <node/warnings.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/util/connman_fixture.h>
#include <test/util/file_helpers.h>
#include <test/util/lent_node_context.h>
#include <test/util/log_capture.h>
#include <test/util/mempool_accept.h>
#include <test/util/node_args.h>
#include <test/util/tcp_pair.h>
#include <test/util/test_chain.h>
#include <util/chaintype.h>
#include <util/fs_helpers.h>
#include <util/signalinterrupt.h>
#include <util/threadinterrupt.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives interfaces::Node over a NodeContext that holds just the components a test needs, and
// compares the answers with those components. The fixtures prepare that context: settings over a
// real file, signers over a shell script, RPC over a probe command, the network over loopback
// peers, submission over a chain with a pool. The node points at the context instead of copying
// it, so members set after MakeNode still count. Tests that change process-wide state do so in a
// child process, which gathers its failed conditions in ChildChecks and answers through its exit
// status.
std::string ReadText(const fs::path& path)
{
    std::ifstream file{path};
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

// Replaces the whole content of the file. The stream closes when the function returns, so the text
// is already in the file when the caller reads it back or runs it as a script.
void WriteText(const fs::path& path, const std::string& text)
{
    std::ofstream file{path, std::ios::trunc};
    file << text;
}

// Parses the file anew, so a test sees what is on disk and not what the registry holds in memory.
// A parse error fails the test without ending it, and the first message is printed if there is
// one.
common::SettingsMap ReadSettings(const fs::path& path)
{
    common::SettingsMap values;
    std::vector<std::string> errors;
    EXPECT_TRUE(common::ReadSettingsJson(path, values, errors)) << (errors.empty() ? "" : errors[0]);
    return values;
}

// The context is empty, so these queries have to cope with a null component and answer with zero,
// false or an empty value. NodeInterfaceDeathTest covers the calls that stop the process instead.
TEST(NodeInterfaceNeutral, AnswersNeutrallyWithEveryOptionalComponentAbsent)
{
    node::NodeContext context;
    const std::unique_ptr<interfaces::Node> node{interfaces::MakeNode(context)};
    EXPECT_EQ(node->context(), &context);
    EXPECT_EQ(node->peerCount(ConnectionDirection::Both), 0u);
    EXPECT_EQ(node->bytesSent(), 0);
    EXPECT_EQ(node->bytesReceived(), 0);
    EXPECT_EQ(node->mempoolTxCount(), 0u);
    EXPECT_EQ(node->mempoolMemoryUsage(), 0u);
    EXPECT_EQ(node->mempoolMemoryLimit(), 0u);
    EXPECT_FALSE(node->networkEnabled());
    EXPECT_FALSE(node->disconnectPeerById(0));
    EXPECT_FALSE(node->disconnectPeerByAddress(LookupNumeric("127.0.0.1")));
    banmap_t banned;
    EXPECT_FALSE(node->bannedList(banned));
    EXPECT_FALSE(node->banSubnet(LookupNumeric("127.0.0.1"), 60));
    EXPECT_FALSE(node->unbanSubnet(CSubNet{LookupNumeric("127.0.0.1")}));
    EXPECT_TRUE(node->localAddressMap().empty());
    // With no pool to ask, the rate is a fallback of 3000 per 1000 bytes. The mempool test uses
    // 1234, so the two sources cannot be confused.
    EXPECT_EQ(node->dustRelayFeeRate(), CFeeRate(3000, 1000));
    // No peer manager yet, so nothing is announced.
    EXPECT_EQ(node->userAgent(), "");
    // There is no connection manager to keep the flag, so switching the network on has no effect
    // and the next query still answers false.
    node->setNetworkEnabled(true);
    EXPECT_FALSE(node->networkEnabled());

    // The list starts with one element, so finding it empty afterwards proves that the call clears
    // its output even when it answers false.
    interfaces::Node::NodesStats stats(1);
    EXPECT_FALSE(node->collectPeerStats(stats));
    EXPECT_TRUE(stats.empty());

    node::NodeContext other;
    node->setContext(&other);
    EXPECT_EQ(node->context(), &other);
}

// The pool gets a size limit and a dust rate of its own, so an answer that came from a constant or
// from the fallback for an absent pool would not match.
TEST(NodeInterfaceMempool, FiguresAreThePoolsOwn)
{
    kernel::MemPoolOptions options;
    options.max_size_bytes = 7'000'000;
    options.dust_relay_feerate = CFeeRate{1234};
    mempool_test::AcceptChain accept{options};
    LentNodeContext ctx;
    ctx.Chainman(accept.chain.chainman()).Mempool(*accept.pool).Signals(accept.signals);
    const std::unique_ptr<interfaces::Node> node{interfaces::MakeNode(ctx.node)};
    // The coin is worth 100'000 and the output 99'000, which leaves a fee of 1'000 for the pool to
    // accept.
    const CTransactionRef tx{MakeTransactionRef(mempool_test::SpendAnyone({accept.AddCoin(100'000)}, {99'000}))};
    ASSERT_EQ(accept.Accept(tx).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);

    EXPECT_EQ(node->mempoolTxCount(), 1u);
    EXPECT_EQ(node->mempoolMemoryUsage(), accept.pool->DynamicMemoryUsage());
    EXPECT_GT(node->mempoolMemoryUsage(), 0u);
    EXPECT_EQ(node->mempoolMemoryLimit(), 7'000'000u);
    EXPECT_EQ(node->dustRelayFeeRate(), CFeeRate{1234});
}

TEST(NodeInterfaceWarnings, JoinsEveryWarningInIdentifierOrderInBothTexts)
{
    node::NodeContext context;
    context.warnings = std::make_unique<node::Warnings>();
    const std::unique_ptr<interfaces::Node> node{interfaces::MakeNode(context)};
    const bilingual_str none{node->getWarnings()};
    EXPECT_EQ(none.original, "");
    EXPECT_EQ(none.translated, "");

    // Raised in the opposite order: chain-state warnings come before node warnings.
    context.warnings->Raise(node::WarningCode::FATAL_ERROR, bilingual_str{"fatal", "fatal-t"});
    context.warnings->Raise(kernel::WarningCode::NEW_RULES_ACTIVE, bilingual_str{"rules", "rules-t"});
    const bilingual_str both{node->getWarnings()};
    // Two warnings give one separator, placed between them. The original and the translated texts
    // are joined apart from each other, so neither result mixes the two.
    EXPECT_EQ(both.original, "rules<hr />fatal");
    EXPECT_EQ(both.translated, "rules-t<hr />fatal-t");
}

/** A registry with a data directory: "prune" on the command line, "dbcache" in the configuration, "listen" in the settings file. */
class NodeInterfaceSettings : public ::testing::Test
{
protected:
    // Members are destroyed in reverse order: the node goes before the context and the registry it
    // refers to, and the directory goes last, after its users.
    TempDir dir;
    ArgsManager args;
    node::NodeContext context;
    std::unique_ptr<interfaces::Node> node;
    fs::path settings_path;

    // A test calls this before anything else, with further command-line options if it needs them;
    // until then node is null. The name maxconnections is given twice, as 9 on the command line
    // and as 5 in the settings file, so a test can tell which source an answer came from.
    void Fill(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> command_line{"-regtest", "-datadir=" + fs::PathToUtf8String(dir.path()), "-prune=550", "-maxconnections=9"};
        command_line.insert(command_line.end(), extra.begin(), extra.end());
        SelectChainParams(ChainType::REGTEST);
        FillNodeArgs(args, command_line, "dbcache=300\n");
        // Opening a file for writing does not create its parent directories, so the network
        // directory has to exist before settings.json is written.
        fs::create_directories(args.GetNetDataDir());
        settings_path = args.GetNetDataDir() / "settings.json";
        WriteText(settings_path, "{\"listen\": false, \"maxconnections\": 5}\n");
        std::vector<std::string> errors;
        // Has to follow the write above, because this loads the file into the registry's memory,
        // and readSetting answers from that memory: the store test below still reads a value whose
        // write to disk failed.
        ASSERT_TRUE(args.ReadSettingsFile(&errors));
        context.args = &args;
        node = interfaces::MakeNode(context);
    }
};

// A name counts when the command line has it, even if another source has it too, as with
// maxconnections. The name dbcache comes from the configuration alone, listen from the settings
// file alone, and server from nowhere.
TEST_F(NodeInterfaceSettings, OnlyCommandLineNamesCountAsGivenThere)
{
    Fill();
    EXPECT_TRUE(node->settingGivenOnCommandLine("prune"));
    EXPECT_TRUE(node->settingGivenOnCommandLine("maxconnections"));
    EXPECT_FALSE(node->settingGivenOnCommandLine("dbcache"));
    EXPECT_FALSE(node->settingGivenOnCommandLine("listen"));
    EXPECT_FALSE(node->settingGivenOnCommandLine("server"));
}

TEST_F(NodeInterfaceSettings, ReadSettingIgnoresForcedAndCommandLineValues)
{
    Fill();
    // The forced 450 wins for code that asks the registry, while readSetting looks past it and
    // still finds the 300 from the configuration text.
    node->forceSettingValue("dbcache", UniValue{"450"});
    EXPECT_EQ(args.GetOptionString("-dbcache"), "450");
    EXPECT_EQ(node->readSetting("dbcache").GetValStr(), "300");
    // The value 550 exists on the command line alone, so there is no stored value to report and
    // the answer is null, not 550.
    EXPECT_TRUE(node->readSetting("prune").IsNull());
    // The command line says 9, the file 5: the stored value is the file's.
    EXPECT_EQ(node->readSetting("maxconnections").GetInt<int>(), 5);
    EXPECT_EQ(node->readSetting("listen").GetBool(), false);

    // A null value lifts the force instead of storing a null, so the registry falls back to the
    // configured 300.
    node->forceSettingValue("dbcache", UniValue{});
    EXPECT_EQ(args.GetOptionString("-dbcache"), "300");
}

TEST_F(NodeInterfaceSettings, StoreSettingRewritesTheFileAndNullErases)
{
    Fill();
    // Null erases the key from the file rather than writing a JSON null. The entry for
    // maxconnections has to survive the rewrite with its old value.
    EXPECT_TRUE(node->storeSetting("listen", UniValue{}));
    common::SettingsMap stored{ReadSettings(settings_path)};
    EXPECT_FALSE(stored.contains("listen"));
    EXPECT_EQ(stored.at("maxconnections").GetInt<int>(), 5);

    // The command line still says 9, yet the stored value becomes 12 both on disk and in
    // readSetting, because the two calls deal with the stored value and not with the one in
    // effect.
    EXPECT_TRUE(node->storeSetting("maxconnections", UniValue{12}));
    stored = ReadSettings(settings_path);
    EXPECT_EQ(stored.at("maxconnections").GetInt<int>(), 12);
    EXPECT_EQ(node->readSetting("maxconnections").GetInt<int>(), 12);

    // A failed write is the answer; the in-memory value stays.
    fs::remove(settings_path);
    // This turns settings.json into a directory with something in it. A file can neither be opened
    // for writing there nor be renamed over it, whatever rights the user has, so the write is
    // bound to fail.
    fs::create_directories(settings_path / "blocker");
    EXPECT_FALSE(node->storeSetting("dbcache", UniValue{"100"}));
    EXPECT_EQ(node->readSetting("dbcache").GetValStr(), "100");
}

// One forced name is already in the file and the other is not, which covers both replacing and
// adding. The file is compared as raw text, so even a rewrite with the same values in another
// layout would show.
TEST_F(NodeInterfaceSettings, ForcedValuesNeverReachTheFile)
{
    Fill();
    const std::string before{ReadText(settings_path)};
    node->forceSettingValue("listen", UniValue{true});
    node->forceSettingValue("blocksonly", UniValue{true});
    EXPECT_EQ(ReadText(settings_path), before);
    EXPECT_EQ(args.GetOptionBool("-blocksonly"), true);
    // The forced true is in effect for the program, but the stored value is still the false that
    // Fill wrote.
    EXPECT_EQ(node->readSetting("listen").GetBool(), false);
}

TEST_F(NodeInterfaceSettings, ClearKeepsACopyThenEmptiesTheFile)
{
    Fill();
    EXPECT_TRUE(node->clearStoredSettings());
    // The += operator adds the suffix to the file name without a separator, giving
    // settings.json.bak, and it works on a temporary copy, so settings_path keeps its value. The /
    // operator would name an entry below settings.json instead.
    const common::SettingsMap backup{ReadSettings(fs::path{settings_path} += ".bak")};
    EXPECT_EQ(backup.size(), 2u);
    EXPECT_EQ(backup.at("listen").GetBool(), false);
    EXPECT_EQ(backup.at("maxconnections").GetInt<int>(), 5);
    // The file still exists and still parses, but holds no entries, and the check after this one
    // shows that the registry's memory was emptied along with it.
    EXPECT_TRUE(ReadSettings(settings_path).empty());
    EXPECT_TRUE(node->readSetting("listen").IsNull());
}

TEST_F(NodeInterfaceSettings, ClearChangesNothingWhenTheCopyCannotBeWritten)
{
    Fill();
    // A directory where the backup goes: the copy's rename fails.
    fs::create_directories(fs::path{settings_path} += ".bak");
    // The file inside keeps the directory from being empty, so it cannot simply be removed or
    // replaced to make room for the copy.
    WriteText(fs::path{settings_path} += ".bak/keep", "x");
    const std::string before{ReadText(settings_path)};
    // The copy has to come before the clearing. If it fails, the call answers false and both the
    // file and the values in memory stay as they were, so settings are not lost without a backup.
    EXPECT_FALSE(node->clearStoredSettings());
    EXPECT_EQ(ReadText(settings_path), before);
    EXPECT_EQ(node->readSetting("listen").GetBool(), false);
    EXPECT_EQ(node->readSetting("maxconnections").GetInt<int>(), 5);
}

TEST_F(NodeInterfaceSettings, WritesUnderNoSettingsThrowToTheCaller)
{
    // With settings disabled, Fill still expects ReadSettingsFile to succeed: reading is no error,
    // and it is the attempt to write that throws.
    Fill({"-nosettings"});
    for (const std::function<void()>& write : std::vector<std::function<void()>>{
             [&] { node->storeSetting("listen", UniValue{true}); },
             [&] { node->clearStoredSettings(); },
         }) {
        // A try block is used so that the message can be compared as well as the type. A write
        // that returns normally reaches ADD_FAILURE, and an exception of another type leaves the
        // test and is reported by the framework.
        try {
            write();
            ADD_FAILURE() << "no error";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "Attempt to write settings file when dynamic settings are disabled.");
        }
    }
}

// The signer program is a shell script in the temporary directory. A test chooses the script's
// reply through Signer and reads the arguments it was run with through Calls, so the external
// command is really started without a device.
class NodeInterfaceSigners : public ::testing::Test
{
protected:
    TempDir dir;
    ArgsManager args;
    node::NodeContext context;
    std::unique_ptr<interfaces::Node> node;

    NodeInterfaceSigners()
    {
        SelectChainParams(ChainType::REGTEST);
        context.args = &args;
        node = interfaces::MakeNode(context);
    }

    /** A signer program that prints the reply to "enumerate" and logs its arguments. */
    std::string Signer(const std::string& reply)
    {
        const fs::path script{dir.path() / "signer.sh"};
        // The reply is placed between single quotes, so it must not contain one; the double quotes
        // of JSON pass through unchanged. The arguments are appended to the log, one line for a
        // run, so a second run would add a second line.
        WriteText(script, "#!/bin/sh\necho \"$@\" >> '" + fs::PathToUtf8String(dir.path() / "calls") + "'\necho '" + reply + "'\n");
        // A file created through a stream has no execute permission, and without it the script
        // could not be started as a command.
        fs::permissions(script, fs::perms::owner_all);
        return fs::PathToUtf8String(script);
    }
    // Gives an empty text when the script has not run, because a file that cannot be opened yields
    // no characters.
    std::string Calls() { return ReadText(dir.path() / "calls"); }
};

TEST_F(NodeInterfaceSigners, UnsetSignerListsNothing)
{
    // An unset -signer is an ordinary state and gives an empty list, not an error.
    EXPECT_TRUE(node->externalSignerList().empty());
}

TEST_F(NodeInterfaceSigners, ListsEachDeviceByModel)
{
    args.ForceSetOption("-signer", Signer("[{\"fingerprint\": \"00000001\", \"model\": \"trezor_t\"}]"));
    const std::vector<std::unique_ptr<interfaces::ExternalSigner>> signers{node->externalSignerList()};
    ASSERT_EQ(signers.size(), 1u);
    EXPECT_EQ(signers[0]->getName(), "trezor_t");
    // The exact text shows one run with the single argument "enumerate", since a further run or
    // argument would make the log longer.
    EXPECT_EQ(Calls(), "enumerate\n");
}

TEST_F(NodeInterfaceSigners, SignerErrorsReachTheCaller)
{
    // The command is kept in a variable because the expected message quotes it, and its path
    // differs from run to run with the temporary directory.
    const std::string command{Signer("[{\"error\": \"device locked\"}]")};
    args.ForceSetOption("-signer", command);
    try {
        node->externalSignerList();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string{e.what()}, "'" + command + "' error: device locked");
    }
}

// Registers a probe command in the process-wide RPC table while a test runs. The handler copies
// the request into seen, so a test can check what the node passed on, and it either answers "done"
// or throws an error object when the first parameter is "fail".
class NodeInterfaceRpc : public ::testing::Test
{
protected:
    node::NodeContext context;
    std::unique_ptr<interfaces::Node> node{interfaces::MakeNode(context)};
    JSONRPCRequest seen;
    CRPCCommand command{"test", "nodeinterfaceprobe",
                        [this](const JSONRPCRequest& request, UniValue& result, bool) {
                            seen = request;
                            // The type is tested first because GetStr is valid for a string value
                            // alone.
                            if (request.params[0].IsStr() && request.params[0].GetStr() == "fail") {
                                throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "refused");
                            }
                            result = UniValue{"done"};
                            return true;
                        },
                        {}, 0};

    void SetUp() override
    {
        // The table receives the address of the member, not an object of its own, so the command
        // has to be dropped again before the fixture is destroyed.
        g_rpc_table.appendCommand(command.name, &command);
        // Commands are refused while the RPC server is warming up, so the calls in these tests
        // need the warm-up to be over.
        EndRPCWarmup();
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse order, because both the warm-up state and the table are shared
        // by the whole process and would carry over into later tests.
        BeginRPCWarmup();
        g_rpc_table.dropCommand(command.name, &command);
    }
};

TEST_F(NodeInterfaceRpc, HandlerGetsContextParamsMethodAndUri)
{
    UniValue params{UniValue::VARR};
    params.PushBack(UniValue{"go"});
    EXPECT_EQ(node->runRpcCommand("nodeinterfaceprobe", params, "/wallet/w1").GetStr(), "done");
    // The cast to a value throws unless the stored type is exactly node::NodeContext*, so this
    // checks the type that handlers rely on as well as the address.
    EXPECT_EQ(std::any_cast<node::NodeContext*>(seen.context), &context);
    EXPECT_EQ(seen.method, "nodeinterfaceprobe");
    EXPECT_EQ(seen.uri, "/wallet/w1");
    EXPECT_EQ(seen.params.Write(), "[\"go\"]");
}

TEST_F(NodeInterfaceRpc, ErrorsPassThrough)
{
    UniValue params{UniValue::VARR};
    params.PushBack(UniValue{"fail"});
    try {
        node->runRpcCommand("nodeinterfaceprobe", params, "");
        ADD_FAILURE() << "no error";
    } catch (const UniValue& error) {
        // The handler's error arrives as the UniValue object it threw, with code and message
        // intact, and not wrapped in a standard exception.
        EXPECT_EQ(error["code"].GetInt<int>(), RPC_INVALID_PARAMETER);
        EXPECT_EQ(error["message"].GetStr(), "refused");
    }
    // A name the table does not know fails in the same way, with a thrown UniValue, so a caller
    // needs one kind of catch for both cases.
    EXPECT_THROW(node->runRpcCommand("nodeinterfacenosuchcommand", UniValue{UniValue::VARR}, ""), UniValue);
}

TEST_F(NodeInterfaceRpc, CommandNamesAreTheTablesSortedList)
{
    const std::vector<std::string> names{node->rpcCommandNames()};
    // Comparing with the table alone would also pass for two empty lists, so the checks below look
    // for the probe added at run time and for the "stop" command too.
    EXPECT_EQ(names, g_rpc_table.commandNames());
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_NE(std::find(names.begin(), names.end(), "nodeinterfaceprobe"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "stop"), names.end());
}

TEST(NodeInterfaceChain, EmptyChainAnswersWithTheGenesisBlock)
{
    // Without an indexed genesis block the chain has no tip. The hash and time then come from the
    // chain parameters, while the height is -1, so height tells an empty chain from one that holds
    // genesis, at height 0.
    TestChain empty{CChainParams::RegTest({}), {}, {}, /*index_genesis=*/false};
    LentNodeContext ctx;
    ctx.Chainman(empty.chainman());
    const std::unique_ptr<interfaces::Node> node{interfaces::MakeNode(ctx.node)};
    EXPECT_EQ(node->tipBlockHash(), empty.params().genesis.GetHash());
    EXPECT_EQ(node->tipBlockTime(), empty.params().genesis.nTime);
    EXPECT_EQ(node->chainTipHeight(), -1);
    // The starting values differ from each other and from -1, so the checks below show that a
    // false answer leaves both outputs unwritten.
    int height{-7};
    int64_t time{-8};
    EXPECT_FALSE(node->bestHeaderTip(height, time));
    EXPECT_EQ(height, -7);
    EXPECT_EQ(time, -8);
}

TEST(NodeInterfaceChain, FiguresFollowTheManager)
{
    mempool_test::AcceptChain accept;
    LentNodeContext ctx;
    ctx.Chainman(accept.chain.chainman()).Mempool(*accept.pool).Signals(accept.signals);
    ChainstateManager& chainman{accept.chain.chainman()};
    const std::unique_ptr<interfaces::Node> node{interfaces::MakeNode(ctx.node)};
    const CBlockIndex* const tip{accept.Tip()};
    EXPECT_EQ(node->chainTipHeight(), 3);
    EXPECT_EQ(node->tipBlockHash(), tip->GetBlockHash());
    EXPECT_EQ(node->tipBlockTime(), int64_t{tip->nTime});
    int height{-1};
    int64_t time{0};
    {
        std::lock_guard lock{cs_main};
        // The best header is set by hand, under cs_main, to the block that is already the tip, so
        // the expected height is 3 and the expected time is the tip's. The cast is needed because
        // the field is not a pointer to const.
        chainman.m_best_header = const_cast<CBlockIndex*>(tip);
    }
    ASSERT_TRUE(node->bestHeaderTip(height, time));
    EXPECT_EQ(height, 3);
    EXPECT_EQ(time, int64_t{tip->nTime});
    double progress{0};
    {
        std::lock_guard lock{cs_main};
        progress = chainman.GuessVerificationProgress(tip);
    }
    EXPECT_DOUBLE_EQ(node->syncProgress(), progress);
    EXPECT_EQ(node->inInitialBlockDownload(), chainman.IsInitialBlockDownload());

    EXPECT_FALSE(node->blocksLoading());
    // Either flag alone makes the node report loading. The first is reset before the second is
    // changed, so the second check depends on the block file index flag alone.
    chainman.m_blockman.m_importing = true;
    EXPECT_TRUE(node->blocksLoading());
    chainman.m_blockman.m_importing = false;
    chainman.m_blockman.m_all_blockfiles_indexed = false;
    EXPECT_TRUE(node->blocksLoading());
    chainman.m_blockman.m_all_blockfiles_indexed = true;
}

TEST(NodeInterfaceChain, UnspentCoinOnlyForAnUnspentOutput)
{
    mempool_test::AcceptChain accept;
    LentNodeContext ctx;
    ctx.Chainman(accept.chain.chainman()).Mempool(*accept.pool).Signals(accept.signals);
    const std::unique_ptr<interfaces::Node> node{interfaces::MakeNode(ctx.node)};
    const COutPoint unspent{accept.AddCoin(12'345)};
    const COutPoint spent{accept.AddCoin(500)};
    {
        std::lock_guard lock{cs_main};
        // Spending goes through the tip's coin view, so the output did exist and is now gone.
        // Together with the last outpoint, which was not added here, this covers both reasons for
        // an empty answer.
        ASSERT_TRUE(accept.CoinsTip().SpendOutput(spent));
    }
    const std::optional<Coin> coin{node->unspentCoin(unspent)};
    ASSERT_TRUE(coin);
    EXPECT_EQ(coin->out.nValue, 12'345);
    EXPECT_FALSE(node->unspentCoin(spent));
    EXPECT_FALSE(node->unspentCoin(COutPoint{Txid::FromUint256(TaggedHash(1)), 0u}));
}

/** Each subscription: raise its signal, check the call, then the handler's end stops it. */
struct Subscription {
    const char* name;
    // Wraps the plain callback in one with the signature the node method wants and drops the
    // arguments. The returned handler keeps the subscription alive, so the caller has to hold it.
    std::function<std::unique_ptr<interfaces::Handler>(interfaces::Node&, std::function<void()> called)> subscribe;
    // Fires the signal on the global UI object directly, without going through the node, so no
    // component has to be present in the context.
    std::function<void()> raise;
};

// Builds the table that two tests walk through. An entry pairs a node method with the global
// signal it listens to, so a new subscription needs an entry here and a new count in the test that
// checks the size.
std::vector<Subscription> Subscriptions()
{
    // Both objects are static because the raise functions run after this function has returned.
    // The block index holds a pointer to the hash, so the hash has to live as long as the index
    // does.
    static uint256 hash{TaggedHash(1)};
    static CBlockIndex index;
    index.phashBlock = &hash;
    return {
        {"onInitMessage", [](interfaces::Node& n, auto called) { return n.onInitMessage([called](const std::string&) { called(); }); },
         [] { g_node_ui_interface.InitMessage("m"); }},
        {"onMessageBox",
         [](interfaces::Node& n, auto called) { return n.onMessageBox([called](const bilingual_str&, unsigned int) { called(); return true; }); },
         [] { g_node_ui_interface.ThreadSafeMessageBox(bilingual_str{"m", "m"}, 0); }},
        {"onQuestion",
         [](interfaces::Node& n, auto called) {
             return n.onQuestion([called](const bilingual_str&, const std::string&, unsigned int) { called(); return true; });
         },
         [] { g_node_ui_interface.ThreadSafeQuestion(bilingual_str{"m", "m"}, "n", 0); }},
        {"onProgress", [](interfaces::Node& n, auto called) { return n.onProgress([called](const std::string&, int, bool) { called(); }); },
         [] { g_node_ui_interface.ShowProgress("t", 5, false); }},
        {"onInitWallet", [](interfaces::Node& n, auto called) { return n.onInitWallet([called] { called(); }); },
         [] { g_node_ui_interface.InitWallet(); }},
        {"onConnectionCountChanged", [](interfaces::Node& n, auto called) { return n.onConnectionCountChanged([called](int) { called(); }); },
         [] { g_node_ui_interface.NotifyConnectionCountChanged(3); }},
        {"onNetworkActiveChanged", [](interfaces::Node& n, auto called) { return n.onNetworkActiveChanged([called](bool) { called(); }); },
         [] { g_node_ui_interface.NotifyNetworkActiveChanged(true); }},
        {"onAlertsChanged", [](interfaces::Node& n, auto called) { return n.onAlertsChanged([called] { called(); }); },
         [] { g_node_ui_interface.NotifyAlertsChanged(); }},
        {"onBanListChanged", [](interfaces::Node& n, auto called) { return n.onBanListChanged([called] { called(); }); },
         [] { g_node_ui_interface.NotifyBanListChanged(); }},
        {"handleNotifyBlockTip",
         [](interfaces::Node& n, auto called) {
             return n.handleNotifyBlockTip([called](SynchronizationState, interfaces::BlockTip, double) { called(); });
         },
         [] { g_node_ui_interface.NotifyBlockTip(SynchronizationState::POST_INITIAL_DOWNLOAD, index, 0.5); }},
        {"handleNotifyHeaderTip",
         [](interfaces::Node& n, auto called) {
             return n.handleNotifyHeaderTip([called](SynchronizationState, interfaces::BlockTip, bool) { called(); });
         },
         [] { g_node_ui_interface.NotifyHeaderTip(SynchronizationState::POST_INITIAL_DOWNLOAD, 4, 5, false); }},
    };
}

TEST(NodeInterfaceSubscriptions, EachCallbackRunsUntilItsHandlerEnds)
{
    node::NodeContext context;
    const std::unique_ptr<interfaces::Node> node{interfaces::MakeNode(context)};
    const std::vector<Subscription> subscriptions{Subscriptions()};
    // Pins the size of the table, so an entry that is dropped by mistake fails here instead of
    // going untested.
    ASSERT_EQ(subscriptions.size(), 11u);
    for (const Subscription& s : subscriptions) {
        // A handler can end in two ways, by being destroyed or by disconnect() while the object
        // still exists, and both have to stop the callback.
        for (const bool by_disconnect : {false, true}) {
            int calls{0};
            std::unique_ptr<interfaces::Handler> handler{s.subscribe(*node, [&calls] { ++calls; })};
            s.raise();
            EXPECT_EQ(calls, 1) << s.name;
            if (by_disconnect) {
                handler->disconnect();
            } else {
                handler.reset();
            }
            // The count stays at 1 when the subscription is really gone; a callback that was still
            // connected would raise it to 2.
            s.raise();
            EXPECT_EQ(calls, 1) << s.name << (by_disconnect ? " after disconnect" : " after destruction");
        }
    }
}

TEST(NodeInterfaceSubscriptions, CallbacksRunOnTheRaisingThread)
{
    node::NodeContext context;
    const std::unique_ptr<interfaces::Node> node{interfaces::MakeNode(context)};
    for (const Subscription& s : Subscriptions()) {
        // A default thread id belongs to no running thread, so if the callback did not run at all,
        // the comparison below fails as well.
        std::thread::id ran_on;
        const std::unique_ptr<interfaces::Handler> handler{s.subscribe(*node, [&ran_on] { ran_on = std::this_thread::get_id(); })};
        std::thread::id raiser;
        std::thread thread{[&] {
            raiser = std::this_thread::get_id();
            s.raise();
        }};
        // The join has to come before the comparison: it makes sure that both ids are written and
        // visible to this thread. Equal ids mean that the callback ran inside the raise, without a
        // queue or another thread in between.
        thread.join();
        EXPECT_EQ(ran_on, raiser) << s.name;
    }
}

TEST(NodeInterfaceSubscriptions, TipAdaptersPassTheirRecords)
{
    node::NodeContext context;
    const std::unique_ptr<interfaces::Node> node{interfaces::MakeNode(context)};
    const uint256 hash{TaggedHash(1)};
    CBlockIndex index;
    index.nHeight = 41;
    index.nTime = 1'700'000'000;
    index.phashBlock = &hash;

    // Declared before the handler that writes into it through a reference, so it is still there
    // when the handler is destroyed. The header list below follows the same order.
    std::vector<std::tuple<SynchronizationState, interfaces::BlockTip, double>> blocks;
    const std::unique_ptr<interfaces::Handler> block_handler{node->handleNotifyBlockTip(
        [&](SynchronizationState state, interfaces::BlockTip tip, double progress) { blocks.emplace_back(state, tip, progress); })};
    g_node_ui_interface.NotifyBlockTip(SynchronizationState::INITIAL_DOWNLOAD, index, 0.25);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(std::get<0>(blocks[0]), SynchronizationState::INITIAL_DOWNLOAD);
    EXPECT_EQ(std::get<1>(blocks[0]).block_height, 41);
    EXPECT_EQ(std::get<1>(blocks[0]).block_time, 1'700'000'000);
    EXPECT_EQ(std::get<1>(blocks[0]).block_hash, hash);
    // The value 0.25 has an exact binary form and is passed on without arithmetic, so a plain
    // equality check is enough for this double.
    EXPECT_EQ(std::get<2>(blocks[0]), 0.25);

    std::vector<std::tuple<SynchronizationState, interfaces::BlockTip, bool>> headers;
    const std::unique_ptr<interfaces::Handler> header_handler{node->handleNotifyHeaderTip(
        [&](SynchronizationState state, interfaces::BlockTip tip, bool presync) { headers.emplace_back(state, tip, presync); })};
    // Above 32 bits: only the low 32 bits of the height survive.
    g_node_ui_interface.NotifyHeaderTip(SynchronizationState::POST_INITIAL_DOWNLOAD, (int64_t{1} << 32) + 17, 1'700'000'123, true);
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(std::get<0>(headers[0]), SynchronizationState::POST_INITIAL_DOWNLOAD);
    // The height sent is 4'294'967'296 + 17 = 4'294'967'313; cutting it to 32 bits takes off the
    // first part and leaves 17.
    EXPECT_EQ(std::get<1>(headers[0]).block_height, 17);
    EXPECT_EQ(std::get<1>(headers[0]).block_time, 1'700'000'123);
    // The header signal carries a height and a time but no hash, so the record's hash is null. A
    // front end cannot identify the header's block from it.
    EXPECT_TRUE(std::get<1>(headers[0]).block_hash.IsNull());
    EXPECT_TRUE(std::get<2>(headers[0]));
}

TEST(NodeInterfaceSubscriptions, MessageBoxAnswerIsTheSignalsAnswer)
{
    node::NodeContext context;
    const std::unique_ptr<interfaces::Node> node{interfaces::MakeNode(context)};
    // Both answers are tried so that a fixed result cannot pass. The handlers end with each round,
    // so in the second round the callback that answers true is no longer connected.
    for (const bool answer : {true, false}) {
        const std::unique_ptr<interfaces::Handler> box{node->onMessageBox([answer](const bilingual_str&, unsigned int) { return answer; })};
        const std::unique_ptr<interfaces::Handler> question{
            node->onQuestion([answer](const bilingual_str&, const std::string&, unsigned int) { return answer; })};
        EXPECT_EQ(g_node_ui_interface.ThreadSafeMessageBox(bilingual_str{"m", "m"}, CNodeUIInterface::STYLE_ERROR), answer);
        EXPECT_EQ(g_node_ui_interface.ThreadSafeQuestion(bilingual_str{"m", "m"}, "n", CNodeUIInterface::STYLE_WARNING), answer);
    }
}

TEST(NodeInterfaceInitMain, FailureStoresExitStatusOne)
{
    ArgsManager args;
    // The word "lots" is no valid amount for this option, which makes start-up fail while the
    // context holds nothing but the arguments.
    FillNodeArgs(args, {"-regtest", "-maxuploadtarget=lots"});
    node::NodeContext context;
    context.args = &args;
    const std::unique_ptr<interfaces::Node> node{interfaces::MakeNode(context)};
    EXPECT_EQ(node->getExitStatus(), 0);
    // The failure shows twice: as the false returned here and as the exit status, which moves from
    // 0 to 1 and can still be read after the call.
    EXPECT_FALSE(node->runAppInitMain(nullptr));
    EXPECT_EQ(node->getExitStatus(), 1);
}

/** Fills each peer's processing statistics from its identifier. */
class FillingPeerManager : public RecordingPeerManager
{
public:
    bool GetNodeStateStats(NodeId id, CNodeStateStats& stats) const override
    {
        // Ties the figure to the peer, so identifier 1 gives 101. That differs from the -1 of an
        // entry that was not filled, and it exposes statistics attached to the wrong peer.
        stats.m_sync_height = static_cast<int>(id) + 100;
        return true;
    }
};

/** A connection manager (not started) with two peers on loopback pairs, a ban manager and a peer manager. */
class NodeInterfaceNetwork : public ::testing::Test
{
protected:
    TempDir dir;
    // The members follow their dependencies: the address manager uses the group manager, and the
    // connection manager in the context uses both as well as the event recorder. Destruction in
    // reverse order ends the context before the objects it refers to.
    NetGroupManager netgroup{{}, {}};
    AddrMan addrman{netgroup, true, 0};
    FinalizeRecorder events;
    // Holding the far ends keeps the loopback connections open for as long as the peers exist.
    std::vector<std::unique_ptr<Sock>> peer_ends;
    /** In the connection manager's list, which owns them. */
    std::vector<CNode*> peers;
    node::NodeContext context;
    std::unique_ptr<interfaces::Node> node;
    NodeId inbound{-1};
    NodeId outbound{-1};

    NodeInterfaceNetwork()
    {
        SelectChainParams(ChainType::REGTEST);
        context.connman = std::make_unique<CConnman>(1, 2, addrman, netgroup, GetChainParams(), true, std::make_shared<CThreadInterrupt>());
        CConnman::Options options;
        options.m_msgproc = &events;
        options.m_automatic_limit = 125;
        context.connman->ApplyOptions(options);
        // The default ban lasts 24 * 60 * 60 = 86'400 seconds, one day. The tests give a duration
        // of their own, so a ban of 3600 seconds cannot be mistaken for the default.
        context.banman = std::make_unique<BanMan>(dir.path() / "banlist", nullptr, 24 * 60 * 60);
        context.peerman = std::make_unique<FillingPeerManager>();
        inbound = AddPeer(ConnectionType::INBOUND, "127.0.0.2");
        outbound = AddPeer(ConnectionType::OUTBOUND_FULL_RELAY, "127.0.0.3");
        node = interfaces::MakeNode(context);
    }

    // Puts a peer into the connection manager's list by hand, over a real socket pair but without
    // a handshake. The context's connection manager has to exist already, since it hands out the
    // identifier.
    NodeId AddPeer(ConnectionType type, const std::string& ip)
    {
        auto [ours, theirs]{LoopbackTcpPair()};
        peer_ends.push_back(std::move(theirs));
        CNodeOptions node_options;
        // The address given to the peer is the chosen one, not that of the socket pair. This gives
        // the two peers different addresses, so one can be picked out by address.
        auto* peer{new CNode(context.connman->GetNewNodeId(), std::shared_ptr<Sock>{std::move(ours)},
                             CAddress{CService{LookupNumeric(ip), 8333}, NODE_NETWORK, 0}, 0, 0, CService{}, "", type, false, 0,
                             std::move(node_options))};
        // The reference is taken before the peer enters the manager's list, so the peer is never
        // listed with a count of zero.
        peer->AddRef();
        context.connman->AddNode(peer);
        peers.push_back(peer);
        return peer->GetId();
    }
};

TEST_F(NodeInterfaceNetwork, AnswersAreTheComponents)
{
    EXPECT_EQ(node->peerCount(ConnectionDirection::In), 1u);
    EXPECT_EQ(node->peerCount(ConnectionDirection::Out), 1u);
    EXPECT_EQ(node->peerCount(ConnectionDirection::Both), 2u);
    // The counters are raised directly, without traffic, and by different amounts, so answers with
    // the two directions swapped would not match.
    context.connman->CountBytesReceived(700);
    context.connman->CountBytesSent(300);
    EXPECT_EQ(node->bytesReceived(), 700);
    EXPECT_EQ(node->bytesSent(), 300);

    EXPECT_TRUE(node->networkEnabled());
    node->setNetworkEnabled(false);
    EXPECT_FALSE(node->networkEnabled());
    // Asks the connection manager itself as well, which shows that the interface changed the
    // component and not just a flag of its own.
    EXPECT_FALSE(context.connman->GetNetworkActive());
    node->setNetworkEnabled(true);
    EXPECT_TRUE(node->networkEnabled());

    // No peer has this identifier, because just two were handed out. An unknown identifier answers
    // false and must leave both peers connected for the calls that follow.
    EXPECT_FALSE(node->disconnectPeerById(outbound + 100));
    EXPECT_TRUE(node->disconnectPeerById(outbound));
    EXPECT_FALSE(node->disconnectPeerByAddress(LookupNumeric("127.0.0.9")));
    EXPECT_TRUE(node->disconnectPeerByAddress(LookupNumeric("127.0.0.2")));
    // A disconnect is a request recorded on the peer. The connection manager was not started, so
    // nothing removes the peers from its list in the meantime and the pointers are still valid
    // here.
    for (const CNode* peer : peers) EXPECT_TRUE(peer->m_disconnect_requested) << peer->GetId();

    const CService local{LookupNumeric("8.8.4.4"), 8333};
    ASSERT_TRUE(AddLocal(local, SCORE_MANUAL));
    // The map is fetched and the address removed before anything is asserted. The table of local
    // addresses is shared by the process, and a failed assertion would otherwise leave the entry
    // there for later tests.
    const LocalAddressMap addresses{node->localAddressMap()};
    RemoveLocal(local);
    ASSERT_TRUE(addresses.contains(local));
    EXPECT_EQ(addresses.at(local).score, SCORE_MANUAL);
}

TEST_F(NodeInterfaceNetwork, UserAgentIsTheAnnouncedOne)
{
    ArgsManager args;
    args.ForceSetOption("-uacomment", "gui");
    context.args = &args;
    EXPECT_EQ(node->userAgent(), "/Zlettin:0.3.2(gui)/");
    // The registry is a local variable while the context belongs to the fixture and lives longer,
    // so the pointer is cleared before the registry goes out of scope.
    context.args = nullptr;
}

TEST_F(NodeInterfaceNetwork, BansAreTheBanManagers)
{
    const CNetAddr address{LookupNumeric("10.1.2.3")};
    // Read before the ban is made, so now + 3600 is a true lower bound even if the clock moves on
    // during the call. The upper bound allows 60 seconds for a slow run.
    const int64_t now{GetTimeSeconds()};
    EXPECT_TRUE(node->banSubnet(address, 3600));
    banmap_t banned;
    EXPECT_TRUE(node->bannedList(banned));
    ASSERT_EQ(banned.size(), 1u);
    EXPECT_EQ(banned.begin()->first, CSubNet{address});
    // An offset from now, not a time since the epoch.
    EXPECT_GE(banned.begin()->second.m_ban_until, now + 3600);
    EXPECT_LE(banned.begin()->second.m_ban_until, now + 3600 + 60);

    // Lifting a ban that does not exist still answers true and leaves the one entry in place, so
    // the answer does not tell whether an entry was removed.
    EXPECT_TRUE(node->unbanSubnet(CSubNet{LookupNumeric("10.9.9.9")}));
    EXPECT_TRUE(node->bannedList(banned));
    EXPECT_EQ(banned.size(), 1u);
    EXPECT_TRUE(node->unbanSubnet(CSubNet{address}));
    // The same map is passed in again while it still holds one entry, so it ends up empty only if
    // bannedList replaces the old content instead of adding to it.
    EXPECT_TRUE(node->bannedList(banned));
    EXPECT_TRUE(banned.empty());
}

TEST_F(NodeInterfaceNetwork, PeerStatsCarryProcessingStatisticsWhenCsMainIsFree)
{
    interfaces::Node::NodesStats stats;
    ASSERT_TRUE(node->collectPeerStats(stats));
    ASSERT_EQ(stats.size(), 2u);
    // An entry holds the connection manager's record, a flag and the peer manager's state. The
    // flag tells whether the state was filled in, and the height is compared with the record's own
    // identifier to prove that the two belong together.
    for (const auto& [record, filled, state] : stats) {
        EXPECT_TRUE(filled) << record.nodeid;
        EXPECT_EQ(state.m_sync_height, record.nodeid + 100);
    }
}

TEST_F(NodeInterfaceNetwork, PeerStatsDoNotWaitForABusyCsMain)
{
    // Two promises order the threads: held tells this thread that the other one owns cs_main, and
    // release lets that thread go. Without the first, the node might be asked before the lock was
    // taken and the test would prove nothing.
    std::promise<void> held;
    std::promise<void> release;
    std::thread holder{[&] {
        std::lock_guard lock{cs_main};
        held.set_value();
        release.get_future().wait();
    }};
    held.get_future().wait();
    interfaces::Node::NodesStats stats;
    // The lock is released only after this call returns, so an implementation that waited for
    // cs_main would hang here. The peers have to be listed all the same, without their processing
    // statistics.
    const bool answered{node->collectPeerStats(stats)};
    release.set_value();
    // The thread is joined before the first assertion, because leaving the test early with a
    // joinable thread would end the whole process.
    holder.join();
    EXPECT_TRUE(answered);
    ASSERT_EQ(stats.size(), 2u);
    for (const auto& [record, filled, state] : stats) {
        EXPECT_FALSE(filled) << record.nodeid;
        // The height still has its initial -1, so a front end must look at the flag before using
        // the state.
        EXPECT_EQ(state.m_sync_height, -1);
    }
}

class NodeInterfaceSubmit : public ::testing::Test
{
protected:
    mempool_test::AcceptChain accept;
    RecordingPeerManager recorder;
    // Declared after the chain, the pool and the recorder that it refers to, so it is destroyed
    // before them.
    LentNodeContext ctx;
    RecordingPeerManager* peers{&recorder};
    std::unique_ptr<interfaces::Node> node;

    NodeInterfaceSubmit()
    {
        ctx.Chainman(accept.chain.chainman()).Mempool(*accept.pool).Signals(accept.signals).Peerman(&recorder);
        node = interfaces::MakeNode(ctx.node);
    }
};

TEST_F(NodeInterfaceSubmit, BroadcastsIntoThePoolAndToPeersWithoutWaiting)
{
    // The fee is 100'000 - 99'000 = 1'000, exactly the cap passed below, which shows that a fee
    // equal to the cap is allowed.
    const CTransactionRef tx{MakeTransactionRef(mempool_test::SpendAnyone({accept.AddCoin(100'000)}, {99'000}))};
    std::string error{"untouched"};
    // Nothing runs the event queue here: a wait for its callbacks would never end.
    EXPECT_EQ(node->submitTransaction(tx, /*max_tx_fee=*/1000, error), TransactionError::OK);
    // The text is written on failure at most: after a success it keeps what the caller had put
    // there, so it must not be read as a result.
    EXPECT_EQ(error, "untouched");
    EXPECT_TRUE(accept.pool->exists(tx->GetHash()));
    EXPECT_EQ(peers->Relayed(), (std::vector<std::pair<Txid, Wtxid>>{{tx->GetHash(), tx->GetWitnessHash()}}));
}

TEST_F(NodeInterfaceSubmit, FeeCapIsTheGivenOne)
{
    const CTransactionRef tx{MakeTransactionRef(mempool_test::SpendAnyone({accept.AddCoin(100'000)}, {99'000}))};
    std::string error;
    // The same fee of 1'000 is one above this cap of 999. The check has to come before any effect,
    // so the transaction is neither in the pool nor announced to peers.
    EXPECT_EQ(node->submitTransaction(tx, /*max_tx_fee=*/999, error), TransactionError::MAX_FEE_EXCEEDED);
    EXPECT_FALSE(accept.pool->exists(tx->GetHash()));
    EXPECT_TRUE(peers->Relayed().empty());
}

// Start-up, shutdown and the assertions touch process-wide state (the signal thread, directory
// locks, the logger, the servers): each runs in a child process.

/** Reports each failed condition on standard error and exits 0 only when all held. */
class ChildChecks
{
public:
    // Collects the failure and carries on, so one run of the child reports the conditions that
    // failed together. Framework assertions would not do here, since failures recorded in a child
    // do not reach the parent's results.
    void Expect(bool ok, const std::string& what)
    {
        if (!ok) m_problems += what + "\n";
    }
    [[noreturn]] void Exit()
    {
        // The report is written first because _Exit ends the process without running destructors
        // or exit handlers. That also means the node, its context and its locks are not torn down
        // before the status is given.
        std::fputs(m_problems.c_str(), stderr);
        std::_Exit(m_problems.empty() ? 0 : 1);
    }

private:
    std::string m_problems;
};

/** The registry a child's start-up reads: the process-wide one, over a fresh data directory. */
void FillGlobalArgs(const fs::path& datadir, const std::vector<std::string>& extra = {})
{
    std::vector<std::string> command_line{"-regtest", "-datadir=" + fs::PathToUtf8String(datadir)};
    command_line.insert(command_line.end(), extra.begin(), extra.end());
    FillNodeArgs(globalArgs, command_line);
    SelectChainParams(ChainType::REGTEST);
    // The lock file lives in this directory. One check opens it before the node has started, and
    // O_CREAT creates the file but not the directory.
    fs::create_directories(globalArgs.GetNetDataDir());
}

[[noreturn]] void CheckBaseInitializeSucceeds(const fs::path& datadir)
{
    ChildChecks checks;
    FillGlobalArgs(datadir);
    node::NodeContext context;
    context.args = &globalArgs;
    const std::unique_ptr<interfaces::Node> node{interfaces::MakeNode(context)};
    checks.Expect(node->baseInitialize(), "baseInitialize");
    checks.Expect(context.warnings != nullptr, "warnings");
    checks.Expect(context.kernel_context != nullptr && context.curve_context != nullptr, "contexts");
    checks.Expect(context.chain_interface != nullptr && context.mining_interface != nullptr, "node interfaces");
    // Held for the rest of the process: a second lock from outside must fail.
    const int fd{::open(fs::PathToUtf8String(globalArgs.GetNetDataDir() / ".lock").c_str(), O_RDWR | O_CLOEXEC)};
    // The file is opened without O_CREAT, so a valid descriptor shows that start-up created it. A
    // flock belongs to the open file and not to the process, so a second open conflicts even from
    // the same process, and LOCK_NB makes it fail at once instead of waiting.
    checks.Expect(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0, "data directory locked");
    checks.Exit();
}

[[noreturn]] void CheckBaseInitializeStopsAtAHeldLock(const fs::path& datadir)
{
    ChildChecks checks;
    FillGlobalArgs(datadir);
    // Another holder of the lock, through a descriptor of its own.
    const int fd{::open(fs::PathToUtf8String(globalArgs.GetNetDataDir() / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
    // The lock must be taken before baseInitialize runs and stay held while it does; the
    // descriptor is left open for that reason.
    checks.Expect(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0, "outside lock");
    node::NodeContext context;
    context.args = &globalArgs;
    const std::unique_ptr<interfaces::Node> node{interfaces::MakeNode(context)};
    checks.Expect(!node->baseInitialize(), "baseInitialize refused");
    // The steps before the lock stay done; the last step never ran.
    checks.Expect(context.warnings != nullptr, "warnings kept");
    checks.Expect(context.kernel_context != nullptr && context.curve_context != nullptr, "contexts kept");
    checks.Expect(context.chain_interface == nullptr && context.mining_interface == nullptr, "node interfaces not made");
    checks.Exit();
}

[[noreturn]] void CheckBaseInitializeStopsAtBadOptions(const fs::path& datadir)
{
    ChildChecks checks;
    // Pruning with a transaction index cannot work: the option checks refuse it.
    FillGlobalArgs(datadir, {"-prune=550", "-txindex"});
    node::NodeContext context;
    context.args = &globalArgs;
    const std::unique_ptr<interfaces::Node> node{interfaces::MakeNode(context)};
    checks.Expect(!node->baseInitialize(), "baseInitialize refused");
    // The case with the held lock finds the warnings and contexts in place, and this one finds
    // neither. The option checks therefore run ahead of the step that creates them, and the lock
    // comes after it.
    checks.Expect(context.warnings == nullptr && context.kernel_context == nullptr, "later steps not run");
    checks.Exit();
}

TEST(NodeInterfaceStartDeathTest, BaseInitializeRunsEveryStep)
{
    TempDir dir;
    // The statement runs in a child, and the directory is created out here in the parent. The
    // child leaves without running destructors, so it is the parent's TempDir that cleans up.
    EXPECT_EXIT(CheckBaseInitializeSucceeds(dir.path()), ::testing::ExitedWithCode(0), "");
}

TEST(NodeInterfaceStartDeathTest, BaseInitializeStopsAtTheFirstRefusalAndKeepsEarlierSteps)
{
    TempDir dir;
    EXPECT_EXIT(CheckBaseInitializeStopsAtAHeldLock(dir.path()), ::testing::ExitedWithCode(0), "");
    // A directory of its own for the second child, so the lock file and whatever else the first
    // one left on disk cannot influence it.
    TempDir other;
    EXPECT_EXIT(CheckBaseInitializeStopsAtBadOptions(other.path()), ::testing::ExitedWithCode(0), "");
}

// Runs startShutdown with a request callback that answers as told. In both cases the notify
// command has to run after the request and shutdownRequested has to turn true; the answer decides
// just whether a failure is logged.
[[noreturn]] void CheckStartShutdown(const fs::path& datadir, bool request_taken)
{
    ChildChecks checks;
    LogCapture log;
    // The notify command creates this file, so its existence tells whether the command has run
    // yet.
    const fs::path marker{datadir / "notified"};
    FillGlobalArgs(datadir, {"-shutdownnotify=touch '" + fs::PathToUtf8String(marker) + "'"});
    util::SignalInterrupt signal;
    node::NodeContext context;
    context.args = &globalArgs;
    context.shutdown_signal = &signal;
    // Starts as true so that the check below also fails when the callback is not called at all.
    // Only a call made before the file exists turns it to false.
    bool notified_before_request{true};
    context.shutdown_request = [&] {
        notified_before_request = fs::exists(marker);
        // The signal is triggered even when the callback is about to answer false, which is why
        // shutdownRequested is expected to be true in the refused case too.
        signal.Trigger();
        return request_taken;
    };
    const std::unique_ptr<interfaces::Node> node{interfaces::MakeNode(context)};
    checks.Expect(!node->shutdownRequested(), "not requested at first");
    node->startShutdown();
    checks.Expect(!notified_before_request, "request before the interrupt");
    // The file has to exist as soon as startShutdown returns, so the command must have finished by
    // then and not merely have been started.
    checks.Expect(fs::exists(marker), "-shutdownnotify ran");
    checks.Expect(node->shutdownRequested(), "requested after");
    checks.Expect(log.Count("Failed to send shutdown signal") == (request_taken ? 0u : 1u), "failure logged only when refused");
    checks.Exit();
}

TEST(NodeInterfaceShutdownDeathTest, StartShutdownRequestsThenInterrupts)
{
    TempDir dir;
    EXPECT_EXIT(CheckStartShutdown(dir.path(), true), ::testing::ExitedWithCode(0), "");
}

TEST(NodeInterfaceShutdownDeathTest, RefusedRequestIsLoggedAndStillInterrupts)
{
    TempDir dir;
    EXPECT_EXIT(CheckStartShutdown(dir.path(), false), ::testing::ExitedWithCode(0), "");
}

[[noreturn]] void CheckAppShutdown(const fs::path& datadir)
{
    ChildChecks checks;
    // The parent looks for "Shutdown done" in the child's standard error, so the log has to be
    // sent there before the shutdown begins.
    LogToStandardError();
    FillGlobalArgs(datadir);
    node::NodeContext context;
    context.args = &globalArgs;
    // The two contexts are made by hand, without the start-up steps, which gives the shutdown
    // something to destroy while the other components are absent.
    context.kernel_context = std::make_unique<kernel::Context>();
    context.curve_context = std::make_unique<SigningContextGuard>();
    const std::unique_ptr<interfaces::Node> node{interfaces::MakeNode(context)};
    node->runAppShutdown();
    checks.Expect(context.kernel_context == nullptr && context.curve_context == nullptr, "contexts destroyed");
    checks.Exit();
}

TEST(NodeInterfaceShutdownDeathTest, RunAppShutdownRunsTheShutdownSequence)
{
    TempDir dir;
    EXPECT_EXIT(CheckAppShutdown(dir.path()), ::testing::ExitedWithCode(0), "Shutdown done");
}

// These calls need a member that a default context leaves null. In place of a neutral answer they
// stop the process, and the message names the expression that was null.
TEST(NodeInterfaceDeathTest, MissingRequiredMembersStopWithTheirNames)
{
    // The texts are regular expressions searched for in the child's standard error, so the
    // parentheses of the assertion text need a backslash, which is doubled in the string literal.
    const std::vector<std::pair<std::function<void(interfaces::Node&)>, std::string>> cases{
        {[](interfaces::Node& n) { n.initLoggingFromArgs(); }, "Assert\\(m_context\\)->args"},
        {[](interfaces::Node& n) { n.readSetting("x"); }, "Assert\\(m_context\\)->args"},
        {[](interfaces::Node& n) { n.chainTipHeight(); }, "m_context->chainman"},
        {[](interfaces::Node& n) { n.tipBlockHash(); }, "m_context->chainman"},
        {[](interfaces::Node& n) { n.getWarnings(); }, "m_context->warnings"},
        {[](interfaces::Node& n) { n.walletLoader(); }, "m_context->wallet_loader"},
        {[](interfaces::Node& n) { n.startShutdown(); }, "ctx.shutdown_request"},
    };
    for (const auto& [call, text] : cases) {
        // The context and the node are created inside the statement, so they exist in the child
        // alone and one case cannot affect the next. A call that returned normally would fail the
        // check.
        EXPECT_DEATH(
            {
                node::NodeContext context;
                const std::unique_ptr<interfaces::Node> node{interfaces::MakeNode(context)};
                call(*node);
            },
            text);
    }
}

} // namespace
