// Start-up configuration of the node programs: the data-directory check, the configuration
// files, chain selection, the data directories and the settings file, in that order.
// Called once on the start-up thread, before other threads run and before logging starts.
#ifndef ZELTAR_COMMON_INIT_H
#define ZELTAR_COMMON_INIT_H

#include <util/translation.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class ArgsManager;

namespace common {

enum class ConfigErrorStatus : int32_t {
    FAILED = 0,                //!< every failure except the two below
    SETTINGS_WRITE_FAILED = 1, //!< the settings file could not be written
    ABORTED = 2,               //!< the abort function chose to stop after an unreadable settings file
};

struct ConfigError {
    ConfigErrorStatus status;
    bilingual_str message;
    /** The settings file reader's or writer's own errors; empty otherwise. */
    std::vector<std::string> details{};
};

/** Asked what to do about an unreadable settings file: true aborts, false carries on. */
using SettingsAbortFn = std::function<bool(const bilingual_str& message, const std::vector<std::string>& details)>;

/**
 * Turns the parsed command line into a usable configuration; no value on success. Shows nothing
 * to the user and never ends the program: callers report the error and exit.
 */
std::optional<ConfigError> InitConfig(ArgsManager& args, SettingsAbortFn settings_abort_fn = nullptr);

/**
 * For a program that chooses the data directory before InitConfig: whether the options name one,
 * counting a datadir= line of a configuration file named by an absolute -conf, which is read for
 * it. A file that names none is set aside, for InitConfig to read once the directory is chosen;
 * a file in the data directory is not read here, as it can only be found then.
 */
bool ConfigNamesDataDir(ArgsManager& args);

} // namespace common

#endif // ZELTAR_COMMON_INIT_H
