// An interrupt flag with an interruptible sleep, used by components to stop their threads.
// Any thread may interrupt or sleep; Reset must not race with sleepers. Not copyable.
#ifndef ZELTAR_UTIL_THREADINTERRUPT_H
#define ZELTAR_UTIL_THREADINTERRUPT_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

class CThreadInterrupt
{
public:
    using Clock = std::chrono::steady_clock;

    CThreadInterrupt() = default;
    CThreadInterrupt(const CThreadInterrupt&) = delete;
    CThreadInterrupt& operator=(const CThreadInterrupt&) = delete;
    virtual ~CThreadInterrupt() = default;

    /** Reads the flag without the mutex. */
    virtual bool Interrupted() const;
    virtual explicit operator bool() const;
    /** Sets the flag and wakes every sleeper. */
    virtual void operator()();
    /** Clears the flag; only while none of the owner's threads sleep. */
    virtual void Reset();
    /** True when the whole duration passed without an interrupt; false as soon as one is seen. */
    virtual bool SleepFor(Clock::duration rel_time);

private:
    std::condition_variable m_cond;
    std::mutex m_mutex;
    std::atomic<bool> m_flag{false};
};

#endif // ZELTAR_UTIL_THREADINTERRUPT_H
