#include <scheduler.h>

#include <util/check.h>

#include <utility>

using namespace std::chrono_literals;

CScheduler::~CScheduler()
{
    Assert(nThreadsServicingQueue == 0);
}

void CScheduler::scheduleAt(Function f, std::chrono::steady_clock::time_point due)
{
    {
        const std::lock_guard lock{queueMutex};
        taskQueue.emplace(due, std::move(f));
    }
    queueSignal.notify_one();
}

void CScheduler::scheduleAfter(Function f, std::chrono::steady_clock::duration delay)
{
    scheduleAt(std::move(f), std::chrono::steady_clock::now() + delay);
}

namespace {

void Repeat(CScheduler& scheduler, const CScheduler::Function& f, std::chrono::milliseconds period)
{
    f();
    // Re-armed from the end of the run: runs drift by their own duration and missed periods are
    // never made up. A throwing task is not re-armed.
    scheduler.scheduleAt([&scheduler, f, period] { Repeat(scheduler, f, period); }, std::chrono::steady_clock::now() + period);
}

} // namespace

void CScheduler::scheduleEvery(Function f, std::chrono::milliseconds period)
{
    scheduleAfter([this, f = std::move(f), period] { Repeat(*this, f, period); }, period);
}

void CScheduler::AdvanceTime(std::chrono::seconds delta_seconds)
{
    Assert(delta_seconds > 0s && delta_seconds <= 1h);
    {
        const std::lock_guard lock{queueMutex};
        // Re-keyed in queue order with an end hint, so ties keep their order.
        decltype(taskQueue) shifted;
        for (auto& [due, task] : taskQueue) shifted.emplace_hint(shifted.end(), due - delta_seconds, std::move(task));
        taskQueue = std::move(shifted);
    }
    queueSignal.notify_one();
}

void CScheduler::runTasks()
{
    std::unique_lock lock{queueMutex};
    ++nThreadsServicingQueue;
    try {
        while (!stopFlag) {
            while (!stopFlag && taskQueue.empty()) queueSignal.wait(lock);
            // Every wake-up looks at the first entry afresh: a task queued meanwhile may be due earlier.
            while (!stopFlag && !taskQueue.empty()) {
                const auto due{taskQueue.begin()->first};
                if (std::chrono::steady_clock::now() >= due) break;
                queueSignal.wait_until(lock, due);
            }
            if (stopFlag || taskQueue.empty()) continue;

            Function task{std::move(taskQueue.begin()->second)};
            taskQueue.erase(taskQueue.begin());
            lock.unlock();
            try {
                task();
            } catch (...) {
                lock.lock();
                throw;
            }
            lock.lock();
        }
    } catch (...) {
        --nThreadsServicingQueue;
        throw;
    }
    --nThreadsServicingQueue;
    queueSignal.notify_one();
}

void CScheduler::stopAndJoin()
{
    {
        const std::lock_guard lock{queueMutex};
        stopFlag = true;
    }
    queueSignal.notify_all();
    if (serviceThread.joinable()) serviceThread.join();
}

size_t CScheduler::GetQueueInfo(std::chrono::steady_clock::time_point& first, std::chrono::steady_clock::time_point& last) const
{
    const std::lock_guard lock{queueMutex};
    if (!taskQueue.empty()) {
        first = taskQueue.begin()->first;
        last = taskQueue.rbegin()->first;
    }
    return taskQueue.size();
}

bool CScheduler::AreThreadsServicingQueue() const
{
    const std::lock_guard lock{queueMutex};
    return nThreadsServicingQueue != 0;
}

void SerialTaskRunner::insert(std::function<void()> func)
{
    {
        const std::lock_guard lock{m_queue_mutex};
        m_pending_tasks.emplace_back(std::move(func));
    }
    MaybeScheduleProcessQueue();
}

void SerialTaskRunner::MaybeScheduleProcessQueue()
{
    {
        const std::lock_guard lock{m_queue_mutex};
        if (m_task_running || m_pending_tasks.empty()) return;
    }
    // Never call into the scheduler with our mutex held: its queue mutex and ours are not nested.
    m_scheduler.scheduleAt([this] { ProcessQueue(); }, std::chrono::steady_clock::now());
}

void SerialTaskRunner::ProcessQueue()
{
    std::function<void()> callback;
    {
        const std::lock_guard lock{m_queue_mutex};
        if (m_task_running || m_pending_tasks.empty()) return;
        m_task_running = true;
        callback = std::move(m_pending_tasks.front());
        m_pending_tasks.pop_front();
    }
    const auto finish{[this] {
        {
            const std::lock_guard lock{m_queue_mutex};
            m_task_running = false;
        }
        MaybeScheduleProcessQueue();
    }};
    try {
        callback();
    } catch (...) {
        // A throwing callback must not block the ones behind it.
        finish();
        throw;
    }
    finish();
}

void SerialTaskRunner::flush()
{
    Assert(!m_scheduler.AreThreadsServicingQueue());
    while (true) {
        ProcessQueue();
        const std::lock_guard lock{m_queue_mutex};
        if (m_pending_tasks.empty()) break;
    }
}

size_t SerialTaskRunner::size()
{
    const std::lock_guard lock{m_queue_mutex};
    return m_pending_tasks.size();
}
