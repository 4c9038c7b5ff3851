// The storage under every wallet: the abstract database, batch and cursor of byte-string records,
// the options and outcome codes shared by the back ends, and the opener that recognises a wallet
// path's file format. A database may have many batches; the back end decides what they may share
// across threads (the SQLite store serialises writers). The free functions touch only the file
// system and may run on any thread.
#ifndef ZELTAR_WALLET_DB_H
#define ZELTAR_WALLET_DB_H

#include <streams.h>
#include <support/allocators/secure.h>
#include <util/fs.h>
#include <util/sqlite_open_files.h>
#include <util/translation.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <span>
#include <string>
#include <utility>
#include <vector>

class ArgsManager;

namespace wallet {

/** Every key that begins with the bytes, for equal-range searches in a transparently ordered map. */
struct BytePrefix {
    std::span<const std::byte> prefix;
};
bool operator<(BytePrefix a, std::span<const std::byte> b);
bool operator<(std::span<const std::byte> a, BytePrefix b);

class RecordSnapshot;

/** A walk over records; no order is promised. */
class DatabaseCursor
{
public:
    explicit DatabaseCursor() = default;
    virtual ~DatabaseCursor() = default;
    DatabaseCursor(const DatabaseCursor&) = delete;
    DatabaseCursor& operator=(const DatabaseCursor&) = delete;

    enum class Status : int32_t {
        FAIL = 0,
        MORE = 1,
        DONE = 2,
    };

    /** On MORE the next record's key and value bytes are in the two (empty) streams. */
    virtual Status Next(DataStream&, DataStream&) { return Status::FAIL; }
};

/** A working handle on a database: reads, writes and transactions. Owned by one user. */
class DatabaseBatch
{
public:
    // The raw operations behind the typed ones; a key is the unread part of its stream.
    virtual bool ReadKey(DataStream&& key, DataStream& value) = 0;
    virtual bool WriteKey(DataStream&& key, DataStream&& value, bool overwrite = true) = 0;
    virtual bool EraseKey(DataStream&& key) = 0;
    virtual bool HasKey(DataStream&& key) = 0;

    explicit DatabaseBatch() = default;
    virtual ~DatabaseBatch() = default;
    DatabaseBatch(const DatabaseBatch&) = delete;
    DatabaseBatch& operator=(const DatabaseBatch&) = delete;

    /** Ends the batch; a transaction it began and did not end is aborted. */
    virtual void Close() = 0;

    template <typename K, typename T>
    bool Read(const K& key, T& value)
    {
        DataStream ssKey{};
        ssKey.reserve(1000);
        ssKey << key;

        DataStream ssValue{};
        if (!ReadKey(std::move(ssKey), ssValue)) return false;
        try {
            ssValue >> value;
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    template <typename K, typename T>
    bool Write(const K& key, const T& value, bool overwrite = true)
    {
        DataStream ssKey{};
        ssKey.reserve(1000);
        ssKey << key;

        DataStream ssValue{};
        ssValue.reserve(10000);
        ssValue << value;

        return WriteKey(std::move(ssKey), std::move(ssValue), overwrite);
    }

    template <typename K>
    bool Erase(const K& key)
    {
        DataStream ssKey{};
        ssKey.reserve(1000);
        ssKey << key;

        return EraseKey(std::move(ssKey));
    }

    template <typename K>
    bool Exists(const K& key)
    {
        DataStream ssKey{};
        ssKey.reserve(1000);
        ssKey << key;

        return HasKey(std::move(ssKey));
    }

    /** Removes every record whose key begins with the prefix; true when the removal ran. */
    virtual bool ErasePrefix(std::span<const std::byte> prefix) = 0;

    /** Null when the database is not open; throws std::runtime_error when the cursor cannot be set up. */
    virtual std::unique_ptr<DatabaseCursor> GetNewCursor() = 0;
    /** The records whose key begins with the prefix (an empty prefix selects all). */
    virtual std::unique_ptr<DatabaseCursor> GetNewPrefixCursor(std::span<const std::byte> prefix) = 0;
    /**
     * Every record at once, in key order, or null when a read fails or the records are more than a
     * snapshot holds (the caller then reads record by record). Through the full cursor unless the
     * back end has a cheaper way.
     */
    virtual std::unique_ptr<RecordSnapshot> ReadAllRecords();
    virtual bool TxnBegin() = 0;
    virtual bool TxnCommit() = 0;
    virtual bool TxnAbort() = 0;
    virtual bool HasActiveTxn() = 0;
};

/** One open database, owned by the wallet that uses it. */
class WalletDatabase
{
public:
    WalletDatabase() = default;
    virtual ~WalletDatabase() = default;
    WalletDatabase(const WalletDatabase&) = delete;
    WalletDatabase& operator=(const WalletDatabase&) = delete;

    /** Opens the database unless it is open; throws std::runtime_error on failure. */
    virtual void Open() = 0;
    /** Rewrites and compacts the whole file. */
    virtual bool Rewrite() = 0;
    /** Writes a complete copy of the database to the file dest. */
    virtual bool Backup(const std::string& dest) const = 0;
    /**
     * Gives the file's free pages back when they are more than a quarter of it, outside any
     * transaction; whether it did. A failure is logged and leaves the file whole.
     */
    virtual bool ReclaimFreePages() { return false; }
    /**
     * The next commit, of the transaction the caller holds open, may wait to be made durable with a
     * later one: the connection keeps it open, later transactions join it, and any other write, a
     * backup or the close commits it first. Until then a kill loses it whole.
     */
    virtual void LetNextCommitWait() {}
    /** Makes a commit that waits durable; false when that failed (what waited is then lost). */
    virtual bool CommitWaiting() { return true; }
    /**
     * Starts on a thread of its own an integrity check the open left to the load, once the load
     * reads nothing more from the file. Every write waits for its verdict and is refused after a
     * failure.
     */
    virtual void StartIntegrityCheck() {}
    /** The verdict of a check the open left to the load, run here unless it was started; true without one. */
    virtual bool AwaitIntegrityCheck(bilingual_str&) { return true; }
    /** Throws std::runtime_error when closing fails. */
    virtual void Close() = 0;
    /** The data file's path as UTF-8 text, for messages. */
    virtual std::string Filename() = 0;
    /** Every file that makes up the database. */
    virtual std::vector<fs::path> Files() = 0;
    /** "sqlite" or "bdb_ro". */
    virtual std::string Format() = 0;
    virtual std::unique_ptr<DatabaseBatch> MakeBatch() = 0;
    /**
     * Moves the data file to dest in the same directory, never over an existing file, and reopens it
     * there; throws on failure. Only a back end that writes supports it.
     */
    virtual void MoveDataFile(const fs::path& dest) { throw std::runtime_error{"Moving the database is not supported: " + fs::PathToUtf8String(dest)}; }
    /**
     * The data file's lock between programs, handed to the next open of the file (in this process)
     * once this database has closed: taken before a wallet moved into place is loaded again.
     */
    virtual HandedOverLock HandOverFileLock() { return {}; }
};

enum class DatabaseFormat : int32_t {
    SQLITE = 0,
    BERKELEY_RO = 1,
};

struct DatabaseOptions {
    bool require_existing = false;
    bool require_create = false;
    std::optional<DatabaseFormat> require_format;
    uint64_t create_flags = 0;
    SecureString create_passphrase;
    /** When set, a new database is built under this file name in the wallet's directory. */
    std::string building_file_name;

    bool verify = true;
    /** With verify, the open checks the header only and the integrity check is run by the load. */
    bool integrity_check_with_load = false;
    bool use_unsafe_sync = false;
};

enum class DatabaseStatus : int32_t {
    SUCCESS = 0,
    FAILED_BAD_PATH = 1,
    FAILED_BAD_FORMAT = 2,
    FAILED_LEGACY_DISABLED = 3,
    FAILED_ALREADY_LOADED = 4,
    FAILED_ALREADY_EXISTS = 5,
    FAILED_NOT_FOUND = 6,
    FAILED_CREATE = 7,
    FAILED_LOAD = 8,
    FAILED_VERIFY = 9,
    FAILED_ENCRYPT = 10,
    FAILED_INVALID_BACKUP_FILE = 11,
    FAILED_EMPTY_NAME = 12,
};

/** The wallets under the directory as (path relative to it, "sqlite" or "bdb"), in walk order. */
std::vector<std::pair<fs::path, std::string>> ListDatabases(const fs::path& wallet_dir);

/** use_unsafe_sync from "-unsafesqlitesync", defaulting to the field's current value. */
void ApplyDatabaseArgs(const ArgsManager& args, DatabaseOptions& options);

/** Recognises the path's format and opens it with the right back end, or sets status and error. */
std::unique_ptr<WalletDatabase> MakeDatabase(const fs::path& path, const DatabaseOptions& options, DatabaseStatus& status, bilingual_str& error);

fs::path BDBDataFile(const fs::path& path);
fs::path SQLiteDataFile(const fs::path& path);
/**
 * The rollback journal or write-ahead log of a data file that is gone, left at path's data file
 * name: SQLite would roll it into any new file of that name. Nothing when the data file is there.
 */
std::optional<fs::path> EarlierJournal(const fs::path& path);
/** The refusal to put a new data file at path beside such a journal. */
bilingual_str EarlierJournalRefusal(const fs::path& path, const fs::path& journal);
/**
 * Why the entry at a data file's name can hold no wallet: "'<file>' is not a regular file" (a
 * FIFO, device, socket or directory there, or a link to one) or "'<file>' is a dangling link".
 * Nothing when nothing is there or it leads to a regular file: a final link is followed, as users
 * move a wallet's file to another disk and leave a link in its place.
 */
std::optional<std::string> DataFileRefusal(const fs::path& file);
/** Whether the wallet at path (a directory, or a link to one) has a link at its data file's name that leads nowhere. */
bool HasDanglingDataFile(const fs::path& path);

/** A fault of a link on the way from the wallet directory to a wallet's data file. */
struct WayFault {
    /** The link leads nowhere or round in a loop (a disk not mounted): the wallet is as good as missing. */
    bool nowhere;
    /**
     * "The link '<link>' leads nowhere", "The link '<link>' leads round in a loop", or, where the
     * file the way ends at has a name that is not UTF-8, "'<data file>' names a path that is not
     * UTF-8: "<escaped>"", as an option naming such a path directly is told.
     */
    std::string text;
};
/** The first such fault on the way to the wallet at path: each folder from the root down, and its data file. */
std::optional<WayFault> FaultOnTheWay(const fs::path& path);
/**
 * The opener's refusal of a wallet path (a directory, or a link to one) whose data file name holds
 * something DataFileRefusal refuses: "Failed to load (create) database path '<path>'. <reason>."
 */
std::optional<bilingual_str> WalletPathRefusal(const fs::path& path, bool creating);
/** A legacy B-tree file (a final link followed): at least 4,096 bytes with the magic at offset 12 in either byte order. */
bool IsBDBFile(const fs::path& path);
/** A SQLite file (a final link followed) of at least 512 bytes whose application id is this chain's message start. */
bool IsSQLiteFile(const fs::path& path);

/** Logs the storage library's version. */
void LogDBInfo();

} // namespace wallet

#endif // ZELTAR_WALLET_DB_H
