#include <wallet/wallet.h>

#include <clientversion.h>
#include <common/args.h>
#include <compat/heap_trim.h>
#include <interfaces/handler.h>
#include <interfaces/wallet.h>
#include <logging.h>
#include <random.h>
#include <streams.h>
#include <univalue.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/translation.h>
#include <wallet/migrate.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>

#include <sys/stat.h>

namespace wallet {
namespace {

constexpr const char* WALLET_BUILDING_FILE_NAME{"wallet.dat.creating"};

// Process-wide: a name whose release somebody waits for.
std::mutex g_wallet_release_mutex;
std::condition_variable g_wallet_release_cv;
std::set<std::string> g_unloading_wallet_set;

bilingual_str TranslatedText(const char* text) { return util::TranslateLiteral({text, &g_translation_hook}); }

/** "A" + " " + "B", each half on its own. */
bilingual_str JoinWithSpace(const bilingual_str& prefix, const bilingual_str& rest)
{
    return bilingual_str{prefix.original + " " + rest.original, prefix.translated + " " + rest.translated};
}

void LogSizes(CWallet& wallet)
{
    std::lock_guard lock{wallet.cs_wallet};
    wallet.WalletLogPrintf("setKeyPool.size() = %u\n", wallet.TotalKeyPoolSize());
    wallet.WalletLogPrintf("mapWallet.size() = %u\n", wallet.mapWallet.size());
    wallet.WalletLogPrintf("m_address_book.size() = %u\n", wallet.m_address_book.size());
}

/** Construction with the releasing deleter, then the options; null with the options' error. */
std::shared_ptr<CWallet> ConstructWallet(WalletContext& context, const std::string& name, std::unique_ptr<WalletDatabase> database,
                                         bilingual_str& error, std::vector<bilingual_str>& warnings)
{
    std::shared_ptr<CWallet> wallet{new CWallet(context.chain, name, std::move(database)), FreeWallet};
    if (!CWallet::LoadWalletArgs(wallet, context, error, warnings)) return nullptr;
    return wallet;
}

/** Attaches when there is a chain; on failure the subscription goes and so does the wallet. */
bool AttachIfChain(WalletContext& context, const std::shared_ptr<CWallet>& wallet, bool rescan_required, bilingual_str& error,
                   std::vector<bilingual_str>& warnings)
{
    if (!context.chain) return true;
    if (CWallet::AttachToChain(wallet, *context.chain, rescan_required, error, warnings)) return true;
    wallet->DetachChainNotifications();
    return false;
}

int64_t ElapsedMillis(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

/** Announce, register, finish, remember: the tail both creating and loading by name share. */
void AdmitWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet, const std::string& name, std::optional<bool> load_on_start,
                 std::vector<bilingual_str>& warnings)
{
    AnnounceLoadedWallet(context, wallet);
    RegisterWallet(context, wallet);
    wallet->FinishStartup();
    SetLoadOnStartup(*Assert(context.chain), name, load_on_start, warnings);
}

[[noreturn]] void ThrowFileError(const char* what, const fs::path& path, int error)
{
    throw fs::filesystem_error{what, path, std::error_code{error, std::generic_category()}};
}

/**
 * The backup copied into a file created afresh under temp_file, owner-only whatever the backup's
 * mode, never through a link at the temporary name, committed, then renamed into place without
 * replacing: a wallet file appears only complete. all_read is asked once in is all read (false:
 * the copy is not to be kept, EBUSY). interrupted is asked before each buffer, so a
 * stop ends a long copy. Throws; the temporary is gone afterwards either way. Returns the wallet
 * file made, held, so that a failed load removes that file and no other; its flock goes to
 * handed, for the load that follows.
 */
MadeFile CopyBackupIntoPlace(AutoFile& in, const std::function<bool()>& all_read, const fs::path& temp_file, const fs::path& wallet_file,
                             const std::function<bool()>& interrupted, HandedOverLock& handed)
{
    // A copy a kill left; one that a node sharing the wallet directory is still writing stays.
    (void)RemoveAbandonedTemporaryFile(temp_file);
    const util::Result<int> created{CreateNewFile(temp_file, OWNER_ONLY_FILE_PERMS)};
    if (!created) {
        // Another program's restore of this wallet is writing it.
        if (IsHeldByWriter(temp_file)) throw fs::filesystem_error{"the copy is being written by another program", temp_file, std::make_error_code(std::errc::device_or_resource_busy)};
        throw std::runtime_error{"cannot create " + fs::PathToUtf8String(temp_file) + ": " + util::ErrorString(created).original};
    }
    util::Result<MadeFile> made{MadeFile::Hold(temp_file, *created)};
    std::FILE* const out{made ? ::fdopen(*created, "wb") : nullptr};
    if (out == nullptr) {
        const int err{made ? errno : EIO};
        ::close(*created);
        if (made) (void)RemoveFileIfSame(temp_file, *made);
        ThrowFileError("cannot copy the backup to", temp_file, err);
    }
    // The stream, and with it the file's lock, stays open until the copy has its name.
    if (const int error{CopyCommitted(in, out, interrupted, all_read)}; error != 0) {
        std::fclose(out);
        (void)RemoveFileIfSame(temp_file, *made);
        ThrowFileError("cannot copy the backup to", temp_file, error);
    }
    try {
        RenameNotReplacing(temp_file, wallet_file);
    } catch (const fs::filesystem_error&) {
        std::fclose(out);
        (void)RemoveFileIfSame(temp_file, *made);
        throw;
    }
    handed = HandedOverLock{::fileno(out)};
    if (std::fclose(out) != 0) {
        const int err{errno};
        handed = HandedOverLock{};
        (void)RemoveFileIfSame(wallet_file, *made);
        ThrowFileError("cannot copy the backup to", temp_file, err);
    }
    CommitDirectory(wallet_file.parent_path());
    return std::move(*made);
}

/**
 * Whether the SQLite database fd is open on (at path) keeps writes in a write-ahead log that is
 * there: its program has it open, or left writes there that a copy of the file alone would lose.
 * Such a program writes the log, and from it the file, without the locks a copy's hold takes.
 */
bool HasWriteAheadLog(int fd, const fs::path& path)
{
    unsigned char versions[2];
    if (!StartsLikeSQLiteDatabase(fd) || ::pread(fd, versions, sizeof(versions), 18) != static_cast<ssize_t>(sizeof(versions))) return false;
    if (versions[0] != 2 && versions[1] != 2) return false;
    std::error_code code;
    const fs::path resolved{fs::weakly_canonical(path, code)};
    struct stat st{};
    for (const fs::path& name : {path, code ? path : resolved}) {
        if (::lstat((name.native() + "-wal").c_str(), &st) == 0) return true;
    }
    return false;
}

bilingual_str ForeignBackupRefusal(const fs::path& path)
{
    return UntranslatedText(tinyformat::FormatToString("Backup file '%s' is the database of a wallet another program has loaded.", fs::PathToEscapedText(path)));
}

/**
 * Closes the backup through CloseKeepingSQLiteLocks, at the latest when the restore ends, letting
 * go of its hold first: a descriptor kept for a load of the file here must not hold off its writes.
 */
class BackupCloser
{
public:
    explicit BackupCloser(AutoFile& file) : m_file{file} {}
    ~BackupCloser() { Close(); }
    BackupCloser(const BackupCloser&) = delete;
    BackupCloser& operator=(const BackupCloser&) = delete;
    void Close() const
    {
        std::FILE* file{m_file.Release()};
        if (file) LetGoOfHold(::fileno(file));
        CloseKeepingSQLiteLocks(file);
    }

private:
    AutoFile& m_file;
};

/** The temporary file a creation builds, and the directory it made for it. */
struct BuildingFile {
    fs::path dir;
    fs::path file;
    bool created_dir{false};
    /** The file once its database made it: only that file goes on a failure. */
    MadeFile made;

    /**
     * Regular files only; the database file only while it is the one made, once there is one.
     * Before, only a leftover: another program building this wallet holds its file's flock, and
     * that file and its journal stay.
     */
    void RemoveFiles() const
    {
        if (made.Held()) {
            (void)RemoveFileIfSame(file, made);
        } else if (struct stat st{}; ::lstat(file.c_str(), &st) == 0 && !RemoveAbandonedTemporaryFile(file)) {
            return;
        }
        (void)RemoveRegularFile(fs::PathFromUtf8String(fs::PathToUtf8String(file) + "-journal"));
    }

    /** Removes what the creation made; a finished file (file cleared) stays. */
    void Discard() const
    {
        if (file.empty()) return;
        RemoveFiles();
        std::error_code ignored;
        if (created_dir) fs::remove(dir, ignored);
    }
};

void AppendUnexpected(bilingual_str& error, const std::exception& e)
{
    std::string added{error.original.empty() ? "" : "\n"};
    added += tinyformat::FormatToString("Unexpected exception: %s", e.what());
    error.original += added;
    error.translated += added;
}

} // namespace

NodeClock::time_point NextResendTime()
{
    using namespace std::chrono_literals;
    const auto spread{std::chrono::nanoseconds{24h}.count()};
    return NodeClock::now() + 12h + std::chrono::nanoseconds{FastRandomContext{}.Below<int64_t>(spread)};
}

void FreeWallet(CWallet* wallet)
{
    const std::string name{wallet->m_name};
    wallet->WalletLogPrintf("Releasing wallet %s..\n", name);
    delete wallet;
    bool erased;
    {
        std::lock_guard lock{g_wallet_release_mutex};
        erased = g_unloading_wallet_set.erase(name) > 0;
    }
    if (erased) g_wallet_release_cv.notify_all();
}

void WaitForWalletRelease(std::shared_ptr<CWallet>&& wallet)
{
    std::vector<std::shared_ptr<CWallet>> wallets;
    wallets.push_back(std::move(wallet));
    WaitForWalletRelease(std::move(wallets));
}

void WaitForWalletRelease(std::vector<std::shared_ptr<CWallet>>&& wallets)
{
    std::vector<std::string> names;
    for (const std::shared_ptr<CWallet>& wallet : wallets) names.push_back(wallet->m_name);
    {
        std::lock_guard lock{g_wallet_release_mutex};
        g_unloading_wallet_set.insert(names.begin(), names.end());
    }
    wallets.clear();
    std::unique_lock lock{g_wallet_release_mutex};
    g_wallet_release_cv.wait(lock, [&] { return std::ranges::none_of(names, [](const std::string& name) { return g_unloading_wallet_set.contains(name); }); });
}

std::shared_ptr<CWallet> CWallet::InstantiateNew(WalletContext& context, const std::string& name, std::unique_ptr<WalletDatabase> database,
                                                 uint64_t wallet_flags, bilingual_str& error, std::vector<bilingual_str>& warnings)
{
    interfaces::Chain* const chain{context.chain};
    const std::string file_name{database->Filename()};
    const auto start{std::chrono::steady_clock::now()};
    std::shared_ptr<CWallet> wallet{ConstructWallet(context, name, std::move(database), error, warnings)};
    if (!wallet) return nullptr;

    if (!WalletBatch{wallet->Database()}.WriteVersionRecord(CLIENT_VERSION)) {
        error = tinyformat::FormatBilingual("Error creating %s: Could not write version metadata.", file_name);
        return nullptr;
    }
    {
        std::lock_guard lock{wallet->cs_wallet};
        wallet->InitWalletFlags(wallet_flags | WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
        Assert(wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
        if ((wallet_flags & WALLET_FLAG_EXTERNAL_SIGNER) || !(wallet_flags & (WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK))) {
            wallet->SetupDescriptorScriptPubKeyMans();
        }
        if (chain) {
            // Hash and height in one look: the chain may roll back between two.
            uint256 tip;
            int height{-1};
            if (chain->findActiveTip(interfaces::FoundBlock{}.hash(tip).height(height))) wallet->SetLastProcessedBlock(height, tip);
        }
    }
    wallet->WalletLogPrintf("Wallet completed creation in %15dms\n", ElapsedMillis(start));
    wallet->TopUpActiveKeyPools();
    if (!AttachIfChain(context, wallet, /*rescan_required=*/false, error, warnings)) return nullptr;
    return wallet;
}

std::shared_ptr<CWallet> CWallet::InstantiateFromDatabase(WalletContext& context, const std::string& name, std::unique_ptr<WalletDatabase> database,
                                                          bilingual_str& error, std::vector<bilingual_str>& warnings, DBErrors* load_result)
{
    const std::string file_name{database->Filename()};
    const auto start{std::chrono::steady_clock::now()};
    std::shared_ptr<CWallet> wallet{ConstructWallet(context, name, std::move(database), error, warnings)};
    if (!wallet) return nullptr;

    const DBErrors result{wallet->PopulateWalletFromDB(error, warnings)};
    if (load_result) *load_result = result;
    if (result != DBErrors::OK && result != DBErrors::RESCAN_REQUIRED && result != DBErrors::NONCRITICAL) return nullptr;

    if (wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        std::set<ScriptPubKeyMan*> active;
        {
            std::lock_guard lock{wallet->cs_wallet};
            active = wallet->ActiveScriptPubKeyMans();
        }
        if (std::ranges::any_of(active, [](const ScriptPubKeyMan* spk_man) { return spk_man->HasPrivateKeys(); })) {
            warnings.push_back(tinyformat::FormatBilingual("Warning: Private keys detected in wallet {%s} with disabled private keys", file_name));
        }
    }
    wallet->WalletLogPrintf("Wallet completed loading in %15dms\n", ElapsedMillis(start));
    wallet->TopUpActiveKeyPools();
    if (!AttachIfChain(context, wallet, /*rescan_required=*/result == DBErrors::RESCAN_REQUIRED, error, warnings)) return nullptr;
    LogSizes(*wallet);
    // What the load held only while loading (its records, its workers' derivations) lies free in
    // several threads' heaps: given back now, the next large call does not stack on it.
    TrimHeap();
    return wallet;
}

void CWallet::FinishStartup()
{
    if (!chain().readyToBroadcast()) m_resubmit_when_ready = true;
    ResubmitWalletTransactions(node::TxBroadcast::MEMPOOL_ONLY, /*force=*/true);
    std::lock_guard lock{cs_wallet};
    chain().replayMempoolTransactions(*this);
}

void CWallet::DetachChainNotifications()
{
    {
        // Events still being taken, and an unlock's scan that ends later, keep no block for it.
        std::lock_guard lock{cs_wallet};
        m_keeps_no_blocks = true;
        ReleaseBlocksForUnlock();
    }
    if (!m_chain_notifications) return;
    m_chain_notifications->disconnect();
    chain().waitForPendingNotifications();
    m_chain_notifications.reset();
}

bool CWallet::ResendDue() const
{
    if (!fBroadcastTransactions) return false;
    if (!chain().readyToBroadcast()) return false;
    return NodeClock::now() >= m_next_rebroadcast;
}

void ResendDueTransactions(WalletContext& context)
{
    for (const std::shared_ptr<CWallet>& wallet : LoadedWallets(context)) {
        // A download can end without a block, by an import.
        wallet->JudgeUnplacedCoinbases();
        if (wallet->m_resubmit_when_ready) wallet->ResubmitAfterCatchingUp();
        if (!wallet->ResendDue()) continue;
        wallet->ResubmitWalletTransactions(node::TxBroadcast::MEMPOOL_AND_RELAY, /*force=*/false);
        wallet->m_next_rebroadcast = NextResendTime();
    }
}

std::unique_ptr<WalletDatabase> OpenWalletDatabase(const std::string& name, const DatabaseOptions& options, DatabaseStatus& status, bilingual_str& error)
{
    const util::Result<fs::path> path{ResolveWalletPath(name)};
    if (!path) {
        error = util::ErrorString(path);
        status = DatabaseStatus::FAILED_BAD_PATH;
        return nullptr;
    }
    return MakeDatabase(*path, options, status, error);
}

util::Result<fs::path> ResolveWalletPath(const std::string& name)
{
    const fs::path wallet_dir{WalletDirPath()};
    const fs::path path{JoinToAbsolutePath(wallet_dir, fs::PathFromUtf8String(name))};
    std::error_code code;
    const fs::file_status link_status{std::filesystem::symlink_status(path, code)};
    // A link that leads nowhere or round in a loop is the opener's to tell, with the link named.
    const auto dangling{[&] {
        struct stat st{};
        return ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP);
    }};
    const bool accepted{link_status.type() == fs::file_type::not_found || link_status.type() == fs::file_type::directory ||
                        (link_status.type() == fs::file_type::symlink && (fs::is_directory(path, code) || dangling())) ||
                        (link_status.type() == fs::file_type::regular && fs::PathFromUtf8String(name) == fs::PathFromUtf8String(name).filename())};
    if (accepted) return path;
    return util::Error{InvalidWalletPathText(name)};
}

bilingual_str InvalidWalletPathText(const std::string& shown_name)
{
    return UntranslatedText(
        tinyformat::FormatToString("Invalid -wallet path '%s'. -wallet path should point to a directory where wallet.dat and database/log.?????????? files can be "
                    "stored, a location where such a directory could be created, or (for backwards compatibility) the name of an existing data file "
                    "in -walletdir (%s)",
                    shown_name, fs::QuotedPath(WalletDirPath())));
}

std::shared_ptr<CWallet> CreateWallet(WalletContext& context, const std::string& name, std::optional<bool> load_on_start, DatabaseOptions& options,
                                      DatabaseStatus& status, bilingual_str& error, std::vector<bilingual_str>& warnings)
{
    if (name.empty()) {
        error = UntranslatedText("Wallet name cannot be empty");
        status = DatabaseStatus::FAILED_EMPTY_NAME;
        return nullptr;
    }
    uint64_t wallet_flags{options.create_flags};
    Assert(wallet_flags & WALLET_FLAG_DESCRIPTORS);
    options.require_format = DatabaseFormat::SQLITE;
    const bool passphrase{!options.create_passphrase.empty()};
    const bool create_blank{(wallet_flags & WALLET_FLAG_BLANK) != 0};
    if (passphrase) wallet_flags |= WALLET_FLAG_BLANK;

    if ((wallet_flags & WALLET_FLAG_EXTERNAL_SIGNER) && !(wallet_flags & WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        error = UntranslatedText("Private keys must be disabled when using an external signer");
        status = DatabaseStatus::FAILED_CREATE;
        return nullptr;
    }
    if (passphrase && (wallet_flags & WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        error = UntranslatedText("Passphrase provided but private keys are disabled. A passphrase is only used to encrypt private keys, so cannot be used "
                                 "for wallets with private keys disabled.");
        status = DatabaseStatus::FAILED_CREATE;
        return nullptr;
    }

    // The new database is built under a temporary name and moved into place only once complete,
    // so a failure or a crash on the way never leaves a half-made wallet under the wallet's name.
    BuildingFile building;
    std::optional<WalletClaim> claim;
    if (const util::Result<fs::path> wallet_path{ResolveWalletPath(name)}) {
        // From here to its registration no other call of this process makes, loads or removes
        // this wallet, so a building file found below is no live call's.
        claim.emplace(*wallet_path);
        // One name, one wallet: a loaded wallet holds its name, by any spelling, even once its
        // folder was moved or removed on disk; the new one could never be addressed. A call that
        // waited for another one making this wallet answers below, as that call's loser.
        if (!claim->MadeByAnother() && (FindLoadedWallet(context, name) || FindLoadedWalletAt(context, claim->Place()))) {
            error = UntranslatedText("Wallet \"" + name + "\" is already loaded.");
            status = DatabaseStatus::FAILED_ALREADY_LOADED;
            return nullptr;
        }
        // Nothing is put into, or removed from, a folder another user may change.
        const auto folder_refused{[&](const std::string& reason) {
            error = UntranslatedText(tinyformat::FormatToString("Wallet file verification failed. Failed to create database path '%s'. %s.",
                                                                fs::PathToUtf8String(*wallet_path), reason));
            status = DatabaseStatus::FAILED_VERIFY;
            return nullptr;
        }};
        std::error_code code;
        if (const std::optional<WayFault> fault{FaultOnTheWay(*wallet_path)}) return folder_refused(fault->text);
        if (fs::symlink_status(*wallet_path, code).type() != fs::file_type::not_found) {
            if (const std::optional<std::string> refusal{WalletPlaceRefusal(*wallet_path)}) return folder_refused(*refusal);
        }
        // Answered as restorewallet answers it: the journal is in the way, not the file's fault.
        if (const std::optional<fs::path> journal{EarlierJournal(*wallet_path)}) {
            error = EarlierJournalRefusal(*wallet_path, *journal);
            status = DatabaseStatus::FAILED_ALREADY_EXISTS;
            return nullptr;
        }
        building.dir = *wallet_path;
        if (fs::symlink_status(building.dir, code).type() == fs::file_type::not_found) {
            const util::Result<bool> made{MakeWalletFolder(building.dir)};
            if (!made) return folder_refused(util::ErrorString(made).original);
            building.created_dir = *made;
        }
        building.file = building.dir / fs::PathFromUtf8String(WALLET_BUILDING_FILE_NAME);
        if (IsOpenSQLiteDataFile(building.file)) {
            error = UntranslatedText(tinyformat::FormatToString("Failed to create database path '%s'. Database already exists.", fs::PathToUtf8String(building.dir)));
            status = DatabaseStatus::FAILED_ALREADY_EXISTS;
            return nullptr;
        }
        if (!building.created_dir) building.RemoveFiles();
        options.building_file_name = WALLET_BUILDING_FILE_NAME;
    }

    std::unique_ptr<WalletDatabase> database{OpenWalletDatabase(name, options, status, error)};
    options.building_file_name.clear();
    if (database && !building.file.empty()) {
        if (auto made{MadeFile::Hold(building.file)}) building.made = std::move(*made);
    }
    if (!database) {
        building.Discard();
        // A call that waited for another one making this wallet answers as that call's loser, and
        // so does one that lost to another program, which holds the wallet it made.
        if (claim && status == DatabaseStatus::FAILED_ALREADY_EXISTS && (claim->MadeByAnother() || IsHeldByWriter(SQLiteDataFile(building.dir)))) return nullptr;
        error = JoinWithSpace(UntranslatedText("Wallet file verification failed."), error);
        status = DatabaseStatus::FAILED_VERIFY;
        return nullptr;
    }

    std::shared_ptr<CWallet> wallet;
    const auto fail{[&](DatabaseStatus failure) -> std::shared_ptr<CWallet> {
        if (wallet) {
            // The chain's subscription holds the wallet; detached, it is released with its database.
            wallet->DetachChainNotifications();
            wallet.reset();
        }
        building.Discard();
        status = failure;
        return nullptr;
    }};
    try {
        Assert(context.chain)->initMessage(TranslatedText("Creating wallet…").translated);
        wallet = CWallet::InstantiateNew(context, name, std::move(database), wallet_flags, error, warnings);
        if (!wallet) {
            error = JoinWithSpace(UntranslatedText("Wallet creation failed."), error);
            return fail(DatabaseStatus::FAILED_CREATE);
        }

        if (passphrase) {
            if (!wallet->EncryptWallet(options.create_passphrase)) {
                error = UntranslatedText("Error: Wallet created but failed to encrypt.");
                return fail(DatabaseStatus::FAILED_ENCRYPT);
            }
            if (!create_blank) {
                if (!wallet->UnlockWithPassphrase(options.create_passphrase)) {
                    error = UntranslatedText("Error: Wallet was encrypted but could not be unlocked");
                    return fail(DatabaseStatus::FAILED_ENCRYPT);
                }
                {
                    std::lock_guard lock{wallet->cs_wallet};
                    wallet->SetupDescriptorScriptPubKeyMans();
                }
                wallet->LockWallet();
            }
        }
        if (!building.file.empty()) {
            bool taken{false};
            {
                // Chain notifications write under the wallet's lock; none may run while the file moves.
                std::lock_guard lock{wallet->cs_wallet};
                try {
                    wallet->Database().MoveDataFile(SQLiteDataFile(building.dir));
                } catch (const fs::filesystem_error& e) {
                    // Another program put its wallet at the name first: this call lost the race.
                    if (e.code() != std::errc::file_exists) throw;
                    taken = true;
                }
            }
            if (taken) {
                error = UntranslatedText(tinyformat::FormatToString("Failed to create database path '%s'. Database already exists.", fs::PathToUtf8String(building.dir)));
                return fail(DatabaseStatus::FAILED_ALREADY_EXISTS);
            }
            building.file.clear();
            if (claim) claim->SetMade();
        }
    } catch (...) {
        fail(DatabaseStatus::FAILED_CREATE);
        throw;
    }
    LogSizes(*wallet);
    AdmitWallet(context, wallet, name, load_on_start, warnings);
    status = DatabaseStatus::SUCCESS;
    return wallet;
}

std::shared_ptr<CWallet> LoadExistingWallet(WalletContext& context, const std::string& name, std::optional<bool> load_on_start, const DatabaseOptions& options,
                                            DatabaseStatus& status, bilingual_str& error, std::vector<bilingual_str>& warnings, const WalletClaim* held_claim)
{
    std::shared_ptr<CWallet> result;
    std::shared_ptr<CWallet> wallet;
    try {
        std::unique_ptr<WalletClaim> claim;
        if (!held_claim) {
            claim = WalletClaim::TryTake(WalletLocation(name));
            if (!claim) {
                error = UntranslatedText("Wallet already loading.");
                status = DatabaseStatus::FAILED_LOAD;
                return nullptr;
            }
            held_claim = claim.get();
        }
        // Another spelling of a wallet already loaded: its file is open, in use.
        if (FindLoadedWalletAt(context, held_claim->Place())) {
            error = UntranslatedText("Wallet \"" + name + "\" is already loaded.");
            status = DatabaseStatus::FAILED_ALREADY_LOADED;
            return nullptr;
        }
        // The integrity check runs beside the load, on another core, instead of before it.
        DatabaseOptions open_options{options};
        open_options.integrity_check_with_load = open_options.verify;
        std::unique_ptr<WalletDatabase> database{OpenWalletDatabase(name, open_options, status, error)};
        if (!database) {
            error = JoinWithSpace(UntranslatedText("Wallet file verification failed."), error);
        } else {
            Assert(context.chain)->initMessage(TranslatedText("Loading wallet…").translated);
            const std::string file_name{database->Filename()};
            DBErrors load_result{DBErrors::OK};
            wallet = CWallet::InstantiateFromDatabase(context, name, std::move(database), error, warnings, &load_result);
            if (!wallet && load_result == DBErrors::FAILED_VERIFY) {
                error = JoinWithSpace(UntranslatedText("Wallet file verification failed."), error);
                status = DatabaseStatus::FAILED_VERIFY;
            } else if (!wallet) {
                // A load the stop cut short says so, as the log does: nothing is wrong with the file.
                const bool stopped{context.chain->shutdownRequested() && error.original == tinyformat::FormatToString("Error loading %s", file_name)};
                error = stopped ? UntranslatedText("Loading stopped: the node is shutting down")
                            : JoinWithSpace(UntranslatedText("Wallet loading failed."), error);
                status = DatabaseStatus::FAILED_LOAD;
            } else {
                AdmitWallet(context, wallet, name, load_on_start, warnings);
                result = std::move(wallet);
            }
        }
    } catch (const std::runtime_error& e) {
        error = UntranslatedText(e.what());
        status = DatabaseStatus::FAILED_LOAD;
        result.reset();
        // The chain's subscription holds the wallet: without detaching, an unregistered wallet
        // thrown out of here would never be released.
        if (wallet && FindLoadedWallet(context, name) != wallet) wallet->DetachChainNotifications();
        wallet.reset();
    }
    return result;
}

std::shared_ptr<CWallet> RestoreWalletFromBackup(WalletContext& context, const fs::path& backup_file, const std::string& wallet_name, std::optional<bool> load_on_start,
                                                 DatabaseStatus& status, bilingual_str& error, std::vector<bilingual_str>& warnings, bool load_after_restore,
                                                 bool allow_unnamed, const WalletClaim* held_claim, RestoreCopy copy)
{
    if (!allow_unnamed && wallet_name.empty()) {
        error = UntranslatedText("Wallet name cannot be empty");
        status = DatabaseStatus::FAILED_EMPTY_NAME;
        return nullptr;
    }
    DatabaseOptions options;
    ApplyDatabaseArgs(*Assert(context.args), options);
    options.require_existing = true;

    const fs::path wallet_path{WalletLocation(wallet_name)};
    const fs::path wallet_file{wallet_path / "wallet.dat"};
    const fs::path temp_file{wallet_path / RESTORING_FILE_NAME};
    // From the checks below through the load: no other call of this process puts a file there,
    // loads one from there or takes one away.
    std::optional<WalletClaim> claim;
    if (!held_claim) held_claim = &claim.emplace(wallet_path);
    bool created_dir{false};
    bool copied{false};
    MadeFile restored_file;
    // Released only once the load below has the file: no other program gets it in between.
    HandedOverLock restored_lock;
    bool copying{false};
    bool torn{false};
    std::shared_ptr<CWallet> wallet;
    try {
        // Closing any descriptor of a loaded wallet's file would drop that wallet's exclusive lock.
        if (IsOpenSQLiteFile(backup_file)) {
            error = UntranslatedText(tinyformat::FormatToString("Backup file '%s' is the database of a loaded wallet.", fs::PathToUtf8String(backup_file)));
            status = DatabaseStatus::FAILED_INVALID_BACKUP_FILE;
            return nullptr;
        }
        // Opened without blocking and used only as a regular file: a FIFO without a writer would
        // hold the wallet's claim for ever, a device would fill the disk.
        const util::Result<std::FILE*> opened{OpenForReading(backup_file, Readable::RegularFile, FinalLink::Follow)};
        std::error_code code;
        if (opened && *opened == nullptr) {
            error = UntranslatedText("Backup file does not exist");
            status = DatabaseStatus::FAILED_INVALID_BACKUP_FILE;
            return nullptr;
        }
        if (!opened && fs::exists(backup_file, code) && !fs::is_regular_file(backup_file, code)) {
            error = UntranslatedText(tinyformat::FormatToString("Backup file '%s' is not a regular file.", fs::PathToUtf8String(backup_file)));
            status = DatabaseStatus::FAILED_INVALID_BACKUP_FILE;
            return nullptr;
        }
        if (!opened) {
            status = DatabaseStatus::FAILED_INVALID_BACKUP_FILE;
            throw std::runtime_error{"cannot open the backup " + fs::PathToUtf8String(backup_file) + ": " + util::ErrorString(opened).original};
        }
        const int backup_fd{::fileno(*opened)};
        AutoFile backup{*opened};
        // A load of this same file meanwhile keeps its lock however the restore ends.
        const BackupCloser backup_closer{backup};
        // Another program's live wallet would be copied torn: one that has it open in SQLite, of
        // any build, keeps it, and none, this process's either, may start writing it until it is all read.
        if (const util::Result<void> held{HoldAgainstOtherPrograms(backup_file, backup_fd)}; !held) {
            error = UntranslatedText(tinyformat::FormatToString("Backup file %s.", util::ErrorString(held).original));
            status = DatabaseStatus::FAILED_INVALID_BACKUP_FILE;
            return nullptr;
        }
        if (HasWriteAheadLog(backup_fd, backup_file)) {
            error = ForeignBackupRefusal(backup_file);
            status = DatabaseStatus::FAILED_INVALID_BACKUP_FILE;
            return nullptr;
        }
        if (!fs::exists(fs::symlink_status(wallet_path))) {
            const util::Result<bool> made{MakeWalletFolder(wallet_path)};
            if (!made) {
                error = UntranslatedText(tinyformat::FormatToString("Failed to restore wallet. %s.", util::ErrorString(made).original));
                status = DatabaseStatus::FAILED_VERIFY;
                return nullptr;
            }
            // Otherwise another program made it meanwhile: judged as any folder that is there.
            created_dir = *made;
        }
        if (!created_dir) {
            if (!fs::is_directory(wallet_path)) {
                error = UntranslatedText(tinyformat::FormatToString("Failed to restore wallet. Database file exists '%s'.", fs::PathToUtf8String(wallet_path)));
                status = DatabaseStatus::FAILED_ALREADY_EXISTS;
                return nullptr;
            }
            if (const std::optional<WayFault> fault{FaultOnTheWay(wallet_path)}) {
                error = UntranslatedText(tinyformat::FormatToString("Failed to restore wallet. %s.", fault->text));
                status = DatabaseStatus::FAILED_VERIFY;
                return nullptr;
            }
            // Nothing is copied into a folder another user may change.
            if (const std::optional<std::string> refusal{WalletPlaceRefusal(wallet_path)}) {
                error = UntranslatedText(tinyformat::FormatToString("Failed to restore wallet. %s.", *refusal));
                status = DatabaseStatus::FAILED_VERIFY;
                return nullptr;
            }
            // What no copy can be put over, told for what it is.
            if (const std::optional<std::string> refusal{DataFileRefusal(wallet_file)}) {
                error = UntranslatedText(tinyformat::FormatToString("Failed to restore wallet. %s.", *refusal));
                status = DatabaseStatus::FAILED_ALREADY_EXISTS;
                return nullptr;
            }
            if (fs::exists(wallet_file)) {
                error = UntranslatedText(tinyformat::FormatToString("Failed to restore wallet. Database file exists in '%s'.", fs::PathToUtf8String(wallet_file)));
                status = DatabaseStatus::FAILED_ALREADY_EXISTS;
                return nullptr;
            }
            if (const std::optional<fs::path> journal{EarlierJournal(wallet_path)}) {
                error = EarlierJournalRefusal(wallet_path, *journal);
                status = DatabaseStatus::FAILED_ALREADY_EXISTS;
                return nullptr;
            }
        }
        copying = true;
        // The hold ends once the backup is all read: a load of it here may write it meanwhile. A
        // log that appeared during the copy is a writer the hold did not keep out.
        const auto all_read{[&] {
            LetGoOfHold(backup_fd);
            torn = HasWriteAheadLog(backup_fd, backup_file);
            return !torn;
        }};
        restored_file = CopyBackupIntoPlace(backup, all_read, temp_file, wallet_file,
                                            [&context, copy] { return copy == RestoreCopy::STOPPABLE && context.chain && context.chain->shutdownRequested(); },
                                            restored_lock);
        backup_closer.Close();
        copying = false;
        copied = true;
        if (claim) claim->SetMade();
        if (load_after_restore) wallet = LoadExistingWallet(context, wallet_name, load_on_start, options, status, error, warnings, held_claim);
    } catch (const fs::filesystem_error& e) {
        if (!copying) throw;
        std::error_code ignored;
        if (torn) {
            error = ForeignBackupRefusal(backup_file);
            status = DatabaseStatus::FAILED_INVALID_BACKUP_FILE;
        // Something not of this process put its file there first; that one is not ours to remove.
        } else if (e.code() == std::errc::file_exists && fs::exists(wallet_file, ignored)) {
            error = UntranslatedText(tinyformat::FormatToString("Failed to restore wallet. Database file exists in '%s'.", fs::PathToUtf8String(wallet_file)));
            status = DatabaseStatus::FAILED_ALREADY_EXISTS;
        } else if (e.code() == std::errc::device_or_resource_busy) {
            error = UntranslatedText(tinyformat::FormatToString("Failed to restore wallet. '%s' is being used by another instance of Zeltar Core.", fs::PathToUtf8String(wallet_path)));
            status = DatabaseStatus::FAILED_LOAD;
        } else {
            AppendUnexpected(error, e);
        }
        if (created_dir) fs::remove(wallet_path, ignored);
        return nullptr;
    } catch (const std::exception& e) {
        AppendUnexpected(error, e);
        if (copying) {
            std::error_code ignored;
            if (created_dir) fs::remove(wallet_path, ignored);
            return nullptr;
        }
    }
    if (load_after_restore && !wallet) {
        std::error_code ignored;
        // Never a file that a loaded wallet has open.
        if (copied && !IsOpenSQLiteDataFile(wallet_file)) (void)RemoveFileIfSame(wallet_file, restored_file);
        if (created_dir) fs::remove(wallet_path, ignored);
    }
    return wallet;
}

bool RegisterWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet)
{
    std::lock_guard lock{context.wallets_mutex};
    Assert(wallet);
    if (std::ranges::find(context.wallets, wallet) != context.wallets.end()) return false;
    context.wallets.push_back(wallet);
    wallet->ConnectScriptPubKeyManNotifiers();
    wallet->NotifyCanGetAddressesChanged();
    return true;
}

bool UnregisterWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet, std::optional<bool> load_on_start, std::vector<bilingual_str>& warnings)
{
    Assert(wallet);
    interfaces::Chain& chain{wallet->chain()};
    const std::string name{wallet->m_name};
    {
        std::lock_guard lock{wallet->cs_wallet};
        wallet->PersistBestBlock();
    }
    wallet->DetachChainNotifications();
    {
        std::lock_guard lock{context.wallets_mutex};
        const auto found{std::ranges::find(context.wallets, wallet)};
        if (found == context.wallets.end()) return false;
        context.wallets.erase(found);
    }
    wallet->NotifyUnload();
    SetLoadOnStartup(chain, name, load_on_start, warnings);
    return true;
}

bool UnregisterWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet, std::optional<bool> load_on_start)
{
    std::vector<bilingual_str> warnings;
    return UnregisterWallet(context, wallet, load_on_start, warnings);
}

std::shared_ptr<CWallet> FindLoadedWallet(WalletContext& context, const std::string& name)
{
    std::lock_guard lock{context.wallets_mutex};
    const auto found{std::ranges::find_if(context.wallets, [&](const std::shared_ptr<CWallet>& wallet) { return wallet->m_name == name; })};
    return found == context.wallets.end() ? nullptr : *found;
}

std::shared_ptr<CWallet> FindLoadedWalletAt(WalletContext& context, const WalletPlace& place)
{
    for (const std::shared_ptr<CWallet>& wallet : LoadedWallets(context)) {
        if (WalletPlace{WalletLocation(wallet->m_name)}.SameAs(place)) return wallet;
    }
    return nullptr;
}

std::vector<std::shared_ptr<CWallet>> LoadedWallets(WalletContext& context)
{
    std::lock_guard lock{context.wallets_mutex};
    return context.wallets;
}

std::shared_ptr<CWallet> DefaultWallet(WalletContext& context, size_t& count)
{
    std::lock_guard lock{context.wallets_mutex};
    count = context.wallets.size();
    return count == 1 ? context.wallets.front() : nullptr;
}

void AnnounceLoadedWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet)
{
    std::lock_guard lock{context.wallets_mutex};
    for (const LoadWalletFn& load_wallet : context.wallet_load_fns) load_wallet(MakeWalletInterface(context, wallet));
}

std::unique_ptr<interfaces::Handler> HandleLoadWallet(WalletContext& context, LoadWalletFn load_wallet)
{
    std::lock_guard lock{context.wallets_mutex};
    const auto entry{context.wallet_load_fns.insert(context.wallet_load_fns.end(), std::move(load_wallet))};
    return interfaces::MakeCleanupHandler([&context, entry] {
        std::lock_guard erase_lock{context.wallets_mutex};
        context.wallet_load_fns.erase(entry);
    });
}

namespace {
/**
 * The update of the "wallet" setting, false when it could not be written. A change that was not
 * written (no settings file with -nosettings, which raises; a file that cannot be replaced) is
 * undone in memory as well, so that a later update finds the setting as the file kept it and
 * warns again rather than finding its name already there.
 */
bool UpdateWalletSetting(interfaces::Chain& chain, const interfaces::SettingsUpdate& update)
{
    std::optional<UniValue> before;
    std::optional<UniValue> after;
    const interfaces::SettingsUpdate remembering{[&](UniValue& setting) {
        before = setting;
        std::optional<interfaces::SettingsAction> action{update(setting)};
        after = setting;
        return action;
    }};
    bool written;
    try {
        written = chain.updateRwSettingWith("wallet", remembering);
    } catch (const std::logic_error& e) {
        LogWarning("Wallet setting not written: %s", e.what());
        written = false;
    }
    if (!written && before) {
        chain.updateRwSettingWith("wallet", [&](UniValue& setting) -> std::optional<interfaces::SettingsAction> {
            // Unless another update has changed it since.
            if (setting.Write() == after->Write()) setting = *before;
            return interfaces::SettingsAction::SKIP_WRITE;
        });
    }
    return written;
}
} // namespace

bool AddWalletSetting(interfaces::Chain& chain, const std::string& wallet_name)
{
    const interfaces::SettingsUpdate add{[&](UniValue& setting) -> std::optional<interfaces::SettingsAction> {
        if (!setting.IsArray()) setting.SetArray();
        for (const UniValue& value : setting.GetValues()) {
            if (value.IsStr() && value.GetStr() == wallet_name) return interfaces::SettingsAction::SKIP_WRITE;
        }
        setting.PushBack(wallet_name);
        return interfaces::SettingsAction::WRITE;
    }};
    return UpdateWalletSetting(chain, add);
}

bool RemoveWalletSetting(interfaces::Chain& chain, const std::string& wallet_name)
{
    const interfaces::SettingsUpdate remove{[&](UniValue& setting) -> std::optional<interfaces::SettingsAction> {
        if (!setting.IsArray()) return interfaces::SettingsAction::SKIP_WRITE;
        UniValue kept;
        kept.SetArray();
        for (const UniValue& value : setting.GetValues()) {
            if (!value.IsStr() || value.GetStr() != wallet_name) kept.PushBack(value);
        }
        if (kept.Size() == setting.Size()) return interfaces::SettingsAction::SKIP_WRITE;
        setting = std::move(kept);
        return interfaces::SettingsAction::WRITE;
    }};
    return UpdateWalletSetting(chain, remove);
}

void SetLoadOnStartup(interfaces::Chain& chain, const std::string& wallet_name, std::optional<bool> load_on_start, std::vector<bilingual_str>& warnings)
{
    if (!load_on_start) return;
    if (*load_on_start && !AddWalletSetting(chain, wallet_name)) {
        warnings.push_back(UntranslatedText("Wallet load on startup setting could not be updated, so wallet may not be loaded next node startup."));
    } else if (!*load_on_start && !RemoveWalletSetting(chain, wallet_name)) {
        warnings.push_back(UntranslatedText("Wallet load on startup setting could not be updated, so wallet may still be loaded next node startup."));
    }
}

} // namespace wallet
