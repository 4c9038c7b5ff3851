// The whole migration of a legacy wallet: opened privately, backed up, unlocked, its storage copied
// and converted under its lock, then loaded again in the caller's context as one to three
// descriptor wallets. A failed conversion or reload removes what the run made and restores the
// wallet from its backup, which is never deleted. Runs on the caller's thread.
#include <wallet/wallet.h>

#include <logging.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/db.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace wallet {
namespace {

bilingual_str TranslatedText(const char* text) { return util::TranslateLiteral({text, &g_translation_hook}); }

/** Each half onto its own half. */
void Append(bilingual_str& error, const bilingual_str& more)
{
    error.original += more.original;
    error.translated += more.translated;
}

bilingual_str AlreadyDescriptor() { return TranslatedText("Error: This wallet is already a descriptor wallet"); }

/** "<prefix>_<seconds>.legacy.bak" at the top of the wallet directory, beside the wallets. */
fs::path LegacyBackupPath(const std::string& wallet_name)
{
    const fs::path wallet_dir{WalletDirPath()};
    // A name that is a path keeps only its last component, with "." and ".." resolved.
    const std::string prefix{wallet_name.empty() ? "default_wallet"
                                                 : fs::PathToUtf8String(fs::path{std::filesystem::weakly_canonical(wallet_dir / fs::PathFromUtf8String(wallet_name)).filename()})};
    return JoinToAbsolutePath(wallet_dir, fs::PathFromUtf8String(tinyformat::FormatToString("%s_%d.legacy.bak", prefix, GetTimeSeconds())));
}

/** A closed database leaves no journal that matters; one under a name no longer used goes. */
void RemoveJournal(const fs::path& file)
{
    std::error_code ignored;
    fs::remove(fs::PathFromUtf8String(fs::PathToUtf8String(file) + "-journal"), ignored);
}

void RemoveLeftover(const fs::path& path)
{
    std::error_code code;
    if (fs::remove(path, code)) LogInfo("Removed '%s', left by an interrupted migration\n", fs::PathToUtf8String(path));
}

void RemoveDatabaseFile(const fs::path& file)
{
    for (const fs::path& path : {file, fs::PathFromUtf8String(fs::PathToUtf8String(file) + "-journal")}) RemoveLeftover(path);
}

/** The directory in which a legacy file lying directly in the wallet directory has its successor built. */
fs::path BareFileBuildingDir(const fs::path& legacy_file)
{
    return fs::PathFromUtf8String(fs::PathToUtf8String(legacy_file) + MIGRATION_BUILDING_DIR_SUFFIX);
}

bool IsRegularFile(const fs::path& path)
{
    std::error_code code;
    return fs::symlink_status(path, code).type() == fs::file_type::regular;
}

/**
 * Swaps a directory and a file in one step, so that the name always leads to one of them: rename
 * cannot put a directory where a file is.
 */
void ExchangePaths(const fs::path& a, const fs::path& b)
{
#ifdef RENAME_EXCHANGE
    if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return;
    throw fs::filesystem_error{"cannot swap", a, b, std::error_code{errno, std::generic_category()}};
#else
    throw fs::filesystem_error{"cannot swap", a, b, std::make_error_code(std::errc::function_not_supported)};
#endif
}

/**
 * What a run that was interrupted before it took effect left while the legacy file is still in
 * place: files under the temporary names in the building directory, that directory itself when it
 * is not the legacy file's own, and the extra wallets' files when the main file was already
 * finished (their own creation proved that no wallet of those names existed before). A loaded
 * extra wallet is left alone; the new run then refuses to make one of that name.
 */
void DiscardInterruptedMigration(WalletContext& context, const std::string& wallet_name, const fs::path& building_dir, bool beside_legacy_file)
{
    std::error_code code;
    const bool own_building_dir{!beside_legacy_file && fs::symlink_status(building_dir, code).type() == fs::file_type::directory};
    const fs::path finished{building_dir / fs::PathFromUtf8String(MIGRATION_FINISHED_FILE_NAME)};
    const bool was_finished{IsRegularFile(finished)};
    const std::string prefix{wallet_name.empty() ? "default_wallet" : wallet_name};
    for (const char* suffix : {"_watchonly", "_solvables"}) {
        const util::Result<fs::path> extra_dir{ResolveWalletPath(prefix + suffix)};
        if (!extra_dir || FindLoadedWallet(context, prefix + suffix)) continue;
        const fs::path building{*extra_dir / fs::PathFromUtf8String(MIGRATION_BUILDING_FILE_NAME)};
        const bool was_ours{IsRegularFile(building) || IsRegularFile(fs::PathFromUtf8String(fs::PathToUtf8String(building) + "-journal"))};
        RemoveDatabaseFile(building);
        if (was_finished) RemoveDatabaseFile(SQLiteDataFile(*extra_dir));
        // Only a directory left empty goes.
        if (was_ours || was_finished) RemoveLeftover(*extra_dir);
    }
    RemoveDatabaseFile(building_dir / fs::PathFromUtf8String(MIGRATION_BUILDING_FILE_NAME));
    RemoveDatabaseFile(finished);
    if (own_building_dir) {
        if (was_finished) RemoveDatabaseFile(SQLiteDataFile(building_dir));
        RemoveLeftover(building_dir);
        CommitDirectory(building_dir.parent_path());
    } else if (beside_legacy_file) {
        CommitDirectory(building_dir);
    }
}

/** For a legacy file still in place, so that nothing a run built for it was ever put to use. */
void DiscardInterruptedMigrationOf(WalletContext& context, const std::string& wallet_name, const fs::path& location)
{
    std::error_code code;
    if (fs::is_directory(location, code)) {
        DiscardInterruptedMigration(context, wallet_name, location, /*beside_legacy_file=*/true);
    } else {
        DiscardInterruptedMigration(context, wallet_name, BareFileBuildingDir(location), /*beside_legacy_file=*/false);
    }
}

/** One run or sweep at a time: a second one would take the first one's files for leftovers. */
std::mutex& MigrationMutex()
{
    static std::mutex mutex;
    return mutex;
}

/** What one run holds; nothing of it is stored. */
class MigrationRun
{
public:
    MigrationRun(std::shared_ptr<CWallet> wallet, WalletContext& context)
        : m_wallet{std::move(wallet)}, m_context{context}, m_name{m_wallet->m_name}, m_display_name{m_wallet->DisplayName()}
    {
        m_reload_options.require_existing = true;
    }

    util::Result<MigrationResult> Run(const SecureString& passphrase)
    {
        if (m_wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) return util::Error{AlreadyDescriptor()};

        const fs::path backup_path{LegacyBackupPath(m_name)};
        if (!m_wallet->BackupWallet(fs::PathToUtf8String(backup_path))) return util::Error{TranslatedText("Error: Unable to make a backup of your wallet")};
        m_result.backup_path = backup_path;

        if (m_wallet->IsEncryptedAndLocked() && !m_wallet->UnlockWithPassphrase(passphrase)) {
            if (passphrase.find('\0') != SecureString::npos) {
                return util::Error{UntranslatedText(
                    "Error: Wallet decryption failed, the wallet passphrase entered was incorrect. The passphrase contains a null character (ie - a zero byte). "
                    "If this passphrase was set with a version of this software prior to 25.0, please try again with only the characters up to — but not "
                    "including — the first null character.")};
            }
            return util::Error{UntranslatedText("Error: Wallet decryption failed, the wallet passphrase was not provided or was incorrect.")};
        }

        bool success{false};
        bool main_wallet_empty{false};
        {
            std::lock_guard lock{m_wallet->cs_wallet};
            // The new files are built under temporary names while the legacy file stays untouched
            // until the whole set is finished: beside it when the wallet has a directory of its
            // own, else in a directory that later takes the place of the bare file.
            const fs::path legacy_file{fs::PathFromUtf8String(m_wallet->Database().Filename())};
            if (legacy_file == SQLiteDataFile(Location())) {
                m_layout = Layout::OWN_DIRECTORY;
                m_building_dir = Location();
            } else if (legacy_file == Location()) {
                m_layout = Layout::BARE_FILE;
                m_building_dir = BareFileBuildingDir(legacy_file);
                // Not made by a run, or it would have gone with what the run left: someone else's.
                std::error_code code;
                if (fs::symlink_status(m_building_dir, code).type() != fs::file_type::not_found) {
                    return util::Error{tinyformat::FormatBilingual("Error: A previous migration left '%s'; move it away and try again", fs::PathToUtf8String(m_building_dir))};
                }
            }
            // Its failures leave the legacy file where it was: nothing to clean up.
            if (!m_wallet->MigrateToSQLite(m_error, Building() ? m_building_dir / fs::PathFromUtf8String(MIGRATION_BUILDING_FILE_NAME) : fs::path{})) {
                return util::Error{m_error};
            }
            if (HasLegacyKindRecords(*m_wallet)) {
                try {
                    success = DoMigration(*m_wallet, m_context, m_error, m_result);
                } catch (const std::exception& e) {
                    // The storage is SQLite and partly converted by now: only the backup is whole.
                    Append(m_error, UntranslatedText(e.what()));
                    success = false;
                }
                main_wallet_empty = m_wallet->AllScriptPubKeyMans().empty();
            } else {
                m_wallet->SetFlagAndSave(WALLET_FLAG_DESCRIPTORS);
                success = true;
            }
        }

        if (success && (!Building() || PutInPlace(main_wallet_empty)) && LoadMigratedWallets(main_wallet_empty && !Building())) {
            // Only now: a setting that names a wallet which a crash left unfinished would greet the next start.
            if (m_context.chain) {
                for (const std::shared_ptr<CWallet>* made : {&m_result.wallet, &m_result.watchonly_wallet, &m_result.solvables_wallet}) {
                    if (*made && (*made)->m_name != m_name) SetLoadOnStartup(*m_context.chain, (*made)->m_name, /*load_on_start=*/true, m_warnings);
                }
            }
            return std::move(m_result);
        }
        CleanUpAndRestore();
        return util::Error{m_error};
    }

private:
    /** The main wallet's own directory is never tracked: the restore puts the file back into it. */
    void Track(CWallet& wallet)
    {
        for (const fs::path& file : wallet.Database().Files()) m_files_to_remove.insert(file);
        if (wallet.m_name != m_name) m_dirs_to_remove.insert(fs::PathFromUtf8String(wallet.Database().Filename()).parent_path());
    }

    /** Where the migrated wallet lives: a directory, the wallet directory itself for the unnamed wallet. */
    fs::path Location() const { return JoinToAbsolutePath(WalletDirPath(), fs::PathFromUtf8String(m_name)); }

    bool Building() const { return m_layout != Layout::IN_PLACE; }

    /**
     * Moves the finished files of a run built under temporary names into place. The main file
     * first takes its finished name, which tells a later run that every file was complete; the
     * extra wallets' files follow; the rename over the legacy file, or the swap of the building
     * directory with a bare legacy file, is the moment the migration takes effect. Until then the
     * legacy file is untouched, and a failure or crash leaves only files that the next migration
     * of the wallet removes.
     */
    bool PutInPlace(bool main_wallet_empty)
    {
        const fs::path location{Location()};
        const fs::path main_file{SQLiteDataFile(location)};
        const fs::path finished{m_building_dir / fs::PathFromUtf8String(MIGRATION_FINISHED_FILE_NAME)};
        // What a failure from here on removes; the legacy file is not among them until it is replaced.
        Track(*m_wallet);
        m_files_to_remove.insert(finished);
        if (m_layout == Layout::BARE_FILE) m_dirs_to_remove.insert(m_building_dir);
        std::vector<std::pair<std::string, fs::path>> extras;
        for (std::shared_ptr<CWallet>* slot : {&m_result.watchonly_wallet, &m_result.solvables_wallet}) {
            if (!*slot) continue;
            Track(**slot);
            extras.emplace_back((*slot)->m_name, fs::PathFromUtf8String((*slot)->Database().Filename()));
            // Closed, so that no journal stays under the temporary name.
            Assert(slot->use_count() == 1);
            slot->reset();
        }
        m_wallet.reset();
        const fs::path main_building{m_building_dir / fs::PathFromUtf8String(MIGRATION_BUILDING_FILE_NAME)};
        try {
            RenameNotReplacing(main_building, finished);
            CommitDirectory(m_building_dir);
            RemoveJournal(main_building);
            for (const auto& [name, building] : extras) {
                const fs::path final_file{SQLiteDataFile(building.parent_path())};
                RenameNotReplacing(building, final_file);
                m_files_to_remove.insert(final_file);
                CommitDirectory(building.parent_path());
                RemoveJournal(building);
            }
            if (m_layout == Layout::OWN_DIRECTORY) {
                if (main_wallet_empty) {
                    // Nothing stays in the main wallet: the migration takes effect as the legacy file goes.
                    fs::remove(main_file);
                    std::error_code ignored;
                    fs::remove(finished, ignored);
                } else if (!RenameReplacing(finished, main_file)) {
                    throw std::runtime_error{"cannot rename " + fs::PathToUtf8String(finished) + " over the legacy wallet file"};
                }
                CommitDirectory(location);
            } else {
                // The finished name stays through the swap, as a second link to the file, so that a
                // directory of that name is only taken for a leftover with it. An emptied main
                // wallet leaves only its directory, as in the other layout.
                if (!main_wallet_empty) {
                    const fs::path ready{SQLiteDataFile(m_building_dir)};
                    fs::create_hard_link(finished, ready);
                    m_files_to_remove.insert(ready);
                    CommitDirectory(m_building_dir);
                }
                ExchangePaths(m_building_dir, location);
                // From here on nothing may fail: the migration has taken effect. The marker goes
                // right away, so that no moment of a kill leaves it beside the wallet in use.
                std::error_code code;
                fs::remove(location / fs::PathFromUtf8String(MIGRATION_FINISHED_FILE_NAME), code);
                // The swap left the legacy file under the building directory's name; the backup keeps it.
                if (!fs::remove(m_building_dir, code)) {
                    LogWarning("Could not delete the migrated legacy wallet file '%s': %s\n", fs::PathToUtf8String(m_building_dir), code.message());
                }
                CommitDirectory(location.parent_path());
            }
        } catch (const std::exception& e) {
            LogError("Failed to put the migrated wallet files in place: %s\n", e.what());
            Append(m_error, UntranslatedText(tinyformat::FormatToString("Error: Unable to put the migrated wallet files in place: %s", e.what())));
            return false;
        }
        m_placed = true;
        m_files_to_remove.insert(main_file);
        m_reload_names[0] = main_wallet_empty ? std::nullopt : std::optional<std::string>{m_name};
        for (size_t i{0}; i < extras.size(); ++i) m_reload_names[i + 1] = extras[i].first;
        return true;
    }

    bool LoadMigratedWallets(bool main_wallet_empty)
    {
        if (main_wallet_empty) {
            const std::vector<fs::path> files{m_wallet->Database().Files()};
            m_wallet.reset();
            for (const fs::path& file : files) {
                std::error_code ignored;
                fs::remove(file, ignored);
            }
        }
        LogInfo("Loading new wallets after migration...\n");
        size_t index{0};
        for (std::shared_ptr<CWallet>* slot : {&m_wallet, &m_result.watchonly_wallet, &m_result.solvables_wallet}) {
            std::string name;
            if (m_placed) {
                // Released already; their files are in place under the wallets' names.
                if (!m_reload_names[index++]) continue;
                name = *m_reload_names[index - 1];
            } else {
                if (!*slot) continue;
                Track(**slot);
                Assert(slot->use_count() == 1);
                name = (*slot)->m_name;
                // Its database closes with it, so the load below can open the file.
                slot->reset();
            }
            DatabaseStatus status;
            bilingual_str load_error;
            *slot = LoadExistingWallet(m_context, name, /*load_on_start=*/std::nullopt, m_reload_options, status, load_error, m_warnings);
            if (!*slot) {
                LogError("Failed to load wallet '%s' after migration. Rolling back migration to preserve consistency. Error cause: %s\n", name, load_error.original);
                Append(m_error, load_error);
                return false;
            }
            if (m_placed) Track(**slot);
            if (!m_result.wallet) {
                m_result.wallet_name = name;
                m_result.wallet = std::move(*slot);
            }
        }
        return true;
    }

    void CleanUpAndRestore()
    {
        std::vector<std::shared_ptr<CWallet>> wallets;
        for (std::shared_ptr<CWallet>* slot : {&m_wallet, &m_result.wallet, &m_result.watchonly_wallet, &m_result.solvables_wallet}) {
            if (*slot) wallets.push_back(std::move(*slot));
        }
        for (const std::shared_ptr<CWallet>& wallet : wallets) Track(*wallet);
        for (std::shared_ptr<CWallet>& wallet : wallets) {
            if (!wallet->m_chain) {
                // Still private to this run.
                Assert(wallet.use_count() == 1);
                wallet.reset();
                continue;
            }
            if (!UnregisterWallet(m_context, wallet, /*load_on_start=*/false, m_warnings)) {
                Append(m_error, TranslatedText("\nUnable to cleanup failed migration"));
                return;
            }
            WaitForWalletRelease(std::move(wallet));
        }
        for (const fs::path& file : m_files_to_remove) Remove(file);
        for (const fs::path& dir : m_dirs_to_remove) Remove(dir);
        // Built apart and never put in place, the run left the legacy file as it was.
        if (Building() && !m_placed) return;

        DatabaseStatus status;
        bilingual_str restore_error;
        const std::shared_ptr<CWallet> restored{RestoreWalletFromBackup(m_context, m_result.backup_path, m_name, /*load_on_start=*/std::nullopt, status, restore_error,
                                                                        m_warnings, /*load_after_restore=*/false, /*allow_unnamed=*/true)};
        Assert(!restored);
        if (!restore_error.original.empty()) {
            Append(m_error, restore_error);
            Append(m_error, TranslatedText("\nUnable to restore backup of wallet."));
        }
    }

    /** A path that cannot go is reported and left; the restore then says whether it is in the way. */
    void Remove(const fs::path& path) const
    {
        std::error_code code;
        if (fs::remove(path, code) || !code) return;
        LogInfo("[%s] %s", m_display_name, tinyformat::FormatToString("Failed to remove '%s' after failed migration: %s\n", fs::PathToUtf8String(path), code.message()));
    }

    std::shared_ptr<CWallet> m_wallet;
    WalletContext& m_context;
    const std::string m_name;
    const std::string m_display_name;
    DatabaseOptions m_reload_options;
    MigrationResult m_result;
    bilingual_str m_error;
    /** Collected, never returned. */
    std::vector<bilingual_str> m_warnings;
    std::set<fs::path> m_files_to_remove;
    std::set<fs::path> m_dirs_to_remove;
    /**
     * Where the legacy file lies decides where the new files are built under temporary names; a
     * data file found anywhere else is replaced in place and restored from the backup on failure.
     */
    enum class Layout { IN_PLACE, OWN_DIRECTORY, BARE_FILE };
    Layout m_layout{Layout::IN_PLACE};
    fs::path m_building_dir;
    /** They have replaced it. */
    bool m_placed{false};
    /** Main, watch-only and solvables wallet, as put in place. */
    std::array<std::optional<std::string>, 3> m_reload_names;
};

} // namespace

bool CWallet::BackupWallet(const std::string& dest)
{
    {
        std::lock_guard lock{cs_wallet};
        PersistBestBlock();
    }
    return Database().Backup(dest);
}

util::Result<MigrationResult> MigrateLegacyToDescriptor(const std::string& wallet_name, const SecureString& passphrase, WalletContext& context)
{
    std::lock_guard migration_lock{MigrationMutex()};
    if (const std::shared_ptr<CWallet> loaded{FindLoadedWallet(context, wallet_name)}) {
        // Legacy wallets are never loaded for use.
        Assert(loaded->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
        return util::Error{AlreadyDescriptor()};
    }
    const util::Result<fs::path> path{ResolveWalletPath(wallet_name)};
    if (!path) return util::Error{util::ErrorString(path)};
    std::error_code code;
    if (!fs::exists(*path, code)) return util::Error{TranslatedText("Error: Wallet does not exist")};
    if (!IsBDBFile(BDBDataFile(*path))) return util::Error{AlreadyDescriptor()};
    DiscardInterruptedMigrationOf(context, wallet_name, *path);

    // No chain, no registry, no load callbacks: nobody else learns of the wallet.
    WalletContext empty_context;
    empty_context.args = context.args;
    DatabaseOptions options;
    options.require_existing = true;
    options.require_format = DatabaseFormat::BERKELEY_RO;
    options.verify = true;
    DatabaseStatus status;
    bilingual_str error;
    std::unique_ptr<WalletDatabase> database{OpenWalletDatabase(wallet_name, options, status, error)};
    if (!database) return util::Error{bilingual_str{"Wallet file verification failed. " + error.original, "Wallet file verification failed. " + error.translated}};
    std::vector<bilingual_str> warnings;
    std::shared_ptr<CWallet> wallet{CWallet::InstantiateFromDatabase(empty_context, wallet_name, std::move(database), error, warnings)};
    if (!wallet) return util::Error{bilingual_str{"Wallet loading failed. " + error.original, "Wallet loading failed. " + error.translated}};
    return MigrateLegacyToDescriptor(std::move(wallet), passphrase, context);
}

util::Result<MigrationResult> MigrateLegacyToDescriptor(std::shared_ptr<CWallet> wallet, const SecureString& passphrase, WalletContext& context)
{
    return MigrationRun{std::move(wallet), context}.Run(passphrase);
}

void DiscardInterruptedMigrations(WalletContext& context)
{
    std::lock_guard migration_lock{MigrationMutex()};
    for (const auto& [path, format] : ListDatabases(WalletDirPath())) {
        if (format != "bdb") continue;
        const std::string name{fs::PathToUtf8String(path)};
        if (const util::Result<fs::path> location{ResolveWalletPath(name)}) DiscardInterruptedMigrationOf(context, name, *location);
    }
}

} // namespace wallet
