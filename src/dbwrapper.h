// The one way into LevelDB for every database of the node: CDBWrapper with its batch and iterator,
// typed keys and values masked with the database's own obfuscation key, options from one cache
// budget, LevelDB's messages in the debug log, and every LevelDB failure thrown as dbwrapper_error.
// No lock of its own: owners coordinate threads; a batch or an iterator serves one thread at a time.
// LevelDB sizes its descriptor budget from RLIMIT_NOFILE when its environment is first used, so
// start-up raises the limit with FileDescriptorLimit before the first database opens.
#ifndef ZELTAR_DBWRAPPER_H
#define ZELTAR_DBWRAPPER_H

#include <logging.h>
#include <serialize.h>
#include <span.h>
#include <streams.h>
#include <support/cleanse.h>
#include <util/fs.h>
#include <util/obfuscation.h>

#include <leveldb/env.h>
#include <leveldb/options.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

static constexpr size_t DBWRAPPER_KEY_RESERVE{64};
static constexpr size_t DBWRAPPER_VALUE_RESERVE{1024};

class dbwrapper_error : public std::runtime_error
{
public:
    explicit dbwrapper_error(const std::string& msg) : std::runtime_error{msg} {}
};

struct DBOpenOptions {
    /** Compact the whole key range right after opening. */
    bool compact_on_open{false};
};

struct DBParams {
    /** The database directory; for an in-memory database only its name. */
    fs::path path;
    size_t cache_size;
    bool in_memory{false};
    bool wipe_existing{false};
    /** Give a new (or wiped) empty database an obfuscation key. */
    bool obfuscate{false};
    DBOpenOptions options{};
};

/** LevelDB's information log: each message becomes one debug line of category leveldb. */
class CZeltarLevelDBLogger : public leveldb::Logger
{
public:
    void Logv(const char* format, va_list ap) override;
};

/**
 * The options of a database with this cache budget. The caller owns the block cache, filter policy
 * and info log they point to.
 */
leveldb::Options GetLevelDBOptions(size_t cache_size);

/** The value of "leveldb.approximate-memory-usage" (nothing when the property is missing); 0 and a debug line when it is no plain decimal number. */
size_t ParseMemoryUsageProperty(std::optional<std::string_view> property);

/** Removes the database directory at path; true on success. */
bool DestroyDB(const std::string& path_str);

class CDBWrapper;

/** A key's bytes, in a stream reserved for the common key sizes. */
template <typename K>
DataStream SerializeKey(const K& key)
{
    DataStream key_stream;
    key_stream.reserve(DBWRAPPER_KEY_RESERVE);
    key_stream << key;
    return key_stream;
}

/** Puts and deletes collected for one atomic write; keeps its contents until Clear. */
class CDBBatch
{
    friend class CDBWrapper;

public:
    explicit CDBBatch(const CDBWrapper& parent);
    ~CDBBatch();
    CDBBatch(const CDBBatch&) = delete;
    CDBBatch& operator=(const CDBBatch&) = delete;

    void Clear();

    template <typename K, typename V>
    void Write(const K& key, const V& value)
    {
        m_key_stream.reserve(DBWRAPPER_KEY_RESERVE);
        m_value_stream.reserve(DBWRAPPER_VALUE_RESERVE);
        m_key_stream << key;
        m_value_stream << value;
        WriteImpl(m_key_stream, m_value_stream);
        m_key_stream.clear();
        m_value_stream.clear();
    }

    template <typename K>
    void Erase(const K& key)
    {
        m_key_stream.reserve(DBWRAPPER_KEY_RESERVE);
        m_key_stream << key;
        EraseImpl(m_key_stream);
        m_key_stream.clear();
    }

    /** The length in bytes of the batch's serialized form. */
    size_t ApproximateSize() const;

private:
    const CDBWrapper& m_parent;
    struct WriteBatchImpl;
    const std::unique_ptr<WriteBatchImpl> m_impl_batch;
    // Reused by every operation and emptied after it; their memory is wiped on release.
    DataStream m_key_stream;
    DataStream m_value_stream;

    /** Masks the value stream's bytes in place. */
    void WriteImpl(std::span<const std::byte> key, DataStream& value);
    void EraseImpl(std::span<const std::byte> key);
};

/**
 * A position in the database. Whenever it stops being valid it asks LevelDB why, so a scan that
 * meets corruption throws instead of looking complete. Destroy it before its wrapper.
 */
class CDBIterator
{
public:
    struct IteratorImpl;

    CDBIterator(const CDBWrapper& parent, std::unique_ptr<IteratorImpl> iter);
    ~CDBIterator();
    CDBIterator(const CDBIterator&) = delete;
    CDBIterator& operator=(const CDBIterator&) = delete;

    bool Valid() const;
    void SeekToFirst();

    template <typename K>
    void Seek(const K& key)
    {
        SeekImpl(SerializeKey(key));
    }

    void Next();

    /** False when the current key bytes do not decode as K. */
    template <typename K>
    bool GetKey(K& key)
    {
        try {
            SpanReader reader{GetKeyImpl()};
            reader >> key;
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

    /** False when the current value, unmasked, does not decode as V. */
    template <typename V>
    bool GetValue(V& value)
    {
        try {
            const std::span<const std::byte> stored{GetValueImpl()};
            if (stored.size() > SMALL_VALUE_BYTES) {
                DataStream stream{stored};
                GetObfuscation().Apply(MakeWritableByteSpan(stream));
                stream >> value;
                return true;
            }
            // Scans read values by the million (index entries, coins): small ones are unmasked on
            // the stack, not in a heap buffer per value. Wiped as the stream's buffer would be.
            std::array<std::byte, SMALL_VALUE_BYTES> buffer;
            const std::span<std::byte> unmasked{std::span{buffer}.first(stored.size())};
            std::copy(stored.begin(), stored.end(), unmasked.begin());
            GetObfuscation().Apply(unmasked);
            const auto wipe{[&] { WipeMemory(buffer.data(), buffer.size()); }};
            try {
                SpanReader reader{unmasked};
                reader >> value;
            } catch (...) {
                wipe();
                throw;
            }
            wipe();
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

private:
    static constexpr size_t SMALL_VALUE_BYTES{256};

    const CDBWrapper& m_parent;
    const std::unique_ptr<IteratorImpl> m_impl_iter;

    void SeekImpl(std::span<const std::byte> key);
    /** Valid until the iterator moves. */
    std::span<const std::byte> GetKeyImpl() const;
    /** Still masked; valid until the iterator moves. */
    std::span<const std::byte> GetValueImpl() const;
    const Obfuscation& GetObfuscation() const;
    /** Throws when the iterator stopped on an error rather than at the end. */
    void CheckStopped() const;
};

struct LevelDBContext;

class CDBWrapper
{
    friend class CDBBatch;
    friend class CDBIterator;

public:
    explicit CDBWrapper(const DBParams& params);
    ~CDBWrapper();
    CDBWrapper(const CDBWrapper&) = delete;
    CDBWrapper& operator=(const CDBWrapper&) = delete;

    /** False when the key is absent or its value does not decode; value is changed only on true. */
    template <typename K, typename V>
    bool Read(const K& key, V& value) const
    {
        std::optional<std::string> raw{ReadImpl(SerializeKey(key))};
        if (!raw) return false;
        try {
            value = DecodeValue<V>(*raw);
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

    /**
     * Nothing when the key is absent. A value that does not decode is a fault of the store, not a
     * missing record: it is logged and thrown as dbwrapper_error.
     */
    template <typename K, typename V>
    std::optional<V> ReadIfPresent(const K& key) const
    {
        std::optional<std::string> raw{ReadImpl(SerializeKey(key))};
        if (!raw) return std::nullopt;
        try {
            return DecodeValue<V>(*raw);
        } catch (const std::exception& e) {
            HandleUndecodable(e.what());
        }
    }

    template <typename K, typename V>
    void Write(const K& key, const V& value, bool sync = false)
    {
        CDBBatch batch{*this};
        batch.Write(key, value);
        WriteBatch(batch, sync);
    }

    /** Looks the key up without decoding its value. */
    template <typename K>
    bool Exists(const K& key) const
    {
        return ExistsImpl(SerializeKey(key));
    }

    template <typename K>
    void Erase(const K& key, bool sync = false)
    {
        CDBBatch batch{*this};
        batch.Erase(key);
        WriteBatch(batch, sync);
    }

    /** Applies the batch atomically; the batch keeps its contents. */
    void WriteBatch(CDBBatch& batch, bool sync = false);

    /** One synced empty batch: every earlier write is then in the log on disk. */
    void Sync();

    /** LevelDB's memory estimate in bytes; 0 when it cannot be read. */
    size_t DynamicMemoryUsage() const;

    /** A new, unpositioned iterator; the caller owns it. */
    CDBIterator* NewIterator();

    /** True when the database holds no entry at all, its obfuscation key record included. */
    bool IsEmpty();

    /** LevelDB's approximate on-disk size of the keys in [key_begin, key_end). */
    template <typename K>
    size_t EstimateSize(const K& key_begin, const K& key_end) const
    {
        return EstimateSizeImpl(SerializeKey(key_begin), SerializeKey(key_end));
    }

    /**
     * Bytes of the database's write-ahead logs: records written since the last table was made, on
     * disk but unseen by EstimateSize until LevelDB moves them into a table.
     */
    uint64_t LogFileBytes() const;

    const Obfuscation& GetObfuscation() const { return m_obfuscation; }

    /** How many batches were written with sync, for tests of durable writes. */
    uint64_t SyncWriteCount() const { return m_sync_write_count.load(); }

private:
    std::unique_ptr<LevelDBContext> m_db_context;
    /** The directory's last component without extension, for log lines. */
    std::string m_name;
    Obfuscation m_obfuscation;
    std::atomic<uint64_t> m_sync_write_count{0};

    LevelDBContext& DBContext() const;

    /** Unmasks the stored bytes in place and decodes them; trailing bytes are ignored. */
    template <typename V>
    V DecodeValue(std::string& stored) const
    {
        std::span<std::byte> bytes{MakeWritableByteSpan(stored)};
        m_obfuscation.Apply(bytes);
        SpanReader reader{bytes};
        V value;
        reader >> value;
        return value;
    }

    std::optional<std::string> ReadImpl(std::span<const std::byte> key) const;
    bool ExistsImpl(std::span<const std::byte> key) const;
    size_t EstimateSizeImpl(std::span<const std::byte> key1, std::span<const std::byte> key2) const;
    /** Logs "Fatal LevelDB error: " + reason and throws it as dbwrapper_error. */
    [[noreturn]] static void HandleUndecodable(const std::string& reason);
};

#endif // ZELTAR_DBWRAPPER_H
