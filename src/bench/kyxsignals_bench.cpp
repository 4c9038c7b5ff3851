#include <kyxsignals.h>

#include <benchmark/benchmark.h>

#include <vector>

// An emission with no slot: the common case of a UI signal in the daemon.
static void SignalEmitWithoutSlots(benchmark::State& state)
{
    kyxsignals::signal<bool(int)> signal;
    for (auto _ : state) benchmark::DoNotOptimize(signal(1));
}
BENCHMARK(SignalEmitWithoutSlots);

// An emission reaching n connected slots: one snapshot, two reference-count changes per slot.
static void SignalEmitToSlots(benchmark::State& state)
{
    kyxsignals::signal<void(int)> signal;
    int sum{0};
    std::vector<kyxsignals::scoped_connection> connections;
    for (int64_t i{0}; i < state.range(0); ++i) connections.emplace_back(signal.connect([&sum](int value) { sum += value; }));
    for (auto _ : state) {
        signal(1);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(SignalEmitToSlots)->Arg(1)->Arg(8);
