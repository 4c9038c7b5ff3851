// The memory pool on 100,000 entries (singletons and 25-chains of 1-input 2-output transactions):
// additions through a change set, block removals, mining order, diagrams and memory per entry; and
// the pool's bounds: trimming a 300 MB pool, expiry, the rolling fee's decay and the self-test.
#include <txmempool.h>

#include <bench/resident_memory.h>
#include <coins.h>
#include <random.h>
#include <util/time.h>
#include <test/util/txmempool.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

using namespace mempool_test;

namespace {

constexpr size_t POOL_SIZE{100'000};
constexpr size_t CHAIN_LENGTH{25};

/** A pool of singletons and chains (or larger chains) adding up to 100,000 entries. */
struct BenchPool {
    PoolWithSignals fixture{kernel::MemPoolOptions{}, false};
    // Bound to the pool that fixture owns, so fixture must stay declared before it.
    CTxMemPool& pool{*fixture.pool};
    TxMaker maker;
    std::vector<CTransactionRef> singletons;
    std::vector<std::vector<CTransactionRef>> chains;
    // Deterministic, so the fees are the same in every run and results can be compared.
    FastRandomContext rng{true};

    // Chains go in first, then singletons until the pool holds size entries. The defaults give
    // 100,000 / 2 / 25 = 2,000 chains, or 50,000 entries, and 50,000 singletons. If the chains
    // alone reach size, singletons stays empty.
    explicit BenchPool(size_t chain_length = CHAIN_LENGTH, size_t chain_count = POOL_SIZE / 2 / CHAIN_LENGTH, size_t size = POOL_SIZE)
    {
        for (size_t i{0}; i < chain_count; ++i) {
            chains.push_back(Chain(maker, chain_length));
            // Args() is drawn once per chain, not once per transaction.
            AddAll(pool, chains.back(), Args());
        }
        while (pool.size() < size) {
            singletons.push_back(maker.Root());
            Add(pool, singletons.back(), Args());
        }
    }
    // The constructor body already calls Args(); that works because member initialisers run before
    // the body, wherever the member is declared.
    int64_t next_time{0};
    // Fees run from 200 to 50,199. Times count up by one per call, which gives MempoolDropExpired
    // an age order to cut through.
    AddArgs Args() { return AddArgs{.fee = 200 + static_cast<CAmount>(rng.Below(50'000)), .time = ++next_time}; }

    /** The timed sequence of one addition. */
    void AddOne(const CTransactionRef& tx)
    {
        std::lock_guard lock{pool.m_pool_mutex};
        const auto changeset{pool.OpenChangeSet()};
        changeset->StageEntry(tx, 1000, 0, 1, pool.CurrentSequence(), false, 0, LockPoints{});
        // Checked before Commit. Aborting keeps a refused addition from being timed as if it were
        // a real one.
        if (!changeset->FitsClusterLimits()) std::abort();
        changeset->Commit();
    }
};

void MempoolAddSingleton(benchmark::State& state)
{
    // The added entries stay, so over the registered 20,000 iterations the pool grows from 100,000
    // to 120,000.
    BenchPool bench;
    for (auto _ : state) {
        state.PauseTiming();
        const auto tx{bench.maker.Root()};
        state.ResumeTiming();
        bench.AddOne(tx);
    }
    state.SetItemsProcessed(state.iterations());
}

void MempoolAddChainChild(benchmark::State& state)
{
    BenchPool bench;
    size_t next{0};
    for (auto _ : state) {
        state.PauseTiming();
        // Goes round the 2,000 chains. The registered 20,000 iterations visit each one ten times,
        // so chains grow from 25 to 35 transactions.
        auto& chain{bench.chains[next++ % bench.chains.size()]};
        // The child is appended to the chain so that the next visit spends its output and not one
        // already spent.
        chain.push_back(bench.maker.Spend({COutPoint{chain.back()->GetHash(), 0}}));
        state.ResumeTiming();
        bench.AddOne(chain.back());
    }
    state.SetItemsProcessed(state.iterations());
}

void MempoolAddJoining63Cluster(benchmark::State& state)
{
    // 63,000 entries in chains plus 37,000 singletons. The new transaction is the 64th of its
    // cluster. It spends output 1 of the first transaction because output 0 already went to the
    // second. More than 1,000 iterations would come back to joined clusters and spend the same
    // outputs twice.
    BenchPool bench{63, 1'000};
    size_t next{0};
    for (auto _ : state) {
        state.PauseTiming();
        const auto& chain{bench.chains[next++ % bench.chains.size()]};
        // Spends the cluster's first and last transactions.
        const auto tx{bench.maker.Spend({COutPoint{chain.front()->GetHash(), 1}, COutPoint{chain.back()->GetHash(), 0}})};
        state.ResumeTiming();
        bench.AddOne(tx);
    }
    state.SetItemsProcessed(state.iterations());
}

/** 4,000 pool transactions in block order: whole chains and singletons. */
std::vector<CTransactionRef> BlockOf(const BenchPool& bench, size_t round)
{
    // 80 chains of 25 plus 2,000 singletons make 4,000. The counts assume the default BenchPool;
    // an empty chains or singletons would make the modulo divide by zero. Successive rounds take
    // different transactions until both lists wrap after 25 rounds. Parents come before their
    // children.
    std::vector<CTransactionRef> block;
    for (size_t c{0}; c < 80; ++c) {
        const auto& chain{bench.chains[(round * 80 + c) % bench.chains.size()]};
        block.insert(block.end(), chain.begin(), chain.end());
    }
    for (size_t i{0}; i < 2'000; ++i) block.push_back(bench.singletons[(round * 2'000 + i) % bench.singletons.size()]);
    return block;
}

void MempoolRemoveForBlock(benchmark::State& state)
{
    BenchPool bench;
    size_t round{0};
    for (auto _ : state) {
        state.PauseTiming();
        const auto block{BlockOf(bench, round++)};
        // Taken while the clock is paused and held to the end of the body, so locking is not part
        // of the measured time.
        std::lock_guard lock{bench.pool.m_pool_mutex};
        state.ResumeTiming();
        bench.pool.removeForBlock(block, 1);
        state.PauseTiming();
        // Puts the block back so that each iteration starts again from 100,000 entries.
        AddAll(bench.pool, block, bench.Args());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 4'000);
}

void MempoolEraseEntry(benchmark::State& state)
{
    BenchPool bench;
    size_t round{0};
    for (auto _ : state) {
        state.PauseTiming();
        const auto block{BlockOf(bench, round++)};
        // Looked up while paused, so only the erasing is timed. Erasing an entry leaves iterators
        // to the others valid, so all of them can be collected beforehand.
        std::vector<CTxMemPool::txiter> its;
        std::lock_guard lock{bench.pool.m_pool_mutex};
        // Children first, so no entry is left without its parent for long.
        for (auto tx{block.rbegin()}; tx != block.rend(); ++tx) its.push_back(*bench.pool.GetIter((*tx)->GetHash()));
        state.ResumeTiming();
        for (const auto it : its) bench.pool.EraseEntry(it, MemPoolRemovalReason::BLOCK);
        state.PauseTiming();
        AddAll(bench.pool, block, bench.Args());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 4'000);
}

void MempoolGetSortedIterators(benchmark::State& state)
{
    BenchPool bench;
    std::lock_guard lock{bench.pool.m_pool_mutex};
    // Repeats until the graph reports that no work is left; otherwise the first timed call could
    // also pay for work put off while the pool was filled.
    while (!bench.pool.m_txgraph->DoWork(POST_CHANGE_COST)) {}
    for (auto _ : state) benchmark::DoNotOptimize(bench.pool.GetSortedIterators());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * POOL_SIZE));
}

/** The yardstick: 100,000 (fee, size) pairs sorted by rate. */
void MempoolSortFeeSizePairs(benchmark::State& state)
{
    FastRandomContext rng{true};
    std::vector<std::pair<int64_t, int32_t>> pairs(POOL_SIZE);
    for (auto& [fee, size] : pairs) {
        fee = 200 + static_cast<int64_t>(rng.Below(50'000));
        size = 400 + static_cast<int32_t>(rng.Below(400));
    }
    for (auto _ : state) {
        state.PauseTiming();
        // Each round sorts a fresh unsorted copy; sorting the same vector again would measure
        // input that is already in order.
        auto copy{pairs};
        state.ResumeTiming();
        std::sort(copy.begin(), copy.end(), [](const auto& a, const auto& b) {
            // Compares fee rates by cross-multiplying, which avoids division and rounding; 128
            // bits rule out overflow. For (1,000, 400) and (1,500, 700), 1,000 * 700 = 700,000
            // beats 1,500 * 400 = 600,000, so the first pair sorts ahead.
            return __int128{a.first} * b.second > __int128{b.first} * a.second;
        });
        benchmark::DoNotOptimize(copy);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * POOL_SIZE));
}

void MempoolMiningOrderDiagram(benchmark::State& state)
{
    BenchPool bench;
    std::lock_guard lock{bench.pool.m_pool_mutex};
    while (!bench.pool.m_txgraph->DoWork(POST_CHANGE_COST)) {}
    size_t chunks{0};
    for (auto _ : state) {
        const auto diagram{bench.pool.MiningOrderDiagram()};
        // The diagram has one point more than it has chunks, its starting point.
        chunks += diagram.size() - 1;
    }
    state.counters["chunks"] = benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kAvgIterations);
    // A rate, inverted: elapsed seconds divided by chunks, where the counter above gives the
    // chunks per call.
    state.counters["s_per_chunk"] = benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void MempoolMemoryPerEntry(benchmark::State& state)
{
    for (auto _ : state) {
        const uint64_t before{bench::ResidentBytes()};
        auto bench{std::make_unique<BenchPool>()};
        // The local variable bench does not get in the way here, because lookup of a name before
        // :: ignores variables.
        const uint64_t after{bench::ResidentBytes()};
        state.counters["dynamic_usage_per_entry"] = static_cast<double>(bench->pool.DynamicMemoryUsage()) / POOL_SIZE;
        // Growth of the whole process, so it also includes the transaction lists and the fixture
        // of BenchPool, which the pool's own figure above need not cover. A second iteration could
        // reuse memory freed by the first and show too little, hence Iterations(1).
        state.counters["resident_per_entry"] = static_cast<double>(after - before) / POOL_SIZE;
    }
}

/** Singletons, 25-chains and 64-transaction clusters up to 300 MB of DynamicMemoryUsage; evicts 10%. */
void MempoolTrimToSize(benchmark::State& state)
{
    constexpr int64_t FULL{300'000'000};
    std::unique_ptr<BenchPool> bench;
    int64_t evicted{0};
    for (auto _ : state) {
        state.PauseTiming();
        bench.reset(); // never destroyed while timed
        // Size 0 means no singletons: only 500 clusters of 64, or 32,000 entries. The loop below
        // then adds 25 entries at a time, alternating between a chain and singletons, until the
        // limit is reached.
        bench = std::make_unique<BenchPool>(64, 500, 0);
        for (size_t c{0}; static_cast<int64_t>(bench->pool.DynamicMemoryUsage()) < FULL; ++c) {
            if (c % 2 == 0) {
                AddAll(bench->pool, Chain(bench->maker, CHAIN_LENGTH), bench->Args());
            } else {
                for (int i{0}; i < 25; ++i) Add(bench->pool, bench->maker.Root(), bench->Args());
            }
        }
        std::unique_lock lock{bench->pool.m_pool_mutex};
        while (!bench->pool.m_txgraph->DoWork(POST_CHANGE_COST)) {}
        const size_t before{bench->pool.size()};
        std::vector<COutPoint> outpoints;
        state.ResumeTiming();
        // The target is 270,000,000 bytes, a tenth below FULL. The pool was brought up to date by
        // DoWork beforehand, so that work is not timed here.
        bench->pool.TrimToSize(FULL * 9 / 10, &outpoints);
        state.PauseTiming();
        evicted += static_cast<int64_t>(before - bench->pool.size());
        state.counters["entries"] = static_cast<double>(before);
        // The mutex belongs to the pool, which the next iteration destroys, so it must be released
        // before then.
        lock.unlock();
        state.ResumeTiming();
    }
    // Counts evicted entries and not calls, so the reported rate is per eviction.
    state.SetItemsProcessed(evicted);
}

void MempoolDropExpired(benchmark::State& state)
{
    std::unique_ptr<BenchPool> bench;
    int64_t expired{0};
    for (auto _ : state) {
        state.PauseTiming();
        bench.reset();
        bench = std::make_unique<BenchPool>();
        std::unique_lock lock{bench->pool.m_pool_mutex};
        const auto& by_time{bench->pool.mapTx.get<entry_time>()};
        // The index is ordered by entry time and positions count from zero, so at most 10,000
        // entries are strictly older than the cutoff. It is read before timing starts.
        const int64_t cutoff{std::next(by_time.begin(), 10'000)->GetTime()};
        state.ResumeTiming();
        expired += bench->pool.DropExpired(cutoff);
        state.PauseTiming();
        lock.unlock();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(expired);
    state.counters["expired_per_call"] = benchmark::Counter(static_cast<double>(expired), benchmark::Counter::kAvgIterations);
}

void MempoolGetMinFeeDecay(benchmark::State& state)
{
    // No chains, just 1,000 singletons.
    BenchPool bench{CHAIN_LENGTH, 0, 1'000};
    {
        std::lock_guard lock{bench.pool.m_pool_mutex};
        bench.pool.RaiseRollingFee(CFeeRate{1'000'000'000'000});
        // An empty block removes nothing, but the rolling fee starts to decay only once a block
        // has followed the last raise.
        bench.pool.removeForBlock({}, 1);
    }
    int64_t now{GetTimeSeconds()};
    for (auto _ : state) {
        // Moves the mocked clock on before each call, so there is always elapsed time to decay
        // over.
        now += 11;
        SetMockTime(std::chrono::seconds{now});
        benchmark::DoNotOptimize(bench.pool.GetMinFee(300'000'000));
    }
    // Zero turns mocking off. The mocked time is global and would otherwise carry over into later
    // benchmarks.
    SetMockTime(std::chrono::seconds{0});
}

/** The full self-test of 10,000 entries: 5,000 singletons and 200 25-chains, every root funded in the tip. */
void MempoolCheck(benchmark::State& state)
{
    kernel::MemPoolOptions opts;
    // A ratio of 1 makes every call to check do the full test instead of a random share of them.
    opts.check_ratio = 1;
    PoolWithSignals fixture{opts, false};
    CCoinsViewCache tip{&CoinsViewEmpty::Get()};
    TxMaker maker;
    const auto funded{[&] {
        const COutPoint outpoint{maker.FreshOutpoint()};
        // Each root gets a coin of 2^40, created at height 1 and not a coinbase, so no maturity
        // rule applies to it.
        tip.InsertCoin(outpoint, Coin{CTxOut{CAmount{1} << 40, CScript{} << OP_TRUE}, 1, false}, false);
        return outpoint;
    }};
    for (size_t c{0}; c < 200; ++c) {
        // Each output pays half of what its transaction spends, so every input check holds.
        CAmount value{CAmount{1} << 39};
        std::vector<CTransactionRef> chain{maker.Spend({funded()}, 2, false, value)};
        while (chain.size() < CHAIN_LENGTH) {
            // The root's two outputs of 2^39 use up its coin of 2^40 exactly, the next two of 2^38
            // use up one of those, and so on. After 24 halvings the last transaction still pays
            // 2^15 = 32,768 per output, so no value reaches zero.
            value /= 2;
            chain.push_back(maker.Spend({COutPoint{chain.back()->GetHash(), 0}}, 2, false, value));
        }
        AddAll(*fixture.pool, chain);
    }
    while (fixture.pool->size() < 10'000) Add(*fixture.pool, maker.Spend({funded()}, 2, false, 1'000));
    for (auto _ : state) fixture.pool->check(tip, 100);
    state.counters["entries"] = static_cast<double>(fixture.pool->size());
}

} // namespace

// The iteration counts are fixed for the benchmarks whose pool changes as they run or is costly to
// rebuild, so that the library cannot pick a count that outgrows the prepared data.
BENCHMARK(MempoolAddSingleton)->Iterations(20'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(MempoolAddChainChild)->Iterations(20'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(MempoolAddJoining63Cluster)->Iterations(1'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(MempoolRemoveForBlock)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(MempoolEraseEntry)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(MempoolGetSortedIterators)->Unit(benchmark::kMillisecond);
BENCHMARK(MempoolSortFeeSizePairs)->Unit(benchmark::kMillisecond);
BENCHMARK(MempoolMiningOrderDiagram)->Unit(benchmark::kMillisecond);
BENCHMARK(MempoolMemoryPerEntry)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(MempoolTrimToSize)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(MempoolDropExpired)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(MempoolGetMinFeeDecay)->Iterations(100'000)->Unit(benchmark::kNanosecond);
BENCHMARK(MempoolCheck)->Unit(benchmark::kMillisecond);
