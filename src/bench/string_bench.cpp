/*
 * Times small string helpers, integer formatting, hash parsing and a log timer on short fixed
 * inputs. No byte counts are set, so results read as time per call.
 */
#include <util/string.h>

#include <logging.h>
#include <logging/timer.h>
#include <uint256.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <limits>
#include <string>

namespace {

// A -debug style option value: twenty short comma-separated fields.
const std::string SAMPLE_LIST{"net,tor,mempool,http,bench,zmq,walletdb,rpc,estimatefee,addrman,"
                              "selectcoins,reindex,cmpctblock,rand,prune,proxy,mempoolrej,libevent,coindb,qt"};

void SplitToViewsTwentyFields(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(util::SplitToViews(SAMPLE_LIST, ","));
}
BENCHMARK(SplitToViewsTwentyFields);

void SplitStringTwentyFields(benchmark::State& state)
{
    // Same list and separator as the view-based split, so the two times compare directly.
    for (auto _ : state) benchmark::DoNotOptimize(util::SplitString(SAMPLE_LIST, ","));
}
BENCHMARK(SplitStringTwentyFields);

void TrimStringViewWhitespace(benchmark::State& state)
{
    const std::string text{"  \t some option value \r\n"};
    for (auto _ : state) benchmark::DoNotOptimize(util::TrimStringView(text));
}
BENCHMARK(TrimStringViewWhitespace);

void ToStringIntMin(benchmark::State& state)
{
    int value{std::numeric_limits<int>::min()};
    for (auto _ : state) {
        // Makes the compiler treat value as possibly modified, so the conversion below cannot be
        // folded into a constant.
        benchmark::DoNotOptimize(value);
        benchmark::DoNotOptimize(util::ToString(value));
    }
}
BENCHMARK(ToStringIntMin);

void FromPaddedHexShortValue(benchmark::State& state)
{
    // Sixteen digits after the prefix, far short of the 64 that fill a uint256.
    const std::string text{"0x1c2d3e4f5a6b7c8d"};
    for (auto _ : state) benchmark::DoNotOptimize(uint256::FromPaddedHex(text));
}
BENCHMARK(FromPaddedHexShortValue);

// What a timer costs in a category that is switched off: the usual case in a running node.
void TimerInDisabledCategory(benchmark::State& state)
{
    // Changes the shared logger, and must precede the loop so that the timers run with the
    // category off.
    GetLogger().DisableCategoryFlags(KXLog::BENCH);
    for (auto _ : state) {
        // Scoped to the loop body, so each iteration pays for construction and destruction.
        KXLog::Timer<std::chrono::milliseconds> timer{"Flush", "writing block index", KXLog::BENCH, true};
        benchmark::DoNotOptimize(&timer);
    }
}
BENCHMARK(TimerInDisabledCategory);

} // namespace
