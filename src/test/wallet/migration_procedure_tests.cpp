// Migrating a legacy wallet from start to end: legacy files made at test time in a temporary wallet
// directory, a real regtest chain, the clock at 1700000000. The refusals, the backup, unlocking,
// the one to three wallets loaded afterwards, and the way back to the backup when the conversion
// or a reload fails.
#include <wallet/wallet.h>

#include <interfaces/wallet.h>
#include <key_io.h>
#include <test/util/file_helpers.h>
#include <test/util/kill_child.h>
#include <test/util/legacy_data.h>
#include <test/util/log_capture.h>
#include <test/util/mock_time.h>
#include <test/util/sqlite_access.h>
#include <test/wallet/legacy_wallet_file.h>
#include <test/wallet/lifecycle_fixture.h>
#include <univalue.h>
#include <wallet/crypter.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wallet {
namespace {

using namespace std::chrono_literals;

/** Every path under the directory, relative to it, with each file's bytes. */
using Tree = std::map<std::string, std::string>;
Tree Snapshot(const fs::path& dir)
{
    Tree tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator{dir}) {
        const fs::path path{entry.path()};
        tree[fs::PathToUtf8String(fs::path{path.lexically_relative(dir)})] = entry.is_regular_file() ? ReadRaw(path) : std::string{"<dir>"};
    }
    return tree;
}

const std::string PASSPHRASE{"correct horse"};

/** Legacy files of the kinds a migration meets. */
struct LegacyFiles {
    /** Every legacy file names the block it had processed last. */
    const uint256 best_block;
    const CKey seed{FixedKey(0x71)};
    const CKey solvable_key{FixedKey(0x72)};
    const CKey encrypted_key{FixedKey(0x75)};
    const CScript watched{P2pkh(FixedKey(0x73))};
    const CScript foreign{P2pkh(FixedKey(0x74))};

    static void AddWatched(LegacyWalletFile& file, const CScript& script)
    {
        file.Add(std::make_pair(DBKeys::WATCHS, script), uint8_t{'1'});
        file.Add(std::make_pair(DBKeys::WATCHMETA, script), KeyMetadata{4444});
    }
    static void AddSendEntry(LegacyWalletFile& file, const CScript& script)
    {
        CTxDestination dest;
        EXPECT_TRUE(ExtractDestination(script, dest));
        file.Add(std::make_pair(DBKeys::NAME, EncodeDestination(dest)), std::string{"shop"});
        file.Add(std::make_pair(DBKeys::PURPOSE, EncodeDestination(dest)), std::string{"send"});
    }

    LegacyWalletFile Base() const
    {
        LegacyWalletFile file;
        file.Add(DBKeys::BESTBLOCK_NOMERKLE, std::make_pair(int32_t{70016}, std::vector<uint256>{best_block}));
        return file;
    }

    /** Spendable keys from an HD seed, a script it can solve but does not watch, a watched script. */
    LegacyWalletFile ThreeWallets() const
    {
        LegacyWalletFile file{Base()};
        file.AddHdSeed(seed, 500);
        // Its P2SH form is spendable, its P2WSH form only solvable.
        file.AddKey(solvable_key);
        const CScript witness_script{P2pk(solvable_key)};
        file.Add(std::make_pair(DBKeys::CSCRIPT, ScriptHash{witness_script}), witness_script);
        AddWatched(file, watched);
        return file;
    }
    LegacyWalletFile WatchOnly() const
    {
        LegacyWalletFile file{Base()};
        AddWatched(file, watched);
        return file;
    }
    /** No key, script or watch record: only an address-book entry. */
    LegacyWalletFile NoKeyRecords() const
    {
        LegacyWalletFile file{Base()};
        AddSendEntry(file, foreign);
        return file;
    }
    /** One key, encrypted under a master key that PASSPHRASE unlocks. */
    LegacyWalletFile Encrypted() const
    {
        const CKeyingMaterial master_key(WALLET_CRYPTO_KEY_SIZE, 0x5a);
        CMasterKey stored;
        stored.vchSalt = std::vector<unsigned char>(WALLET_CRYPTO_SALT_SIZE, 0x02);
        stored.nDeriveIterations = 1000;
        CCrypter crypter;
        EXPECT_TRUE(crypter.SetKeyFromPassphrase(SecureString{PASSPHRASE}, stored.vchSalt, stored.nDeriveIterations, stored.nDerivationMethod));
        EXPECT_TRUE(crypter.Encrypt(master_key, stored.vchCryptedKey));
        LegacyWalletFile file{Base()};
        file.Add(std::make_pair(DBKeys::MASTER_KEY, uint32_t{1}), stored);
        file.Add(std::make_pair(DBKeys::CRYPTED_KEY, encrypted_key.GetPubKey()), wallet::Encrypted(master_key, encrypted_key));
        return file;
    }
};

/**
 * What a run killed at each stage leaves while the legacy file is untouched: beside it when the
 * wallet has a directory, in the building directory when it is a bare file.
 */
struct InterruptedRun {
    std::string stage;
    std::string name;
    bool bare;
    std::vector<std::string> left;
    /** The extra wallets its record names; the solvables wallet's directory is the run's own. */
    std::vector<std::string> recorded_extras;
    std::string ExtraPrefix() const { return name.empty() ? "default_wallet" : name; }
};
const InterruptedRun INTERRUPTED_RUNS[]{
    {"copying", "w", false, {"w/wallet.dat.migrating", "w/wallet.dat.migrating-journal"}, {}},
    {"converting", "w", false, {"w/wallet.dat.migrating", "w_watchonly/wallet.dat.migrating", "w_solvables/wallet.dat.migrating-journal"}, {"w_watchonly", "w_solvables"}},
    {"moving into place", "w", false, {"w/wallet.dat.migrated", "w_watchonly/wallet.dat", "w_solvables/wallet.dat.migrating"}, {"w_watchonly", "w_solvables"}},
    {"unnamed, moving into place", "", false, {"wallet.dat.migrated", "default_wallet_watchonly/wallet.dat", "default_wallet_solvables/wallet.dat.migrating"},
     {"default_wallet_watchonly", "default_wallet_solvables"}},
    {"bare file, copying", "b.dat", true, {"b.dat.migrating.bak/wallet.dat.migrating", "b.dat.migrating.bak/wallet.dat.migrating-journal"}, {}},
    {"bare file, moving into place", "b.dat", true, {"b.dat.migrating.bak/wallet.dat.migrated", "b.dat_watchonly/wallet.dat", "b.dat_solvables/wallet.dat.migrating"},
     {"b.dat_watchonly", "b.dat_solvables"}},
    {"bare file, about to swap", "b.dat", true,
     {"b.dat.migrating.bak/wallet.dat.migrated", "b.dat.migrating.bak/wallet.dat", "b.dat_watchonly/wallet.dat", "b.dat_solvables/wallet.dat"},
     {"b.dat_watchonly", "b.dat_solvables"}},
};

/** A run's record as the run writes it: header, wallet, then each directory and extra wallet before it was made. */
std::string RecordText(const std::string& wallet, const std::vector<std::pair<std::string, std::string>>& lines)
{
    const auto line{[](const std::string& kind, const std::string& value) {
        UniValue entry{UniValue::VARR};
        entry.PushBack(kind);
        entry.PushBack(value);
        return entry.Write() + "\n";
    }};
    std::string text{"zeltar wallet migration record 1\n" + line("wallet", wallet)};
    for (const auto& [kind, value] : lines) text += line(kind, value);
    return text;
}

class MigrationProcedureTest : public LifecycleTest
{
protected:
    static constexpr int64_t NOW{1700000000};

    // Filling the default pool of 1000 keys per descriptor was most of each creation and
    // migration here; what these tests check does not depend on the pool's size.
    MigrationProcedureTest() { rescan_chain.args.ForceSetOption("-keypool", "10"); }

    /** The legacy file of the wallet, under its name; the unnamed wallet's lies at the top. */
    fs::path Place(const std::string& name, const LegacyWalletFile& file)
    {
        file.Open(wallet_dir.path(), name).reset();
        fs::remove(wallet_dir.path() / fs::PathFromUtf8String(name + ".json"));
        return DataFile(name);
    }
    fs::path DataFile(const std::string& name) const { return wallet_dir.path() / fs::PathFromUtf8String(name) / "wallet.dat"; }
    /** The legacy file directly in the wallet directory under the wallet's name, as older versions kept it. */
    fs::path PlaceBare(const std::string& name, const LegacyWalletFile& file)
    {
        const fs::path made{Place("made", file)};
        const fs::path bare{wallet_dir.path() / fs::PathFromUtf8String(name)};
        fs::rename(made, bare);
        fs::remove(made.parent_path());
        return bare;
    }
    void ClearWalletDir() const
    {
        for (const auto& entry : std::filesystem::directory_iterator{wallet_dir.path()}) fs::remove_all(entry.path());
    }
    fs::path BackupFile(const std::string& prefix, int64_t time = NOW) const { return wallet_dir.path() / (prefix + "_" + std::to_string(time) + ".legacy.bak"); }

    util::Result<MigrationResult> Migrate(const std::string& name, const std::string& passphrase = {})
    {
        return MigrateLegacyToDescriptor(name, SecureString{passphrase}, context);
    }

    /** Opened as the by-name form opens it, for a test that needs the wallet before the run. */
    std::shared_ptr<CWallet> OpenPrivately(const std::string& name)
    {
        private_context.args = context.args;
        DatabaseOptions options;
        options.require_existing = true;
        options.require_format = DatabaseFormat::BERKELEY_RO;
        bilingual_str open_error;
        std::vector<bilingual_str> open_warnings;
        std::unique_ptr<WalletDatabase> database{OpenWalletDatabase(name, options, status, open_error)};
        if (!database) throw std::runtime_error{open_error.original};
        std::shared_ptr<CWallet> wallet{CWallet::InstantiateFromDatabase(private_context, name, std::move(database), open_error, open_warnings)};
        if (!wallet) throw std::runtime_error{open_error.original};
        return wallet;
    }

    std::set<std::string> LoadedNames()
    {
        std::set<std::string> names;
        for (const std::shared_ptr<CWallet>& wallet : LoadedWallets(context)) names.insert(wallet->m_name);
        return names;
    }
    std::set<std::string> LoadOnStartNames() const
    {
        std::set<std::string> names;
        const UniValue setting{StoredWalletSetting()};
        if (setting.IsArray()) {
            for (const UniValue& entry : setting.GetValues()) names.insert(entry.GetStr());
        }
        return names;
    }

    /** The legacy file and, beside an extra wallet, a file of the user's that is no leftover; the legacy bytes. */
    std::string PlaceLegacy(const InterruptedRun& run)
    {
        const std::string legacy{ReadRaw(run.bare ? PlaceBare(run.name, files.ThreeWallets()) : Place(run.name, files.ThreeWallets()))};
        fs::create_directories(UserNotes(run).parent_path());
        EXPECT_TRUE(WriteRaw(UserNotes(run), "mine"));
        return legacy;
    }
    void PlaceLeftovers(const InterruptedRun& run) const
    {
        std::vector<std::pair<std::string, std::string>> recorded;
        const fs::path building_dir{wallet_dir.path() / fs::PathFromUtf8String(run.name + ".migrating.bak")};
        if (run.bare) recorded.emplace_back("directory", fs::PathToUtf8String(building_dir));
        for (const std::string& extra : run.recorded_extras) {
            if (extra.ends_with("_solvables")) recorded.emplace_back("directory", fs::PathToUtf8String(wallet_dir.path() / fs::PathFromUtf8String(extra)));
            recorded.emplace_back("extra", extra);
        }
        ASSERT_TRUE(WriteRaw(RecordFile(run.name, run.bare), RecordText(run.name, recorded)));
        for (const std::string& left : run.left) {
            const fs::path path{wallet_dir.path() / fs::PathFromUtf8String(left)};
            fs::create_directories(path.parent_path());
            // Before a bare file's swap the finished file has its second name: one file, two links.
            if (run.bare && path == building_dir / "wallet.dat") {
                fs::create_hard_link(building_dir / MIGRATION_FINISHED_FILE_NAME, path);
                continue;
            }
            ASSERT_TRUE(WriteRaw(path, "left by a killed run"));
        }
    }
    /** Beside the legacy data file. */
    fs::path RecordFile(const std::string& name, bool bare) const
    {
        return bare ? wallet_dir.path() / fs::PathFromUtf8String(name + ".migration") : DataFile(name).parent_path() / "wallet.dat.migration";
    }
    fs::path UserNotes(const InterruptedRun& run) const { return wallet_dir.path() / fs::PathFromUtf8String(run.ExtraPrefix() + "_watchonly") / "notes"; }

    /** A death-test child runs the test again without the signing context the test main makes. */
    struct ChildSigningContext {
        ChildSigningContext()
        {
            if (!GTEST_FLAG_GET(internal_run_death_test).empty()) guard.emplace();
        }
        std::optional<SigningContextGuard> guard;
    };

    ChildSigningContext signing_context;
    MockTimeScope clock{std::chrono::seconds{NOW}};
    LegacyFiles files{rescan_chain.Tip()->GetBlockHash()};
    WalletContext private_context;
};

TEST_F(MigrationProcedureTest, RefusalsChangeNothing)
{
    ASSERT_TRUE(Create("loaded"));
    std::shared_ptr<CWallet> unloaded{Create("unloaded")};
    ASSERT_TRUE(unloaded);
    Unload(std::move(unloaded));
    ASSERT_TRUE(fs::create_directories(wallet_dir.path() / "sub"));
    ASSERT_TRUE(WriteRaw(wallet_dir.path() / "sub" / "plain", "not a wallet"));
    const util::Result<fs::path> unresolvable{ResolveWalletPath("sub/plain")};
    ASSERT_FALSE(unresolvable);

    const struct {
        std::string name;
        std::string message;
    } cases[]{
        {"loaded", "Error: This wallet is already a descriptor wallet"},
        {"unloaded", "Error: This wallet is already a descriptor wallet"},
        {"missing", "Error: Wallet does not exist"},
        {"sub/plain", util::ErrorString(unresolvable).original},
    };
    const Tree before{Snapshot(wallet_dir.path())};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const util::Result<MigrationResult> result{Migrate(c.name)};
        ASSERT_FALSE(result);
        EXPECT_EQ(util::ErrorString(result).original, c.message);
        EXPECT_EQ(Snapshot(wallet_dir.path()), before);
    }
    EXPECT_EQ(LoadedNames(), std::set<std::string>{"loaded"});
}

TEST_F(MigrationProcedureTest, ThreeWalletsAreLoadedAndComeBackAfterARestart)
{
    const struct {
        std::string name;
        std::string prefix;
    } cases[]{
        {"", "default_wallet"},
        {"dir/w", "w"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        const std::string extra_prefix{c.name.empty() ? c.prefix : c.name};
        const std::string watch_name{extra_prefix + "_watchonly"}, solvables_name{extra_prefix + "_solvables"};
        const std::string legacy{ReadRaw(Place(c.name, files.ThreeWallets()))};
        {
        LogCapture log;
        const util::Result<MigrationResult> result{Migrate(c.name)};
        ASSERT_TRUE(result) << util::ErrorString(result).original;
        EXPECT_EQ(log.Count("Loading new wallets after migration..."), 1u);
        EXPECT_EQ(result->wallet_name, c.name);
        ASSERT_TRUE(result->wallet && result->watchonly_wallet && result->solvables_wallet);
        EXPECT_EQ(result->watchonly_wallet->m_name, watch_name);
        EXPECT_EQ(result->solvables_wallet->m_name, solvables_name);
        EXPECT_TRUE(result->backup_path.is_absolute());
        EXPECT_EQ(result->backup_path, BackupFile(c.prefix));
        EXPECT_EQ(ReadRaw(result->backup_path), legacy);
        EXPECT_TRUE(IsSQLiteFile(DataFile(c.name)));
        EXPECT_TRUE(result->wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
        EXPECT_FALSE(HasLegacyKindRecords(*result->wallet));

        // The very objects registered in the context, attached to its chain.
        EXPECT_EQ(FindLoadedWallet(context, c.name), result->wallet);
        EXPECT_EQ(FindLoadedWallet(context, watch_name), result->watchonly_wallet);
        EXPECT_EQ(FindLoadedWallet(context, solvables_name), result->solvables_wallet);
        EXPECT_EQ(result->wallet->m_chain, context.chain);
        EXPECT_EQ(LoadOnStartNames(), (std::set<std::string>{watch_name, solvables_name}));
        }

        UnloadWallets(context);
        rescan_chain.chain_interface->overwriteRwSetting("wallet", [&] {
            UniValue list{UniValue::VARR};
            for (const std::string& name : {c.name, watch_name, solvables_name}) list.PushBack(name);
            return list;
        }(), interfaces::SettingsAction::SKIP_WRITE);
        ASSERT_TRUE(LoadWallets(context));
        EXPECT_EQ(LoadedNames(), (std::set<std::string>{c.name, watch_name, solvables_name}));
        UnloadWallets(context);
        rescan_chain.chain_interface->overwriteRwSetting("wallet", UniValue{UniValue::VARR}, interfaces::SettingsAction::WRITE);
    }
}

TEST_F(MigrationProcedureTest, AFailingBackupStopsBeforeAnythingChanges)
{
    const fs::path legacy_file{Place("w", files.ThreeWallets())};
    // The backup's place is taken by a directory holding a directory where the copy would go.
    ASSERT_TRUE(fs::create_directories(BackupFile("w") / "wallet.dat"));
    const Tree before{Snapshot(wallet_dir.path())};
    const util::Result<MigrationResult> result{Migrate("w")};
    ASSERT_FALSE(result);
    EXPECT_EQ(util::ErrorString(result).original, "Error: Unable to make a backup of your wallet");
    EXPECT_EQ(Snapshot(wallet_dir.path()), before);
    EXPECT_TRUE(IsBDBFile(legacy_file));
    EXPECT_TRUE(LoadedNames().empty());
}

TEST_F(MigrationProcedureTest, AnEncryptedWalletNeedsItsPassphrase)
{
    const std::string legacy{ReadRaw(Place("enc", files.Encrypted()))};
    const struct {
        std::string passphrase;
        std::string message;
    } refused[]{
        {"", "Error: Wallet decryption failed, the wallet passphrase was not provided or was incorrect."},
        {"wrong", "Error: Wallet decryption failed, the wallet passphrase was not provided or was incorrect."},
        {std::string{"correct\0horse", 13},
         "Error: Wallet decryption failed, the wallet passphrase entered was incorrect. The passphrase contains a null character (ie - a zero byte). If "
         "this passphrase was set with a version of this software prior to 25.0, please try again with only the characters up to — but not including — "
         "the first null character."},
    };
    int64_t time{NOW};
    for (const auto& r : refused) {
        SCOPED_TRACE(r.message.substr(0, 80) + " (" + std::to_string(r.passphrase.size()) + " bytes)");
        clock.Set(std::chrono::seconds{++time});
        const util::Result<MigrationResult> result{Migrate("enc", r.passphrase)};
        ASSERT_FALSE(result);
        EXPECT_EQ(util::ErrorString(result).original, r.message);
        // Untranslated.
        EXPECT_EQ(util::ErrorString(result).translated, r.message);
        // Each wrong try used to leave one more full copy of the wallet.
        EXPECT_FALSE(fs::exists(fs::symlink_status(BackupFile("enc", time))));
        EXPECT_EQ(ReadRaw(DataFile("enc")), legacy);
    }

    clock.Set(std::chrono::seconds{++time});
    const util::Result<MigrationResult> result{Migrate("enc", PASSPHRASE)};
    ASSERT_TRUE(result) << util::ErrorString(result).original;
    EXPECT_EQ(result->backup_path, BackupFile("enc", time));
    ASSERT_TRUE(result->wallet);
    EXPECT_TRUE(result->wallet->HasMasterKeys());
    EXPECT_TRUE(result->wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    std::lock_guard lock{result->wallet->cs_wallet};
    EXPECT_TRUE(result->wallet->IsMine(P2pkh(files.encrypted_key)));
}

TEST_F(MigrationProcedureTest, AFileWithoutKeyRecordsOnlyGetsTheDescriptorFlag)
{
    Place("plain", files.NoKeyRecords());
    const util::Result<MigrationResult> result{Migrate("plain")};
    ASSERT_TRUE(result) << util::ErrorString(result).original;
    EXPECT_EQ(result->wallet_name, "plain");
    ASSERT_TRUE(result->wallet);
    EXPECT_FALSE(result->watchonly_wallet);
    EXPECT_FALSE(result->solvables_wallet);
    EXPECT_TRUE(result->wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    EXPECT_EQ(LoadedNames(), std::set<std::string>{"plain"});
    EXPECT_FALSE(fs::exists(wallet_dir.path() / "plain_watchonly"));
    std::lock_guard lock{result->wallet->cs_wallet};
    EXPECT_TRUE(result->wallet->AllScriptPubKeyMans().empty());
    EXPECT_EQ(result->wallet->m_address_book.size(), 1u);
}

TEST_F(MigrationProcedureTest, AWalletThatOnlyWatchedBecomesItsWatchOnlyWallet)
{
    Place("watcher", files.WatchOnly());
    const util::Result<MigrationResult> result{Migrate("watcher")};
    ASSERT_TRUE(result) << util::ErrorString(result).original;
    EXPECT_EQ(result->wallet_name, "watcher_watchonly");
    ASSERT_TRUE(result->wallet);
    EXPECT_EQ(result->wallet->m_name, "watcher_watchonly");
    EXPECT_FALSE(result->watchonly_wallet);
    EXPECT_FALSE(result->solvables_wallet);
    EXPECT_EQ(LoadedNames(), std::set<std::string>{"watcher_watchonly"});
    // The main wallet's new files are gone; its directory stays, empty.
    EXPECT_TRUE(fs::is_directory(wallet_dir.path() / "watcher"));
    EXPECT_TRUE(fs::is_empty(wallet_dir.path() / "watcher"));
    std::lock_guard lock{result->wallet->cs_wallet};
    EXPECT_TRUE(result->wallet->IsMine(files.watched));
}

TEST_F(MigrationProcedureTest, AFailedConversionRestoresTheLegacyFile)
{
    const auto send_entry_too{[&] {
        LegacyWalletFile file{files.WatchOnly()};
        LegacyFiles::AddSendEntry(file, files.foreign);
        return file;
    }};
    // Refuses the first write of the flags record: the legacy files here have none, so the copy
    // writes none and the conversion's own write throws.
    const auto refuse_flags{[](CWallet& wallet) {
        wallet.m_migration_database_hook = [](WalletDatabase& database) {
            DataStream key;
            key << DBKeys::FLAGS;
            ASSERT_EQ(SQLiteTestAccess::Exec(dynamic_cast<SQLiteDatabase&>(database),
                                             "CREATE TEMP TRIGGER refuse_flags BEFORE INSERT ON main.main WHEN new.key = X'" +
                                                 HexEncode(std::span{reinterpret_cast<const unsigned char*>(key.data()), key.size()}) +
                                                 "' BEGIN SELECT RAISE(ABORT, 'refused'); END"),
                      SQLITE_OK);
        };
    }};
    const struct {
        std::string name;
        LegacyWalletFile file;
        std::function<void(CWallet&)> prepare;
        std::string message;
    } cases[]{
        {"kept", send_entry_too(), [](CWallet&) {}, "Error: Not all address book records were migrated"},
        {"thrown", files.ThreeWallets(), refuse_flags, "SetWalletFlagWithDB: writing wallet flags failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path legacy_file{Place(c.name, c.file)};
        const std::string legacy{ReadRaw(legacy_file)};
        Tree expected{Snapshot(wallet_dir.path())};
        expected[fs::PathToUtf8String(BackupFile(c.name).filename())] = legacy;

        std::shared_ptr<CWallet> wallet{OpenPrivately(c.name)};
        c.prepare(*wallet);
        const util::Result<MigrationResult> result{MigrateLegacyToDescriptor(std::move(wallet), SecureString{}, context)};
        ASSERT_FALSE(result);
        EXPECT_EQ(util::ErrorString(result).original, c.message);
        // Every wallet made is gone, and the legacy file is back as it was.
        EXPECT_EQ(Snapshot(wallet_dir.path()), expected);
        EXPECT_TRUE(LoadedNames().empty());
    }
}

TEST_F(MigrationProcedureTest, WhatAnInterruptedRunLeftGoesWithTheNextRun)
{
    for (const InterruptedRun& run : INTERRUPTED_RUNS) {
        SCOPED_TRACE(run.stage);
        const std::string legacy{PlaceLegacy(run)};
        PlaceLeftovers(run);
        {
            const util::Result<MigrationResult> result{Migrate(run.name)};
            ASSERT_TRUE(result) << util::ErrorString(result).original;
            ASSERT_TRUE(result->watchonly_wallet && result->solvables_wallet);
            EXPECT_EQ(ReadRaw(result->backup_path), legacy);
            EXPECT_EQ(ReadRaw(UserNotes(run)), "mine");
            for (const std::string& wallet : {run.name, run.ExtraPrefix() + "_watchonly", run.ExtraPrefix() + "_solvables"}) {
                EXPECT_TRUE(IsSQLiteFile(DataFile(wallet))) << wallet;
            }
            for (const auto& [path, bytes] : Snapshot(wallet_dir.path())) EXPECT_EQ(path.find(".migrat"), std::string::npos) << path;
        }
        UnloadWallets(context);
        ClearWalletDir();
    }
}

TEST_F(MigrationProcedureTest, TheStartDiscardsWhatInterruptedRunsLeftAndNothingElse)
{
    for (const InterruptedRun& run : INTERRUPTED_RUNS) {
        SCOPED_TRACE(run.stage);
        PlaceLegacy(run);
        // Temporary names, but with no legacy file whose run could have made them.
        ASSERT_TRUE(Create("d"));
        UnloadWallets(context);
        for (const char* stray : {"d/wallet.dat.migrating", "d/wallet.dat.migrated", "d_watchonly/wallet.dat.migrating"}) {
            fs::create_directories((wallet_dir.path() / stray).parent_path());
            ASSERT_TRUE(WriteRaw(wallet_dir.path() / stray, "not a run's"));
        }
        // A legacy wallet without a finished file: a wallet under its extra wallet's name is someone's.
        Place("other", files.WatchOnly());
        ASSERT_TRUE(Create("other_watchonly"));
        UnloadWallets(context);
        // A legacy file left under the building name by a swap is kept like the backup.
        PlaceBare("x" + std::string{MIGRATION_BUILDING_DIR_SUFFIX}, files.WatchOnly());
        const Tree before{Snapshot(wallet_dir.path())};
        PlaceLeftovers(run);
        const Tree with_leftovers{Snapshot(wallet_dir.path())};

        LogCapture log;
        DiscardInterruptedMigrations(context);
        EXPECT_EQ(Snapshot(wallet_dir.path()), before);
        size_t removed{0};
        for (const auto& [path, bytes] : with_leftovers) {
            if (before.contains(path)) continue;
            ++removed;
            EXPECT_EQ(log.Count("Removed '" + fs::PathToUtf8String(wallet_dir.path() / fs::PathFromUtf8String(path)) + "', left by an interrupted migration"), 1u) << path;
        }
        EXPECT_EQ(log.Count("left by an interrupted migration"), removed);
        EXPECT_TRUE(LoadedNames().empty());
        ClearWalletDir();
    }
}

TEST_F(MigrationProcedureTest, TheStartDiscardsBackupCopiesCutOffBeforeTheirRename)
{
    // Legacy bytes under each name: a kill while the backup is copied leaves the copy's temporary
    // name, which would otherwise be listed as a wallet. Names only like it are wallets of someone's.
    const std::set<std::string> cut_off{"w_1798658966.legacy.bak.tmpJs3pJG", "default_wallet_7.legacy.bak.tmp000000"};
    const std::set<std::string> kept{"w_1798658966.legacy.bak.tmpJs3pJ", "w_17x8.legacy.bak.tmpJs3pJG", "w_.legacy.bak.tmpJs3pJG",
                                     "w_1.legacy.bak.tmpJs3p-G", "w_1.legacy.bak.tmpJs3pJGH", "1.legacy.bak.tmpJs3pJG", "w_1.legacy.bak"};
    for (const std::set<std::string>* names : {&cut_off, &kept}) {
        for (const std::string& name : *names) PlaceBare(name, files.WatchOnly());
    }
    // Only regular files at the top: a directory or a link under such a name, or a file below, stays.
    fs::create_directories(wallet_dir.path() / "d_1.legacy.bak.tmpAAAAAA");
    fs::create_directories(wallet_dir.path() / "sub");
    PlaceBare("sub/w_1.legacy.bak.tmpAAAAAA", files.WatchOnly());
    fs::create_symlink(wallet_dir.path() / "sub" / "w_1.legacy.bak.tmpAAAAAA", wallet_dir.path() / "w_2.legacy.bak.tmpAAAAAA");
    const auto listed{[&] {
        std::set<std::string> names;
        for (const auto& [path, format] : ListDatabases(wallet_dir.path())) names.insert(fs::PathToUtf8String(path));
        return names;
    }};
    for (const std::string& name : cut_off) EXPECT_TRUE(listed().contains(name)) << name;
    const Tree with_leftovers{Snapshot(wallet_dir.path())};

    LogCapture log;
    DiscardInterruptedMigrations(context);
    std::set<std::string> removed;
    for (const auto& [path, bytes] : with_leftovers) {
        if (!Snapshot(wallet_dir.path()).contains(path)) removed.insert(path);
    }
    EXPECT_EQ(removed, cut_off);
    for (const std::string& name : cut_off) {
        EXPECT_EQ(log.Count("Removed '" + fs::PathToUtf8String(wallet_dir.path() / fs::PathFromUtf8String(name)) + "', left by an interrupted migration"), 1u);
        EXPECT_FALSE(listed().contains(name)) << name;
    }
    for (const std::string& name : kept) {
        if (!name.ends_with(".bak")) {
            EXPECT_TRUE(listed().contains(name)) << name;
        }
    }
    EXPECT_TRUE(fs::is_symlink(wallet_dir.path() / "w_2.legacy.bak.tmpAAAAAA"));
    EXPECT_TRUE(fs::is_directory(wallet_dir.path() / "d_1.legacy.bak.tmpAAAAAA"));
    ClearWalletDir();
}

TEST_F(MigrationProcedureTest, OnlyWhatARecordNamesGoes)
{
    // What a run killed while moving into place leaves, with the record of older runs (none), a
    // torn one, one of another wallet, and one that names the extra wallets.
    const struct {
        std::string record;
        std::set<std::string> removed;
    } cases[]{
        {"", {"w/wallet.dat.migrated"}},
        {"zeltar wallet migr", {"w/wallet.dat.migration"}},
        {RecordText("v", {{"extra", "w_watchonly"}}), {"w/wallet.dat.migrated"}},
        {RecordText("w", {{"extra", "w_watchonly"}}), {"w/wallet.dat.migrated", "w/wallet.dat.migration", "w_watchonly/wallet.dat"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        Place("w", files.ThreeWallets());
        ASSERT_TRUE(WriteRaw(wallet_dir.path() / "w" / "wallet.dat.migrated", "left by a killed run"));
        fs::create_directories(wallet_dir.path() / "w_watchonly");
        fs::create_directories(wallet_dir.path() / "w_solvables");
        ASSERT_TRUE(WriteRaw(DataFile("w_watchonly"), "the user's or the run's"));
        ASSERT_TRUE(WriteRaw(DataFile("w_solvables"), "the user's"));
        if (!c.record.empty()) {
            ASSERT_TRUE(WriteRaw(RecordFile("w", /*bare=*/false), c.record));
        }
        const Tree with_leftovers{Snapshot(wallet_dir.path())};
        DiscardInterruptedMigrations(context);
        const Tree after{Snapshot(wallet_dir.path())};
        std::set<std::string> removed;
        for (const auto& [path, bytes] : with_leftovers) {
            if (!after.contains(path)) removed.insert(path);
        }
        EXPECT_EQ(removed, c.removed);
        ClearWalletDir();
    }
}

TEST_F(MigrationProcedureTest, NoLinkOrFileIsTakenForADirectoryOfTheRun)
{
    // A finished main file and a record naming both extra wallets and their directories: under
    // those names lie a link to a wallet outside the wallet directory and a legacy bare file.
    Place("w", files.ThreeWallets());
    ASSERT_TRUE(WriteRaw(wallet_dir.path() / "w" / "wallet.dat.migrated", "left by a killed run"));
    const fs::path outside{wallet_dir.path().parent_path() / (wallet_dir.path().filename().string() + "_outside")};
    fs::create_directories(outside);
    ASSERT_TRUE(WriteRaw(outside / "wallet.dat", "a wallet elsewhere"));
    fs::create_directory_symlink(outside, wallet_dir.path() / "w_watchonly");
    PlaceBare("w_solvables", files.WatchOnly());
    const std::string dir_watch{fs::PathToUtf8String(wallet_dir.path() / "w_watchonly")};
    const std::string dir_solvables{fs::PathToUtf8String(wallet_dir.path() / "w_solvables")};
    ASSERT_TRUE(WriteRaw(RecordFile("w", /*bare=*/false), RecordText("w", {{"directory", dir_watch}, {"extra", "w_watchonly"}, {"directory", dir_solvables}, {"extra", "w_solvables"}})));
    const Tree outside_before{Snapshot(outside)};
    const std::string bare{ReadRaw(wallet_dir.path() / "w_solvables")};
    DiscardInterruptedMigrations(context);
    EXPECT_TRUE(fs::is_symlink(wallet_dir.path() / "w_watchonly"));
    EXPECT_EQ(Snapshot(outside), outside_before);
    EXPECT_EQ(ReadRaw(wallet_dir.path() / "w_solvables"), bare);
    EXPECT_FALSE(fs::exists(wallet_dir.path() / "w" / "wallet.dat.migrated"));
    EXPECT_FALSE(fs::exists(RecordFile("w", /*bare=*/false)));
    // A migration refuses to build where a link or a file is.
    const util::Result<MigrationResult> result{Migrate("w")};
    ASSERT_FALSE(result);
    EXPECT_EQ(util::ErrorString(result).original, "Wallet file creation failed: '" + dir_watch + "' is a symbolic link");
    EXPECT_EQ(Snapshot(outside), outside_before);
    fs::remove_all(outside);
}

TEST_F(MigrationProcedureTest, ALoadedWalletUnderAnExtraWalletsNameIsNoLeftover)
{
    // A finished main file says the extra wallets' files are the killed run's too, but a wallet
    // in use under such a name is someone's: the run refuses rather than delete its file.
    const std::string legacy{ReadRaw(Place("w", files.ThreeWallets()))};
    ASSERT_TRUE(WriteRaw(wallet_dir.path() / "w" / "wallet.dat.migrated", "left by a killed run"));
    const std::shared_ptr<CWallet> in_use{Create("w_watchonly")};
    ASSERT_TRUE(in_use);
    const std::string in_use_bytes{ReadRaw(DataFile("w_watchonly"))};

    const util::Result<MigrationResult> result{Migrate("w")};
    ASSERT_FALSE(result);
    EXPECT_EQ(util::ErrorString(result).original,
              "Wallet file creation failed: Failed to create database path '" + fs::PathToUtf8String(wallet_dir.path() / "w_watchonly") + "'. Database already exists.");
    EXPECT_EQ(ReadRaw(DataFile("w")), legacy);
    EXPECT_EQ(ReadRaw(DataFile("w_watchonly")), in_use_bytes);
    EXPECT_EQ(LoadedNames(), std::set<std::string>{"w_watchonly"});
}

TEST_F(MigrationProcedureTest, AnExtraWalletsNameLeadingToTheWalletItselfIsRefusedNotWaitedFor)
{
    // w_watchonly is a link to w: one place, whose claim the run holds already.
    const std::string legacy{ReadRaw(Place("w", files.ThreeWallets()))};
    fs::create_directory_symlink(wallet_dir.path() / "w", wallet_dir.path() / "w_watchonly");
    const util::Result<MigrationResult> result{Migrate("w")};
    ASSERT_FALSE(result);
    EXPECT_EQ(util::ErrorString(result).original, "Wallet file creation failed: '" + fs::PathToUtf8String(wallet_dir.path() / "w_watchonly") + "' is a symbolic link");
    EXPECT_EQ(ReadRaw(DataFile("w")), legacy);
    EXPECT_TRUE(LoadedNames().empty());
    // Nothing of the run stays held: the name is free for the next call.
    fs::remove(wallet_dir.path() / "w_watchonly");
    EXPECT_TRUE(Migrate("w")) << "a second run";
}

TEST_F(MigrationProcedureTest, AWalletUnderABareFilesBuildingNameIsNoLeftover)
{
    // Without the finished marker a wallet file there is not a killed run's: the run refuses.
    const std::string legacy{ReadRaw(PlaceBare("b.dat", files.ThreeWallets()))};
    ASSERT_TRUE(Create("b.dat.migrating.bak"));
    UnloadWallets(context);
    const std::string theirs{ReadRaw(DataFile("b.dat.migrating.bak"))};

    const util::Result<MigrationResult> result{Migrate("b.dat")};
    ASSERT_FALSE(result);
    EXPECT_EQ(util::ErrorString(result).original,
              "Error: A previous migration left '" + fs::PathToUtf8String(wallet_dir.path() / "b.dat.migrating.bak") + "'; move it away and try again");
    EXPECT_EQ(ReadRaw(wallet_dir.path() / "b.dat"), legacy);
    EXPECT_EQ(ReadRaw(DataFile("b.dat.migrating.bak")), theirs);
    EXPECT_FALSE(fs::exists(wallet_dir.path() / "b.dat_watchonly"));
}

TEST_F(MigrationProcedureTest, UntilTheSetIsInPlaceTheLegacyFileIsUntouched)
{
    // Watched from the conversion's first write on: the legacy file must be whole and unchanged
    // there, and the copy made only under a temporary name, for every place a legacy file may lie.
    const struct {
        std::string layout;
        std::string name;
        bool bare;
        std::string extras_prefix;
    } cases[]{
        {"a directory of its own", "w", false, "w"},
        {"the unnamed wallet", "", false, "default_wallet"},
        {"a bare file", "bare.dat", true, "bare.dat"},
        {"a bare file where the unnamed wallet's would be", "wallet.dat", true, "wallet.dat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        const fs::path legacy_file{c.bare ? PlaceBare(c.name, files.ThreeWallets()) : Place(c.name, files.ThreeWallets())};
        const std::string legacy{ReadRaw(legacy_file)};
        const fs::path building_dir{c.bare ? fs::PathFromUtf8String(fs::PathToUtf8String(legacy_file) + ".migrating.bak") : legacy_file.parent_path()};
        {
            std::shared_ptr<CWallet> wallet{OpenPrivately(c.name)};
            std::string problems;
            wallet->m_migration_database_hook = [&](WalletDatabase& database) {
                if (!fs::is_regular_file(legacy_file) || ReadRaw(legacy_file) != legacy) problems += "legacy file changed during the copy; ";
                if (fs::PathFromUtf8String(database.Filename()) != building_dir / "wallet.dat.migrating") problems += "copy made under " + database.Filename() + "; ";
            };
            const util::Result<MigrationResult> result{MigrateLegacyToDescriptor(std::move(wallet), SecureString{}, context)};
            ASSERT_TRUE(result) << util::ErrorString(result).original;
            EXPECT_EQ(problems, "");
            EXPECT_EQ(result->wallet_name, c.name);
            EXPECT_TRUE(IsSQLiteFile(DataFile(c.name)));
            EXPECT_EQ(ReadRaw(result->backup_path), legacy);
            EXPECT_EQ(fs::PathFromUtf8String(result->wallet->Database().Filename()), DataFile(c.name));
            ASSERT_TRUE(result->watchonly_wallet && result->solvables_wallet);
            EXPECT_EQ(fs::PathFromUtf8String(result->watchonly_wallet->Database().Filename()), DataFile(c.extras_prefix + "_watchonly"));
            EXPECT_EQ(fs::PathFromUtf8String(result->solvables_wallet->Database().Filename()), DataFile(c.extras_prefix + "_solvables"));
            EXPECT_EQ(LoadOnStartNames(), (std::set<std::string>{c.extras_prefix + "_watchonly", c.extras_prefix + "_solvables"}));
            for (const auto& [path, bytes] : Snapshot(wallet_dir.path())) EXPECT_EQ(path.find(".migrat"), std::string::npos) << path;
        }
        UnloadWallets(context);
        rescan_chain.chain_interface->overwriteRwSetting("wallet", UniValue{UniValue::VARR}, interfaces::SettingsAction::WRITE);
        ClearWalletDir();
    }
}

TEST_F(MigrationProcedureTest, ABareFileThatOnlyWatchedLeavesAnEmptyDirectory)
{
    // As a wallet with a directory of its own keeps that directory, empty, when nothing stays in it.
    PlaceBare("watcher.dat", files.WatchOnly());
    const util::Result<MigrationResult> result{Migrate("watcher.dat")};
    ASSERT_TRUE(result) << util::ErrorString(result).original;
    EXPECT_EQ(result->wallet_name, "watcher.dat_watchonly");
    EXPECT_FALSE(result->watchonly_wallet);
    EXPECT_EQ(LoadedNames(), std::set<std::string>{"watcher.dat_watchonly"});
    EXPECT_TRUE(fs::is_directory(wallet_dir.path() / "watcher.dat"));
    EXPECT_TRUE(fs::is_empty(wallet_dir.path() / "watcher.dat"));
    EXPECT_FALSE(fs::exists(wallet_dir.path() / "watcher.dat.migrating.bak"));
}

/**
 * Migrations whose reload of "w_watchonly" fails: its directory becomes unreadable once the main
 * wallet is loaded. Root ignores file modes, so each case runs in a death-test child that becomes
 * the unprivileged user before the wallet exists.
 */
class FailedReloadTest : public MigrationProcedureTest
{
protected:
    static constexpr const char* ROLLING_BACK{"Failed to load wallet 'w_watchonly' after migration. Rolling back migration to preserve consistency. Error cause: "};

    /**
     * The body gets the legacy file's bytes and the captured log, runs the migration and returns
     * what it found wrong; the child exits with 0 when that is nothing.
     */
    void ExpectInUnprivilegedChild(const std::function<std::string(const std::string& legacy, LogCapture& log)>& body)
    {
        EXPECT_EXIT(
            {
                if (!HandDirectoryToChild(wallet_dir.path()) || !HandDirectoryToChild(rescan_chain.data_dir.path()) ||
                    !HandDirectoryToChild(rescan_chain.args.GetNetDataDir()) || !DropRootIfRoot()) {
                    std::cerr << "cannot become the unprivileged user";
                    std::_Exit(2);
                }
                const std::string legacy{ReadRaw(Place("w", files.ThreeWallets()))};
                const std::unique_ptr<interfaces::Handler> handler{HandleLoadWallet(context, [&](std::unique_ptr<interfaces::Wallet>) {
                    ::chmod(WatchDir().c_str(), 0);
                    if (on_main_loaded) on_main_loaded();
                })};
                LogCapture log;
                const std::string problems{body(legacy, log)};
                std::cerr << problems;
                std::_Exit(problems.empty() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }

    fs::path WatchDir() const { return wallet_dir.path() / "w_watchonly"; }

    /** The cause the rollback line names, which the returned error must start with. */
    static std::string LoaderError(const util::Result<MigrationResult>& result, const LogCapture& log, std::string& problems)
    {
        if (result) {
            problems += "migrated; ";
            return {};
        }
        std::string cause;
        for (const std::string& line : log.lines()) {
            if (const size_t at{line.find(ROLLING_BACK)}; at != std::string::npos) cause = line.substr(at + std::string_view{ROLLING_BACK}.size());
        }
        if (!cause.empty() && cause.back() == '\n') cause.pop_back();
        if (cause.empty() || !util::ErrorString(result).original.starts_with(cause)) problems += "no rollback line naming the error; ";
        return cause;
    }

    static std::string Differences(const Tree& after, const Tree& expected)
    {
        if (after == expected) return {};
        std::string text{"wallet directory differs:"};
        for (const auto& [path, bytes] : after) text += " " + path + (expected.contains(path) && expected.at(path) == bytes ? "" : "*");
        return text + "; ";
    }

    std::function<void()> on_main_loaded;
};

TEST_F(FailedReloadTest, EverythingTheRunMadeGoesAndTheLegacyFileComesBack)
{
    ExpectInUnprivilegedChild([&](const std::string& legacy, LogCapture& log) {
        std::string problems;
        Tree expected{Snapshot(wallet_dir.path())};
        expected[fs::PathToUtf8String(BackupFile("w").filename())] = legacy;
        if (!AddWalletSetting(*context.chain, "w")) problems += "setting not written; ";
        // Readable again once the run says it rolls back, so that the clean-up can empty it.
        GetLogger().PushBackCallback([&](const std::string& line) {
            if (line.find(ROLLING_BACK) != std::string::npos) ::chmod(WatchDir().c_str(), 0700);
        });

        const util::Result<MigrationResult> result{Migrate("w")};
        const std::string cause{LoaderError(result, log, problems)};
        if (!result && util::ErrorString(result).original != cause) problems += "more than the loader's error; ";
        if (!LoadedNames().empty()) problems += "wallets still loaded; ";
        if (LoadOnStartNames().contains("w")) problems += "main wallet still loads on start; ";
        return problems + Differences(Snapshot(wallet_dir.path()), expected);
    });
}

TEST_F(FailedReloadTest, WhatCannotBeDeletedIsReportedAndTheRestoreRefuses)
{
    // The main wallet's directory is read-only from its load on: its new files cannot go.
    on_main_loaded = [&] { ::chmod((wallet_dir.path() / "w").c_str(), 0500); };
    ExpectInUnprivilegedChild([&](const std::string& legacy, LogCapture& log) {
        std::string problems;
        const util::Result<MigrationResult> result{Migrate("w")};
        const std::string cause{LoaderError(result, log, problems)};
        const std::string main_file{fs::PathToUtf8String(DataFile("w"))};
        const std::string expected_error{cause + "Failed to restore wallet. Database file exists in '" + main_file + "'.\nUnable to restore backup of wallet."};
        if (!result && util::ErrorString(result).original != expected_error) problems += "error '" + util::ErrorString(result).original + "'; ";
        for (const auto& [path, reason] : std::vector<std::pair<fs::path, std::string>>{
                 {DataFile("w"), "Permission denied"}, {DataFile("w_watchonly"), "Permission denied"}, {WatchDir(), ""}}) {
            if (log.Count("[w] Failed to remove '" + fs::PathToUtf8String(path) + "' after failed migration: " + reason) != 1) {
                problems += "no removal failure logged for " + fs::PathToUtf8String(path) + "; ";
            }
        }
        // The clean-up went on past them.
        if (fs::exists(wallet_dir.path() / "w_solvables")) problems += "solvables wallet left; ";
        if (ReadRaw(BackupFile("w")) != legacy) problems += "backup changed; ";
        ::chmod((wallet_dir.path() / "w").c_str(), 0700);
        ::chmod(WatchDir().c_str(), 0700);
        return problems;
    });
}

TEST_F(MigrationProcedureTest, AWalletThatCannotBeUnloadedStopsTheCleanUp)
{
    Place("w", files.ThreeWallets());
    std::shared_ptr<CWallet> kept;
    int announced{0};
    // Runs under the registry mutex, after the main wallet has registered: the test takes it out
    // of the registry, keeping it, and refuses the watch-only wallet, which ends its load.
    const std::unique_ptr<interfaces::Handler> handler{HandleLoadWallet(context, [&](std::unique_ptr<interfaces::Wallet>) {
        if (++announced != 2) return;
        kept = context.wallets.front();
        context.wallets.clear();
        throw std::runtime_error{"refused by the test"};
    })};
    LogCapture log;
    const util::Result<MigrationResult> result{Migrate("w")};
    ASSERT_FALSE(result);
    EXPECT_EQ(util::ErrorString(result).original, "refused by the test\nUnable to cleanup failed migration");
    EXPECT_EQ(log.Count("Failed to load wallet 'w_watchonly' after migration. Rolling back migration to preserve consistency. Error cause: refused by the test"), 1u);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->m_name, "w");
    // Nothing deleted, nothing restored.
    EXPECT_TRUE(IsSQLiteFile(DataFile("w")));
    EXPECT_TRUE(IsSQLiteFile(DataFile("w_watchonly")));
    EXPECT_TRUE(IsSQLiteFile(DataFile("w_solvables")));
    EXPECT_TRUE(IsBDBFile(BackupFile("w")));
}

} // namespace
} // namespace wallet
