/*
 * Times a batch of callbacks from insertion on the benchmark thread until the scheduler's own
 * thread has run the last of them, with a mutex-guarded counter telling the waiting side when to
 * go on.
 */
#include <scheduler.h>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Callbacks delivered through the serial queue on a running scheduler thread, as validation events are.
void SerialTaskRunnerCallbacks(benchmark::State& state)
{
    constexpr int BATCH{10'000};
    CScheduler scheduler;
    scheduler.serviceThread = std::thread{[&] { scheduler.runTasks(); }};
    SerialTaskRunner runner{scheduler};
    std::mutex mutex;
    std::condition_variable done;
    int delivered{0};
    for (auto _ : state) {
        {
            // The previous wait returned at the full count of 10,000, so no callback is left to
            // touch the counter.
            const std::lock_guard lock{mutex};
            delivered = 0;
        }
        for (int i{0}; i < BATCH; ++i) {
            runner.insert([&] {
                const std::lock_guard lock{mutex};
                if (++delivered == BATCH) done.notify_one();
            });
        }
        std::unique_lock lock{mutex};
        done.wait(lock, [&] { return delivered == BATCH; });
    }
    scheduler.stopAndJoin();
    state.SetItemsProcessed(state.iterations() * BATCH);
}

} // namespace

// The callbacks run on another thread, whose work the benchmark thread's CPU time would miss.
BENCHMARK(SerialTaskRunnerCallbacks)->UseRealTime();
