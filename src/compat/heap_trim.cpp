/*
 * Wraps two glibc heap controls, which do nothing and return false with other C libraries.
 */
#include <compat/heap_trim.h>

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

bool TrimHeap()
{
#if defined(__GLIBC__)
    // The result is ignored, so true does not mean that any memory was released.
    malloc_trim(0);
    return true;
#else
    return false;
#endif
}

bool LimitHeapArenas(int count)
{
#if defined(__GLIBC__)
    if (count < 1 || std::getenv("MALLOC_ARENA_MAX") != nullptr) return false;
    if (const char* tunables{std::getenv("GLIBC_TUNABLES")}; tunables != nullptr && std::strstr(tunables, "glibc.malloc.arena_max") != nullptr) {
        return false;
    }
    return mallopt(M_ARENA_MAX, count) == 1;
#else
    (void)count;
    return false;
#endif
}
