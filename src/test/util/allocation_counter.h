// Counts the heap allocations made by the calling thread, for tests that show which operations
// allocate. The test binary replaces the global operator new to count; thread-local, so safe.
#ifndef ZELTAR_TEST_UTIL_ALLOCATION_COUNTER_H
#define ZELTAR_TEST_UTIL_ALLOCATION_COUNTER_H

#include <cstddef>
#include <cstdint>

// Clang's ThreadSanitizer runtime defines the global operator new itself: there the test binary
// leaves it alone, counts nothing, and the tests that need the counter are skipped.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZELTAR_SANITIZER_OWNS_OPERATOR_NEW 1
#endif
#endif
#ifdef ZELTAR_SANITIZER_OWNS_OPERATOR_NEW
inline constexpr bool ALLOCATIONS_COUNTED{false};
#else
inline constexpr bool ALLOCATIONS_COUNTED{true};
#endif

/** Allocations through operator new made so far by this thread. */
uint64_t ThreadAllocationCount() noexcept;

/** The largest size this thread asked of operator new since the last call; resets it. */
size_t TakeThreadLargestAllocation() noexcept;

/** Makes this thread's operator new fail (std::bad_alloc, or null for the nothrow forms) once its
 *  allocation count reaches `count`; 0 turns the failure off. */
void FailThreadAllocationAt(uint64_t count) noexcept;

/** Makes the next allocation through operator new by any thread but the calling one fail, once: reaches
 *  worker threads a test cannot run code on. */
void FailNextOtherThreadAllocation() noexcept;

/** Disarms FailNextOtherThreadAllocation; whether it was still waiting (no other thread allocated). */
bool CancelOtherThreadAllocationFailure() noexcept;

#endif // ZELTAR_TEST_UTIL_ALLOCATION_COUNTER_H
