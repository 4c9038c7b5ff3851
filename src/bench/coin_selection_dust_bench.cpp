// The randomized coin-selection methods on a dust pool: 100,000 one-coin groups of 0.001 ZLT
// (68-vbyte inputs at 2000/kvB) under a payment's weight limit, which no set of them can fill up to
// the 5 ZLT target, with and without one group of 30 ZLT: the knapsack then answers the large
// group or the weight error, and single random draw gathers dust until it draws the large one.
// The pools are pointers to groups that live in one shared pool, as the selection driver passes
// them; every row copies the pointers per call, as the methods reorder them.
#include <random.h>
#include <wallet/coinselection.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

using namespace wallet;

constexpr int INPUT_BYTES{68};
constexpr CAmount DUST{100'000};
constexpr CAmount TARGET{5 * COIN};
constexpr CAmount CHANGE_TARGET{60'000};
/** A payment's limit less its outputs and change: room for about 1,470 dust inputs. */
constexpr int MAX_SELECTION_WEIGHT{400'000 - 4 * (11 + 31 + 31)};

struct DustPool {
    FastRandomContext rng{true};
    SelectionParams params{rng};
    std::vector<OutputGroup> groups;
    std::vector<const OutputGroup*> dust;
    std::vector<const OutputGroup*> dust_and_large;

    DustPool()
    {
        params.effective_feerate = CFeeRate{2'000};
        params.long_term_feerate = CFeeRate{10'000};
        groups.reserve(100'001);
        for (uint32_t i{0}; i <= 100'000; ++i) {
            const CAmount value{i < 100'000 ? DUST : 30 * COIN};
            const auto coin{std::make_shared<COutput>(COutPoint{Txid{}, i}, CTxOut{value, CScript{}}, 6, INPUT_BYTES, true, true, 0,
                                                      false, params.effective_feerate)};
            OutputGroup group{params};
            group.Insert(coin, 0, 0);
            groups.push_back(group);
        }
        for (const OutputGroup& group : groups) dust_and_large.push_back(&group);
        dust.assign(dust_and_large.begin(), dust_and_large.end() - 1);
    }
};

const DustPool& SharedDustPool()
{
    static const DustPool pool;
    return pool;
}

void KnapsackDustAndLargeCoin(benchmark::State& state)
{
    const DustPool& pool{SharedDustPool()};
    FastRandomContext rng{true};
    for (auto _ : state) {
        std::vector<const OutputGroup*> groups{pool.dust_and_large};
        const auto result{KnapsackSolver(groups, TARGET, CHANGE_TARGET, rng, MAX_SELECTION_WEIGHT)};
        if (!result || result->GetInputSet().size() != 1) state.SkipWithError("the knapsack should answer the large coin");
    }
}
BENCHMARK(KnapsackDustAndLargeCoin)->Unit(benchmark::kMillisecond);

void KnapsackDustAlone(benchmark::State& state)
{
    const DustPool& pool{SharedDustPool()};
    FastRandomContext rng{true};
    for (auto _ : state) {
        std::vector<const OutputGroup*> groups{pool.dust};
        if (KnapsackSolver(groups, TARGET, CHANGE_TARGET, rng, MAX_SELECTION_WEIGHT)) state.SkipWithError("no subset should fit");
    }
}
BENCHMARK(KnapsackDustAlone)->Unit(benchmark::kMillisecond);

void SingleRandomDrawDust(benchmark::State& state)
{
    const DustPool& pool{SharedDustPool()};
    FastRandomContext rng{true};
    for (auto _ : state) {
        std::vector<const OutputGroup*> groups{pool.dust};
        if (SelectBySingleRandomDraw(groups, TARGET, 3'000, rng, MAX_SELECTION_WEIGHT)) state.SkipWithError("no draw should fit");
    }
}
BENCHMARK(SingleRandomDrawDust)->Unit(benchmark::kMillisecond);

} // namespace
