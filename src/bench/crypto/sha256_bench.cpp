#include <crypto/sha256.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

/** Installs selection allow (0: portable, 1: SSE4); false when the processor cannot run it. */
bool Select(benchmark::State& state, unsigned allow)
{
    if (allow == 1 && !__builtin_cpu_supports("sse4.1")) {
        state.SkipWithError("processor lacks SSE4.1");
        return false;
    }
    state.SetLabel(Sha256SelectImplementation(allow));
    return true;
}

void Sha256Write(benchmark::State& state)
{
    if (!Select(state, static_cast<unsigned>(state.range(1)))) return;
    const std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 0x5a);
    unsigned char out[CSHA256::OUTPUT_SIZE];
    for (auto _ : state) {
        CSHA256().Write(data.data(), data.size()).Finalize(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    Sha256SelectImplementation(0);
}
BENCHMARK(Sha256Write)->ArgsProduct({{64, 1024, 1 << 20}, {0, 1}});

void Sha256DoubleBlocks64(benchmark::State& state)
{
    if (!Select(state, static_cast<unsigned>(state.range(0)))) return;
    constexpr size_t inputs{1024};
    const std::vector<unsigned char> in(64 * inputs, 0x5a);
    std::vector<unsigned char> out(32 * inputs);
    for (auto _ : state) {
        DoubleSha256Blocks64(out.data(), in.data(), inputs);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * inputs);
    Sha256SelectImplementation(0);
}
BENCHMARK(Sha256DoubleBlocks64)->Arg(0)->Arg(1);

} // namespace
