/*
 * Copies keys and values into two growing byte buffers and keeps only offsets and sizes for each
 * record, so a buffer may move while records are still being added. Finish then puts the entries
 * in key order, and from there lookups, prefix counts and cursors rest on one binary search, so
 * nothing may be read before it has returned true. A cursor holds a reference and an iterator into
 * the snapshot, which must therefore outlive it and take no more records meanwhile.
 */
#include <wallet/record_snapshot.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace wallet {
namespace {

/** Byte order, a shorter key first where one begins the other: the order SQLite gives blobs. */
bool KeyBefore(std::span<const std::byte> a, std::span<const std::byte> b)
{
    const size_t n{std::min(a.size(), b.size())};
    // An empty span may carry a null pointer, which memcmp must not be given. Keys 01 and 01 00
    // tie over their one common byte, and the sizes then put 01 first.
    const int order{n == 0 ? 0 : std::memcmp(a.data(), b.data(), n)};
    return order != 0 ? order < 0 : a.size() < b.size();
}

bool SameKey(std::span<const std::byte> a, std::span<const std::byte> b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

bool BeginsWith(std::span<const std::byte> key, std::span<const std::byte> prefix)
{
    return key.size() >= prefix.size() && (prefix.empty() || std::memcmp(key.data(), prefix.data(), prefix.size()) == 0);
}

} // namespace

void FallibleBytes::Append(std::span<const std::byte> bytes)
{
    if (bytes.empty()) return;
    if (bytes.size() > m_capacity - m_size) {
        if (bytes.size() > std::numeric_limits<size_t>::max() / 2 - m_size) throw std::bad_alloc{};
        // Doubling: a block of many pages grows in place or by moving its pages, not its bytes.
        const size_t capacity{std::max({m_size + bytes.size(), 2 * m_capacity, size_t{4096}})};
        // When realloc fails the old block is still valid, so m_data is replaced only after the
        // check and the bytes held so far survive the throw. The input must not lie in this
        // buffer, since growing may move it.
        void* grown{std::realloc(m_data, capacity)};
        if (!grown) throw std::bad_alloc{};
        m_data = static_cast<std::byte*>(grown);
        m_capacity = capacity;
    }
    std::memcpy(m_data + m_size, bytes.data(), bytes.size());
    m_size += bytes.size();
}

class RecordSnapshotCursor final : public DatabaseCursor
{
public:
    using Records = RecordSnapshot::Records;
    RecordSnapshotCursor(const RecordSnapshot& snapshot, Records::const_iterator begin, std::vector<std::byte> prefix)
        : m_snapshot{snapshot}, m_next{begin}, m_prefix{std::move(prefix)} {}

    Status Next(DataStream& key, DataStream& value) override
    {
        if (m_next == m_snapshot.m_records.end()) return Status::DONE;
        const std::span<const std::byte> next_key{m_snapshot.KeyOf(*m_next)};
        // Keys sharing a prefix are adjacent in byte order, so the first one without it ends the
        // walk. An empty prefix matches each key and walks to the end.
        if (!BeginsWith(next_key, m_prefix)) return Status::DONE;
        key.clear();
        value.clear();
        key.write(next_key);
        value.write(m_snapshot.ValueOf(*m_next));
        ++m_next;
        return Status::MORE;
    }

private:
    const RecordSnapshot& m_snapshot;
    Records::const_iterator m_next;
    const std::vector<std::byte> m_prefix;
};

RecordSnapshot::ValueRef RecordSnapshot::AddValue(std::span<const std::byte> value)
{
    // The offset is the size before the append, so the reference has to be built first.
    const ValueRef ref{m_values.size(), value.size()};
    m_values.Append(value);
    return ref;
}

void RecordSnapshot::AddKey(std::span<const std::byte> key, ValueRef value)
{
    m_records.push_back(Record{m_keys.size(), key.size(), value});
    m_keys.Append(key);
}

bool RecordSnapshot::Finish()
{
    const auto before{[this](const Record& a, const Record& b) { return KeyBefore(KeyOf(a), KeyOf(b)); }};
    if (!std::ranges::is_sorted(m_records, before)) std::ranges::stable_sort(m_records, before);
    // Equal keys are neighbours after the sort, so one pass over adjacent pairs finds a duplicate.
    const auto same{std::ranges::adjacent_find(m_records, [this](const Record& a, const Record& b) { return SameKey(KeyOf(a), KeyOf(b)); })};
    return same == m_records.end();
}

std::unique_ptr<RecordSnapshot> RecordSnapshot::ReadThroughCursor(DatabaseBatch& batch)
{
    const std::unique_ptr<DatabaseCursor> cursor{batch.GetNewCursor()};
    if (!cursor) return nullptr;
    auto snapshot{std::make_unique<RecordSnapshot>()};
    try {
        while (true) {
            DataStream key, value;
            const DatabaseCursor::Status status{cursor->Next(key, value)};
            if (status == DatabaseCursor::Status::DONE) break;
            if (status != DatabaseCursor::Status::MORE) return nullptr;
            snapshot->Add(key, value);
            // Measured after each record, so a database over the limit is given up during the read
            // and not at its end.
            if (snapshot->MemoryUsage() > MAX_BYTES) return nullptr;
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (!snapshot->Finish()) return nullptr;
    return snapshot;
}

RecordSnapshot::Records::const_iterator RecordSnapshot::LowerBound(std::span<const std::byte> key) const
{
    return std::ranges::lower_bound(m_records, key, [](std::span<const std::byte> a, std::span<const std::byte> b) { return KeyBefore(a, b); },
                                    [this](const Record& record) { return KeyOf(record); });
}

bool RecordSnapshot::ReadKey(DataStream&& key, DataStream& value)
{
    const auto it{LowerBound(key)};
    if (it == m_records.end() || !SameKey(KeyOf(*it), key)) return false;
    value.clear();
    value.write(ValueOf(*it));
    return true;
}

bool RecordSnapshot::HasKey(DataStream&& key)
{
    const auto it{LowerBound(key)};
    return it != m_records.end() && SameKey(KeyOf(*it), key);
}

std::unique_ptr<DatabaseCursor> RecordSnapshot::GetNewCursor()
{
    return std::make_unique<RecordSnapshotCursor>(*this, m_records.begin(), std::vector<std::byte>{});
}

std::unique_ptr<DatabaseCursor> RecordSnapshot::GetNewPrefixCursor(std::span<const std::byte> prefix)
{
    // The cursor gets its own copy of the prefix, so the caller's bytes may go away.
    return std::make_unique<RecordSnapshotCursor>(*this, LowerBound(prefix), std::vector<std::byte>(prefix.begin(), prefix.end()));
}

size_t RecordSnapshot::CountPrefix(std::span<const std::byte> prefix) const
{
    const auto begin{LowerBound(prefix)};
    // From the lower bound on, matching keys come first and the rest follow, so a second binary
    // search finds the end. For keys 01, 0201, 0205, 03 and prefix 02 the bounds are 1 and 3,
    // which gives 2.
    const auto end{std::partition_point(begin, m_records.end(), [&](const Record& record) { return BeginsWith(KeyOf(record), prefix); })};
    return static_cast<size_t>(end - begin);
}

} // namespace wallet
