#include <test/util/allocation_counter.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <utility>

// Every unaligned form is replaced, so that each block is taken and returned by the same pair
// (malloc and free) whichever form a library uses; the aligned forms stay the library's own.

namespace {

thread_local uint64_t g_allocations{0};
thread_local uint64_t g_fail_at{0};
thread_local size_t g_largest{0};
std::atomic<bool> g_fail_other_thread{false};
thread_local bool g_armed_other_threads{false};

#ifndef ZELTAR_SANITIZER_OWNS_OPERATOR_NEW
void* CountedAllocate(size_t size) noexcept
{
    ++g_allocations;
    if (size > g_largest) g_largest = size;
    if (g_fail_at != 0 && g_allocations == g_fail_at) return nullptr;
    if (!g_armed_other_threads && g_fail_other_thread.load(std::memory_order_relaxed) && g_fail_other_thread.exchange(false)) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}
#endif

} // namespace

uint64_t ThreadAllocationCount() noexcept { return g_allocations; }
void FailThreadAllocationAt(uint64_t count) noexcept { g_fail_at = count; }
size_t TakeThreadLargestAllocation() noexcept { return std::exchange(g_largest, 0); }

void FailNextOtherThreadAllocation() noexcept
{
    g_armed_other_threads = true;
    g_fail_other_thread.store(true);
}

bool CancelOtherThreadAllocationFailure() noexcept { return g_fail_other_thread.exchange(false); }

#ifndef ZELTAR_SANITIZER_OWNS_OPERATOR_NEW
void* operator new(size_t size)
{
    if (void* block{CountedAllocate(size)}) return block;
    throw std::bad_alloc{};
}
void* operator new[](size_t size) { return ::operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return CountedAllocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return CountedAllocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
#endif // ZELTAR_SANITIZER_OWNS_OPERATOR_NEW
