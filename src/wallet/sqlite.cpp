// The SQLite store: library start-up and shut-down counted over the live databases, the open
// sequence with its header checks and exclusive lock, the batch's prepared statements and
// transactions, cursors, backup and the statement trace. Every failure is a warning or a thrown
// std::runtime_error with a fixed text; nothing is retried.

#include <wallet/sqlite.h>

#include <wallet/record_snapshot.h>
#include <wallet/sqlite_vfs.h>
#include <wallet/walletutil.h>

#include <chainparams.h>
#include <logging.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/sqlite_open_files.h>
#include <util/syserror.h>
#include <util/thread.h>
#include <util/translation.h>

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace wallet {

static constexpr int32_t WALLET_SCHEMA_VERSION_VALUE{WALLET_SCHEMA_VERSION};

static std::mutex g_sqlite_mutex;
static int g_sqlite_count{0};

/** The chain's message start as SQLite stores its application id: read big-endian. */
static uint32_t ExpectedApplicationId()
{
    const MessageStartChars& start{GetChainParams().messageStart};
    return (uint32_t{start[0]} << 24) | (uint32_t{start[1]} << 16) | (uint32_t{start[2]} << 8) | uint32_t{start[3]};
}

/** The file SQLite opens for file_path: it follows a final link (and keeps its journals beside what it leads to). */
static std::string ResolvedDataFilePath(const std::string& file_path)
{
    char* const resolved{::realpath(file_path.c_str(), nullptr)};
    const std::string real_path{resolved ? resolved : file_path};
    std::free(resolved);
    return real_path;
}

/** Where the rollback journal of the data file goes. */
static fs::path DirectoryOf(const std::string& file_path)
{
    const fs::path dir{fs::PathFromUtf8String(ResolvedDataFilePath(file_path)).parent_path()};
    return dir.empty() ? fs::path{"."} : dir;
}

static std::span<const std::byte> SpanFromBlob(sqlite3_stmt* stmt, int col)
{
    // The pointer first: asking for the size first could make SQLite convert the value twice.
    const auto* data{static_cast<const std::byte*>(sqlite3_column_blob(stmt, col))};
    const size_t size{static_cast<size_t>(sqlite3_column_bytes(stmt, col))};
    return {data, size};
}

static void ErrorLogCallback(void* arg, int code, const char* msg)
{
    Assert(arg == nullptr);
    // Notices and warnings report things that went right, such as a journal rolled back after a crash.
    const int primary{code & 0xff};
    if (primary == SQLITE_NOTICE || primary == SQLITE_WARNING) {
        LogInfo("SQLite notice. Code: %d. Message: %s", code, msg);
    } else {
        LogWarning("SQLite Error. Code: %d. Message: %s", code, msg);
    }
}

static int TraceSqlCallback(unsigned code, void* context, void* param1, void*)
{
    if (code != SQLITE_TRACE_STMT) return 0;
    auto* db{static_cast<SQLiteDatabase*>(context)};
    auto* stmt{static_cast<sqlite3_stmt*>(param1)};
    // Only statements that change nothing are expanded: the values of writes never reach the log.
    char* expanded{sqlite3_stmt_readonly(stmt) ? sqlite3_expanded_sql(stmt) : nullptr};
    const char* text{expanded ? expanded : sqlite3_sql(stmt)};
    if (WillLog(KXLog::WALLETDB, KXLog::Level::Trace)) {
        LogFormattedAt(KXLog::WALLETDB, KXLog::Level::Trace, false, "[%s] SQLite Statement: %s\n", db->Filename(), text ? text : "");
    }
    if (expanded) sqlite3_free(expanded);
    return 0;
}

/** Binds the bytes without copying; an empty span becomes the empty blob, never NULL. */
static bool BindBlobToStatement(sqlite3_stmt* stmt, int index, std::span<const std::byte> blob, const std::string& description)
{
    const void* data{blob.data() ? static_cast<const void*>(blob.data()) : static_cast<const void*>("")};
    const int res{sqlite3_bind_blob(stmt, index, data, static_cast<int>(blob.size()), SQLITE_STATIC)};
    if (res != SQLITE_OK) {
        LogWarning("Unable to bind %s to statement: %s", description, sqlite3_errstr(res));
        sqlite3_clear_bindings(stmt);
        sqlite3_reset(stmt);
        return false;
    }
    return true;
}

static std::optional<int> ReadPragmaInteger(sqlite3* db, const std::string& key, const std::string& description, bilingual_str& error)
{
    std::string stmt_text{tinyformat::FormatToString("PRAGMA %s", key)};
    sqlite3_stmt* pragma_read_stmt{nullptr};
    int ret{sqlite3_prepare_v2(db, stmt_text.c_str(), -1, &pragma_read_stmt, nullptr)};
    if (ret != SQLITE_OK) {
        sqlite3_finalize(pragma_read_stmt);
        error = UntranslatedText(tinyformat::FormatToString("SQLiteDatabase: Failed to prepare the statement to fetch %s: %s", description, sqlite3_errstr(ret)));
        return std::nullopt;
    }
    ret = sqlite3_step(pragma_read_stmt);
    if (ret != SQLITE_ROW) {
        sqlite3_finalize(pragma_read_stmt);
        error = UntranslatedText(tinyformat::FormatToString("SQLiteDatabase: Failed to fetch %s: %s", description, sqlite3_errstr(ret)));
        return std::nullopt;
    }
    const int result{sqlite3_column_int(pragma_read_stmt, 0)};
    sqlite3_finalize(pragma_read_stmt);
    return result;
}

static void SetPragma(sqlite3* db, const std::string& key, const std::string& value, const std::string& err_msg)
{
    const std::string stmt_text{tinyformat::FormatToString("PRAGMA %s = %s", key, value)};
    const int ret{sqlite3_exec(db, stmt_text.c_str(), nullptr, nullptr, nullptr)};
    if (ret != SQLITE_OK) {
        throw std::runtime_error(tinyformat::FormatToString("SQLiteDatabase: %s: %s\n", err_msg, sqlite3_errstr(ret)));
    }
}

std::string SQLiteDatabaseVersion()
{
    return std::string{sqlite3_libversion()};
}

int SQliteExecHandler::Exec(SQLiteDatabase& database, const std::string& statement)
{
    return sqlite3_exec(database.m_db, statement.data(), nullptr, nullptr, nullptr);
}

SQLiteDatabase::SQLiteDatabase(const fs::path& dir_path, const fs::path& file_path, const DatabaseOptions& options, bool mock)
    : WalletDatabase(), m_mock{mock}, m_dir_path{dir_path}, m_file_path{fs::PathToUtf8String(file_path)}, m_use_unsafe_sync{options.use_unsafe_sync}
{
    {
        std::lock_guard lock{g_sqlite_mutex};
        if (++g_sqlite_count == 1) {
            int ret{sqlite3_config(SQLITE_CONFIG_LOG, ErrorLogCallback, nullptr)};
            if (ret != SQLITE_OK) {
                --g_sqlite_count;
                throw std::runtime_error(tinyformat::FormatToString("SQLiteDatabase: Failed to setup error log: %s\n", sqlite3_errstr(ret)));
            }
            // One connection serves several threads (batches and cursors on any of them).
            ret = sqlite3_config(SQLITE_CONFIG_SERIALIZED);
            if (ret != SQLITE_OK) {
                --g_sqlite_count;
                throw std::runtime_error(tinyformat::FormatToString("SQLiteDatabase: Failed to configure serialized threading mode: %s\n", sqlite3_errstr(ret)));
            }
        }
        const int ret{sqlite3_initialize()};
        if (ret != SQLITE_OK) {
            --g_sqlite_count;
            throw std::runtime_error(tinyformat::FormatToString("SQLiteDatabase: Failed to initialize SQLite: %s\n", sqlite3_errstr(ret)));
        }
        if (g_sqlite_count == 1 && !RegisterWalletVfs()) {
            --g_sqlite_count;
            throw std::runtime_error("SQLiteDatabase: Failed to register the wallet file system\n");
        }
    }

    try {
        Open();
    } catch (const std::runtime_error&) {
        Cleanup();
        throw;
    }
}

static constexpr const char* LOCKED_BY_ANOTHER{"SQLiteDatabase: Unable to obtain an exclusive lock on the database, is it being used by another instance of Zeltar Core?\n"};

/** What SQLite's own open, probe or removal of a wallet file refused, when it refused one on this thread. */
static void ThrowIfFileRefused(const std::string& data_file)
{
    const std::optional<WalletFileRefusal> refused{TakeWalletFileRefusal()};
    if (!refused) return;
    switch (refused->kind) {
    case WalletFileRefusalKind::NOT_REGULAR:
        throw std::runtime_error(tinyformat::FormatToString("SQLiteDatabase: '%s' is not a regular file", refused->name));
    case WalletFileRefusalKind::ANOTHER_USER:
        throw std::runtime_error(tinyformat::FormatToString("SQLiteDatabase: The file '%s' belongs to another user", refused->name));
    case WalletFileRefusalKind::ANOTHER_FILE:
        // The name came out of the journal: shown escaped, never as given.
        LogWarning("The journal of %s names the file %s; it is left as it is", data_file, fs::PathToEscapedText(fs::PathFromUtf8String(refused->name)));
        throw std::runtime_error(tinyformat::FormatToString("SQLiteDatabase: '%s' holds a journal that names another file", data_file));
    }
}

/**
 * A new empty file at leaf beneath folder_fd, locked before it has the name: made unnamed in the
 * folder, locked, then linked in. Made by name and then locked, it stood unlocked for a moment,
 * and another program's clean-up of an abandoned file there could remove it. -1 with errno EEXIST
 * when a file took the name meanwhile, ENOENT when the file system cannot make one so (the caller
 * then makes it by name), another errno on failure.
 */
static int MakeLockedFile(int folder_fd, const std::string& leaf)
{
    const int fd{::openat(folder_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644)};
    if (fd == -1) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) errno = ENOENT;
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        errno = ENOENT;
        return -1;
    }
    // Marked before it has a name: another program never sees it, empty, as a file merely locked.
    MarkLoadedWallet(fd);
    if (::linkat(AT_FDCWD, tinyformat::FormatToString("/proc/self/fd/%d", fd).c_str(), folder_fd, leaf.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        const int err{errno};
        ::close(fd);
        // No /proc to link through: made by name instead.
        errno = err == EEXIST ? EEXIST : ENOENT;
        return -1;
    }
    return fd;
}

static std::runtime_error CannotOpen()
{
    return std::runtime_error(tinyformat::FormatToString("SQLiteDatabase: Failed to open database: %s\n", sqlite3_errstr(SQLITE_CANTOPEN)));
}

/**
 * SQLite opens the journals beside the data file by name, whatever is there: a FIFO would hold
 * the open (and the node's stop) for ever, a device would receive the journal, a link would send
 * it elsewhere. Beneath folder_fd when it is given.
 */
static void RefuseIrregularJournals(const std::string& file_path, int folder_fd = AT_FDCWD)
{
    const std::string leaf{folder_fd == AT_FDCWD ? file_path : fs::PathToUtf8String(fs::PathFromUtf8String(file_path).filename())};
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        struct stat st{};
        if (::fstatat(folder_fd, (leaf + suffix).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
            throw std::runtime_error(tinyformat::FormatToString("SQLiteDatabase: '%s' is not a regular file", file_path + suffix));
        }
    }
}


void SQLiteDatabase::LockDataFile()
{
    if (m_lock_fd != -1) return;
    const fs::path file{fs::PathFromUtf8String(m_file_path)};
    // Opening our descriptor of a file a database of this process has open, and closing it
    // again on the refusal, would drop that database's record locks.
    if (IsOpenSQLiteDataFile(file)) throw std::runtime_error(LOCKED_BY_ANOTHER);
    // The folder SQLite's files lie in is opened once, here, a step at a time, and judged on
    // that descriptor; every file of the wallet is then opened beneath it, so a swap of a name on
    // the way after this changes nothing.
    const JudgedWalletFolder judged{OpenJudgedWalletFolder(file)};
    if (judged.refusal) throw std::runtime_error("SQLiteDatabase: " + *judged.refusal);
    if (judged.loop) throw std::runtime_error("SQLiteDatabase: " + *judged.loop);
    if (judged.leads_nowhere) throw std::runtime_error(tinyformat::FormatToString("SQLiteDatabase: '%s' is not a regular file", m_file_path));
    if (judged.fd == -1) throw CannotOpen();
    const int folder_fd{judged.fd};
    const struct FolderCloser {
        int fd;
        ~FolderCloser() { ::close(fd); }
    } folder_closer{folder_fd};
    const std::string real_path{judged.file.native()};
    const fs::path folder_path{judged.file.parent_path()};
    const std::string leaf{judged.file.filename().native()};
    if (std::optional<std::string> refusal{WalletFolderDescriptorRefusal(folder_fd, folder_path)}) throw std::runtime_error("SQLiteDatabase: " + *refusal);

    // Non-blocking, so that a FIFO at the name never holds the open; made exclusively when missing.
    int fd{-1};
    bool made_locked{false};
    for (int attempt{0}; fd == -1 && attempt < 2; ++attempt) {
        fd = ::openat(folder_fd, leaf.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
        if (fd == -1 && errno == ENOENT) {
            fd = MakeLockedFile(folder_fd, leaf);
            made_locked = fd != -1;
            if (fd == -1 && errno == ENOENT) fd = ::openat(folder_fd, leaf.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
        }
        if (fd == -1 && errno != EEXIST) break;
    }
    if (fd == -1) {
        // The final link was followed above: one there now came after.
        if (errno == ELOOP) throw std::runtime_error(tinyformat::FormatToString("SQLiteDatabase: '%s' is not a regular file", m_file_path));
        throw CannotOpen();
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const bool regular{st.st_mode == 0 || S_ISREG(st.st_mode)};
        CloseKeepingSQLiteLocks(fd);
        if (regular) throw CannotOpen();
        throw std::runtime_error(tinyformat::FormatToString("SQLiteDatabase: '%s' is not a regular file", m_file_path));
    }
    // Another user who may put a file into the folder (its group, an ACL) may have put this one.
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        CloseKeepingSQLiteLocks(fd);
        throw std::runtime_error(tinyformat::FormatToString("SQLiteDatabase: The file '%s' belongs to another user", m_file_path));
    }
    // Where flock is a record lock underneath (NFS), an exclusive one needs a descriptor open for
    // writing: the file, now known to be a regular one, is opened again so, where it may be. A file
    // made here is open for writing already, and its lock must not be let go.
    if (const int writable{made_locked ? -1 : ::open(tinyformat::FormatToString("/proc/self/fd/%d", fd).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)}; writable != -1) {
        CloseKeepingSQLiteLocks(fd);
        fd = writable;
    }
    try {
        RefuseIrregularJournals(real_path, folder_fd);
        if (real_path != m_file_path) RefuseIrregularJournals(m_file_path);
    } catch (const std::runtime_error&) {
        CloseKeepingSQLiteLocks(fd);
        throw;
    }
    const FileIdentity identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    // The lock of the file's maker, kept since it made the file: no other program got in since.
    if (const int handed{TakeHandedOverLock(identity)}; handed != -1) {
        CloseKeepingSQLiteLocks(fd);
        fd = handed;
    }
    if (!RegisterOpenSQLiteFile(identity, fs::path{std::filesystem::path{real_path}})) {
        // Opened by a database of this process meanwhile: kept until that one closes.
        CloseKeepingSQLiteLocks(fd);
        throw std::runtime_error(LOCKED_BY_ANOTHER);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err{errno};
        // Another program's wallet is marked (from the moment it is made), holds SQLite's locks,
        // or is a database; a lock on any other file, an empty one too, is only a lock.
        const bool database_elsewhere{err == EWOULDBLOCK && (HeldAsLoadedWallet(fd) || StartsLikeSQLiteDatabase(fd))};
        UnregisterOpenSQLiteFile(identity);
        CloseKeepingSQLiteLocks(fd);
        if (database_elsewhere) throw std::runtime_error(LOCKED_BY_ANOTHER);
        if (err == EWOULDBLOCK) throw std::runtime_error(tinyformat::FormatToString("SQLiteDatabase: Unable to lock the database file: another program holds a lock on '%s'\n", m_file_path));
        throw std::runtime_error(tinyformat::FormatToString("SQLiteDatabase: Unable to lock the database file: %s\n", FormatSystemError(err)));
    }
    // Its maker may have removed it between our open and the lock (a failed restore's clean-up).
    if (struct stat now{}; ::fstat(fd, &now) != 0 || now.st_nlink == 0 || !AdmitWalletDataFile(real_path, folder_fd, identity)) {
        UnregisterOpenSQLiteFile(identity);
        CloseKeepingSQLiteLocks(fd);
        throw CannotOpen();
    }
    // So that another program tells this loaded wallet from a file someone merely locks.
    MarkLoadedWallet(fd);
    m_lock_fd = fd;
    m_open_file_id = identity;
    m_real_path = real_path;
}

void SQLiteDatabase::UnlockDataFile() noexcept
{
    if (m_lock_fd == -1) return;
    ForgetWalletDataFile(m_real_path);
    UnregisterOpenSQLiteFile(*m_open_file_id);
    ::close(m_lock_fd);
    m_lock_fd = -1;
    m_open_file_id.reset();
}

void SQLiteDatabase::Open()
{
    const int flags{SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | (m_mock ? SQLITE_OPEN_MEMORY : 0)};

    if (m_db == nullptr) {
        if (!m_mock) {
            CreateDirectoriesIfMissing(m_dir_path);
            LockDataFile();
        }

        (void)TakeWalletFileRefusal();
        // The file locked, by the name admitted to the VFS, which opens only that file beneath its folder.
        int ret{sqlite3_open_v2(m_mock ? m_file_path.c_str() : m_real_path.c_str(), &m_db, flags, m_mock ? nullptr : WALLET_VFS_NAME)};
        if (ret != SQLITE_OK) {
            // A failed open may still hand out a handle, which must be closed.
            sqlite3_close(m_db);
            m_db = nullptr;
            UnlockDataFile();
            ThrowIfFileRefused(m_file_path);
            throw std::runtime_error(tinyformat::FormatToString("SQLiteDatabase: Failed to open database: %s\n", sqlite3_errstr(ret)));
        }
        ret = sqlite3_extended_result_codes(m_db, 1);
        if (ret != SQLITE_OK) {
            throw std::runtime_error(tinyformat::FormatToString("SQLiteDatabase: Failed to enable extended result codes: %s\n", sqlite3_errstr(ret)));
        }
        if (WillLog(KXLog::WALLETDB, KXLog::Level::Trace)) {
            ret = sqlite3_trace_v2(m_db, SQLITE_TRACE_STMT, TraceSqlCallback, this);
            if (ret != SQLITE_OK) {
                LogWarning("Failed to enable SQL tracing for %s", Filename());
            }
        }
    }

    // SQLite opens a file in a read-only directory read-write, but cannot create the journal beside
    // it: every later write would fail.
    if (sqlite3_db_readonly(m_db, "main") != 0 || (!m_mock && ::access(DirectoryOf(m_file_path).c_str(), W_OK | X_OK) != 0)) {
        throw std::runtime_error("SQLiteDatabase: Database opened in readonly mode but read-write permissions are needed");
    }

    // Held from the first transaction until the connection closes: no other connection or process gets in.
    SetPragma(m_db, "locking_mode", "exclusive", "Unable to change database locking mode to exclusive");
    (void)TakeWalletFileRefusal();
    int ret{sqlite3_exec(m_db, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr)};
    if (ret != SQLITE_OK) {
        // A journal SQLite found in the way (a FIFO, a link, a device, one naming another file) is told for what it is.
        ThrowIfFileRefused(m_file_path);
        // Only a busy or locked file is held by someone else; a damaged one fails here too.
        const int primary{ret & 0xff};
        if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
            throw std::runtime_error("SQLiteDatabase: Unable to obtain an exclusive lock on the database, is it being used by another instance of Zeltar Core?\n");
        }
        throw std::runtime_error(tinyformat::FormatToString("SQLiteDatabase: Unable to begin a transaction on the database: %s", sqlite3_errstr(ret)));
    }
    ret = sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
    if (ret != SQLITE_OK) {
        throw std::runtime_error(tinyformat::FormatToString("SQLiteDatabase: Unable to end exclusive lock transaction: %s\n", sqlite3_errstr(ret)));
    }

    SetPragma(m_db, "fullfsync", "true", "Failed to enable fullfsync");

    if (m_use_unsafe_sync) {
        LogWarning("SQLite is configured to not wait for data to be flushed to disk. Data loss and corruption may occur.");
        SetPragma(m_db, "synchronous", "OFF", "Failed to set synchronous mode to OFF");
    }

    sqlite3_stmt* check_main_stmt{nullptr};
    ret = sqlite3_prepare_v2(m_db, "SELECT name FROM sqlite_master WHERE type='table' AND name='main'", -1, &check_main_stmt, nullptr);
    if (ret != SQLITE_OK) {
        throw std::runtime_error(tinyformat::FormatToString("SQLiteDatabase: Failed to prepare statement to check table existence: %s\n", sqlite3_errstr(ret)));
    }
    ret = sqlite3_step(check_main_stmt);
    if (sqlite3_finalize(check_main_stmt) != SQLITE_OK) {
        throw std::runtime_error(tinyformat::FormatToString("SQLiteDatabase: Failed to finalize statement checking table existence: %s\n", sqlite3_errstr(ret)));
    }
    bool table_exists;
    if (ret == SQLITE_DONE) {
        table_exists = false;
    } else if (ret == SQLITE_ROW) {
        table_exists = true;
    } else {
        throw std::runtime_error(tinyformat::FormatToString("SQLiteDatabase: Failed to execute statement to check table existence: %s\n", sqlite3_errstr(ret)));
    }

    if (!table_exists) {
        ret = sqlite3_exec(m_db, "CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)", nullptr, nullptr, nullptr);
        if (ret != SQLITE_OK) {
            throw std::runtime_error(tinyformat::FormatToString("SQLiteDatabase: Failed to create new database: %s\n", sqlite3_errstr(ret)));
        }
        // Written as SQLite takes it, a signed decimal; the header bytes are the message start itself.
        const int32_t app_id{static_cast<int32_t>(ExpectedApplicationId())};
        SetPragma(m_db, "application_id", tinyformat::FormatToString("%d", app_id), "Failed to set the application id");
        SetPragma(m_db, "user_version", tinyformat::FormatToString("%d", WALLET_SCHEMA_VERSION_VALUE), "Failed to set the wallet schema version");
    }
}

bool SQLiteDatabase::Verify(bilingual_str& error)
{
    return VerifyHeader(error) && CheckIntegrity(m_db, error);
}

bool SQLiteDatabase::VerifyHeader(bilingual_str& error)
{
    Assert(m_db);
    // The integrity check appends to the error: it starts from none, whatever the caller held.
    error = bilingual_str{};

    const std::optional<int> read_app_id{ReadPragmaInteger(m_db, "application_id", "the application id", error)};
    if (!read_app_id) return false;
    const uint32_t app_id{static_cast<uint32_t>(*read_app_id)};
    const uint32_t expected{ExpectedApplicationId()};
    if (app_id != expected) {
        error = tinyformat::FormatBilingual("SQLiteDatabase: Unexpected application id. Expected %u, got %u", expected, app_id);
        return false;
    }

    const std::optional<int> read_user_version{ReadPragmaInteger(m_db, "user_version", "sqlite wallet schema version", error)};
    if (!read_user_version) return false;
    const int32_t user_version{*read_user_version};
    if (user_version != WALLET_SCHEMA_VERSION) {
        error = tinyformat::FormatBilingual("SQLiteDatabase: Unknown sqlite wallet schema version %d. Only version %d is supported", user_version, WALLET_SCHEMA_VERSION_VALUE);
        return false;
    }
    return true;
}

bool SQLiteDatabase::CheckIntegrity(sqlite3* db, bilingual_str& error)
{
    // The check seeks the key index once for every row: in the connection's few pages of cache
    // most seeks read their pages from the file again. For the check the cache may hold the file,
    // up to INTEGRITY_CHECK_CACHE_BYTES, so each page is read about once; it is given back after.
    bilingual_str unused;
    const std::optional<int> cache_size{ReadPragmaInteger(db, "cache_size", "the cache size", unused)};
    const std::optional<int> pages{cache_size ? ReadPragmaInteger(db, "page_count", "the page count", unused) : std::nullopt};
    const std::optional<int> page_size{pages ? ReadPragmaInteger(db, "page_size", "the page size", unused) : std::nullopt};
    const bool widened{page_size && *pages > 0 && *page_size > 0 &&
                       sqlite3_exec(db, tinyformat::FormatToString("PRAGMA cache_size = -%d",
                                        std::min<uint64_t>(uint64_t(*pages) * uint64_t(*page_size), INTEGRITY_CHECK_CACHE_BYTES) / 1024).c_str(),
                                    nullptr, nullptr, nullptr) == SQLITE_OK};
    const struct Narrow {
        sqlite3* db;
        std::optional<int> cache_size;
        bool widened;
        ~Narrow()
        {
            if (!widened) return;
            sqlite3_exec(db, tinyformat::FormatToString("PRAGMA cache_size = %d", *cache_size).c_str(), nullptr, nullptr, nullptr);
            sqlite3_db_release_memory(db);
        }
    } narrow{db, cache_size, widened};
    sqlite3_stmt* stmt{nullptr};
    int ret{sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr)};
    if (ret != SQLITE_OK) {
        sqlite3_finalize(stmt);
        error = tinyformat::FormatBilingual("SQLiteDatabase: Failed to prepare statement to verify database: %s", sqlite3_errstr(ret));
        return false;
    }
    while (true) {
        ret = sqlite3_step(stmt);
        if (ret == SQLITE_DONE) break;
        if (ret != SQLITE_ROW) {
            error = tinyformat::FormatBilingual("SQLiteDatabase: Failed to execute statement to verify database: %s", sqlite3_errstr(ret));
            break;
        }
        const char* msg{reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))};
        if (!msg) {
            error = tinyformat::FormatBilingual("SQLiteDatabase: Failed to read database verification error: %s", sqlite3_errstr(ret));
            break;
        }
        const std::string str_msg{msg};
        if (str_msg == "ok") continue;
        if (error.original.empty()) {
            error = util::TranslateLiteral({"Failed to verify database", &g_translation_hook});
            error.original += "\n";
            error.translated += "\n";
        }
        error.original += str_msg + "\n";
        error.translated += str_msg + "\n";
    }
    sqlite3_finalize(stmt);
    return error.original.empty();
}

void SQLiteDatabase::StartIntegrityCheck()
{
    std::lock_guard lock{m_integrity_mutex};
    if (!m_integrity_pending.load() || m_integrity_thread.joinable() || !m_db) return;
    m_integrity_ok = false;
    try {
        m_integrity_thread = std::thread{[this] {
            util::TraceThread("walletcheck", [this] {
                try {
                    m_integrity_ok = CheckIntegrity(m_db, m_integrity_error);
                } catch (const std::exception& e) {
                    m_integrity_error = UntranslatedText(e.what());
                }
            });
        }};
    } catch (const std::system_error&) {
        // A node that can start no thread loads all the same: the check then runs when first awaited.
        m_integrity_ok = true;
    }
}

bool SQLiteDatabase::AwaitIntegrityCheck(bilingual_str& error)
{
    std::lock_guard lock{m_integrity_mutex};
    if (m_integrity_pending.load()) {
        if (m_integrity_thread.joinable()) {
            m_integrity_thread.join();
        } else if (m_db) {
            m_integrity_ok = CheckIntegrity(m_db, m_integrity_error);
        }
        m_integrity_pending = false;
    }
    error = m_integrity_error;
    return m_integrity_ok;
}

bool SQLiteDatabase::WritesAllowed()
{
    if (m_waiting_lost) return false;
    if (!m_integrity_pending.load()) return m_integrity_ok;
    bilingual_str error;
    return AwaitIntegrityCheck(error);
}

bool SQLiteDatabase::Rewrite()
{
    if (!WritesAllowed() || !CommitWaiting()) return false;
    return sqlite3_exec(m_db, "VACUUM", nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool SQLiteDatabase::ReclaimFreePages()
{
    if (!m_db || !WritesAllowed()) return false;
    bilingual_str error;
    const std::optional<int> free_pages{ReadPragmaInteger(m_db, "freelist_count", "the free page count", error)};
    const std::optional<int> pages{free_pages ? ReadPragmaInteger(m_db, "page_count", "the page count", error) : std::nullopt};
    if (!free_pages || !pages) {
        LogWarning("%s", error.original);
        return false;
    }
    if (int64_t{*free_pages} * 4 <= int64_t{*pages}) return false;
    // VACUUM refuses to run inside a transaction; a batch holding one keeps the write lock.
    if (!m_write_semaphore.try_acquire()) {
        LogWarning("The free pages of %s are kept: a transaction is open", Filename());
        return false;
    }
    const struct Release {
        std::counting_semaphore<1>& semaphore;
        ~Release() { semaphore.release(); }
    } release{m_write_semaphore};
    if (!CommitWaitingLocked() || HasActiveTxn()) {
        LogWarning("The free pages of %s are kept: a transaction is open", Filename());
        return false;
    }
    // The rewrite goes through the journal beside the file, which must still be a regular file or missing.
    if (!m_mock) {
        try {
            RefuseIrregularJournals(m_file_path);
            const std::string real_path{ResolvedDataFilePath(m_file_path)};
            if (real_path != m_file_path) RefuseIrregularJournals(real_path);
        } catch (const std::runtime_error& e) {
            LogWarning("The free pages of %s are kept: %s", Filename(), e.what());
            return false;
        }
    }
    // Crash-safe through the journal: a failure leaves the file whole, only larger.
    const auto start{std::chrono::steady_clock::now()};
    const int ret{sqlite3_exec(m_db, "VACUUM", nullptr, nullptr, nullptr)};
    if (ret != SQLITE_OK) {
        LogWarning("The free pages of %s are kept: %s", Filename(), sqlite3_errmsg(m_db));
        return false;
    }
    LogInfo("Reclaimed %d free pages of %d in %s (%d ms)", *free_pages, *pages, Filename(),
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    return true;
}

bool SQLiteDatabase::Backup(const std::string& dest) const
{
    // SQLite opens these names as databases that vanish on close: nothing would be written.
    if (dest.empty() || dest == ":memory:") {
        LogWarning("Unable to back up to %s: not a file name", dest.empty() ? "an empty name" : dest);
        return false;
    }
    sqlite3* db_copy{nullptr};
    int res{sqlite3_open(dest.c_str(), &db_copy)};
    if (res != SQLITE_OK) {
        sqlite3_close(db_copy);
        return false;
    }
    // The copy is written into a file made for it alone: a journal beside it would only be a
    // second file for a kill to leave.
    if (sqlite3_exec(db_copy, "PRAGMA journal_mode = MEMORY", nullptr, nullptr, nullptr) != SQLITE_OK) {
        LogWarning("Unable to begin sqlite backup: %s", sqlite3_errmsg(db_copy));
        sqlite3_close(db_copy);
        return false;
    }
    // The copy holds what was committed, a commit that waits included, and no half of a transaction.
    m_write_semaphore.acquire();
    const struct Release {
        std::counting_semaphore<1>& semaphore;
        ~Release() { semaphore.release(); }
    } release{m_write_semaphore};
    if (!CommitWaitingLocked()) {
        sqlite3_close(db_copy);
        return false;
    }
    sqlite3_backup* backup{sqlite3_backup_init(db_copy, "main", m_db, "main")};
    if (!backup) {
        LogWarning("Unable to begin sqlite backup: %s", sqlite3_errmsg(m_db));
        sqlite3_close(db_copy);
        return false;
    }
    res = sqlite3_backup_step(backup, -1);
    if (res != SQLITE_DONE) {
        LogWarning("Unable to continue sqlite backup: %s", sqlite3_errstr(res));
        sqlite3_backup_finish(backup);
        sqlite3_close(db_copy);
        return false;
    }
    res = sqlite3_backup_finish(backup);
    sqlite3_close(db_copy);
    return res == SQLITE_OK;
}

void SQLiteDatabase::Close()
{
    {
        // The check reads through the connection: it ends before the connection does.
        std::lock_guard lock{m_integrity_mutex};
        if (m_integrity_thread.joinable()) {
            m_integrity_thread.join();
            m_integrity_pending = false;
        }
    }
    // No batch is left: what waits is made durable now, not rolled back by the close.
    if (m_db) (void)CommitWaitingLocked();
    const int res{sqlite3_close(m_db)};
    if (res != SQLITE_OK) {
        throw std::runtime_error(tinyformat::FormatToString("SQLiteDatabase: Failed to close database: %s\n", sqlite3_errstr(res)));
    }
    m_db = nullptr;
    UnlockDataFile();
}

void SQLiteDatabase::Cleanup() noexcept
{
    try {
        Close();
    } catch (const std::exception& e) {
        LogWarning("%s", e.what());
    }
    std::lock_guard lock{g_sqlite_mutex};
    if (--g_sqlite_count == 0) {
        const int ret{sqlite3_shutdown()};
        if (ret != SQLITE_OK) {
            LogWarning("SQLiteDatabase: Failed to shutdown SQLite: %s", sqlite3_errstr(ret));
        }
    }
}

SQLiteDatabase::~SQLiteDatabase()
{
    Cleanup();
}

void SQLiteDatabase::MoveDataFile(const fs::path& dest)
{
    const fs::path source{fs::PathFromUtf8String(m_file_path)};
    HandedOverLock handed;
    if (!m_mock) {
        // The journal is named after the data file: the connection closes so that none is left
        // under the old name, and a crash after the rename finds the file complete. The file's
        // flock goes to the open below, so no other program loads the wallet in between.
        handed = HandedOverLock{m_lock_fd};
        Close();
        // Never over anything at dest, a link or a file that appears meanwhile included.
        if (const util::Result<void> moved{MoveIntoPlace(source, dest, IfExists::Fail)}; !moved) {
            Open();
            std::error_code code;
            const bool taken{fs::exists(fs::symlink_status(dest, code))};
            throw fs::filesystem_error{"cannot move the wallet file: " + util::ErrorString(moved).original, source, dest,
                                       std::make_error_code(taken ? std::errc::file_exists : std::errc::io_error)};
        }
        CommitDirectory(dest.parent_path());
        (void)RemoveRegularFile(fs::PathFromUtf8String(m_file_path + "-journal"));
    }
    m_file_path = fs::PathToUtf8String(dest);
    if (!m_mock) Open();
}

std::vector<fs::path> SQLiteDatabase::Files()
{
    return {m_dir_path / fs::PathFromUtf8String(m_file_path), m_dir_path / fs::PathFromUtf8String(m_file_path + "-journal")};
}

bool SQLiteDatabase::HasActiveTxn()
{
    return m_db && sqlite3_get_autocommit(m_db) == 0;
}

bool SQLiteDatabase::CommitWaitingLocked() const
{
    if (!m_commit_waiting) return true;
    m_commit_waiting = false;
    if (m_db && sqlite3_get_autocommit(m_db) == 0 && sqlite3_exec(m_db, "COMMIT TRANSACTION", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    if (m_db && sqlite3_get_autocommit(m_db) == 0) (void)sqlite3_exec(m_db, "ROLLBACK TRANSACTION", nullptr, nullptr, nullptr);
    // Later writes would stand on records that are gone (a best block ahead of them): none is made.
    m_waiting_lost = true;
    LogError("Writes to %s that waited for a later commit could not be committed; no more writes are made until the wallet is loaded again", m_file_path);
    return false;
}

bool SQLiteDatabase::CommitWaiting()
{
    m_write_semaphore.acquire();
    const bool committed{CommitWaitingLocked()};
    m_write_semaphore.release();
    return committed;
}

std::unique_ptr<DatabaseBatch> SQLiteDatabase::MakeBatch()
{
    auto batch{std::make_unique<SQLiteBatch>(*this)};
    if (m_exec_handler_factory) batch->SetExecHandler(m_exec_handler_factory());
    return batch;
}

SQLiteBatch::SQLiteBatch(SQLiteDatabase& database)
    : m_database{database}, m_exec_handler{std::make_unique<SQliteExecHandler>()}
{
    Assert(m_database.m_db);
}

sqlite3_stmt* SQLiteBatch::Prepared(sqlite3_stmt*& stmt, const char* text)
{
    // On first use: most batches make one or two kinds of call (a block's best-block mark is one
    // write), and parsing all five statements for each was most of what such a batch cost.
    if (stmt == nullptr && m_database.m_db) {
        const int res{sqlite3_prepare_v2(m_database.m_db, text, -1, &stmt, nullptr)};
        if (res != SQLITE_OK) {
            sqlite3_finalize(stmt);
            stmt = nullptr;
            LogWarning("SQLiteDatabase: Failed to setup SQL statements: %s", sqlite3_errstr(res));
        }
    }
    return stmt;
}

SQLiteBatch::~SQLiteBatch()
{
    try {
        Close();
    } catch (const std::exception& e) {
        LogWarning("SQLiteBatch: %s", e.what());
    }
}

void SQLiteBatch::Close()
{
    bool force_conn_refresh{false};

    if (m_txn) {
        if (TxnAbort()) {
            LogWarning("SQLiteBatch: Batch closed unexpectedly without the transaction being explicitly committed or aborted");
        } else {
            // Closing the connection rolls the transaction back.
            LogWarning("SQLiteBatch: Batch closed and failed to abort transaction, resetting db connection..");
            force_conn_refresh = true;
        }
    }

    const std::vector<std::pair<sqlite3_stmt**, const char*>> statements{
        {&m_read_stmt, "read"},
        {&m_insert_stmt, "insert"},
        {&m_overwrite_stmt, "overwrite"},
        {&m_delete_stmt, "delete"},
        {&m_delete_prefix_stmt, "delete prefix"},
    };
    for (const auto& [stmt_prepared, stmt_description] : statements) {
        const int res{sqlite3_finalize(*stmt_prepared)};
        if (res != SQLITE_OK) {
            LogWarning("SQLiteBatch: Batch closed but could not finalize %s statement: %s", stmt_description, sqlite3_errstr(res));
        }
        *stmt_prepared = nullptr;
    }

    if (force_conn_refresh) {
        // The reset rolls back what waited along with this batch's writes.
        if (m_holds_waiting) m_database.m_waiting_lost = true;
        m_database.Close();
        try {
            m_database.Open();
            // The failed abort left the write lock held.
            m_txn = false;
            m_database.m_write_semaphore.release();
        } catch (const std::runtime_error&) {
            m_database.Close();
            throw;
        }
    }
}

bool SQLiteBatch::ReadKey(DataStream&& key, DataStream& value)
{
    if (!m_database.m_db || !Prepared(m_read_stmt, READ_STATEMENT)) return false;

    if (!BindBlobToStatement(m_read_stmt, 1, key, "key")) return false;
    const int res{sqlite3_step(m_read_stmt)};
    if (res != SQLITE_ROW) {
        // A missing key is not an error.
        if (res != SQLITE_DONE) {
            LogWarning("Unable to execute read statement: %s", sqlite3_errstr(res));
        }
        sqlite3_clear_bindings(m_read_stmt);
        sqlite3_reset(m_read_stmt);
        return false;
    }
    value.clear();
    value.write(SpanFromBlob(m_read_stmt, 0));

    sqlite3_clear_bindings(m_read_stmt);
    sqlite3_reset(m_read_stmt);
    return true;
}

bool SQLiteBatch::WriteKey(DataStream&& key, DataStream&& value, bool overwrite)
{
    if (!m_database.m_db || !m_database.WritesAllowed()) return false;
    sqlite3_stmt* stmt{overwrite ? Prepared(m_overwrite_stmt, OVERWRITE_STATEMENT) : Prepared(m_insert_stmt, INSERT_STATEMENT)};
    if (!stmt) return false;

    if (!BindBlobToStatement(stmt, 1, key, "key")) return false;
    if (!BindBlobToStatement(stmt, 2, value, "value")) return false;

    // After an error that made SQLite roll the transaction back, a write would commit on its own.
    if (m_txn && !m_database.HasActiveTxn()) return false;
    if (!m_txn) {
        m_database.m_write_semaphore.acquire();
        // A write of its own is durable at once, and what waited is made durable before it.
        if (!m_database.CommitWaitingLocked()) {
            m_database.m_write_semaphore.release();
            return false;
        }
    }
    const int res{sqlite3_step(stmt)};
    sqlite3_clear_bindings(stmt);
    sqlite3_reset(stmt);
    if (res != SQLITE_DONE) {
        LogWarning("Unable to execute write statement: %s", sqlite3_errstr(res));
    }
    if (!m_txn) m_database.m_write_semaphore.release();

    return res == SQLITE_DONE;
}

bool SQLiteBatch::ExecStatement(sqlite3_stmt* stmt, std::span<const std::byte> blob)
{
    if (!m_database.m_db || !m_database.WritesAllowed()) return false;
    if (!stmt) return false;

    if (!BindBlobToStatement(stmt, 1, blob, "key")) return false;

    // After an error that made SQLite roll the transaction back, a write would commit on its own.
    if (m_txn && !m_database.HasActiveTxn()) return false;
    if (!m_txn) {
        m_database.m_write_semaphore.acquire();
        // A write of its own is durable at once, and what waited is made durable before it.
        if (!m_database.CommitWaitingLocked()) {
            m_database.m_write_semaphore.release();
            return false;
        }
    }
    const int res{sqlite3_step(stmt)};
    sqlite3_clear_bindings(stmt);
    sqlite3_reset(stmt);
    if (res != SQLITE_DONE) {
        LogWarning("Unable to execute exec statement: %s", sqlite3_errstr(res));
    }
    if (!m_txn) m_database.m_write_semaphore.release();

    return res == SQLITE_DONE;
}

bool SQLiteBatch::EraseKey(DataStream&& key)
{
    return ExecStatement(Prepared(m_delete_stmt, DELETE_STATEMENT), key);
}

bool SQLiteBatch::ErasePrefix(std::span<const std::byte> prefix)
{
    return ExecStatement(Prepared(m_delete_prefix_stmt, DELETE_PREFIX_STATEMENT), prefix);
}

bool SQLiteBatch::HasKey(DataStream&& key)
{
    if (!m_database.m_db || !Prepared(m_read_stmt, READ_STATEMENT)) return false;

    if (!BindBlobToStatement(m_read_stmt, 1, key, "key")) return false;
    const int res{sqlite3_step(m_read_stmt)};
    sqlite3_clear_bindings(m_read_stmt);
    sqlite3_reset(m_read_stmt);
    return res == SQLITE_ROW;
}

DatabaseCursor::Status SQLiteCursor::Next(DataStream& key, DataStream& value)
{
    if (m_done) return Status::DONE;
    const int res{sqlite3_step(m_cursor_stmt)};
    if (res == SQLITE_DONE) {
        m_done = true;
        return Status::DONE;
    }
    if (res != SQLITE_ROW) {
        LogWarning("Unable to execute cursor step: %s", sqlite3_errstr(res));
        return Status::FAIL;
    }

    key.clear();
    value.clear();
    key.write(SpanFromBlob(m_cursor_stmt, 0));
    value.write(SpanFromBlob(m_cursor_stmt, 1));
    return Status::MORE;
}

SQLiteCursor::~SQLiteCursor()
{
    if (!m_cursor_stmt) return;
    sqlite3_clear_bindings(m_cursor_stmt);
    sqlite3_reset(m_cursor_stmt);
    const int res{sqlite3_finalize(m_cursor_stmt)};
    if (res != SQLITE_OK) {
        LogWarning("Cursor closed but could not finalize cursor statement: %s", sqlite3_errstr(res));
    }
}

std::unique_ptr<DatabaseCursor> SQLiteBatch::GetNewCursor()
{
    if (!m_database.m_db) return nullptr;
    auto cursor{std::make_unique<SQLiteCursor>()};

    const char* stmt_text{"SELECT key, value FROM main"};
    const int res{sqlite3_prepare_v2(m_database.m_db, stmt_text, -1, &cursor->m_cursor_stmt, nullptr)};
    if (res != SQLITE_OK) {
        throw std::runtime_error(tinyformat::FormatToString("%s: Failed to setup cursor SQL statement: %s\n", "GetNewCursor", sqlite3_errstr(res)));
    }
    return cursor;
}

namespace {
/** A prepared statement finalized when it goes. */
struct Statement {
    sqlite3_stmt* stmt{nullptr};
    Statement(sqlite3* db, const char* text)
    {
        if (sqlite3_prepare_v2(db, text, -1, &stmt, nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt);
            stmt = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
};
} // namespace

std::unique_ptr<RecordSnapshot> SQLiteBatch::ReadAllRecords()
{
    if (!m_database.m_db) return nullptr;
    // A file too large to hold at once is not read twice: it is read record by record from the start.
    bilingual_str error;
    const std::optional<int> pages{ReadPragmaInteger(m_database.m_db, "page_count", "the page count", error)};
    const std::optional<int> page_size{pages ? ReadPragmaInteger(m_database.m_db, "page_size", "the page size", error) : std::nullopt};
    if (!page_size || static_cast<uint64_t>(*pages) * static_cast<uint64_t>(*page_size) > RecordSnapshot::MAX_BYTES) return nullptr;
    // The values in the table's order, one pass over its pages; the keys in their order from the
    // key index alone. A key's cursor instead seeks the table for every record it meets.
    Statement values_stmt{m_database.m_db, "SELECT rowid, value FROM main"};
    Statement keys_stmt{m_database.m_db, "SELECT key, rowid FROM main ORDER BY key"};
    if (!values_stmt.stmt || !keys_stmt.stmt) return nullptr;
    // Memory the snapshot cannot get leaves the load to read record by record, as it always could.
    try {
        auto snapshot{std::make_unique<RecordSnapshot>()};
        using RowValue = std::pair<int64_t, RecordSnapshot::ValueRef>;
        std::vector<RowValue, FallibleAllocator<RowValue>> values;
        // Counted as held, not as stored: millions of tiny records take far more memory than bytes.
        const auto too_large{[&] { return snapshot->MemoryUsage() + values.capacity() * sizeof(RowValue) > RecordSnapshot::MAX_BYTES; }};
        int res;
        while ((res = sqlite3_step(values_stmt.stmt)) == SQLITE_ROW) {
            values.emplace_back(sqlite3_column_int64(values_stmt.stmt, 0), snapshot->AddValue(SpanFromBlob(values_stmt.stmt, 1)));
            if (too_large()) return nullptr;
        }
        if (res != SQLITE_DONE) return nullptr;
        if (!std::ranges::is_sorted(values, {}, &RowValue::first)) {
            std::ranges::sort(values, {}, &RowValue::first);
        }
        size_t keys{0};
        while ((res = sqlite3_step(keys_stmt.stmt)) == SQLITE_ROW) {
            const int64_t rowid{sqlite3_column_int64(keys_stmt.stmt, 1)};
            const auto it{std::ranges::lower_bound(values, rowid, {}, &RowValue::first)};
            if (it == values.end() || it->first != rowid) return nullptr;
            ++keys;
            // Every read of the file binds its key as a blob, which no key stored as text or a number
            // (only another program stores one) equals: the load never sees such a record.
            if (sqlite3_column_type(keys_stmt.stmt, 0) != SQLITE_BLOB) continue;
            snapshot->AddKey(SpanFromBlob(keys_stmt.stmt, 0), it->second);
            if (too_large()) return nullptr;
        }
        if (res != SQLITE_DONE || keys != values.size() || !snapshot->Finish()) return nullptr;
        return snapshot;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::unique_ptr<DatabaseCursor> SQLiteBatch::GetNewPrefixCursor(std::span<const std::byte> prefix)
{
    if (!m_database.m_db) return nullptr;

    // The end is the first key after every key that starts with the prefix: the prefix without
    // its trailing 0xFF bytes, its last byte then raised by one. A carried 0x00 kept at the end
    // would let in the shorter keys before it (prefix fffeff would reach ffff). All 0xFF bytes
    // leave no upper bound.
    std::vector<std::byte> start_range(prefix.begin(), prefix.end());
    std::vector<std::byte> end_range(prefix.begin(), prefix.end());
    while (!end_range.empty() && end_range.back() == std::byte{0xff}) end_range.pop_back();
    if (!end_range.empty()) end_range.back() = std::byte{static_cast<uint8_t>(std::to_integer<uint8_t>(end_range.back()) + 1)};

    auto cursor{std::make_unique<SQLiteCursor>(std::move(start_range), std::move(end_range))};
    const char* stmt_text{cursor->m_prefix_range_end.empty() ? "SELECT key, value FROM main WHERE key >= ?" : "SELECT key, value FROM main WHERE key >= ? AND key < ?"};
    const int res{sqlite3_prepare_v2(m_database.m_db, stmt_text, -1, &cursor->m_cursor_stmt, nullptr)};
    if (res != SQLITE_OK) {
        throw std::runtime_error(tinyformat::FormatToString("SQLiteDatabase: Failed to setup cursor SQL statement: %s\n", sqlite3_errstr(res)));
    }

    if (!BindBlobToStatement(cursor->m_cursor_stmt, 1, cursor->m_prefix_range_start, "prefix_start")) return nullptr;
    if (!cursor->m_prefix_range_end.empty()) {
        if (!BindBlobToStatement(cursor->m_cursor_stmt, 2, cursor->m_prefix_range_end, "prefix_end")) return nullptr;
    }
    return cursor;
}

bool SQLiteBatch::TxnBegin()
{
    if (!m_database.m_db || m_txn || !m_database.WritesAllowed()) return false;
    m_database.m_write_semaphore.acquire();
    Assert(m_exec_handler);
    if (m_database.m_commit_waiting) {
        // SQLite rolls back what waits itself after some errors, a read's included (pages spilled onto
        // a full disk): a savepoint would then begin a transaction of its own, committed without it.
        if (!m_database.HasActiveTxn()) {
            (void)m_database.CommitWaitingLocked();
            m_database.m_write_semaphore.release();
            return false;
        }
        // Joined: committed, it takes what waited along; aborted, it undoes only its own writes.
        if (m_exec_handler->Exec(m_database, "SAVEPOINT batch") != SQLITE_OK) {
            LogWarning("SQLiteBatch: Failed to begin the transaction");
            m_database.m_write_semaphore.release();
            return false;
        }
        m_database.m_commit_waiting = false;
        m_txn = m_holds_waiting = m_savepoint = true;
        return true;
    }
    Assert(!m_database.HasActiveTxn());
    const int res{m_exec_handler->Exec(m_database, "BEGIN TRANSACTION")};
    if (res != SQLITE_OK) {
        LogWarning("SQLiteBatch: Failed to begin the transaction");
        m_database.m_write_semaphore.release();
    } else {
        m_txn = true;
    }
    return res == SQLITE_OK;
}

bool SQLiteBatch::TxnCommit()
{
    if (!m_database.m_db || !m_txn) return false;
    const bool may_wait{std::exchange(m_database.m_next_commit_may_wait, false)};
    if (!m_database.HasActiveTxn()) {
        LogWarning("SQLiteBatch: Failed to commit the transaction");
        return false;
    }
    Assert(m_exec_handler);
    if (m_savepoint) {
        if (m_exec_handler->Exec(m_database, "RELEASE batch") != SQLITE_OK) {
            LogWarning("SQLiteBatch: Failed to commit the transaction");
            return false;
        }
        m_savepoint = false;
    }
    if (may_wait) {
        m_database.m_commit_waiting = true;
        m_txn = m_holds_waiting = false;
        m_database.m_write_semaphore.release();
        return true;
    }
    const int res{m_exec_handler->Exec(m_database, "COMMIT TRANSACTION")};
    if (res != SQLITE_OK) {
        LogWarning("SQLiteBatch: Failed to commit the transaction");
    } else {
        m_txn = m_holds_waiting = false;
        m_database.m_write_semaphore.release();
    }
    return res == SQLITE_OK;
}

bool SQLiteBatch::TxnAbort()
{
    if (!m_database.m_db || !m_txn) return false;
    m_database.m_next_commit_may_wait = false;
    // A failed write (a full disk, an I/O error) may have made SQLite roll the whole transaction
    // back already: nothing is left to undo but the write lock to give back.
    if (!m_database.HasActiveTxn()) {
        if (m_holds_waiting) m_database.m_waiting_lost = true;
        m_txn = m_holds_waiting = m_savepoint = false;
        m_database.m_write_semaphore.release();
        return true;
    }
    Assert(m_exec_handler);
    if (m_savepoint && m_exec_handler->Exec(m_database, "ROLLBACK TO batch") == SQLITE_OK && m_exec_handler->Exec(m_database, "RELEASE batch") == SQLITE_OK) {
        // What waited before this batch waits on.
        m_database.m_commit_waiting = true;
        m_txn = m_holds_waiting = m_savepoint = false;
        m_database.m_write_semaphore.release();
        return true;
    }
    const int res{m_exec_handler->Exec(m_database, "ROLLBACK TRANSACTION")};
    if (res != SQLITE_OK) {
        LogWarning("SQLiteBatch: Failed to abort the transaction");
    } else {
        if (m_holds_waiting) m_database.m_waiting_lost = true;
        m_txn = m_holds_waiting = m_savepoint = false;
        m_database.m_write_semaphore.release();
    }
    return res == SQLITE_OK;
}

std::unique_ptr<SQLiteDatabase> MakeSQLiteDatabase(const fs::path& path, const DatabaseOptions& options, DatabaseStatus& status, bilingual_str& error)
{
    try {
        const fs::path data_file{options.building_file_name.empty() ? SQLiteDataFile(path) : path / fs::PathFromUtf8String(options.building_file_name)};
        auto db{std::make_unique<SQLiteDatabase>(data_file.parent_path(), data_file, options)};
        if (options.verify && !(options.integrity_check_with_load ? db->VerifyHeader(error) : db->Verify(error))) {
            status = DatabaseStatus::FAILED_VERIFY;
            return nullptr;
        }
        if (options.verify && options.integrity_check_with_load) db->LeaveIntegrityCheckToLoad();
        status = DatabaseStatus::SUCCESS;
        return db;
    } catch (const std::runtime_error& e) {
        status = DatabaseStatus::FAILED_LOAD;
        error = UntranslatedText(e.what());
        return nullptr;
    }
}

} // namespace wallet
