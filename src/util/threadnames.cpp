#include <util/threadnames.h>

#include <algorithm>
#include <cstring>

namespace {
// Fixed storage keeps the name readable while the thread's other thread-locals are torn down.
constexpr size_t THREAD_NAME_CAPACITY{128};
thread_local char g_thread_name[THREAD_NAME_CAPACITY]{};
} // namespace

namespace util {
void SetCurrentThreadName(std::string_view name)
{
    SetInternalThreadName(name);
}

void SetInternalThreadName(std::string_view name)
{
    const size_t len{std::min(name.size(), THREAD_NAME_CAPACITY - 1)};
    std::memcpy(g_thread_name, name.data(), len);
    g_thread_name[len] = '\0';
}

std::string GetInternalThreadName()
{
    return std::string{g_thread_name};
}
} // namespace util
