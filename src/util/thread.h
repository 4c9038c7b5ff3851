// The frame of every long-lived thread: names it, logs its start and exit, and reports an
// exception that escapes its body before passing it on. Runs on the thread it frames; so does the
// priority change.
#ifndef ZELTAR_UTIL_THREAD_H
#define ZELTAR_UTIL_THREAD_H

#include <functional>
#include <string_view>

namespace util {
/** Runs thread_func as the whole body of a thread named thread_name; exceptions are reported and rethrown. */
void TraceThread(std::string_view thread_name, std::function<void()> thread_func);
/** Lets the scheduler treat the calling thread as batch work; a refusal is ignored. */
void SetBatchPriority();
} // namespace util

#endif // ZELTAR_UTIL_THREAD_H
