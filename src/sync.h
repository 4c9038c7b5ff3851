// Scoped lock reversal: gives up a held unique lock for one block (to run foreign code such as a
// queued task or a listener's callback without it) and owns it again afterwards. Used by the
// worker pool and the event dispatch. Lives on the stack of the thread that holds the lock.
#ifndef ZELTAR_SYNC_H
#define ZELTAR_SYNC_H

#include <util/check.h>

#include <memory>
#include <mutex>
#include <source_location>
#include <string>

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
