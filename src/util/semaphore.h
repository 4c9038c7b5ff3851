// A counting semaphore for connection slots and the grant that holds one slot of it. Any thread
// may acquire or release; a grant belongs to one owner at a time and is moved, never copied.
#ifndef ZELTAR_UTIL_SEMAPHORE_H
#define ZELTAR_UTIL_SEMAPHORE_H

#include <cstddef>
#include <limits>
#include <semaphore>

class CSemaphore
{
public:
    explicit CSemaphore(int initial) noexcept : m_sem{initial < 0 ? 0 : initial} {}
    CSemaphore(const CSemaphore&) = delete;
    CSemaphore& operator=(const CSemaphore&) = delete;

    void wait() noexcept { m_sem.acquire(); }
    bool try_wait() noexcept { return m_sem.try_acquire(); }
    /** Adds one slot and wakes one waiter, if any. */
    void post() noexcept { m_sem.release(); }

private:
    std::counting_semaphore<std::numeric_limits<int>::max()> m_sem;
};

/** At most one slot of a semaphore; the slot goes back exactly once, at Release or destruction. */
class SemaphoreGrant
{
public:
    SemaphoreGrant() noexcept = default;
    /** Waits for a slot, or only tries when try_acquire is set. */
    explicit SemaphoreGrant(CSemaphore& sem, bool try_acquire = false) noexcept : m_sem{&sem}
    {
        if (try_acquire) {
            TryAcquire();
        } else {
            Acquire();
        }
    }
    SemaphoreGrant(const SemaphoreGrant&) = delete;
    SemaphoreGrant& operator=(const SemaphoreGrant&) = delete;
    SemaphoreGrant(SemaphoreGrant&& other) noexcept : m_sem{other.m_sem}, m_have_grant{other.m_have_grant}
    {
        other.m_have_grant = false;
    }
    SemaphoreGrant& operator=(SemaphoreGrant&& other) noexcept
    {
        if (this != &other) {
            Release();
            m_sem = other.m_sem;
            m_have_grant = other.m_have_grant;
            other.m_have_grant = false;
        }
        return *this;
    }
    ~SemaphoreGrant() { Release(); }

    void Acquire() noexcept
    {
        if (m_have_grant || !m_sem) return;
        m_sem->wait();
        m_have_grant = true;
    }
    bool TryAcquire() noexcept
    {
        if (!m_have_grant && m_sem && m_sem->try_wait()) m_have_grant = true;
        return m_have_grant;
    }
    void Release() noexcept
    {
        if (!m_have_grant) return;
        m_sem->post();
        m_have_grant = false;
    }
    explicit operator bool() const noexcept { return m_have_grant; }

private:
    CSemaphore* m_sem{nullptr};
    bool m_have_grant{false};
};

#endif // ZELTAR_UTIL_SEMAPHORE_H
