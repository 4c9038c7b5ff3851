// The node's logging options: their registration, their transfer into the process logger, the
// categories and levels they select, and the opening of the debug log with its start-up lines.
// Called in that order on the start-up thread, before the node starts other threads.
#ifndef ZELTAR_INIT_COMMON_H
#define ZELTAR_INIT_COMMON_H

#include <logging.h>
#include <util/result.h>

class ArgsManager;

namespace init {

/** Registers the thirteen logging options, in help order. */
void RegisterLoggingOptions(ArgsManager& args);
/** Copies the output options into the process logger and g_log_ip_addresses. */
void ApplyLoggingOptions(const ArgsManager& args);
/** "Zeltar Core version v0.3.2 (release build)". */
void LogPackageVersion();
/** Applies -debug, then -debugexclude; stops at the first unknown category. */
util::Result<void> SetLoggingCategories(const ArgsManager& args);
/** Applies every -loglevel value in order; stops at the first refused one. */
util::Result<void> SetLoggingLevels(const ArgsManager& args);
/** Shrinks and opens the debug log and writes the start-up lines; false when the file cannot be opened. */
bool StartLogging(const ArgsManager& args);

} // namespace init

#endif // ZELTAR_INIT_COMMON_H
