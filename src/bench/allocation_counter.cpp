#include <bench/allocation_counter.h>

#include <cstddef>

namespace {
// Plain thread_local of a trivial type: no allocation of its own, so no recursion.
thread_local uint64_t g_allocations{0};
} // namespace

uint64_t ThreadAllocationCount() { return g_allocations; }

// Sanitizers bring their own allocator; interposing it would break their bookkeeping, so the counter stays 0 there.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);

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
#endif
