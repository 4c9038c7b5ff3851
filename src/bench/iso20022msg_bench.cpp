// The message store on a temporary on-disk database already holding 100,000 records:
// StoreMessage per call (synced, as the store writes), the same entries written unsynced through
// the bare wrapper for comparison, and GetMessage of present records in random order.
#include <iso20022msg.h>

#include <bench/iso20022_records.h>
#include <dbwrapper.h>
#include <test/util/file_helpers.h>
#include <uint256.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>

namespace {
using namespace bench_iso20022;

/** One store per process run, filled once in large unsynced batches. */
struct FilledStore {
    TempDir dir;
    std::unique_ptr<CISO20022MsgDB> db;
    uint64_t next{PREFILLED};

    FilledStore() : db{std::make_unique<CISO20022MsgDB>(dir.path() / "iso20022msg", ISO20022MSG_DB_CACHE_SIZE, false)} { Prefill(*db); }
};

FilledStore& TheStore()
{
    static FilledStore store;
    return store;
}

void ISO20022StoreMessageSynced(benchmark::State& state)
{
    FilledStore& store{TheStore()};
    for (auto _ : state) {
        if (!store.db->StoreMessage(Record(store.next++))) state.SkipWithError("store failed");
    }
}

void ISO20022StoreMessageUnsyncedYardstick(benchmark::State& state)
{
    FilledStore& store{TheStore()};
    for (auto _ : state) {
        const CISO20022Message msg{Record(store.next++)};
        benchmark::DoNotOptimize(store.db->Exists(std::pair<uint8_t, std::string>{'U', msg.uetr}));
        CDBBatch batch{*store.db};
        AddEntries(batch, msg);
        store.db->WriteBatch(batch, /*sync=*/false);
    }
}

void ISO20022GetMessage(benchmark::State& state)
{
    FilledStore& store{TheStore()};
    std::mt19937_64 rng{7};
    for (auto _ : state) {
        benchmark::DoNotOptimize(store.db->GetMessage(UETRNumber(rng() % PREFILLED)));
    }
}
} // namespace

BENCHMARK(ISO20022StoreMessageSynced)->Unit(benchmark::kMicrosecond);
BENCHMARK(ISO20022StoreMessageUnsyncedYardstick)->Unit(benchmark::kMicrosecond);
BENCHMARK(ISO20022GetMessage)->Unit(benchmark::kMicrosecond);
