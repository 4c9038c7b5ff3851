#include <util/signalinterrupt.h>

namespace util {
SignalInterrupt::operator bool() const
{
    return m_flag.load();
}

bool SignalInterrupt::Trigger()
{
    std::lock_guard<std::mutex> lock{m_mutex};
    m_flag.exchange(true);
    // Every waiter, not one: a second waiter would otherwise sleep forever.
    m_cond.notify_all();
    return true;
}

bool SignalInterrupt::WaitForSignal()
{
    std::unique_lock<std::mutex> lock{m_mutex};
    m_cond.wait(lock, [this] { return m_flag.load(); });
    return true;
}

bool SignalInterrupt::Clear()
{
    if (m_flag.load()) WaitForSignal();
    m_flag.exchange(false);
    return true;
}
} // namespace util
