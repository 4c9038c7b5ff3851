#include <bench/heap_allocations.h>

#include <cstdlib>
#include <new>

// The link wraps malloc, calloc and realloc for the program's own code (-Wl,--wrap); operator new
// is replaced below so the standard library's containers are counted too. Both reach the C
// library's allocator in the end.
namespace {
thread_local uint64_t g_heap_allocations{0};
} // namespace

extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* ptr, size_t size);

void* __wrap_malloc(size_t size)
{
    ++g_heap_allocations;
    return __real_malloc(size);
}

void* __wrap_calloc(size_t count, size_t size)
{
    ++g_heap_allocations;
    return __real_calloc(count, size);
}

void* __wrap_realloc(void* ptr, size_t size)
{
    // Growing a block may move it: a new block either way.
    ++g_heap_allocations;
    return __real_realloc(ptr, size);
}
}

void* operator new(size_t size)
{
    while (true) {
        // Through the wrapper, so the block is counted once.
        if (void* ptr{std::malloc(size == 0 ? 1 : size)}) return ptr;
        const std::new_handler handler{std::get_new_handler()};
        if (handler == nullptr) throw std::bad_alloc{};
        handler();
    }
}

void* operator new[](size_t size) { return ::operator new(size); }
void operator delete(void* ptr) noexcept { std::free(ptr); }
void operator delete[](void* ptr) noexcept { std::free(ptr); }
void operator delete(void* ptr, size_t) noexcept { std::free(ptr); }
void operator delete[](void* ptr, size_t) noexcept { std::free(ptr); }

uint64_t HeapAllocations() { return g_heap_allocations; }
