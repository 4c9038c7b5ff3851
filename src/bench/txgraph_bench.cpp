#include <txgraph.h>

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
    return static_cast<const BenchTx&>(a).id <=> static_cast<const BenchTx&>(b).id;
}

std::unique_ptr<TxGraph> MakeBenchGraph()
{
    return MakeTxGraph(64, 101'000 * 4, 75'000, ById, std::make_unique<FastRandomContext>(true));
}

/** Resident set size of the process in bytes. */
uint64_t ResidentBytes()
{
    long pages_total{0}, pages_resident{0};
    if (FILE* file{std::fopen("/proc/self/statm", "r")}) {
        if (std::fscanf(file, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
        std::fclose(file);
    }
    return static_cast<uint64_t>(pages_resident) * 4096;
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
        const uint64_t rss_before{ResidentBytes()};
        state.ResumeTiming();
        for (uint32_t i{0}; i < COUNT; ++i) graph->AddTransaction((*txs)[i], Rate{1000 + i % 977, 400 + static_cast<int32_t>(i % 331)});
        state.PauseTiming();
        resident = std::max(resident, double(ResidentBytes() - rss_before) / COUNT); // later rounds reuse freed pages
        accounted = double(graph->GetMainMemoryUsage()) / COUNT;
        graph.reset();
        txs.reset();
        state.ResumeTiming();
    }
    state.counters["ns_per_tx"] = benchmark::Counter(double(COUNT) * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["accounted_bytes_per_tx"] = accounted;
    state.counters["rss_bytes_per_tx"] = resident;
}
BENCHMARK(TxGraphAddSingletons)->Unit(benchmark::kMillisecond)->Iterations(3);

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
            graph->AddTransaction(txs.back(), Rate{100 + (i * 7919) % 1000, 400});
        }
        state.ResumeTiming();
        for (uint32_t c{0}; c < CLUSTERS; ++c) {
            const uint32_t base{c * SIZE};
            for (uint32_t k{1}; k < SIZE; ++k) {
                // Even clusters are chains, odd ones stars.
                graph->AddDependency(txs[c % 2 == 0 ? base + k - 1 : base], txs[base + k]);
            }
        }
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
    int rounds{1};
    while (!graph->DoWork(375'000)) ++rounds;
    state.counters["dowork_ms_after_removals"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.counters["dowork_rounds"] = rounds;
}
BENCHMARK(TxGraphCompareMainOrder);

} // namespace
