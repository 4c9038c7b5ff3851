// The identifier registry on a temporary on-disk database already holding 100,000 LEIs:
// Register per call (synced, as the registry writes), Resolve of present identifiers in random
// order, and ListIdentifiers(0, 0) of all 100,000 (read, decode, sort).
#include <isoidreg.h>

#include <dbwrapper.h>
#include <isoid.h>
#include <test/util/file_helpers.h>
#include <tinyformat.h>
#include <uint256.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {
constexpr int PREFILLED{100'000};
constexpr size_t PREFILL_BATCH_BYTES{16 << 20};

/** The n-th LEI: 18 bytes from the number, then its MOD 97-10 check digits. */
std::string LEINumber(uint64_t n)
{
    const std::string base{tinyformat::FormatToString("ZELT00%012u", n)};
    return base + tinyformat::FormatToString("%02d", 98 - ISOMod97(base + "00"));
}

CISOIdentifierRecord Record(uint64_t n)
{
    CISOIdentifierRecord record;
    record.identifier = LEINumber(n);
    record.id_type = 1;
    std::vector<unsigned char> hash(20, 0);
    for (int i = 0; i < 8; ++i) hash[i] = static_cast<unsigned char>(n >> (8 * i));
    record.pubkeyhash = uint160{hash};
    // Spread over time in a scrambled order, so the listing has something to sort.
    record.registered_at = 1'700'000'000 + static_cast<int64_t>((n * 2'654'435'761u) % 10'000'000);
    record.legal_name = "Zeltar Payments Ltd";
    record.country = "DE";
    return record;
}

/** One registry per process run, filled once in large unsynced batches with the entries Register writes. */
struct FilledRegistry {
    TempDir dir;
    std::unique_ptr<CISOIDRegDB> db;
    uint64_t next{PREFILLED};

    FilledRegistry() : db{std::make_unique<CISOIDRegDB>(dir.path() / "isoidreg", ISOIDREG_DB_CACHE_SIZE, false)}
    {
        using StoreKey = std::pair<uint8_t, std::string>;
        CDBBatch batch{*db};
        for (int n = 0; n < PREFILLED; ++n) {
            const CISOIdentifierRecord record{Record(n)};
            batch.Write(StoreKey{'L', record.identifier}, record);
            batch.Write(StoreKey{'P', std::string{reinterpret_cast<const char*>(record.pubkeyhash.data()), 20}}, record.identifier);
            if (batch.ApproximateSize() > PREFILL_BATCH_BYTES) {
                db->WriteBatch(batch);
                batch.Clear();
            }
        }
        db->WriteBatch(batch);
    }
};

FilledRegistry& TheRegistry()
{
    static FilledRegistry registry;
    return registry;
}

void ISOIDRegRegisterSynced(benchmark::State& state)
{
    FilledRegistry& registry{TheRegistry()};
    for (auto _ : state) {
        if (!registry.db->Register(Record(registry.next++))) state.SkipWithError("register failed");
    }
}

void ISOIDRegResolve(benchmark::State& state)
{
    FilledRegistry& registry{TheRegistry()};
    std::mt19937_64 rng{7};
    for (auto _ : state) {
        benchmark::DoNotOptimize(registry.db->Resolve(LEINumber(rng() % PREFILLED)));
    }
}

void ISOIDRegListAll(benchmark::State& state)
{
    FilledRegistry& registry{TheRegistry()};
    for (auto _ : state) {
        const std::vector<CISOIdentifierRecord> records{registry.db->ListIdentifiers(0, 0)};
        if (records.size() < PREFILLED) state.SkipWithError("records missing");
        benchmark::DoNotOptimize(records.data());
    }
}
} // namespace

BENCHMARK(ISOIDRegRegisterSynced)->Unit(benchmark::kMicrosecond);
BENCHMARK(ISOIDRegResolve)->Unit(benchmark::kMicrosecond);
BENCHMARK(ISOIDRegListAll)->Unit(benchmark::kMillisecond);
