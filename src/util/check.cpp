#include <util/check.h>

#include <clientversion.h>
#include <zeltar-build-config.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

std::string FormatInternalBugMessage(std::string_view check_text, const std::source_location& loc)
{
    std::string out{"Internal bug detected: "};
    out.append(check_text);
    out.append("\n").append(loc.file_name()).append(":").append(std::to_string(loc.line()));
    out.append(" (").append(loc.function_name()).append(")\n");
    out.append(PACKAGE_NAME).append(" ").append(FullVersionString()).append("\n");
    out.append("Please report this issue here: ").append(PACKAGE_BUGREPORT).append("\n");
    return out;
}

NonFatalCheckError::NonFatalCheckError(std::string_view check_text, const std::source_location& loc)
    : std::runtime_error{FormatInternalBugMessage(check_text, loc)}
{
}

void FailAssertion(const std::source_location& loc, std::string_view check_text)
{
    std::string line{loc.file_name()};
    line.append(":").append(std::to_string(loc.line())).append(" ").append(loc.function_name());
    line.append(": Assertion `").append(check_text).append("' failed.\n");
    // One write, so the line is not split by a concurrent writer's buffering.
    [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    std::abort();
}
