// The two inner steps of migrating a legacy wallet: its records copied byte for byte from the
// read-only legacy file into a new SQLite database, then its legacy key data turned into
// descriptors and everything moved to the main, watch-only or solvables wallet it belongs to.
#include <wallet/wallet.h>

#include <chain.h>
#include <key_io.h>
#include <logging.h>
#include <script/descriptor.h>
#include <support/allocators/secure.h>
#include <support/lockedpool.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/translation.h>
#include <wallet/db.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <memory>
#include <mutex>
#include <set>
#include <source_location>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

namespace wallet {
namespace {

/**
 * The bytes of one record. Key records carry private keys, so records live in locked memory; the
 * pool serves no block over one arena, so a larger record (only a big transaction is) goes to
 * heap memory that is wiped on release as well.
 */
class RecordBytes
{
public:
    // Exactly one of the two buffers is filled. The bound is inclusive: a record of exactly
    // ARENA_SIZE bytes still goes to locked memory, one byte more goes to the heap.
    explicit RecordBytes(std::span<const std::byte> bytes)
    {
        if (bytes.size() <= LockedPool::ARENA_SIZE) {
            m_locked.assign(bytes.begin(), bytes.end());
        } else {
            m_large.assign(bytes.begin(), bytes.end());
        }
    }
    // m_large is filled only by records over the arena size, so an empty m_large means the bytes
    // are in m_locked. An empty record leaves both empty and yields an empty span. The span is a
    // view into this object and must not outlive it.
    std::span<const std::byte> Bytes() const { return m_large.empty() ? std::span<const std::byte>{m_locked} : std::span<const std::byte>{m_large}; }

private:
    // The secure allocator throws std::bad_alloc when the pool has no room left; MigrateToSQLite
    // catches that while it is reading and reports a failed read.
    std::vector<std::byte, secure_allocator<std::byte>> m_locked;
    DataStream::vector_type m_large;
};

// Shared by the main copy and the extra wallets. With require_create, opening must make a new
// database, so a database already at the path is an error and is not reused.
DatabaseOptions NewSQLiteOptions()
{
    DatabaseOptions options;
    options.require_create = true;
    options.require_format = DatabaseFormat::SQLITE;
    options.verify = true;
    return options;
}

/**
 * The legacy data file set aside while its copy is made, and the way back. Moving it aside rather
 * than deleting it means no failure before the copy commits can leave the wallet without a file.
 */
class SetAsideLegacyFile
{
public:
    // m_aside is initialised from m_file, not from the moved-from parameter, so m_file has to stay
    // declared first. For "wallet.dat" the aside name is "wallet.dat.legacy-migration" in the same
    // directory.
    explicit SetAsideLegacyFile(fs::path file) : m_file{std::move(file)}, m_aside{m_file} { m_aside += ".legacy-migration"; }

    const fs::path& Aside() const { return m_aside; }
    bool AsideExists() const
    {
        // symlink_status does not follow links, so a dangling link counts as existing. A status
        // that cannot be read gives a type other than not_found and also counts as existing, which
        // makes the migration refuse.
        std::error_code code;
        return fs::symlink_status(m_aside, code).type() != fs::file_type::not_found;
    }
    /** Never over something at the aside name: that is not this run's. */
    bool MoveAside() { return bool{MoveIntoPlace(m_file, m_aside, IfExists::Fail)}; }
    /** Over the failed copy, should its removal have failed: a regular file of this user only. */
    void MoveBack() const
    {
        // A failure here is only logged, because the caller is already returning the error that
        // led to it. The message names the aside path, which is where the legacy file then
        // remains.
        if (const util::Result<void> moved{MoveIntoPlace(m_aside, m_file, IfExists::Replace)}; !moved) {
            LogError("Migration could not put the legacy wallet file back from %s: %s\n", fs::PathToUtf8String(m_aside), util::ErrorString(moved).original);
        }
    }
    // Runs once the copy has been committed, so a file that cannot be deleted costs a warning and
    // does not fail the migration.
    void Delete() const
    {
        std::error_code code;
        // Looked up before the removal, so that a file that was already gone is reported as
        // missing and not by the result of the removal.
        const bool present{fs::exists(fs::symlink_status(m_aside, code))};
        const util::Result<void> removed{RemoveRegularFile(m_aside)};
        if (!present || !removed) {
            LogWarning("Migration could not delete %s: %s\n", fs::PathToUtf8String(m_aside), present ? util::ErrorString(removed).original : "No such file or directory");
        }
        CommitDirectory(m_file.parent_path());
    }

private:
    const fs::path m_file;
    fs::path m_aside;
};

/** Removes what a failed copy made: the new database's files and a directory made for it. */
void RemoveNewDatabase(std::unique_ptr<WalletDatabase> database, const fs::path& location, bool location_existed)
{
    std::error_code code;
    if (database) {
        // The list of files has to be taken while the database object still exists; it is needed
        // after the reset below. A null database means that creation failed, and only the
        // directory is then considered.
        const std::vector<fs::path> files{database->Files()};
        try {
            // An exception from closing is logged and swallowed so that the files are still
            // removed and the caller can go on to restore the legacy file.
            database->Close();
        } catch (const std::exception& e) {
            LogWarning("Migration could not close the new wallet database: %s\n", e.what());
        }
        // The object is destroyed before its files are removed, so nothing here still holds them
        // open.
        database.reset();
        for (const fs::path& file : files) (void)RemoveRegularFile(file);
    }
    // Only an empty directory goes, and only one that the copy made.
    if (!location_existed) fs::remove(location, code);
}

// The step at which a copy stopped. NONE is also what the callers hold when no database could be
// created at all, so they test the database pointer along with this value.
enum class CopyFailure { NONE, BEGIN, WRITE, COMMIT };

// Writes all records in a single transaction, so the new database holds either every record or
// none. The records are only read, and each one is copied into fresh streams because WriteKey
// takes them by rvalue.
CopyFailure CopyRecords(WalletDatabase& database, const std::vector<std::pair<RecordBytes, RecordBytes>>& records)
{
    std::unique_ptr<DatabaseBatch> batch{database.MakeBatch()};
    if (!batch->TxnBegin()) return CopyFailure::BEGIN;
    for (const auto& [key_bytes, value_bytes] : records) {
        DataStream key, value;
        // The reservations spare the streams from regrowing for keys up to 1000 bytes and values
        // up to 10000; longer ones still fit, at the cost of a reallocation.
        key.reserve(1000);
        value.reserve(10000);
        key.write(key_bytes.Bytes());
        value.write(value_bytes.Bytes());
        if (!batch->WriteKey(std::move(key), std::move(value), /*overwrite=*/true)) {
            batch->TxnAbort();
            return CopyFailure::WRITE;
        }
    }
    if (!batch->TxnCommit()) {
        // A failed commit can leave the transaction open, so it is aborted before the batch goes
        // away.
        batch->TxnAbort();
        return CopyFailure::COMMIT;
    }
    return CopyFailure::NONE;
}

// NONE leaves the switch and gets the general text at the end. That is the case of a null
// database: the failure stays NONE and the user reads that the new wallet database could not be
// created.
bilingual_str CopyFailureText(CopyFailure failure)
{
    switch (failure) {
    case CopyFailure::NONE: break;
    case CopyFailure::BEGIN: return tinyformat::FormatBilingual("Error: Unable to begin writing the new wallet database");
    case CopyFailure::WRITE: return tinyformat::FormatBilingual("Error: Unable to write all records to the new wallet database");
    case CopyFailure::COMMIT: return tinyformat::FormatBilingual("Error: Unable to commit the new wallet database");
    }
    return tinyformat::FormatBilingual("Error: Unable to create the new wallet database");
}

/**
 * Why an extra wallet cannot be built under a temporary name at path: only where no wallet is, in
 * a directory of its own or one the run makes, so that the run's clean-up removes exactly its own.
 */
std::optional<std::string> BuildingRefusal(const fs::path& path)
{
    std::error_code code;
    // If the status cannot be read, the type is neither not_found nor directory, so the check
    // below refuses the path as already occupied. A directory without a wallet data file is
    // accepted.
    const fs::file_type type{fs::symlink_status(path, code).type()};
    if (type == fs::file_type::not_found) return std::nullopt;
    if (type == fs::file_type::symlink) return tinyformat::FormatToString("'%s' is a symbolic link", fs::PathToUtf8String(path));
    if (type != fs::file_type::directory || fs::symlink_status(SQLiteDataFile(path), code).type() != fs::file_type::not_found) {
        return tinyformat::FormatToString("Failed to create database path '%s'. Database already exists.", fs::PathToUtf8String(path));
    }
    // A leftover building file is refused and not overwritten, since it may hold the result of an
    // earlier run.
    const fs::path building{path / fs::PathFromUtf8String(MIGRATION_BUILDING_FILE_NAME)};
    if (fs::symlink_status(building, code).type() != fs::file_type::not_found) {
        return tinyformat::FormatToString("A previous migration left '%s'; move it away and try again", fs::PathToUtf8String(building));
    }
    return std::nullopt;
}

// Creates one extra wallet and fills it with the given descriptors. Failures to create it return
// null with error set; a descriptor that does not parse as expected or cannot be added throws
// instead. The main wallet is used only for its hook.
std::shared_ptr<CWallet> MakeExtraWallet(CWallet& main_wallet, WalletContext& private_context, const std::string& name, uint64_t flags,
                                         const std::vector<std::pair<std::string, int64_t>>& descriptors, bool under_temporary_name, bilingual_str& error)
{
    // Built as the main wallet is: under a temporary name, for the procedure to move into place
    // with the rest of the set, or else directly under the wallet's name.
    DatabaseOptions options{NewSQLiteOptions()};
    if (under_temporary_name) options.building_file_name = MIGRATION_BUILDING_FILE_NAME;
    DatabaseStatus status;
    bilingual_str db_error;
    // The checks come before anything is created. A name that does not resolve skips them and goes
    // straight to OpenWalletDatabase.
    if (const util::Result<fs::path> path{ResolveWalletPath(name)}; path && under_temporary_name) {
        if (const std::optional<std::string> refusal{BuildingRefusal(*path)}) {
            error = tinyformat::FormatBilingual("Wallet file creation failed: %s", UntranslatedText(*refusal));
            return nullptr;
        }
        // The hook hears the name and path after the place was found free and before the database
        // is created, so whoever records it knows of the wallet before its files exist. If the
        // hook fails, nothing has been made.
        if (main_wallet.m_migration_extra_hook) {
            if (const util::Result<void> recorded{main_wallet.m_migration_extra_hook(name, *path)}; !recorded) {
                error = tinyformat::FormatBilingual("Wallet file creation failed: %s", util::ErrorString(recorded));
                return nullptr;
            }
        }
    }
    std::unique_ptr<WalletDatabase> database{OpenWalletDatabase(name, options, status, db_error)};
    if (!database) {
        error = tinyformat::FormatBilingual("Wallet file creation failed: %s", db_error);
        return nullptr;
    }
    bilingual_str create_error;
    std::vector<bilingual_str> warnings;
    std::shared_ptr<CWallet> extra{CWallet::InstantiateNew(private_context, name, std::move(database), flags, create_error, warnings)};
    if (!extra) {
        error = tinyformat::FormatBilingual("Error: Failed to create new watchonly wallet");
        return nullptr;
    }
    {
        std::lock_guard lock{extra->cs_wallet};
        // The new wallet's own lock is held for the whole loop, as its descriptor managers are
        // being added.
        for (const auto& [text, creation_time] : descriptors) {
            FlatSigningProvider keys;
            std::string parse_error;
            std::vector<std::unique_ptr<Descriptor>> descs{ParseDescriptor(text, keys, parse_error, /*require_checksum=*/true)};
            // A text that fails to parse gives no descriptor and a multipath one gives several;
            // both throw here. Ranged descriptors are ruled out by the next check, which is why
            // the range and next index below can all be zero.
            CHECK_NONFATAL(descs.size() == 1);
            CHECK_NONFATAL(!descs.front()->IsRange());
            WalletDescriptor desc{std::shared_ptr<Descriptor>{std::move(descs.front())}, creation_time, 0, 0, 0};
            const auto added{extra->AddWalletDescriptor(desc, keys, /*label=*/"", /*internal=*/false)};
            if (!added) throw std::runtime_error{util::ErrorString(added).original};
        }
    }
    return extra;
}

} // namespace

bool CWallet::PrivateKeysEnabled() const { return !IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS); }

// Reads every record into memory before touching anything on disk, then writes them out in one of
// two ways. With a building_file the copy is made there and the legacy file is left for the caller
// to deal with; with an empty path the legacy file is set aside, replaced at its own location and
// finally deleted. On false, error is set and m_database is still the legacy object, though the
// second way may have closed it.
bool CWallet::MigrateToSQLite(bilingual_str& error, const fs::path& building_file)
{
    AssertLockHeld(cs_wallet);
    WalletLogPrintf("Migrating wallet storage database from BerkeleyDB to SQLite.\n");
    if (m_database->Format() == "sqlite") {
        error = tinyformat::FormatBilingual("Error: This wallet already uses SQLite");
        return false;
    }

    std::vector<std::pair<RecordBytes, RecordBytes>> records;
    DatabaseCursor::Status status{DatabaseCursor::Status::FAIL};
    try {
        // The batch and cursor live only inside this try block, the cursor being destroyed first,
        // so both are released before the legacy database is closed further down.
        std::unique_ptr<DatabaseBatch> batch{m_database->MakeBatch()};
        std::unique_ptr<DatabaseCursor> cursor;
        try {
            // A cursor that throws while opening is handled like a null one by the check that
            // follows.
            cursor = batch->GetNewCursor();
        } catch (const std::exception&) {
        }
        if (!cursor) {
            error = tinyformat::FormatBilingual("Error: Unable to begin reading all records in the database");
            return false;
        }
        while (true) {
            DataStream key, value;
            status = cursor->Next(key, value);
            if (status != DatabaseCursor::Status::MORE) break;
            records.emplace_back(RecordBytes{std::span{key.data(), key.size()}}, RecordBytes{std::span{value.data(), value.size()}});
        }
    } catch (const std::bad_alloc&) {
        // The locked pool ran dry; nothing has been changed yet.
        status = DatabaseCursor::Status::FAIL;
    }
    // The loop also ends on a read error, so only DONE proves that all records were seen.
    // Accepting anything else would lose records, because the legacy file may be deleted after the
    // copy.
    if (status != DatabaseCursor::Status::DONE) {
        error = tinyformat::FormatBilingual("Error: Unable to read all records in the database");
        return false;
    }

    const auto copy_into{[&](WalletDatabase& database) {
        if (m_migration_database_hook) m_migration_database_hook(database);
        // An exception from the copy becomes a WRITE failure, so that the callers below reach
        // their clean-up and the in-place path puts the legacy file back.
        try {
            return CopyRecords(database, records);
        } catch (const std::exception& e) {
            WalletLogPrintf("Copying the records failed: %s\n", e.what());
            return CopyFailure::WRITE;
        }
    }};
    const fs::path location{JoinToAbsolutePath(WalletDirPath(), fs::PathFromUtf8String(m_name))};
    if (!building_file.empty()) {
        // The legacy file stays where it is, untouched, until the caller puts the finished set in place.
        const fs::path building_dir{building_file.parent_path()};
        DatabaseOptions options{NewSQLiteOptions()};
        options.building_file_name = fs::PathToUtf8String(building_file.filename());
        std::error_code code;
        const fs::file_type existing{fs::symlink_status(building_dir, code).type()};
        // An existing real directory is fine. A regular file at that path is in the way, and so is
        // a symbolic link to a directory, since the link is not followed.
        const bool dir_in_the_way{existing != fs::file_type::not_found && existing != fs::file_type::directory};
        if (dir_in_the_way || fs::symlink_status(building_file, code).type() != fs::file_type::not_found) {
            const fs::path in_the_way{dir_in_the_way ? building_dir : building_file};
            error = tinyformat::FormatBilingual("Error: A previous migration left '%s'; move it away and try again", fs::PathToUtf8String(in_the_way));
            return false;
        }
        DatabaseStatus db_status;
        bilingual_str db_error;
        std::unique_ptr<WalletDatabase> database{MakeSQLiteDatabase(building_dir, options, db_status, db_error)};
        // A null database leaves the failure at NONE, so both conditions are tested below and
        // CopyFailureText picks the general creation message.
        const CopyFailure failure{database ? copy_into(*database) : CopyFailure::NONE};
        if (!database || failure != CopyFailure::NONE) {
            // The directory is offered for removal only if it was absent before the database was
            // made.
            RemoveNewDatabase(std::move(database), building_dir, /*location_existed=*/existing == fs::file_type::directory);
            error = CopyFailureText(failure);
            return false;
        }
        // The wallet switches to the new database only after the copy was committed; until here
        // the legacy one is still open and in use.
        m_database->Close();
        m_database = std::move(database);
        return true;
    }

    // The path is taken from the database while it is still open, and the aside name is checked
    // before closing, so a refusal leaves the wallet with a working database.
    SetAsideLegacyFile legacy_file{fs::PathFromUtf8String(m_database->Filename())};
    if (legacy_file.AsideExists()) {
        error = tinyformat::FormatBilingual("Error: A previous migration left '%s'; move it away and try again", fs::PathToUtf8String(legacy_file.Aside()));
        return false;
    }
    // Closed before the move, so that the file is not renamed under an open database.
    m_database->Close();
    if (!legacy_file.MoveAside()) {
        error = tinyformat::FormatBilingual("Error: Unable to create the new wallet database");
        return false;
    }

    std::error_code code;
    // Recorded before MakeDatabase, which may create the directory; afterwards there would be no
    // telling whether the copy made it.
    const bool location_existed{fs::exists(location, code)};
    DatabaseStatus db_status;
    bilingual_str db_error;
    std::unique_ptr<WalletDatabase> database{MakeDatabase(location, NewSQLiteOptions(), db_status, db_error)};
    const CopyFailure failure{database ? copy_into(*database) : CopyFailure::NONE};
    if (!database || failure != CopyFailure::NONE) {
        // Order matters: the failed copy is removed first because the legacy file may have to
        // return to the very name it occupies.
        RemoveNewDatabase(std::move(database), location, location_existed);
        legacy_file.MoveBack();
        error = CopyFailureText(failure);
        return false;
    }
    // Only a committed copy replaces the legacy database: until then the wallet keeps the old one.
    m_database = std::move(database);
    legacy_file.Delete();
    return true;
}

// Changes nothing in the wallet. A missing legacy manager is reported as an internal bug, since
// callers should only come here with a legacy wallet; a missing result is something the user can
// act on, such as an encrypted wallet whose passphrase was not given.
std::optional<MigrationData> CWallet::GetDescriptorsForLegacy(bilingual_str& error) const
{
    AssertLockHeld(cs_wallet);
    const LegacyDataSPKM* legacy{LegacyDataManager()};
    if (!legacy) {
        error = UntranslatedText(FormatInternalBugMessage("Error: Legacy wallet data missing", std::source_location::current()));
        return std::nullopt;
    }
    std::optional<MigrationData> data{legacy->MigrateToDescriptor()};
    if (!data) {
        error = tinyformat::FormatBilingual("Error: Unable to produce descriptors for this legacy wallet. Make sure to provide the wallet's passphrase if it is encrypted.");
        return std::nullopt;
    }
    return data;
}

// Runs inside the main wallet's transaction that DoMigration opens. An error makes that
// transaction roll back, but not the changes already made to members in memory, nor extra wallets
// that have already committed.
util::Result<void> CWallet::ApplyMigrationData(WalletBatch& batch, MigrationData& data)
{
    AssertLockHeld(cs_wallet);
    LegacyDataSPKM* legacy{LegacyDataManager()};
    if (!legacy) return util::Error{UntranslatedText(FormatInternalBugMessage("Error: Legacy wallet data missing", std::source_location::current()))};

    // True when the main wallet keeps descriptors or a master key of its own. It decides whether
    // new active descriptors are set up and, at the end, whether records are allowed to remain.
    const bool has_spendable_material{!data.managers.empty() || data.master_xkey.key.IsValid()};
    std::set<CTxDestination> not_migrated_dests;
    // Addresses of these scripts go to no wallet. They are remembered so that an address book
    // entry for one of them is dropped later instead of failing the migration.
    for (const CScript& script : legacy->UnownedWatchScripts()) {
        CTxDestination dest;
        if (ExtractDestination(script, dest)) not_migrated_dests.insert(dest);
    }

    for (std::unique_ptr<DescriptorScriptPubKeyMan>& manager : data.managers) {
        // The id is read first because the pointer is null once the manager has been moved into
        // the wallet.
        const uint256 id{manager->Id()};
        if (m_spk_managers.contains(id)) {
            return util::Error{tinyformat::FormatBilingual("Error: Duplicate descriptors created during migration. Your wallet may be corrupted.")};
        }
        RegisterScriptPubKeyMan(id, std::move(manager));
    }

    // Must come before the legacy manager is destroyed, as it is that manager that erases its
    // records.
    if (!legacy->EraseLegacyRecords(batch)) return util::Error{tinyformat::FormatBilingual("Error: cannot remove legacy wallet records")};

    // The script cache must not keep pointing at the manager about to be destroyed.
    const ScriptPubKeyMan* const legacy_manager{legacy};
    for (auto it{m_managers_by_script.begin()}; it != m_managers_by_script.end();) {
        auto& managers{it->second};
        managers.erase(std::remove(managers.begin(), managers.end(), legacy_manager), managers.end());
        // A script known to the legacy manager alone loses its entry, while one shared with a new
        // manager keeps it: {legacy, A} becomes {A} and {legacy} disappears. erase returns the
        // next iterator, so the loop advances exactly once either way.
        it = it->second.empty() ? m_managers_by_script.erase(it) : std::next(it);
    }
    m_spk_managers.erase(legacy->Id());
    // The erase destroyed the object, so the pointer is cleared to keep later code from using it.
    legacy = nullptr;
    m_external_spk_managers.clear();
    m_internal_spk_managers.clear();

    // Written through the same batch as the erasure above, so the database changes from legacy to
    // descriptor wallet in one commit.
    SetWalletFlagWithDB(batch, WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);

    if (has_spendable_material && !IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        if (data.master_xkey.key.IsValid()) {
            SetupDescriptorsFromMasterKey(batch, data.master_xkey);
        } else {
            // Reached by a wallet that has managers but no valid master key, for example one
            // holding only single imported keys: it needs a seed to produce new addresses.
            SetupDescriptorsFromNewSeed(batch);
        }
    }

    CBlockLocator locator;
    if (!batch.ReadBestBlockRecord(locator)) return util::Error{tinyformat::FormatBilingual("Error: Unable to read wallet's best block locator record")};

    // The set of managers has just changed, so the owned outputs are recorded afresh for each
    // transaction before the loop below asks what the wallet owns or spends.
    m_owned_outputs.clear();
    for (auto& [txid, wtx] : mapWallet) RecordOwnedOutputs(wtx);

    // The extra wallets, each with a transaction of its own that commits before the main one.
    std::vector<std::pair<std::shared_ptr<CWallet>, std::unique_ptr<WalletBatch>>> extra_wallets;
    // Returns null if the transaction cannot begin. The pointer it returns stays valid when a
    // second wallet is appended, because the batch itself lives on the heap. In each pair the
    // batch comes second and is destroyed before its wallet.
    const auto begin_extra{[&](const std::shared_ptr<CWallet>& extra) -> WalletBatch* {
        auto extra_batch{std::make_unique<WalletBatch>(extra->Database())};
        if (!extra_batch->TxnBegin()) return nullptr;
        return extra_wallets.emplace_back(extra, std::move(extra_batch)).second.get();
    }};
    if (data.watch_wallet) {
        WalletBatch* watch_batch{begin_extra(data.watch_wallet)};
        if (!watch_batch) return util::Error{tinyformat::FormatBilingual("Error: database transaction cannot be executed for wallet %s", data.watch_wallet->m_name)};
        std::lock_guard lock{data.watch_wallet->cs_wallet};
        // Copied transactions keep their order positions, so the watch-only wallet must continue
        // counting from the same value. The solvables wallet receives no transactions here and
        // gets just the best block.
        data.watch_wallet->nOrderPosNext = nOrderPosNext;
        watch_batch->WriteOrderPosNextRecord(nOrderPosNext);
        if (!watch_batch->WriteBestBlockRecords(locator)) return util::Error{tinyformat::FormatBilingual("Error: Unable to write watchonly wallet best block locator record")};
    }
    if (data.solvables_wallet) {
        WalletBatch* solvables_batch{begin_extra(data.solvables_wallet)};
        if (!solvables_batch) {
            return util::Error{tinyformat::FormatBilingual("Error: database transaction cannot be executed for wallet %s", data.solvables_wallet->m_name)};
        }
        if (!solvables_batch->WriteBestBlockRecords(locator)) return util::Error{tinyformat::FormatBilingual("Error: Unable to write solvable wallet best block locator record")};
    }

    std::vector<Txid> txids_to_delete;
    for (const auto& [order_pos, wtx] : wtxOrdered) {
        // A transaction of the main wallet only is rewritten there; one of both wallets is also
        // copied; one of the watch-only wallet only is copied and queued for deletion; one of
        // neither stops the migration.
        const bool is_mine{IsMine(*wtx->tx) || SpendsOwnOutputs(*wtx->tx)};
        if (data.watch_wallet) {
            CWallet& watch{*data.watch_wallet};
            std::lock_guard lock{watch.cs_wallet};
            if (watch.IsMine(*wtx->tx) || watch.SpendsOwnOutputs(*wtx->tx)) {
                const Txid hash{wtx->GetHash()};
                const bool copied{watch.LoadWalletTxRecord(hash, [&](CWalletTx& copy, bool new_tx) {
                    // The wallet was just created, so a transaction that is already present is
                    // unexpected; returning false turns it into the error below.
                    if (!new_tx) return false;
                    copy = *wtx;
                    return true;
                })};
                if (!copied) return util::Error{tinyformat::FormatBilingual("Error: Could not add watchonly tx %s to watchonly wallet", hash.ToUint256().ToHex())};
                // front() is the watch-only wallet, because its transaction is begun before that
                // of the solvables wallet.
                extra_wallets.front().second->WriteTxRecord(*watch.GetWalletTx(hash));
                if (!is_mine) {
                    txids_to_delete.push_back(hash);
                    continue;
                }
            }
        }
        if (!is_mine) {
            return util::Error{tinyformat::FormatBilingual("Error: Transaction %s in wallet cannot be identified to belong to migrated wallets", wtx->GetHash().ToUint256().ToHex())};
        }
        batch.WriteTxRecord(*wtx);
    }

    if (!txids_to_delete.empty()) {
        if (const util::Result<void> removed{RemoveTxs(batch, txids_to_delete)}; !removed) {
            return util::Error{util::ConcatTranslated({"Error: Could not delete watchonly transactions. ", &g_translation_hook}, util::ErrorString(removed))};
        }
    }

    std::vector<CTxDestination> dests_to_delete;
    for (const auto& [dest, entry] : m_address_book) {
        // Only receiving addresses that the main wallet no longer owns have to move. Other
        // entries, including those without a purpose, are copied to every extra wallet and stay in
        // the main one too.
        const bool require_transfer{entry.m_purpose == AddressPurpose::Receive && !IsMine(dest)};
        bool copied{false};
        for (auto& [extra, extra_batch] : extra_wallets) {
            std::lock_guard lock{extra->cs_wallet};
            if (require_transfer && !extra->IsMine(dest)) continue;
            extra->m_address_book[dest] = entry;
            const std::string address{EncodeDestination(dest)};
            if (entry.m_purpose) extra_batch->WritePurposeRecord(address, PurposeText(*entry.m_purpose));
            if (entry.m_label) extra_batch->WriteNameRecord(address, *entry.m_label);
            for (const auto& [id, request] : entry.m_receive_requests) extra_batch->WriteReceiveRequestRecord(dest, id, request);
            if (entry.m_used) extra_batch->WriteAddressUsedRecord(dest, true);
            copied = true;
            if (require_transfer) {
                // The first extra wallet that owns the address takes it and the loop stops, so an
                // address is queued once. Deletion waits until the loop over m_address_book is
                // over and the extra wallets have committed.
                dests_to_delete.push_back(dest);
                break;
            }
        }
        if (require_transfer && !copied) {
            if (!not_migrated_dests.contains(dest)) {
                return util::Error{tinyformat::FormatBilingual("Error: Address book data in wallet cannot be identified to belong to migrated wallets")};
            }
            dests_to_delete.push_back(dest);
        }
    }

    // The extra wallets commit before anything moved out of the main wallet is finally deleted, so
    // a failure in between leaves a record in both places and not in neither.
    for (auto& [extra, extra_batch] : extra_wallets) {
        if (!extra_batch->TxnCommit()) return util::Error{tinyformat::FormatBilingual("Error: Unable to write data to disk for wallet %s", extra->m_name)};
    }

    for (const CTxDestination& dest : dests_to_delete) {
        if (!DelAddressBookWithDB(batch, dest)) return util::Error{tinyformat::FormatBilingual("Error: Unable to remove watchonly address book data")};
    }

    if (!has_spendable_material) {
        if (!m_address_book.empty()) return util::Error{tinyformat::FormatBilingual("Error: Not all address book records were migrated")};
        // mapWallet may still contain the transactions queued for deletion, so they are
        // discounted; any other transaction means that something was not moved.
        const std::unordered_set<Txid, SaltedTxidHasher> leaving{txids_to_delete.begin(), txids_to_delete.end()};
        for (const auto& [txid, wtx] : mapWallet) {
            if (!leaving.contains(txid)) return util::Error{tinyformat::FormatBilingual("Error: Not all transaction records were migrated")};
        }
    }
    return {};
}

// Derives the descriptors, creates the extra wallets they call for, then applies everything to the
// main wallet in one transaction. The caller holds the wallet's lock. Each extra wallet is stored
// in result as soon as it exists, so the caller can find it even if a later step fails.
bool DoMigration(CWallet& wallet, WalletContext& context, bilingual_str& error, MigrationResult& result)
{
    AssertLockHeld(wallet.cs_wallet);
    std::optional<MigrationData> data{wallet.GetDescriptorsForLegacy(error)};
    if (!data) return false;

    if (!data->watched_descriptors.empty() || !data->solvable_descriptors.empty()) {
        // Private, so that no other component learns of the new wallets before they are complete.
        WalletContext private_context;
        private_context.args = context.args;
        // The blank flag keeps the new wallets from generating descriptors of their own; they
        // receive only those of the migration. From the main wallet they take over just the two
        // flags named below.
        uint64_t flags{WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK | WALLET_FLAG_DESCRIPTORS};
        flags |= wallet.WalletFlags() & (WALLET_FLAG_AVOID_REUSE | WALLET_FLAG_KEY_ORIGIN_METADATA);
        // The name of the main database tells which way MigrateToSQLite went, so the extra wallets
        // are built under a temporary name exactly when the main one was.
        const bool building{fs::PathFromUtf8String(wallet.Database().Filename()).filename() == MIGRATION_BUILDING_FILE_NAME};
        if (!data->watched_descriptors.empty()) {
            wallet.WalletLogPrintf("Making a new watchonly wallet containing the watched scripts\n");
            data->watch_wallet = MakeExtraWallet(wallet, private_context, MigrationExtraWalletName(wallet.m_name, "_watchonly"), flags, data->watched_descriptors, building, error);
            if (!data->watch_wallet) return false;
            result.watchonly_wallet = data->watch_wallet;
        }
        if (!data->solvable_descriptors.empty()) {
            wallet.WalletLogPrintf("Making a new watchonly wallet containing the unwatched solvable scripts\n");
            data->solvables_wallet = MakeExtraWallet(wallet, private_context, MigrationExtraWalletName(wallet.m_name, "_solvables"), flags, data->solvable_descriptors, building, error);
            if (!data->solvables_wallet) return false;
            result.solvables_wallet = data->solvables_wallet;
        }
    }

    // Tells a failed commit from a failed step. If applying fails, this stays false and the step's
    // own error is kept; if it is true and the transaction still failed, the commit did; if the
    // lambda did not run, the error is normally still empty.
    bool applied_all{false};
    const bool committed{RunWithinTxn(wallet.Database(), "apply migration process", [&](WalletBatch& batch) {
        const util::Result<void> applied{wallet.ApplyMigrationData(batch, *data)};
        if (!applied) {
            error = util::ErrorString(applied);
            return false;
        }
        applied_all = true;
        return true;
    })};
    if (!committed) {
        // The transaction itself failed to begin or commit, as a full disk makes it.
        if (applied_all || error.original.empty()) error = tinyformat::FormatBilingual("Error: Unable to write data to disk for wallet %s", wallet.m_name);
        return false;
    }
    wallet.WalletLogPrintf("Wallet migration complete.\n");
    return true;
}

// For the wallet "w" the suffix "_watchonly" gives "w_watchonly". The unnamed default wallet has
// an empty listing name, so it gets "default_wallet_watchonly".
std::string MigrationExtraWalletName(const std::string& wallet_name, std::string_view suffix)
{
    // Every spelling of the wallet ("w/", "w/.", "./w") is the wallet w: its extra wallets are
    // w_watchonly and w_solvables beside it, never inside it, and the start-up sweep, which knows
    // the wallet by the listing's name only, finds them under the same names.
    std::string prefix{WalletListingName(WalletLocation(wallet_name))};
    if (prefix.empty()) prefix = "default_wallet";
    return prefix + std::string{suffix};
}

} // namespace wallet
