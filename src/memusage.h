// What a heap allocation costs beyond the bytes asked for, so every memory figure the node reports
// (caches, pools, peer buffers) counts allocator overhead the same way.
#ifndef ZELTAR_MEMUSAGE_H
#define ZELTAR_MEMUSAGE_H

#include <cstddef>

/** Heap bytes charged for an allocation of n bytes: the allocator's header and 16-byte rounding. */
constexpr std::size_t HeapAllocationUsage(std::size_t n)
{
    return n == 0 ? 0 : (n + 31) & ~std::size_t{15};
}

#endif // ZELTAR_MEMUSAGE_H
