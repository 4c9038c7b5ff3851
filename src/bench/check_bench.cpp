/*
 * Times CHECK_NONFATAL on a non-null pointer, the path where the check passes.
 */
#include <util/check.h>

#include <benchmark/benchmark.h>

static void CheckNonFatalPassing(benchmark::State& state)
{
    int value{1};
    for (auto _ : state) {
        benchmark::DoNotOptimize(CHECK_NONFATAL(&value));
    }
}
BENCHMARK(CheckNonFatalPassing);
