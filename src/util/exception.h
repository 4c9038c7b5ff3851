// Reports of exceptions that escape a thread body or a program's top level: a framed text
// written to the debug log and to standard error. Thread-safe; reports of two threads may
// interleave on standard error.
#ifndef ZELTAR_UTIL_EXCEPTION_H
#define ZELTAR_UTIL_EXCEPTION_H

#include <exception>
#include <string>
#include <string_view>

/** The report for the exception (or for a non-standard one when pex is null) caught in thread_name. */
std::string FormatExceptionReport(const std::exception* pex, std::string_view thread_name);
/** Logs the report at warning level and writes it to standard error; the caller decides what follows. */
void PrintExceptionContinue(const std::exception* pex, std::string_view thread_name);

#endif // ZELTAR_UTIL_EXCEPTION_H
