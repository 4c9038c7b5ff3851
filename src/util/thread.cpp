#include <util/thread.h>

#include <logging.h>
#include <util/exception.h>
#include <util/threadnames.h>

#include <exception>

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
} // namespace util
