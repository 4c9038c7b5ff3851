/*
 * Times cluster linearization on generated cluster shapes and labels results by comparing their
 * fee-rate diagram with that of a greedy ancestor-set algorithm. Graphs are built before the timed
 * loops, so generation does not enter the figures. The greedy order is timed itself, is the
 * yardstick in the label and is the start of the refinement run. Fixed cases are registered by
 * macro, the combinations of shape, size and cost limit by a global object's constructor during
 * static initialization.
 */
#include <cluster_linearize.h>

#include <policy/feerate.h>
#include <test/util/cluster_shapes.h>
#include <util/feerate.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace cluster_linearize;

const auto BY_POSITION{[](Position a, Position b) { return a <=> b; }};

std::vector<Position> Identity(const DependencyGraph& graph)
{
    return {graph.Positions().begin(), graph.Positions().end()};
}

/**
 * The yardstick: repeatedly emit the remaining transaction whose remaining ancestor set has the
 * highest rate, together with that set; ancestor sums are kept up to date as transactions leave.
 */
std::vector<Position> AncestorSetLinearize(const DependencyGraph& graph)
{
    // Indexed by position and left uninitialized; the graph's own positions are filled next, and
    // the loops below read no others.
    std::array<FeePerWeight, SetType::MAX_SIZE> ancestor_rate;
    for (const Position pos : graph.Positions()) ancestor_rate[pos] = graph.SumFeeRate(graph.Ancestors(pos));
    std::vector<Position> output;
    output.reserve(graph.TxCount());
    SetType remaining{graph.Positions()};
    while (remaining.Any()) {
        Position best{remaining.First()};
        for (const Position pos : remaining) {
            // On a tie the earlier candidate stays, which keeps the yardstick deterministic.
            if (CompareRateThenSmaller(ancestor_rate[pos], ancestor_rate[best]) > 0) best = pos;
        }
        // Emit the set parents first: fewer remaining ancestors first is a topological order.
        SetType todo{graph.Ancestors(best) & remaining};
        // An ancestor set includes the transaction itself, so a count of 1 means no parent is
        // still waiting. For an untouched chain 0, 1, 2 with 2 as best, the counts are 1, 2 and 3,
        // so 0 leaves first, then 1, then 2.
        while (todo.Any()) {
            Position next{todo.First()};
            for (const Position pos : todo) {
                if ((graph.Ancestors(pos) & todo).Count() == 1) {
                    next = pos;
                    break;
                }
            }
            todo.Reset(next);
            remaining.Reset(next);
            output.push_back(next);
            // next has already left remaining, so its own entry is not touched. With a parent of
            // fee 2 and a child of fee 10, both of weight 100, the child's entry goes from 12 over
            // 200 to 10 over 100.
            for (const Position descendant : graph.Descendants(next) & remaining) ancestor_rate[descendant] -= graph.FeeRate(next);
        }
    }
    return output;
}

std::string DiagramVerdict(const DependencyGraph& graph, const std::vector<Position>& ours, const std::vector<Position>& yardstick)
{
    // Two diagrams can cross, and then neither is better; hence the partial order and the fourth
    // answer.
    const auto order{CompareChunkDiagrams(ChunkFeerates(graph, ours), ChunkFeerates(graph, yardstick))};
    if (order == std::partial_ordering::greater) return "linearizer better";
    if (order == std::partial_ordering::less) return "ancestor sets better";
    if (order == std::partial_ordering::equivalent) return "equal";
    return "unordered";
}

/** The whole driver with a fresh seed per call; reports cost units per call and time per unit. */
void RunLinearize(benchmark::State& state, ClusterShape shape, Position count, uint64_t max_cost)
{
    const DependencyGraph graph{MakeClusterShape(shape, count)};
    const std::vector<Position> old{Identity(graph)};
    uint64_t seed{0};
    uint64_t total_cost{0};
    std::vector<Position> last;
    for (auto _ : state) {
        LinearizationResult result{Linearize(graph, old, false, max_cost, ++seed, BY_POSITION)};
        total_cost += result.cost;
        benchmark::DoNotOptimize(result.linearization.data());
        // The seed is incremented before use, so this keeps the first call's order, and the label
        // does not depend on how many iterations the library chooses.
        if (seed == 1) last = std::move(result.linearization);
    }
    state.counters["cost_per_call"] = benchmark::Counter(static_cast<double>(total_cost), benchmark::Counter::kAvgIterations);
    // Rate and invert together give seconds per unit: 2,000,000 units in 0.5 s show as 0.25
    // microseconds.
    state.counters["s_per_cost"] = benchmark::Counter(static_cast<double>(total_cost), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel(ClusterShapeName(shape) + ", " + DiagramVerdict(graph, last, AncestorSetLinearize(graph)));
}

void RunAncestorSets(benchmark::State& state, ClusterShape shape)
{
    const DependencyGraph graph{MakeClusterShape(shape, 64)};
    for (auto _ : state) benchmark::DoNotOptimize(AncestorSetLinearize(graph).data());
    state.SetLabel(ClusterShapeName(shape));
}

void EmitLinearization64(benchmark::State& state)
{
    const DependencyGraph graph{MakeClusterShape(ClusterShape::RANDOM_DENSE, 64)};
    ForestLinearizer forest{graph, 1};
    forest.SeedFromLinearization(Identity(graph));
    forest.BeginImprove();
    // Improvement runs to its end before timing starts, so each iteration emits from the same
    // finished forest.
    while (forest.ImproveStep()) {}
    for (auto _ : state) benchmark::DoNotOptimize(forest.EmitLinearization(BY_POSITION).data());
}
BENCHMARK(EmitLinearization64);

void RefineLinearization64(benchmark::State& state)
{
    const DependencyGraph graph{MakeClusterShape(ClusterShape::RANDOM_DENSE, 64)};
    const std::vector<Position> start{AncestorSetLinearize(graph)};
    std::vector<Position> order;
    for (auto _ : state) {
        // Refinement works in place, so every round must restart from the unrefined order; the
        // timed part includes this copy.
        order = start;
        RefineLinearization(graph, order);
        benchmark::DoNotOptimize(order.data());
    }
}
BENCHMARK(RefineLinearization64);

void FeeRateGetFee(benchmark::State& state)
{
    // 64-bit path for a real fee, 128-bit path beyond 2^33.
    const CFeeRate rate{state.range(0) == 64 ? CFeeRate{12'345, 678} : CFeeRate{(int64_t{1} << 40) + 7, 678}};
    int32_t vbytes{100};
    for (auto _ : state) {
        benchmark::DoNotOptimize(rate.GetFee(vbytes));
        // Cycles the size through 0 to 65535, so the call cannot be folded into a constant.
        vbytes = (vbytes + 1) & 0xffff;
    }
}
BENCHMARK(FeeRateGetFee)->Arg(64)->Arg(128);

void FeeRateGetFeePerK(benchmark::State& state)
{
    CFeeRate rate{state.range(0) == 64 ? CFeeRate{12'345, 678} : CFeeRate{(int64_t{1} << 40) + 7, 678}};
    for (auto _ : state) {
        // Passing the non-const object makes the compiler assume it changed, so the division is
        // not moved out of the loop.
        benchmark::DoNotOptimize(rate);
        benchmark::DoNotOptimize(rate.GetFeePerK());
    }
}
BENCHMARK(FeeRateGetFeePerK)->Arg(64)->Arg(128);

struct Registration {
    Registration()
    {
        for (const ClusterShape shape : ALL_CLUSTER_SHAPES) {
            const std::string name{ClusterShapeName(shape)};
            for (const uint64_t max_cost : {uint64_t{0}, uint64_t{75'000}}) {
                for (const Position count : {Position{16}, Position{32}, Position{64}}) {
                    // The lambda captures by value because it runs long after these loop variables
                    // are gone.
                    benchmark::RegisterBenchmark(("Linearize/" + name + "/" + std::to_string(count) + "tx/max_cost:" + std::to_string(max_cost)).c_str(),
                                                 [=](benchmark::State& state) { RunLinearize(state, shape, count, max_cost); })
                        ->Unit(benchmark::kMicrosecond);
                }
            }
            benchmark::RegisterBenchmark(("AncestorSetLinearize/" + name + "/64tx").c_str(),
                                         [=](benchmark::State& state) { RunAncestorSets(state, shape); })
                ->Unit(benchmark::kMicrosecond);
        }
        // The common case: relinearizing a short chain.
        for (const Position count : {Position{11}, Position{25}}) {
            benchmark::RegisterBenchmark(("Linearize/chain/" + std::to_string(count) + "tx/max_cost:75000").c_str(),
                                         [=](benchmark::State& state) { RunLinearize(state, ClusterShape::CHAIN, count, 75'000); })
                ->Unit(benchmark::kMicrosecond);
        }
    }
} g_registration;

} // namespace
