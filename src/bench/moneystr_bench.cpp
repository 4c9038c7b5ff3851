/*
 * Times amount parsing on a fixed text padded with spaces, and formatting on an amount that grows
 * by one each pass so the text keeps changing.
 */
#include <util/moneystr.h>

#include <benchmark/benchmark.h>

#include <string>

static void ParseAmountTypical(benchmark::State& state)
{
    const std::string text{" 12345.6789 "};
    for (auto _ : state) {
        benchmark::DoNotOptimize(ParseAmount(text));
    }
}
BENCHMARK(ParseAmountTypical);

static void FormatAmountTypical(benchmark::State& state)
{
    CAmount amount{1'234'567'890'000};
    for (auto _ : state) {
        std::string text{FormatAmount(++amount)};
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(FormatAmountTypical);
