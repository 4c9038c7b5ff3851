#include <common/system.h>

#include <benchmark/benchmark.h>

#include <string>

// The wallet name of every wallet RPC path passes through PercentDecode.
static void PercentDecodeWalletPath(benchmark::State& state)
{
    const std::string path{"my%20wallet%2Fwith%20a%20rather%20long%20name%e2%82%ac%zz"};
    for (auto _ : state) benchmark::DoNotOptimize(PercentDecode(path));
}
BENCHMARK(PercentDecodeWalletPath);

static void ShellQuoteNotificationArgument(benchmark::State& state)
{
    const std::string text{"wallet 'savings' received 0000000000000000000a1b2c3d4e5f $(not run)"};
    for (auto _ : state) benchmark::DoNotOptimize(ShellQuote(text));
}
BENCHMARK(ShellQuoteNotificationArgument);
