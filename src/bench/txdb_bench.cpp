// The coins database against bare LevelDB with the same options, on fresh on-disk databases with a
// random obfuscation key and the coins database's usual 8 MiB budget: a flush of 1,000,000 dirty
// coins (scripts of 22-34 bytes) against leveldb::WriteBatch of the same keys and values, serialized
// and masked beforehand, in 32 MiB batches; GetCoin and HaveCoin hits and misses over 1,000,000
// coins against leveldb::DB::Get of the same keys; a cursor scan; and the memory a flush of
// 5,000,000 entries adds on top of the cache, beside what bare LevelDB adds writing the same records
// in the same batches. Wall-clock rates: LevelDB compacts on a thread of its own.
#include <txdb.h>

#include <bench/raw_leveldb.h>
#include <bench/resident_memory.h>
#include <coins.h>
#include <dbwrapper.h>
#include <random.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <test/util/file_helpers.h>
#include <test/util/flagged_entries.h>
#include <uint256.h>
#include <util/fs.h>

#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/write_batch.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {
constexpr size_t COINS{1'000'000};
constexpr size_t LOOKUPS{200'000};
constexpr size_t CACHE_BYTES{8 << 20};
constexpr size_t BATCH_BYTES{DEFAULT_DB_BATCH_SIZE};
const uint256 TIP{std::vector<unsigned char>(32, 0x01)};

/** The common output kinds: key hash (stored compressed), script hash, witness v0 and v1. */
CScript RandomScript(std::mt19937_64& rng)
{
    static constexpr std::array<std::pair<std::array<unsigned char, 3>, size_t>, 5> kinds{{
        {{0x00, 0x14, 0x00}, 20}, // witness v0 key hash, 22 bytes
        {{0xa9, 0x14, 0x00}, 20}, // script hash, 23 bytes (with OP_EQUAL)
        {{0x76, 0xa9, 0x14}, 20}, // key hash, 25 bytes (with OP_EQUALVERIFY OP_CHECKSIG)
        {{0x00, 0x20, 0x00}, 32}, // witness v0 script hash, 34 bytes
        {{0x51, 0x20, 0x00}, 32}, // witness v1, 34 bytes
    }};
    const auto& [prefix, payload]{kinds[rng() % kinds.size()]};
    std::vector<unsigned char> bytes{prefix.begin(), prefix.begin() + (prefix[2] ? 3 : 2)};
    for (size_t i{0}; i < payload; ++i) bytes.push_back(static_cast<unsigned char>(rng()));
    if (prefix[0] == 0xa9) bytes.push_back(0x87);
    if (prefix[0] == 0x76) bytes.insert(bytes.end(), {0x88, 0xac});
    return CScript(bytes.data(), bytes.data() + bytes.size());
}

COutPoint RandomOutPoint(std::mt19937_64& rng)
{
    std::vector<unsigned char> id(32);
    for (auto& b : id) b = static_cast<unsigned char>(rng());
    return COutPoint{Txid::FromUint256(uint256{id}), static_cast<uint32_t>(rng() % 4)};
}

/** Calls add(outpoint, coin) count times with random coins of the common kinds. */
template <typename Add>
void MakeCoins(std::mt19937_64& rng, size_t count, Add add)
{
    for (size_t i{0}; i < count; ++i) {
        const COutPoint outpoint{RandomOutPoint(rng)};
        add(outpoint, Coin{CTxOut{static_cast<CAmount>(rng() % 10'000'000'000), RandomScript(rng)}, static_cast<int>(rng() % 900'000), rng() % 50 == 0});
    }
}

struct CoinSet {
    std::vector<COutPoint> outpoints;
    std::vector<Coin> coins;
    /** Outpoints of the same shape that are not stored. */
    std::vector<COutPoint> absent;
};

const CoinSet& Coins()
{
    static const CoinSet coins{[] {
        CoinSet set;
        std::mt19937_64 rng{17};
        set.outpoints.reserve(COINS);
        set.coins.reserve(COINS);
        MakeCoins(rng, COINS, [&](const COutPoint& outpoint, Coin&& coin) {
            set.outpoints.push_back(outpoint);
            set.coins.push_back(std::move(coin));
        });
        for (size_t i{0}; i < LOOKUPS; ++i) set.absent.push_back(RandomOutPoint(rng));
        return set;
    }()};
    return coins;
}

DBParams CoinsDBParams(const fs::path& path, bool compact = false)
{
    return DBParams{.path = path, .cache_size = CACHE_BYTES, .obfuscate = true, .options = {.compact_on_open = compact}};
}

void AddDirty(HandFlaggedEntries& entries, const CoinSet& coins)
{
    entries.Reserve(coins.coins.size());
    for (size_t i{0}; i < coins.coins.size(); ++i) entries.Add(coins.outpoints[i], coins.coins[i], CCoinsCacheEntry::DIRTY);
}

template <typename T>
std::string Serialized(const T& object)
{
    DataStream stream;
    stream << object;
    return stream.str();
}

/** A coin record's key: 'C', txid, VarInt index. */
std::string StoredKey(const COutPoint& outpoint)
{
    DataStream key;
    key << uint8_t{'C'} << outpoint.hash;
    WriteVarInt(key, outpoint.n);
    return key.str();
}

using StoredRecords = std::vector<std::pair<std::string, std::string>>;

/** A coin record as the database stores it under this obfuscation key. */
std::pair<std::string, std::string> StoredRecord(const COutPoint& outpoint, const Coin& coin, const Obfuscation& key)
{
    std::string value{Serialized(coin)};
    key.Apply(MakeWritableByteSpan(value));
    return {StoredKey(outpoint), std::move(value)};
}

StoredRecords StoredCoins(const CoinSet& coins, const Obfuscation& key)
{
    StoredRecords stored;
    stored.reserve(coins.coins.size());
    for (size_t i{0}; i < coins.coins.size(); ++i) stored.push_back(StoredRecord(coins.outpoints[i], coins.coins[i], key));
    return stored;
}

/** The yardstick's flush: the records in batches written once they exceed 32 MiB, as BatchWrite splits them. */
void WriteInBatches(RawDB& raw, const StoredRecords& stored)
{
    leveldb::WriteBatch batch;
    for (const auto& [key, value] : stored) {
        batch.Put(key, value);
        if (batch.ApproximateSize() > BATCH_BYTES) {
            raw.db().Write({}, &batch);
            batch.Clear();
        }
    }
    raw.db().Write({}, &batch);
}

Obfuscation RandomKey()
{
    std::array<std::byte, Obfuscation::KEY_SIZE> bytes;
    FastRandomContext{}.FillBytes(bytes);
    return Obfuscation{bytes};
}

size_t StoredBytes(const StoredRecords& stored)
{
    size_t bytes{0};
    for (const auto& [key, value] : stored) bytes += key.size() + value.size();
    return bytes;
}

void ReportWriteRates(benchmark::State& state, size_t bytes)
{
    state.counters["coins/s"] = benchmark::Counter(static_cast<double>(COINS * state.iterations()), benchmark::Counter::kIsRate);
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes * state.iterations()) / 1e6, benchmark::Counter::kIsRate);
}

void CoinsDBBatchWrite(benchmark::State& state)
{
    const CoinSet& coins{Coins()};
    for (auto _ : state) {
        state.PauseTiming();
        {
            TempDir dir;
            CCoinsViewDB view{CoinsDBParams(dir.path() / "chainstate"), CoinsDBOptions{}};
            HandFlaggedEntries entries;
            AddDirty(entries, coins);
            state.ResumeTiming();
            entries.Flush(view, TIP);
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    ReportWriteRates(state, StoredBytes(StoredCoins(coins, Obfuscation{})));
}
BENCHMARK(CoinsDBBatchWrite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void RawLevelDBCoinsBatchWrite(benchmark::State& state)
{
    const auto stored{StoredCoins(Coins(), RandomKey())};
    for (auto _ : state) {
        state.PauseTiming();
        {
            TempDir dir;
            RawDB raw{dir.path() / "chainstate", CACHE_BYTES};
            state.ResumeTiming();
            WriteInBatches(raw, stored);
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    ReportWriteRates(state, StoredBytes(stored));
}
BENCHMARK(RawLevelDBCoinsBatchWrite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

/** Both read yardsticks over the same 1,000,000 coins, compacted into tables, made once. */
struct ReadDatabases {
    TempDir dir;
    std::unique_ptr<CCoinsViewDB> view;
    std::unique_ptr<RawDB> raw;
    StoredRecords raw_stored;
    std::vector<std::string> raw_absent;

    ReadDatabases()
    {
        const CoinSet& coins{Coins()};
        {
            CCoinsViewDB writer{CoinsDBParams(dir.path() / "chainstate"), CoinsDBOptions{}};
            HandFlaggedEntries entries;
            AddDirty(entries, coins);
            entries.Flush(writer, TIP);
        }
        view = std::make_unique<CCoinsViewDB>(CoinsDBParams(dir.path() / "chainstate", /*compact=*/true), CoinsDBOptions{});

        raw_stored = StoredCoins(coins, RandomKey());
        raw = std::make_unique<RawDB>(dir.path() / "raw", CACHE_BYTES);
        WriteInBatches(*raw, raw_stored);
        raw->Compact();
        for (const COutPoint& outpoint : coins.absent) raw_absent.push_back(StoredKey(outpoint));
    }
};

ReadDatabases& Databases()
{
    static ReadDatabases databases;
    return databases;
}

/** Which stored coins the lookups ask for, spread over the whole set. */
const std::vector<size_t>& LookupOrder()
{
    static const std::vector<size_t> order{[] {
        std::vector<size_t> o(LOOKUPS);
        std::mt19937_64 rng{3};
        for (auto& i : o) i = rng() % COINS;
        return o;
    }()};
    return order;
}

void ReportLookups(benchmark::State& state, size_t found, bool hits)
{
    state.counters["lookups/s"] = benchmark::Counter(static_cast<double>(LOOKUPS * state.iterations()), benchmark::Counter::kIsRate);
    if (found != (hits ? LOOKUPS * state.iterations() : 0)) state.SkipWithError("a lookup gave the wrong answer");
}

/** Arg 1: stored coins; Arg 0: absent ones. */
void CoinsDBGetCoin(benchmark::State& state)
{
    const bool hits{state.range(0) != 0};
    const CoinSet& coins{Coins()};
    CCoinsViewDB& view{*Databases().view};
    size_t found{0};
    for (auto _ : state) {
        for (size_t k{0}; k < LOOKUPS; ++k) {
            found += view.GetCoin(hits ? coins.outpoints[LookupOrder()[k]] : coins.absent[k]).has_value();
        }
    }
    ReportLookups(state, found, hits);
}
BENCHMARK(CoinsDBGetCoin)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void CoinsDBHaveCoin(benchmark::State& state)
{
    const bool hits{state.range(0) != 0};
    const CoinSet& coins{Coins()};
    CCoinsViewDB& view{*Databases().view};
    size_t found{0};
    for (auto _ : state) {
        for (size_t k{0}; k < LOOKUPS; ++k) found += view.HaveCoin(hits ? coins.outpoints[LookupOrder()[k]] : coins.absent[k]);
    }
    ReportLookups(state, found, hits);
}
BENCHMARK(CoinsDBHaveCoin)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void RawLevelDBCoinsGet(benchmark::State& state)
{
    const bool hits{state.range(0) != 0};
    ReadDatabases& databases{Databases()};
    RawDB& raw{*databases.raw};
    size_t found{0};
    for (auto _ : state) {
        for (size_t k{0}; k < LOOKUPS; ++k) {
            std::string value;
            found += raw.db().Get(raw.read_options(), hits ? databases.raw_stored[LookupOrder()[k]].first : databases.raw_absent[k], &value).ok();
            benchmark::DoNotOptimize(value);
        }
    }
    ReportLookups(state, found, hits);
}
BENCHMARK(RawLevelDBCoinsGet)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void CoinsDBCursorScan(benchmark::State& state)
{
    CCoinsViewDB& view{*Databases().view};
    size_t seen{0};
    for (auto _ : state) {
        for (auto cursor{view.NewCursor()}; cursor->Valid(); cursor->Next()) {
            COutPoint key;
            Coin coin;
            seen += cursor->GetKey(key) && cursor->GetValue(coin);
            benchmark::DoNotOptimize(coin);
        }
    }
    state.counters["coins/s"] = benchmark::Counter(static_cast<double>(COINS * state.iterations()), benchmark::Counter::kIsRate);
    if (seen != COINS * state.iterations()) state.SkipWithError("the scan missed coins");
}
BENCHMARK(CoinsDBCursorScan)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

/**
 * Samples the resident size every millisecond while it lives and keeps the peaks of its heap part
 * (anonymous pages) and of its file part (LevelDB maps table files while it compacts).
 */
class PeakSampler
{
public:
    PeakSampler() : m_thread{[this] { Run(); }} {}
    ~PeakSampler() { Stop(); }
    PeakSampler(const PeakSampler&) = delete;
    PeakSampler& operator=(const PeakSampler&) = delete;

    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    double peak_total_kib() const { return m_peak_total; }
    double peak_anon_kib() const { return m_peak_anon; }
    double peak_file_kib() const { return m_peak_file; }

private:
    std::atomic<bool> m_stop{false};
    double m_peak_total{0};
    double m_peak_anon{0};
    double m_peak_file{0};
    std::thread m_thread;

    void Run()
    {
        do {
            const double anon{bench::StatusKiB("RssAnon")};
            const double file{bench::StatusKiB("RssFile")};
            m_peak_anon = std::max(m_peak_anon, anon);
            m_peak_file = std::max(m_peak_file, file);
            m_peak_total = std::max(m_peak_total, anon + file);
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        } while (!m_stop);
    }
};

constexpr size_t PEAK_ENTRIES{5'000'000};

/** What a write adds to the resident size, as peaks over the size just before it. */
template <typename Write>
void ReportPeaks(benchmark::State& state, double empty_kib, Write write)
{
    const double before_anon{bench::StatusKiB("RssAnon")};
    const double before_file{bench::StatusKiB("RssFile")};
    PeakSampler sampler;
    state.ResumeTiming();
    write();
    state.PauseTiming();
    sampler.Stop();
    state.counters["held_MiB"] = (before_anon + before_file - empty_kib) / 1024;
    state.counters["added_peak_MiB"] = (sampler.peak_total_kib() - before_anon - before_file) / 1024;
    state.counters["added_heap_MiB"] = (sampler.peak_anon_kib() - before_anon) / 1024;
    state.counters["added_mapped_MiB"] = (sampler.peak_file_kib() - before_file) / 1024;
}

/** The cache: 5,000,000 dirty entries. */
void CoinsDBFlushPeakMemory(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        TempDir dir;
        CCoinsViewDB view{CoinsDBParams(dir.path() / "chainstate"), CoinsDBOptions{}};
        const double empty_kib{bench::StatusKiB("VmRSS")};
        auto entries{std::make_unique<HandFlaggedEntries>()};
        entries->Reserve(PEAK_ENTRIES);
        std::mt19937_64 rng{23};
        MakeCoins(rng, PEAK_ENTRIES, [&](const COutPoint& outpoint, Coin&& coin) { entries->Add(outpoint, std::move(coin), CCoinsCacheEntry::DIRTY); });
        ReportPeaks(state, empty_kib, [&] { entries->Flush(view, TIP); });
        entries.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(CoinsDBFlushPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

/** The yardstick holds the same records serialized and masked, and writes them in 32 MiB batches. */
void RawLevelDBFlushPeakMemory(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        TempDir dir;
        RawDB raw{dir.path() / "chainstate", CACHE_BYTES};
        const double empty_kib{bench::StatusKiB("VmRSS")};
        const Obfuscation key{RandomKey()};
        StoredRecords stored;
        stored.reserve(PEAK_ENTRIES);
        std::mt19937_64 rng{23};
        MakeCoins(rng, PEAK_ENTRIES, [&](const COutPoint& outpoint, Coin&& coin) { stored.push_back(StoredRecord(outpoint, coin, key)); });
        ReportPeaks(state, empty_kib, [&] { WriteInBatches(raw, stored); });
        stored = {};
        state.ResumeTiming();
    }
}
BENCHMARK(RawLevelDBFlushPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
} // namespace
