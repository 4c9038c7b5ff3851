// The verbose pool listing over 10,000 entries in chains of 5, against rendering the same entries
// one by one and writing each: the listing should cost little beyond its entries.
#include <rpc/mempool.h>

#include <random.h>
#include <test/util/txmempool.h>
#include <txmempool.h>
#include <univalue.h>

#include <benchmark/benchmark.h>

#include <mutex>
#include <string>

using namespace mempool_test;

namespace {

// Should be a multiple of CHAIN_LENGTH: the division below gives 10,000 / 5 = 2,000 chains, and a
// remainder would be dropped without notice.
constexpr size_t ENTRIES{10'000};
constexpr size_t CHAIN_LENGTH{5};

struct ListedPool {
    PoolWithSignals fixture{kernel::MemPoolOptions{}, false};
    // Bound to the pool inside fixture, so fixture has to be declared first.
    CTxMemPool& pool{*fixture.pool};
    TxMaker maker;

    ListedPool()
    {
        // A fixed seed gives each row the same sequence of fees, so their times compare like with
        // like.
        FastRandomContext rng{true};
        for (size_t i{0}; i < ENTRIES / CHAIN_LENGTH; ++i) {
            // One fee draw per chain, from 200 to 50,199, with the chain's index as its time: 0
            // for the first, 1,999 for the last.
            AddAll(pool, Chain(maker, CHAIN_LENGTH), AddArgs{.fee = 200 + static_cast<CAmount>(rng.Below(50'000)), .time = static_cast<int64_t>(i)});
        }
    }
};

void RpcMempoolVerboseListing(benchmark::State& state)
{
    ListedPool listed;
    size_t bytes{0};
    for (auto _ : state) {
        const std::string text{MempoolToUniValue(listed.pool, /*verbose=*/true, /*include_mempool_sequence=*/false).Write()};
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["entries"] = static_cast<double>(listed.pool.size());
    state.counters["json_bytes"] = static_cast<double>(bytes);
}

/** The listing alone, without writing it out. */
void RpcMempoolVerboseListingRenderOnly(benchmark::State& state)
{
    ListedPool listed;
    for (auto _ : state) {
        const UniValue listing{MempoolToUniValue(listed.pool, /*verbose=*/true, /*include_mempool_sequence=*/false)};
        benchmark::DoNotOptimize(listing.Size());
    }
}

void RpcMempoolEntryByEntry(benchmark::State& state)
{
    ListedPool listed;
    for (auto _ : state) {
        // Held for the whole walk, since the loop follows raw pointers to entries that the pool
        // owns.
        std::lock_guard lock{listed.pool.m_pool_mutex};
        size_t bytes{0};
        for (const CTxMemPoolEntry* entry : listed.pool.AllEntries()) {
            UniValue info{UniValue::VOBJ};
            MempoolEntryToUniValue(listed.pool, info, *entry);
            // Each object is written and dropped before the next, so one large listing never
            // builds up here.
            bytes += info.Write().size();
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["entries"] = static_cast<double>(listed.pool.size());
}

} // namespace

// The fixed count keeps the library from calling the function again with growing counts, each of
// which would fill a new pool.
BENCHMARK(RpcMempoolVerboseListing)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(RpcMempoolVerboseListingRenderOnly)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(RpcMempoolEntryByEntry)->Iterations(10)->Unit(benchmark::kMillisecond);
