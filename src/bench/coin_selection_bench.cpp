// The four coin-selection algorithms on one pool of 10,000 one-coin groups (68-vbyte inputs,
// values spread from 10^4 to 10^8 zlettins, effective rate 10000/kvB above the long-term 5000/kvB),
// each as a multiple of copying that pool and sorting it in branch-and-bound order ("x_sort").
// Targets: branch-and-bound without and with a changeless solution at most 5, CoinGrinder to its
// try limit at most 5, single random draw at most 3, knapsack without an exact match at most 60.
// Every row copies the pool per call, as the algorithms reorder it.
// The driver row works on a wallet of 10,000 confirmed P2WPKH coins, collected once: (a) grouping
// under the default ladder, (b) the four algorithms once each on the rung-1 lists, (c) the whole
// selection for a target of about 50 coins, and (c) again with partial-spend avoidance over coins
// paid to 500 scripts.
#include <bench/cpu_ratio.h>
#include <bench/wallet_coins_fixture.h>
#include <policy/policy.h>
#include <random.h>
#include <wallet/coincontrol.h>
#include <wallet/coinselection.h>
#include <wallet/spend.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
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

/** The parameters of a P2WPKH payment at 20000/kvB, four times the long-term rate: CoinGrinder runs. */
void FillDriverParams(SelectionParams& params)
{
    params.effective_feerate = CFeeRate{20'000};
    params.long_term_feerate = CFeeRate{5'000};
    params.discard_feerate = CFeeRate{3'000};
    params.change_output_size = 31;
    params.change_spend_size = INPUT_BYTES;
    params.change_fee = params.effective_feerate.GetFee(params.change_output_size);
    params.cost_of_change = params.change_fee + params.discard_feerate.GetFee(params.change_spend_size);
    params.min_change_target = 50'000 + params.change_fee;
    params.min_viable_change = 294;
    params.size_without_inputs = 10 + 31 + 31;
    params.tx_version = 2;
}

/** The four rows are timed in turn within every iteration, so load changes cannot skew the ratio. */
void CoinSelectionDriver(benchmark::State& state)
{
    static CoinsWallet plain{1, 500};
    std::lock_guard lock{plain.wallet->cs_wallet};
    const CWallet& wallet{*plain.wallet};
    FastRandomContext rng{true};
    SelectionParams params{rng};
    FillDriverParams(params);
    SelectionParams grouped_params{params};
    grouped_params.avoid_partial_spends = true;
    CoinsByType available{CollectAvailableCoins(wallet, nullptr, params.effective_feerate)};
    if (available.CoinCount() != static_cast<size_t>(CoinsWallet::COINS)) state.SkipWithError("unexpected coin count");
    const std::vector<FilterRung> ladder{BuildFilterLadder(true, 25, 25, false, true)};
    const CCoinControl coin_control;
    const CoinsByType no_preselection;
    // About 50 coins' worth of effective value.
    const CAmount target{*available.total_effective_value / CoinsWallet::COINS * 50};

    double a_ns{0}, b_ns{0}, c_ns{0}, c_aps_ns{0};
    int64_t calls{0};
    size_t inputs{0}, aps_inputs{0};
    for (auto _ : state) {
        double start{ThreadCpuNs()};
        GroupsByFilter groups{GroupCoinsForFilters(wallet, available, params, ladder)};
        a_ns += ThreadCpuNs() - start;

        GroupLists& lists{groups.at(ladder[0].filter).by_type.at(OutputType::BECH32)};
        std::vector<OutputGroup> bnb{lists.positive}, knapsack{lists.mixed}, cg{lists.positive}, srd{lists.positive};
        const int max_weight{static_cast<int>(MAX_STANDARD_TX_WEIGHT) - 4 * params.size_without_inputs};
        start = ThreadCpuNs();
        benchmark::DoNotOptimize(SelectByBranchAndBound(bnb, target, params.cost_of_change, max_weight));
        benchmark::DoNotOptimize(KnapsackSolver(knapsack, target, params.min_change_target, rng, max_weight));
        benchmark::DoNotOptimize(SelectByCoinGrinder(cg, target, params.min_change_target, max_weight));
        benchmark::DoNotOptimize(SelectBySingleRandomDraw(srd, target, params.change_fee, rng, max_weight));
        b_ns += ThreadCpuNs() - start;

        start = ThreadCpuNs();
        const util::Result<SelectionResult> result{RunCoinSelection(wallet, available, no_preselection, target, coin_control, params)};
        c_ns += ThreadCpuNs() - start;
        if (!result) state.SkipWithError("the selection should fund the target");
        inputs = result ? result->GetInputSet().size() : 0;

        start = ThreadCpuNs();
        const util::Result<SelectionResult> grouped{RunCoinSelection(wallet, available, no_preselection, target, coin_control, grouped_params)};
        c_aps_ns += ThreadCpuNs() - start;
        if (!grouped) state.SkipWithError("the grouped selection should fund the target");
        aps_inputs = grouped ? grouped->GetInputSet().size() : 0;
        ++calls;
    }
    state.counters["a_group_ms"] = a_ns / calls / 1e6;
    state.counters["b_algorithms_ms"] = b_ns / calls / 1e6;
    state.counters["c_select_ms"] = c_ns / calls / 1e6;
    state.counters["c_aps_select_ms"] = c_aps_ns / calls / 1e6;
    state.counters["c_x_a_plus_b"] = c_ns / (a_ns + b_ns);
    state.counters["c_inputs"] = static_cast<double>(inputs);
    state.counters["c_aps_inputs"] = static_cast<double>(aps_inputs);
}
BENCHMARK(CoinSelectionDriver)->Unit(benchmark::kMillisecond)->MinTime(2);

} // namespace

