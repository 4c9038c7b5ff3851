/*
 * Wraps a LevelDB database so that failures surface as dbwrapper_error and values are stored
 * masked with a key kept in the database itself. The CDBWrapper constructor prepares the options,
 * opens a directory or an in-memory environment, and then loads or creates the key. Writes are
 * gathered in a CDBBatch, which masks values as they are added, and reach LevelDB through
 * WriteBatch. Reads and iterators here return the bytes as stored. LevelDBContext owns the
 * database handle and the helper objects LevelDB points to.
 */
#include <dbwrapper.h>

#include <logging.h>
#include <random.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/filter_policy.h>
#include <leveldb/helpers/memenv.h>
#include <leveldb/iterator.h>
#include <leveldb/status.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {
/** The record that holds the database's own key: a zero byte, then "obfuscate_key", as a string. */
const std::string OBFUSCATION_KEY_KEY{"\000obfuscate_key", 14};

constexpr size_t MAX_FILE_SIZE{32 << 20};

// Borrows the bytes without copying, so they must stay in place for as long as LevelDB uses the
// slice.
leveldb::Slice ToSlice(std::span<const std::byte> bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const std::byte> ToSpan(const leveldb::Slice& slice)
{
    return {reinterpret_cast<const std::byte*>(slice.data()), slice.size()};
}

/** The text every LevelDB failure is reported and thrown with. */
[[noreturn]] void ThrowFatal(const std::string& reason)
{
    const std::string message{"Fatal LevelDB error: " + reason};
    // Logged before the throw, so the reason is on record even when a caller swallows the
    // exception.
    LogError("%s", message);
    LogInfo("You can use -debug=leveldb to get more complete diagnostic messages");
    throw dbwrapper_error{message};
}

// A missing key is also a status that is not ok, so ReadImpl has to sort that case out before
// calling this.
void HandleError(const leveldb::Status& status)
{
    if (status.ok()) return;
    ThrowFatal(status.ToString());
}

/** LevelDB's own files: the manifest, the tables (".ldb", and ".sst" of older versions) and the logs ("LOG" is the info log). */
bool IsDatabaseFile(const fs::path& name)
{
    const fs::path extension{name.extension()};
    // CURRENT, LOCK and LOG match none of these, so a directory with just such files counts as
    // holding no data.
    return fs::PathToUtf8String(name).starts_with("MANIFEST-") || extension == ".ldb" || extension == ".sst" || extension == ".log";
}

/**
 * With create_if_missing, LevelDB opens a directory without CURRENT as a new database and then
 * deletes the table and log files it does not know: a lost CURRENT would silently empty the store.
 */
void RefuseDatabaseWithoutCurrent(const fs::path& path)
{
    std::error_code error;
    // An error while looking for CURRENT also ends the check and leaves the verdict to LevelDB's
    // own open.
    if (fs::exists(path / "CURRENT", error) || error) return;
    bool holds_data{false};
    for (fs::directory_iterator it{path, error}; !error && it != fs::directory_iterator{}; it.increment(error)) {
        if (IsDatabaseFile(it->path().filename())) holds_data = true;
    }
    // A directory that cannot be listed is left to LevelDB, which reports it in its own words.
    if (error || !holds_data) return;
    const std::string message{tinyformat::FormatToString(
        "The database in %s holds database files but no CURRENT file; it is not opened, so that nothing in it is deleted. "
        "Restore the CURRENT file, or move the directory aside to start this database empty",
        fs::QuotedPath(path))};
    LogError("%s", message);
    throw dbwrapper_error{message};
}

/** Leaves LevelDB's own descriptor budget as it is, saying so in the leveldb category. */
void SetMaxOpenFiles(leveldb::Options& options)
{
    LogDebug(KXLog::LEVELDB, "LevelDB using max_open_files=%d (default=%d)\n", options.max_open_files, leveldb::Options{}.max_open_files);
}
} // namespace

void CZeltarLevelDBLogger::Logv(const char* format, va_list ap)
{
    if (!WillLog(KXLog::LEVELDB, KXLog::Level::Debug)) return;
    // A va_list is consumed by formatting, so the second pass needs its own copy.
    va_list second_pass;
    va_copy(second_pass, ap);
    std::array<char, 500> small_buffer;
    std::unique_ptr<char[]> large_buffer;
    char* base{small_buffer.data()};
    size_t buffer_size{small_buffer.size()};
    int needed{std::vsnprintf(base, buffer_size, format, ap)};
    // vsnprintf returns the length the whole text needs without its terminator, so a result of 500
    // already means the text was cut at 499. The second attempt has 30000 bytes, and anything
    // longer stays truncated.
    if (needed >= static_cast<int>(buffer_size)) {
        buffer_size = 30000;
        large_buffer = std::make_unique<char[]>(buffer_size);
        base = large_buffer.get();
        needed = std::vsnprintf(base, buffer_size, format, second_pass);
    }
    va_end(second_pass);
    // The last byte is the terminator: a text that fills the buffer gets no line feed.
    char* const limit{base + buffer_size - 1};
    // A negative result, a formatting failure, counts as empty text. A result beyond the buffer
    // stops at the last byte: 40000 becomes 29999 here.
    char* p{base + std::clamp<ptrdiff_t>(needed, 0, limit - base)};
    if ((p == base || p[-1] != '\n') && p < limit) *p++ = '\n';
    Assert(p <= limit);
    *p = '\0';
    std::string_view text{base, static_cast<size_t>(p - base)};
    // The log line below brings its own line feed, so the one in the text is removed to avoid a
    // blank line.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    LogDebug(KXLog::LEVELDB, "%s\n", text);
}

leveldb::Options GetLevelDBOptions(size_t cache_size)
{
    leveldb::Options options;
    options.block_cache = leveldb::NewLRUCache(cache_size / 2);
    // LevelDB can hold two write buffers at once, one filling while the other is flushed. For a
    // cache_size of 8 MiB that makes 4 MiB of block cache and twice 2 MiB of buffers, the whole
    // budget.
    options.write_buffer_size = cache_size / 4;
    options.filter_policy = leveldb::NewBloomFilterPolicy(10);
    options.compression = leveldb::kNoCompression;
    // LevelDB does not take ownership of the cache, the filter policy or this logger. Whoever
    // receives the options must delete them after the database has closed, as LevelDBContext does.
    options.info_log = new CZeltarLevelDBLogger();
    options.paranoid_checks = true;
    // Raises the table size to at least 32 MiB, which means fewer files and descriptors for the
    // same data.
    options.max_file_size = std::max(options.max_file_size, MAX_FILE_SIZE);
    SetMaxOpenFiles(options);
    options.create_if_missing = true;
    return options;
}

size_t ParseMemoryUsageProperty(std::optional<std::string_view> property)
{
    const std::optional<size_t> parsed{property ? ParseIntegral<size_t>(*property) : std::nullopt};
    // Both a missing property and text that does not parse end here, so a result of 0 can mean
    // unknown as well as none.
    if (!parsed) {
        LogDebug(KXLog::LEVELDB, "Failed to get approximate-memory-usage property\n");
        return 0;
    }
    return *parsed;
}

bool DestroyDB(const std::string& path_str)
{
    // The default options mean the ordinary file system, so this cannot reach an in-memory
    // database. Failures are reduced to false, including the one for a database that is still
    // open.
    return leveldb::DestroyDB(path_str, {}).ok();
}

/** Everything LevelDB needs of one database; also released when the constructor throws. */
struct LevelDBContext {
    /** Only for an in-memory database: the environment holding its files. */
    std::unique_ptr<leveldb::Env> penv;
    /** Owns the block cache, filter policy and info log it points to. */
    leveldb::Options options;
    leveldb::ReadOptions readoptions;
    leveldb::ReadOptions iteroptions;
    leveldb::WriteOptions writeoptions;
    leveldb::WriteOptions syncoptions;
    std::unique_ptr<leveldb::DB> pdb;
    /** The database's directory, as LevelDB names it. */
    std::string path;

    LevelDBContext() = default;
    // A copy would delete the objects behind the options twice.
    LevelDBContext(const LevelDBContext&) = delete;
    LevelDBContext& operator=(const LevelDBContext&) = delete;

    /** The database closes first: it still uses the cache, the policy, the log and the environment. */
    ~LevelDBContext()
    {
        pdb.reset();
        delete options.filter_policy;
        delete options.info_log;
        delete options.block_cache;
        penv.reset();
        options.env = nullptr;
    }
};

struct CDBBatch::WriteBatchImpl {
    leveldb::WriteBatch batch;
};

// The batch refers to its parent for the masking key, so it must not outlive the wrapper.
CDBBatch::CDBBatch(const CDBWrapper& parent) : m_parent{parent}, m_impl_batch{std::make_unique<WriteBatchImpl>()}
{
    Clear();
}

CDBBatch::~CDBBatch() = default;

void CDBBatch::Clear()
{
    m_impl_batch->batch.Clear();
}

void CDBBatch::WriteImpl(std::span<const std::byte> key, DataStream& value)
{
    const std::span<std::byte> value_bytes{MakeWritableByteSpan(value)};
    // Masks the caller's stream in place, so value no longer holds the plain bytes afterwards. Put
    // then copies key and value into the batch. The key is stored unmasked, which keeps LevelDB's
    // ordering and seeks meaningful.
    m_parent.m_obfuscation.Apply(value_bytes);
    m_impl_batch->batch.Put(ToSlice(key), ToSlice(value_bytes));
}

void CDBBatch::EraseImpl(std::span<const std::byte> key)
{
    m_impl_batch->batch.Delete(ToSlice(key));
}

size_t CDBBatch::ApproximateSize() const
{
    return m_impl_batch->batch.ApproximateSize();
}

struct CDBIterator::IteratorImpl {
    const std::unique_ptr<leveldb::Iterator> iter;

    explicit IteratorImpl(leveldb::Iterator* leveldb_iter) : iter{leveldb_iter} {}
};

CDBIterator::CDBIterator(const CDBWrapper& parent, std::unique_ptr<IteratorImpl> iter) : m_parent{parent}, m_impl_iter{std::move(iter)} {}

CDBIterator::~CDBIterator() = default;

bool CDBIterator::Valid() const
{
    return m_impl_iter->iter->Valid();
}

void CDBIterator::CheckStopped() const
{
    // An iterator becomes invalid both at the end of the data and after a read error, and the
    // status alone tells them apart. Without this check a corrupt block would look like the end,
    // and a scan would silently miss the remaining records.
    if (!m_impl_iter->iter->Valid()) HandleError(m_impl_iter->iter->status());
}

void CDBIterator::SeekToFirst()
{
    m_impl_iter->iter->SeekToFirst();
    CheckStopped();
}

void CDBIterator::SeekImpl(std::span<const std::byte> key)
{
    m_impl_iter->iter->Seek(ToSlice(key));
    CheckStopped();
}

void CDBIterator::Next()
{
    m_impl_iter->iter->Next();
    CheckStopped();
}

std::span<const std::byte> CDBIterator::GetKeyImpl() const
{
    // The span points into the iterator's current entry and becomes invalid once the iterator
    // moves.
    return ToSpan(m_impl_iter->iter->key());
}

std::span<const std::byte> CDBIterator::GetValueImpl() const
{
    return ToSpan(m_impl_iter->iter->value());
}

const Obfuscation& CDBIterator::GetObfuscation() const
{
    return m_parent.GetObfuscation();
}

CDBWrapper::CDBWrapper(const DBParams& params)
    : m_db_context{std::make_unique<LevelDBContext>()}, m_name{fs::PathToUtf8String(params.path.stem())}
{
    LevelDBContext& context{DBContext()};
    context.readoptions.verify_checksums = true;
    context.iteroptions.verify_checksums = true;
    // A scan over many records would otherwise push the blocks that single reads rely on out of
    // the cache.
    context.iteroptions.fill_cache = false;
    context.syncoptions.sync = true;
    context.options = GetLevelDBOptions(params.cache_size);
    const std::string path_text{fs::PathToUtf8String(params.path)};
    context.path = path_text;

    if (params.in_memory) {
        context.penv.reset(leveldb::NewMemEnv(leveldb::Env::Default()));
        context.options.env = context.penv.get();
    } else {
        if (params.wipe_existing) {
            LogInfo("Wiping LevelDB in %s", path_text);
            // Wiping comes before the check for a missing CURRENT file, so it also clears a
            // directory which that check would refuse.
            HandleError(leveldb::DestroyDB(path_text, context.options));
        }
        CreateDirectoriesIfMissing(params.path);
        LogInfo("Opening LevelDB in %s", path_text);
        RefuseDatabaseWithoutCurrent(params.path);
    }
    leveldb::DB* db{nullptr};
    const leveldb::Status status{leveldb::DB::Open(context.options, path_text, &db)};
    // The context takes the handle before the status is checked, so it is released even when
    // HandleError throws.
    context.pdb.reset(db);
    HandleError(status);
    LogInfo("Opened LevelDB successfully");

    if (params.options.compact_on_open) {
        LogInfo("Starting database compaction of %s", path_text);
        // Null bounds stand for the whole key range, so the constructor does not return until the
        // entire database has been compacted.
        context.pdb->CompactRange(nullptr, nullptr);
        LogInfo("Finished database compaction of %s", path_text);
    }

    // A key record that is present but does not decode throws: guessing would unmask every value wrongly.
    if (std::optional<Obfuscation> stored{ReadIfPresent<std::string, Obfuscation>(OBFUSCATION_KEY_KEY)}) {
        m_obfuscation = *stored;
    } else if (params.obfuscate && IsEmpty()) {
        std::array<std::byte, Obfuscation::KEY_SIZE> key_bytes;
        FastRandomContext{}.FillBytes(key_bytes);
        const Obfuscation new_key{key_bytes};
        // Written while no key is in use, so the record itself is stored in the clear.
        Assert(!m_obfuscation);
        Write(OBFUSCATION_KEY_KEY, new_key);
        m_obfuscation = new_key;
        LogInfo("Wrote new obfuscation key for %s: %s", path_text, m_obfuscation.HexKey());
    }
    LogInfo("Using obfuscation key for %s: %s", path_text, m_obfuscation.HexKey());
}

CDBWrapper::~CDBWrapper() = default;

LevelDBContext& CDBWrapper::DBContext() const
{
    return *Assert(m_db_context);
}

void CDBWrapper::Sync()
{
    // An empty batch changes no record, but writing it with sync flushes LevelDB's write-ahead
    // log, and with it the earlier unsynced writes in that log.
    CDBBatch batch{*this};
    WriteBatch(batch, /*sync=*/true);
}

void CDBWrapper::WriteBatch(CDBBatch& batch, bool sync)
{
    const bool log_memory{WillLog(KXLog::LEVELDB, KXLog::Level::Debug)};
    double mem_before{0};
    // Memory use is queried just when it will be logged, sparing ordinary writes the property
    // lookup.
    if (log_memory) mem_before = DynamicMemoryUsage() / 1024.0 / 1024;
    LevelDBContext& context{DBContext()};
    // LevelDB applies the batch as a whole or not at all. The batch keeps its operations
    // afterwards, so it must be cleared before it is filled with new ones.
    HandleError(context.pdb->Write(sync ? context.syncoptions : context.writeoptions, &batch.m_impl_batch->batch));
    // A failed write has already thrown, so this counts successful synced writes.
    if (sync) ++m_sync_write_count;
    if (log_memory) {
        const double mem_after{DynamicMemoryUsage() / 1024.0 / 1024};
        LogDebug(KXLog::LEVELDB, "WriteBatch memory usage: db=%s, before=%.1fMiB, after=%.1fMiB\n", m_name, mem_before, mem_after);
    }
}

size_t CDBWrapper::DynamicMemoryUsage() const
{
    std::string memory;
    const bool found{DBContext().pdb->GetProperty("leveldb.approximate-memory-usage", &memory)};
    return ParseMemoryUsageProperty(found ? std::optional<std::string_view>{memory} : std::nullopt);
}

std::optional<std::string> CDBWrapper::ReadImpl(std::span<const std::byte> key) const
{
    std::string value;
    const leveldb::Status status{DBContext().pdb->Get(DBContext().readoptions, ToSlice(key), &value)};
    // Absence is an ordinary result and gives no value, whereas other failures throw. The value
    // found is returned as stored, without unmasking.
    if (status.IsNotFound()) return std::nullopt;
    if (!status.ok()) {
        LogError("LevelDB read failure: %s", status.ToString());
        HandleError(status);
    }
    return value;
}

bool CDBWrapper::ExistsImpl(std::span<const std::byte> key) const
{
    // This fetches and copies the whole value, so for large records it costs as much as reading
    // them.
    return ReadImpl(key).has_value();
}

size_t CDBWrapper::EstimateSizeImpl(std::span<const std::byte> key1, std::span<const std::byte> key2) const
{
    const leveldb::Range range{ToSlice(key1), ToSlice(key2)};
    uint64_t size{0};
    // The result estimates space in table files from key1 up to but not including key2. Recent
    // writes still held in memory may be left out.
    DBContext().pdb->GetApproximateSizes(&range, 1, &size);
    return size;
}

uint64_t CDBWrapper::LogFileBytes() const
{
    const LevelDBContext& context{DBContext()};
    leveldb::Env* env{context.options.env ? context.options.env : leveldb::Env::Default()};
    std::vector<std::string> children;
    // The total is a best effort: a directory that cannot be listed gives 0, and a log that
    // disappears before its size is read is skipped.
    if (!env->GetChildren(context.path, &children).ok()) return 0;
    uint64_t total{0};
    for (const std::string& child : children) {
        // Write-ahead logs are "<number>.log"; the info log is "LOG".
        if (!child.ends_with(".log")) continue;
        uint64_t size{0};
        if (env->GetFileSize(context.path + "/" + child, &size).ok()) total += size;
    }
    return total;
}

bool CDBWrapper::IsEmpty()
{
    std::unique_ptr<CDBIterator> it{NewIterator()};
    it->SeekToFirst();
    // The key record counts as content, so the constructor has to ask this before it writes one.
    return !it->Valid();
}

CDBIterator* CDBWrapper::NewIterator()
{
    // The caller owns the iterator and must delete it before the wrapper goes away. It shows the
    // database as it was at this call, without later writes.
    return new CDBIterator{*this, std::make_unique<CDBIterator::IteratorImpl>(DBContext().pdb->NewIterator(DBContext().iteroptions))};
}

void CDBWrapper::HandleUndecodable(const std::string& reason)
{
    // Undecodable records get the same log lines and exception type as LevelDB's own errors, and
    // control does not return to the caller.
    ThrowFatal(reason);
}
