#include <test/util/allocation_counter.h>

#include <cstdlib>
#include <new>

namespace {
thread_local uint64_t g_allocations{0};
} // namespace

uint64_t ThreadAllocationCount() noexcept { return g_allocations; }

void* operator new(size_t size)
{
    ++g_allocations;
    if (void* block{std::malloc(size == 0 ? 1 : size)}) return block;
    throw std::bad_alloc{};
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
