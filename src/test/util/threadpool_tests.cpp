/*
 * Checks a thread pool through its whole life: start, submit, interrupt, stop and start again.
 * Several tests hold the only worker inside a task, so that the queue behind it has a known length
 * and it is certain which thread can run the queued tasks. Thread ids and worker names then show
 * who ran them. The stress test gives up that control and instead compares the runs of each task
 * with whether its submission was accepted.
 */
#include <util/threadpool.h>

#include <test/util/error_text.h>
#include <util/threadnames.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

/** A task that holds a worker until released, so tests can fill the queue behind it. */
class Gate
{
public:
    /** Submits the blocking task and returns once a worker is inside it. */
    std::future<void> Occupy(ThreadPool& pool)
    {
        auto future{pool.Submit([this] {
            m_entered.set_value();
            m_released.get_future().wait();
        })};
        // Without this wait the blocking task might still be queued, and the tests' exact
        // WorkQueueSize checks would count it.
        m_entered.get_future().wait();
        return std::move(future).value();
    }
    void Release() { m_released.set_value(); }

private:
    // A promise can be set only once, so a Gate serves one Occupy and one Release. The task uses
    // both members through this, so the Gate must outlive it.
    std::promise<void> m_entered;
    std::promise<void> m_released;
};

TEST(ThreadPool, StartNamesWorkersAndRefusesASecondStart)
{
    ThreadPool pool{"http"};
    pool.Start(1);
    auto name{pool.Submit([] { return util::GetInternalThreadName(); })};
    ASSERT_TRUE(name);
    EXPECT_EQ(name->get(), "http_pool_0");
    EXPECT_EQ(ErrorText([&] { pool.Start(1); }), "Thread pool already started");

    // Interrupt alone does not make the pool startable again; Stop has to follow before the next
    // Start.
    pool.Interrupt();
    EXPECT_EQ(ErrorText([&] { pool.Start(1); }), "Thread pool has been interrupted or is stopping");
    pool.Stop();

    pool.Start(2);
    auto again{pool.Submit([] { return util::GetInternalThreadName(); })};
    ASSERT_TRUE(again);
    const std::string worker{again->get()};
    EXPECT_TRUE(worker == "http_pool_0" || worker == "http_pool_1") << worker;
}

TEST(ThreadPool, SubmitRefusalsFollowTheLifecycle)
{
    ThreadPool pool{"test"};
    const auto refusal{[&pool] {
        auto result{pool.Submit([] {})};
        EXPECT_FALSE(result);
        return result ? std::optional<ThreadPool::SubmitError>{} : std::optional{result.error()};
    }};
    EXPECT_EQ(refusal(), ThreadPool::SubmitError::NoWorkers);
    // A pool without workers says so even when it is also interrupted.
    pool.Interrupt();
    EXPECT_EQ(refusal(), ThreadPool::SubmitError::NoWorkers);
    pool.Stop();

    pool.Start(2);
    pool.Interrupt();
    EXPECT_EQ(refusal(), ThreadPool::SubmitError::Interrupted);
    pool.Stop();
    // Stop takes the workers away, so the refusal changes from Interrupted back to NoWorkers.
    EXPECT_EQ(refusal(), ThreadPool::SubmitError::NoWorkers);
}

TEST(ThreadPool, StopOnANeverStartedPoolReturns)
{
    ThreadPool pool{"idle"};
    pool.Stop();
    pool.Stop();
    EXPECT_EQ(pool.WorkQueueSize(), 0U);
    // And it is startable afterwards.
    pool.Start(1);
    EXPECT_TRUE(pool.Submit([] {}));
}

TEST(ThreadPool, OneWorkerRunsTasksInOrder)
{
    ThreadPool pool{"fifo"};
    pool.Start(1);
    // Needs no lock: the single worker does all the pushes, and waiting on the futures orders them
    // before the reads below.
    std::vector<int> order;
    std::vector<std::future<void>> done;
    for (int i{0}; i < 200; ++i) done.push_back(std::move(pool.Submit([&order, i] { order.push_back(i); })).value());
    for (auto& f : done) f.get();
    ASSERT_EQ(order.size(), 200U);
    for (int i{0}; i < 200; ++i) EXPECT_EQ(order[i], i);
}

TEST(ThreadPool, StopRunsTheQueueOnTheStoppingThreadAndJoins)
{
    ThreadPool pool{"stop"};
    pool.Start(1);
    Gate gate;
    std::future<void> blocker{gate.Occupy(pool)};

    std::mutex mutex;
    std::vector<std::thread::id> ran_on;
    constexpr int QUEUED{10};
    for (int i{0}; i < QUEUED; ++i) {
        // The worker is held, so only the stopping thread can run these; the last one frees it.
        ASSERT_TRUE(pool.Submit([&, i] {
            std::lock_guard lock{mutex};
            ran_on.push_back(std::this_thread::get_id());
            if (i == QUEUED - 1) gate.Release();
        }));
    }
    EXPECT_EQ(pool.WorkQueueSize(), static_cast<size_t>(QUEUED));
    // Stop has to run the queue before it joins. Tasks 0 to 9 run on this thread, task 9 opens the
    // gate, and only then can the worker leave its task and be joined; joining first would hang.
    pool.Stop();

    EXPECT_EQ(pool.WorkQueueSize(), 0U);
    ASSERT_EQ(ran_on.size(), static_cast<size_t>(QUEUED));
    for (const auto& id : ran_on) EXPECT_EQ(id, std::this_thread::get_id());
    // A zero wait only polls, so the blocking task must already be finished when Stop returns.
    EXPECT_EQ(blocker.wait_for(std::chrono::seconds{0}), std::future_status::ready);
    EXPECT_EQ(pool.Submit([] {}).error(), ThreadPool::SubmitError::NoWorkers);
}

TEST(ThreadPool, InterruptedWorkersFinishTheQueue)
{
    ThreadPool pool{"http"};
    pool.Start(1);
    Gate gate;
    std::future<void> blocker{gate.Occupy(pool)};
    std::vector<std::future<std::string>> names;
    for (int i{0}; i < 5; ++i) names.push_back(std::move(pool.Submit([] { return util::GetInternalThreadName(); })).value());
    // The blocking task is already running and is not counted; only the five behind it are.
    EXPECT_EQ(pool.WorkQueueSize(), 5U);

    pool.Interrupt();
    EXPECT_EQ(pool.Submit([] {}).error(), ThreadPool::SubmitError::Interrupted);
    gate.Release();
    // Interrupt refuses new tasks but drops none: the queued ones still run, and the name shows
    // that the worker ran them.
    for (auto& name : names) EXPECT_EQ(name.get(), "http_pool_0");
    EXPECT_EQ(pool.WorkQueueSize(), 0U);
    // Comes after the names are read, because an earlier Stop could have run some of the tasks on
    // this thread, under another name.
    pool.Stop();
}

TEST(ThreadPool, ThrowingTaskReportsThroughItsFuture)
{
    ThreadPool pool{"throw"};
    pool.Start(1);
    auto failed{pool.Submit([]() -> int { throw std::runtime_error{"boom"}; })};
    auto next{pool.Submit([] { return 5; })};
    ASSERT_TRUE(failed);
    EXPECT_EQ(ErrorText([&] { failed->get(); }), "boom");
    // The same single worker runs this task, which shows that it survived the exception before it.
    EXPECT_EQ(next->get(), 5);
}

TEST(ThreadPool, StressLosesAndDuplicatesNoTask)
{
    constexpr int SUBMITTERS{4};
    constexpr int PER_SUBMITTER{4000};
    ThreadPool pool{"stress"};
    pool.Start(8);

    // One zeroed counter for each task, at index s * 4000 + i: task 5 of submitter 2 is 8005 of
    // 16000.
    auto runs{std::make_unique<std::atomic<int>[]>(SUBMITTERS * PER_SUBMITTER)};
    // Neighbouring elements of a vector<bool> share storage, so threads may not write to the same
    // one at once. Each submitter has an inner vector of its own, and the results are read only
    // after the joins.
    std::vector<std::vector<bool>> accepted(SUBMITTERS, std::vector<bool>(PER_SUBMITTER));
    std::atomic<int> finished_submitters{0};
    std::atomic<int> accepted_so_far{0};
    std::vector<std::thread> submitters;
    for (int s{0}; s < SUBMITTERS; ++s) {
        submitters.emplace_back([&, s] {
            for (int i{0}; i < PER_SUBMITTER; ++i) {
                const int id{s * PER_SUBMITTER + i};
                accepted[s][i] = pool.Submit([&runs, id] { runs[id].fetch_add(1); }).has_value();
                if (accepted[s][i]) ++accepted_so_far;
            }
            ++finished_submitters;
        });
    }
    // Interrupt, stop and restart the pool while the submitters run, each time some work got in.
    int cycles{0};
    while (finished_submitters.load() < SUBMITTERS) {
        // Each round waits for 500 more accepted tasks. The check on finished submitters in the
        // loop below is needed because fewer than 500 may be left, and the count would then never
        // get there.
        const int before{accepted_so_far.load()};
        while (accepted_so_far.load() < before + 500 && finished_submitters.load() < SUBMITTERS) std::this_thread::yield();
        pool.Interrupt();
        std::this_thread::yield();
        pool.Stop();
        pool.Start(8);
        ++cycles;
    }
    for (auto& t : submitters) t.join();
    // Finishes what is still queued or running, so the counters are final when they are read.
    pool.Stop();

    int accepted_count{0};
    for (int s{0}; s < SUBMITTERS; ++s) {
        for (int i{0}; i < PER_SUBMITTER; ++i) {
            // An accepted task must have run exactly once (0 is a lost task, 2 a duplicate) and a
            // refused one not at all.
            const int expected{accepted[s][i] ? 1 : 0};
            accepted_count += expected;
            ASSERT_EQ(runs[s * PER_SUBMITTER + i].load(), expected) << "task " << s << "/" << i;
        }
    }
    EXPECT_GT(accepted_count, 0);
    EXPECT_GT(cycles, 0);
}

TEST(ThreadPool, AWaitingThreadRunsQueuedTasksAndThenWaitsForTheRunningOne)
{
    ThreadPool pool{"help"};
    pool.Start(1);
    std::promise<void> gate;
    std::shared_future<void> opened{gate.get_future().share()};
    std::promise<void> taken;
    auto blocking{pool.Submit([&taken, opened] {
        taken.set_value();
        opened.wait();
    })};
    ASSERT_TRUE(blocking);
    taken.get_future().wait();
    // The only worker is held: the queued tasks run on the waiting thread, in order.
    std::vector<std::thread::id> ran;
    auto first{pool.Submit([&ran] { ran.push_back(std::this_thread::get_id()); })};
    auto second{pool.Submit([&ran] { ran.push_back(std::this_thread::get_id()); })};
    ASSERT_TRUE(first && second);
    // Waiting for the second task also runs the first, which is ahead of it in the queue.
    pool.WaitRunningQueued(*second);
    EXPECT_EQ(ran, (std::vector<std::thread::id>{std::this_thread::get_id(), std::this_thread::get_id()}));
    // With the queue empty there is nothing to run, and the call returns false instead of waiting
    // for the held worker.
    EXPECT_FALSE(pool.RunQueuedTask());
    // Nothing queued: the wait is for the task on the worker.
    std::thread opener{[&gate] { gate.set_value(); }};
    pool.WaitRunningQueued(*blocking);
    opener.join();
    EXPECT_EQ(blocking->wait_for(std::chrono::seconds{0}), std::future_status::ready);
}

TEST(ThreadPoolDeathTest, CallerErrorsStopTheProgram)
{
    EXPECT_DEATH(
        {
            ThreadPool pool{"zero"};
            pool.Start(0);
        },
        "");
    // Stop joins the workers, and here its caller is one of them, so it would be waiting for
    // itself.
    EXPECT_DEATH(
        {
            ThreadPool pool{"self"};
            pool.Start(1);
            auto stopped{pool.Submit([&pool] { pool.Stop(); })};
            stopped->get();
        },
        "");
}

} // namespace
