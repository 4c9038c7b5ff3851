#include <bench/cpu_ratio.h>
#include <bench/startup_sha256.h>
#include <crypto/sha256.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#ifdef ZELTAR_BENCH_OPENSSL
#include <bench/vector_state.h>

#include <openssl/evp.h>
#endif

namespace {

// Rows run in registration order, so each selection's row finds the portable figure (allow 0)
// of the same run and reports its speed-up as the counter "x_portable": the best CPU time per
// item of the portable row over the best of this one.
void RecordSpeedUp(benchmark::State& state, CpuRowTimer& timer, const std::string& workload, unsigned allow, double items_per_iteration)
{
    const double best{timer.Finish(workload + "/" + std::to_string(allow), items_per_iteration)};
    const double portable{BestNsPerItem(workload + "/0")};
    if (allow != 0 && portable > 0) state.counters["x_portable"] = portable / best;
}

/** Installs selection allow and names it in the row. */
void Select(benchmark::State& state, unsigned allow) { state.SetLabel(Sha256SelectImplementation(allow)); }

void Sha256Write(benchmark::State& state)
{
    const auto allow{static_cast<unsigned>(state.range(1))};
    Select(state, allow);
    const std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 0x5a);
    unsigned char out[CSHA256::OUTPUT_SIZE];
    CpuRowTimer timer{state};
    for (auto _ : state) {
        CSHA256().Write(data.data(), data.size()).Finalize(out);
        benchmark::DoNotOptimize(out);
    }
    if (state.range(0) == 1 << 20) RecordSpeedUp(state, timer, "write1MiB", allow, 1);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    RestoreStartupSha256();
}
BENCHMARK(Sha256Write)->ArgsProduct({{64, 1024, 1 << 20}, {0, 1, 3, 7}});

void Sha256DoubleBlocks64(benchmark::State& state)
{
    const auto allow{static_cast<unsigned>(state.range(0))};
    Select(state, allow);
    constexpr size_t inputs{1024};
    const std::vector<unsigned char> in(64 * inputs, 0x5a);
    std::vector<unsigned char> out(32 * inputs);
    CpuRowTimer timer{state};
    for (auto _ : state) {
        DoubleSha256Blocks64(out.data(), in.data(), inputs);
        benchmark::DoNotOptimize(out.data());
    }
    RecordSpeedUp(state, timer, "double64", allow, inputs);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * inputs);
    RestoreStartupSha256();
}
BENCHMARK(Sha256DoubleBlocks64)->Arg(0)->Arg(1)->Arg(3)->Arg(7);

#ifdef ZELTAR_BENCH_OPENSSL
/** Yardstick for CSHA256 over 1 MiB. */
void Sha256OpenSsl(benchmark::State& state)
{
    const std::vector<unsigned char> data(1 << 20, 0x5a);
    unsigned char out[32];
    unsigned int out_len{0};
    for (auto _ : state) {
        EVP_Digest(data.data(), data.size(), out, &out_len, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
    ClearUpperVectorState();
}
BENCHMARK(Sha256OpenSsl);
#endif

} // namespace
