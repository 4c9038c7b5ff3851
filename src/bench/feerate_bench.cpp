#include <util/feerate.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// A replacement whose every chunk pays one zlettin more: diagram 0 is above at every point, so the
// comparison walks both lists to the end.
void CompareChunkDiagramsChunks(benchmark::State& state)
{
    const int chunks{static_cast<int>(state.range(0))};
    std::vector<FeeRate> replacement;
    std::vector<FeeRate> original;
    for (int i{0}; i < chunks; ++i) {
        const int64_t rate{1'000'000 - i * 100};
        replacement.push_back({rate * 400, 400});
        original.push_back({rate * 400 - 1, 400});
    }
    for (auto _ : state) benchmark::DoNotOptimize(CompareChunkDiagrams(replacement, original));
    state.SetItemsProcessed(state.iterations() * chunks);
}

} // namespace

BENCHMARK(CompareChunkDiagramsChunks)->Arg(10)->Arg(100)->Arg(1000);
