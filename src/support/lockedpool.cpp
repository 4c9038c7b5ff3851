#include <support/lockedpool.h>

#include <support/cleanse.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace {

size_t RoundUp(size_t size, size_t multiple)
{
    return (size + multiple - 1) / multiple * multiple;
}

size_t SystemPageSize()
{
    const long page_size{sysconf(_SC_PAGESIZE)};
    return page_size > 0 ? static_cast<size_t>(page_size) : 4096;
}

/** The global pool keeps a region it could not lock: unlocked memory still beats no memory. */
bool OnLockingFailed()
{
    return true;
}

} // namespace

PosixLockedPageAllocator::PosixLockedPageAllocator() : m_page_size{SystemPageSize()} {}

void* PosixLockedPageAllocator::AllocateLockedPages(size_t len, bool* locked)
{
    len = RoundUp(len, m_page_size);
    void* addr{mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)};
    if (addr == MAP_FAILED) return nullptr;
    *locked = mlock(addr, len) == 0;
#ifdef MADV_DONTDUMP
    // Keep secrets out of core dumps as well as out of swap; failure only loses that extra.
    madvise(addr, len, MADV_DONTDUMP);
#endif
    return addr;
}

void PosixLockedPageAllocator::FreeLockedPages(void* addr, size_t len)
{
    len = RoundUp(len, m_page_size);
    WipeMemory(addr, len);
    munlock(addr, len);
    munmap(addr, len);
}

size_t PosixLockedPageAllocator::LockingLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_MEMLOCK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        return static_cast<size_t>(limit.rlim_cur);
    }
    return std::numeric_limits<size_t>::max();
}

Arena::Arena(void* base, size_t size, size_t alignment)
    : m_base{static_cast<char*>(base)}, m_end{static_cast<char*>(base) + size}, m_alignment{alignment}
{
    const auto it{m_size_to_free_chunk.emplace(size, m_base)};
    m_free_chunks_by_start.emplace(m_base, it);
    m_free_chunks_by_end.emplace(m_end, it);
}

void* Arena::Alloc(size_t size)
{
    // A request near SIZE_MAX wraps to 0 here and is refused like an empty one.
    size = (size + m_alignment - 1) / m_alignment * m_alignment;
    if (size == 0) return nullptr;

    const auto best_fit{m_size_to_free_chunk.lower_bound(size)};
    if (best_fit == m_size_to_free_chunk.end()) return nullptr;

    const size_t chunk_size{best_fit->first};
    char* const start{best_fit->second};
    const size_t remaining{chunk_size - size};
    // Taking the top end lets the free remainder keep its start address and by-start entry.
    char* const addr{start + remaining};

    m_used_chunks.emplace(addr, size);
    m_free_chunks_by_end.erase(start + chunk_size);
    if (remaining == 0) {
        m_free_chunks_by_start.erase(start);
    } else {
        const auto rest{m_size_to_free_chunk.emplace(remaining, start)};
        m_free_chunks_by_start[start] = rest;
        m_free_chunks_by_end.emplace(start + remaining, rest);
    }
    m_size_to_free_chunk.erase(best_fit);
    return addr;
}

void Arena::Free(void* ptr)
{
    if (ptr == nullptr) return;

    const auto used{m_used_chunks.find(static_cast<char*>(ptr))};
    if (used == m_used_chunks.end()) throw std::runtime_error{"Arena: invalid or double free"};
    char* start{used->first};
    size_t size{used->second};
    m_used_chunks.erase(used);

    // Merge with free neighbours so no two free chunks are ever adjacent.
    if (const auto before{m_free_chunks_by_end.find(start)}; before != m_free_chunks_by_end.end()) {
        const size_t before_size{before->second->first};
        start -= before_size;
        size += before_size;
        m_size_to_free_chunk.erase(before->second);
        m_free_chunks_by_end.erase(before);
    }
    if (const auto after{m_free_chunks_by_start.find(start + size)}; after != m_free_chunks_by_start.end()) {
        size += after->second->first;
        m_size_to_free_chunk.erase(after->second);
        m_free_chunks_by_start.erase(after);
    }

    const auto merged{m_size_to_free_chunk.emplace(size, start)};
    m_free_chunks_by_start[start] = merged;
    m_free_chunks_by_end[start + size] = merged;
}

Arena::Statistics Arena::Stats() const
{
    Statistics stats{0, 0, 0, m_used_chunks.size(), m_free_chunks_by_start.size()};
    for (const auto& [addr, size] : m_used_chunks) stats.used += size;
    for (const auto& [size, addr] : m_size_to_free_chunk) stats.free += size;
    stats.total = stats.used + stats.free;
    return stats;
}

bool Arena::ContainsAddress(const void* ptr) const
{
    const std::less<const void*> before;
    return !before(ptr, m_base) && before(ptr, m_end);
}

LockedPool::LockedPageArena::LockedPageArena(LockedPageAllocator* allocator, void* base, size_t size, size_t alignment)
    : Arena{base, size, alignment}, m_region{base}, m_size{size}, m_allocator{allocator}
{
}

LockedPool::LockedPageArena::~LockedPageArena()
{
    m_allocator->FreeLockedPages(m_region, m_size);
}

LockedPool::LockedPool(std::unique_ptr<LockedPageAllocator> allocator, LockingFailedCallback callback)
    : m_allocator{std::move(allocator)}, m_locking_failed_callback{std::move(callback)}
{
}

LockedPool::~LockedPool() = default;

void* LockedPool::Alloc(size_t size)
{
    const std::lock_guard lock{m_mutex};
    if (size == 0 || size > ARENA_SIZE) return nullptr;
    for (auto& arena : m_arenas) {
        if (void* addr{arena.Alloc(size)}) return addr;
    }
    if (!AddArena(ARENA_SIZE, ARENA_ALIGN)) return nullptr;
    if (void* addr{m_arenas.back().Alloc(size)}) return addr;
    // The first arena, capped at the locking limit, may be too small for this request; the next is full size.
    if (!AddArena(ARENA_SIZE, ARENA_ALIGN)) return nullptr;
    return m_arenas.back().Alloc(size);
}

void LockedPool::Free(void* ptr)
{
    const std::lock_guard lock{m_mutex};
    for (auto& arena : m_arenas) {
        if (arena.ContainsAddress(ptr)) {
            arena.Free(ptr);
            return;
        }
    }
    throw std::runtime_error{"LockedPool: invalid address not pointing to any arena"};
}

LockedPool::Statistics LockedPool::Stats() const
{
    const std::lock_guard lock{m_mutex};
    Statistics stats{0, 0, 0, m_locked_bytes, 0, 0};
    for (const auto& arena : m_arenas) {
        const Arena::Statistics arena_stats{arena.Stats()};
        stats.used += arena_stats.used;
        stats.free += arena_stats.free;
        stats.total += arena_stats.total;
        stats.chunks_used += arena_stats.chunks_used;
        stats.chunks_free += arena_stats.chunks_free;
    }
    return stats;
}

bool LockedPool::AddArena(size_t size, size_t alignment)
{
    if (m_arenas.empty()) {
        // Only the first arena is capped, so that at least its memory can be locked. Locking works
        // on whole pages, so the cap is rounded down to them (at least one); a page is a multiple
        // of the alignment, which keeps chunks carved from the top aligned.
        const size_t page_size{SystemPageSize()};
        const size_t limit{m_allocator->LockingLimit()};
        if (limit != 0) size = std::min(size, std::max(limit / page_size, size_t{1}) * page_size);
    }
    bool locked{false};
    void* const addr{m_allocator->AllocateLockedPages(size, &locked)};
    if (addr == nullptr) return false;
    if (!locked && m_locking_failed_callback && !m_locking_failed_callback()) {
        m_allocator->FreeLockedPages(addr, size);
        return false;
    }
    try {
        m_arenas.emplace_back(m_allocator.get(), addr, size, alignment);
    } catch (...) {
        m_allocator->FreeLockedPages(addr, size);
        throw;
    }
    if (locked) m_locked_bytes += size;
    return true;
}

namespace {
std::atomic<LockedPool*> g_pool_for_test{nullptr};
} // namespace

LockedPool* SetGlobalLockedPoolForTest(LockedPool* pool)
{
    return g_pool_for_test.exchange(pool);
}

LockedPool& GlobalLockedPool()
{
    if (LockedPool* const pool{g_pool_for_test.load(std::memory_order_acquire)}) return *pool;
    // A function-local static: created once under the language's one-time initialisation, and
    // destroyed after every static object that finished construction after this call.
    static LockedPool pool{std::make_unique<PosixLockedPageAllocator>(), OnLockingFailed};
    return pool;
}
