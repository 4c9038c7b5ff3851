// Finding the executable that the wrapper starts (beside the wrapper's own file, or on PATH when the
// wrapper was started by a bare name) and putting it in the wrapper's place with exec.
// Single-threaded; ExecProgram is the only call that reaches the system's exec, so tests pass a
// recorder in its place.
#ifndef ZELTAR_WRAPPER_LAUNCH_H
#define ZELTAR_WRAPPER_LAUNCH_H

#include <util/fs.h>

#include <functional>
#include <string_view>
#include <vector>

/** execvp with the array unchanged: returns only on failure, -1 with errno set. */
int ExecProgram(const char* file, const char* const* argv);

/** The exec call the launch uses; the real one never returns when it succeeds. */
using ExecFunction = std::function<int(const char* file, const char* const* argv)>;

/** The running program's file as the system resolves it, or the first argument as a path when it cannot tell. */
fs::path WrapperExecutablePath(std::string_view argv0);

/**
 * Points argv[0] at the candidate and execs it. False when the candidate does not exist and
 * allow_not_found is set; any other failure throws std::system_error "execvp failed to execute '%s'".
 */
bool ExecCandidate(std::vector<const char*>& argv, const fs::path& candidate, bool allow_not_found, const ExecFunction& exec = ExecProgram);

/**
 * Starts args (executable name first) in the wrapper's place. Returns only when no candidate
 * location applied; throws when the executable cannot be found or started.
 */
void LaunchExecutable(const std::vector<const char*>& args, std::string_view argv0, const ExecFunction& exec = ExecProgram);

/** LaunchExecutable for a wrapper whose own file is wrapper_path, for callers that already know it. */
void LaunchExecutableFrom(const fs::path& wrapper_path, const std::vector<const char*>& args, std::string_view argv0,
                          const ExecFunction& exec = ExecProgram);

#endif // ZELTAR_WRAPPER_LAUNCH_H
