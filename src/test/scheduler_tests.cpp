/*
 * Exercises CScheduler and SerialTaskRunner with real threads and the steady clock. The usual path
 * is to queue lambdas, let a service thread run them, block on a promise that the last expected
 * task fulfils, and call stopAndJoin before reading what the tasks wrote. The lambdas capture
 * locals by reference, so the service thread has to be finished before those locals go away. Waits
 * on a promise are capped at 30 seconds, so a lost task shows up as a failure and not as a hang.
 * The flush tests and the throwing-task test run callbacks on the test's own thread instead.
 */
#include <scheduler.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/** Thread-safe record of what ran, in order. */
class RunLog
{
public:
    void Add(const std::string& name)
    {
        const std::lock_guard lock{m_mutex};
        m_names.push_back(name);
    }
    std::vector<std::string> Names() const
    {
        const std::lock_guard lock{m_mutex};
        return m_names;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_names;
};

void StartService(CScheduler& scheduler)
{
    // The thread goes into the scheduler's own member, where stopAndJoin can reach it. The lambda
    // holds a reference, so the scheduler must outlive the thread.
    scheduler.serviceThread = std::thread{[&scheduler] { scheduler.runTasks(); }};
}

// Starting a thread does not mean it has entered runTasks yet. Tests that depend on a live
// servicing thread spin here first; the loop has no timeout and ends only once the scheduler
// reports one.
void WaitUntilServicing(const CScheduler& scheduler)
{
    while (!scheduler.AreThreadsServicingQueue()) std::this_thread::yield();
}

TEST(CScheduler, RunsByDueTimeThenQueueOrder)
{
    CScheduler scheduler;
    RunLog log;
    std::promise<void> done;
    // An hour in the past makes all six tasks due before the service thread starts, so the order
    // seen comes from sorting the queue and not from the timing of the test.
    const Clock::time_point past{Clock::now() - 1h};
    scheduler.scheduleAt([&] { log.Add("late"); }, past + 3s);
    // Three equal due times check that ties keep their queueing order; a container or sort without
    // that guarantee could swap them.
    scheduler.scheduleAt([&] { log.Add("tie 1"); }, past + 2s);
    scheduler.scheduleAt([&] { log.Add("tie 2"); }, past + 2s);
    scheduler.scheduleAt([&] { log.Add("tie 3"); }, past + 2s);
    scheduler.scheduleAt([&] { log.Add("earliest"); }, past + 1s);
    // This task has the latest due time, so with a single service thread the five names are
    // already logged when the promise is set.
    scheduler.scheduleAt([&] { done.set_value(); }, past + 4s);
    StartService(scheduler);
    ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
    scheduler.stopAndJoin();
    EXPECT_EQ(log.Names(), (std::vector<std::string>{"earliest", "tie 1", "tie 2", "tie 3", "late"}));
}

TEST(CScheduler, EarlierTaskQueuedWhileWaitingRunsFirst)
{
    CScheduler scheduler;
    RunLog log;
    std::promise<void> done;
    StartService(scheduler);
    WaitUntilServicing(scheduler);
    // The thread is already waiting when this 300 ms task arrives. The 50 ms task queued next has
    // to cut that wait short, otherwise "later" would be logged first.
    scheduler.scheduleAfter([&] { log.Add("later"); done.set_value(); }, 300ms);
    scheduler.scheduleAfter([&] { log.Add("sooner"); }, 50ms);
    ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
    scheduler.stopAndJoin();
    EXPECT_EQ(log.Names(), (std::vector<std::string>{"sooner", "later"}));
}

// The period counts from the end of one run to the start of the next. With 50 ms runs and a 100 ms
// period, starts lie at least 150 ms apart; timing from start to start would leave a gap of only
// about 50 ms and fail the check below.
TEST(CScheduler, ScheduleEveryRearmsOnePeriodAfterEachRunEnds)
{
    constexpr auto period{100ms};
    constexpr auto run_time{50ms};
    CScheduler scheduler;
    std::mutex mutex;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> runs;
    std::promise<void> three_runs;
    StartService(scheduler);
    const Clock::time_point start{Clock::now()};
    scheduler.scheduleEvery([&] {
        const Clock::time_point begin{Clock::now()};
        std::this_thread::sleep_for(run_time);
        const std::lock_guard lock{mutex};
        runs.emplace_back(begin, Clock::now());
        // Compared with == because a fourth run may begin before the stop, and setting a promise
        // twice throws std::future_error.
        if (runs.size() == 3) three_runs.set_value();
    }, period);
    ASSERT_EQ(three_runs.get_future().wait_for(30s), std::future_status::ready);
    scheduler.stopAndJoin();
    // At least three, since further runs can slip in before stopAndJoin. After the join the vector
    // is read without the mutex.
    ASSERT_GE(runs.size(), 3u);
    EXPECT_GE(runs[0].first - start, period);
    for (size_t i{1}; i < runs.size(); ++i) {
        EXPECT_GE(runs[i].first - runs[i - 1].second, period);
        // The upper bound is loose on purpose: a busy machine may delay a run, but not by ten
        // seconds.
        EXPECT_LT(runs[i].first - runs[i - 1].second, period + 10s);
    }
}

TEST(CScheduler, AdvanceTimeMakesPassedTasksDueAtOnceInOrder)
{
    CScheduler scheduler;
    RunLog log;
    std::promise<void> both;
    const Clock::time_point now{Clock::now()};
    scheduler.scheduleAt([&] { log.Add("a"); }, now + 100s);
    scheduler.scheduleAt([&] { log.Add("b"); both.set_value(); }, now + 100s);
    scheduler.scheduleAt([&] { log.Add("c"); }, now + 10000s);
    StartService(scheduler);
    WaitUntilServicing(scheduler);
    // Moves the queued due times back rather than changing the clock. 100s - 150s is in the past,
    // so "a" and "b" become due and keep their order, while "c" still has 9850s to go.
    scheduler.AdvanceTime(150s);
    ASSERT_EQ(both.get_future().wait_for(30s), std::future_status::ready);
    // 1s and 3600s are the two ends of the accepted range. The shifts add up: 10000 - 150 - 1 -
    // 3600 leaves "c" due 6249s after now.
    scheduler.AdvanceTime(1s);
    scheduler.AdvanceTime(3600s);
    Clock::time_point first, last;
    EXPECT_EQ(scheduler.GetQueueInfo(first, last), 1u);
    EXPECT_EQ(first, now + 10000s - 150s - 1s - 3600s);
    scheduler.stopAndJoin();
    EXPECT_EQ(log.Names(), (std::vector<std::string>{"a", "b"}));
}

TEST(CSchedulerDeathTest, AdvanceTimeRejectsDeltasOutsideOneSecondToOneHour)
{
    // Zero, a negative step and one second over the hour each break the asserted range.
    // EXPECT_DEATH runs the call in a child process and matches the text of the failed assertion.
    for (const auto delta : {0s, -1s, 3601s}) {
        EXPECT_DEATH(CScheduler{}.AdvanceTime(delta), "delta_seconds > 0s && delta_seconds <= 1h") << delta.count();
    }
}

TEST(CScheduler, StopLeavesQueuedTasksUnrun)
{
    CScheduler scheduler;
    std::atomic<int> ran{0};
    StartService(scheduler);
    WaitUntilServicing(scheduler);
    // Due in an hour, so it cannot run by itself before the stop.
    scheduler.scheduleAfter([&] { ++ran; }, 1h);
    scheduler.stopAndJoin();
    EXPECT_FALSE(scheduler.AreThreadsServicingQueue());
    // Already overdue, so any servicing at all would run it. It also becomes the earliest entry of
    // the two, which is why first is less than last below.
    scheduler.scheduleAt([&] { ++ran; }, Clock::now() - 1s);
    // A stopped scheduler never runs anything again, even when asked to.
    scheduler.runTasks();
    EXPECT_FALSE(scheduler.AreThreadsServicingQueue());
    Clock::time_point first, last;
    EXPECT_EQ(scheduler.GetQueueInfo(first, last), 2u);
    EXPECT_LT(first, last);
    EXPECT_EQ(ran, 0);
}

TEST(CScheduler, ThrowingTaskEndsRunTasks)
{
    CScheduler scheduler;
    bool later_ran{false};
    scheduler.scheduleAt([] { throw std::runtime_error{"task failed"}; }, Clock::now() - 2s);
    scheduler.scheduleAt([&] { later_ran = true; }, Clock::now() - 1s);
    // runTasks is called on the test thread, so the exception arrives here directly. The service
    // count has to drop on this exit path too, and the second task, though overdue, stays unrun.
    EXPECT_THROW(scheduler.runTasks(), std::runtime_error);
    EXPECT_FALSE(scheduler.AreThreadsServicingQueue());
    EXPECT_FALSE(later_ran);
}

TEST(SerialTaskRunner, RunsInInsertionOrderOneAtATime)
{
    // Two servicing threads may both pick up queue-processing tasks; callbacks still never overlap.
    CScheduler scheduler;
    SerialTaskRunner runner{scheduler};
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::vector<int> order;
    std::promise<void> done;
    constexpr int count{300};
    StartService(scheduler);
    std::thread second{[&] { scheduler.runTasks(); }};
    for (int i{0}; i < count; ++i) {
        runner.insert([&, i] {
            // A value other than 1 after the increment means another callback is inside. The
            // vector has no lock and relies on callbacks not overlapping; the short sleep in every
            // fiftieth one widens the window for catching an overlap.
            if (++running != 1) overlapped = true;
            order.push_back(i);
            if (i % 50 == 0) std::this_thread::sleep_for(1ms);
            --running;
            if (i == count - 1) done.set_value();
        });
    }
    ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
    scheduler.stopAndJoin();
    // stopAndJoin joins only the scheduler's own thread. This one has to be joined by hand,
    // because destroying a joinable std::thread terminates the process.
    second.join();
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), size_t{count});
    for (int i{0}; i < count; ++i) EXPECT_EQ(order[i], i);
}

TEST(SerialTaskRunner, CallbackInsertedByCallbackRunsAfterThoseWaiting)
{
    CScheduler scheduler;
    SerialTaskRunner runner{scheduler};
    RunLog log;
    // Starts at a value the callback cannot produce here, so a callback that did not run is not
    // mistaken for a correct size.
    size_t size_seen_by_first{99};
    std::promise<void> done;
    runner.insert([&] {
        // The running callback no longer counts: only "second" and "third" are waiting, hence 2.
        size_seen_by_first = runner.size();
        log.Add("first");
        runner.insert([&] { log.Add("inserted"); done.set_value(); });
    });
    runner.insert([&] { log.Add("second"); });
    runner.insert([&] { log.Add("third"); });
    StartService(scheduler);
    ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
    scheduler.stopAndJoin();
    EXPECT_EQ(log.Names(), (std::vector<std::string>{"first", "second", "third", "inserted"}));
    EXPECT_EQ(size_seen_by_first, 2u);
    EXPECT_EQ(runner.size(), 0u);
}

TEST(SerialTaskRunner, FlushRunsEverythingOnTheCallingThread)
{
    CScheduler scheduler;
    SerialTaskRunner runner{scheduler};
    RunLog log;
    const std::thread::id caller{std::this_thread::get_id()};
    bool on_caller{true};
    runner.insert([&] {
        log.Add("a");
        runner.insert([&] { log.Add("c"); on_caller = on_caller && std::this_thread::get_id() == caller; });
    });
    runner.insert([&] { log.Add("b"); });
    // No thread services the scheduler, so flush does the work itself. It must go on until the
    // queue is empty, because "c" is inserted only while "a" runs.
    runner.flush();
    EXPECT_EQ(log.Names(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(on_caller);
    EXPECT_EQ(runner.size(), 0u);
}

TEST(SerialTaskRunnerDeathTest, FlushWhileServicedAborts)
{
    EXPECT_DEATH(
        {
            CScheduler scheduler;
            SerialTaskRunner runner{scheduler};
            StartService(scheduler);
            WaitUntilServicing(scheduler);
            runner.flush();
        },
        "!m_scheduler.AreThreadsServicingQueue\\(\\)");
}

TEST(SerialTaskRunner, ThrowingCallbackDoesNotBlockTheQueue)
{
    CScheduler scheduler;
    SerialTaskRunner runner{scheduler};
    std::promise<void> next_ran;
    runner.insert([] { throw std::runtime_error{"listener failed"}; });
    runner.insert([&] { next_ran.set_value(); });
    Clock::time_point first, last;
    // Taken as a baseline because the inserts have already put work into the scheduler; only the
    // increase after the throw matters.
    const size_t queued_before{scheduler.GetQueueInfo(first, last)};
    EXPECT_THROW(runner.flush(), std::runtime_error);
    // The callback that threw is gone and is not retried; the one behind it is still waiting.
    EXPECT_EQ(runner.size(), 1u);
    // The next callback was handed to the scheduler, and nothing claims to be running.
    EXPECT_EQ(scheduler.GetQueueInfo(first, last), queued_before + 1);
    StartService(scheduler);
    EXPECT_EQ(next_ran.get_future().wait_for(30s), std::future_status::ready);
    scheduler.stopAndJoin();
}

} // namespace
