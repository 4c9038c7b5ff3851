// Every record of a wallet database, read at once and kept in memory in key order, for a load that
// then reads nothing else from the file. The back end reads it in whatever order is cheapest for it.
#ifndef ZELTAR_WALLET_RECORD_SNAPSHOT_H
#define ZELTAR_WALLET_RECORD_SNAPSHOT_H

#include <wallet/db.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <vector>

namespace wallet {

/**
 * Memory a snapshot may fail to get without ending the process: it throws std::bad_alloc without
 * calling the new handler (the node's ends the process), so the load reads record by record instead.
 */
template <typename T>
struct FallibleAllocator {
    using value_type = T;
    FallibleAllocator() = default;
    template <typename U>
    FallibleAllocator(const FallibleAllocator<U>&) noexcept {}
    T* allocate(size_t n)
    {
        if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_alloc{};
        void* p{std::malloc(n * sizeof(T))};
        if (!p) throw std::bad_alloc{};
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) noexcept { std::free(p); }
    template <typename U>
    bool operator==(const FallibleAllocator<U>&) const noexcept { return true; }
};

/**
 * Bytes appended in place, failing as FallibleAllocator does. A vector with that allocator copies
 * and moves its bytes one construction at a time, which for every record of a large wallet costs
 * more than the reading; here they are copied whole and a larger block keeps what lies in place.
 */
class FallibleBytes
{
public:
    FallibleBytes() = default;
    ~FallibleBytes() { std::free(m_data); }
    FallibleBytes(const FallibleBytes&) = delete;
    FallibleBytes& operator=(const FallibleBytes&) = delete;

    void Append(std::span<const std::byte> bytes);
    size_t size() const { return m_size; }
    size_t capacity() const { return m_capacity; }
    std::span<const std::byte> Span() const { return {m_data, m_size}; }

private:
    std::byte* m_data{nullptr};
    size_t m_size{0};
    size_t m_capacity{0};
};

/** A read-only batch over records held in memory. Its cursors walk keys in byte order. */
class RecordSnapshot final : public DatabaseBatch
{
public:
    /** Where a value added with AddValue lies. */
    struct ValueRef {
        size_t offset;
        size_t size;
    };

    /** Keeps a value's bytes, for a key that AddKey names later. */
    ValueRef AddValue(std::span<const std::byte> value);
    void AddKey(std::span<const std::byte> key, ValueRef value);
    void Add(std::span<const std::byte> key, std::span<const std::byte> value) { AddKey(key, AddValue(value)); }
    /**
     * Puts the keys in byte order unless they came so; false when a key came twice, which no
     * database holds: the snapshot is then not to be read.
     */
    bool Finish();
    size_t Size() const { return m_records.size(); }
    /** What the records take in memory: the bytes held for keys and values and each record's entry. */
    size_t MemoryUsage() const { return m_keys.capacity() + m_values.capacity() + m_records.capacity() * sizeof(Record); }
    /** Larger databases are read record by record: a snapshot would double what a load holds. */
    static constexpr size_t MAX_BYTES{size_t{1} << 30};

    /** Reads a whole database through its full cursor; null when a step fails or memory runs out. */
    static std::unique_ptr<RecordSnapshot> ReadThroughCursor(DatabaseBatch& batch);

    bool ReadKey(DataStream&& key, DataStream& value) override;
    bool HasKey(DataStream&& key) override;
    std::unique_ptr<DatabaseCursor> GetNewCursor() override;
    std::unique_ptr<DatabaseCursor> GetNewPrefixCursor(std::span<const std::byte> prefix) override;
    /** The records whose keys begin with prefix, counted without reading them. */
    size_t CountPrefix(std::span<const std::byte> prefix) const;

    // Nothing is written through a snapshot.
    bool WriteKey(DataStream&&, DataStream&&, bool) override { return false; }
    bool EraseKey(DataStream&&) override { return false; }
    bool ErasePrefix(std::span<const std::byte>) override { return false; }
    bool TxnBegin() override { return false; }
    bool TxnCommit() override { return false; }
    bool TxnAbort() override { return false; }
    bool HasActiveTxn() override { return false; }
    void Close() override {}

private:
    struct Record {
        size_t key_offset;
        size_t key_size;
        ValueRef value;
    };
    using Records = std::vector<Record, FallibleAllocator<Record>>;
    std::span<const std::byte> KeyOf(const Record& record) const { return m_keys.Span().subspan(record.key_offset, record.key_size); }
    std::span<const std::byte> ValueOf(const Record& record) const { return m_values.Span().subspan(record.value.offset, record.value.size); }
    /** The first record whose key is not below key. */
    Records::const_iterator LowerBound(std::span<const std::byte> key) const;

    FallibleBytes m_keys;
    FallibleBytes m_values;
    Records m_records;

    friend class RecordSnapshotCursor;
};

} // namespace wallet

#endif // ZELTAR_WALLET_RECORD_SNAPSHOT_H
