// Replacement policy on full clusters. The diagram check of a transaction replacing one leaf of a
// 64-transaction cluster (a chain, arg 0; a parent with 63 children, arg 1) with a higher fee: open a
// change set, stage, mark the leaf, CheckFeerateDiagramImproves, drop the change set — per check, as
// a multiple of the linearization driver (75,000 budget) on the resulting cluster ("x_linearize",
// target at most 2). CollectReplacementConflicts over direct conflicts in 100 clusters, per call.
#include <policy/rbf.h>

#include <bench/cpu_ratio.h>
#include <cluster_linearize.h>
#include <test/util/txmempool.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace mempool_test;
using namespace cluster_linearize;

constexpr uint64_t LINEARIZE_BUDGET{75'000};
constexpr uint32_t CLUSTER_SIZE{64};

/** One full cluster in the pool and a same-shaped replacement of its last leaf paying more. */
struct FullCluster {
    PoolWithSignals fixture{kernel::MemPoolOptions{}, false};
    CTxMemPool& pool{*fixture.pool};
    TxMaker maker;
    std::vector<CTransactionRef> txs;
    CTransactionRef replacement;

    explicit FullCluster(bool chain)
    {
        if (chain) {
            txs = Chain(maker, CLUSTER_SIZE);
        } else {
            txs.push_back(maker.Root(CLUSTER_SIZE - 1));
            for (uint32_t i{0}; i + 1 < CLUSTER_SIZE; ++i) txs.push_back(maker.Spend({COutPoint{txs[0]->GetHash(), i}}));
        }
        AddAll(pool, txs);
        replacement = maker.Spend({txs.back()->vin[0].prevout});
    }

    /** The cluster after the replacement, with the fees and weights the pool's graph holds. */
    DependencyGraph Resulting(CAmount replacement_fee) const
    {
        std::lock_guard lock{pool.m_pool_mutex};
        DependencyGraph graph;
        for (size_t i{0}; i < txs.size(); ++i) {
            const CTxMemPoolEntry& entry{*pool.GetEntry(txs[i]->GetHash())};
            const bool replaced{i + 1 == txs.size()};
            graph.AddTransaction({replaced ? replacement_fee : entry.GetModifiedFee(), static_cast<int32_t>(entry.GetAdjustedWeight())});
            for (size_t parent{0}; parent < i; ++parent) {
                if (txs[i]->vin[0].prevout.hash != txs[parent]->GetHash()) continue;
                SetType parents;
                parents.Set(static_cast<Position>(parent));
                graph.AddDependencies(parents, static_cast<Position>(i));
            }
        }
        return graph;
    }
};

constexpr CAmount REPLACEMENT_FEE{5'000};

std::string RowKey(const benchmark::State& state) { return "/" + std::to_string(state.range(0)); }

void RbfReferenceLinearize64(benchmark::State& state)
{
    const FullCluster cluster{state.range(0) == 0};
    const DependencyGraph graph{cluster.Resulting(REPLACEMENT_FEE)};
    const std::vector<Position> old{graph.Positions().begin(), graph.Positions().end()};
    const auto by_position{[](Position a, Position b) { return a <=> b; }};
    uint64_t seed{0};
    CpuRowTimer timer{state};
    for (auto _ : state) {
        benchmark::DoNotOptimize(Linearize(graph, old, false, LINEARIZE_BUDGET, ++seed, by_position).linearization.data());
    }
    timer.Finish("linearize" + RowKey(state), 1);
    state.SetLabel(state.range(0) == 0 ? "chain" : "fan of 63");
}
BENCHMARK(RbfReferenceLinearize64)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void CheckFeerateDiagramImproves64(benchmark::State& state)
{
    FullCluster cluster{state.range(0) == 0};
    CTxMemPool& pool{cluster.pool};
    std::lock_guard lock{pool.m_pool_mutex};
    const CTxMemPool::txiter leaf{*pool.GetIter(cluster.txs.back()->GetHash())};
    CpuRowTimer timer{state};
    for (auto _ : state) {
        const auto changeset{pool.OpenChangeSet()};
        changeset->StageEntry(cluster.replacement, REPLACEMENT_FEE, 0, 1, pool.CurrentSequence(), false, 0, {});
        changeset->MarkForRemoval(leaf);
        if (CheckFeerateDiagramImproves(*changeset)) state.SkipWithError("the replacement should improve the diagram");
    }
    const double best{timer.Finish("diagram" + RowKey(state), 1)};
    const double reference{BestNsPerItem("linearize" + RowKey(state))};
    if (reference > 0) state.counters["x_linearize"] = best / reference;
    state.SetLabel(state.range(0) == 0 ? "chain" : "fan of 63");
}
BENCHMARK(CheckFeerateDiagramImproves64)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void CollectReplacementConflicts100(benchmark::State& state)
{
    PoolWithSignals fixture{kernel::MemPoolOptions{}, false};
    CTxMemPool& pool{*fixture.pool};
    TxMaker maker;
    // 100 clusters of a parent and a child; the parents are the direct conflicts.
    std::vector<CTransactionRef> txs;
    for (uint32_t i{0}; i < MAX_CONFLICTING_CLUSTERS; ++i) {
        txs.push_back(maker.Root());
        txs.push_back(maker.Spend({COutPoint{txs.back()->GetHash(), 0}}));
    }
    AddAll(pool, txs);
    const CTransactionRef replacement{maker.Root()};
    std::lock_guard lock{pool.m_pool_mutex};
    CTxMemPool::setEntries direct;
    for (size_t i{0}; i < txs.size(); i += 2) direct.insert(*pool.GetIter(txs[i]->GetHash()));
    for (auto _ : state) {
        CTxMemPool::setEntries all;
        if (CollectReplacementConflicts(*replacement, pool, direct, all)) state.SkipWithError("100 clusters should pass");
        benchmark::DoNotOptimize(all.size());
    }
}
BENCHMARK(CollectReplacementConflicts100)->Unit(benchmark::kMicrosecond);

} // namespace
