// The identifier registry on a temporary on-disk database already holding 100,000 LEIs:
// Register per call (synced, as the registry writes), Resolve of present identifiers in random
// order, and ListIdentifiers(0, 0) of all 100,000 (read, decode, sort).
#include <isoidreg.h>

#include <bench/isoidreg_fill.h>
#include <test/util/file_helpers.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {
constexpr int PREFILLED{100'000};

/** One registry per process run, filled once. */
struct FilledRegistry {
    TempDir dir;
    std::unique_ptr<CISOIDRegDB> db;
    uint64_t next{PREFILLED};

    FilledRegistry() : db{std::make_unique<CISOIDRegDB>(dir.path() / "isoidreg", ISOIDREG_DB_CACHE_SIZE, false)}
    {
        FillBenchRegistry(*db, PREFILLED);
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
        if (!registry.db->Register(BenchLEIRecord(registry.next++))) state.SkipWithError("register failed");
    }
}

void ISOIDRegResolve(benchmark::State& state)
{
    FilledRegistry& registry{TheRegistry()};
    std::mt19937_64 rng{7};
    for (auto _ : state) {
        benchmark::DoNotOptimize(registry.db->Resolve(BenchLEINumber(rng() % PREFILLED)));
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
