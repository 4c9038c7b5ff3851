// Configuration files: the line grammar, storing a file's values in the option registry, and
// reading the configuration file with its included files (one level deep).
#include <common/args.h>

#include <logging.h>
#include <tinyformat.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/readwritefile.h>

#include <cstdio>
#include <sstream>
#include <string_view>
#include <utility>

namespace {

// Vertical tab and form feed are not blanks here: existing files may rely on that.
constexpr std::string_view TRIM_CHARS{" \t\r\n"};

std::string_view Trimmed(std::string_view text)
{
    const size_t first{text.find_first_not_of(TRIM_CHARS)};
    if (first == std::string_view::npos) return {};
    const size_t last{text.find_last_not_of(TRIM_CHARS)};
    return text.substr(first, last - first + 1);
}

} // namespace

bool MayHoldSecret(std::string_view text)
{
    for (const std::string_view word : {"password", "passwd", "rpcauth"}) {
        if (text.find(word) != std::string_view::npos) return true;
    }
    return false;
}

bool ParseConfigLines(std::istream& stream, const std::string& filepath, std::string& error,
                      std::vector<std::pair<std::string, std::string>>& options, std::vector<ConfigSectionEntry>& sections)
{
    std::string line;
    std::string prefix;
    // Every line read counts, blank and comment lines included, so numbers match an editor's.
    for (int linenr{1}; std::getline(stream, line); ++linenr) {
        // No escapes and no quoting: a '#' anywhere starts a comment.
        const size_t hash{line.find('#')};
        const bool commented{hash != std::string::npos};
        if (commented) line.erase(hash);
        const std::string_view str{Trimmed(line)};
        if (str.empty()) continue;

        if (str.front() == '[' && str.back() == ']') {
            // Section names are taken as written, blanks and all; "[]" gives the prefix ".", the default section.
            std::string section{str.substr(1, str.size() - 2)};
            sections.push_back(ConfigSectionEntry{section, filepath, linenr});
            prefix = std::move(section) + '.';
            continue;
        }
        if (str.front() == '-') {
            error = MayHoldSecret(str)
                        ? tinyformat::FormatToString("parse error on line %i: options in configuration file must be specified without leading -", linenr)
                        : tinyformat::FormatToString("parse error on line %i: %s, options in configuration file must be specified without leading -", linenr, str);
            return false;
        }
        const size_t eq{str.find('=')};
        if (eq == std::string_view::npos) {
            if (MayHoldSecret(str)) {
                error = tinyformat::FormatToString("parse error on line %i", linenr);
            } else {
                error = tinyformat::FormatToString("parse error on line %i: %s", linenr, str);
                if (str.size() >= 2 && str.starts_with("no")) {
                    error += tinyformat::FormatToString(", if you intended to specify a negated option, use %s=1 instead", str);
                }
            }
            return false;
        }
        std::string name{prefix};
        name += Trimmed(str.substr(0, eq));
        if (commented && name.find("rpcpassword") != std::string::npos) {
            error = tinyformat::FormatToString("parse error on line %i, using # in rpcpassword can be ambiguous and should be avoided", linenr);
            return false;
        }
        // A dotted name in the default section ("test.rpcport") names a section too.
        if (name.find('.', prefix.size()) != std::string::npos) {
            sections.push_back(ConfigSectionEntry{name.substr(0, name.rfind('.')), filepath, linenr});
        }
        options.emplace_back(std::move(name), std::string{Trimmed(str.substr(eq + 1))});
    }
    return true;
}

bool IsConfSupported(KeyInfo& key, std::string& error)
{
    if (key.option_name == "conf") {
        error = "conf cannot be set in the configuration file; use includeconf= if you want to include additional config files";
        return false;
    }
    if (key.option_name == "reindex") {
        // Left in the file after one rebuild, it would rebuild the indexes at every start.
        LogWarning("reindex=1 is set in the configuration file, which will significantly slow down startup. Consider removing or commenting out this option for better performance, unless there is currently a condition which makes rebuilding the indexes necessary");
    }
    return true;
}

bool ArgsManager::ReadConfigStream(std::istream& stream, const std::string& filepath, std::string& error, bool ignore_invalid_keys)
{
    std::lock_guard lock{m_mutex};
    std::vector<std::pair<std::string, std::string>> options;
    if (!ParseConfigLines(stream, filepath, error, options, m_section_sightings)) return false;
    for (const auto& [name, value] : options) {
        KeyInfo key{SplitOptionKey(name)};
        std::optional<uint32_t> flags{GetOptionFlagsLocked("-" + key.option_name)};
        // The reader's own option: every program follows the included files as the node does,
        // whether or not it offers the option on its command line.
        if (!flags && key.option_name == "includeconf") flags = ANY_VALUE;
        if (!IsConfSupported(key, error)) return false;
        if (flags) {
            std::optional<UniValue> setting{InterpretValue(key, &value, *flags, error)};
            if (!setting) return false;
            m_values.config_sections[key.section][key.option_name].push_back(std::move(*setting));
        } else if (ignore_invalid_keys) {
            LogWarning("Ignoring unknown configuration value %s", name);
        } else {
            error = tinyformat::FormatToString("Invalid configuration value %s", name);
            return false;
        }
    }
    return true;
}

bool ArgsManager::ReadConfigText(const std::string& text)
{
    {
        std::lock_guard lock{m_mutex};
        m_values.config_sections.clear();
        m_section_sightings.clear();
    }
    std::istringstream stream{text};
    std::string error;
    return ReadConfigStream(stream, "", error);
}

fs::path MakeConfigPathAbsolute(const ArgsManager& args, const fs::path& path, bool net_specific)
{
    if (path.is_absolute() || path.empty()) return path;
    return JoinToAbsolutePath(net_specific ? args.GetNetDataDir() : args.GetBaseDataDir(), path);
}

namespace {

std::string MissingDataDirError(const ArgsManager& args)
{
    return tinyformat::FormatToString("specified data directory \"%s\" does not exist.", args.GetDataDirOptionOfSelectedChain());
}

/**
 * Reads the configuration file at path, which kind ("Config file", "Included config file") names
 * in errors. Nothing (error set) for a directory, anything else that is not a regular file
 * (/dev/zero would be read without end), a file reached through another user's link or a file
 * beyond MAX_CONFIG_FILE_BYTES; (false, "") when it cannot be opened.
 */
std::optional<std::pair<bool, std::string>> ReadConfigFile(const fs::path& path, std::string_view kind, std::string& error)
{
    const std::string shown{fs::PathToUtf8String(path)};
    std::error_code status_error;
    const fs::file_status status{fs::status(path, status_error)};
    if (fs::is_directory(status)) {
        error = tinyformat::FormatToString("%s \"%s\" is a directory.", kind, shown);
        return std::nullopt;
    }
    if (fs::exists(status) && !fs::is_regular_file(status)) {
        error = tinyformat::FormatToString("%s \"%s\" is not a regular file.", kind, shown);
        return std::nullopt;
    }
    // Another user's link on the way would let that user write the settings (rpcauth= among them).
    if (fs::exists(status)) {
        if (std::optional<std::string> refusal{ForeignLinkOnWayRefusal(path)}) {
            error = tinyformat::FormatToString("%s \"%s\" cannot be read. %s.", kind, shown, *refusal);
            return std::nullopt;
        }
    }
    // One byte more than allowed shows a file that is too large, also one that grew since.
    // The operator's own file: a link there is how many keep it elsewhere.
    auto read{ReadFileContents(path, FinalLink::Follow, MAX_CONFIG_FILE_BYTES + 1)};
    if (read.second.size() > MAX_CONFIG_FILE_BYTES) {
        error = tinyformat::FormatToString("%s \"%s\" is larger than %d MiB.", kind, shown, MAX_CONFIG_FILE_BYTES >> 20);
        return std::nullopt;
    }
    return read;
}

} // namespace

bool ArgsManager::ReadConfigFiles(std::string& error, bool ignore_invalid_keys)
{
    if (std::optional<std::string> refusal{NonUtf8ConfigPathText(*this)}) {
        error = std::move(*refusal);
        return false;
    }
    bool datadir_missing{false};
    {
        std::lock_guard lock{m_mutex};
        m_values.config_sections.clear();
        m_section_sightings.clear();
        fs::path conf{GetOptionPathLocked("-conf", ZELTAR_CONF_FILENAME)};
        // Relative to the base data directory, never to the working directory or the network subdirectory.
        if (!conf.empty() && !conf.is_absolute()) {
            const fs::path datadir{ComputeDataDir(/*net_specific=*/false)};
            // A -datadir naming no directory (callers other than InitConfig do not check first):
            // no file can be found relative to it, and no file can override the option.
            datadir_missing = datadir.empty();
            conf = datadir_missing ? fs::path{} : JoinToAbsolutePath(datadir, conf);
        }
        m_config_path = std::move(conf);
    }
    if (datadir_missing) {
        error = MissingDataDirError(*this);
        return false;
    }

    const fs::path conf_path{GetConfigFilePath()};
    if (!conf_path.empty()) {
        auto read{ReadConfigFile(conf_path, "Config file", error)};
        if (!read) return false;
        auto& [opened, text]{*read};
        if (!opened && IsOptionSet("-conf")) {
            error = tinyformat::FormatToString("specified config file \"%s\" could not be opened.", fs::PathToUtf8String(conf_path));
            return false;
        }
        // A missing default file is no error: the node runs on defaults.
        if (opened) {
            std::istringstream stream{std::move(text)};
            if (!ReadConfigStream(stream, fs::PathToUtf8String(conf_path), error, ignore_invalid_keys)) return false;
            if (!ReadIncludedConfigFiles(error, ignore_invalid_keys)) return false;
        }
    }

    // The files may have set -datadir or -settings.
    if (std::optional<std::string> refusal{NonUtf8ConfigPathText(*this)}) {
        error = std::move(*refusal);
        return false;
    }
    ForgetCachedPaths();
    if (!DataDirOptionValid(*this)) {
        error = MissingDataDirError(*this);
        return false;
    }
    return true;
}

bool ArgsManager::ReadIncludedConfigFiles(std::string& error, bool ignore_invalid_keys)
{
    {
        std::lock_guard lock{m_mutex};
        if (const auto it{m_values.command_line_values.find("includeconf")}; it != m_values.command_line_values.end()) {
            // Only a failed parse leaves more than a final -noincludeconf, and a caller may go on
            // after one (the wrapper does); this reader refuses as the parser did.
            const common::SettingsSpan values{it->second};
            if (!values.empty()) {
                error = "-includeconf cannot be used from commandline; -includeconf=" + values.begin()->Write();
                return false;
            }
            return true;
        }
    }

    std::vector<std::string> includes;
    // Appends the section's includeconf values from position skip on (only those after its last
    // negation) and returns how many values the section holds; none with error set for a value
    // that is not a file name, such as the true of "noincludeconf=0".
    const auto collect_includes{[&](const std::string& section, size_t skip) -> std::optional<size_t> {
        std::lock_guard lock{m_mutex};
        const auto sec{m_values.config_sections.find(section)};
        if (sec == m_values.config_sections.end()) return 0;
        const auto values{sec->second.find("includeconf")};
        if (values == sec->second.end()) return 0;
        const common::SettingsSpan span{values->second};
        for (size_t i{std::max(skip, span.negated_count())}; i < span.size; ++i) {
            if (!span.data[i].IsStr()) {
                error = tinyformat::FormatToString("-includeconf must name a file, not %s", span.data[i].Write());
                return std::nullopt;
            }
            includes.push_back(span.data[i].GetStr());
        }
        return span.size;
    }};

    // The chain is chosen by the command line and the main file's default section only: no
    // network section is selected yet.
    const std::string chain_name{GetSelectedChainName()};
    const std::optional<size_t> chain_count{collect_includes(chain_name, 0)};
    if (!chain_count) return false;
    const std::optional<size_t> default_count{collect_includes("", 0)};
    if (!default_count) return false;

    for (const std::string& name : includes) {
        if (std::optional<std::string> refusal{NonUtf8PathText("-includeconf", name)}) {
            error = std::move(*refusal);
            return false;
        }
        const fs::path name_path{fs::PathFromUtf8String(name)};
        // A datadir= line of the file just read may name a missing directory; nothing is relative to it.
        if (!name_path.is_absolute() && GetBaseDataDir().empty()) {
            error = MissingDataDirError(*this);
            return false;
        }
        const fs::path include_path{MakeConfigPathAbsolute(*this, name_path, /*net_specific=*/false)};
        auto read{ReadConfigFile(include_path, "Included config file", error)};
        if (!read) return false;
        auto& [opened, text]{*read};
        if (!opened) {
            error = "Failed to include configuration file " + name;
            return false;
        }
        std::istringstream stream{std::move(text)};
        if (!ReadConfigStream(stream, name, error, ignore_invalid_keys)) return false;
        LogInfo("Included configuration file %s\n", name);
    }

    // Includes go one level deep: what the included files added is reported, not read.
    includes.clear();
    if (!collect_includes(chain_name, *chain_count) || !collect_includes("", *default_count)) return false;
    if (const std::string new_chain_name{GetSelectedChainName()}; new_chain_name != chain_name) {
        // An included file chose another chain; that section's includes were never read.
        if (!collect_includes(new_chain_name, 0)) return false;
    }
    for (const std::string& name : includes) {
        std::fputs(tinyformat::FormatToString("warning: -includeconf cannot be used from included files; ignoring -includeconf=%s\n", name).c_str(), stderr);
    }
    return true;
}
