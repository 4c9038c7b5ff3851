// Runs an external program that answers in JSON: the request goes to its standard input, and
// the first line of its standard output is the answer. The external signer sends every request
// through it. Nothing is shared between calls; each blocks its caller until the child is done.
#ifndef ZELTAR_COMMON_RUN_COMMAND_H
#define ZELTAR_COMMON_RUN_COMMAND_H

#include <univalue.h>

#include <chrono>
#include <string>
#include <vector>

/** Generous, since a signing device may wait minutes for its owner's confirmation. */
inline constexpr std::chrono::seconds DEFAULT_EXTERNAL_COMMAND_TIMEOUT{600};

/**
 * Runs the program (first word; the words are its arguments as given, no shell) and returns the
 * first line of its output as JSON; an empty command starts nothing and gives null. Throws
 * std::runtime_error for a non-zero exit, unparsable output or the timeout (the child and all it
 * started are then killed), and the subprocess errors for a start or input failure.
 */
UniValue RunCommandParseJSON(const std::vector<std::string>& cmd_args, const std::string& str_std_in = "",
                             std::chrono::seconds timeout = DEFAULT_EXTERNAL_COMMAND_TIMEOUT);

#endif // ZELTAR_COMMON_RUN_COMMAND_H
