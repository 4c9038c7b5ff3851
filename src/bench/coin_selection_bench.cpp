// The four coin-selection algorithms on one pool of 10,000 one-coin groups (68-vbyte inputs,
// values spread from 10^4 to 10^8 zlettins, effective rate 10000/kvB above the long-term 5000/kvB),
// each as a multiple of copying that pool and sorting it in branch-and-bound order ("x_sort").
// Targets: branch-and-bound without and with a changeless solution at most 5, CoinGrinder to its
// try limit at most 5, single random draw at most 3, knapsack without an exact match at most 60.
// Every row copies the pool per call, as the algorithms reorder it.
#include <bench/cpu_ratio.h>
#include <random.h>
#include <wallet/coinselection.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace {

using namespace wallet;

constexpr int NO_WEIGHT_LIMIT{std::numeric_limits<int>::max()};
constexpr int INPUT_BYTES{68};
/** Every selection amount is a multiple of this, so targets off the grid have no exact match. */
constexpr CAmount GRID{1024};
constexpr CAmount COST_OF_CHANGE{514};

struct Pool {
    FastRandomContext rng{true};
    SelectionParams params{rng};
    std::vector<OutputGroup> groups;
    CAmount total{0};

    Pool()
    {
        params.effective_feerate = CFeeRate{10'000};
        params.long_term_feerate = CFeeRate{5'000};
        const CAmount fee{params.effective_feerate.GetFee(INPUT_BYTES)};
        FastRandomContext values{true};
        for (uint32_t i{0}; i < 10'000; ++i) {
            const double exponent{4.0 + 4.0 * static_cast<double>(values.Next64() >> 11) * 0x1.0p-53};
            const CAmount amount{std::max<CAmount>(GRID, static_cast<CAmount>(std::pow(10.0, exponent)) / GRID * GRID)};
            Txid txid;
            const auto coin{std::make_shared<COutput>(COutPoint{txid, i}, CTxOut{amount + fee, CScript{}}, 6, INPUT_BYTES,
                                                      true, true, 0, false, params.effective_feerate)};
            OutputGroup group{params};
            group.Insert(coin, 0, 0);
            groups.push_back(group);
            total += group.GetSelectionAmount();
        }
    }

    /** The amount of every seventh group: a target the pool certainly meets exactly. */
    CAmount SubsetAmount() const
    {
        CAmount sum{0};
        for (size_t i{0}; i < 1'000; i += 7) sum += groups[i].GetSelectionAmount();
        return sum;
    }
};

const Pool& SharedPool()
{
    static const Pool pool;
    return pool;
}

void ReportRatio(benchmark::State& state, CpuRowTimer& timer, const char* key)
{
    const double best{timer.Finish(key, 1)};
    const double reference{BestNsPerItem("sort")};
    if (reference > 0) state.counters["x_sort"] = best / reference;
}

void CoinSelectionReferenceSort(benchmark::State& state)
{
    const Pool& pool{SharedPool()};
    CpuRowTimer timer{state};
    for (auto _ : state) {
        std::vector<OutputGroup> groups{pool.groups};
        std::sort(groups.begin(), groups.end(), [](const OutputGroup& a, const OutputGroup& b) {
            if (a.GetSelectionAmount() != b.GetSelectionAmount()) return a.GetSelectionAmount() > b.GetSelectionAmount();
            return a.fee - a.long_term_fee < b.fee - b.long_term_fee;
        });
        benchmark::DoNotOptimize(groups.data());
    }
    timer.Finish("sort", 1);
}
BENCHMARK(CoinSelectionReferenceSort)->Unit(benchmark::kMillisecond);

/** Arg 0: a target one above a grid point, so the window up to the cost of change holds no
 *  reachable amount; arg 1: a target the pool meets exactly. */
void BranchAndBound(benchmark::State& state)
{
    const Pool& pool{SharedPool()};
    const bool solvable{state.range(0) == 1};
    const CAmount target{pool.SubsetAmount() + (solvable ? 0 : 1)};
    CpuRowTimer timer{state};
    for (auto _ : state) {
        std::vector<OutputGroup> groups{pool.groups};
        const auto result{SelectByBranchAndBound(groups, target, COST_OF_CHANGE, NO_WEIGHT_LIMIT)};
        if (result.has_value() != solvable) state.SkipWithError("unexpected outcome of the search");
    }
    ReportRatio(state, timer, solvable ? "bnb_found" : "bnb_none");
    state.SetLabel(solvable ? "changeless solution" : "no changeless solution");
}
BENCHMARK(BranchAndBound)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void CoinGrinderTryLimit(benchmark::State& state)
{
    const Pool& pool{SharedPool()};
    const CAmount target{pool.SubsetAmount()};
    CpuRowTimer timer{state};
    bool completed{true};
    for (auto _ : state) {
        std::vector<OutputGroup> groups{pool.groups};
        const auto result{SelectByCoinGrinder(groups, target, 50'000, NO_WEIGHT_LIMIT)};
        if (!result) state.SkipWithError("the search should fund the target");
        completed = result && result->IsSearchCompleted();
    }
    if (completed) state.SkipWithError("the search should stop at its try limit");
    ReportRatio(state, timer, "cg");
}
BENCHMARK(CoinGrinderTryLimit)->Unit(benchmark::kMillisecond);

void SingleRandomDraw(benchmark::State& state)
{
    const Pool& pool{SharedPool()};
    FastRandomContext rng{true};
    CpuRowTimer timer{state};
    for (auto _ : state) {
        std::vector<OutputGroup> groups{pool.groups};
        const auto result{SelectBySingleRandomDraw(groups, 5 * COIN, 310, rng, NO_WEIGHT_LIMIT)};
        if (!result) state.SkipWithError("the draw should fund the target");
    }
    ReportRatio(state, timer, "srd");
}
BENCHMARK(SingleRandomDraw)->Unit(benchmark::kMillisecond);

void KnapsackNoExactMatch(benchmark::State& state)
{
    const Pool& pool{SharedPool()};
    FastRandomContext rng{true};
    // Off the grid, and so is the target plus the change target: both subset-sum runs take all
    // 1000 repetitions.
    const CAmount target{5 * COIN + 1};
    CpuRowTimer timer{state};
    for (auto _ : state) {
        std::vector<OutputGroup> groups{pool.groups};
        const auto result{KnapsackSolver(groups, target, 50'000, rng, NO_WEIGHT_LIMIT)};
        if (!result) state.SkipWithError("the knapsack should fund the target");
    }
    ReportRatio(state, timer, "knapsack");
}
BENCHMARK(KnapsackNoExactMatch)->Unit(benchmark::kMillisecond);

} // namespace
