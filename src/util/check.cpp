#include <util/check.h>

#include <clientversion.h>
#include <tinyformat.h>
#include <zeltar-build-config.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

std::string FormatInternalBugMessage(std::string_view check_text, const std::source_location& loc)
{
    return tinyformat::FormatToString("Internal bug detected: %s\n%s:%d (%s)\n%s %s\nPlease report this issue here: %s\n",
                                      check_text, loc.file_name(), loc.line(), loc.function_name(),
                                      PACKAGE_NAME, FullVersionString(), PACKAGE_BUGREPORT);
}

NonFatalCheckError::NonFatalCheckError(std::string_view check_text, const std::source_location& loc)
    : std::runtime_error{FormatInternalBugMessage(check_text, loc)}
{
}

void NonFatalUnreachable(const std::source_location& loc)
{
    throw NonFatalCheckError{"Unreachable code reached (non-fatal)", loc};
}

void FailAssertion(const std::source_location& loc, std::string_view check_text)
{
    const std::string line{tinyformat::FormatToString("%s:%s %s: Assertion `%s' failed.\n",
                                                      loc.file_name(), loc.line(), loc.function_name(), check_text)};
    // One write, so the line is not split by a concurrent writer's buffering.
    [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    std::abort();
}
