#include <netbase.h>

#include <benchmark/benchmark.h>

// The ban list, -whitelist and -rpcallowip texts all pass through these two on start-up.
static void LookupSubNetPrefix(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(LookupSubNet("1.2.3.0/24"));
}
BENCHMARK(LookupSubNetPrefix)->Unit(benchmark::kMicrosecond);

static void LookupHostNumeric(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(LookupHost("1.2.3.4", false));
}
BENCHMARK(LookupHostNumeric)->Unit(benchmark::kMicrosecond);
