// Creating and loading wallets by name, and the registry of loaded wallets with its callbacks and
// the release of an unloaded wallet.
#include <wallet/wallet.h>

#include <interfaces/handler.h>
#include <interfaces/wallet.h>
#include <test/wallet/lifecycle_fixture.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace wallet {
namespace {

// Drives creation, loading, unregistering and release of wallets through the fixture, and checks
// the returned pointer together with the status, error text, log lines and stored setting. A
// created or loaded wallet stays in the context's registry until it is unregistered or the fixture
// ends, so tests that reload a name unload it first and give up their own reference. The helper
// below collects the ids of a wallet's script managers under cs_wallet, which lets a test compare
// a wallet with its reloaded self.
std::set<uint256> ManagerIds(CWallet& wallet)
{
    std::lock_guard lock{wallet.cs_wallet};
    std::set<uint256> ids;
    for (const auto& [id, spk_man] : wallet.m_spk_managers) ids.insert(id);
    return ids;
}

// Each row breaks one rule and expects a null wallet with its own status and text. The directory
// is checked once after all rows, so a refusal that left even one file or subdirectory behind
// fails the test.
TEST_F(LifecycleTest, CreateRefusesBeforeTouchingFiles)
{
    struct Case {
        const char* name;
        uint64_t flags;
        const char* passphrase;
        DatabaseStatus status;
        const char* error;
    };
    const Case cases[]{
        {"", WALLET_FLAG_DESCRIPTORS, "", DatabaseStatus::FAILED_EMPTY_NAME, "Wallet name cannot be empty"},
        {"signer", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER, "", DatabaseStatus::FAILED_CREATE,
         "Private keys must be disabled when using an external signer"},
        {"nokeys", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_DISABLE_PRIVATE_KEYS, "secret", DatabaseStatus::FAILED_CREATE,
         "Passphrase provided but private keys are disabled. A passphrase is only used to encrypt private keys, so cannot be used for wallets with "
         "private keys disabled."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_FALSE(Create(c.name, CreateOptions(c.flags, c.passphrase)));
        EXPECT_EQ(status, c.status);
        // The last two rows share FAILED_CREATE, so only the text tells which rule refused them.
        EXPECT_EQ(error, UntranslatedText(c.error));
    }
    EXPECT_TRUE(fs::is_empty(wallet_dir.path()));
    EXPECT_TRUE(LoadedWallets(context).empty());
}

TEST_F(LifecycleTest, CreateWritesVersionFlagsManagersTipAndSetting)
{
    // Capturing starts before Create, since the lines counted below are written during that call.
    LogCapture log;
    const std::shared_ptr<CWallet> wallet{Create("fresh", CreateOptions(), /*load_on_start=*/true)};
    ASSERT_TRUE(wallet) << error.original;
    EXPECT_EQ(status, DatabaseStatus::SUCCESS);
    EXPECT_TRUE(warnings.empty());

    EXPECT_TRUE(wallet->IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED));
    EXPECT_TRUE(wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    // With the 8000 pool entries logged below, eight managers come to 1000 entries each on
    // average.
    EXPECT_EQ(ManagerIds(*wallet).size(), 8u);
    {
        // A new wallet takes the current tip as its last block. Height and hash are read under one
        // lock, so they belong together.
        std::lock_guard lock{wallet->cs_wallet};
        EXPECT_EQ(wallet->LastBlockHeight(), rescan_chain.Tip()->nHeight);
        EXPECT_EQ(wallet->GetLastBlockHash(), rescan_chain.Tip()->GetBlockHash());
    }
    {
        int32_t version{0};
        // Read through a new batch rather than from the wallet object, to show that the record
        // reached the database.
        ASSERT_TRUE(wallet->Database().MakeBatch()->Read(DBKeys::VERSION, version));
        EXPECT_EQ(version, 302);
    }
    EXPECT_EQ(log.Count("[fresh] setKeyPool.size() = 8000\n"), 1u);
    EXPECT_EQ(log.Count("[fresh] mapWallet.size() = 0\n"), 1u);
    EXPECT_EQ(log.Count("[fresh] m_address_book.size() = 0\n"), 1u);

    EXPECT_EQ(FindLoadedWallet(context, "fresh"), wallet);
    UniValue expected;
    expected.SetArray();
    expected.PushBack("fresh");
    // Compared as serialized text, so the list has to be exactly ["fresh"], without a second
    // entry.
    EXPECT_EQ(StoredWalletSetting().Write(), expected.Write());

    // The name is a loaded wallet's, by either spelling, and stays that wallet's alone.
    for (const std::string& spelling : {std::string{"fresh"}, std::string{"./fresh/"}}) {
        EXPECT_FALSE(Create(spelling));
        EXPECT_EQ(status, DatabaseStatus::FAILED_ALREADY_LOADED);
        // The text quotes the name as it was given, not the one it resolves to: the second round
        // expects Wallet "./fresh/" is already loaded.
        EXPECT_EQ(error.original, "Wallet \"" + spelling + "\" is already loaded.");
    }
    // The refused creations must neither add an entry nor push out the first wallet.
    EXPECT_EQ(LoadedWallets(context).size(), 1u);
}

// A wallet created with a passphrase is returned locked. The two halves differ only in the blank
// flag, which decides whether script managers are made.
TEST_F(LifecycleTest, EncryptedCreateComesBackLocked)
{
    const std::shared_ptr<CWallet> wallet{Create("locked", CreateOptions(WALLET_FLAG_DESCRIPTORS, "secret"))};
    ASSERT_TRUE(wallet) << error.original;
    EXPECT_TRUE(wallet->IsEncryptedAndLocked());
    EXPECT_EQ(ManagerIds(*wallet).size(), 8u);
    // Blank was not asked for, so the flag must not be left on a wallet that has managers.
    EXPECT_FALSE(wallet->IsWalletFlagSet(WALLET_FLAG_BLANK));

    const std::shared_ptr<CWallet> blank{Create("blank", CreateOptions(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK, "secret"))};
    ASSERT_TRUE(blank) << error.original;
    EXPECT_TRUE(blank->IsEncryptedAndLocked());
    EXPECT_TRUE(ManagerIds(*blank).empty());
}

// The manager ids and one labelled address are noted before the unload and looked up in the
// reloaded wallet, so both must have gone through the file.
TEST_F(LifecycleTest, LoadAfterUnloadGivesTheSameWallet)
{
    std::shared_ptr<CWallet> wallet{Create("again")};
    ASSERT_TRUE(wallet) << error.original;
    // Copied out now, because the unload below moves the wallet away.
    const std::set<uint256> ids{ManagerIds(*wallet)};
    const auto destination{wallet->GetNewDestination(OutputType::BECH32, "label")};
    ASSERT_TRUE(destination);
    Unload(std::move(wallet));
    EXPECT_FALSE(FindLoadedWallet(context, "again"));

    const std::shared_ptr<CWallet> loaded{Load("again")};
    ASSERT_TRUE(loaded) << error.original;
    EXPECT_EQ(status, DatabaseStatus::SUCCESS);
    EXPECT_EQ(ManagerIds(*loaded), ids);
    // Held to the end because entry points into the wallet. Declared after loaded, the lock is
    // released before that reference goes.
    std::lock_guard lock{loaded->cs_wallet};
    const AddressBookEntry* entry{loaded->LookupAddressBookEntry(*destination)};
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->m_label, "label");
}

// The second attempt has to fail while the first is still in progress, so it is started from a
// callback that the first load is waiting on.
TEST_F(LifecycleTest, SecondLoadOfALoadingNameFailsAtOnce)
{
    std::shared_ptr<CWallet> wallet{Create("busy")};
    ASSERT_TRUE(wallet);
    Unload(std::move(wallet));

    // A load callback runs inside the first load; a second load from another thread meets the name.
    std::promise<std::pair<DatabaseStatus, std::string>> second;
    auto handler{HandleLoadWallet(context, [&](std::unique_ptr<interfaces::Wallet>) {
        std::thread other{[&] {
            // The second attempt gets its own status, error and warnings, since the first load is
            // still using the fixture's.
            DatabaseOptions options;
            options.require_existing = true;
            DatabaseStatus other_status;
            bilingual_str other_error;
            std::vector<bilingual_str> other_warnings;
            EXPECT_FALSE(LoadExistingWallet(context, "busy", std::nullopt, options, other_status, other_error, other_warnings));
            second.set_value({other_status, other_error.original});
        }};
        // Joining here keeps the first load unfinished for the whole second attempt. If that
        // attempt waited for the name instead of failing, the two loads would wait for each other
        // and the test would hang.
        other.join();
    })};
    std::shared_ptr<CWallet> first{Load("busy")};
    ASSERT_TRUE(first) << error.original;
    // The callback set the value before Load returned, so get does not block here.
    const auto [second_status, second_error] = second.get_future().get();
    EXPECT_EQ(second_status, DatabaseStatus::FAILED_LOAD);
    EXPECT_EQ(second_error, "Wallet already loading.");

    // Once the first load ended, the name loads again.
    handler.reset();
    // The handler had to go first: the next load would otherwise run the callback again, and a
    // promise accepts a value only once.
    Unload(std::move(first));
    EXPECT_TRUE(Load("busy")) << error.original;
}

// Two ways a load can fail: a stored record the loader refuses, and an exception from a callback.
// Both end in FAILED_LOAD, but their texts are built differently.
TEST_F(LifecycleTest, LoadFailuresCarryTheirTexts)
{
    {
        std::shared_ptr<CWallet> wallet{Create("future")};
        ASSERT_TRUE(wallet);
        // Sets bit 40 in the stored record on top of the wallet's own flags. The wallet was
        // created without it, so only the next load meets the bit.
        ASSERT_TRUE(WalletBatch{wallet->Database()}.WriteWalletFlagsRecord(wallet->WalletFlags() | (uint64_t{1} << 40)));
        std::shared_ptr<CWallet> thrower{Create("thrower")};
        ASSERT_TRUE(thrower);
        Unload(std::move(wallet));
        Unload(std::move(thrower));
    }
    EXPECT_FALSE(Load("future"));
    EXPECT_EQ(status, DatabaseStatus::FAILED_LOAD);
    EXPECT_TRUE(error.original.starts_with("Wallet loading failed. ")) << error.original;
    // The prefix alone is not enough; some reason has to follow it.
    EXPECT_GT(error.original.size(), std::string{"Wallet loading failed. "}.size());
    EXPECT_FALSE(FindLoadedWallet(context, "future"));

    // A runtime error raised inside the load becomes the error; the wallet never gets registered.
    LogCapture log;
    const auto handler{HandleLoadWallet(context, [](std::unique_ptr<interfaces::Wallet>) { throw std::runtime_error{"callback broke"}; })};
    EXPECT_FALSE(Load("thrower"));
    EXPECT_EQ(status, DatabaseStatus::FAILED_LOAD);
    // The exception's text becomes the whole error, without the "Wallet loading failed. " prefix
    // expected above.
    EXPECT_EQ(error, UntranslatedText("callback broke"));
    EXPECT_TRUE(LoadedWallets(context).empty());
    // One release line shows that the wallet built by the failed load was destroyed and not kept
    // by anyone.
    EXPECT_EQ(log.Count("Releasing wallet thrower..\n"), 1u);
}

// The warning needs both the flag and stored private keys. One wallet has both, and the other two
// have one or the other.
TEST_F(LifecycleTest, PrivateKeysInAWalletWithoutThemAreWarnedAbout)
{
    {
        // The flag written over a wallet whose active managers were made with private keys.
        std::shared_ptr<CWallet> keyed{Create("keyed")};
        ASSERT_TRUE(keyed) << error.original;
        // Only the flags record changes; the keys written at creation stay in the file. That
        // contradiction is what the next load has to report.
        ASSERT_TRUE(WalletBatch{keyed->Database()}.WriteWalletFlagsRecord(keyed->WalletFlags() | WALLET_FLAG_DISABLE_PRIVATE_KEYS));
        std::shared_ptr<CWallet> watching{Create("watching", CreateOptions(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_DISABLE_PRIVATE_KEYS))};
        ASSERT_TRUE(watching) << error.original;
        std::shared_ptr<CWallet> plain{Create("plain")};
        ASSERT_TRUE(plain) << error.original;
        // The loop runs over pointers so that it can move from the variables themselves. Copies
        // would leave the originals holding the wallets, and the wait inside Unload would not end.
        for (std::shared_ptr<CWallet>* wallet : {&keyed, &watching, &plain}) Unload(std::move(*wallet));
    }
    const std::string file{fs::PathToUtf8String(wallet_dir.path() / "keyed" / "wallet.dat")};
    struct Case {
        const char* name;
        std::vector<std::string> warnings;
    };
    // "watching" had the flag from its creation, and "plain" has keys but no flag, so neither
    // warns.
    const Case cases[]{
        {"keyed", {"Warning: Private keys detected in wallet {" + file + "} with disabled private keys"}},
        {"watching", {}},
        {"plain", {}},
    };
    for (const Case& c : cases) {
        const std::shared_ptr<CWallet> loaded{Load(c.name)};
        // The contradiction costs a warning only; the wallet still loads.
        ASSERT_TRUE(loaded) << c.name << ": " << error.original;
        std::vector<std::string> texts;
        // Load cleared the warnings first, so each row sees only its own.
        for (const bilingual_str& warning : warnings) texts.push_back(warning.original);
        EXPECT_EQ(texts, c.warnings) << c.name;
    }
}

TEST_F(LifecycleTest, RegistryRefusesTwiceAndUnregistersOnce)
{
    std::shared_ptr<CWallet> wallet{Create("reg")};
    ASSERT_TRUE(wallet);
    // Create has already registered the wallet, so this second attempt must be refused and leave a
    // single entry.
    EXPECT_FALSE(RegisterWallet(context, wallet));
    EXPECT_EQ(LoadedWallets(context).size(), 1u);

    // Unload listeners run without the registry mutex: they may read the registry.
    size_t seen_in_registry{99};
    auto connection{wallet->NotifyUnload.connect([&] { seen_in_registry = LoadedWallets(context).size(); })};
    EXPECT_TRUE(UnregisterWallet(context, wallet, std::nullopt, warnings));
    // Zero shows that the wallet had left the registry before its listeners were told; the
    // starting value 99 would show that the listener never ran.
    EXPECT_EQ(seen_in_registry, 0u);
    connection.disconnect();

    // Not registered any more: false, yet the best block is written and the subscription gone. A
    // write by other means leaves the wallet not knowing what is stored.
    {
        WalletBatch batch{wallet->Database()};
        // An empty locator is stored and the wallet's memory of the stored block is cleared. A
        // locator with entries, read back below, can then only come from the second
        // UnregisterWallet.
        ASSERT_TRUE(batch.WriteBestBlockRecords(CBlockLocator{}));
        std::lock_guard lock{wallet->cs_wallet};
        wallet->m_best_block_stored.SetNull();
    }
    // The return value speaks only of the registry; the two checks after the read show the work
    // done in spite of it.
    EXPECT_FALSE(UnregisterWallet(context, wallet, std::nullopt, warnings));
    CBlockLocator locator;
    ASSERT_TRUE(WalletBatch{wallet->Database()}.ReadBestBlockRecord(locator));
    EXPECT_FALSE(locator.vHave.empty());
    EXPECT_FALSE(wallet->m_chain_notifications);
}

// Two threads wait for one wallet while the test holds a third reference. Neither may return
// before that reference is dropped, and then both must.
TEST_F(LifecycleTest, ReleaseWakesEveryWaiterAfterTheLastReference)
{
    LogCapture log;
    std::shared_ptr<CWallet> wallet{Create("held")};
    ASSERT_TRUE(wallet);
    ASSERT_TRUE(UnregisterWallet(context, wallet, std::nullopt, warnings));
    std::shared_ptr<CWallet> other_holder{wallet};
    std::shared_ptr<CWallet> second_waiter_ref{wallet};

    std::atomic<int> returned{0};
    // The reference is moved into the closure and on into the wait. A copy left in either place
    // would keep the count from falling to one.
    std::thread first{[&, w = std::move(wallet)]() mutable {
        WaitForWalletRelease(std::move(w));
        ++returned;
    }};
    std::thread second{[&, w = std::move(second_waiter_ref)]() mutable {
        WaitForWalletRelease(std::move(w));
        ++returned;
    }};
    // Both waiters have dropped their references once only ours is left.
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{30}};
    while (other_holder.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // The loop also ends at its 30 second deadline, so the count is checked again before going on.
    ASSERT_EQ(other_holder.use_count(), 1);
    EXPECT_EQ(returned.load(), 0);
    // Drops the last reference. Both waiters have to wake, not just one, or a join below would
    // hang.
    other_holder.reset();
    first.join();
    second.join();
    EXPECT_EQ(returned.load(), 2);
    // Two waiters, but one wallet and so one release line.
    EXPECT_EQ(log.Count("Releasing wallet held..\n"), 1u);
}

TEST_F(LifecycleTest, LoadCallbacksHearLaterLoadsUntilTheirHandlerGoes)
{
    std::vector<std::string> heard;
    auto handler{HandleLoadWallet(context, [&](std::unique_ptr<interfaces::Wallet> handle) {
        EXPECT_TRUE(handle);
        // Only the name is kept; the handle itself ends with the callback.
        heard.push_back(handle ? handle->getWalletName() : "null");
    })};
    const std::shared_ptr<CWallet> first{Create("first")};
    ASSERT_TRUE(first);
    // Creating a wallet calls the load callbacks as well, not only loading one.
    EXPECT_EQ(heard, std::vector<std::string>{"first"});
    handler.reset();
    const std::shared_ptr<CWallet> second{Create("second")};
    ASSERT_TRUE(second);
    EXPECT_EQ(heard, std::vector<std::string>{"first"});
    // Destroying the handler removed its entry from the context, rather than leaving a silent one
    // behind.
    EXPECT_TRUE(context.wallet_load_fns.empty());
}

// The wallet is created although its startup setting cannot be saved; the failure shows up as a
// warning. The list in memory must match what was there before, however often the change is tried.
TEST_F(LifecycleTest, AStartupSettingThatCannotBeWrittenWarnsEveryTime)
{
    const std::string not_added{"Wallet load on startup setting could not be updated, so wallet may not be loaded next node startup."};
    const std::string not_removed{"Wallet load on startup setting could not be updated, so wallet may still be loaded next node startup."};
    // -nosettings (no file to write, and writing one raises), and a file that cannot be written.
    const std::vector<std::pair<std::string, UniValue>> failures{
        {"no settings file", UniValue{false}},
        {"an unwritable settings file", UniValue{fs::PathToUtf8String(wallet_dir.path() / "no_such_dir" / "settings.json")}},
    };
    int round{0};
    for (const auto& [label, settings] : failures) {
        SCOPED_TRACE(label);
        // The names t0 and t1 differ because the first round's wallet directory is still there in
        // the second.
        const std::string name{"t" + std::to_string(round++)};
        rescan_chain.args.WithSettingsStore([&](common::SettingsStore& store) {
            // "listed" is put in memory directly, so that there is a name to remove although no
            // write can succeed.
            store.rw_settings["wallet"] = UniValue{UniValue::VARR};
            store.rw_settings["wallet"].PushBack("listed");
            store.forced_values["settings"] = settings;
        });
        const UniValue before{context.chain->readRwSetting("wallet")};
        std::shared_ptr<CWallet> wallet{Create(name, CreateOptions(), /*load_on_start=*/true)};
        ASSERT_TRUE(wallet) << error.original;
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].original, not_added);
        // The failed change is not kept in memory: a second addition warns again, a removal finds nothing to remove.
        std::vector<bilingual_str> again;
        SetLoadOnStartup(*context.chain, name, /*load_on_start=*/true, again);
        ASSERT_EQ(again.size(), 1u);
        EXPECT_EQ(again[0].original, not_added);
        again.clear();
        SetLoadOnStartup(*context.chain, name, /*load_on_start=*/false, again);
        EXPECT_TRUE(again.empty());
        // A failed removal keeps the name listed, and warns again the next time.
        for (int attempt{0}; attempt < 2; ++attempt) {
            again.clear();
            SetLoadOnStartup(*context.chain, "listed", /*load_on_start=*/false, again);
            ASSERT_EQ(again.size(), 1u);
            EXPECT_EQ(again[0].original, not_removed);
        }
        // After the failed creation setting, a failed addition, a removal of nothing and two
        // failed removals, the list still reads ["listed"].
        EXPECT_EQ(context.chain->readRwSetting("wallet").Write(), before.Write());
        Unload(std::move(wallet));
        rescan_chain.args.WithSettingsStore([](common::SettingsStore& store) { store.forced_values.erase("settings"); });
    }
}

} // namespace
} // namespace wallet
