// Giving freed heap memory back to the system, where the C library allows it: glibc keeps what a
// thread freed in that thread's arena, so a server whose workers each built one large answer
// otherwise holds every worker's peak. Other C libraries do nothing here. Any thread.
#ifndef ZELTAR_COMPAT_HEAP_TRIM_H
#define ZELTAR_COMPAT_HEAP_TRIM_H

#include <cstddef>

/** Heap arenas the daemon allows unless the operator chose a number. */
inline constexpr int DEFAULT_HEAP_ARENAS{4};

/** Returns the free pages of every arena to the system; false when the C library cannot. */
bool TrimHeap();

/**
 * Caps the number of heap arenas at count, before any thread but the caller's exists. Leaves the
 * library's own choice alone when the environment sets one (MALLOC_ARENA_MAX or a GLIBC_TUNABLES
 * arena_max). True when the cap was set.
 */
bool LimitHeapArenas(int count);

#endif // ZELTAR_COMPAT_HEAP_TRIM_H
