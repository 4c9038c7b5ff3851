// Counts heap allocations made by the calling thread, so benchmarks can report allocations per
// operation. Bench-only: malloc, calloc and realloc of the program are interposed by counting
// wrappers around glibc's own (operator new and prevector both end there). One counter per thread.
#ifndef ZELTAR_BENCH_ALLOCATION_COUNTER_H
#define ZELTAR_BENCH_ALLOCATION_COUNTER_H

#include <cstdint>

/** malloc, calloc and realloc calls by this thread since it started. */
uint64_t ThreadAllocationCount();

#endif // ZELTAR_BENCH_ALLOCATION_COUNTER_H
