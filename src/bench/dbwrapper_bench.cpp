// The LevelDB wrapper against bare LevelDB with the same options, on fresh on-disk databases:
// 1,000,000 records (33-byte keys, 40-byte values) written in 32 MiB batches, with an obfuscation
// key (Arg 1) and without (Arg 0); the yardstick writes the same bytes, serialized and masked
// beforehand. Then point reads of present keys: CDBWrapper::Read against leveldb::DB::Get.
#include <dbwrapper.h>

#include <bench/raw_leveldb.h>
#include <serialize.h>
#include <streams.h>
#include <test/util/file_helpers.h>
#include <uint256.h>
#include <util/fs.h>

#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr size_t RECORDS{1'000'000};
// The read benchmarks store and look up only the first READ_RECORDS records, so this must not
// exceed RECORDS, the length of the vectors they index.
constexpr size_t READ_RECORDS{200'000};
constexpr size_t BATCH_BYTES{32 << 20};
constexpr size_t CACHE_BYTES{64 << 20};
/** The yardstick's key; the wrapper draws its own, which costs the same to apply. */
constexpr std::array<std::byte, 8> KEY_BYTES{std::byte{0x3c}, std::byte{0x91}, std::byte{0x07}, std::byte{0xe2},
                                             std::byte{0x5a}, std::byte{0xc4}, std::byte{0x18}, std::byte{0x6f}};

using Key = std::pair<uint8_t, uint256>;
using Value = std::array<unsigned char, 40>;

// Parallel vectors: keys[i] belongs to values[i], and both hold RECORDS entries.
struct Records {
    std::vector<Key> keys;
    std::vector<Value> values;
};

// Built once, on first use, then shared by the wrapper and the bare LevelDB benchmarks. The fixed
// seed gives both the same records. Callers fetch it before their timed loop, so generating the
// data is not measured.
const Records& TheRecords()
{
    static const Records records{[] {
        Records r;
        std::mt19937_64 rng{11};
        r.keys.reserve(RECORDS);
        r.values.reserve(RECORDS);
        for (size_t i{0}; i < RECORDS; ++i) {
            std::vector<unsigned char> hash(32);
            // Takes the low 8 bits of a separate draw for each byte, so a record uses 32 + 40 = 72
            // draws. Changing the order or number of draws changes the records that follow.
            for (auto& b : hash) b = static_cast<unsigned char>(rng());
            r.keys.emplace_back('c', uint256{hash});
            Value value;
            for (auto& b : value) b = static_cast<unsigned char>(rng());
            r.values.push_back(value);
        }
        return r;
    }()};
    return records;
}

template <typename T>
std::string Serialized(const T& object)
{
    DataStream stream;
    stream << object;
    return stream.str();
}

/** The stored bytes of every record, as the wrapper with this key would store them. */
std::vector<std::pair<std::string, std::string>> StoredForm(const Obfuscation& key, size_t count)
{
    const Records& records{TheRecords()};
    std::vector<std::pair<std::string, std::string>> stored;
    stored.reserve(count);
    for (size_t i{0}; i < count; ++i) {
        std::string value{Serialized(records.values[i])};
        // Masks the value in place, so it has to come before the move below. The key is stored as
        // serialized, without a mask.
        key.Apply(MakeWritableByteSpan(value));
        stored.emplace_back(Serialized(records.keys[i]), std::move(value));
    }
    return stored;
}

void DBWrapperBatchWrite(benchmark::State& state)
{
    const Records& records{TheRecords()};
    for (auto _ : state) {
        state.PauseTiming();
        {
            // Declared before db and therefore destroyed after it: the database closes while its
            // directory still has an owner.
            TempDir dir;
            CDBWrapper db{DBParams{.path = dir.path() / "db", .cache_size = CACHE_BYTES, .obfuscate = state.range(0) != 0}};
            state.ResumeTiming();
            // Created with the clock running, so serializing the records into the batch counts as
            // part of the wrapper's cost.
            CDBBatch batch{db};
            for (size_t i{0}; i < RECORDS; ++i) {
                batch.Write(records.keys[i], records.values[i]);
                if (batch.ApproximateSize() >= BATCH_BYTES) {
                    db.WriteBatch(batch);
                    batch.Clear();
                }
            }
            // Writes what was added since the last full batch; without it the tail of the records
            // would never reach the database.
            db.WriteBatch(batch);
            // Stops the clock before the scope ends, so destroying the batch, the database and the
            // directory is not counted. The matching resume follows the scope.
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
}
BENCHMARK(DBWrapperBatchWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void RawLevelDBBatchWrite(benchmark::State& state)
{
    const auto stored{StoredForm(state.range(0) ? Obfuscation{KEY_BYTES} : Obfuscation{}, RECORDS)};
    for (auto _ : state) {
        state.PauseTiming();
        {
            TempDir dir;
            RawDB raw{dir.path() / "db", CACHE_BYTES};
            state.ResumeTiming();
            leveldb::WriteBatch batch;
            for (const auto& [key, value] : stored) {
                batch.Put(key, value);
                // Checked after each Put, so a batch passes the limit by less than one record.
                // LevelDB stores a record here as a tag, two length bytes, 33 key bytes and 40
                // value bytes, 76 in all: about 441,500 records fill a batch, which makes two full
                // batches and a last one of about 117,000.
                if (batch.ApproximateSize() >= BATCH_BYTES) {
                    raw.db().Write({}, &batch);
                    batch.Clear();
                }
            }
            raw.db().Write({}, &batch);
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
}
BENCHMARK(RawLevelDBBatchWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

/** The order in which both read benchmarks ask for the keys. */
const std::vector<size_t>& ReadOrder()
{
    static const std::vector<size_t> order{[] {
        std::vector<size_t> o(READ_RECORDS);
        for (size_t i{0}; i < o.size(); ++i) o[i] = i;
        // The fixed seed makes the shuffle repeatable, and each index appears exactly once, so one
        // pass looks up every stored key once.
        std::shuffle(o.begin(), o.end(), std::mt19937_64{5});
        return o;
    }()};
    return order;
}

void DBWrapperRead(benchmark::State& state)
{
    const Records& records{TheRecords()};
    TempDir dir;
    const fs::path path{dir.path() / "db"};
    {
        // The inner scope closes this handle before the path is opened again below. LevelDB locks
        // a database to one open handle, so the second open would fail while this one lived.
        CDBWrapper db{DBParams{.path = path, .cache_size = CACHE_BYTES, .obfuscate = true}};
        CDBBatch batch{db};
        for (size_t i{0}; i < READ_RECORDS; ++i) batch.Write(records.keys[i], records.values[i]);
        db.WriteBatch(batch);
    }
    // Both databases are read from compacted tables.
    CDBWrapper db{DBParams{.path = path, .cache_size = CACHE_BYTES, .options = {.compact_on_open = true}}};
    size_t found{0};
    for (auto _ : state) {
        for (size_t i : ReadOrder()) {
            Value value;
            found += db.Read(records.keys[i], value);
            benchmark::DoNotOptimize(value);
        }
    }
    // Three iterations over 200,000 keys must give 600,000 hits. Comparing after the loop keeps
    // the check out of the timing.
    if (found != READ_RECORDS * state.iterations()) state.SkipWithError("a present key was not found");
}
BENCHMARK(DBWrapperRead)->Unit(benchmark::kMillisecond)->Iterations(3);

void RawLevelDBGet(benchmark::State& state)
{
    const auto stored{StoredForm(Obfuscation{KEY_BYTES}, READ_RECORDS)};
    TempDir dir;
    RawDB raw{dir.path() / "db", CACHE_BYTES};
    {
        leveldb::WriteBatch batch;
        for (const auto& [key, value] : stored) batch.Put(key, value);
        raw.db().Write({}, &batch);
    }
    // Has to follow the write and precede the loop, so that the reads meet the compacted state and
    // the compaction itself is not timed.
    raw.Compact();
    size_t found{0};
    for (auto _ : state) {
        for (size_t i : ReadOrder()) {
            std::string value;
            // A missing key and a read error both give false here, and either leaves the count
            // short. The value stays masked, so unmasking and deserializing are paid only by the
            // wrapper's row.
            found += raw.db().Get(raw.read_options(), stored[i].first, &value).ok();
            benchmark::DoNotOptimize(value);
        }
    }
    if (found != READ_RECORDS * state.iterations()) state.SkipWithError("a present key was not found");
}
BENCHMARK(RawLevelDBGet)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
