// The node-wide shutdown signal: any thread may trigger it; the main thread waits on it.
// All operations are thread-safe.
#ifndef ZELTAR_UTIL_SIGNALINTERRUPT_H
#define ZELTAR_UTIL_SIGNALINTERRUPT_H

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace util {
class SignalInterrupt
{
public:
    SignalInterrupt() = default;
    SignalInterrupt(const SignalInterrupt&) = delete;
    SignalInterrupt& operator=(const SignalInterrupt&) = delete;

    /** True once an interrupt was requested. */
    explicit operator bool() const;
    /** Sets the flag and wakes the waiters; returns true. */
    bool Trigger();
    /** Blocks until the flag is set (returns at once when it is); returns true. */
    bool WaitForSignal();
    /** Clears the flag; returns true. */
    bool Clear();

private:
    std::atomic<bool> m_flag{false};
    std::mutex m_mutex;
    std::condition_variable m_cond;
};
} // namespace util

#endif // ZELTAR_UTIL_SIGNALINTERRUPT_H
