#include <util/threadinterrupt.h>

bool CThreadInterrupt::Interrupted() const
{
    return m_flag.load(std::memory_order_acquire);
}

CThreadInterrupt::operator bool() const
{
    return Interrupted();
}

void CThreadInterrupt::operator()()
{
    {
        // Set under the mutex so no sleeper misses the wake-up between its check and its wait.
        std::lock_guard<std::mutex> lock{m_mutex};
        m_flag.store(true, std::memory_order_release);
    }
    m_cond.notify_all();
}

void CThreadInterrupt::Reset()
{
    m_flag.store(false, std::memory_order_release);
}

bool CThreadInterrupt::SleepFor(Clock::duration rel_time)
{
    std::unique_lock<std::mutex> lock{m_mutex};
    const Clock::time_point deadline{Clock::now() + rel_time};
    return !m_cond.wait_until(lock, deadline, [this] { return m_flag.load(std::memory_order_acquire); });
}
