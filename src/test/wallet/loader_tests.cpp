// The wallet loader over a real regtest chain and real SQLite wallets in a temporary wallet
// directory: its RPC wrapper in the node's table, create/load/restore, the encryption test
// without loading, the lists and load callbacks, and the mock clock and scheduler.
#include <interfaces/wallet.h>

#include <addresstype.h>
#include <chainparams.h>
#include <key.h>
#include <node/interface_ui.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <scheduler.h>
#include <script/script.h>
#include <test/util/file_helpers.h>
#include <test/wallet/legacy_wallet_file.h>
#include <test/wallet/rescan_chain.h>
#include <util/time.h>
#include <wallet/context.h>
#include <wallet/crypter.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace wallet {
namespace {

using namespace std::chrono_literals;

class LoaderTest : public ::testing::Test
{
protected:
    LoaderTest()
    {
        // A death-test child runs this again, without the signing context the test main makes.
        if (!secp256k1_context_sign) ECC_Start();
        SelectChainParams(ChainType::REGTEST);
        fs::create_directories(wallet_dir);
        globalArgs.ForceSetOption("-walletdir", fs::PathToUtf8String(wallet_dir));
        fs::create_directories(rescan_chain.args.GetNetDataDir());
    }
    ~LoaderTest() override
    {
        loader.reset();
        globalArgs.WithSettingsStore([](common::SettingsStore& store) { store.forced_values.erase("walletdir"); });
    }

    WalletContext& context() { return *loader->context(); }
    std::vector<std::string> LoadedNames()
    {
        std::vector<std::string> names;
        for (const std::shared_ptr<CWallet>& wallet : LoadedWallets(context())) names.push_back(wallet->m_name);
        return names;
    }
    /** Creates through the loader and fails the test when it cannot. */
    void Create(const std::string& name, const std::string& passphrase = {})
    {
        std::vector<bilingual_str> warnings;
        const auto made{loader->createWallet(name, SecureString{passphrase.begin(), passphrase.end()}, WALLET_FLAG_DESCRIPTORS, warnings)};
        ASSERT_TRUE(made) << util::ErrorString(made).original;
    }

    TempDir dir;
    // Not ASCII, so the directory's text shows whether it is UTF-8.
    const fs::path wallet_dir{dir.path() / fs::PathFromUtf8String("w\xc3\xa4llets")};
    RescanChain rescan_chain;
    std::unique_ptr<interfaces::WalletLoader> loader{MakeWalletLoaderImpl(*rescan_chain.chain_interface, rescan_chain.args)};
};

/** What a wallet command saw of the request it served. */
struct SeenRequest {
    std::string id;
    std::string method;
    std::string params;
    std::string uri;
    std::string auth_user;
    const WalletContext* context{nullptr};
};

TEST_F(LoaderTest, RpcWrapperGivesTheWalletContextAndLeavesWithTheLoader)
{
    std::vector<SeenRequest> seen;
    const auto recorder{[&seen](const JSONRPCRequest& request, UniValue& result, bool) {
        const WalletContext* const* context{std::any_cast<WalletContext*>(&request.context)};
        seen.push_back({request.id ? request.id->Write() : "none", request.method, request.params.Write(), request.uri, request.auth_user,
                        context ? *context : nullptr});
        result = UniValue{request.method + " done"};
        return true;
    }};
    const std::vector<CRPCCommand> commands{
        {"wallet", "loadertestfirst", recorder, {{"count", false}, {"label", false}}, 1},
        {"wallet", "loadertestsecond", recorder, {}, 2},
    };
    loader = MakeWalletLoaderImpl(*rescan_chain.chain_interface, rescan_chain.args, commands);
    loader->registerRpcs();
    EndRPCWarmup();

    const auto call{[](const std::string& method, const std::string& params) {
        JSONRPCRequest request;
        request.id = UniValue{7};
        request.method = method;
        EXPECT_TRUE(request.params.Read(params));
        request.uri = "/wallet/x";
        request.auth_user = "alice";
        // The node's own context, which the wrapper must replace.
        request.context = 42;
        try {
            return g_rpc_table.dispatch(request);
        } catch (const UniValue& error) {
            return error["code"];
        }
    }};
    EXPECT_EQ(call("loadertestfirst", R"([3,"a"])").Write(), R"("loadertestfirst done")");
    // Named parameters are placed by the copied argument names.
    EXPECT_EQ(call("loadertestfirst", R"({"label":"b","count":4})").Write(), R"("loadertestfirst done")");
    EXPECT_EQ(call("loadertestsecond", "[]").Write(), R"("loadertestsecond done")");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].params, R"([3,"a"])");
    EXPECT_EQ(seen[1].params, R"([4,"b"])");
    for (const SeenRequest& request : seen) {
        EXPECT_EQ(request.id, "7");
        EXPECT_EQ(request.uri, "/wallet/x");
        EXPECT_EQ(request.auth_user, "alice");
        EXPECT_EQ(request.context, loader->context());
    }
    EXPECT_EQ(seen[2].method, "loadertestsecond");

    loader.reset();
    EXPECT_EQ(call("loadertestfirst", "[]").GetInt<int>(), RPC_METHOD_NOT_FOUND);
    EXPECT_EQ(call("loadertestsecond", "[]").GetInt<int>(), RPC_METHOD_NOT_FOUND);
    EXPECT_EQ(seen.size(), 3u);
    BeginRPCWarmup();
}

TEST_F(LoaderTest, CreateLoadAndRestore)
{
    // A directory where the settings file belongs: each load-on-startup write adds a warning.
    fs::create_directories(rescan_chain.args.GetNetDataDir() / "settings.json" / "blocked");
    std::vector<bilingual_str> warnings{UntranslatedText("earlier")};
    const uint64_t flags{WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_AVOID_REUSE};
    ASSERT_TRUE(loader->createWallet("watch", SecureString{}, flags, warnings));
    const std::shared_ptr<CWallet> watch{FindLoadedWallet(context(), "watch")};
    ASSERT_TRUE(watch);
    for (const uint64_t flag : {WALLET_FLAG_DESCRIPTORS, WALLET_FLAG_DISABLE_PRIVATE_KEYS, WALLET_FLAG_AVOID_REUSE}) EXPECT_TRUE(watch->IsWalletFlagSet(flag));
    EXPECT_FALSE(watch->IsWalletFlagSet(WALLET_FLAG_BLANK));
    EXPECT_FALSE(watch->HasMasterKeys());
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].original, "earlier");

    // The passphrase reaches the creation: the new wallet is encrypted.
    ASSERT_TRUE(loader->createWallet("secret", SecureString{"pass"}, WALLET_FLAG_DESCRIPTORS, warnings));
    EXPECT_TRUE(FindLoadedWallet(context(), "secret")->HasMasterKeys());

    // A refused load returns the opener's own message, and keeps the warnings given.
    warnings = {UntranslatedText("earlier")};
    const auto missing{loader->loadWallet("missing", warnings)};
    ASSERT_FALSE(missing);
    {
        WalletContext other;
        other.chain = rescan_chain.chain_interface.get();
        other.args = &rescan_chain.args;
        DatabaseOptions options;
        options.require_existing = true;
        DatabaseStatus status;
        bilingual_str error;
        std::vector<bilingual_str> ignored;
        EXPECT_FALSE(LoadExistingWallet(other, "missing", true, options, status, error, ignored));
        EXPECT_FALSE(error.original.empty());
        EXPECT_EQ(missing.error().original, error.original);
    }
    EXPECT_EQ(warnings.size(), 1u);

    // Restored without loading: success, no handle, no wallet loaded, the files in place.
    ASSERT_TRUE(watch->Database().Backup(fs::PathToUtf8String(dir.path() / "backup.dat")));
    warnings = {UntranslatedText("earlier")};
    const auto restored{loader->restoreWallet(dir.path() / "backup.dat", "copy", warnings, /*load_after_restore=*/false)};
    ASSERT_TRUE(restored) << util::ErrorString(restored).original;
    EXPECT_EQ(*restored, nullptr);
    EXPECT_FALSE(FindLoadedWallet(context(), "copy"));
    EXPECT_TRUE(fs::exists(wallet_dir / "copy" / "wallet.dat"));
    EXPECT_EQ(warnings.front().original, "earlier");

    const auto unnamed{loader->restoreWallet(dir.path() / "backup.dat", "", warnings, /*load_after_restore=*/true)};
    ASSERT_FALSE(unnamed);
    EXPECT_EQ(unnamed.error().original, "Wallet name cannot be empty");
    EXPECT_EQ(warnings.front().original, "earlier");

    // Loaded later through the loader, as a restore that loads would.
    warnings.clear();
    ASSERT_TRUE(loader->loadWallet("copy", warnings));
    EXPECT_EQ(LoadedNames(), (std::vector<std::string>{"watch", "secret", "copy"}));
    EXPECT_EQ(warnings.size(), 1u);

    const auto migrated{loader->migrateWallet("watch", SecureString{})};
    ASSERT_FALSE(migrated);
    EXPECT_EQ(migrated.error().original, "Error: This wallet is already a descriptor wallet");
}

/** A legacy file with or without a master-key record, as the last legacy versions wrote it; a watched script makes its migration add a watch-only wallet. */
void WriteLegacyWallet(const fs::path& wallet_dir, const std::string& name, bool encrypted, bool watched_script = false)
{
    LegacyWalletFile file;
    // Every legacy wallet wrote where it had synced to; an empty locator means nowhere yet.
    file.Add(DBKeys::BESTBLOCK_NOMERKLE, std::make_pair(int32_t{70016}, std::vector<uint256>{}));
    CKey key;
    key.MakeNewKey(true);
    file.AddKey(key);
    if (encrypted) {
        CMasterKey master;
        master.vchCryptedKey.assign(48, 0x11);
        master.vchSalt.assign(8, 0x22);
        file.Add(std::make_pair(DBKeys::MASTER_KEY, uint32_t{1}), master);
    }
    if (watched_script) {
        CKey watched;
        watched.MakeNewKey(true);
        const CScript script{GetScriptForDestination(PKHash{watched.GetPubKey()})};
        file.Add(std::make_pair(DBKeys::WATCHS, script), uint8_t{'1'});
        file.Add(std::make_pair(DBKeys::WATCHMETA, script), KeyMetadata{4444});
    }
    file.Open(wallet_dir, name);
}

TEST_F(LoaderTest, WithoutASettingsFileTheGuisOpenCreateAndMigrateSucceedWithTheWarning)
{
    // -nosettings: a settings write raises inside the node; the GUI's calls must not.
    rescan_chain.args.WithSettingsStore([](common::SettingsStore& store) { store.forced_values["settings"] = UniValue{false}; });
    const std::string not_added{"Wallet load on startup setting could not be updated, so wallet may not be loaded next node startup."};
    std::vector<bilingual_str> warnings;
    ASSERT_TRUE(loader->createWallet("made", SecureString{}, WALLET_FLAG_DESCRIPTORS, warnings));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].original, not_added);
    UnloadWallets(context());
    warnings.clear();
    const auto opened{loader->loadWallet("made", warnings)};
    ASSERT_TRUE(opened) << util::ErrorString(opened).original;
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].original, not_added);
    // The migration's extra wallet is added to the setting too; its warning reaches the GUI's outcome.
    WriteLegacyWallet(wallet_dir, "old", /*encrypted=*/false, /*watched_script=*/true);
    const auto migrated{loader->migrateWallet("old", SecureString{})};
    ASSERT_TRUE(migrated) << util::ErrorString(migrated).original;
    EXPECT_EQ(migrated->watchonly_wallet_name, std::optional<std::string>{"old_watchonly"});
    ASSERT_EQ(migrated->warnings.size(), 1u);
    EXPECT_EQ(migrated->warnings[0].original, not_added);
    rescan_chain.args.WithSettingsStore([](common::SettingsStore& store) { store.forced_values.erase("settings"); });
}

TEST_F(LoaderTest, EncryptionIsToldWithoutLoading)
{
    Create("open");
    Create("quiet");
    Create("locked", "pass");
    // A master-key record behind the loaded wallet's back: only its file says encrypted.
    ASSERT_TRUE(WalletBatch{FindLoadedWallet(context(), "quiet")->Database()}.WriteMasterKeyRecord(1, CMasterKey{}));
    EXPECT_FALSE(loader->isWalletEncrypted("quiet"));
    EXPECT_TRUE(loader->isWalletEncrypted("locked"));

    loader->stop();
    ASSERT_TRUE(LoadedWallets(context()).empty());
    WriteLegacyWallet(wallet_dir, "old_locked", /*encrypted=*/true);
    WriteLegacyWallet(wallet_dir, "old_plain", /*encrypted=*/false);
    // Not a wallet at all: a file that is neither format.
    fs::create_directories(wallet_dir / "junk");
    ASSERT_TRUE(WriteRaw(wallet_dir / "junk" / "wallet.dat", std::string(8192, 'j')));

    const struct {
        std::string name;
        bool encrypted;
    } cases[]{
        {"locked", true}, {"quiet", true}, {"open", false}, {"old_locked", true}, {"old_plain", false}, {"absent", false}, {"junk", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(loader->isWalletEncrypted(c.name), c.encrypted) << c.name;
    // Looking loads nothing.
    EXPECT_TRUE(LoadedWallets(context()).empty());
}

TEST_F(LoaderTest, MigrationLoadsTheConvertedWalletAndKeepsTheBackup)
{
    WriteLegacyWallet(wallet_dir, "old", /*encrypted=*/false);
    const auto migrated{loader->migrateWallet("old", SecureString{})};
    ASSERT_TRUE(migrated) << util::ErrorString(migrated).original;
    EXPECT_EQ(LoadedNames(), (std::vector<std::string>{"old"}));
    EXPECT_TRUE(FindLoadedWallet(context(), "old")->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    EXPECT_FALSE(migrated->watchonly_wallet_name);
    EXPECT_FALSE(migrated->solvables_wallet_name);
    EXPECT_TRUE(fs::exists(migrated->backup_path));
    EXPECT_EQ(migrated->backup_path.parent_path(), wallet_dir);
}

TEST_F(LoaderTest, ListsAndLoadCallbacks)
{
    EXPECT_EQ(loader->getWalletDirectory(), fs::PathToUtf8String(wallet_dir));
    EXPECT_TRUE(loader->listWallets().empty());
    EXPECT_TRUE(loader->listWalletDirectory().empty());

    int told{0};
    std::unique_ptr<interfaces::Handler> handler{loader->handleLoadWallet([&told](std::unique_ptr<interfaces::Wallet>) { ++told; })};
    Create("b");
    Create("a");
    EXPECT_EQ(told, 2);
    EXPECT_EQ(loader->listWallets().size(), 2u);
    EXPECT_EQ(LoadedNames(), (std::vector<std::string>{"b", "a"}));

    handler.reset();
    Create("c");
    EXPECT_EQ(told, 2);

    WriteLegacyWallet(wallet_dir, "old", /*encrypted=*/false);
    std::vector<std::pair<std::string, std::string>> listed{loader->listWalletDirectory()};
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{{"a", "sqlite"}, {"b", "sqlite"}, {"c", "sqlite"}, {"old", "bdb"}}));
}

TEST_F(LoaderTest, HandlesForEveryLoadedWallet)
{
    std::vector<std::string> told;
    std::unique_ptr<interfaces::Handler> handler{loader->handleLoadWallet([&told](std::unique_ptr<interfaces::Wallet> wallet) {
        told.push_back(wallet ? wallet->getWalletName() : "null");
    })};
    std::vector<bilingual_str> warnings;
    auto created{loader->createWallet("first", SecureString{}, WALLET_FLAG_DESCRIPTORS, warnings)};
    ASSERT_TRUE(created && *created);
    EXPECT_EQ((*created)->getWalletName(), "first");
    ASSERT_TRUE((*created)->backupWallet(fs::PathToUtf8String(dir.path() / "first.bak")));
    Create("second");

    // Unloaded, then loaded again: a fresh handle.
    ASSERT_TRUE(UnregisterWallet(context(), FindLoadedWallet(context(), "second"), std::nullopt));
    auto loaded{loader->loadWallet("second", warnings)};
    ASSERT_TRUE(loaded && *loaded) << util::ErrorString(loaded).original;
    EXPECT_EQ((*loaded)->getWalletName(), "second");
    EXPECT_EQ((*loaded)->wallet(), FindLoadedWallet(context(), "second").get());

    auto restored{loader->restoreWallet(dir.path() / "first.bak", "third", warnings, /*load_after_restore=*/true)};
    ASSERT_TRUE(restored && *restored) << util::ErrorString(restored).original;
    EXPECT_EQ((*restored)->getWalletName(), "third");
    auto not_loaded{loader->restoreWallet(dir.path() / "first.bak", "fourth", warnings, /*load_after_restore=*/false)};
    ASSERT_TRUE(not_loaded);
    EXPECT_EQ(*not_loaded, nullptr);
    EXPECT_EQ(told, (std::vector<std::string>{"first", "second", "second", "third"}));

    WriteLegacyWallet(wallet_dir, "old", /*encrypted=*/false);
    auto migrated{loader->migrateWallet("old", SecureString{})};
    ASSERT_TRUE(migrated) << util::ErrorString(migrated).original;
    ASSERT_TRUE(migrated->wallet);
    EXPECT_EQ(migrated->wallet->getWalletName(), "old");

    std::vector<std::string> listed;
    for (const auto& wallet : loader->listWallets()) {
        ASSERT_TRUE(wallet);
        listed.push_back(wallet->getWalletName());
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"first", "second", "third", "old"}));

    // Handles gone: every wallet stays loaded.
    created->reset();
    loaded->reset();
    restored->reset();
    migrated->wallet.reset();
    EXPECT_EQ(LoadedNames(), (std::vector<std::string>{"first", "second", "third", "old"}));

    // Removal through a handle: unregistered and off the start-up list, yet the handle keeps the object.
    auto first{std::move(loader->listWallets().front())};
    first->removeWallet();
    EXPECT_EQ(LoadedNames(), (std::vector<std::string>{"second", "third", "old"}));
    EXPECT_EQ(first->wallet()->m_name, "first");
    EXPECT_EQ(first->getWalletName(), "first");
    const UniValue setting{rescan_chain.chain_interface->readRwSetting("wallet")};
    EXPECT_NE(setting.Size(), 0u);
    for (size_t i = 0; i < setting.Size(); ++i) EXPECT_NE(setting[i].Write(), R"("first")");

    // While another call holds the wallet's claim (an unload waiting for this very handle), a
    // removal through the handle does not wait for it: the holder decides.
    auto second{std::move(loader->listWallets().front())};
    ASSERT_EQ(second->getWalletName(), "second");
    {
        const WalletClaim unloading{WalletLocation("second")};
        second->removeWallet();
        EXPECT_EQ(LoadedNames(), (std::vector<std::string>{"second", "third", "old"}));
    }
    second->removeWallet();
    EXPECT_EQ(LoadedNames(), (std::vector<std::string>{"third", "old"}));
}

TEST_F(LoaderTest, MockTimeSetsTheNodeClock)
{
    loader->setMockTime(1700000000);
    EXPECT_EQ(GetTimeSeconds(), 1700000000);
    loader->setMockTime(0);
    EXPECT_EQ(CurrentMockTime(), 0s);
}

TEST_F(LoaderTest, SchedulerForwardRunsTheResendAfterStart)
{
    Create("resender");
    const std::shared_ptr<CWallet> wallet{FindLoadedWallet(context(), "resender")};
    // Out of the initial download, so a wallet's resend is due once its time has come.
    rescan_chain.chain.chainman().UpdateIBDStatus();
    ASSERT_TRUE(rescan_chain.chain_interface->readyToBroadcast());
    const NodeClock::time_point overdue{NodeClock::now() - 1h};
    wallet->m_next_rebroadcast = overdue;

    CScheduler scheduler;
    scheduler.serviceThread = std::thread{[&scheduler] { scheduler.runTasks(); }};
    loader->start(scheduler);
    // The resend runs once a minute; a queued marker runs after whatever is due before it.
    const auto drain{[&scheduler] {
        std::promise<void> ran;
        scheduler.scheduleAfter([&ran] { ran.set_value(); }, 0ms);
        ran.get_future().wait();
    }};
    drain();
    EXPECT_EQ(wallet->m_next_rebroadcast, overdue);

    loader->schedulerMockForward(60s);
    drain();
    EXPECT_GE(wallet->m_next_rebroadcast, NodeClock::now() + 11h);

    scheduler.stopAndJoin();
}

TEST_F(LoaderTest, SchedulerForwardBeforeStartStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(loader->schedulerMockForward(60s), "m_context.scheduler");
}

} // namespace
} // namespace wallet
