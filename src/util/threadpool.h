// A named, fixed-size set of worker threads fed by one first-in-first-out task queue. The HTTP
// server runs every RPC and REST request on its "http" pool; a wallet's load derives the positions
// its file lacks on one, helped by the loading thread. All members are thread-safe except
// that Stop must not be called from one of the pool's own workers (that stops the program).
#ifndef ZELTAR_UTIL_THREADPOOL_H
#define ZELTAR_UTIL_THREADPOOL_H

#include <util/expected.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

class ThreadPool
{
public:
    /** Why Submit refused a task; NoWorkers is checked first. */
    enum class SubmitError {
        NoWorkers,
        Interrupted,
    };

    explicit ThreadPool(std::string name);
    /** Stops the pool: queued tasks still run, then the workers are joined. */
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    /**
     * Starts num_workers threads named "<name>_pool_<index>" from index 0; num_workers below 1
     * stops the program. Throws std::runtime_error when already started, or when interrupted or
     * stopping (then only Stop makes the pool startable again).
     */
    void Start(int num_workers);

    /**
     * Interrupts the pool, runs every queued task (on the workers and on the calling thread),
     * joins the workers and leaves the pool startable again. Returns at once on a pool that was
     * never started and holds no tasks.
     */
    void Stop();

    /** Refuses further tasks and lets idle workers end; tasks already queued still run. */
    void Interrupt();

    /**
     * Queues fn and returns the future of its result (an exception fn throws arrives there), or
     * why the pool refused it: no workers (never started, or stopped), or interrupted.
     */
    template <typename F>
    auto Submit(F&& fn) -> util::Expected<std::future<std::invoke_result_t<std::decay_t<F>&>>, SubmitError>
    {
        using Result = std::invoke_result_t<std::decay_t<F>&>;
        std::packaged_task<Result()> task{std::forward<F>(fn)};
        std::future<Result> future{task.get_future()};
        // The queue holds tasks without a result; this one keeps the typed task and its future's state.
        if (auto refusal{Enqueue(std::packaged_task<void()>{[task = std::move(task)]() mutable { task(); }})}) {
            return util::Unexpected{*refusal};
        }
        return future;
    }

    /** Runs the first queued task on the calling thread; false when none is queued. */
    bool RunQueuedTask();

    /**
     * Waits for future, running queued tasks on the calling thread meanwhile: a thread that waits
     * for work it queued lends itself to the pool instead of idling beside it.
     */
    template <typename T>
    void WaitRunningQueued(const std::future<T>& future)
    {
        while (future.wait_for(std::chrono::seconds{0}) != std::future_status::ready) {
            if (!RunQueuedTask()) {
                // What is left runs on the workers.
                future.wait();
                return;
            }
        }
    }

    /** Tasks queued and not yet taken by a worker or by Stop. */
    size_t WorkQueueSize() const;

private:
    /** The body of every worker: runs queued tasks until interrupted with an empty queue. */
    void WorkerThread();
    /** Queues the task and wakes one worker, or returns why the pool refuses it. */
    std::optional<SubmitError> Enqueue(std::packaged_task<void()> task);

    const std::string m_name;
    mutable std::mutex m_mutex;
    std::deque<std::packaged_task<void()>> m_work_queue;
    std::condition_variable m_cv;
    // Set by Interrupt and for the duration of Stop: no task is accepted and idle workers end.
    bool m_interrupt{false};
    // Empty while the pool is not started and while it is being stopped.
    std::vector<std::thread> m_workers;
};

#endif // ZELTAR_UTIL_THREADPOOL_H
