// Format detection and the wallet-directory listing. The recognisers look only at a few header
// bytes, so a file of either kind is told apart without opening it with a storage engine.

#include <wallet/db.h>

#include <chainparams.h>
#include <common/args.h>
#include <logging.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <wallet/migrate.h>
#include <wallet/record_snapshot.h>
#include <wallet/sqlite.h>
#include <wallet/walletutil.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <source_location>
#include <system_error>

namespace wallet {

bool operator<(BytePrefix a, std::span<const std::byte> b)
{
    const size_t n{std::min(a.prefix.size(), b.size())};
    return std::lexicographical_compare(a.prefix.begin(), a.prefix.begin() + n, b.begin(), b.begin() + n);
}

bool operator<(std::span<const std::byte> a, BytePrefix b)
{
    // Comparing the whole key with the prefix gives both rules: a shorter equal beginning sorts first.
    const size_t n{std::min(a.size(), b.prefix.size())};
    return std::lexicographical_compare(a.begin(), a.begin() + n, b.prefix.begin(), b.prefix.end());
}

std::unique_ptr<RecordSnapshot> DatabaseBatch::ReadAllRecords()
{
    return RecordSnapshot::ReadThroughCursor(*this);
}

fs::path SQLiteDataFile(const fs::path& path)
{
    return path / "wallet.dat";
}

std::optional<fs::path> EarlierJournal(const fs::path& path)
{
    const fs::path data_file{SQLiteDataFile(path)};
    std::error_code code;
    if (fs::symlink_status(data_file, code).type() != fs::file_type::not_found) return std::nullopt;
    for (const char* suffix : {"-journal", "-wal"}) {
        const fs::path journal{fs::PathFromUtf8String(fs::PathToUtf8String(data_file) + suffix)};
        if (fs::symlink_status(journal, code).type() != fs::file_type::not_found) return journal;
    }
    return std::nullopt;
}

bilingual_str EarlierJournalRefusal(const fs::path& path, const fs::path& journal)
{
    return UntranslatedText(tinyformat::FormatToString("Failed to create database path '%s'. A journal of an earlier wallet is in the way: '%s'; move it away and try again.",
                                                       fs::PathToUtf8String(path), fs::PathToUtf8String(journal)));
}

std::optional<std::string> DataFileRefusal(const fs::path& file)
{
    struct stat st{};
    if (::lstat(file.c_str(), &st) != 0) return std::nullopt;
    const std::string shown{fs::PathToUtf8String(file)};
    if (S_ISLNK(st.st_mode) && ::stat(file.c_str(), &st) != 0) {
        if (errno == ENOENT) return tinyformat::FormatToString("'%s' is a dangling link", shown);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) return tinyformat::FormatToString("'%s' is not a regular file", shown);
    return std::nullopt;
}

bool HasDanglingDataFile(const fs::path& path)
{
    const fs::path file{SQLiteDataFile(path)};
    struct stat st{};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    return ::stat(file.c_str(), &st) != 0 && errno == ENOENT;
}

std::optional<WayFault> FaultOnTheWay(const fs::path& path)
{
    // From the root down: a link above the wallet directory that leads nowhere leaves the wallet
    // as unreachable as one below it.
    std::error_code code;
    const fs::path absolute{std::filesystem::absolute(path, code)};
    if (code) return std::nullopt;
    std::vector<fs::path> steps;
    fs::path at{"/"};
    for (const std::filesystem::path& part : absolute.relative_path()) {
        if (part.empty() || part == ".") continue;
        at /= fs::path{part};
        steps.push_back(at);
    }
    struct stat st{};
    if (steps.empty() || (::stat(steps.back().c_str(), &st) == 0 && S_ISDIR(st.st_mode))) steps.push_back(SQLiteDataFile(path));
    const auto shown{[](const fs::path& p) { return fs::IsUtf8Path(p) ? fs::PathToUtf8String(p) : fs::PathToEscapedText(p); }};
    // The part of the way that is there; the rest is made or refused by the opener.
    size_t there{0};
    for (; there < steps.size(); ++there) {
        const fs::path& step{steps[there]};
        if (::lstat(step.c_str(), &st) != 0) break;
        if (!S_ISLNK(st.st_mode)) continue;
        if (::stat(step.c_str(), &st) != 0) {
            if (errno == ELOOP) return WayFault{true, LinkLimitReason(step, step)};
            // A dangling data file is told and skipped as one (DataFileRefusal, HasDanglingDataFile).
            if (there + 1 == steps.size() && step == SQLiteDataFile(path)) return std::nullopt;
            if (errno == ENOENT || errno == ENOTDIR) return WayFault{true, tinyformat::FormatToString("The link '%s' leads nowhere", shown(step))};
            return std::nullopt;
        }
    }
    if (there == 0) return std::nullopt;
    // Every call and every file name the node keeps is text: a file reached under a name that is
    // not UTF-8 is told as an option naming it directly is.
    char* const resolved{::realpath(steps[there - 1].c_str(), nullptr)};
    if (resolved == nullptr) return std::nullopt;
    fs::path end{std::filesystem::path{std::string{resolved}}};
    std::free(resolved);
    if (fs::IsUtf8Path(end)) return std::nullopt;
    for (size_t i{there}; i < steps.size(); ++i) end /= steps[i].filename();
    const std::optional<std::string> text{NonUtf8PathText("'" + shown(steps.back()) + "'", end.native())};
    return text ? std::optional<WayFault>{WayFault{false, *text}} : std::nullopt;
}

std::optional<bilingual_str> WalletPathRefusal(const fs::path& path, bool creating)
{
    // A bare legacy file is the path itself.
    if (BDBDataFile(path) == path) return std::nullopt;
    const std::optional<std::string> refusal{DataFileRefusal(SQLiteDataFile(path))};
    if (!refusal) return std::nullopt;
    return UntranslatedText(tinyformat::FormatToString(creating ? "Failed to create database path '%s'. %s." : "Failed to load database path '%s'. %s.",
                                                       fs::PathToUtf8String(path), *refusal));
}

fs::path BDBDataFile(const fs::path& path)
{
    if (fs::is_regular_file(path)) return path;
    return path / "wallet.dat";
}

namespace {

/** The first bytes of a file and its size. */
struct FileStart {
    uint64_t size{0};
    std::array<std::byte, 72> bytes{};
};

/**
 * The start of a regular file, read without blocking, a final link followed; nothing for anything
 * else there (a FIFO, a device, a socket, a directory), which no wallet is, or when nothing is
 * there. Never for a data file this process has open: closing a descriptor of it would drop the
 * open database's lock.
 */
std::optional<FileStart> ReadFileStart(const fs::path& path)
{
    // No wallet has such a name: every call names wallets by text.
    if (!fs::IsUtf8Path(path)) return std::nullopt;
    const util::Result<int> opened{OpenDescriptorForReading(path, Readable::RegularFile, FinalLink::Follow)};
    if (!opened || *opened == -1) return std::nullopt;
    const int fd{*opened};
    FileStart start;
    struct stat st{};
    bool ok{::fstat(fd, &st) == 0};
    start.size = ok ? static_cast<uint64_t>(st.st_size) : 0;
    size_t got{0};
    while (ok && got < start.bytes.size()) {
        const ssize_t n{::pread(fd, start.bytes.data() + got, start.bytes.size() - got, static_cast<off_t>(got))};
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    // A load of this file meanwhile keeps its lock.
    CloseKeepingSQLiteLocks(fd);
    if (!ok || got < start.bytes.size()) start.size = std::min<uint64_t>(start.size, got);
    return start;
}

} // namespace

bool IsBDBFile(const fs::path& path)
{
    // Opening (and closing) a wallet this process holds would drop its lock; it is SQLite anyway.
    if (IsOpenSQLiteDataFile(path)) return false;
    const std::optional<FileStart> start{ReadFileStart(path)};
    if (!start || start->size < 4096) return false;
    uint32_t magic{0};
    for (size_t i = 0; i < 4; ++i) magic |= uint32_t(std::to_integer<uint8_t>(start->bytes[12 + i])) << (8 * i);
    return magic == 0x00053162 || magic == 0x62310500;
}

bool IsSQLiteFile(const fs::path& path)
{
    // A data file this process holds open was made and checked by the store itself; reading it
    // here would drop the store's exclusive lock when the descriptor is closed.
    if (IsOpenSQLiteDataFile(path)) {
        std::error_code code;
        const uintmax_t size{fs::file_size(path, code)};
        return !code && size >= 512;
    }
    const std::optional<FileStart> start{ReadFileStart(path)};
    if (!start || start->size < 512) return false;
    static constexpr char SQLITE_MAGIC[16]{"SQLite format 3"};
    if (std::memcmp(start->bytes.data(), SQLITE_MAGIC, sizeof(SQLITE_MAGIC)) != 0) return false;
    const MessageStartChars& message_start{GetChainParams().messageStart};
    return std::memcmp(start->bytes.data() + 68, message_start.data(), message_start.size()) == 0;
}

std::vector<std::pair<fs::path, std::string>> ListDatabases(const fs::path& wallet_dir)
{
    std::vector<std::pair<fs::path, std::string>> paths;
    std::error_code ec;

    for (auto it = fs::recursive_directory_iterator(wallet_dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        try {
            const fs::path path{it->path()};
            // Named as loadwallet takes it: a wallet folder that is a link to another disk is
            // listed under its own name, not as the path the link resolves to.
            const fs::path rel{path.lexically_relative(wallet_dir)};
            // Listed names are text; an entry that is not UTF-8 is no wallet a call can name, and
            // the catch below skips it and whatever lies under it.
            if (!fs::IsUtf8Path(rel)) throw fs::filesystem_error{"Cannot convert character sequence", std::make_error_code(std::errc::illegal_byte_sequence)};
            // A copy a kill cut off under its temporary name is no wallet.
            if (path.filename().native().starts_with(TEMPORARY_FILE_PREFIX)) continue;
            if (it->is_directory()) {
                if (IsBDBFile(BDBDataFile(path))) {
                    paths.emplace_back(rel, "bdb");
                } else if (IsSQLiteFile(SQLiteDataFile(path))) {
                    paths.emplace_back(rel, "sqlite");
                }
            } else if (it.depth() == 0 && path.extension() != ".bak" &&
                       (it->symlink_status().type() == fs::file_type::regular ||
                        // The unnamed wallet is the directory, which loads through a link at its file.
                        (path.filename() == "wallet.dat" && it->symlink_status().type() == fs::file_type::symlink))) {
                if (path.filename() == "wallet.dat") {
                    // The wallet directory itself is then the unnamed default wallet.
                    if (IsBDBFile(path)) {
                        paths.emplace_back(fs::path{}, "bdb");
                    } else if (IsSQLiteFile(path)) {
                        paths.emplace_back(fs::path{}, "sqlite");
                    }
                } else if (IsBDBFile(path)) {
                    paths.emplace_back(rel, "bdb");
                }
            }
        } catch (const std::exception& e) {
            LogWarning("Error while scanning wallet dir item: %s [%s].", e.what(), fs::PathToEscapedText(it->path()));
            it.disable_recursion_pending();
        }
    }
    if (ec) {
        LogWarning("Error scanning directory entries under %s: %s", fs::PathToEscapedText(wallet_dir), ec.message());
    }
    return paths;
}

void ApplyDatabaseArgs(const ArgsManager& args, DatabaseOptions& options)
{
    options.use_unsafe_sync = args.GetOptionBoolOr("-unsafesqlitesync", options.use_unsafe_sync);
}

void LogDBInfo()
{
    LogInfo("Using SQLite Version %s", SQLiteDatabaseVersion());
}

std::unique_ptr<WalletDatabase> MakeDatabase(const fs::path& path, const DatabaseOptions& options, DatabaseStatus& status, bilingual_str& error)
{
    bool exists;
    try {
        exists = fs::symlink_status(path).type() != fs::file_type::not_found;
    } catch (const fs::filesystem_error& e) {
        error = UntranslatedText(tinyformat::FormatToString("Failed to access database path '%s': %s", fs::PathToUtf8String(path), e.code().message()));
        status = DatabaseStatus::FAILED_BAD_PATH;
        return nullptr;
    }

    const auto refused{[&](const std::string& reason) {
        error = UntranslatedText(tinyformat::FormatToString(options.require_create ? "Failed to create database path '%s'. %s." : "Failed to load database path '%s'. %s.",
                                                            fs::PathToUtf8String(path), reason));
        status = DatabaseStatus::FAILED_VERIFY;
        return nullptr;
    }};
    if (std::optional<WayFault> fault{FaultOnTheWay(path)}) {
        refused(fault->text);
        // A link to a disk that is not there: skipped at the start like a wallet that is missing.
        if (fault->nowhere && !options.require_create) status = DatabaseStatus::FAILED_NOT_FOUND;
        return nullptr;
    }
    if (exists) {
        // Every caller, the start-up's loads included: another user who may change the folder
        // could take the file away or put a wallet of their own in its place.
        if (std::optional<std::string> refusal{WalletPlaceRefusal(path)}) return refused(*refusal);
    } else if (options.require_create) {
        // Made here, owner-only, before SQLite would make it with the umask's mode.
        if (const util::Result<bool> made{MakeWalletFolder(path)}; !made) return refused(util::ErrorString(made).original);
    }

    std::optional<DatabaseFormat> format;
    if (exists) {
        if (std::optional<bilingual_str> refusal{WalletPathRefusal(path, options.require_create)}) {
            error = std::move(*refusal);
            status = DatabaseStatus::FAILED_VERIFY;
            return nullptr;
        }
        if (IsBDBFile(BDBDataFile(path))) {
            format = DatabaseFormat::BERKELEY_RO;
        }
        if (IsSQLiteFile(SQLiteDataFile(path))) {
            if (format) {
                error = UntranslatedText(tinyformat::FormatToString("Failed to load database path '%s'. Data is in ambiguous format.", fs::PathToUtf8String(path)));
                status = DatabaseStatus::FAILED_BAD_FORMAT;
                return nullptr;
            }
            format = DatabaseFormat::SQLITE;
        }
    } else if (options.require_existing) {
        error = UntranslatedText(tinyformat::FormatToString("Failed to load database path '%s'. Path does not exist.", fs::PathToUtf8String(path)));
        status = DatabaseStatus::FAILED_NOT_FOUND;
        return nullptr;
    }

    if (!format && options.require_existing) {
        error = UntranslatedText(tinyformat::FormatToString("Failed to load database path '%s'. Data is not in recognized format.", fs::PathToUtf8String(path)));
        status = DatabaseStatus::FAILED_BAD_FORMAT;
        return nullptr;
    }

    if (format && options.require_create) {
        error = UntranslatedText(tinyformat::FormatToString("Failed to create database path '%s'. Database already exists.", fs::PathToUtf8String(path)));
        status = DatabaseStatus::FAILED_ALREADY_EXISTS;
        return nullptr;
    }
    if (!format && options.require_create) {
        if (const std::optional<fs::path> journal{EarlierJournal(path)}) {
            error = EarlierJournalRefusal(path, *journal);
            status = DatabaseStatus::FAILED_ALREADY_EXISTS;
            return nullptr;
        }
        // A file of no wallet's format keeps its name: the new file is never moved over it.
        std::error_code code;
        if (exists && BDBDataFile(path) != path && fs::symlink_status(SQLiteDataFile(path), code).type() != fs::file_type::not_found) {
            // Another program's restore may have moved a wallet into place since the format was read.
            error = IsSQLiteFile(SQLiteDataFile(path)) ?
                        UntranslatedText(tinyformat::FormatToString("Failed to create database path '%s'. Database already exists.", fs::PathToUtf8String(path))) :
                        UntranslatedText(tinyformat::FormatToString("Failed to create database path '%s'. '%s' already exists.", fs::PathToUtf8String(path),
                                                                    fs::PathToUtf8String(SQLiteDataFile(path))));
            status = DatabaseStatus::FAILED_ALREADY_EXISTS;
            return nullptr;
        }
    }

    if (format == DatabaseFormat::BERKELEY_RO && options.require_format != DatabaseFormat::BERKELEY_RO) {
        error = UntranslatedText(tinyformat::FormatToString("Failed to open database path '%s'. The wallet appears to be a Legacy wallet, please use the wallet migration tool (migratewallet RPC or the GUI option).", fs::PathToUtf8String(path)));
        status = DatabaseStatus::FAILED_LEGACY_DISABLED;
        return nullptr;
    }

    if (format && options.require_format && format != options.require_format) {
        error = UntranslatedText(tinyformat::FormatToString("Failed to load database path '%s'. Data is not in required format.", fs::PathToUtf8String(path)));
        status = DatabaseStatus::FAILED_BAD_FORMAT;
        return nullptr;
    }

    if (!format) format = options.require_format.value_or(DatabaseFormat::SQLITE);

    if (format == DatabaseFormat::SQLITE) {
        return MakeSQLiteDatabase(path, options, status, error);
    }
    if (format == DatabaseFormat::BERKELEY_RO) {
        return MakeBerkeleyRODatabase(path, options, status, error);
    }
    error = UntranslatedText(FormatInternalBugMessage("Could not determine wallet format", std::source_location::current()));
    status = DatabaseStatus::FAILED_BAD_FORMAT;
    return nullptr;
}

} // namespace wallet
