// The registry's path options and directories (data, network, blocks), the recorded
// configuration path, and the settings file: its path, reading it and replacing it durably.
#include <common/args.h>

#include <chainparamsbase.h>
#include <common/settings.h>
#include <logging.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/fs_helpers.h>

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace {

/** The home directory of this process's account from the password database; empty when there is none. */
std::string AccountHomeDirectory()
{
    const long suggested{::sysconf(_SC_GETPW_R_SIZE_MAX)};
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 1024);
    while (true) {
        struct passwd entry{};
        struct passwd* found{nullptr};
        const int rc{::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)};
        if (rc == ERANGE && buffer.size() < (size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || entry.pw_dir == nullptr) return {};
        return entry.pw_dir;
    }
}

bool IsUsableHome(std::string_view home) { return !home.empty() && home.front() == '/'; }

/** Appends the selected chain's data subdirectory; main has none. */
void AppendChainDataDir(fs::path& path)
{
    // Appending an empty path would add a trailing separator.
    const std::string& subdir{GetBaseChainParams().dataDir};
    if (!subdir.empty()) path /= fs::PathFromUtf8String(subdir);
}

} // namespace

fs::path DefaultDataDirFromHomes(std::string_view home_env, std::string_view account_home)
{
    if (const std::optional<std::string> refusal{NonUtf8HomeText(home_env)}) throw std::runtime_error(*refusal);
    // A relative home would make every data path depend on the working directory.
    for (const std::string_view home : {home_env, account_home}) {
        if (IsUsableHome(home)) return fs::PathFromUtf8String(home) / ".zeltar";
    }
    throw std::runtime_error("No home directory found for the default data directory; please use -datadir");
}

fs::path DefaultDataDir()
{
    const char* const home{std::getenv("HOME")};
    const std::string_view home_env{home ? home : ""};
    // The password database is asked only when HOME gives no answer.
    return DefaultDataDirFromHomes(home_env, IsUsableHome(home_env) ? std::string{} : AccountHomeDirectory());
}

fs::path ArgsManager::GetOptionPathLocked(std::string_view name, const fs::path& default_path) const
{
    const UniValue value{LookupSettingLocked(name)};
    if (value.IsFalse()) return {};
    const std::string text{ReadSettingValue(name, [&] { return SettingAsText(value, ""); })};
    if (text.empty()) return default_path;
    const fs::path path{fs::PathFromUtf8String(text).lexically_normal()};
    // "dir/" and "dir" are one directory; a root path keeps its separator.
    return path.has_filename() ? path : fs::path{path.parent_path()};
}

fs::path ArgsManager::GetOptionPath(std::string_view name, const fs::path& default_path) const
{
    std::lock_guard lock{m_mutex};
    return GetOptionPathLocked(name, default_path);
}

bool DataDirOptionValid(const ArgsManager& args)
{
    // As the chain's section will give it once the chain is selected, which happens only after the
    // files are read: a datadir= there naming no folder would leave no data directory at all.
    const std::string text{args.GetDataDirOptionOfSelectedChain()};
    return text.empty() || fs::is_directory(fs::absolute(fs::PathFromUtf8String(text)));
}

std::optional<std::string> NonUtf8PathText(std::string_view name, std::string_view value)
{
    const fs::path path{std::filesystem::path{value}};
    if (fs::IsUtf8Path(path)) return std::nullopt;
    return tinyformat::FormatToString("%s names a path that is not UTF-8: \"%s\"", name, fs::PathToEscapedText(path));
}

std::optional<std::string> NonUtf8HomeText(std::string_view home_env)
{
    // A relative HOME is passed over anyway.
    if (!IsUsableHome(home_env)) return std::nullopt;
    if (auto text{NonUtf8PathText("HOME", home_env)}) return *text + "; set -datadir";
    return std::nullopt;
}

std::optional<std::string> NonUtf8ConfigPathText(const ArgsManager& args)
{
    // -datadir as the chain's section will give it, which is selected only after the files are read.
    const std::string datadir{args.GetDataDirOptionOfSelectedChain()};
    if (auto text{NonUtf8PathText("-datadir", datadir)}) return text;
    for (const std::string_view name : {"-conf", "-settings"}) {
        if (auto text{NonUtf8PathText(name, args.GetOptionStringOr(name, ""))}) return text;
    }
    // Without -datadir the default data directory, and every file in it, is named from HOME: once
    // the configuration is read, and before that only when the configuration file is found there.
    // A configuration file named by an absolute path may set datadir= itself.
    if (!datadir.empty()) return std::nullopt;
    const fs::path conf{args.GetOptionPath("-conf", ZELTAR_CONF_FILENAME)};
    if (!args.HasConfigFilePath() && (conf.empty() || conf.is_absolute())) return std::nullopt;
    const char* const home{std::getenv("HOME")};
    return NonUtf8HomeText(home ? home : "");
}

fs::path ArgsManager::ComputeDataDir(bool net_specific) const
{
    fs::path& cache{net_specific ? m_net_data_dir_cache : m_data_dir_cache};
    if (!cache.empty()) return cache;

    fs::path path{GetOptionPathLocked("-datadir")};
    if (!path.empty()) {
        path = fs::absolute(path);
        // Not cached, so the directory is found once it has been created.
        if (!fs::is_directory(path)) return {};
    } else {
        path = DefaultDataDir();
    }
    if (net_specific) AppendChainDataDir(path);
    cache = path;
    return path;
}

fs::path ArgsManager::GetBaseDataDir() const
{
    std::lock_guard lock{m_mutex};
    return ComputeDataDir(/*net_specific=*/false);
}

fs::path ArgsManager::GetNetDataDir() const
{
    std::lock_guard lock{m_mutex};
    return ComputeDataDir(/*net_specific=*/true);
}

fs::path ArgsManager::GetBlocksDir() const
{
    std::lock_guard lock{m_mutex};
    if (!m_blocks_dir_cache.empty()) return m_blocks_dir_cache;

    fs::path path;
    if (!LookupSettingLocked("-blocksdir").IsNull()) {
        path = GetOptionPathLocked("-blocksdir");
        // -noblocksdir (or an empty value) names no directory; the caller reports it.
        if (path.empty()) return {};
        path = fs::absolute(path);
        if (!fs::is_directory(path)) return {};
    } else {
        path = ComputeDataDir(/*net_specific=*/false);
        // An invalid -datadir: nothing may be created relative to the working directory.
        if (path.empty()) return {};
    }
    AppendChainDataDir(path);
    path /= "blocks";
    fs::create_directories(path);
    m_blocks_dir_cache = path;
    return path;
}

void ArgsManager::ForgetCachedPaths()
{
    std::lock_guard lock{m_mutex};
    m_blocks_dir_cache.clear();
    m_data_dir_cache.clear();
    m_net_data_dir_cache.clear();
}

std::string ArgsManager::GetDataDirOptionOfSelectedChain() const
{
    std::string section;
    try {
        section = GetSelectedChainName();
    } catch (const std::exception&) {
        return GetOptionStringOr("-datadir", "");
    }
    UniValue value;
    {
        std::lock_guard lock{m_mutex};
        const bool default_section_applies{section == ChainTypeName(ChainType::MAIN) || !m_per_network_options.contains("-datadir")};
        value = common::ResolveSetting(m_values, section, "datadir", !default_section_applies, /*persistent_only=*/false, /*chain_type_rules=*/false);
    }
    return ReadSettingValue("-datadir", [&] { return SettingAsText(value, ""); });
}

bool ArgsManager::HasConfigFilePath() const
{
    std::lock_guard lock{m_mutex};
    return m_config_path.has_value();
}

fs::path ArgsManager::GetConfigFilePath() const
{
    std::lock_guard lock{m_mutex};
    return *Assert(m_config_path);
}

void ArgsManager::InitConfigFilePath(const fs::path& path)
{
    std::lock_guard lock{m_mutex};
    Assert(!m_config_path);
    m_config_path = path;
}

bool ArgsManager::SettingsFilePath(fs::path* out, bool temp, bool backup) const
{
    fs::path settings{GetOptionPath("-settings", ZELTAR_SETTINGS_FILENAME)};
    if (settings.empty()) return false;
    if (backup) settings += ".bak";
    if (out) {
        if (temp) settings += ".tmp";
        *out = JoinToAbsolutePath(GetNetDataDir(), settings);
    }
    return true;
}

void SaveErrors(const std::vector<std::string>& errors, std::vector<std::string>* out)
{
    for (const std::string& error : errors) {
        if (out) {
            out->push_back(error);
        } else {
            LogWarning("%s", error);
        }
    }
}

bool ArgsManager::ReadSettingsFile(std::vector<std::string>* errors)
{
    fs::path path;
    if (!SettingsFilePath(&path)) return true;

    std::lock_guard lock{m_mutex};
    m_values.rw_settings.clear();
    std::vector<std::string> read_errors;
    if (!common::ReadSettingsJson(path, m_values.rw_settings, read_errors)) {
        SaveErrors(read_errors, errors);
        return false;
    }
    // Unknown names stay: a later version, or a component not built in, may still want them.
    for (const auto& [key, value] : m_values.rw_settings) {
        if (!GetOptionFlagsLocked("-" + SplitOptionKey(key).option_name)) {
            LogWarning("Ignoring unknown rw_settings value %s", key);
        }
    }
    return true;
}

bool ArgsManager::StoreSettingsFile(std::vector<std::string>* errors, bool backup) const
{
    fs::path path;
    if (!SettingsFilePath(&path, /*temp=*/false, backup)) {
        throw std::logic_error("Attempt to write settings file when dynamic settings are disabled.");
    }

    // Held through writing and moving into place, so two stores never interleave.
    std::lock_guard lock{m_mutex};
    std::vector<std::string> write_errors;
    if (!common::WriteSettingsJson(path, m_values.rw_settings, write_errors)) {
        SaveErrors(write_errors, errors);
        return false;
    }
    return true;
}

UniValue ArgsManager::LookupPersistentSetting(std::string_view name) const
{
    std::lock_guard lock{m_mutex};
    return common::ResolveSetting(m_values, m_network_section, name, !DefaultSectionAppliesLocked("-" + std::string{name}),
                                  /*persistent_only=*/true, /*chain_type_rules=*/false);
}
