// Per-thread internal names, shown in the debug log's thread field.
// Set by the thread wrapper and by each program's main thread; each thread reads and
// writes only its own name, so no locking is involved.
#ifndef ZELTAR_UTIL_THREADNAMES_H
#define ZELTAR_UTIL_THREADNAMES_H

#include <string>
#include <string_view>

namespace util {
/** Sets the calling thread's internal name to the first 127 bytes of name; the OS name is unchanged. */
void SetCurrentThreadName(std::string_view name);
/** Same as SetCurrentThreadName; used by a program's main thread at start. */
void SetInternalThreadName(std::string_view name);
/** The calling thread's internal name; empty when never set. */
std::string GetInternalThreadName();
} // namespace util

#endif // ZELTAR_UTIL_THREADNAMES_H
