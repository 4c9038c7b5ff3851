#include <util/thread.h>

#include <logging.h>
#include <util/exception.h>
#include <util/threadnames.h>

#include <exception>

#include <pthread.h>
#include <sched.h>

namespace util {
void TraceThread(std::string_view thread_name, std::function<void()> thread_func)
{
    util::SetCurrentThreadName(thread_name);
    LogInfo("%s thread start", thread_name);
    try {
        thread_func();
    } catch (const std::exception& e) {
        PrintExceptionContinue(&e, thread_name);
        throw;
    } catch (...) {
        PrintExceptionContinue(nullptr, thread_name);
        throw;
    }
    LogInfo("%s thread exit", thread_name);
}

void SetBatchPriority()
{
#ifdef SCHED_BATCH
    const sched_param param{.sched_priority = 0};
    // Best effort: the thread works as well at normal priority.
    (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
#endif
}
} // namespace util
