#include <bench/allocation_counter.h>

#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
}

namespace {
// Plain thread_local of a trivial type: no allocation of its own, so no recursion.
thread_local uint64_t g_allocations{0};
} // namespace

uint64_t ThreadAllocationCount() { return g_allocations; }

extern "C" {
void* malloc(std::size_t size)
{
    ++g_allocations;
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size)
{
    ++g_allocations;
    return __libc_calloc(count, size);
}

void* realloc(void* p, std::size_t size)
{
    ++g_allocations;
    return __libc_realloc(p, size);
}
}
