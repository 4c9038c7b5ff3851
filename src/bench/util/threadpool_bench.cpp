#include <util/threadpool.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <latch>
#include <vector>

namespace {

constexpr int EMPTY_TASKS{1'000'000};

// Time from Submit to the start of the task on an idle 4-worker pool, one task at a time.
void ThreadPoolSubmitToStartLatency(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    ThreadPool pool{"bench"};
    pool.Start(4);
    std::vector<double> micros;
    for (auto _ : state) {
        const auto submitted{Clock::now()};
        auto started{pool.Submit([] { return Clock::now(); })};
        micros.push_back(std::chrono::duration<double, std::micro>(started->get() - submitted).count());
    }
    pool.Stop();
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// A million empty tasks through the pool with state.range(0) workers; the result is discarded.
void ThreadPoolEmptyTasks(benchmark::State& state)
{
    ThreadPool pool{"bench"};
    pool.Start(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::latch done{EMPTY_TASKS};
        for (int i{0}; i < EMPTY_TASKS; ++i) (void)pool.Submit([&done] { done.count_down(); });
        done.wait();
    }
    pool.Stop();
    state.counters["ns_per_task"] = benchmark::Counter(static_cast<double>(state.iterations()) * EMPTY_TASKS, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The same tasks called inline, behind a function object as the pool calls them: the yardstick
// for the pool's per-task overhead.
void ThreadPoolEmptyTasksInline(benchmark::State& state)
{
    for (auto _ : state) {
        std::latch done{EMPTY_TASKS};
        for (int i{0}; i < EMPTY_TASKS; ++i) {
            std::function<void()> task{[&done] { done.count_down(); }};
            benchmark::DoNotOptimize(task);
            task();
        }
        done.wait();
    }
    state.counters["ns_per_task"] = benchmark::Counter(static_cast<double>(state.iterations()) * EMPTY_TASKS, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(ThreadPoolSubmitToStartLatency)->Iterations(20'000)->UseRealTime();
BENCHMARK(ThreadPoolEmptyTasks)->Arg(4)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ThreadPoolEmptyTasksInline)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
