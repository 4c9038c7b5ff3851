/*
 * Times the parts of fee estimation: the scan for a median fee rate, recording a confirmation, the
 * decay of the averages at each block, and the rounding of a fee filter. The statistics objects
 * are built from one shared bucket grid plus the parameters of a horizon, and each benchmark fills
 * its own. A plain integer sum serves as yardstick for the scan.
 */
#include <policy/feerate.h>
#include <policy/fees/block_policy_estimator.h>
#include <policy/fees/fee_filter_rounder.h>
#include <random.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <numeric>
#include <vector>

namespace {

struct Grid {
    std::vector<double> buckets;
    std::map<double, unsigned int> bucketMap;
    Grid() { BuildFeeBuckets(buckets, bucketMap); }
};

// Built once and kept until exit, so the grid outlives every statistics object made from it.
const Grid& SharedGrid()
{
    static const Grid grid;
    return grid;
}

TxConfirmStats MakeRecord(FeeEstimateHorizon horizon)
{
    const HorizonParams& p{GetHorizonParams(horizon)};
    return TxConfirmStats{SharedGrid().buckets, SharedGrid().bucketMap, p.periods, p.decay, p.scale};
}

// The widest scan: the long record at target 2, every ring cell and every average non-zero.
void EstimateMedianValLongFull(benchmark::State& state)
{
    const Grid& grid{SharedGrid()};
    TxConfirmStats stats{MakeRecord(FeeEstimateHorizon::LONG_HALFLIFE)};
    const unsigned int height{5000};
    // One rate per bucket: 50 for the first, otherwise just above the preceding boundary. If
    // buckets[3] were 120, bucket 4 would get 121.
    const auto rate_of = [&](unsigned int b) { return b == 0 ? 50.0 : grid.buckets[b - 1] + 1; };
    for (unsigned int b{0}; b < grid.buckets.size(); ++b) stats.AddUnconfirmed(0, rate_of(b));
    // Heights 0 and 1008 are equal modulo 1008, so this rotation meets the entries just added. The
    // fill below comes later and covers that remainder again, at height 4032.
    stats.RotateBlock(1008);
    for (unsigned int b{0}; b < grid.buckets.size(); ++b) {
        const double rate{rate_of(b)};
        // Heights 3992 to 4999 are 1008 in a row, so each remainder modulo 1008 occurs once.
        for (unsigned int h{height - 1008}; h < height; ++h) stats.AddUnconfirmed(h, rate);
        // Spreads 40 different confirmation times over 1 to 1100: i = 12 gives 1 + 1164 % 1100 =
        // 65.
        for (int i{0}; i < 40; ++i) stats.RecordConfirmed(1 + (i * 97) % 1100, rate);
        const unsigned int idx{stats.AddUnconfirmed(height - 500, rate)};
        // Takes out the extra entry added at 4500 as of height 4990, 490 blocks later; idx is the
        // bucket that the add returned.
        stats.removeTx(height - 500, height - 10, idx, false);
    }
    for (auto _ : state) benchmark::DoNotOptimize(stats.EstimateMedianVal(2, 0.1, 0.85, height));
    // The same 238,422 items as the yardstick below; change both together to keep the rates
    // comparable.
    state.SetItemsProcessed(state.iterations() * 1006 * 237);
}

// Yardstick for the scan above: a plain sum of as many contiguous 32-bit integers.
void SumContiguousInt32Reference(benchmark::State& state)
{
    std::vector<int32_t> cells(1006 * 237);
    std::iota(cells.begin(), cells.end(), 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(cells.data());
        // The cells add up to about 28.4 billion, too much for 32 bits.
        int64_t sum{0};
        for (const int32_t c : cells) sum += c;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * cells.size());
}

void RecordConfirmedHorizon(benchmark::State& state)
{
    TxConfirmStats stats{MakeRecord(static_cast<FeeEstimateHorizon>(state.range(0)))};
    FastRandomContext rng{true};
    std::vector<double> rates(1024);
    for (double& r : rates) r = 100.0 + static_cast<double>(rng.Below(1'000'000));
    size_t i{0};
    for (auto _ : state) {
        // Confirmation times cycle through 1, 2, 3 and the rates are drawn beforehand, so random
        // generation is not timed.
        stats.RecordConfirmed(1 + static_cast<int>(i % 3), rates[i % rates.size()]);
        ++i;
    }
}

void DecayAveragesPerBlock(benchmark::State& state)
{
    TxConfirmStats short_stats{MakeRecord(FeeEstimateHorizon::SHORT_HALFLIFE)};
    TxConfirmStats med_stats{MakeRecord(FeeEstimateHorizon::MED_HALFLIFE)};
    TxConfirmStats long_stats{MakeRecord(FeeEstimateHorizon::LONG_HALFLIFE)};
    for (auto _ : state) {
        // One iteration stands for one block: its time is the sum over the three horizons.
        short_stats.DecayAverages();
        med_stats.DecayAverages();
        long_stats.DecayAverages();
        benchmark::ClobberMemory();
    }
}

void FeeFilterRounderRound(benchmark::State& state)
{
    FastRandomContext rng{true};
    FeeFilterRounder rounder{CFeeRate{1000}, rng};
    CAmount fee{0};
    for (auto _ : state) {
        benchmark::DoNotOptimize(rounder.Round(fee));
        // Steps through the range without settling on one value: after 1,995,588 the next fee is
        // 3,507.
        fee = (fee + 7919) % 2'000'000;
    }
}

} // namespace

BENCHMARK(EstimateMedianValLongFull);
BENCHMARK(SumContiguousInt32Reference);
BENCHMARK(RecordConfirmedHorizon)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(DecayAveragesPerBlock);
BENCHMARK(FeeFilterRounderRound);
