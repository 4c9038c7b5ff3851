// Pool of locked (non-swappable) memory for secrets: regions obtained from the operating system,
// locked where the system allows it and carved into 16-byte-aligned chunks by a best-fit Arena.
// Used by secure_allocator and everything that holds key material. A LockedPool is thread-safe
// (one mutex per pool); an Arena has no lock and is only reached under its pool's mutex.
#ifndef ZELTAR_SUPPORT_LOCKEDPOOL_H
#define ZELTAR_SUPPORT_LOCKEDPOOL_H

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

/** The operating system's page services behind a LockedPool; replaceable in tests. */
class LockedPageAllocator
{
public:
    virtual ~LockedPageAllocator() = default;
    /** Maps at least len bytes read-write and tries to lock them; null on failure (locked then unset). */
    virtual void* AllocateLockedPages(size_t len, bool* locked) = 0;
    /** Wipes, unlocks and returns a region obtained from AllocateLockedPages. */
    virtual void FreeLockedPages(void* addr, size_t len) = 0;
    /** How many bytes the process may lock; 0 when unknown. */
    virtual size_t LockingLimit() = 0;
};

/** mmap/mlock pages; the locking limit is the RLIMIT_MEMLOCK soft limit. */
class PosixLockedPageAllocator final : public LockedPageAllocator
{
public:
    PosixLockedPageAllocator();
    void* AllocateLockedPages(size_t len, bool* locked) override;
    void FreeLockedPages(void* addr, size_t len) override;
    size_t LockingLimit() override;

private:
    size_t m_page_size;
};

/** Best-fit allocator over one fixed region. Chunks are taken from the top of the free chunk that fits. */
class Arena
{
public:
    Arena(void* base, size_t size, size_t alignment);
    virtual ~Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    struct Statistics {
        size_t used;
        size_t free;
        size_t total;
        size_t chunks_used;
        size_t chunks_free;
    };

    /** Null for a size of 0 or when no free chunk is large enough. */
    void* Alloc(size_t size);
    /** Null does nothing; anything but the start of a used chunk throws "Arena: invalid or double free". */
    void Free(void* ptr);
    Statistics Stats() const;
    bool ContainsAddress(const void* ptr) const;

private:
    // The free chunks are indexed three ways, always describing the same set: by size for best fit
    // (equal sizes keep insertion order, so the earliest wins), and by start and end address so a
    // released chunk finds its neighbours in constant time.
    using SizeIndex = std::multimap<size_t, char*>;
    SizeIndex m_size_to_free_chunk;
    std::unordered_map<char*, SizeIndex::iterator> m_free_chunks_by_start;
    std::unordered_map<char*, SizeIndex::iterator> m_free_chunks_by_end;
    std::unordered_map<char*, size_t> m_used_chunks;

    char* const m_base;
    char* const m_end;
    const size_t m_alignment;
};

/** Grows by whole arenas (never returned while the pool lives) and serves requests up to ARENA_SIZE. */
class LockedPool
{
public:
    static constexpr size_t ARENA_SIZE{256 * 1024};
    static constexpr size_t ARENA_ALIGN{16};

    /** Called when a new region could not be locked; answering false gives the region back. */
    using LockingFailedCallback = std::function<bool()>;

    explicit LockedPool(std::unique_ptr<LockedPageAllocator> allocator, LockingFailedCallback callback = nullptr);
    ~LockedPool();
    LockedPool(const LockedPool&) = delete;
    LockedPool& operator=(const LockedPool&) = delete;

    struct Statistics {
        size_t used;
        size_t free;
        size_t total;
        size_t locked;
        size_t chunks_used;
        size_t chunks_free;
    };

    /** Null for 0 or more than ARENA_SIZE bytes, or when the system gives no more memory. */
    void* Alloc(size_t size);
    /** Throws "LockedPool: invalid address not pointing to any arena" for a pointer outside every arena. */
    void Free(void* ptr);
    Statistics Stats() const;

private:
    class LockedPageArena final : public Arena
    {
    public:
        LockedPageArena(LockedPageAllocator* allocator, void* base, size_t size, size_t alignment);
        ~LockedPageArena() override;

    private:
        void* const m_region;
        const size_t m_size;
        LockedPageAllocator* const m_allocator;
    };

    bool AddArena(size_t size, size_t alignment);

    std::unique_ptr<LockedPageAllocator> m_allocator;
    std::list<LockedPageArena> m_arenas;
    LockingFailedCallback m_locking_failed_callback;
    size_t m_locked_bytes{0};
    mutable std::mutex m_mutex;
};

/** The process-wide pool, created on first use and destroyed at exit after the objects that used it first. */
LockedPool& GlobalLockedPool();

/**
 * Test seam: while pool is set, GlobalLockedPool() returns it instead (null restores the process
 * pool). Returns the pool set before. Only for single-threaded tests that free, before restoring,
 * everything they allocated.
 */
LockedPool* SetGlobalLockedPoolForTest(LockedPool* pool);

#endif // ZELTAR_SUPPORT_LOCKEDPOOL_H
