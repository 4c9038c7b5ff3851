// The whole migration of a legacy wallet: opened privately, backed up, unlocked, its storage copied
// and converted under its lock, then loaded again in the caller's context as one to three
// descriptor wallets. A failed conversion or reload removes what the run made and restores the
// wallet from its backup, which is never deleted. Runs on the caller's thread.
#include <wallet/wallet.h>

#include <logging.h>
#include <tinyformat.h>
#include <univalue.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/syserror.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/db.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <set>
#include <string>
#include <string_view>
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

/**
 * A backup copy that a kill cut off before its rename: "<prefix>_<seconds>.legacy.bak" with the
 * durable copy's ".tmp" and six characters. It holds part of the wallet's keys, and its legacy
 * header would have it listed as a wallet.
 */
bool IsHalfWrittenLegacyBackup(const fs::path& path)
{
    static constexpr std::string_view MARK{".legacy.bak.tmp"};
    static constexpr size_t UNIQUE_CHARACTERS{6};
    // The bytes as they are: a name that is not UTF-8 is simply not one of these.
    const std::string name{path.filename().native()};
    if (name.size() < MARK.size() + UNIQUE_CHARACTERS) return false;
    const size_t mark_at{name.size() - MARK.size() - UNIQUE_CHARACTERS};
    if (std::string_view{name}.substr(mark_at, MARK.size()) != MARK) return false;
    if (!std::all_of(name.end() - UNIQUE_CHARACTERS, name.end(), [](unsigned char c) { return std::isalnum(c); })) return false;
    const size_t seconds_at{name.rfind('_', mark_at) + 1};
    return seconds_at > 1 && seconds_at < mark_at &&
           std::all_of(name.begin() + seconds_at, name.begin() + mark_at, [](unsigned char c) { return std::isdigit(c); });
}

/** A closed database leaves no journal that matters; one under a name no longer used goes. */
void RemoveJournal(const fs::path& file)
{
    (void)RemoveRegularFile(fs::PathFromUtf8String(fs::PathToUtf8String(file) + "-journal"));
}

void LogLeftoverRemoved(const fs::path& path) { LogInfo("Removed '%s', left by an interrupted migration\n", fs::PathToUtf8String(path)); }

/** Only a regular file goes: a link, FIFO or device under a file's name is someone else's. */
void RemoveLeftover(const fs::path& file)
{
    std::error_code code;
    const bool present{fs::exists(fs::symlink_status(file, code))};
    if (present && RemoveRegularFile(file)) LogLeftoverRemoved(file);
}

fs::file_type TypeOf(const fs::path& path)
{
    std::error_code code;
    return fs::symlink_status(path, code).type();
}

bool IsRegularFile(const fs::path& path) { return TypeOf(path) == fs::file_type::regular; }
/** A directory itself, not a link to one. */
bool IsRealDirectory(const fs::path& path) { return TypeOf(path) == fs::file_type::directory; }

fs::path WithSuffix(const fs::path& path, std::string_view suffix) { return fs::PathFromUtf8String(fs::PathToUtf8String(path) + std::string{suffix}); }

void RemoveLeftoverFile(const fs::path& file)
{
    if (IsRegularFile(file)) RemoveLeftover(file);
}

/** Never a file that a loaded wallet has open. */
void RemoveDatabaseFile(const fs::path& file)
{
    if (IsOpenSQLiteDataFile(file)) {
        LogWarning("Leaving '%s': a loaded wallet has it open\n", fs::PathToUtf8String(file));
        return;
    }
    RemoveLeftoverFile(file);
    RemoveLeftoverFile(WithSuffix(file, "-journal"));
}

/** An empty directory itself goes; one that holds anything, or a link, stays. */
void RemoveLeftoverDirectory(const fs::path& dir)
{
    std::error_code code;
    if (IsRealDirectory(dir) && fs::remove(dir, code)) LogLeftoverRemoved(dir);
}

/**
 * A directory as a record names it and a clean-up compares it, however a run spelt it: its parent
 * resolved through links, its own name not, so that a link put in its place is never taken for it.
 */
fs::path RecordedForm(const fs::path& dir)
{
    // ".." is resolved after the links before it, as the system resolves it: never lexically.
    fs::path trimmed{dir};
    while (!trimmed.has_filename() && trimmed.has_relative_path()) trimmed = trimmed.parent_path();
    return WalletLocationKey(trimmed.parent_path()) / trimmed.filename();
}

/** The directory in which a legacy file lying directly in the wallet directory has its successor built. */
fs::path BareFileBuildingDir(const fs::path& legacy_file)
{
    return WithSuffix(legacy_file, MIGRATION_BUILDING_DIR_SUFFIX);
}

/**
 * The record of a run: created, with the wallet's name, before the run makes anything, and told
 * each directory and extra wallet before the run makes it, each step synced before the next; a
 * clean-up removes only what a record names. It lies beside the legacy data file, so that the
 * record of every wallet is found from the wallet alone.
 */
fs::path RecordPath(const fs::path& legacy_data_file) { return WithSuffix(legacy_data_file, ".migration"); }

constexpr std::string_view RECORD_HEADER{"zeltar wallet migration record 1\n"};
constexpr const char* RECORD_WALLET{"wallet"};
constexpr const char* RECORD_DIRECTORY{"directory"};
constexpr const char* RECORD_EXTRA_WALLET{"extra"};

std::string RecordLine(const char* kind, const std::string& value)
{
    UniValue line{UniValue::VARR};
    line.PushBack(std::string{kind});
    line.PushBack(value);
    return line.Write() + "\n";
}

/** What a run's record names. */
struct RunRecord {
    std::vector<fs::path> directories;
    std::vector<std::string> extra_wallets;
};

enum class RecordState {
    /** No record, or a file that is not this wallet's run's record: it names nothing. */
    NONE,
    /** Cut short while it was first written: the run had made nothing yet. */
    TORN,
    READ,
};

RecordState ReadRecord(const fs::path& path, const std::string& wallet_name, RunRecord& record)
{
    // A FIFO put under the record's name is never waited on: only a regular file is read.
    const util::Result<int> opened{OpenDescriptorForReading(path, Readable::RegularFile, FinalLink::Refuse)};
    if (!opened || *opened == -1) return RecordState::NONE;
    const int fd{*opened};
    struct stat st{};
    std::string text;
    // A record is a few lines; anything large is not one.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 1 << 20) {
        text.resize(static_cast<size_t>(st.st_size));
        size_t got{0};
        while (got < text.size()) {
            const ssize_t n{::read(fd, text.data() + got, text.size() - got)};
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        text.resize(got);
    }
    ::close(fd);
    const std::string opening{std::string{RECORD_HEADER} + RecordLine(RECORD_WALLET, wallet_name)};
    if (text.size() < opening.size()) return opening.starts_with(text) && IsRegularFile(path) ? RecordState::TORN : RecordState::NONE;
    if (!text.starts_with(opening)) return RecordState::NONE;
    // A line without its end was being added when the run stopped: what it names was not made yet.
    size_t at{opening.size()};
    for (size_t end{text.find('\n', at)}; end != std::string::npos; at = end + 1, end = text.find('\n', at)) {
        UniValue line;
        if (!line.Read(std::string_view{text}.substr(at, end - at)) || !line.IsArray() || line.Size() != 2 || !line[0].IsStr() || !line[1].IsStr()) {
            return RecordState::NONE;
        }
        if (line[0].GetStr() == RECORD_DIRECTORY) {
            record.directories.push_back(fs::PathFromUtf8String(line[1].GetStr()));
        } else if (line[0].GetStr() == RECORD_EXTRA_WALLET) {
            record.extra_wallets.push_back(line[1].GetStr());
        } else {
            return RecordState::NONE;
        }
    }
    return RecordState::READ;
}

/** Writes a run's record; one run, one thread. */
class RecordWriter
{
public:
    RecordWriter() = default;
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;
    ~RecordWriter()
    {
        if (m_fd != -1) ::close(m_fd);
    }

    /** Made only where nothing is; false with the error set. */
    bool Create(const fs::path& path, const std::string& wallet_name, bilingual_str& error)
    {
        if (std::optional<bool> made{CreateLockedFirst(path, wallet_name, error)}) return *made;
        const util::Result<int> created{CreateNewFile(path, OWNER_ONLY_FILE_PERMS)};
        if (!created) {
            std::error_code code;
            error = fs::exists(fs::symlink_status(path, code)) ? InTheWay(path)
                                                               : UntranslatedText(tinyformat::FormatToString("Error: Unable to write '%s': %s", fs::PathToUtf8String(path),
                                                                                                             util::ErrorString(created).original));
            return false;
        }
        m_fd = *created;
        m_path = path;
        if (auto made{MadeFile::Hold(path, m_fd)}) m_made = std::move(*made);
        if (!Append(std::string{RECORD_HEADER} + RecordLine(RECORD_WALLET, wallet_name))) {
            error = UntranslatedText(tinyformat::FormatToString("Error: Unable to write '%s'", fs::PathToUtf8String(path)));
            Remove();
            return false;
        }
        CommitDirectory(path.parent_path());
        return true;
    }
    bool AddDirectory(const fs::path& dir) { return Append(RecordLine(RECORD_DIRECTORY, fs::PathToUtf8String(RecordedForm(dir)))); }
    bool AddExtraWallet(const std::string& name) { return Append(RecordLine(RECORD_EXTRA_WALLET, name)); }
    const fs::path& Path() const { return m_path; }
    bool Active() const { return m_fd != -1; }

    /** Stops writing; the file stays for a clean-up to read. */
    void Close()
    {
        if (m_fd != -1) ::close(m_fd);
        m_fd = -1;
    }

    /** Once what it names is gone, or in place for good. */
    void Remove()
    {
        if (m_fd == -1) return;
        Close();
        // Only the record made here: a file put in its place meanwhile is another run's.
        (void)RemoveFileIfSame(m_path, m_made);
        CommitDirectory(m_path.parent_path());
    }

    /** Left by an earlier run, or still written by a run in another program (its flock held). */
    static bilingual_str InTheWay(const fs::path& path)
    {
        if (IsHeldByWriter(path)) return UntranslatedText("Error: A migration of this wallet is running in another program");
        return tinyformat::FormatBilingual("Error: A previous migration left '%s'; move it away and try again", fs::PathToUtf8String(path));
    }

private:
    /**
     * Makes the record unnamed (O_TMPFILE), locked and written, then gives it its name: a record
     * seen at its name without its lock is then always one a run left, never one another
     * program's run has just made and not yet locked. Nothing where the file system cannot make
     * an unnamed file.
     */
    std::optional<bool> CreateLockedFirst(const fs::path& path, const std::string& wallet_name, bilingual_str& error)
    {
#ifdef O_TMPFILE
        const int fd{::open(path.parent_path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(OWNER_ONLY_FILE_PERMS & fs::perms::mask))};
        if (fd == -1) return std::nullopt;
        m_fd = fd;
        const std::string named{tinyformat::FormatToString("/proc/self/fd/%d", fd)};
        if (::flock(fd, LOCK_EX) != 0 || !Append(std::string{RECORD_HEADER} + RecordLine(RECORD_WALLET, wallet_name))) {
            error = UntranslatedText(tinyformat::FormatToString("Error: Unable to write '%s'", fs::PathToUtf8String(path)));
            Close();
            return false;
        }
        if (::linkat(AT_FDCWD, named.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            const int err{errno};
            Close();
            if (err == EEXIST) {
                error = InTheWay(path);
                return false;
            }
            // No /proc to name the file by: made the ordinary way.
            if (err == ENOENT && !fs::exists("/proc/self/fd")) return std::nullopt;
            error = UntranslatedText(tinyformat::FormatToString("Error: Unable to write '%s': %s", fs::PathToUtf8String(path), FormatSystemError(err)));
            return false;
        }
        m_path = path;
        if (auto made{MadeFile::Hold(path, m_fd)}) m_made = std::move(*made);
        CommitDirectory(path.parent_path());
        return true;
#else
        return std::nullopt;
#endif
    }

    bool Append(const std::string& text)
    {
        size_t written{0};
        while (written < text.size()) {
            const ssize_t n{::write(m_fd, text.data() + written, text.size() - written)};
            if (n <= 0) return false;
            written += static_cast<size_t>(n);
        }
        return ::fdatasync(m_fd) == 0;
    }

    int m_fd{-1};
    fs::path m_path;
    MadeFile m_made;
};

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

/** Both names lead, without a link, to one regular file. */
bool SameRegularFile(const fs::path& a, const fs::path& b)
{
    std::error_code code;
    return IsRegularFile(a) && IsRegularFile(b) && fs::equivalent(a, b, code);
}

/**
 * Whether a run of the wallet (by its listing name) could have written what the record names:
 * only the extra wallets it makes, and only the directories it records, the bare file's building
 * directory and the extra wallets' directories.
 */
bool RunCouldHaveWritten(const RunRecord& record, const std::string& wallet_name, bool own_directory, const fs::path& building_dir)
{
    const std::vector<std::string> extras{MigrationExtraWalletName(wallet_name, "_watchonly"), MigrationExtraWalletName(wallet_name, "_solvables")};
    std::vector<fs::path> dirs;
    if (!own_directory) dirs.push_back(RecordedForm(building_dir));
    for (const std::string& extra : extras) dirs.push_back(RecordedForm(WalletLocation(extra)));
    return std::ranges::all_of(record.extra_wallets, [&](const std::string& extra) { return std::ranges::find(extras, extra) != extras.end(); }) &&
           std::ranges::all_of(record.directories, [&](const fs::path& dir) { return std::ranges::find(dirs, RecordedForm(dir)) != dirs.end(); });
}

/**
 * What a run that was interrupted before it took effect left while the legacy file is still in
 * place, as its record names it: files under the temporary names, the extra wallets' files when
 * the main file was already finished (the run built each of them where no wallet was), and the
 * directories it made, when empty. Nothing is followed through a link, and a link or a file
 * where a directory of the run's is expected is left alone. A loaded extra wallet is left too;
 * the new run then refuses to make one of that name. Without a record only the main file's
 * temporary names in the wallet's own directory go, as older runs left them.
 */
void DiscardRun(WalletContext& context, const std::string& wallet_name, bool own_directory, const fs::path& building_dir, const fs::path& record_path)
{
    const fs::path building{building_dir / fs::PathFromUtf8String(MIGRATION_BUILDING_FILE_NAME)};
    const fs::path finished{building_dir / fs::PathFromUtf8String(MIGRATION_FINISHED_FILE_NAME)};
    // A run still going holds its record's lock: one of another program on the same wallet
    // directory left nothing over, and the new run then finds its record in the way.
    if (IsHeldByWriter(record_path)) return;
    RunRecord record;
    const RecordState state{ReadRecord(record_path, wallet_name, record)};
    if (state == RecordState::TORN) {
        RemoveLeftoverFile(record_path);
        CommitDirectory(record_path.parent_path());
        return;
    }
    if (state == RecordState::NONE) {
        if (own_directory) {
            RemoveDatabaseFile(building);
            RemoveDatabaseFile(finished);
            CommitDirectory(building_dir);
        }
        return;
    }

    if (!RunCouldHaveWritten(record, wallet_name, own_directory, building_dir)) {
        LogWarning("Ignoring '%s': it names what no migration of the wallet makes\n", fs::PathToUtf8String(record_path));
        if (own_directory) {
            RemoveDatabaseFile(building);
            RemoveDatabaseFile(finished);
            CommitDirectory(building_dir);
        }
        return;
    }

    const auto recorded_dir{[&](const fs::path& dir) { return std::ranges::any_of(record.directories, [&](const fs::path& recorded) { return RecordedForm(recorded) == RecordedForm(dir); }); }};
    // The bare file's building directory is the run's only when the record says the run made it.
    const bool own_building_dir{own_directory || (recorded_dir(building_dir) && IsRealDirectory(building_dir))};
    const bool was_finished{own_building_dir && IsRegularFile(finished)};
    for (const std::string& extra : record.extra_wallets) {
        const fs::path extra_dir{WalletLocation(extra)};
        if (FindLoadedWalletAt(context, WalletPlace{extra_dir}) || !IsRealDirectory(extra_dir)) continue;
        const fs::path extra_building{extra_dir / fs::PathFromUtf8String(MIGRATION_BUILDING_FILE_NAME)};
        const bool still_building{IsRegularFile(extra_building) || IsRegularFile(WithSuffix(extra_building, "-journal"))};
        RemoveDatabaseFile(extra_building);
        // Moved into place by the run: the move never replaces, so a wallet file there without the
        // building file is the one the run built.
        if (was_finished && !still_building) RemoveDatabaseFile(SQLiteDataFile(extra_dir));
        CommitDirectory(extra_dir);
    }
    if (own_building_dir) {
        RemoveDatabaseFile(building);
        // The second name the finished file takes before a bare file's swap.
        if (!own_directory && was_finished && SameRegularFile(finished, SQLiteDataFile(building_dir))) RemoveDatabaseFile(SQLiteDataFile(building_dir));
        RemoveDatabaseFile(finished);
        CommitDirectory(building_dir);
    }
    for (auto dir{record.directories.rbegin()}; dir != record.directories.rend(); ++dir) {
        RemoveLeftoverDirectory(*dir);
        CommitDirectory(dir->parent_path());
    }
    RemoveLeftover(record_path);
    CommitDirectory(record_path.parent_path());
}

/** For a legacy file still in place, so that nothing a run built for it was ever put to use. */
void DiscardInterruptedMigrationOf(WalletContext& context, const std::string& wallet_name, const fs::path& location)
{
    const bool own_directory{IsRealDirectory(location)};
    if (!own_directory && !IsRegularFile(location)) return;
    DiscardRun(context, wallet_name, own_directory, own_directory ? location : BareFileBuildingDir(location),
               RecordPath(own_directory ? SQLiteDataFile(location) : location));
}

/**
 * After a migration took effect only its record and, for a bare file, the finished file's second
 * name can be left: both go. The second name goes only while it is the wallet file itself.
 */
void DiscardFinishedMigrationOf(const std::string& wallet_name, const fs::path& location)
{
    if (!IsRealDirectory(location)) return;
    std::vector<fs::path> records{RecordPath(SQLiteDataFile(location))};
    if (!wallet_name.empty() && fs::PathFromUtf8String(wallet_name) == fs::PathFromUtf8String(wallet_name).filename()) records.push_back(RecordPath(location));
    for (const fs::path& record_path : records) {
        RunRecord record;
        const RecordState state{ReadRecord(record_path, wallet_name, record)};
        if (state == RecordState::NONE) continue;
        const fs::path finished{location / fs::PathFromUtf8String(MIGRATION_FINISHED_FILE_NAME)};
        std::error_code code;
        if (state == RecordState::READ && IsRegularFile(finished) && fs::equivalent(finished, SQLiteDataFile(location), code)) RemoveLeftover(finished);
        RemoveLeftover(record_path);
        CommitDirectory(record_path.parent_path());
    }
}

/**
 * The refusal for a legacy wallet reached through a symbolic link under its name: the run would
 * build beside the link's target, where no clean-up follows it. The unnamed wallet is the wallet
 * directory itself, whatever leads to it.
 */
std::optional<bilingual_str> LinkRefusal(const std::string& wallet_name)
{
    if (wallet_name.empty()) return std::nullopt;
    const fs::path path{JoinToAbsolutePath(WalletDirPath(), fs::PathFromUtf8String(wallet_name))};
    if (TypeOf(path) != fs::file_type::symlink) return std::nullopt;
    std::error_code code;
    const fs::path target{fs::canonical(path, code)};
    // The legacy file itself is read only where it is, not through the link.
    if (code || !IsBDBFile(BDBDataFile(target))) return std::nullopt;
    return tinyformat::FormatBilingual("Error: '%s' is a symbolic link; migrate the wallet under the path it leads to, '%s'", fs::PathToUtf8String(path),
                                       fs::PathToUtf8String(target));
}

/** Every directory from the wallet directory down to the listed wallet is one itself, not a link. */
bool ReachedWithoutLinks(const fs::path& wallet_dir, const fs::path& listed)
{
    if (listed.is_absolute()) return false;
    fs::path at{wallet_dir};
    for (auto part{listed.begin()}; part != listed.end(); ++part) {
        if (*part == "..") return false;
        at /= *part;
        const bool last{std::next(part) == listed.end()};
        if (last) return TypeOf(at) == fs::file_type::directory || TypeOf(at) == fs::file_type::regular;
        if (!IsRealDirectory(at)) return false;
    }
    // The unnamed wallet: the wallet directory itself.
    return true;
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
    /** main_claim: the caller's claim on the wallet, when it took it before its own checks. */
    MigrationRun(std::shared_ptr<CWallet> wallet, WalletContext& context, std::unique_ptr<WalletClaim> main_claim)
        : m_wallet{std::move(wallet)}, m_context{context}, m_name{m_wallet->m_name}, m_display_name{m_wallet->DisplayName()},
          m_main_claim{std::move(main_claim)}
    {
        m_reload_options.require_existing = true;
    }

    util::Result<MigrationResult> Run(const SecureString& passphrase)
    {
        if (m_wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) return util::Error{AlreadyDescriptor()};
        // Refusals for what lies where the run would build come first: they leave no backup.
        if (const std::optional<bilingual_str> refusal{LinkRefusal(m_name)}) return util::Error{*refusal};
        if (!m_main_claim) m_main_claim = std::make_unique<WalletClaim>(Location());
        // A call on one of these names that is under way ends first; none starts until this run is done.
        for (const char* suffix : {"_watchonly", "_solvables"}) {
            const std::string extra{MigrationExtraWalletName(m_name, suffix)};
            TakeClaim(extra, WalletLocation(extra));
        }
        ChooseLayout();
        if (m_layout == Layout::BARE_FILE) TakeClaim(std::string{}, m_building_dir);
        if (const std::optional<bilingual_str> in_the_way{WhatIsInTheWay()}) return util::Error{*in_the_way};

        if (m_wallet->IsEncryptedAndLocked() && !m_wallet->UnlockWithPassphrase(passphrase)) {
            if (passphrase.find('\0') != SecureString::npos) {
                return util::Error{UntranslatedText(
                    "Error: Wallet decryption failed, the wallet passphrase entered was incorrect. The passphrase contains a null character (ie - a zero byte). "
                    "If this passphrase was set with a version of this software prior to 25.0, please try again with only the characters up to — but not "
                    "including — the first null character.")};
            }
            return util::Error{UntranslatedText("Error: Wallet decryption failed, the wallet passphrase was not provided or was incorrect.")};
        }
        // After the passphrase check, which reads the wallet only: a wrong passphrase leaves no copy behind.
        const fs::path backup_path{LegacyBackupPath(m_name)};
        if (!m_wallet->BackupWallet(fs::PathToUtf8String(backup_path))) return util::Error{TranslatedText("Error: Unable to make a backup of your wallet")};
        m_result.backup_path = backup_path;

        bool success{false};
        bool main_wallet_empty{false};
        {
            std::lock_guard lock{m_wallet->cs_wallet};
            if (Building()) {
                // Written before anything it names is made, so that a clean-up removes exactly that.
                if (!m_record.Create(m_record_path, m_listing_name, m_error)) return util::Error{m_error};
                // The record keeps every other run out from here on; one of another program may
                // have migrated the file since it was read, and a run on that copy would be lost.
                if (!IsBDBFile(fs::PathFromUtf8String(m_wallet->Database().Filename()))) {
                    DiscardRecordedRun();
                    return util::Error{AlreadyDescriptor()};
                }
                if (m_layout == Layout::BARE_FILE && !m_record.AddDirectory(m_building_dir)) {
                    DiscardRecordedRun();
                    return util::Error{UntranslatedText(tinyformat::FormatToString("Error: Unable to write '%s'", fs::PathToUtf8String(m_record_path)))};
                }
                m_wallet->m_migration_extra_hook = [this](const std::string&, const fs::path& dir) { return RecordExtraWallet(dir); };
            }
            // Its failures leave the legacy file where it was: nothing to clean up but the record.
            if (!m_wallet->MigrateToSQLite(m_error, Building() ? m_building_dir / fs::PathFromUtf8String(MIGRATION_BUILDING_FILE_NAME) : fs::path{})) {
                DiscardRecordedRun();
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
                    if (*made && (*made)->m_name != m_name) SetLoadOnStartup(*m_context.chain, (*made)->m_name, /*load_on_start=*/true, m_result.warnings);
                }
            }
            return std::move(m_result);
        }
        CleanUpAndRestore();
        return util::Error{m_error};
    }

private:
    /**
     * The new files are built under temporary names while the legacy file stays untouched until
     * the whole set is finished: beside it when the wallet has a directory of its own, else in a
     * directory that later takes the place of the bare file.
     */
    void ChooseLayout()
    {
        const fs::path legacy_file{fs::PathFromUtf8String(m_wallet->Database().Filename())};
        if (legacy_file == SQLiteDataFile(Location())) {
            m_layout = Layout::OWN_DIRECTORY;
            m_building_dir = Location();
        } else if (legacy_file == Location()) {
            m_layout = Layout::BARE_FILE;
            m_building_dir = BareFileBuildingDir(legacy_file);
        }
        m_record_path = RecordPath(legacy_file);
        m_listing_name = WalletListingName(Location());
    }

    /** What a run made would be there, but no run of this wallet left it: someone else's. */
    std::optional<bilingual_str> WhatIsInTheWay() const
    {
        if (!Building()) return std::nullopt;
        std::vector<fs::path> must_be_free{m_record_path};
        if (m_layout == Layout::BARE_FILE) {
            must_be_free.push_back(m_building_dir);
        } else {
            must_be_free.push_back(m_building_dir / fs::PathFromUtf8String(MIGRATION_BUILDING_FILE_NAME));
        }
        for (const fs::path& path : must_be_free) {
            if (TypeOf(path) != fs::file_type::not_found) return RecordWriter::InTheWay(path);
        }
        return std::nullopt;
    }

    /** Named in the record before the extra wallet's directory or files are made. */
    util::Result<void> RecordExtraWallet(const fs::path& dir)
    {
        const bool made_here{TypeOf(dir) == fs::file_type::not_found};
        if ((made_here && !m_record.AddDirectory(dir)) || !m_record.AddExtraWallet(WalletListingName(dir))) {
            return util::Error{UntranslatedText(tinyformat::FormatToString("Unable to write '%s'", fs::PathToUtf8String(m_record_path)))};
        }
        // A failure after the move into place, when the record is gone, removes it all the same.
        if (made_here) m_dirs_to_remove.insert(dir);
        return {};
    }

    /** Removes what the record names, then the record itself. */
    void DiscardRecordedRun()
    {
        if (!m_record.Active()) return;
        m_record.Close();
        DiscardRun(m_context, m_listing_name, m_layout == Layout::OWN_DIRECTORY, m_building_dir, m_record_path);
    }

    /** The main wallet's own directory is never tracked: the restore puts the file back into it. */
    void Track(CWallet& wallet)
    {
        for (const fs::path& file : wallet.Database().Files()) m_files_to_remove.insert(file);
        // A run that builds apart removes only the directories its record names.
        if (wallet.m_name != m_name && !Building()) m_dirs_to_remove.insert(fs::PathFromUtf8String(wallet.Database().Filename()).parent_path());
    }

    const WalletClaim& ClaimOf(const std::string& name) const { return name == m_name ? *m_main_claim : *m_claims.at(name); }

    /**
     * A place this run holds already (an extra wallet's name that leads, through a link, to the
     * wallet itself) is not claimed twice, which would wait for itself: the name shares the claim.
     */
    void TakeClaim(const std::string& name, const fs::path& location)
    {
        const WalletPlace place{location};
        WalletClaim* held{m_main_claim->Place().SameAs(place) ? m_main_claim.get() : nullptr};
        for (const auto& [held_name, claim] : m_claims) {
            if (!held && claim->Place().SameAs(place)) held = claim;
        }
        if (!held) held = m_extra_claims.emplace_back(std::make_unique<WalletClaim>(location)).get();
        m_claims.emplace(name, held);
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
        std::vector<std::pair<std::string, fs::path>> extras;
        for (std::shared_ptr<CWallet>* slot : {&m_result.watchonly_wallet, &m_result.solvables_wallet}) {
            if (!*slot) continue;
            Track(**slot);
            extras.emplace_back((*slot)->m_name, fs::PathFromUtf8String((*slot)->Database().Filename()));
            // Closed, so that no journal stays under the temporary name; no other program takes
            // the file before the load below.
            m_handed_locks.push_back((*slot)->Database().HandOverFileLock());
            Assert(slot->use_count() == 1);
            slot->reset();
        }
        m_handed_locks.push_back(m_wallet->Database().HandOverFileLock());
        m_wallet.reset();
        const fs::path main_building{m_building_dir / fs::PathFromUtf8String(MIGRATION_BUILDING_FILE_NAME)};
        const auto move{[](const fs::path& from, const fs::path& to, IfExists if_exists) {
            if (const util::Result<void> moved{MoveIntoPlace(from, to, if_exists)}; !moved) {
                throw std::runtime_error{"cannot rename " + fs::PathToUtf8String(from) + " to " + fs::PathToUtf8String(to) + ": " + util::ErrorString(moved).original};
            }
        }};
        const auto remove{[](const fs::path& file) {
            if (const util::Result<void> removed{RemoveRegularFile(file)}; !removed) {
                throw std::runtime_error{"cannot remove " + fs::PathToUtf8String(file) + ": " + util::ErrorString(removed).original};
            }
        }};
        try {
            move(main_building, finished, IfExists::Fail);
            CommitDirectory(m_building_dir);
            RemoveJournal(main_building);
            for (const auto& [name, building] : extras) {
                const fs::path final_file{SQLiteDataFile(building.parent_path())};
                move(building, final_file, IfExists::Fail);
                m_files_to_remove.insert(final_file);
                if (const auto claim{m_claims.find(name)}; claim != m_claims.end()) claim->second->SetMade();
                CommitDirectory(building.parent_path());
                RemoveJournal(building);
            }
            if (m_layout == Layout::OWN_DIRECTORY) {
                // A legacy file reached through a link stays where the user put it, whole; the
                // link gives way to the migrated file (rename replaces the link, not its target).
                const bool linked{TypeOf(main_file) == fs::file_type::symlink};
                if (main_wallet_empty) {
                    // Nothing stays in the main wallet: the migration takes effect as the legacy file goes.
                    if (linked) {
                        if (::unlink(main_file.c_str()) != 0) throw std::runtime_error{"cannot remove " + fs::PathToUtf8String(main_file) + ": " + FormatSystemError(errno)};
                    } else {
                        remove(main_file);
                    }
                    (void)RemoveRegularFile(finished);
                } else if (linked) {
                    if (!RenameReplacing(finished, main_file)) throw std::runtime_error{"cannot rename " + fs::PathToUtf8String(finished) + " to " + fs::PathToUtf8String(main_file) + ": " + FormatSystemError(errno)};
                } else {
                    move(finished, main_file, IfExists::Replace);
                }
                CommitDirectory(location);
                m_record.Remove();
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
                (void)RemoveRegularFile(location / fs::PathFromUtf8String(MIGRATION_FINISHED_FILE_NAME));
                // The swap left the legacy file under the building directory's name; the backup keeps it.
                if (const util::Result<void> removed{RemoveRegularFile(m_building_dir)}; !removed) {
                    LogWarning("Could not delete the migrated legacy wallet file '%s': %s\n", fs::PathToUtf8String(m_building_dir), util::ErrorString(removed).original);
                }
                CommitDirectory(location.parent_path());
                m_record.Remove();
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
            for (const fs::path& file : files) (void)RemoveRegularFile(file);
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
            *slot = LoadExistingWallet(m_context, name, /*load_on_start=*/std::nullopt, m_reload_options, status, load_error, m_warnings, &ClaimOf(name));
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
        // Released together: waiting for one while holding another could wait on a call that
        // waits for that other one.
        std::vector<std::shared_ptr<CWallet>> unloaded;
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
            unloaded.push_back(std::move(wallet));
        }
        wallets.clear();
        if (!unloaded.empty()) WaitForWalletRelease(std::move(unloaded));
        for (const fs::path& file : m_files_to_remove) RemoveFile(file);
        for (const fs::path& dir : m_dirs_to_remove) RemoveDirectory(dir);
        DiscardRecordedRun();
        // Built apart and never put in place, the run left the legacy file as it was.
        if (Building() && !m_placed) return;

        DatabaseStatus status;
        bilingual_str restore_error;
        // A stop often is why the new wallets did not load; the legacy file comes back all the same.
        const std::shared_ptr<CWallet> restored{RestoreWalletFromBackup(m_context, m_result.backup_path, m_name, /*load_on_start=*/std::nullopt, status, restore_error,
                                                                        m_warnings, /*load_after_restore=*/false, /*allow_unnamed=*/true, m_main_claim.get(),
                                                                        RestoreCopy::WHOLE)};
        Assert(!restored);
        if (!restore_error.original.empty()) {
            Append(m_error, restore_error);
            Append(m_error, TranslatedText("\nUnable to restore backup of wallet."));
        }
    }

    /**
     * A path that cannot go is reported and left; the restore then says whether it is in the way.
     * A file that a loaded wallet has open is never this run's: it stays.
     */
    void RemoveFile(const fs::path& path) const
    {
        if (IsOpenSQLiteDataFile(path)) {
            LogInfo("[%s] %s", m_display_name, tinyformat::FormatToString("Leaving '%s' after failed migration: a loaded wallet has it open\n", fs::PathToUtf8String(path)));
            return;
        }
        // A regular file only: a link or FIFO put under the name is not this run's.
        if (const util::Result<void> removed{RemoveRegularFile(path)}; !removed) LogRemoveFailure(path, util::ErrorString(removed).original);
    }
    /** Only an empty directory itself goes: a link or file put under its name is not this run's. */
    void RemoveDirectory(const fs::path& path) const
    {
        if (TypeOf(path) == fs::file_type::not_found) return;
        if (!IsRealDirectory(path)) {
            LogRemoveFailure(path, "it is not a directory");
            return;
        }
        std::error_code code;
        if (fs::remove(path, code) || !code) return;
        LogRemoveFailure(path, code.message());
    }
    void LogRemoveFailure(const fs::path& path, const std::string& reason) const
    {
        LogInfo("[%s] %s", m_display_name, tinyformat::FormatToString("Failed to remove '%s' after failed migration: %s\n", fs::PathToUtf8String(path), reason));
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
    /** The placed files' locks, from their close before the move to the load that takes them. */
    std::vector<HandedOverLock> m_handed_locks;
    /** Main, watch-only and solvables wallet, as put in place. */
    std::array<std::optional<std::string>, 3> m_reload_names;
    fs::path m_record_path;
    RecordWriter m_record;
    /** The wallet's own claim, held from the caller's first check to the end of the run. */
    std::unique_ptr<WalletClaim> m_main_claim;
    /** The claims this run took besides the wallet's own. */
    std::vector<std::unique_ptr<WalletClaim>> m_extra_claims;
    /** The extra wallets' claims by name, and the bare file's building directory's under "". */
    std::map<std::string, WalletClaim*> m_claims;
    /** How the record names the wallet, so that the start-up sweep finds it under the listing's name. */
    std::string m_listing_name;
};

} // namespace

bool CWallet::BackupWallet(const std::string& dest, IfExists if_exists, std::string* reason)
{
    {
        std::lock_guard lock{cs_wallet};
        PersistBestBlock();
    }
    const auto refuse{[&](const std::string& why) {
        if (reason) *reason = why;
        return false;
    }};
    const fs::path path{fs::PathFromUtf8String(dest)};
    // What a link leads to may be anyone's file: the copy of the keys is never written there.
    if (TypeOf(path) == fs::file_type::symlink) {
        WalletLogPrintf("Refusing to back up the wallet to '%s': it is a symbolic link\n", dest);
        return refuse("it is a symbolic link");
    }
    // The folder as named: another user's link on the way would put the copy of the keys where that user chooses.
    if (const std::optional<std::string> refusal{ForeignLinkOnWayRefusal(path.has_parent_path() ? path.parent_path() : fs::path{"."})}) {
        WalletLogPrintf("Refusing to back up the wallet to '%s': %s\n", dest, *refusal);
        return refuse(*refusal);
    }
    // The legacy reader makes its copy the same way itself.
    if (m_database->Format() != "sqlite") return Database().Backup(dest) || refuse("the copy could not be written");
    // The copy replaces what is at the destination: never a file that a loaded wallet, this one included, has open.
    if (IsOpenSQLiteFile(path)) {
        WalletLogPrintf("Refusing to back up the wallet to '%s': a loaded wallet has it open\n", dest);
        return refuse("a loaded wallet has it open");
    }
    // A fresh owner-only file under a short temporary name beside the destination, moved into
    // place once complete: the copy never takes the mode of a file that was there, a link put
    // there meanwhile is never followed, and only a regular file is ever replaced.
    // What killed backups into this folder left, dated names included; one still being written,
    // by any process, stays.
    const std::vector<fs::path> abandoned{RemoveAbandonedTemporaries(path.has_parent_path() ? path.parent_path() : fs::path{"."})};
    for (const fs::path& removed : abandoned) WalletLogPrintf("Removed '%s', left by an interrupted backup\n", fs::PathToEscapedText(removed));
    util::Result<TemporaryFile> temp{CreateTemporaryFile(path, OWNER_ONLY_FILE_PERMS)};
    if (!temp) {
        WalletLogPrintf("Refusing to back up the wallet to '%s': %s\n", dest, util::ErrorString(temp).original);
        return refuse(util::ErrorString(temp).original);
    }
    if (!Database().Backup(fs::PathToUtf8String(temp->Path()))) {
        WalletLogPrintf("Unable to back up the wallet to '%s'\n", dest);
        return refuse("the copy could not be written");
    }
    if (const util::Result<void> placed{temp->Place(if_exists)}; !placed) {
        WalletLogPrintf("Unable to back up the wallet to '%s': %s\n", dest, util::ErrorString(placed).original);
        return refuse(util::ErrorString(placed).original);
    }
    return true;
}

util::Result<MigrationResult> MigrateLegacyToDescriptor(const std::string& wallet_name, const SecureString& passphrase, WalletContext& context)
{
    std::lock_guard migration_lock{MigrationMutex()};
    // From the first check: no other call makes, loads or removes the wallet while this one runs.
    auto claim{std::make_unique<WalletClaim>(WalletLocation(wallet_name))};
    std::shared_ptr<CWallet> loaded{FindLoadedWallet(context, wallet_name)};
    if (!loaded) loaded = FindLoadedWalletAt(context, claim->Place());
    if (loaded) {
        // Legacy wallets are never loaded for use.
        Assert(loaded->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
        return util::Error{AlreadyDescriptor()};
    }
    if (const std::optional<bilingual_str> refusal{LinkRefusal(wallet_name)}) return util::Error{*refusal};
    const util::Result<fs::path> path{ResolveWalletPath(wallet_name)};
    if (!path) return util::Error{util::ErrorString(path)};
    std::error_code code;
    if (!fs::exists(*path, code)) return util::Error{TranslatedText("Error: Wallet does not exist")};
    if (const std::optional<bilingual_str> refusal{WalletPathRefusal(*path, /*creating=*/false)}) {
        return util::Error{bilingual_str{"Wallet file verification failed. " + refusal->original, "Wallet file verification failed. " + refusal->translated}};
    }
    if (!IsBDBFile(BDBDataFile(*path))) return util::Error{AlreadyDescriptor()};
    DiscardInterruptedMigrationOf(context, WalletListingName(*path), *path);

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
    if (!database) {
        // Migrated by another program since the check above.
        if (!IsBDBFile(BDBDataFile(*path))) return util::Error{AlreadyDescriptor()};
        return util::Error{bilingual_str{"Wallet file verification failed. " + error.original, "Wallet file verification failed. " + error.translated}};
    }
    std::vector<bilingual_str> warnings;
    std::shared_ptr<CWallet> wallet{CWallet::InstantiateFromDatabase(empty_context, wallet_name, std::move(database), error, warnings)};
    if (!wallet) return util::Error{bilingual_str{"Wallet loading failed. " + error.original, "Wallet loading failed. " + error.translated}};
    return MigrationRun{std::move(wallet), context, std::move(claim)}.Run(passphrase);
}

util::Result<MigrationResult> MigrateLegacyToDescriptor(std::shared_ptr<CWallet> wallet, const SecureString& passphrase, WalletContext& context)
{
    return MigrationRun{std::move(wallet), context, /*main_claim=*/nullptr}.Run(passphrase);
}

void DiscardInterruptedMigrations(WalletContext& context)
{
    std::lock_guard migration_lock{MigrationMutex()};
    // Backup copies first: a kill during the copy comes before the run's record exists.
    const fs::path wallet_dir{WalletDirPath()};
    std::error_code code;
    bool removed{false};
    for (fs::directory_iterator entry{wallet_dir, code}, end; !code && entry != end; entry.increment(code)) {
        if (IsRegularFile(entry->path()) && IsHalfWrittenLegacyBackup(entry->path())) {
            RemoveLeftover(entry->path());
            removed = true;
        }
    }
    if (removed) CommitDirectory(wallet_dir);
    for (const auto& [path, format] : ListDatabases(WalletDirPath())) {
        // A wallet the listing reaches through a link is not the sweep's to clean: the link's
        // target may be anyone's.
        if (!ReachedWithoutLinks(wallet_dir, path)) continue;
        std::string name;
        try {
            name = fs::PathToUtf8String(path);
        } catch (const fs::filesystem_error&) {
            continue;
        }
        const fs::path location{JoinToAbsolutePath(WalletDirPath(), path)};
        if (format == "bdb") {
            DiscardInterruptedMigrationOf(context, name, location);
        } else {
            DiscardFinishedMigrationOf(name, location);
        }
    }
}

} // namespace wallet
