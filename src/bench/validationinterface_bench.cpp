// Queued BlockConnected events through three listeners on a running scheduler thread, with the
// validation log category off (no text formatted) and on (formatted once, logged twice to a file).
#include <bench/debug_log_file.h>
#include <chain.h>
#include <logging.h>
#include <primitives/block.h>
#include <scheduler.h>
#include <validationinterface.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

constexpr int kEvents{100'000};

class CountingListener : public CValidationInterface
{
public:
    std::atomic<int> connected{0};
    void BlockConnected(const kernel::ChainstateRole&, const std::shared_ptr<const CBlock>&, const CBlockIndex*) override
    {
        // Relaxed ordering is enough because the total is read only after the queue has been
        // drained, not while callbacks are running.
        connected.fetch_add(1, std::memory_order_relaxed);
    }
};

void QueuedBlockConnected(benchmark::State& state, bool category_on)
{
    BenchDebugLogFile log_file;
    KXLog::Logger& logger{log_file.logger()};
    if (category_on) logger.EnableCategoryFlags(KXLog::VALIDATION);

    CScheduler scheduler;
    scheduler.serviceThread = std::thread{[&] { scheduler.runTasks(); }};
    {
        // This inner scope ends before stopAndJoin, so the task runner's reference to the
        // scheduler stays valid while the service thread is still running.
        ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
        CountingListener listeners[3];
        for (CountingListener& listener : listeners) signals.RegisterValidationInterface(&listener);
        const auto block{std::make_shared<const CBlock>()};
        uint256 hash;
        CBlockIndex index;
        index.phashBlock = &hash;
        index.nHeight = 840'000;
        for (auto _ : state) {
            for (int i = 0; i < kEvents; i++) signals.BlockConnected(kernel::ChainstateRole{}, block, &index);
            // Waiting inside the timed loop makes each iteration cover delivery as well as
            // queueing. It also ensures no event still holds the raw pointer to index when the
            // scope ends.
            signals.SyncWithValidationInterfaceQueue();
        }
        // The count accumulates over the whole run: three iterations of 100,000 events must leave
        // 300,000 on the last listener.
        if (listeners[2].connected.load() != kEvents * static_cast<int>(state.iterations())) state.SkipWithError("events lost");
        // The listeners are destroyed before signals, being declared after it, so they are
        // unregistered first.
        signals.UnregisterAllListeners();
    }
    scheduler.stopAndJoin();
    logger.DisableCategoryFlags(KXLog::VALIDATION);
    // Items are events, not callbacks: each event counts once although three listeners receive it.
    state.SetItemsProcessed(state.iterations() * kEvents);
}

} // namespace

BENCHMARK_CAPTURE(QueuedBlockConnected, category_off, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(QueuedBlockConnected, category_on, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
