#include <bench/debug_log_file.h>
#include <node/timeoffsets.h>
#include <node/txreconciliation.h>
#include <node/warnings.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

namespace {

// One handshake's work on the clock offsets with the window full: the sample, then the check.
void TimeOffsetsAddAndCheck(benchmark::State& state, std::chrono::seconds offset)
{
    // The warning line goes to a debug log file, as in the running node.
    const BenchDebugLogFile log_file;
    node::Warnings warnings;
    TimeOffsets offsets{warnings};
    for (size_t i = 0; i < TimeOffsets::MAX_SIZE; ++i) offsets.Add(offset + std::chrono::seconds{i % 7});
    int64_t step{0};
    for (auto _ : state) {
        offsets.Add(offset + std::chrono::seconds{++step % 7});
        benchmark::DoNotOptimize(offsets.WarnIfOutOfSync());
    }
}

// Registration from a pre-registered peer: one copy of the primed hasher and one compression.
void TxReconciliationRegisterPeer(benchmark::State& state)
{
    constexpr NodeId BATCH{4096};
    TxReconciliationTracker tracker{TXRECONCILIATION_VERSION};
    NodeId next{0};
    NodeId end{0};
    for (auto _ : state) {
        if (next == end) {
            state.PauseTiming();
            for (NodeId peer = end; peer < end + BATCH; ++peer) {
                tracker.ForgetPeer(peer - BATCH);
                tracker.PreRegisterPeer(peer);
            }
            end += BATCH;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(tracker.RegisterPeer(next, next % 2 == 0, TXRECONCILIATION_VERSION, static_cast<uint64_t>(next) * 0x9e3779b97f4a7c15));
        ++next;
    }
}

} // namespace

BENCHMARK_CAPTURE(TimeOffsetsAddAndCheck, in_sync, std::chrono::seconds{3});
BENCHMARK_CAPTURE(TimeOffsetsAddAndCheck, out_of_sync, std::chrono::seconds{3600});
BENCHMARK(TxReconciliationRegisterPeer);
