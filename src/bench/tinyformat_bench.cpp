#include <tinyformat.h>

#include <benchmark/benchmark.h>

#include <string>

// A typical debug-log line: a 40-character text, a number and a short text.
static void FormatLogLine(benchmark::State& state)
{
    const std::string hash{"000000000019d6689c085ae165831e934ff763ae"};
    int height{0};
    for (auto _ : state) {
        std::string line{tinyformat::FormatToString("%s %d %s", hash, ++height, "connected")};
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(FormatLogLine);
