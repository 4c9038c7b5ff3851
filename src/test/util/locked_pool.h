// A stand-in for the process-wide locked pool, so tests can count what secret storage a call takes
// or make the pool run dry. Test-only; single-threaded tests that free everything they took.
#ifndef ZELTAR_TEST_UTIL_LOCKED_POOL_H
#define ZELTAR_TEST_UTIL_LOCKED_POOL_H

#include <support/lockedpool.h>

#include <cstdlib>
#include <memory>

/** Heap-backed pages, or none at all, for a pool that stands in for the process pool. */
class HeapPages final : public LockedPageAllocator
{
public:
    explicit HeapPages(bool has_memory) : m_has_memory{has_memory} {}
    void* AllocateLockedPages(size_t len, bool* locked) override
    {
        *locked = true;
        return m_has_memory ? std::aligned_alloc(4096, (len + 4095) / 4096 * 4096) : nullptr;
    }
    void FreeLockedPages(void* addr, size_t) override { std::free(addr); }
    size_t LockingLimit() override { return 0; }

private:
    const bool m_has_memory;
};

/** Makes GlobalLockedPool() a fresh pool for the test's lifetime. */
class ScopedTestPool
{
public:
    explicit ScopedTestPool(bool has_memory) : m_pool{std::make_unique<HeapPages>(has_memory)}, m_previous{SetGlobalLockedPoolForTest(&m_pool)} {}
    ~ScopedTestPool() { SetGlobalLockedPoolForTest(m_previous); }
    LockedPool::Statistics Stats() const { return m_pool.Stats(); }

private:
    LockedPool m_pool;
    LockedPool* const m_previous;
};

#endif // ZELTAR_TEST_UTIL_LOCKED_POOL_H
