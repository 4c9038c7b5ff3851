// Internal checks: non-fatal checks that raise NonFatalCheckError for the caller to report,
// and always-on fatal assertions that write one line to standard error and abort.
// All functions may be called from any thread.
#ifndef ZELTAR_UTIL_CHECK_H
#define ZELTAR_UTIL_CHECK_H

#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

std::string FormatInternalBugMessage(std::string_view check_text, const std::source_location& loc);

class NonFatalCheckError : public std::runtime_error
{
public:
    NonFatalCheckError(std::string_view check_text, const std::source_location& loc);
};

/** Returns the value when it tests true; otherwise raises NonFatalCheckError. */
template <typename T>
T&& CheckNonFatal(T&& value, const std::source_location& loc, std::string_view check_text)
{
    if (!value) throw NonFatalCheckError{check_text, loc};
    return std::forward<T>(value);
}

/** For a branch the code's own invariants rule out; the caller reports it and keeps running. */
[[noreturn]] void NonFatalUnreachable(const std::source_location& loc = std::source_location::current());

/** Writes "<file>:<line> <function>: Assertion `<text>' failed." to stderr and aborts. */
[[noreturn]] void FailAssertion(const std::source_location& loc, std::string_view check_text);

template <typename T>
T&& AssertOrFail(T&& value, const std::source_location& loc, std::string_view check_text)
{
    if (!value) FailAssertion(loc, check_text);
    return std::forward<T>(value);
}

/** Checks a condition that callers can survive: throws NonFatalCheckError when it is false. */
#define CHECK_NONFATAL(condition) CheckNonFatal((condition), std::source_location::current(), #condition)

/** Always-on assertion (kept in every build type); yields the value so it can wrap expressions. */
#define Assert(value) AssertOrFail((value), std::source_location::current(), #value)

#endif // ZELTAR_UTIL_CHECK_H
