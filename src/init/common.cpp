/*
 * Carries the logging options from the argument registry into the single logger that GetLogger
 * returns. The stages communicate through that logger's fields: the transfer stage decides whether
 * and where a file is written, and the opening stage acts on those fields, so it has to run later.
 * Categories and levels are changed on the logger one value at a time, and a refused value comes
 * back as an error text for the caller to show. The opening stage reports its own failure and
 * returns a bool instead.
 */
#include <init/common.h>

#include <clientversion.h>
#include <common/args.h>
#include <logging.h>
#include <node/interface_ui.h>
#include <tinyformat.h>
#include <util/fs.h>
#include <util/string.h>
#include <util/time.h>
#include <util/translation.h>

#include <string>
#include <vector>

namespace init {
namespace {

// Where ApplyLoggingOptions falls back on one of these constants, the help text prints the same
// one, so changing a value here changes behaviour and documentation together.
constexpr const char* DEFAULT_DEBUGLOGFILE{"debug.log"};
constexpr bool DEFAULT_LOGIPS{false};
constexpr bool DEFAULT_LOGTIMESTAMPS{true};
constexpr bool DEFAULT_LOGTHREADNAMES{false};
constexpr bool DEFAULT_LOGSOURCELOCATIONS{false};
constexpr bool DEFAULT_LOGTIMEMICROS{false};
constexpr bool DEFAULT_LOGLEVELALWAYS{false};
constexpr bool DEFAULT_LOGRATELIMIT{true};

/** Splits at every colon, empty pieces included. */
std::vector<std::string> SplitAtColons(const std::string& text)
{
    // Starting with one empty piece keeps back() valid from the first character. "net:debug" gives
    // "net" and "debug", "net:" gives "net" and an empty piece, and an empty text gives one empty
    // piece.
    std::vector<std::string> pieces{std::string{}};
    for (char c : text) {
        if (c == ':') {
            pieces.emplace_back();
        } else {
            pieces.back() += c;
        }
    }
    return pieces;
}

/**
 * The option's values as -debug and -debugexclude read them: the registry drops everything up to
 * a negation, so a final -noX stands for itself here as "0".
 */
std::vector<std::string> CategoryValues(const ArgsManager& args, const std::string& name)
{
    std::vector<std::string> values{args.GetOptionList(name)};
    // The "0" is added only to an empty list: "-debug=net -nodebug" yields just "0", while
    // "-nodebug -debug=net" yields just "net". With the option absent the list stays empty and the
    // callers' loops do nothing.
    if (values.empty() && args.IsOptionNegated(name)) values.emplace_back("0");
    return values;
}

} // namespace

void RegisterLoggingOptions(ArgsManager& args)
{
    // Fetched once so that the help of -debug and of -loglevel lists the same names.
    const std::string categories{GetLogger().CategoryNamesText()};
    args.AddArg("-debuglogfile=<file>",
                tinyformat::FormatToString("Specify location of debug log file (default: %s). Relative paths will be prefixed by a net-specific datadir location. Pass -nodebuglogfile to disable writing the log to a file.", DEFAULT_DEBUGLOGFILE),
                ANY_VALUE, CAT_OPTIONS);
    args.AddArg("-debug=<category>",
                "Output debug and trace logging (default: -nodebug, supplying <category> is optional). If <category> is not supplied or if <category> is 1 or \"all\", output all debug logging. If <category> is 0 or \"none\", any other categories are ignored. Other valid values for <category> are: " +
                    categories + ". This option can be specified multiple times to output multiple categories.",
                ANY_VALUE, CAT_DEBUG_TEST);
    args.AddArg("-debugexclude=<category>",
                "Exclude debug and trace logging for a category. Can be used in conjunction with -debug=1 to output debug and trace logging for all categories except the specified category. This option can be specified multiple times to exclude multiple categories. This takes priority over \"-debug\"",
                ANY_VALUE, CAT_DEBUG_TEST);
    args.AddArg("-logips", tinyformat::FormatToString("Include IP addresses in log output (default: %u)", DEFAULT_LOGIPS), ANY_VALUE, CAT_DEBUG_TEST);
    // Unlike its neighbours this option demands a value and refuses negation, because
    // SetLoggingLevels reads only the list of values and has no counterpart to CategoryValues for
    // a negated form.
    args.AddArg("-loglevel=<level>|<category>:<level>",
                tinyformat::FormatToString("Set the global or per-category severity level for logging categories enabled with the -debug configuration option or the logging RPC. Possible values are %s (default=%s). The following levels are always logged: error, warning, info. If <category>:<level> is supplied, the setting will override the global one and may be specified multiple times to set multiple category-specific levels. <category> can be: %s.",
                                           KXLog::Logger::LevelNamesText(), "debug", categories),
                HELP_DEBUG_ONLY | NEEDS_VALUE | NO_NEGATION, CAT_DEBUG_TEST);
    args.AddArg("-logtimestamps", tinyformat::FormatToString("Prepend debug output with timestamp (default: %u)", DEFAULT_LOGTIMESTAMPS), ANY_VALUE, CAT_DEBUG_TEST);
    args.AddArg("-logthreadnames", tinyformat::FormatToString("Prepend debug output with name of the originating thread (default: %u)", DEFAULT_LOGTHREADNAMES), ANY_VALUE, CAT_DEBUG_TEST);
    args.AddArg("-logsourcelocations",
                tinyformat::FormatToString("Prepend debug output with name of the originating source location (source file, line number and function name) (default: %u)", DEFAULT_LOGSOURCELOCATIONS),
                ANY_VALUE, CAT_DEBUG_TEST);
    args.AddArg("-logtimemicros", tinyformat::FormatToString("Add microsecond precision to debug timestamps (default: %u)", DEFAULT_LOGTIMEMICROS), ANY_VALUE | HELP_DEBUG_ONLY, CAT_DEBUG_TEST);
    args.AddArg("-loglevelalways", tinyformat::FormatToString("Always prepend a category and level (default: %u)", DEFAULT_LOGLEVELALWAYS), ANY_VALUE, CAT_DEBUG_TEST);
    args.AddArg("-logratelimit",
                tinyformat::FormatToString("Apply rate limiting to unconditional logging to mitigate disk-filling attacks (default: %u)", DEFAULT_LOGRATELIMIT),
                ANY_VALUE | HELP_DEBUG_ONLY, CAT_DEBUG_TEST);
    // The defaults of this option and the next are written out as conditions, since they are
    // worked out at run time: one from -daemon, the other from the logger's ShrinkByDefault.
    args.AddArg("-printtoconsole", "Send trace/debug info to console (default: 1 when no -daemon. To disable logging to file, set -nodebuglogfile)", ANY_VALUE, CAT_DEBUG_TEST);
    args.AddArg("-shrinkdebugfile", "Shrink debug log file on client startup (default: 1 when no -debug)", ANY_VALUE, CAT_DEBUG_TEST);
}

// Sets fields only and opens nothing. StartLogging reads m_print_to_file and m_file_path, so a
// change made here after that call would come too late for the opening.
void ApplyLoggingOptions(const ArgsManager& args)
{
    KXLog::Logger& logger{GetLogger()};
    logger.m_print_to_file = !args.IsOptionNegated("-debuglogfile");
    try {
        logger.m_file_path = MakeConfigPathAbsolute(args, args.GetOptionPath("-debuglogfile", DEFAULT_DEBUGLOGFILE), /*net_specific=*/true);
    } catch (const fs::filesystem_error&) {
        // A name that is not UTF-8: the option checks refuse it before the log file is opened.
        logger.m_print_to_file = false;
    }
    // The console default is the opposite of -daemon: with neither option it is on, with -daemon
    // alone it is off, and an explicit -printtoconsole overrides both cases.
    logger.m_print_to_console = args.GetOptionBoolOr("-printtoconsole", !args.GetOptionBoolOr("-daemon", false));
    logger.m_log_timestamps = args.GetOptionBoolOr("-logtimestamps", DEFAULT_LOGTIMESTAMPS);
    logger.m_log_time_micros = args.GetOptionBoolOr("-logtimemicros", DEFAULT_LOGTIMEMICROS);
    logger.m_log_threadnames = args.GetOptionBoolOr("-logthreadnames", DEFAULT_LOGTHREADNAMES);
    logger.m_log_sourcelocations = args.GetOptionBoolOr("-logsourcelocations", DEFAULT_LOGSOURCELOCATIONS);
    logger.m_always_print_category_level = args.GetOptionBoolOr("-loglevelalways", DEFAULT_LOGLEVELALWAYS);
    g_log_ip_addresses = args.GetOptionBoolOr("-logips", DEFAULT_LOGIPS);
}

void LogPackageVersion()
{
    LogInfo("%s version %s", PACKAGE_FULL_NAME, FullVersionString() + " (release build)");
}

// Works directly on the process logger and undoes nothing: when a name is refused, the categories
// enabled before it stay enabled. Categories that were already on are not reset first either.
util::Result<void> SetLoggingCategories(const ArgsManager& args)
{
    KXLog::Logger& logger{GetLogger()};
    // Kept in a local because the iterators below point into it.
    const std::vector<std::string> debug{CategoryValues(args, "-debug")};
    // A "0" or "none" cancels only what precedes it.
    auto first_used{debug.begin()};
    // Finds the position after the last cancelling value. For "net", "0", "mempool" only "mempool"
    // is applied, and names before the "0" are not even checked, so an unknown one there is no
    // error. A lone "0" moves first_used to the end and nothing is enabled.
    for (auto it{debug.begin()}; it != debug.end(); ++it) {
        if (*it == "0" || *it == "none") first_used = it + 1;
    }
    for (auto it{first_used}; it != debug.end(); ++it) {
        if (!logger.EnableCategoryByName(*it)) {
            return util::Error{tinyformat::FormatBilingual("Unsupported logging category %s=%s.", "-debug", *it)};
        }
    }
    // Applied after -debug, so an exclusion always wins.
    for (const std::string& category : CategoryValues(args, "-debugexclude")) {
        if (!logger.DisableCategoryByName(category)) {
            return util::Error{tinyformat::FormatBilingual("Unsupported logging category %s=%s.", "-debugexclude", category)};
        }
    }
    // Reached only when every name that was tried has been accepted.
    LogInfo("Log output may contain privacy-sensitive information. Be cautious when sharing logs.");
    return {};
}

// Values take effect as they are read, so levels set before a refused value remain set when the
// error is returned.
util::Result<void> SetLoggingLevels(const ArgsManager& args)
{
    KXLog::Logger& logger{GetLogger()};
    for (const std::string& value : args.GetOptionList("-loglevel")) {
        // Any colon makes a per-category value, so short category names ("qt") can get a level too.
        if (value.find(':') != std::string::npos) {
            const std::vector<std::string> pieces{SplitAtColons(value)};
            // The size test comes first, so "net:debug:x", which splits into three pieces, is
            // refused without touching the logger. "net:" passes it with an empty level, and
            // SetCategoryLevel then decides.
            if (pieces.size() != 2 || !logger.SetCategoryLevel(pieces[0], pieces[1])) {
                // The numbered placeholders let the option name appear twice in the text while
                // being passed once.
                return util::Error{tinyformat::FormatBilingual(
                    "Unsupported category-specific logging level %1$s=%2$s. Expected %1$s=<category>:<loglevel>. Valid categories: %3$s. Valid loglevels: %4$s.",
                    "-loglevel", value, logger.CategoryNamesText(), KXLog::Logger::LevelNamesText())};
            }
        } else if (!logger.SetGlobalLevel(value)) {
            return util::Error{tinyformat::FormatBilingual("Unsupported global logging level %s=%s. Valid values: %s.", "-loglevel", value, KXLog::Logger::LevelNamesText())};
        }
    }
    return {};
}

// ApplyLoggingOptions has to come first, because both the decision to write a file and its path
// are read from the logger here. The categories should be settled too, as the help text ties the
// default for shrinking to -debug.
bool StartLogging(const ArgsManager& args)
{
    KXLog::Logger& logger{GetLogger()};
    if (logger.m_print_to_file && args.GetOptionBoolOr("-shrinkdebugfile", logger.ShrinkByDefault())) {
        // Before anything is written, so the start-up lines of this run are never cut.
        logger.ShrinkDebugFile();
    }
    // The value of ReportInitError is passed straight on, so the caller learns of the failure only
    // as long as that function returns false.
    if (const auto started{logger.StartLogging()}; !started) {
        return ReportInitError(UntranslatedText(tinyformat::FormatToString("Could not open debug log file %s: %s", fs::PathToUtf8String(logger.m_file_path),
                                                                           util::ErrorString(started).original)));
    }
    // Without timestamps no other line would show when this run began, so the time is written
    // once.
    if (!logger.m_log_timestamps) {
        LogInfo("Startup time: %s", FormatIso8601DateTime(GetTimeSeconds()));
    }
    // Named -datadir does not need a usable home, so the default is not asked for: a home that names
    // no usable path (not UTF-8, or none at all) must not stop such a start.
    if (args.GetOptionPath("-datadir").empty()) LogInfo("Default data directory %s", fs::PathToUtf8String(DefaultDataDir()));
    LogInfo("Using data directory %s", fs::PathToUtf8String(globalArgs.GetNetDataDir()));

    const fs::path config_file_path{args.GetConfigFilePath()};
    // The order of the tests matters. A negated -conf is settled before the path is examined, and
    // the directory test precedes fs::exists, which is also true for a directory and would
    // otherwise hide the warning.
    if (args.IsOptionNegated("-conf")) {
        LogInfo("Config file: <disabled>");
    } else if (fs::is_directory(config_file_path)) {
        LogWarning("Config file: %s (is directory, not file)", fs::PathToUtf8String(config_file_path));
    } else if (fs::exists(config_file_path)) {
        LogInfo("Config file: %s", fs::PathToUtf8String(config_file_path));
    } else if (args.IsOptionSet("-conf")) {
        // The file was read at start-up and has vanished since: worth a warning, not a stop.
        ReportInitWarning(tinyformat::FormatBilingual("The specified config file %s does not exist", fs::PathToUtf8String(config_file_path)));
    } else {
        // The default file being absent is normal, so this is plain information and not a warning.
        LogInfo("Config file: %s (not found, skipping)", fs::PathToUtf8String(config_file_path));
    }
    args.LogArgs();
    return true;
}

} // namespace init
