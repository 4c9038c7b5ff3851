#include <util/threadpool.h>

#include <sync.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/thread.h>

#include <stdexcept>

ThreadPool::ThreadPool(std::string name) : m_name{std::move(name)} {}

ThreadPool::~ThreadPool()
{
    Stop();
}

void ThreadPool::Start(int num_workers)
{
    Assert(num_workers > 0);
    std::lock_guard lock{m_mutex};
    if (m_interrupt) throw std::runtime_error{"Thread pool has been interrupted or is stopping"};
    if (!m_workers.empty()) throw std::runtime_error{"Thread pool already started"};

    m_workers.reserve(num_workers);
    for (int i{0}; i < num_workers; ++i) {
        m_workers.emplace_back(&util::TraceThread, tinyformat::FormatToString("%s_pool_%d", m_name, i), [this] { WorkerThread(); });
    }
}

void ThreadPool::WorkerThread()
{
    std::unique_lock lock{m_mutex};
    for (;;) {
        if (!m_interrupt) m_cv.wait(lock, [this] { return m_interrupt || !m_work_queue.empty(); });
        if (m_work_queue.empty()) return;

        std::packaged_task<void()> task{std::move(m_work_queue.front())};
        m_work_queue.pop_front();
        {
            ReverseLock unlocked{lock, m_mutex, "m_mutex"};
            // An exception of the task is stored in its future.
            task();
        }
    }
}

void ThreadPool::Interrupt()
{
    {
        std::lock_guard lock{m_mutex};
        m_interrupt = true;
    }
    m_cv.notify_all();
}

void ThreadPool::Stop()
{
    std::vector<std::thread> workers;
    {
        std::lock_guard lock{m_mutex};
        const auto id{std::this_thread::get_id()};
        for (const std::thread& worker : m_workers) Assert(worker.get_id() != id);
        workers.swap(m_workers);
        m_interrupt = true;
    }
    m_cv.notify_all();

    // The calling thread helps the workers empty the queue, so Stop ends once every task has run.
    while (RunQueuedTask()) {
    }
    for (std::thread& worker : workers) worker.join();

    std::lock_guard lock{m_mutex};
    m_interrupt = false;
}

std::optional<ThreadPool::SubmitError> ThreadPool::Enqueue(std::packaged_task<void()> task)
{
    {
        std::lock_guard lock{m_mutex};
        if (m_workers.empty()) return SubmitError::NoWorkers;
        if (m_interrupt) return SubmitError::Interrupted;
        m_work_queue.push_back(std::move(task));
    }
    m_cv.notify_one();
    return std::nullopt;
}

bool ThreadPool::RunQueuedTask()
{
    std::packaged_task<void()> task;
    {
        std::lock_guard lock{m_mutex};
        if (m_work_queue.empty()) return false;
        task = std::move(m_work_queue.front());
        m_work_queue.pop_front();
    }
    task();
    return true;
}

size_t ThreadPool::WorkQueueSize() const
{
    std::lock_guard lock{m_mutex};
    return m_work_queue.size();
}
