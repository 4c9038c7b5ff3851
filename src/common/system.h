// Process-wide services of every program: the process environment set up at start, the socket
// library, processor count, physical memory and uptime, notification shell commands, shell
// quoting and percent decoding of URL paths. All are safe from any thread, except the two
// set-up calls, which run once early in start-up.
#ifndef ZELTAR_COMMON_SYSTEM_H
#define ZELTAR_COMMON_SYSTEM_H

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

/** Owner-only new files, SIGPIPE ignored, and a usable locale even when the configured one is missing. */
void SetupProcessEnvironment();
/** Nothing to start on this platform: always true. */
bool SetupSocketLibrary();
/** The processors this process may run on; never less than 1. */
int GetProcessorCount();
/** The machine's physical memory in bytes, or nothing when the system cannot tell. */
std::optional<size_t> GetTotalPhysicalMemory();
/** Monotonic time since the process started. */
std::chrono::nanoseconds GetProcessUptime();
/** Runs the command with /bin/sh -c and waits; a failure is logged, never returned. */
void runCommand(const std::string& command);
/** The text as one single-quoted shell word, whatever bytes it holds. */
std::string ShellQuote(std::string_view text);
/**
 * The text as one shell word for advice a person copies, from the log too: single-quoted, an
 * apostrophe as "'" between the quotes, so that no backslash (which the log escapes) is needed.
 */
std::string ShellWordForAdvice(std::string_view text);
/** Decodes every "%" followed by two hex digits (%00 included); everything else, "+" too, stays. */
std::string PercentDecode(std::string_view text);

#endif // ZELTAR_COMMON_SYSTEM_H
