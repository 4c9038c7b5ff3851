/*
 * Times the operations of a TxGraph with Google Benchmark, from bulk additions and dependency
 * merging to order comparisons, staging rounds, trimming and block building. The first four
 * benchmarks build graphs of their own, while the later ones work on a single MixedGraph created
 * by whichever of them runs first. What they do to that graph carries over in registration order,
 * so transactions that survive trimming are still there for the builder walk and the sort. Fixed
 * iteration counts, where given, bound both the paused setup work and the growth of the shared
 * graph.
 */
#include <txgraph.h>

#include <bench/resident_memory.h>
#include <random.h>
#include <util/feerate.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <vector>

namespace {

using Rate = FeePerUnit<WeightTag>;

struct BenchTx : TxGraph::Ref {
    uint32_t id{0};
};

std::strong_ordering ById(const TxGraph::Ref& a, const TxGraph::Ref& b)
{
    // The cast is unchecked, so each Ref given to these graphs must be a BenchTx. Its id is set
    // before AddTransaction, so the order is settled before the graph can compare it.
    return static_cast<const BenchTx&>(a).id <=> static_cast<const BenchTx&>(b).id;
}

std::unique_ptr<TxGraph> MakeBenchGraph()
{
    // The deterministic generator makes the graph's random draws repeat from run to run. The
    // largest clusters of MixedGraph just reach the limit of 64 transactions, and the
    // 200-transaction groups of TxGraphTrimGroup exceed it.
    return MakeTxGraph(64, 101'000 * 4, 75'000, ById, std::make_unique<FastRandomContext>(true));
}

void TxGraphAddSingletons(benchmark::State& state)
{
    constexpr uint32_t COUNT{100'000};
    double accounted{0}, resident{0};
    for (auto _ : state) {
        state.PauseTiming();
        auto graph{MakeBenchGraph()};
        auto txs{std::make_unique<std::deque<BenchTx>>()};
        for (uint32_t i{0}; i < COUNT; ++i) txs->emplace_back().id = i;
        // Read after the Refs exist, so that their own storage is not charged to the graph.
        const uint64_t rss_before{bench::ResidentBytes()};
        state.ResumeTiming();
        // 977 and 331 are coprime, so a (fee, size) pair would repeat only after 323,387 additions
        // and these 100,000 are all different.
        for (uint32_t i{0}; i < COUNT; ++i) graph->AddTransaction((*txs)[i], Rate{1000 + i % 977, 400 + static_cast<int32_t>(i % 331)});
        state.PauseTiming();
        resident = std::max(resident, double(bench::ResidentBytes() - rss_before) / COUNT); // later rounds reuse freed pages
        accounted = double(graph->GetMainMemoryUsage()) / COUNT;
        // The graph goes before the Refs, so their destruction finds no live graph in which to
        // record removals.
        graph.reset();
        txs.reset();
        state.ResumeTiming();
    }
    // The total is divided by the elapsed time and then inverted: 300,000 additions in 60 ms are 5
    // million per second, shown as 200n seconds each.
    state.counters["ns_per_tx"] = benchmark::Counter(double(COUNT) * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["accounted_bytes_per_tx"] = accounted;
    state.counters["rss_bytes_per_tx"] = resident;
}
BENCHMARK(TxGraphAddSingletons)->Unit(benchmark::kMillisecond)->Iterations(3);

/** The same additions into a long-lived graph whose entry storage has already grown, as the pool's is. */
void TxGraphAddSingletonsWarm(benchmark::State& state)
{
    constexpr uint32_t COUNT{100'000};
    auto graph{MakeBenchGraph()};
    for (auto _ : state) {
        state.PauseTiming();
        auto txs{std::make_unique<std::deque<BenchTx>>()};
        for (uint32_t i{0}; i < COUNT; ++i) txs->emplace_back().id = i;
        state.ResumeTiming();
        for (uint32_t i{0}; i < COUNT; ++i) graph->AddTransaction((*txs)[i], Rate{1000 + i % 977, 400 + static_cast<int32_t>(i % 331)});
        state.PauseTiming();
        txs.reset(); // every Ref dies; applying the removals empties the graph again
        (void)graph->GetMainMemoryUsage();
        state.ResumeTiming();
    }
    state.counters["ns_per_tx"] = benchmark::Counter(double(COUNT) * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(TxGraphAddSingletonsWarm)->Unit(benchmark::kMillisecond)->Iterations(4);

void TxGraphBuildClusters(benchmark::State& state)
{
    constexpr uint32_t CLUSTERS{10'000}, SIZE{10};
    double apply_ns{0};
    for (auto _ : state) {
        state.PauseTiming();
        auto graph{MakeBenchGraph()};
        std::deque<BenchTx> txs;
        for (uint32_t i{0}; i < CLUSTERS * SIZE; ++i) {
            txs.emplace_back().id = i;
            // 7919 is coprime to 1000, so the fees visit all values from 100 to 1099 before
            // repeating: 100, 1019, 938 and so on.
            graph->AddTransaction(txs.back(), Rate{100 + (i * 7919) % 1000, 400});
        }
        state.ResumeTiming();
        for (uint32_t c{0}; c < CLUSTERS; ++c) {
            // Cluster 0 links 0-1, 1-2 up to 8-9, and cluster 1 links 10 to each of 11 to 19, so
            // both shapes cost nine dependencies.
            const uint32_t base{c * SIZE};
            for (uint32_t k{1}; k < SIZE; ++k) {
                // Even clusters are chains, odd ones stars.
                graph->AddDependency(txs[c % 2 == 0 ? base + k - 1 : base], txs[base + k]);
            }
        }
        // A second clock inside the timed part singles out the merging; its counter keeps the last
        // round's figure only.
        const auto start{std::chrono::steady_clock::now()};
        (void)graph->GetMainMemoryUsage(); // groups and merges, nothing more
        apply_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        for (uint32_t c{0}; c < CLUSTERS; ++c) benchmark::DoNotOptimize(graph->GetCluster(txs[c * SIZE], TxGraph::Level::TOP));
        state.PauseTiming();
        graph.reset();
        state.ResumeTiming();
    }
    state.counters["ns_per_tx"] = benchmark::Counter(double(CLUSTERS * SIZE) * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["apply_ns_per_tx"] = apply_ns / (CLUSTERS * SIZE);
}
BENCHMARK(TxGraphBuildClusters)->Unit(benchmark::kMillisecond)->Iterations(3);

// The library may call this function several times while it looks for an iteration count. Each
// call builds its own graph, so the removals at the end never reach a later call's comparisons.
void TxGraphCompareMainOrder(benchmark::State& state)
{
    constexpr uint32_t COUNT{100'000};
    auto graph{MakeBenchGraph()};
    std::deque<BenchTx> txs;
    for (uint32_t i{0}; i < COUNT; ++i) {
        txs.emplace_back().id = i;
        graph->AddTransaction(txs.back(), Rate{100 + (i * 7919) % 1000, 400});
    }
    for (uint32_t i{0}; i + 1 < COUNT; ++i) {
        // Makes chains of five: 0 to 4 are linked, 4 and 5 are not.
        if (i % 5 != 4) graph->AddDependency(txs[i], txs[i + 1]);
    }
    (void)graph->DoWork(UINT64_MAX);
    FastRandomContext rng{true};
    for (auto _ : state) {
        benchmark::DoNotOptimize(graph->CompareMainOrder(txs[rng.Below(COUNT)], txs[rng.Below(COUNT)]));
    }
    // Removing every tenth transaction, then background work in the pool's steps.
    for (uint32_t i{0}; i < COUNT; i += 10) graph->RemoveTransaction(txs[i]);
    const auto start{std::chrono::steady_clock::now()};
    // Starts at one because the call that returns true ends the loop without running its body.
    int rounds{1};
    while (!graph->DoWork(375'000)) ++rounds;
    state.counters["dowork_ms_after_removals"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.counters["dowork_rounds"] = rounds;
}
BENCHMARK(TxGraphCompareMainOrder);

/** A main level of about 100,000 transactions in singletons, 10-chains, 25-chains, 64-transaction
 * clusters and pairs of 20-transaction clusters for replacement rounds, all linearized. */
struct MixedGraph {
    static constexpr uint32_t REPLACEMENT_PAIRS{250};
    std::unique_ptr<TxGraph> graph{MakeBenchGraph()};
    // pair_heads points into this deque, which is sound because emplace_back does not move
    // existing elements. Declared after the graph, the Refs are destroyed while it is still alive.
    std::deque<BenchTx> txs;
    std::vector<BenchTx*> pair_heads; // first transaction of each 20-transaction cluster
    FastRandomContext rng{true};

    BenchTx& Add()
    {
        BenchTx& tx{txs.emplace_back()};
        tx.id = static_cast<uint32_t>(txs.size());
        // Fees run from 100 to 10,099 and sizes from 400 to 2,399. Braces evaluate left to right,
        // so the fee is always drawn first and the sequence is reproducible.
        graph->AddTransaction(tx, Rate{static_cast<int64_t>(100 + rng.Below(10'000)), static_cast<int32_t>(400 + rng.Below(2'000))});
        return tx;
    }
    BenchTx& AddCluster(uint32_t count, bool chain)
    {
        BenchTx& head{Add()};
        BenchTx* prev{&head};
        for (uint32_t i{1}; i < count; ++i) {
            BenchTx& tx{Add()};
            graph->AddDependency(chain ? *prev : head, tx);
            prev = &tx;
        }
        return head;
    }
    // Adds 25,000 + 20,000 + 20,000 + 25,600 + 10,000 = 100,600 transactions. In the last group
    // even heads lead chains and odd ones stars, so each replacement pair joins one of each.
    MixedGraph()
    {
        for (uint32_t i{0}; i < 25'000; ++i) Add();
        for (uint32_t i{0}; i < 2'000; ++i) AddCluster(10, true);
        for (uint32_t i{0}; i < 800; ++i) AddCluster(25, true);
        for (uint32_t i{0}; i < 400; ++i) AddCluster(64, i % 2 == 0);
        for (uint32_t i{0}; i < 2 * REPLACEMENT_PAIRS; ++i) pair_heads.push_back(&AddCluster(20, i % 2 == 0));
        while (!graph->DoWork(UINT64_MAX)) {}
    }
};

MixedGraph& SharedMixedGraph()
{
    static MixedGraph mixed;
    return mixed;
}

void TxGraphReplacementRound(benchmark::State& state)
{
    const bool commit{state.range(0) == 1};
    auto& mixed{SharedMixedGraph()};
    std::deque<BenchTx> replacements;
    uint32_t round{0};
    for (auto _ : state) {
        // Committed rounds merge their pair; aborted rounds may reuse one.
        const uint32_t pair{commit ? round++ % MixedGraph::REPLACEMENT_PAIRS : 0};
        mixed.graph->StartStaging();
        BenchTx& tx{replacements.emplace_back()};
        // Ids start at 1,000,001, far above those of MixedGraph, which count up from 1 to little
        // more than 100,000.
        tx.id = 1'000'000 + static_cast<uint32_t>(replacements.size());
        // At 125 per unit of size this outbids any transaction of MixedGraph, whose best possible
        // rate is 10,099 / 400, about 25. Its two parents join 20 + 20 + 1 = 41 transactions,
        // which stays within the cluster limit.
        mixed.graph->AddTransaction(tx, Rate{50'000, 400});
        mixed.graph->AddDependency(*mixed.pair_heads[2 * pair], tx);
        mixed.graph->AddDependency(*mixed.pair_heads[2 * pair + 1], tx);
        const auto [main_diagram, staging_diagram]{mixed.graph->GetMainStagingDiagrams()};
        benchmark::DoNotOptimize(CompareChunkDiagrams(staging_diagram, main_diagram));
        if (commit) {
            mixed.graph->CommitStaging();
        } else {
            mixed.graph->AbortStaging();
        }
    }
    // Read while the replacements are alive; they are destroyed on return, which takes the
    // committed ones out of the shared graph.
    state.counters["tx_count"] = mixed.graph->GetTransactionCount(TxGraph::Level::MAIN);
}
// One iteration per pair, so a committing run uses each pair once and the modulo never returns to
// one already merged.
BENCHMARK(TxGraphReplacementRound)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(MixedGraph::REPLACEMENT_PAIRS);

void TxGraphTrimGroup(benchmark::State& state)
{
    auto& mixed{SharedMixedGraph()};
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<BenchTx*> group;
        for (uint32_t i{0}; i < 200; ++i) {
            group.push_back(&mixed.Add());
            // Each transaction after the first depends on a random earlier one, which makes a
            // single tree of 200. The first is skipped because it has no earlier one to draw.
            if (i > 0) mixed.graph->AddDependency(*group[mixed.rng.Below(i)], *group[i]);
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(mixed.graph->Trim());
        state.PauseTiming();
        (void)mixed.graph->GetMainMemoryUsage();
        state.ResumeTiming();
    }
}
BENCHMARK(TxGraphTrimGroup)->Unit(benchmark::kMicrosecond)->Iterations(20);

void TxGraphBuilderWalk(benchmark::State& state)
{
    auto& mixed{SharedMixedGraph()};
    // Finishes what earlier benchmarks left pending, so that the walk does not pay for it.
    while (!mixed.graph->DoWork(UINT64_MAX)) {}
    size_t chunks{0};
    for (auto _ : state) {
        chunks = 0;
        auto builder{mixed.graph->GetBlockBuilder()};
        while (auto chunk{builder->GetCurrentChunk()}) {
            benchmark::DoNotOptimize(chunk);
            // Moves the builder on; without it the same chunk would come back and the loop would
            // not end.
            builder->Include();
            ++chunks;
        }
    }
    state.counters["chunks"] = double(chunks);
    state.counters["ns_per_chunk"] = benchmark::Counter(double(chunks) * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(TxGraphBuilderWalk)->Unit(benchmark::kMillisecond);

/** The yardstick of the walk: sorting as many (fee, size) pairs by rate. */
void TxGraphSortChunkRates(benchmark::State& state)
{
    auto& mixed{SharedMixedGraph()};
    std::vector<Rate> rates;
    {
        auto builder{mixed.graph->GetBlockBuilder()};
        while (auto chunk{builder->GetCurrentChunk()}) {
            rates.push_back(chunk->second);
            builder->Include();
        }
    }
    FastRandomContext rng{true};
    // A Fisher-Yates shuffle: the builder delivers chunks from the highest rate down, and sorting
    // input already in order would flatter the yardstick. With fewer than two rates nothing is
    // swapped.
    for (size_t i{rates.size()}; i > 1; --i) std::swap(rates[i - 1], rates[rng.Below(i)]);
    for (auto _ : state) {
        state.PauseTiming();
        // Each iteration needs a fresh shuffled copy, since the sort leaves its input ordered.
        auto copy{rates};
        state.ResumeTiming();
        std::sort(copy.begin(), copy.end(), [](const Rate& a, const Rate& b) { return a > b; });
        benchmark::DoNotOptimize(copy.data());
    }
    state.counters["ns_per_chunk"] = benchmark::Counter(double(rates.size()) * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(TxGraphSortChunkRates)->Unit(benchmark::kMillisecond);

void TxGraphWorstMainChunk(benchmark::State& state)
{
    auto& mixed{SharedMixedGraph()};
    for (auto _ : state) benchmark::DoNotOptimize(mixed.graph->GetWorstMainChunk());
}
BENCHMARK(TxGraphWorstMainChunk);

} // namespace
