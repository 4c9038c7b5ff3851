// The writable wallet store: one SQLite file with a single table "main" of byte-string records,
// the chain's message start as application id and an exclusive lock while open. One connection
// (serialized threading mode, full mutex) is shared by all batches and cursors of a database;
// writers are serialised by the database's write lock, which a transaction holds to its end.
// Reads never take it. A batch or cursor has no lock of its own and must not outlive its database.
#ifndef ZELTAR_WALLET_SQLITE_H
#define ZELTAR_WALLET_SQLITE_H

#include <util/sqlite_open_files.h>
#include <wallet/db.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

struct sqlite3;
struct sqlite3_stmt;

namespace wallet {

class SQLiteDatabase;
struct SQLiteTestAccess;

/** The one header field this store accepts in "user_version". */
inline constexpr int WALLET_SCHEMA_VERSION{0};

/** Runs the transaction statements of a batch; tests replace it to make one of them fail. */
class SQliteExecHandler
{
public:
    virtual ~SQliteExecHandler() = default;
    /** The SQLite result code of running the whole text on the database's connection. */
    virtual int Exec(SQLiteDatabase& database, const std::string& statement);
};

class SQLiteCursor : public DatabaseCursor
{
public:
    sqlite3_stmt* m_cursor_stmt{nullptr};
    // Bound to the statement without copying, so they live as long as the cursor.
    std::vector<std::byte> m_prefix_range_start;
    std::vector<std::byte> m_prefix_range_end;

    explicit SQLiteCursor() = default;
    explicit SQLiteCursor(std::vector<std::byte> start_range, std::vector<std::byte> end_range)
        : m_prefix_range_start{std::move(start_range)}, m_prefix_range_end{std::move(end_range)}
    {
    }
    ~SQLiteCursor() override;

    /** After DONE every further call answers DONE again, without restarting the walk. */
    Status Next(DataStream& key, DataStream& value) override;

private:
    bool m_done{false};
};

class SQLiteBatch : public DatabaseBatch
{
private:
    SQLiteDatabase& m_database;
    std::unique_ptr<SQliteExecHandler> m_exec_handler;

    sqlite3_stmt* m_read_stmt{nullptr};
    sqlite3_stmt* m_insert_stmt{nullptr};
    sqlite3_stmt* m_overwrite_stmt{nullptr};
    sqlite3_stmt* m_delete_stmt{nullptr};
    sqlite3_stmt* m_delete_prefix_stmt{nullptr};

    /** This batch began a transaction it has neither committed nor aborted; it then holds the write lock. */
    bool m_txn{false};
    /** The transaction holds what a commit that waits left open; its own writes are a savepoint until released. */
    bool m_holds_waiting{false};
    bool m_savepoint{false};

    static constexpr const char* READ_STATEMENT{"SELECT value FROM main WHERE key = ?"};
    static constexpr const char* INSERT_STATEMENT{"INSERT INTO main VALUES(?, ?)"};
    static constexpr const char* OVERWRITE_STATEMENT{"INSERT or REPLACE into main values(?, ?)"};
    static constexpr const char* DELETE_STATEMENT{"DELETE FROM main WHERE key = ?"};
    static constexpr const char* DELETE_PREFIX_STATEMENT{"DELETE FROM main WHERE instr(key, ?) = 1"};
    /** The statement in slot, prepared on first use; null (logged) when it cannot be. */
    sqlite3_stmt* Prepared(sqlite3_stmt*& stmt, const char* text);
    bool ExecStatement(sqlite3_stmt* stmt, std::span<const std::byte> blob);

public:
    explicit SQLiteBatch(SQLiteDatabase& database);
    /** Closes the batch; a failure is logged, never thrown. */
    ~SQLiteBatch() override;

    void SetExecHandler(std::unique_ptr<SQliteExecHandler>&& handler) { m_exec_handler = std::move(handler); }

    bool ReadKey(DataStream&& key, DataStream& value) override;
    bool WriteKey(DataStream&& key, DataStream&& value, bool overwrite = true) override;
    bool EraseKey(DataStream&& key) override;
    bool HasKey(DataStream&& key) override;

    /** Aborts an open transaction; when that fails the connection is reset, which may throw. */
    void Close() override;

    bool ErasePrefix(std::span<const std::byte> prefix) override;
    std::unique_ptr<DatabaseCursor> GetNewCursor() override;
    std::unique_ptr<DatabaseCursor> GetNewPrefixCursor(std::span<const std::byte> prefix) override;
    std::unique_ptr<RecordSnapshot> ReadAllRecords() override;
    bool TxnBegin() override;
    bool TxnCommit() override;
    bool TxnAbort() override;
    bool HasActiveTxn() override { return m_txn; }
};

class SQLiteDatabase : public WalletDatabase
{
private:
    const bool m_mock{false};
    const fs::path m_dir_path;
    std::string m_file_path;

    /** Handed every batch made afterwards, when set; see SQLiteTestAccess. */
    std::function<std::unique_ptr<SQliteExecHandler>()> m_exec_handler_factory;

    /**
     * A descriptor of the data file of our own, holding an flock on it from before SQLite opens
     * the file until it has closed it. Unlike SQLite's record locks, no close of another
     * descriptor of the file in this process drops it, so the guard between processes holds
     * whatever code here (a library, a file dialog) opens and closes the file.
     */
    int m_lock_fd{-1};
    /** The data file's identity while it is locked and entered in the table of files SQLite holds open. */
    std::optional<FileIdentity> m_open_file_id;
    /** The name the locked file is admitted to the wallet VFS under (links resolved), while it is locked. */
    std::string m_real_path;

    /**
     * Opens the data file's folder once and judges it on that descriptor, opens the file beneath it
     * (refused when it belongs to another user), refuses journals that are not regular files, then
     * takes the flock and the table entry and admits the file to the wallet VFS; throws with the
     * open's texts.
     */
    void LockDataFile();
    /** Gives both up again; only once SQLite has closed the file. */
    void UnlockDataFile() noexcept;

    /** The most page cache the integrity check takes for its own time. */
    static constexpr uint64_t INTEGRITY_CHECK_CACHE_BYTES{32 << 20};
    /** SQLite's integrity check through the connection; appends what it reports to error. */
    static bool CheckIntegrity(sqlite3* db, bilingual_str& error);
    /** A check left to the load has no verdict yet. */
    std::atomic<bool> m_integrity_pending{false};
    /** Held while the verdict is taken; the check's thread is joined under it. */
    std::mutex m_integrity_mutex;
    std::thread m_integrity_thread;
    /** The verdict, written by the check's thread before it is joined or here under the mutex. */
    std::atomic<bool> m_integrity_ok{true};
    bilingual_str m_integrity_error;

    /** Runs Close and releases the library's count; logs, never throws. */
    void Cleanup() noexcept;

    /** A committed transaction is still open on the connection, waiting to go with a later commit. */
    mutable bool m_commit_waiting{false};
    /** The next commit may wait; taken by that commit (or the abort). */
    bool m_next_commit_may_wait{false};
    /** What waited could not be made durable and is gone: nothing more is written. */
    mutable std::atomic<bool> m_waiting_lost{false};
    /** Makes what waits durable; the write lock is held, or no batch is left. */
    bool CommitWaitingLocked() const;

    friend class SQLiteBatch;
    friend class SQliteExecHandler;
    friend struct SQLiteTestAccess;

public:
    SQLiteDatabase() = delete;

    /** Opens (creating when missing) the file; throws std::runtime_error on any failure. */
    SQLiteDatabase(const fs::path& dir_path, const fs::path& file_path, const DatabaseOptions& options, bool mock = false);
    ~SQLiteDatabase() override;

    /** Write lock of this database, shared by its batches (and taken by a backup). */
    mutable std::counting_semaphore<1> m_write_semaphore{1};

    sqlite3* m_db{nullptr};
    const bool m_use_unsafe_sync;

    void Open() override;
    void Close() override;
    bool Rewrite() override;
    bool Backup(const std::string& dest) const override;
    bool ReclaimFreePages() override;
    void LetNextCommitWait() override { m_next_commit_may_wait = true; }
    bool CommitWaiting() override;

    std::string Filename() override { return m_file_path; }
    std::vector<fs::path> Files() override;
    std::string Format() override { return "sqlite"; }

    std::unique_ptr<DatabaseBatch> MakeBatch() override;
    void MoveDataFile(const fs::path& dest) override;
    HandedOverLock HandOverFileLock() override { return m_lock_fd == -1 ? HandedOverLock{} : HandedOverLock{m_lock_fd}; }

    /** Checks the header fields and SQLite's integrity check; never throws. */
    bool Verify(bilingual_str& error);
    /** The header fields alone. */
    bool VerifyHeader(bilingual_str& error);
    /** The open checked the header only: the integrity check is the load's, before any write. */
    void LeaveIntegrityCheckToLoad() { m_integrity_ok = true; m_integrity_pending = true; }
    void StartIntegrityCheck() override;
    bool AwaitIntegrityCheck(bilingual_str& error) override;
    /** False once a check left to the load has failed; waits for one under way or runs it. */
    bool WritesAllowed();

    /** A transaction is open on the connection. */
    bool HasActiveTxn();
};

std::unique_ptr<SQLiteDatabase> MakeSQLiteDatabase(const fs::path& path, const DatabaseOptions& options, DatabaseStatus& status, bilingual_str& error);

/** The linked SQLite library's version text. */
std::string SQLiteDatabaseVersion();

} // namespace wallet

#endif // ZELTAR_WALLET_SQLITE_H
