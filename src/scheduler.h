// CScheduler runs deferred and periodic tasks on the "scheduler" thread; SerialTaskRunner queues
// callbacks (validation events) that run on it one at a time in insertion order. Both are
// thread-safe; the scheduler must be stopped and its thread joined before it is destroyed, and it
// must outlive every SerialTaskRunner built on it.
#ifndef ZELTAR_SCHEDULER_H
#define ZELTAR_SCHEDULER_H

#include <util/task_runner.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

/**
 * Tasks are queued under a due time on the monotonic clock (mock time does not move them) and run
 * in due-time order, equal due times in queue order. A task that throws ends runTasks with that
 * exception: tasks catch the errors they expect. Queued tasks cannot be cancelled.
 */
class CScheduler
{
public:
    using Function = std::function<void()>;

    CScheduler() = default;
    /** Requires that no thread is inside runTasks; queued tasks are dropped unrun. */
    ~CScheduler();
    CScheduler(const CScheduler&) = delete;
    CScheduler& operator=(const CScheduler&) = delete;

    /** The thread that runs runTasks; start-up assigns it, stopAndJoin joins it. */
    std::thread serviceThread;

    void scheduleAt(Function f, std::chrono::steady_clock::time_point due);
    void scheduleAfter(Function f, std::chrono::steady_clock::duration delay);
    /** First run one period from now; each later run one period after the previous run ended. */
    void scheduleEvery(Function f, std::chrono::milliseconds period);

    /** Moves every queued task delta_seconds earlier (1 s to 1 h); the clock itself is untouched. */
    void AdvanceTime(std::chrono::seconds delta_seconds);

    /** Runs tasks as they come due until a stop is requested. */
    void runTasks();
    /** Lets a running task finish, starts no further task and joins serviceThread. Final. */
    void stopAndJoin();

    /** The number of queued tasks; when there are any, also the first and the last due time. */
    size_t GetQueueInfo(std::chrono::steady_clock::time_point& first, std::chrono::steady_clock::time_point& last) const;
    bool AreThreadsServicingQueue() const;

private:
    mutable std::mutex queueMutex;
    std::condition_variable queueSignal;
    // A multimap keeps equal due times in insertion order.
    std::multimap<std::chrono::steady_clock::time_point, Function> taskQueue;
    int nThreadsServicingQueue{0};
    bool stopFlag{false};
};

/**
 * Runs callbacks strictly in insertion order and never two at once, each as its own scheduler task,
 * so other due work interleaves with a long backlog. Callbacks still waiting at destruction are dropped.
 */
class SerialTaskRunner final : public util::TaskRunnerInterface
{
public:
    explicit SerialTaskRunner(CScheduler& scheduler) : m_scheduler{scheduler} {}

    void insert(std::function<void()> func) override;
    /** Only while no thread services the scheduler (after stopAndJoin or before the thread starts). */
    void flush() override;
    size_t size() override;

private:
    void MaybeScheduleProcessQueue();
    /** Runs at most one callback. */
    void ProcessQueue();

    CScheduler& m_scheduler;
    std::mutex m_queue_mutex;
    std::deque<std::function<void()>> m_pending_tasks;
    // Set while a callback runs, so a second servicing thread or a flush cannot start another.
    bool m_task_running{false};
};

#endif // ZELTAR_SCHEDULER_H
