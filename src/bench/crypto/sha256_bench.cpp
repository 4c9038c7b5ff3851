#include <crypto/sha256.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#if __has_include(<openssl/evp.h>)
#include <openssl/evp.h>
#define HAVE_OPENSSL_SHA256 1
#endif

namespace {

// Rows run in registration order, so each selection's row finds the portable figure (allow 0)
// of the same run here and reports its speed-up as the counter "x_portable".
double g_portable_ns_per_item[2]{0, 0};

/** Times the loop itself: the library keeps no per-row figure that another row could read. */
class ItemTimer
{
public:
    explicit ItemTimer(benchmark::State& state) : m_state{state} {}
    void Start() { m_start = std::chrono::steady_clock::now(); }
    /** Records the nanoseconds per item of the finished loop under (workload, allow). */
    void Finish(int workload, unsigned allow, double items_per_iteration)
    {
        const std::chrono::duration<double, std::nano> elapsed{std::chrono::steady_clock::now() - m_start};
        const double per_item{elapsed.count() / (static_cast<double>(m_state.iterations()) * items_per_iteration)};
        if (allow == 0) {
            g_portable_ns_per_item[workload] = per_item;
        } else if (g_portable_ns_per_item[workload] > 0) {
            m_state.counters["x_portable"] = g_portable_ns_per_item[workload] / per_item;
        }
    }

private:
    benchmark::State& m_state;
    std::chrono::steady_clock::time_point m_start;
};

/** Installs selection allow and names it in the row. */
void Select(benchmark::State& state, unsigned allow) { state.SetLabel(Sha256SelectImplementation(allow)); }

void Sha256Write(benchmark::State& state)
{
    const auto allow{static_cast<unsigned>(state.range(1))};
    Select(state, allow);
    const std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 0x5a);
    unsigned char out[CSHA256::OUTPUT_SIZE];
    ItemTimer timer{state};
    timer.Start();
    for (auto _ : state) {
        CSHA256().Write(data.data(), data.size()).Finalize(out);
        benchmark::DoNotOptimize(out);
    }
    if (state.range(0) == 1 << 20) timer.Finish(0, allow, 1);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    Sha256SelectImplementation(0);
}
BENCHMARK(Sha256Write)->ArgsProduct({{64, 1024, 1 << 20}, {0, 1, 3, 7}});

void Sha256DoubleBlocks64(benchmark::State& state)
{
    const auto allow{static_cast<unsigned>(state.range(0))};
    Select(state, allow);
    constexpr size_t inputs{1024};
    const std::vector<unsigned char> in(64 * inputs, 0x5a);
    std::vector<unsigned char> out(32 * inputs);
    ItemTimer timer{state};
    timer.Start();
    for (auto _ : state) {
        DoubleSha256Blocks64(out.data(), in.data(), inputs);
        benchmark::DoNotOptimize(out.data());
    }
    timer.Finish(1, allow, inputs);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * inputs);
    Sha256SelectImplementation(0);
}
BENCHMARK(Sha256DoubleBlocks64)->Arg(0)->Arg(1)->Arg(3)->Arg(7);

#if defined(HAVE_OPENSSL_SHA256)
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
}
BENCHMARK(Sha256OpenSsl);
#endif

} // namespace
