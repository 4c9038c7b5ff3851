// Counts the heap blocks the benchmark program takes (malloc, calloc, realloc and operator new),
// so a row can show that a small object stayed inline. Linked into bench_zeltar only; the count is
// per thread, kept without locks.
#ifndef ZELTAR_BENCH_HEAP_ALLOCATIONS_H
#define ZELTAR_BENCH_HEAP_ALLOCATIONS_H

#include <cstdint>

/** Heap blocks taken by the calling thread since it started. */
uint64_t HeapAllocations();

#endif // ZELTAR_BENCH_HEAP_ALLOCATIONS_H
