// The option registry of every program: registered options and command words, their values
// from all sources merged by precedence, chain choice, the command-line parser, the help text,
// the start-up logging of option values, the data directories, and the configuration and
// settings files. One process-wide instance, globalArgs.
// Thread-safe: every public member takes the registry's mutex itself and returns copies; the
// mutex is taken before the logger's lock, and no member re-enters it.
#ifndef ZELTAR_COMMON_ARGS_H
#define ZELTAR_COMMON_ARGS_H

#include <common/settings.h>
#include <univalue.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/strencodings.h>

#include <array>
#include <cstdint>
#include <istream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

/** Option flags; no other bit has a meaning. */
enum OptionFlags : uint32_t {
    ANY_VALUE = 0x001,       //!< the option takes any value; nothing tests this bit
    NO_NEGATION = 0x020,     //!< -nofoo is rejected
    NEEDS_VALUE = 0x040,     //!< -foo without "=" is rejected
    HELP_DEBUG_ONLY = 0x100, //!< listed in the help only with -help-debug
    PER_NETWORK = 0x200,     //!< off main, default-section values do not count
    MASKED_IN_LOG = 0x400,   //!< the value is logged as "****"
};

/** Help categories, listed in this order. */
enum OptionsCategory : int {
    CAT_OPTIONS = 0,
    CAT_CONNECTION = 1,
    CAT_WALLET = 2,
    CAT_WALLET_DEBUG = 3,
    CAT_ZEROMQ = 4,
    CAT_DEBUG_TEST = 5,
    CAT_CHAIN_SELECTION = 6,
    CAT_NODE_RELAY = 7,
    CAT_BLOCK_CREATION = 8,
    CAT_RPC_SERVER = 9,
    CAT_UI = 10,
    CAT_COMMANDS = 11,
    CAT_REGISTER_COMMANDS = 12,
    CAT_CLI_COMMANDS = 13,
    CAT_IPC = 14,
    CAT_HIDDEN = 15, //!< never listed
};

/** An option key split into name, section and negation, as every text source reads it. */
struct KeyInfo {
    std::string option_name;
    std::string section;
    bool negated{false};
};

/** One section header met in a configuration file. */
struct ConfigSectionEntry {
    std::string name;
    std::string file;
    int line{0};
};

/** The configuration file's default name, relative to the base data directory. */
inline constexpr const char* ZELTAR_CONF_FILENAME{"zeltar.conf"};
/** Larger configuration files are refused: they are text an operator writes, read whole into memory. */
inline constexpr size_t MAX_CONFIG_FILE_BYTES{size_t{32} << 20};
/** The settings file's default name, relative to the network data directory. */
inline constexpr const char* ZELTAR_SETTINGS_FILENAME{"settings.json"};

/** Splits "section.nofoo" (without the leading dash) into section, name and negation. */
KeyInfo SplitOptionKey(std::string key);

/**
 * The value one textual source gives a key: a string, or a boolean for a negated key. Nothing,
 * with error set, when the flags forbid the form.
 */
std::optional<UniValue> InterpretValue(const KeyInfo& key, const std::string* value, uint32_t flags, std::string& error);

/** Null gives nothing; booleans "1"/"0"; numbers their text; objects and arrays throw. */
std::optional<std::string> SettingAsText(const UniValue& value);
std::string SettingAsText(const UniValue& value, std::string default_text);

/** Null gives nothing; text is true when empty, else by its integer value; numbers throw. */
std::optional<bool> SettingAsFlag(const UniValue& value);
bool SettingAsFlag(const UniValue& value, bool default_value);

/**
 * A stored value that its option cannot take, such as a number in the settings file where text is
 * expected: "Could not read setting \"<name>\", <type error>."
 */
class SettingValueError : public std::runtime_error
{
public:
    SettingValueError(std::string_view name, const std::string& detail);
    const std::string& name() const { return m_name; }
    const std::string& detail() const { return m_detail; }

private:
    std::string m_name;
    std::string m_detail;
};

/** Runs a conversion of the named option's value; a value of the wrong kind becomes SettingValueError. */
template <typename Fn>
decltype(auto) ReadSettingValue(std::string_view name, Fn&& fn)
{
    try {
        return fn();
    } catch (const SettingValueError&) {
        throw;
    } catch (const std::runtime_error& e) {
        throw SettingValueError(name, e.what());
    }
}

/**
 * Null gives nothing; booleans 1 or 0; a number must fit Int exactly ("JSON integer out of
 * range" otherwise); text is parsed saturating, 0 for junk.
 */
template <typename Int>
std::optional<Int> SettingToInteger(const UniValue& value)
{
    static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool>);
    if (value.IsNull()) return std::nullopt;
    if (value.IsBool()) return Int{value.IsTrue() ? Int{1} : Int{0}};
    if (value.IsNum()) return value.GetInt<Int>();
    return ParseIntSaturating<Int>(value.GetStr());
}

template <typename Int>
Int SettingToInteger(const UniValue& value, Int default_value)
{
    return SettingToInteger<Int>(value).value_or(default_value);
}

class ArgsManager
{
public:
    /** Marks a command word; AddArg refuses it. */
    static constexpr uint32_t COMMAND{0x800};

    struct OptionInfo {
        std::string help_param; //!< the registration name from its first '=' on, e.g. "=<dir>"
        std::string help_text;
        uint32_t flags{0};
    };

    struct CommandInvocation {
        std::string command; //!< empty while any command is accepted
        std::vector<std::string> args;
    };

    ArgsManager() = default;
    ArgsManager(const ArgsManager&) = delete;
    ArgsManager& operator=(const ArgsManager&) = delete;

    // Registration, at start-up only. A name may carry "=<param>" for the help text.
    void AddArg(const std::string& name, const std::string& help, uint32_t flags, OptionsCategory category);
    void AddCommand(const std::string& cmd, const std::string& help);
    void AddHiddenOptions(const std::vector<std::string>& names);
    /** The flags a lookup reports for names never registered. */
    void SetUnregisteredFlags(std::optional<uint32_t> flags);
    /** Flags of the lowest category that holds exactly this name (dash included). */
    std::optional<uint32_t> GetOptionFlags(std::string_view name) const;

    void SelectNetworkSection(const std::string& section);
    /** Whether default-section values count for this name as passed (the dash matters). */
    bool DefaultSectionApplies(std::string_view name) const;

    // Lookups take the name with its leading dash.
    UniValue LookupSetting(std::string_view name) const;
    std::vector<UniValue> LookupSettingList(std::string_view name) const;
    /** A negation counts as set. */
    bool IsOptionSet(std::string_view name) const;
    bool IsOptionNegated(std::string_view name) const;
    std::optional<std::string> GetOptionString(std::string_view name) const;
    std::string GetOptionStringOr(std::string_view name, std::string default_text) const;
    std::optional<bool> GetOptionBool(std::string_view name) const;
    bool GetOptionBoolOr(std::string_view name, bool default_value) const;
    template <typename Int = int64_t>
    std::optional<Int> GetOptionInt(std::string_view name) const
    {
        const UniValue value{LookupSetting(name)};
        return ReadSettingValue(name, [&] { return SettingToInteger<Int>(value); });
    }
    template <typename Int>
    Int GetOptionIntOr(std::string_view name, Int default_value) const
    {
        const UniValue value{LookupSetting(name)};
        return ReadSettingValue(name, [&] { return SettingToInteger<Int>(value, default_value); });
    }
    // The typed readers throw SettingValueError for a value of a kind the reader cannot take.
    /** Text and boolean values only; a number or other JSON kind is refused. */
    std::vector<std::string> GetOptionList(std::string_view name) const;

    /** Forces the value unless the option already has one (a negation included). */
    bool SoftSetOption(std::string_view name, const std::string& value);
    bool SoftSetBoolOption(std::string_view name, bool value);
    /** Hides every other source of the option. */
    void ForceSetOption(std::string_view name, const std::string& value);
    /** Runs fn on the store under the mutex; fn must not call the registry. */
    template <typename Fn>
    decltype(auto) WithSettingsStore(Fn&& fn)
    {
        std::lock_guard lock{m_mutex};
        return fn(m_values);
    }

    /** The chain the options ask for, or the -chain text when it names none; throws for a conflict. */
    std::variant<ChainType, std::string> ResolveChainChoice() const;
    /** Throws "Unknown chain %s." for an unrecognised -chain text. */
    ChainType GetSelectedChainType() const;
    std::string GetSelectedChainName() const;

    /** Configuration sections whose names are not chain names, as met. */
    std::vector<ConfigSectionEntry> GetUnknownSections() const;
    /** PER_NETWORK options set only in the default section while a network other than main is selected. */
    std::set<std::string> GetDefaultOnlyNetworkOptions() const;
    /** Drops values, registrations and sightings; the network section and command words stay. */
    void ResetAll();

    /** Fills command_line_values from argv; on false error holds the reason and earlier values stay. */
    bool ParseCommandLine(int argc, const char* const argv[], std::string& error);
    std::optional<CommandInvocation> GetCommandWords() const;
    /** Throws "Only one of %s may be specified." when several client command options are set. */
    void CheckSingleCliCommand() const;
    std::string BuildHelpMessage() const;
    /** Writes every option value to the debug log, secrets masked. */
    void LogArgs() const;

    // Paths. Directory lookups cache their answer, but never a failed one.
    /** The option as a normalised path without trailing separator; empty when negated, default when unset or empty. */
    fs::path GetOptionPath(std::string_view name, const fs::path& default_path = {}) const;
    /** -datadir made absolute, or the default data directory; empty when -datadir names no directory. */
    fs::path GetBaseDataDir() const;
    /** The base data directory plus the selected chain's subdirectory; needs a selected chain. */
    fs::path GetNetDataDir() const;
    /** -blocksdir (or the base data directory) plus the chain's subdirectory and "blocks", created; empty when invalid. */
    fs::path GetBlocksDir() const;
    /** Drops the cached directories: configuration files may have changed -datadir or -blocksdir. */
    void ForgetCachedPaths();
    /** Whether a configuration read (or InitConfigFilePath) has recorded the configuration path. */
    bool HasConfigFilePath() const;
    /**
     * -datadir as it reads once the chain that the options select is selected (its section's
     * datadir= included), before that happens; as it reads now when no chain can be selected.
     */
    std::string GetDataDirOptionOfSelectedChain() const;
    /** The configuration path recorded by the last configuration read; it must have happened. */
    fs::path GetConfigFilePath() const;
    /** Records the configuration path once, for callers that do not read configuration files. */
    void InitConfigFilePath(const fs::path& path);

    // Configuration files.
    /** Reads one configuration text into config_sections; on false error holds the reason. */
    bool ReadConfigStream(std::istream& stream, const std::string& filepath, std::string& error, bool ignore_invalid_keys = false);
    /** Reads the configuration file and its includes afresh, then checks -datadir again. */
    bool ReadConfigFiles(std::string& error, bool ignore_invalid_keys = false);
    /** Replaces every configuration value with those of the text; unknown names are refused. */
    bool ReadConfigText(const std::string& text);

    // The settings file.
    /**
     * False when -nosettings switched it off. Otherwise true, and out (when given) receives
     * settings.json, or the -settings name, in the network data directory, with ".bak" for
     * backup and then ".tmp" for temp appended.
     */
    bool SettingsFilePath(fs::path* out, bool temp = false, bool backup = false) const;
    /** Replaces rw_settings with the file's contents; errors go to the list, or to the log without one. */
    bool ReadSettingsFile(std::vector<std::string>* errors = nullptr);
    /** Durably replaces the settings file with rw_settings; throws std::logic_error under -nosettings. */
    bool StoreSettingsFile(std::vector<std::string>* errors = nullptr, bool backup = false) const;
    /** What the settings or configuration files say, ignoring forced and command-line values. */
    UniValue LookupPersistentSetting(std::string_view name) const;

protected:
    // Callers of the helpers below hold m_mutex.
    std::optional<uint32_t> GetOptionFlagsLocked(std::string_view name) const;
    bool DefaultSectionAppliesLocked(std::string_view name) const;
    UniValue LookupSettingLocked(std::string_view name) const;
    std::vector<UniValue> LookupSettingListLocked(std::string_view name) const;
    fs::path GetOptionPathLocked(std::string_view name, const fs::path& default_path = {}) const;
    /** GetBaseDataDir (false) or GetNetDataDir (true) for a caller holding the mutex. */
    fs::path ComputeDataDir(bool net_specific) const;
    /** The includeconf files of the file just read, for ReadConfigFiles; takes the mutex itself. */
    bool ReadIncludedConfigFiles(std::string& error, bool ignore_invalid_keys);
    void logArgsPrefix(const std::string& prefix, const std::string& section,
                       const std::map<std::string, std::vector<UniValue>, std::less<>>& options) const;

    mutable std::mutex m_mutex;
    common::SettingsStore m_values;
    std::vector<std::string> m_command_words;
    /** A ChainTypeName text once a chain is selected; empty before. */
    std::string m_network_section;
    /** Names with their dash. */
    std::set<std::string, std::less<>> m_per_network_options;
    /** By category, then by name (dash included, "=" part dropped); command words too. */
    std::map<OptionsCategory, std::map<std::string, OptionInfo, std::less<>>> m_options;
    std::optional<uint32_t> m_unregistered_flags;
    /** Any first non-dash word is a command until the first AddCommand. */
    bool m_any_command{true};
    std::vector<ConfigSectionEntry> m_section_sightings;
    /** Absolute, or empty for -noconf; unset until the configuration files were read. */
    std::optional<fs::path> m_config_path;
    // Empty while not computed.
    mutable fs::path m_blocks_dir_cache;
    mutable fs::path m_data_dir_cache;
    mutable fs::path m_net_data_dir_cache;
};

/** Registers -help and its hidden spellings -h and -?. */
void RegisterHelpOptions(ArgsManager& args);
/** Whether -?, -h, -help or -help-debug was given. */
bool IsHelpRequested(const ArgsManager& args);
/** Whether value is, byte for byte, one of the values of -test. */
bool TestOptionGiven(const ArgsManager& args, std::string_view value);

/** The typed reader an option is read with; a path reads as text. */
enum class OptionReader { TEXT, FLAG, INT32, INT64, LIST };

/** An option read after start-up, and the reader that reads it then. */
struct LaterOptionRead {
    std::string_view name; //!< with its leading dash
    OptionReader reader;
};

/**
 * Reads each option once with its reader, so that a stored value of a kind that reader cannot take
 * ends the start (SettingValueError) instead of a call made after start-up.
 */
void CheckLaterOptionReads(const ArgsManager& args, std::span<const LaterOptionRead> reads);

/** "Settings file \"<path>\" might be corrupt or invalid.", the line that follows a SettingValueError; nothing without a settings file. */
std::optional<std::string> SettingsFileNote(const ArgsManager& args);

/** The values -test accepts, each with its description in parentheses, in help order. */
inline constexpr std::array<std::string_view, 3> TEST_OPTION_DOCS{
    "addrman (use deterministic addrman)",
    "reindex_after_failure_noninteractive_yes (When asked for a reindex after failure interactively, simulate as-if answered with 'yes')",
    "kep94 (enforce KEP94 consensus rules)",
};

/** Whether value is exactly the part before the first " (" of an entry of TEST_OPTION_DOCS. */
bool TestOptionMatches(std::string_view value);

/** "  option\n       help (wrapped)\n\n". */
std::string FormatHelpOption(std::string_view option, std::string_view help_text);
std::string FormatHelpHeading(std::string_view title);

/**
 * True when -datadir, as the chain's section will give it, is unset or names an existing directory
 * (relative to the working directory).
 */
bool DataDirOptionValid(const ArgsManager& args);

/**
 * For a path option's value that is not UTF-8 (no file-system call can take it), the refusal
 * "<name> names a path that is not UTF-8: "<value>"" with the value's odd bytes escaped.
 */
std::optional<std::string> NonUtf8PathText(std::string_view name, std::string_view value);
/**
 * NonUtf8PathText of the first of -datadir, -conf and -settings that needs it, then, without
 * -datadir, NonUtf8HomeText of HOME: read before any other check runs. Before the configuration
 * is read HOME counts only when the configuration file is found in the default data directory
 * (-conf unset or relative); a datadir= line of an absolutely named file may make it unused.
 */
std::optional<std::string> NonUtf8ConfigPathText(const ArgsManager& args);
/** For an absolute HOME that is not UTF-8: "HOME names a path that is not UTF-8: "<value>"; set -datadir". */
std::optional<std::string> NonUtf8HomeText(std::string_view home_env);

/** $HOME/.zeltar; throws std::runtime_error when there is no home directory to put it in. */
fs::path DefaultDataDir();
/**
 * The default data directory for the HOME variable's text and the account's home directory
 * from the password database: the first that is an absolute path, plus ".zeltar". Throws
 * std::runtime_error when neither is, or with NonUtf8HomeText's refusal.
 */
fs::path DefaultDataDirFromHomes(std::string_view home_env, std::string_view account_home);

/** Absolute and empty paths unchanged; any other joined to the base (or network) data directory. */
fs::path MakeConfigPathAbsolute(const ArgsManager& args, const fs::path& path, bool net_specific);

/** Appends the texts to out, or logs each as a warning when there is no list. */
void SaveErrors(const std::vector<std::string>& errors, std::vector<std::string>* out);

/**
 * The configuration-file line grammar: one (name, value) pair per setting line, the name with its
 * section prefix, and one entry per section seen. False at the first bad line, with error set.
 */
bool ParseConfigLines(std::istream& stream, const std::string& filepath, std::string& error,
                      std::vector<std::pair<std::string, std::string>>& options, std::vector<ConfigSectionEntry>& sections);

/**
 * Whether an option name or configuration line may carry a secret (a password or an rpcauth
 * entry): such text is never echoed in an error, so a mistyped secret stays out of logs and screens.
 */
bool MayHoldSecret(std::string_view text);

/** False (with error set) for a key a configuration file may not set; warns about "reindex". */
bool IsConfSupported(KeyInfo& key, std::string& error);

extern ArgsManager globalArgs;

#endif // ZELTAR_COMMON_ARGS_H
