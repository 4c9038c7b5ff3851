#include <test/util/allocation_counter.h>

#include <cstdlib>
#include <new>

// Every unaligned form is replaced, so that each block is taken and returned by the same pair
// (malloc and free) whichever form a library uses; the aligned forms stay the library's own.

namespace {

thread_local uint64_t g_allocations{0};
thread_local uint64_t g_fail_at{0};

void* CountedAllocate(size_t size) noexcept
{
    ++g_allocations;
    if (g_fail_at != 0 && g_allocations == g_fail_at) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

} // namespace

uint64_t ThreadAllocationCount() noexcept { return g_allocations; }
void FailThreadAllocationAt(uint64_t count) noexcept { g_fail_at = count; }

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
