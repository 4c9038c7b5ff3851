// The wallet command table, the request helpers and the lifecycle methods, called with requests
// that carry a real wallet context: a real regtest chain, real SQLite wallets in a temporary wallet
// directory and the chain's real settings file.
#include <wallet/rpc/addresses.h>
#include <wallet/rpc/backup.h>
#include <wallet/rpc/coins.h>
#include <wallet/rpc/spend.h>
#include <wallet/rpc/transactions.h>
#include <wallet/rpc/util.h>
#include <wallet/rpc/wallet.h>
#include <wallet/rpc/walletinfo.h>

#include <node/interface_ui.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <test/util/file_helpers.h>
#include <test/wallet/lifecycle_fixture.h>
#include <univalue.h>
#include <util/check.h>
#include <util/fs.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace wallet {
namespace {

using namespace std::chrono_literals;

/** The code and message of a thrown JSON-RPC error; fails the test when nothing was thrown. */
std::pair<int, std::string> ErrorOf(const std::function<void()>& call)
{
    // Only a thrown UniValue counts as an RPC error here. Any other exception, such as
    // NonFatalCheckError or UniValue::type_error, passes through, so tests that expect one of
    // those use EXPECT_THROW or their own try block.
    try {
        call();
    } catch (const UniValue& error) {
        return {error["code"].GetInt<int>(), error["message"].GetStr()};
    }
    // The failure is recorded without stopping, because a fatal assertion cannot be used in a
    // function that returns a value. The pair returned afterwards matches no expected error, so
    // the caller's comparison fails too.
    ADD_FAILURE() << "no error thrown";
    return {0, ""};
}

// These texts are compared whole, so a single changed word in a reply fails the tests that use
// them.
const std::string NO_WALLET_LOADED{"No wallet is loaded. Load a wallet using loadwallet or create a new one with createwallet. (Note: A default wallet is no longer automatically created)"};
const std::string NOT_LOADED{"Requested wallet does not exist or is not loaded"};
const std::string MULTIPLE_LOADED{"Multiple wallets are loaded. Please select which wallet to use by requesting the RPC through the /wallet/<walletname> URI path."};
const std::string DIFFERENT_WALLETS{"The RPC endpoint wallet and the wallet name parameter specify different wallets"};
const std::string NEITHER_GIVEN{"Either the RPC endpoint wallet or the wallet name parameter must be provided"};
const std::string NOT_ADDED_WARNING{"Wallet load on startup setting could not be updated, so wallet may not be loaded next node startup."};
const std::string NOT_REMOVED_WARNING{"Wallet load on startup setting could not be updated, so wallet may still be loaded next node startup."};
const std::string LEGACY_LISTING_WARNING{"This wallet is a legacy wallet and will need to be migrated with migratewallet before it can be loaded"};

// Adds to the lifecycle fixture what is needed to go through the RPC layer: requests built from
// JSON text, calls that return either the result or the error, and ways to prepare the settings
// file and wallet directory.
class RpcWalletTest : public LifecycleTest
{
protected:
    // Parameters are written as JSON text and must be positional. The default URI is not a wallet
    // endpoint, so a call that gives none picks its wallet by argument or as the only one loaded.
    JSONRPCRequest Request(const std::string& params, const std::string& uri = "/")
    {
        JSONRPCRequest request;
        request.uri = uri;
        // The request carries a pointer to the fixture's context, not a copy, so wallets loaded by
        // one call are seen by the next and by the fixture's own helpers.
        request.context = &context;
        // Throws instead of asserting because the function returns a value. Valid JSON that is not
        // an array, such as an object, is refused as well.
        if (!request.params.Read(params) || !request.params.IsArray()) throw std::invalid_argument{"not a JSON array: " + params};
        return request;
    }
    // Takes the definition function rather than a finished method and builds the method anew for
    // each call. Going through HandleRequest means the framework's argument handling is covered
    // along with the wallet code.
    UniValue Call(RPCMethod (*definition)(), const std::string& params, const std::string& uri = "/")
    {
        return definition().HandleRequest(Request(params, uri));
    }
    std::pair<int, std::string> CallError(RPCMethod (*definition)(), const std::string& params, const std::string& uri = "/")
    {
        return ErrorOf([&] { Call(definition, params, uri); });
    }
    // The parameters are empty, so the URI alone decides. A caller that stores the result holds a
    // reference to the wallet, and an unload waits until that reference is gone.
    std::shared_ptr<CWallet> WalletFor(const std::string& uri) { return GetWalletForJSONRPCRequest(Request("[]", uri)); }
    std::vector<std::string> LoadedNames()
    {
        // Names are handed out instead of wallets, so a check on the list leaves no reference
        // behind that would hold up a later unload.
        std::vector<std::string> names;
        for (const std::shared_ptr<CWallet>& wallet : LoadedWallets(context)) names.push_back(wallet->m_name);
        return names;
    }
    /** Writes the startup list as given, duplicates included. */
    void StoreWalletSetting(const std::vector<std::string>& names)
    {
        // The previous value is replaced, whatever it was. A failed assertion only leaves this
        // helper, and the calling test goes on.
        ASSERT_TRUE(context.chain->updateRwSettingWith("wallet", [&](UniValue& setting) -> std::optional<interfaces::SettingsAction> {
            setting.SetArray();
            for (const std::string& name : names) setting.PushBack(name);
            return interfaces::SettingsAction::WRITE;
        }));
    }
    /** A directory where the settings file was, so every later write of it fails. */
    void BlockSettingsFile()
    {
        // The file has to go first, since a directory cannot be created at a path a regular file
        // occupies. Values already read or stored stay in memory, so a list stored before this
        // call still counts.
        fs::remove(SettingsFile());
        fs::create_directories(SettingsFile());
    }
    /** A legacy B-tree wallet file under the wallet directory, from the fixture set. */
    fs::path PlaceLegacyWallet(const std::string& name)
    {
        // The fixture file is copied, so whatever a test does to the wallet leaves the original as
        // it was. The directory is returned because error messages quote it and not the file
        // inside.
        const fs::path dir{wallet_dir.path() / name};
        fs::create_directories(dir);
        fs::copy_file(fs::path{ZELTAR_TEST_DATA_DIR} / "legacy_wallets" / "main_little_4096.dat", dir / "wallet.dat");
        return dir;
    }
};

// The full table in its fixed order; the rows not yet built are left out of the real one.
const std::vector<std::pair<std::string, std::string>> FULL_TABLE{
    {"rawtransactions", "fundrawtransaction"}, {"wallet", "abandontransaction"}, {"wallet", "abortrescan"},
    {"wallet", "backupwallet"}, {"wallet", "bumpfee"}, {"wallet", "psbtbumpfee"}, {"wallet", "createwallet"},
    {"wallet", "createwalletdescriptor"}, {"wallet", "createsiteanchortx"}, {"wallet", "restorewallet"},
    {"wallet", "encryptwallet"}, {"wallet", "getaddressesbylabel"}, {"wallet", "getaddressinfo"}, {"wallet", "getbalance"},
    {"wallet", "gethdkeys"}, {"wallet", "getnewaddress"}, {"wallet", "getrawchangeaddress"}, {"wallet", "getreceivedbyaddress"},
    {"wallet", "getreceivedbylabel"}, {"wallet", "gettransaction"}, {"wallet", "getbalances"}, {"wallet", "getwalletinfo"},
    {"wallet", "importdescriptors"}, {"wallet", "importprunedfunds"}, {"wallet", "keypoolrefill"},
    {"wallet", "listaddressgroupings"}, {"wallet", "listdescriptors"}, {"wallet", "listlabels"}, {"wallet", "listlockunspent"},
    {"wallet", "listreceivedbyaddress"}, {"wallet", "listreceivedbylabel"}, {"wallet", "listsinceblock"},
    {"wallet", "listtransactions"}, {"wallet", "listunspent"}, {"wallet", "listwalletdir"}, {"wallet", "listwallets"},
    {"wallet", "loadwallet"}, {"wallet", "lockunspent"}, {"wallet", "migratewallet"}, {"wallet", "removeprunedfunds"},
    {"wallet", "rescanblockchain"}, {"wallet", "send"}, {"wallet", "sendmany"}, {"wallet", "sendtoaddress"}, {"wallet", "setlabel"},
    {"wallet", "setwalletflag"}, {"wallet", "signmessage"}, {"wallet", "signrawtransactionwithwallet"},
    {"wallet", "simulaterawtransaction"}, {"wallet", "sendall"}, {"wallet", "unloadwallet"}, {"wallet", "walletcreatefundedpsbt"},
    {"wallet", "walletdisplayaddress"}, {"wallet", "walletlock"}, {"wallet", "walletpassphrase"}, {"wallet", "walletpassphrasechange"},
    {"wallet", "walletprocesspsbt"},
};

TEST(WalletRpcTable, IsTheFullListWithTheUnbuiltRowsLeftOut)
{
    // Guards the hand-kept list itself. The filter below drops rows that are not built, so losing
    // such a row from FULL_TABLE would otherwise go unnoticed.
    ASSERT_EQ(FULL_TABLE.size(), 57u);
    std::vector<std::pair<std::string, std::string>> table;
    std::set<std::string> built;
    for (const CRPCCommand& command : GetWalletRPCCommands()) {
        table.emplace_back(command.category, command.name);
        built.insert(command.name);
    }
    std::vector<std::pair<std::string, std::string>> expected;
    // The copy keeps the order of FULL_TABLE, so comparing the two vectors checks order and
    // category together. A command that FULL_TABLE does not know, or one registered twice, makes
    // the real table longer than the expected one and fails.
    std::ranges::copy_if(FULL_TABLE, std::back_inserter(expected), [&](const auto& row) { return built.contains(row.second); });
    EXPECT_EQ(table, expected);
    // Each row is its definition function, called afresh for the name and for every request.
    const std::vector<std::pair<std::string, RPCMethod (*)()>> landed{
        {"createwallet", &createwallet}, {"listwalletdir", &listwalletdir}, {"listwallets", &listwallets},
        {"loadwallet", &loadwallet}, {"unloadwallet", &unloadwallet}, {"getnewaddress", &getnewaddress},
        {"getrawchangeaddress", &getrawchangeaddress}, {"setlabel", &setlabel}, {"getaddressesbylabel", &getaddressesbylabel},
        {"listlabels", &listlabels}, {"keypoolrefill", &keypoolrefill}, {"getwalletinfo", &getwalletinfo},
        {"setwalletflag", &setwalletflag}, {"getaddressinfo", &getaddressinfo}, {"importdescriptors", &importdescriptors},
        {"listdescriptors", &listdescriptors}, {"gethdkeys", &gethdkeys}, {"createwalletdescriptor", &createwalletdescriptor},
        {"backupwallet", &backupwallet}, {"restorewallet", &restorewallet}, {"importprunedfunds", &importprunedfunds},
        {"migratewallet", &migratewallet}, {"removeprunedfunds", &removeprunedfunds},
        {"lockunspent", &lockunspent}, {"listlockunspent", &listlockunspent}, {"listunspent", &listunspent},
        {"abandontransaction", &abandontransaction}, {"rescanblockchain", &rescanblockchain}, {"abortrescan", &abortrescan},
        {"gettransaction", &gettransaction}, {"listsinceblock", &listsinceblock}, {"listtransactions", &listtransactions},
        {"listaddressgroupings", &listaddressgroupings}, {"simulaterawtransaction", &simulaterawtransaction},
        {"walletdisplayaddress", &walletdisplayaddress},
        {"getbalance", &getbalance}, {"getreceivedbyaddress", &getreceivedbyaddress}, {"getreceivedbylabel", &getreceivedbylabel},
        {"getbalances", &getbalances}, {"listreceivedbyaddress", &listreceivedbyaddress}, {"listreceivedbylabel", &listreceivedbylabel},
        {"bumpfee", &bumpfee}, {"psbtbumpfee", &psbtbumpfee},
        {"signrawtransactionwithwallet", &signrawtransactionwithwallet}, {"sendall", &sendall}};
    // The comparison above takes its idea of what is built from the table itself, so it cannot see
    // a command that has dropped out. This loop can, since each name listed here must have a row.
    for (const auto& [name, definition] : landed) {
        // The iterator comes from one call and is compared with end() from another. That holds
        // only because both calls return views of the same array; a container returned by value
        // would break it.
        const auto row{std::ranges::find(GetWalletRPCCommands(), name, &CRPCCommand::name)};
        ASSERT_NE(row, GetWalletRPCCommands().end()) << name;
        // The identity is the address of the definition function, which catches a row bound to the
        // wrong one of two similar names, for example getbalance registered with the function of
        // getbalances.
        EXPECT_EQ(row->identity, reinterpret_cast<intptr_t>(definition)) << name;
        EXPECT_EQ(row->arg_names, definition().ListArgNames()) << name;
    }
}

TEST(WalletRpcTable, EveryCallGivesTheSameArray)
{
    const std::span<const CRPCCommand> first{GetWalletRPCCommands()};
    const std::span<const CRPCCommand> second{GetWalletRPCCommands()};
    // Compares addresses, not contents: a second table with equal rows would fail. Iterators and
    // pointers into the table may therefore be used across calls.
    EXPECT_EQ(first.data(), second.data());
    EXPECT_EQ(first.size(), second.size());
}

TEST(WalletRpcTable, ConcurrentFirstCallersShareOneBuild)
{
    // A fresh process, so the eight calls are really the first.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a child process and reports through its exit code, 0 when the eight
    // pointers are equal and not null. The threadsafe style starts the binary again for this,
    // whereas a plain fork would inherit a table that an earlier test had already built.
    EXPECT_EXIT(
        {
            std::latch start{8};
            std::vector<const CRPCCommand*> seen(8);
            std::vector<std::thread> threads;
            for (size_t i = 0; i < 8; ++i) {
                threads.emplace_back([&, i] {
                    // No thread goes on until the eighth has arrived, which brings the calls as
                    // close together as possible. Without it the first thread could finish the
                    // build before the last one is started.
                    start.arrive_and_wait();
                    // Each thread writes its own element, so no lock is needed, and the elements
                    // are read only after the joins.
                    seen[i] = GetWalletRPCCommands().data();
                });
            }
            for (std::thread& thread : threads) thread.join();
            const bool one{seen[0] && std::ranges::all_of(seen, [&](const CRPCCommand* data) { return data == seen[0]; })};
            std::exit(one ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(RpcWalletTest, WithoutAWalletContextEveryMethodIsAnInternalError)
{
    const std::pair<int, std::string> internal{RPC_INTERNAL_ERROR, "Wallet context not found"};
    // Three ways to lack a context: nothing stored, a value of another type, and the right pointer
    // type holding null. The last would get past a check of the type alone.
    for (const std::any& node_context : {std::any{}, std::any{42}, std::any{static_cast<WalletContext*>(nullptr)}}) {
        for (const auto& [definition, params] : std::vector<std::pair<RPCMethod (*)(), std::string>>{
                 {&createwallet, R"(["w"])"}, {&loadwallet, R"(["w"])"}, {&unloadwallet, R"(["w"])"}, {&listwallets, "[]"}}) {
            // Request() fills in the valid context, which the next line overwrites. Call and
            // CallError build their own requests and could not be used here.
            JSONRPCRequest request{Request(params)};
            request.context = node_context;
            EXPECT_EQ(ErrorOf([&] { definition().HandleRequest(request); }), internal) << definition().m_name;
        }
        // With and without an endpoint the answer is the same, so the missing context is reported
        // before any question of which wallet is meant.
        for (const std::string uri : {"/", "/wallet/w"}) {
            JSONRPCRequest request{Request("[]", uri)};
            request.context = node_context;
            EXPECT_EQ(ErrorOf([&] { GetWalletForJSONRPCRequest(request); }), internal) << uri;
        }
    }
    // listwalletdir reads only the directory.
    JSONRPCRequest request{Request("[]")};
    request.context = std::any{};
    // The empty listing also shows that the refused createwallet calls above left no wallet in the
    // directory.
    EXPECT_EQ(listwalletdir().HandleRequest(request).Write(), R"({"wallets":[]})");
    EXPECT_TRUE(LoadedNames().empty());
}

TEST(WalletNameFromRequestURI, DecodesOnlyAfterTheExactPrefix)
{
    // No name and an empty name are different results: "/wallet" gives none, while "/wallet/"
    // names the unnamed wallet. An escape needs two hex digits, so %41%6a becomes Aj but %zz, %4
    // and a trailing % stay as written, and a plus sign is not a space. The prefix is matched
    // once, which leaves "/wallet/x" as the name in the last case. The name for %00 is built by
    // length because a literal would end at the zero byte.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"/", std::nullopt},
        {"", std::nullopt},
        {"/wallet", std::nullopt},
        {"/Wallet/w", std::nullopt},
        {"/wallets/w", std::nullopt},
        {"/wallet/", ""},
        {"/wallet/my%20wallet", "my wallet"},
        {"/wallet/a+b", "a+b"},
        {"/wallet/50%", "50%"},
        {"/wallet/%zz", "%zz"},
        {"/wallet/%4", "%4"},
        {"/wallet/%41%6a", "Aj"},
        {"/wallet/a%2Fb", "a/b"},
        {"/wallet/%00", std::string(1, '\0')},
        {"/wallet//wallet/x", "/wallet/x"},
    };
    for (const auto& [uri, name] : cases) {
        JSONRPCRequest request;
        request.uri = uri;
        EXPECT_EQ(WalletNameFromRequestURI(request), name) << uri;
    }
}

TEST_F(RpcWalletTest, TheRequestChoosesItsWalletByEndpointOrAsTheOnlyOne)
{
    // With nothing loaded, the reply explains how to load or create a wallet instead of saying
    // that one was not found. The int{} makes the pair's type match what ErrorOf returns.
    EXPECT_EQ(ErrorOf([&] { WalletFor("/"); }), std::pair(int{RPC_WALLET_NOT_FOUND}, NO_WALLET_LOADED));
    EXPECT_EQ(ErrorOf([&] { WalletFor("/wallet"); }), std::pair(int{RPC_WALLET_NOT_FOUND}, NO_WALLET_LOADED));

    const std::shared_ptr<CWallet> mine{Create("my wallet")};
    ASSERT_TRUE(mine) << error.original;
    // Not endpoints: the only wallet serves them.
    for (const std::string uri : {"/", "/wallet", "/Wallet/", "/Wallet/other"}) EXPECT_EQ(WalletFor(uri), mine) << uri;
    // The name is decoded before the lookup, so %20 finds the wallet whose name contains a space.
    EXPECT_EQ(WalletFor("/wallet/my%20wallet"), mine);
    // An endpoint never falls back to the only wallet, not even the unnamed one's endpoint.
    for (const std::string uri : {"/wallet/", "/wallet/other", "/wallet/my wallet ", "/wallet/My%20wallet"}) {
        // Names must match exactly: one URI here differs by a trailing space and another by a
        // capital letter.
        EXPECT_EQ(ErrorOf([&] { WalletFor(uri); }), std::pair(int{RPC_WALLET_NOT_FOUND}, NOT_LOADED)) << uri;
    }

    const std::shared_ptr<CWallet> plus{Create("a+b")};
    ASSERT_TRUE(plus) << error.original;
    EXPECT_EQ(WalletFor("/wallet/a+b"), plus);
    EXPECT_EQ(WalletFor("/wallet/my%20wallet"), mine);
    // The URIs that found the only wallet earlier are now ambiguous. The code changes from not
    // found to not specified, which lets a client tell the two situations apart.
    for (const std::string uri : {"/", "/wallet", "/Wallet/"}) {
        EXPECT_EQ(ErrorOf([&] { WalletFor(uri); }), std::pair(int{RPC_WALLET_NOT_SPECIFIED}, MULTIPLE_LOADED)) << uri;
    }

    // Help is served by the framework; a help request reaching the helper is a bug.
    JSONRPCRequest help{Request("[]")};
    help.mode = JSONRPCRequest::HELP;
    // ErrorOf would let this exception through, as a failed internal check is not thrown as a
    // UniValue.
    try {
        GetWalletForJSONRPCRequest(help);
        ADD_FAILURE() << "help request accepted";
    } catch (const NonFatalCheckError& e) {
        // The message of a failed check quotes the checked expression, so this confirms that it
        // was the mode check that fired and not another one.
        EXPECT_NE(std::string{e.what()}.find("request.mode == JSONRPCRequest::EXECUTE"), std::string::npos) << e.what();
    }
}

TEST_F(RpcWalletTest, ResolveWalletNameArgReconcilesEndpointAndArgument)
{
    // A case with a name expects success and leaves the error empty; a case without one expects
    // the error text.
    struct Case {
        std::string uri;
        std::optional<std::string> argument;
        std::optional<std::string> name;
        std::string error;
    };
    const std::vector<Case> cases{
        {"/wallet/a", "b", std::nullopt, DIFFERENT_WALLETS},
        {"/wallet/a", "a", "a", ""},
        {"/wallet/a", std::nullopt, "a", ""},
        {"/wallet/", "", "", ""},
        {"/wallet/", "x", std::nullopt, DIFFERENT_WALLETS},
        {"/wallet/my%20wallet", "my wallet", "my wallet", ""},
        {"/", std::nullopt, std::nullopt, NEITHER_GIVEN},
        {"/wallet", std::nullopt, std::nullopt, NEITHER_GIVEN},
        {"/", "b", "b", ""},
        // An explicit empty name is given: it names the unnamed wallet.
        {"/", "", "", ""},
    };
    // No wallet exists in this test. The names are only compared with each other, and whether such
    // a wallet is loaded is left to the caller to find out.
    for (const Case& c : cases) {
        const JSONRPCRequest request{Request("[]", c.uri)};
        // The view points into the string held by the case, which outlives the call. An absent
        // argument must stay nullopt, because an empty view would name the unnamed wallet.
        const std::optional<std::string_view> argument{c.argument ? std::optional<std::string_view>{*c.argument} : std::nullopt};
        if (c.name) {
            EXPECT_EQ(ResolveWalletNameArg(request, argument), *c.name) << c.uri;
        } else {
            // Both refusals, conflicting names and no name at all, share one code and differ only
            // in their text.
            EXPECT_EQ(ErrorOf([&] { ResolveWalletNameArg(request, argument); }), std::pair(int{RPC_INVALID_PARAMETER}, c.error)) << c.uri;
        }
    }
}

TEST(ParseLabelArg, ReservesOnlyTheSingleAsterisk)
{
    // An omitted label arrives as null and means the empty label, which is also accepted when
    // written out.
    EXPECT_EQ(ParseLabelArg(UniValue{}), "");
    // Labels come back unchanged. The spaces around the asterisk are not trimmed, which is why " *
    // " is allowed while "*" is not.
    for (const std::string label : {"", "**", " * ", "a label"}) EXPECT_EQ(ParseLabelArg(UniValue{label}), label);
    EXPECT_EQ(ErrorOf([] { ParseLabelArg(UniValue{"*"}); }), std::pair(int{RPC_WALLET_INVALID_LABEL_NAME}, std::string{"Invalid label name"}));
    EXPECT_THROW(ParseLabelArg(UniValue{5}), UniValue::type_error);
}

TEST_F(RpcWalletTest, ReportWalletLoadErrorMapsTheStatusOnlyWithoutAWallet)
{
    // The statuses are written as numbers on purpose, so reordering the enum fails this test even
    // if the mapping by name still looks right. For example 2, 3 and 6 share the not-found code,
    // while 4 and 5 have codes of their own.
    const std::vector<std::pair<int, int>> codes{
        {0, RPC_WALLET_ERROR}, {1, RPC_WALLET_ERROR}, {2, RPC_WALLET_NOT_FOUND}, {3, RPC_WALLET_NOT_FOUND}, {4, RPC_WALLET_ALREADY_LOADED},
        {5, RPC_WALLET_ALREADY_EXISTS}, {6, RPC_WALLET_NOT_FOUND}, {7, RPC_WALLET_ERROR}, {8, RPC_WALLET_ERROR}, {9, RPC_WALLET_ERROR},
        {10, RPC_WALLET_ENCRYPTION_FAILED}, {11, RPC_INVALID_PARAMETER}, {12, RPC_INVALID_PARAMETER}, {13, RPC_WALLET_ERROR},
    };
    // The two halves differ so that the check can tell which one is reported: it has to be the
    // untranslated text.
    const bilingual_str error{"untranslated text", "translated text"};
    const std::shared_ptr<CWallet> wallet{Create("loaded")};
    ASSERT_TRUE(wallet) << error.original;
    for (const auto& [value, code] : codes) {
        const auto status{static_cast<DatabaseStatus>(value)};
        // A wallet that is present outweighs the status: even a value that stands for a failure
        // throws nothing.
        EXPECT_NO_THROW(ReportWalletLoadError(wallet, status, error)) << value;
        EXPECT_EQ(ErrorOf([&] { ReportWalletLoadError(nullptr, status, error); }), std::pair(code, error.original)) << value;
    }
}

TEST_F(RpcWalletTest, AvoidReuseFollowsTheFlagAndRefusesTrueWithoutIt)
{
    const std::shared_ptr<CWallet> plain{Create("plain")};
    const std::shared_ptr<CWallet> reuse{Create("reuse", CreateOptions(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_AVOID_REUSE))};
    ASSERT_TRUE(plain && reuse) << error.original;
    // An omitted argument follows the wallet's flag, and an explicit false wins over the flag.
    // Only an explicit true can be refused, since it asks for something a wallet without the flag
    // does not offer.
    EXPECT_FALSE(ReadAvoidReuseParam(*plain, UniValue{}));
    EXPECT_TRUE(ReadAvoidReuseParam(*reuse, UniValue{}));
    EXPECT_FALSE(ReadAvoidReuseParam(*plain, UniValue{false}));
    EXPECT_FALSE(ReadAvoidReuseParam(*reuse, UniValue{false}));
    EXPECT_TRUE(ReadAvoidReuseParam(*reuse, UniValue{true}));
    EXPECT_EQ(ErrorOf([&] { ReadAvoidReuseParam(*plain, UniValue{true}); }),
              std::pair(int{RPC_WALLET_ERROR}, std::string{"wallet does not have the \"avoid reuse\" feature enabled"}));
    // A value of the wrong type is a type error from the JSON layer, not a wallet error.
    EXPECT_THROW(ReadAvoidReuseParam(*reuse, UniValue{"yes"}), UniValue::type_error);
}

TEST_F(RpcWalletTest, UnlockCheckRefusesOnlyALockedEncryptedWallet)
{
    const std::shared_ptr<CWallet> plain{Create("plain")};
    const std::shared_ptr<CWallet> encrypted{Create("encrypted", CreateOptions(WALLET_FLAG_DESCRIPTORS, "secret"))};
    ASSERT_TRUE(plain && encrypted) << error.original;
    EXPECT_NO_THROW(EnsureWalletIsUnlockedForRPC(*plain));
    // A wallet created with a passphrase starts out locked, so it needs no explicit lock before
    // this check.
    EXPECT_EQ(ErrorOf([&] { EnsureWalletIsUnlockedForRPC(*encrypted); }),
              std::pair(int{RPC_WALLET_UNLOCK_NEEDED}, std::string{"Error: Please enter the wallet passphrase with walletpassphrase first."}));
    ASSERT_TRUE(encrypted->UnlockWithPassphrase("secret"));
    EXPECT_NO_THROW(EnsureWalletIsUnlockedForRPC(*encrypted));
}

TEST_F(RpcWalletTest, LastProcessedBlockIsSetInPlaceAndNeedsAHeight)
{
    const std::shared_ptr<CWallet> wallet{Create("tip")};
    ASSERT_TRUE(wallet) << error.original;
    // Held to the end, so the expected text below and the entries checked against it describe the
    // same block, and the height changed for a moment further down is not seen by other holders of
    // the lock.
    std::lock_guard lock{wallet->cs_wallet};
    const std::string block{R"({"hash":")" + wallet->GetLastBlockHash().ToHex() + R"(","height":)" + std::to_string(wallet->LastBlockHeight()) + "}"};

    UniValue entry{UniValue::VOBJ};
    entry.AppendKeyValue("before", 1);
    AddLastProcessedBlock(entry, *wallet);
    // A new key goes to the end. Write() keeps the order of insertion, so comparing the text
    // checks position as well as content.
    EXPECT_EQ(entry.Write(), R"({"before":1,"lastprocessedblock":)" + block + "}");

    UniValue existing{UniValue::VOBJ};
    existing.AppendKeyValue("lastprocessedblock", "old");
    existing.AppendKeyValue("after", 2);
    AddLastProcessedBlock(existing, *wallet);
    // An existing key keeps its place: the block replaces "old" and still stands before "after".
    // Removing and appending it would give the same data but fail here.
    EXPECT_EQ(existing.Write(), R"({"lastprocessedblock":)" + block + R"(,"after":2})");

    // A wallet that processed no block: reported, not a stop of the program.
    const int height{wallet->m_last_block_processed_height};
    wallet->m_last_block_processed_height = -1;
    UniValue untouched{UniValue::VOBJ};
    // A non-fatal expectation, so the height is put back below even when this check fails.
    EXPECT_THROW(AddLastProcessedBlock(untouched, *wallet), NonFatalCheckError);
    wallet->m_last_block_processed_height = height;
    // The height is checked before anything is written, so the caller's object has no half-filled
    // entry after the throw.
    EXPECT_TRUE(untouched.Empty());
}

TEST_F(RpcWalletTest, ParentDescriptorsNameTheDescriptorsThatKnowTheScript)
{
    const std::shared_ptr<CWallet> wallet{Create("parents")};
    ASSERT_TRUE(wallet) << error.original;
    UniValue entry{UniValue::VOBJ};
    entry.AppendKeyValue("parent_descs", "old");
    // The wallet does not know this script. The result is an empty array rather than a missing
    // key, and the old value is replaced, not added to.
    PushParentDescriptors(*wallet, CScript{} << OP_TRUE, entry);
    EXPECT_EQ(entry.Write(), R"({"parent_descs":[]})");

    const auto destination{wallet->GetNewDestination(OutputType::BECH32, "")};
    ASSERT_TRUE(destination) << util::ErrorString(destination).original;
    UniValue known{UniValue::VOBJ};
    PushParentDescriptors(*wallet, GetScriptForDestination(*destination), known);
    ASSERT_EQ(known["parent_descs"].Size(), 1u) << known.Write();
    const std::string text{known["parent_descs"][0].GetStr()};
    // Normalised: the public, ranged descriptor with its checksum, not a private key.
    EXPECT_TRUE(text.starts_with("wpkh([")) << text;
    // A zero step followed by a wildcard shows the ranged receiving branch, and the hash sign
    // after the bracket begins the checksum.
    EXPECT_NE(text.find("/0/*)#"), std::string::npos) << text;
    // Extended private keys contain these letters in their prefix (xprv, tprv), so their absence
    // shows that only public keys are given out.
    EXPECT_EQ(text.find("prv"), std::string::npos) << text;
}

TEST_F(RpcWalletTest, CreateRefusalsLeaveNoWalletAndTheStartupListAlone)
{
    ASSERT_TRUE(Create("exists"));
    // The wallet stays on disk but is no longer loaded. That keeps the check for an empty list
    // valid in each case below and leaves the name taken for the last one.
    Unload(FindLoadedWallet(context, "exists"));
    const std::string legacy{"descriptors argument must be set to \"true\"; it is no longer possible to create a legacy wallet."};
    const std::string passphrase{"Passphrase provided but private keys are disabled. A passphrase is only used to encrypt private keys, so cannot be used for wallets with private keys disabled."};
    // Every call asks for the startup list: a refusal must not apply it.
    const std::vector<std::tuple<std::string, int, std::string>> cases{
        {R"(["", false, false, null, false, false, true])", RPC_WALLET_ERROR, legacy},
        {R"(["w", false, false, null, false, false, true])", RPC_WALLET_ERROR, legacy},
        {R"(["", false, false, null, false, true, true])", RPC_INVALID_PARAMETER, "Wallet name cannot be empty"},
        {R"(["w", true, false, "secret", false, true, true])", RPC_WALLET_ERROR, passphrase},
        {R"(["w", false, false, null, false, true, true, true])", RPC_WALLET_ERROR, "Private keys must be disabled when using an external signer"},
    };
    // The first case is wrong in two ways, with an empty name and descriptors set to false. It
    // expects the legacy message, so the descriptors argument is checked before the name.
    for (const auto& [params, code, message] : cases) {
        EXPECT_EQ(CallError(&createwallet, params), std::pair(code, message)) << params;
        EXPECT_TRUE(LoadedNames().empty()) << params;
    }
    const auto [code, message] = CallError(&createwallet, R"(["exists", false, false, null, false, true, true])");
    EXPECT_EQ(code, RPC_WALLET_ERROR);
    // Only the start is compared, because the rest of the message contains the path of the
    // temporary directory.
    EXPECT_TRUE(message.starts_with("Wallet file verification failed. Failed to create database path '")) << message;
    EXPECT_TRUE(LoadedNames().empty());
    // The setting has to be absent, not merely empty: a refusal that wrote an empty list would
    // fail here.
    EXPECT_TRUE(StoredWalletSetting().IsNull()) << StoredWalletSetting().Write();
}

TEST_F(RpcWalletTest, CreateMakesTheWalletItWasAskedFor)
{
    // The warnings key is left out altogether when there is nothing to warn about.
    EXPECT_EQ(Call(&createwallet, R"(["w"])").Write(), R"({"name":"w"})");
    const std::shared_ptr<CWallet> w{FindLoadedWallet(context, "w")};
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->HasMasterKeys());
    EXPECT_FALSE(w->IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE));
    EXPECT_TRUE(w->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));

    // An empty passphrase is neither an error nor a form of encryption. The wallet is created
    // without master keys, and the warning is the only sign of it. Leaving the argument out, as
    // above, gives no warning.
    EXPECT_EQ(Call(&createwallet, R"(["empty", false, false, ""])").Write(),
              R"({"name":"empty","warnings":["Empty string given as passphrase, wallet will not be encrypted."]})");
    EXPECT_FALSE(FindLoadedWallet(context, "empty")->HasMasterKeys());

    EXPECT_EQ(Call(&createwallet, R"(["encrypted", false, false, "secret"])").Write(), R"({"name":"encrypted"})");
    const std::shared_ptr<CWallet> encrypted{FindLoadedWallet(context, "encrypted")};
    ASSERT_TRUE(encrypted);
    EXPECT_TRUE(encrypted->IsEncryptedAndLocked());
    {
        std::lock_guard lock{encrypted->cs_wallet};
        // Encrypting during creation still leaves the full set of active managers in place,
        // although the wallet ends up locked.
        EXPECT_EQ(encrypted->ActiveScriptPubKeyMans().size(), 8u);
    }

    EXPECT_EQ(Call(&createwallet, R"(["blank", false, true, "secret"])").Write(), R"({"name":"blank"})");
    const std::shared_ptr<CWallet> blank{FindLoadedWallet(context, "blank")};
    ASSERT_TRUE(blank);
    EXPECT_TRUE(blank->HasMasterKeys());
    {
        std::lock_guard lock{blank->cs_wallet};
        // Blank and encrypted go together: the master key exists before there is a single
        // descriptor for it to protect.
        EXPECT_TRUE(blank->AllScriptPubKeyMans().empty());
    }

    EXPECT_EQ(Call(&createwallet, R"(["reuse", false, false, null, true])").Write(), R"({"name":"reuse"})");
    EXPECT_TRUE(FindLoadedWallet(context, "reuse")->IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE));

    TempDir elsewhere;
    const std::string path{fs::PathToUtf8String(elsewhere.path() / "by path")};
    // Built as a value and then written out, so that characters in the path that need escaping in
    // JSON are handled.
    UniValue params{UniValue::VARR};
    params.PushBack(path);
    // A wallet created by path carries that whole path as its name, which is also what
    // unloadwallet has to be given at the end.
    EXPECT_EQ(Call(&createwallet, params.Write())["name"].GetStr(), path);
    EXPECT_TRUE(fs::exists(elsewhere.path() / "by path" / "wallet.dat"));

    EXPECT_EQ(LoadedNames(), (std::vector<std::string>{"w", "empty", "encrypted", "blank", "reuse", path}));
    EXPECT_TRUE(StoredWalletSetting().IsNull());
    // Gone before its directory is.
    EXPECT_EQ(Call(&unloadwallet, params.Write()).Write(), "{}");
}

TEST_F(RpcWalletTest, LoadOnStartupChangesTheListOnlyAsAsked)
{
    EXPECT_EQ(Call(&createwallet, R"(["s", false, false, null, false, true, true])").Write(), R"({"name":"s"})");
    EXPECT_EQ(StoredWalletSetting().Write(), R"(["s"])");
    // Without the load_on_startup argument an unload leaves the list as it is, so the wallet comes
    // back at the next start.
    EXPECT_EQ(Call(&unloadwallet, R"(["s"])").Write(), "{}");
    EXPECT_EQ(StoredWalletSetting().Write(), R"(["s"])");
    // Asked again, the name is not added twice.
    EXPECT_EQ(Call(&loadwallet, R"(["s", true])").Write(), R"({"name":"s"})");
    EXPECT_EQ(StoredWalletSetting().Write(), R"(["s"])");

    // Starts from a list that already holds a duplicate, to show that null and an omitted argument
    // do not tidy it up either.
    StoreWalletSetting({"s", "x", "s"});
    EXPECT_EQ(Call(&unloadwallet, R"(["s", null])").Write(), "{}");
    EXPECT_EQ(StoredWalletSetting().Write(), R"(["s","x","s"])");
    EXPECT_EQ(Call(&loadwallet, R"(["s"])").Write(), R"({"name":"s"})");
    EXPECT_EQ(StoredWalletSetting().Write(), R"(["s","x","s"])");
    EXPECT_EQ(Call(&unloadwallet, R"(["s", false])").Write(), "{}");
    // Removal takes out every occurrence of the name, not just the first, and leaves the others
    // alone: s, x, s becomes x.
    EXPECT_EQ(StoredWalletSetting().Write(), R"(["x"])");
}

TEST_F(RpcWalletTest, AFailedSettingsWriteIsOnlyAWarning)
{
    // The list has to be stored before the file is blocked, since this helper asserts that its own
    // write succeeds.
    StoreWalletSetting({"listed"});
    BlockSettingsFile();
    // The warnings in the order collected: the passphrase's first, then the startup list's.
    EXPECT_EQ(Call(&createwallet, R"(["t", false, false, "", false, true, true])").Write(),
              R"({"name":"t","warnings":["Empty string given as passphrase, wallet will not be encrypted.",")" + NOT_ADDED_WARNING + R"("]})");
    // The wallet stays loaded although the setting could not be saved. Callers must read the
    // warnings to learn of the failure, because the call itself succeeds.
    EXPECT_TRUE(FindLoadedWallet(context, "t"));
    // The failed addition was not kept: nothing to remove, and the next addition warns again.
    EXPECT_EQ(Call(&unloadwallet, R"(["t", false])").Write(), "{}");
    EXPECT_FALSE(FindLoadedWallet(context, "t"));
    EXPECT_EQ(Call(&loadwallet, R"(["t", true])").Write(), R"({"name":"t","warnings":[")" + NOT_ADDED_WARNING + R"("]})");
    EXPECT_TRUE(FindLoadedWallet(context, "t"));
    // A failed removal keeps the name listed: the next one warns again.
    EXPECT_EQ(Call(&createwallet, R"(["listed"])").Write(), R"({"name":"listed"})");
    // The result of an unload names no wallet, so it holds only the warnings, and it is an empty
    // object when there are none.
    EXPECT_EQ(Call(&unloadwallet, R"(["listed", false])").Write(), R"({"warnings":[")" + NOT_REMOVED_WARNING + R"("]})");
    EXPECT_EQ(Call(&loadwallet, R"(["listed"])").Write(), R"({"name":"listed"})");
    EXPECT_EQ(Call(&unloadwallet, R"(["listed", false])").Write(), R"({"warnings":[")" + NOT_REMOVED_WARNING + R"("]})");
}

TEST_F(RpcWalletTest, LoadRefusalsCarryTheirCodesAndTexts)
{
    ASSERT_TRUE(Create("w"));
    EXPECT_EQ(CallError(&loadwallet, R"(["w"])"), std::pair(int{RPC_WALLET_ALREADY_LOADED}, std::string{"Wallet \"w\" is already loaded."}));

    const std::string missing{fs::PathToUtf8String(wallet_dir.path() / "missing")};
    EXPECT_EQ(CallError(&loadwallet, R"(["missing"])"),
              std::pair(int{RPC_WALLET_NOT_FOUND}, "Wallet file verification failed. Failed to load database path '" + missing + "'. Path does not exist."));

    // The call also asks for a place in the startup list. The check of the stored setting at the
    // end of the test shows that a failed load does not grant it.
    const std::string legacy{fs::PathToUtf8String(PlaceLegacyWallet("legacy"))};
    EXPECT_EQ(CallError(&loadwallet, R"(["legacy", true])"),
              std::pair(int{RPC_WALLET_NOT_FOUND}, "Wallet file verification failed. Failed to open database path '" + legacy +
                                                       "'. The wallet appears to be a Legacy wallet, please use the wallet migration tool (migratewallet RPC or the GUI option)."));

    const fs::path noise{wallet_dir.path() / "noise"};
    fs::create_directories(noise);
    {
        // The inner scope closes the stream, so the whole file is on disk before the load looks at
        // it.
        std::ofstream out{noise / "wallet.dat", std::ios::binary};
        // A fixed formula gives the same bytes on every run, beginning with 13 and then 151, so
        // the file does not start with the header of a database.
        for (int i = 0; i < 8192; ++i) out.put(static_cast<char>((i * 7919 + 13) % 251));
    }
    // An unrecognised file is reported with the same code as a missing one, so only the text tells
    // them apart.
    EXPECT_EQ(CallError(&loadwallet, R"(["noise"])"),
              std::pair(int{RPC_WALLET_NOT_FOUND}, "Wallet file verification failed. Failed to load database path '" + fs::PathToUtf8String(noise) +
                                                       "'. Data is not in recognized format."));
    EXPECT_EQ(LoadedNames(), std::vector<std::string>{"w"});
    EXPECT_TRUE(StoredWalletSetting().IsNull());
}

TEST_F(RpcWalletTest, TwoLoadsOfOneNameAdmitOne)
{
    ASSERT_TRUE(Create("busy"));
    Unload(FindLoadedWallet(context, "busy"));

    // The load's own progress message comes while it holds the name: the second load runs then.
    std::optional<std::pair<int, std::string>> second;
    // The interface object is global while the handler captures locals by reference. The scoped
    // connection is declared after the variable it writes to, so it is disconnected before that
    // variable goes.
    const kyxsignals::scoped_connection hook{g_node_ui_interface.ConnectInitMessage([&](const std::string& message) {
        // Other messages are ignored, and once the second result is stored the handler does
        // nothing more.
        if (message != "Loading wallet…" || second) return;
        // The second load runs on its own thread, as a real concurrent caller would. On the
        // loading thread it could pass through a recursive lock that this thread already holds.
        std::thread other{[&] { second = CallError(&loadwallet, R"(["busy"])"); }};
        // Waiting here keeps the first load inside its message until the second has been answered.
        // If the second had to wait for a lock the first is holding, the test would hang instead
        // of failing.
        other.join();
    })};
    EXPECT_EQ(Call(&loadwallet, R"(["busy"])").Write(), R"({"name":"busy"})");
    // Shows that the hook really ran. If the progress message changed its wording, the second load
    // would never be tried.
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, std::pair(int{RPC_WALLET_ERROR}, std::string{"Wallet already loading."}));
    EXPECT_EQ(LoadedNames(), std::vector<std::string>{"busy"});
}

TEST_F(RpcWalletTest, UnloadThenLoadGivesTheSameAddresses)
{
    EXPECT_EQ(Call(&createwallet, R"(["again"])").Write(), R"({"name":"again"})");
    std::shared_ptr<CWallet> wallet{FindLoadedWallet(context, "again")};
    const auto first{wallet->GetNewDestination(OutputType::BECH32, "first")};
    ASSERT_TRUE(first);
    std::set<uint256> ids;
    {
        std::lock_guard lock{wallet->cs_wallet};
        for (const ScriptPubKeyMan* manager : wallet->ActiveScriptPubKeyMans()) ids.insert(manager->Id());
    }
    // The unload waits for the last reference to go, so keeping this one would block the call
    // below for ever.
    wallet.reset();
    EXPECT_EQ(Call(&unloadwallet, R"([])", "/wallet/again").Write(), "{}");
    EXPECT_EQ(Call(&loadwallet, R"(["again"])").Write(), R"({"name":"again"})");

    wallet = FindLoadedWallet(context, "again");
    ASSERT_TRUE(wallet);
    const auto next{wallet->GetNewDestination(OutputType::BECH32, "next")};
    ASSERT_TRUE(next);
    // The position in the descriptor was saved along with the wallet: the next address continues
    // after the first one instead of giving it out again.
    EXPECT_NE(*next, *first);
    // Declared after the wallet pointer and therefore released before it, which matters because
    // the mutex is a member of the wallet.
    std::lock_guard lock{wallet->cs_wallet};
    std::set<uint256> reloaded_ids;
    for (const ScriptPubKeyMan* manager : wallet->ActiveScriptPubKeyMans()) reloaded_ids.insert(manager->Id());
    // Equal ids show that the same managers came back from disk and that the load did not set up
    // new ones.
    EXPECT_EQ(reloaded_ids, ids);
    EXPECT_TRUE(wallet->IsMine(*first));
    EXPECT_TRUE(wallet->IsMine(*next));
    const AddressBookEntry* entry{wallet->LookupAddressBookEntry(*first)};
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->m_label, "first");
}

TEST_F(RpcWalletTest, UnloadRefusalsLeaveTheWalletLoaded)
{
    std::shared_ptr<CWallet> a{Create("a")};
    // Only the first wallet is kept in a variable. The reference to the second is dropped at once,
    // so it cannot hold up an unload.
    ASSERT_TRUE(a && Create("b"));
    EXPECT_EQ(CallError(&unloadwallet, "[]"), std::pair(int{RPC_INVALID_PARAMETER}, NEITHER_GIVEN));
    // Both wallets are loaded, so it is the disagreement itself that is refused; neither of the
    // two names is given preference.
    EXPECT_EQ(CallError(&unloadwallet, R"(["b"])", "/wallet/a"), std::pair(int{RPC_INVALID_PARAMETER}, DIFFERENT_WALLETS));
    EXPECT_EQ(CallError(&unloadwallet, R"(["c"])"), std::pair(int{RPC_WALLET_NOT_FOUND}, NOT_LOADED));
    // This endpoint names the unnamed wallet, which is not loaded. It is not treated as a missing
    // name, which would give the other error.
    EXPECT_EQ(CallError(&unloadwallet, "[]", "/wallet/"), std::pair(int{RPC_WALLET_NOT_FOUND}, NOT_LOADED));
    {
        // The reservation alone makes the wallet count as rescanning; no scan has to run. It ends
        // with this scope, so the unload at the end of the test is not refused.
        WalletRescanReserver rescan{*a};
        ASSERT_TRUE(rescan.TryReserve());
        EXPECT_EQ(CallError(&unloadwallet, R"(["a", false])"),
                  std::pair(int{RPC_WALLET_ERROR}, std::string{"Wallet is currently rescanning. Abort existing rescan or wait."}));
        // The refused unload took nothing of the rescan's.
        EXPECT_TRUE(rescan.isReserved());
    }
    EXPECT_EQ(LoadedNames(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(WalletFor("/wallet/a"), a);
    // Endpoint and argument agreeing is no refusal; the unload waits for this reference to go.
    a.reset();
    EXPECT_EQ(Call(&unloadwallet, R"(["a"])", "/wallet/a").Write(), "{}");
    EXPECT_EQ(LoadedNames(), std::vector<std::string>{"b"});
}

TEST_F(RpcWalletTest, UnloadReturnsOnlyOnceTheWalletIsDestroyed)
{
    std::shared_ptr<CWallet> held{Create("held")};
    ASSERT_TRUE(held);
    // Watches the wallet without keeping it alive, so the test can tell when it is destroyed after
    // giving up its own reference.
    const std::weak_ptr<CWallet> observer{held};
    // The call blocks while the test holds its reference, so it needs a thread of its own. The
    // future's destructor waits for that call and runs before the reference is dropped, so leaving
    // the test early, for instance through a fatal assertion, would hang. The checks before the
    // reset are therefore non-fatal.
    auto unload{std::async(std::launch::async, [&] { return Call(&unloadwallet, "[]", "/wallet/held").Write(); })};
    // Once detached the wallet is out of the list, but this reference keeps the call waiting.
    while (FindLoadedWallet(context, "held")) std::this_thread::yield();
    EXPECT_EQ(ErrorOf([&] { WalletFor("/wallet/held"); }), std::pair(int{RPC_WALLET_NOT_FOUND}, NOT_LOADED));
    // A zero wait only asks for the current state. The explicit async policy matters here, as a
    // deferred call would report deferred and not timeout.
    EXPECT_EQ(unload.wait_for(0s), std::future_status::timeout);
    EXPECT_FALSE(observer.expired());
    // Drops the last reference outside the unload, which lets the waiting call finish.
    held.reset();
    EXPECT_EQ(unload.get(), "{}");
    // Checked after get() has returned: by then the wallet has to be gone, not just on its way
    // out.
    EXPECT_TRUE(observer.expired());
}

TEST_F(RpcWalletTest, ListWalletsNamesTheLoadedWalletsInLoadOrder)
{
    EXPECT_EQ(Call(&listwallets, "[]").Write(), "[]");
    // Created out of alphabetical order, so a sorted list would not match.
    for (const std::string name : {"b", "a", "c"}) ASSERT_TRUE(Create(name)) << name;
    EXPECT_EQ(Call(&listwallets, "[]").Write(), R"(["b","a","c"])");
    EXPECT_EQ(Call(&unloadwallet, R"(["a"])").Write(), "{}");
    ASSERT_TRUE(Load("a"));
    // A wallet loaded again goes to the end and does not take back its old place.
    EXPECT_EQ(Call(&listwallets, "[]").Write(), R"(["b","c","a"])");
}

TEST_F(RpcWalletTest, ListWalletDirNamesTheDatabasesInTheDirectory)
{
    EXPECT_EQ(Call(&listwalletdir, "[]").Write(), R"({"wallets":[]})");

    for (const std::string name : {"plain", "a/b"}) ASSERT_TRUE(Create(name)) << name;
    // One wallet is unloaded and the other stays loaded, which shows that the listing looks at the
    // disk and not at what is loaded.
    Unload(FindLoadedWallet(context, "plain"));
    PlaceLegacyWallet("legacy");
    TempDir elsewhere;
    const std::string outside{fs::PathToUtf8String(elsewhere.path() / "outside")};
    ASSERT_TRUE(Create(outside));

    const UniValue listing{Call(&listwalletdir, "[]")};
    std::set<std::string> listed;
    // Collected into a set because the order in which a directory is read is not fixed.
    for (const UniValue& entry : listing["wallets"].GetValues()) listed.insert(entry.Write());
    // The nested wallet is listed by its path relative to the wallet directory, and the one
    // created elsewhere does not appear. A legacy wallet is listed with a warning even though it
    // cannot be loaded as it is.
    EXPECT_EQ(listed, (std::set<std::string>{
                          R"({"name":"plain","warnings":[]})",
                          R"({"name":"a/b","warnings":[]})",
                          R"({"name":"legacy","warnings":[")" + LEGACY_LISTING_WARNING + R"("]})",
                      }));
    UniValue expected{UniValue::VARR};
    for (const std::string& name : {std::string{"a/b"}, outside}) expected.PushBack(name);
    // The opposite view of the same state: the loaded wallets, including the one outside the
    // directory, without the unloaded and the legacy one.
    EXPECT_EQ(Call(&listwallets, "[]").Write(), expected.Write());
    // Closes the database before the temporary directory that holds it is removed at the end of
    // the test.
    Unload(FindLoadedWallet(context, outside));
}

} // namespace
} // namespace wallet
