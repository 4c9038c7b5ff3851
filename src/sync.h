// Locking helpers. ReverseLock gives up a held unique lock for one block (to run foreign code such
// as a queued task or a listener's callback without it) and owns it again afterwards; it lives on
// the stack of the thread that holds the lock. RecursiveMutex knows which thread holds it, so
// functions that rely on their caller's lock can say so with AssertLockHeld; any thread may use it.
#ifndef ZELTAR_SYNC_H
#define ZELTAR_SYNC_H

#include <util/check.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <thread>

/** std::recursive_mutex with the same contract, which also answers whether the calling thread holds it. */
class RecursiveMutex
{
public:
    void lock()
    {
        m_mutex.lock();
        if (m_depth++ == 0) m_holder.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }

    bool try_lock()
    {
        if (!m_mutex.try_lock()) return false;
        if (m_depth++ == 0) m_holder.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return true;
    }

    void unlock()
    {
        if (--m_depth == 0) m_holder.store(std::thread::id{}, std::memory_order_relaxed);
        m_mutex.unlock();
    }

    bool IsHeldByCurrentThread() const { return m_holder.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

private:
    std::recursive_mutex m_mutex;
    // Written only by the holder; another thread may read a stale value, but never its own id.
    std::atomic<std::thread::id> m_holder{};
    // How often the holder has taken the mutex; touched only while holding it.
    unsigned m_depth{0};
};

/** Stops the program (in builds with assertions) when the calling thread does not hold the mutex. */
#ifndef NDEBUG
#define AssertLockHeld(mutex) AssertOrFail((mutex).IsHeldByCurrentThread(), std::source_location::current(), #mutex " held")
#else
#define AssertLockHeld(mutex) static_cast<void>(0)
#endif

template <typename MutexType>
class ReverseLock
{
public:
    /**
     * Unlocks lock, which must refer to mutex (a different mutex stops the program). A lock that
     * does not own its mutex throws std::system_error (EPERM) and is left unchanged.
     */
    ReverseLock(std::unique_lock<MutexType>& lock, MutexType& mutex, std::string guard_name = "lock",
                const std::source_location& loc = std::source_location::current())
        : m_lock{lock}, m_guard_name{std::move(guard_name)}, m_file{loc.file_name()}, m_line{static_cast<int>(loc.line())}
    {
        Assert(std::addressof(mutex) == lock.mutex());
        m_lock.unlock();
        m_lock.swap(m_templock);
    }

    /** Waits for the mutex and hands it back, owned, to the caller's lock. */
    ~ReverseLock() noexcept(false)
    {
        m_templock.swap(m_lock);
        m_lock.lock();
    }

    ReverseLock(const ReverseLock&) = delete;
    ReverseLock& operator=(const ReverseLock&) = delete;

private:
    std::unique_lock<MutexType>& m_lock;
    // Refers to the released mutex, not owned, while the block runs; the caller's lock refers to
    // none, so a stray unlock through it cannot release someone else's hold.
    std::unique_lock<MutexType> m_templock;
    // Where the reversal happens, for lock-order diagnostics.
    std::string m_guard_name;
    std::string m_file;
    int m_line;
};

#endif // ZELTAR_SYNC_H
