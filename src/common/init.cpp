#include <common/init.h>

#include <chainparams.h>
#include <common/args.h>
#include <common/settings.h>
#include <logging.h>
#include <tinyformat.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/readwritefile.h>
#include <util/translation.h>

#include <cstdio>
#include <exception>
#include <iomanip>
#include <sstream>
#include <system_error>

namespace common {
namespace {

/** The quoted form of messages: double quotes, with '"' and '&' escaped by '&'. */
std::string Quoted(const std::string& text)
{
    std::ostringstream out;
    out << std::quoted(text, '"', '&');
    return out.str();
}

/** Creates dir with its "wallets" subdirectory unless something is there already. */
void CreateDataDirectory(const fs::path& dir)
{
    if (!fs::exists(dir)) fs::create_directories(dir / "wallets");
}

/**
 * Proves that the settings file can be replaced the way every later store replaces it (a
 * temporary file, then a rename), without changing it: an existing file goes back byte for
 * byte, so a start that then ends on one of its values leaves the file as the user wrote it. A
 * missing file is stored from the values in memory.
 */
bool CheckSettingsFileWritable(const ArgsManager& args, std::vector<std::string>& errors)
{
    fs::path path;
    args.SettingsFilePath(&path);
    // Bytes, not text: nothing may be translated on the way back. Only a regular file is read,
    // never through a link: the file is replaced at its name.
    const auto opened{OpenForReading(path, Readable::RegularFile, FinalLink::Refuse)};
    if (opened && *opened == nullptr) return args.StoreSettingsFile(&errors);
    std::string text;
    bool read{bool{opened}};
    if (read) {
        char buffer[4096];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof(buffer), *opened)) > 0) text.append(buffer, got);
        read = std::ferror(*opened) == 0;
        std::fclose(*opened);
    }
    if (!read) {
        // The texts are those of a store's failures, so the user reads the same error either way.
        errors.push_back(tinyformat::FormatToString("Failed reading settings file %s: %s", fs::PathToUtf8String(path),
                                                    opened ? "read error" : util::ErrorString(opened).original));
        return false;
    }
    return common::WriteSettingsText(path, text, errors);
}

ConfigError MissingDataDir(const ArgsManager& args)
{
    return ConfigError{ConfigErrorStatus::FAILED,
                       tinyformat::FormatBilingual("Specified data directory \"%s\" does not exist.", args.GetDataDirOptionOfSelectedChain())};
}

} // namespace

std::optional<ConfigError> InitConfig(ArgsManager& args, SettingsAbortFn settings_abort_fn)
{
    try {
        // Before the first of them is read, so the refusal names the option.
        if (const std::optional<std::string> refusal{NonUtf8ConfigPathText(args)}) return ConfigError{ConfigErrorStatus::FAILED, UntranslatedText(*refusal)};
        if (!DataDirOptionValid(args)) return MissingDataDir(args);

        // Taken before the configuration file is read, because a datadir= line may move the data
        // directory; only a file found in it needs it now (the default one is named from HOME).
        const fs::path conf_option_path{args.GetOptionPath("-conf", ZELTAR_CONF_FILENAME)};
        const bool conf_in_datadir{!conf_option_path.empty() && !conf_option_path.is_absolute()};
        const fs::path initial_datadir{conf_in_datadir ? args.GetBaseDataDir() : fs::path{}};
        const fs::path initial_config_path{MakeConfigPathAbsolute(args, conf_option_path, /*net_specific=*/false)};

        std::string error;
        if (!args.ReadConfigFiles(error, /*ignore_invalid_keys=*/true)) {
            return ConfigError{ConfigErrorStatus::FAILED, tinyformat::FormatBilingual("Error reading configuration file: %s", error)};
        }

        SelectChainParams(args.GetSelectedChainType());

        const fs::path datadir{args.GetBaseDataDir()};
        // Gone since it was checked: nothing may be made relative to the working directory.
        if (datadir.empty()) return MissingDataDir(args);
        // Judged as given, before anything is made or read there.
        if (std::optional<std::string> refusal{ForeignLinkOnWayRefusal(args.GetNetDataDir())}) {
            return ConfigError{ConfigErrorStatus::FAILED,
                               tinyformat::FormatBilingual("Specified data directory \"%s\" cannot be used. %s.", fs::PathToUtf8String(datadir), *refusal)};
        }
        CreateDataDirectory(datadir);
        CreateDataDirectory(args.GetNetDataDir());

        // A zeltar.conf in the data directory that is not the file in use is most likely a mistake.
        const fs::path base_config_path{datadir / ZELTAR_CONF_FILENAME};
        if (fs::exists(base_config_path)) {
            if (initial_config_path.empty()) {
                LogInfo("Data directory %s contains a %s file which is explicitly ignored using -noconf.", fs::QuotedPath(datadir), Quoted(std::string{ZELTAR_CONF_FILENAME}));
            } else if (!fs::equivalent(initial_config_path, base_config_path)) {
                const std::string conf_option{args.GetOptionStringOr("-conf", "")};
                const std::string source{conf_option.empty() ? tinyformat::FormatToString("data directory %s", fs::QuotedPath(initial_datadir))
                                                             : tinyformat::FormatToString("command line argument %s", Quoted("-conf=" + conf_option))};
                std::string message{tinyformat::FormatToString(
                    "Data directory %1$s contains a %2$s file which is ignored, because a different configuration file %3$s from %4$s is being used instead. Possible ways to address this would be to:\n"
                    "- Delete or rename the %2$s file in data directory %1$s.\n"
                    "- Change datadir= or conf= options to specify one configuration file, not two, and use includeconf= to include any other configuration files.",
                    fs::QuotedPath(datadir), Quoted(std::string{ZELTAR_CONF_FILENAME}), fs::QuotedPath(initial_config_path), source)};
                if (args.GetOptionBoolOr("-allowignoredconf", false)) {
                    LogWarning("%s", message);
                } else {
                    message += "\n- Set allowignoredconf=1 option to treat this condition as a warning, not an error.";
                    return ConfigError{ConfigErrorStatus::FAILED, UntranslatedText(message)};
                }
            }
        }

        if (fs::path settings_path; args.SettingsFilePath(&settings_path)) {
            // The file lists the wallets to load: never kept where another user's link chooses.
            if (std::optional<std::string> refusal{ForeignLinkOnWayRefusal(settings_path.parent_path())}) {
                return ConfigError{ConfigErrorStatus::FAILED,
                                   tinyformat::FormatBilingual("Settings file \"%s\" cannot be used. %s.", fs::PathToUtf8String(settings_path), *refusal)};
            }
            std::vector<std::string> details;
            if (!args.ReadSettingsFile(&details)) {
                const bilingual_str message{tinyformat::FormatBilingual("Settings file could not be read")};
                if (!settings_abort_fn) return ConfigError{ConfigErrorStatus::FAILED, message, details};
                if (settings_abort_fn(message, details)) return ConfigError{ConfigErrorStatus::ABORTED, message, details};
                details.clear();
                // Keep the unreadable file for the user to inspect instead of writing over it for good.
                fs::path path;
                args.SettingsFilePath(&path);
                fs::path corrupt_path{path};
                corrupt_path += ".corrupt";
                // Only a regular file is moved, over nothing but an earlier copy of this user's.
                if (const auto moved{MoveIntoPlace(path, corrupt_path)}; !moved) {
                    return ConfigError{ConfigErrorStatus::SETTINGS_WRITE_FAILED, tinyformat::FormatBilingual("Settings file could not be written"),
                                       {tinyformat::FormatToString("Failed renaming settings file %s to %s: %s\n", fs::PathToUtf8String(path),
                                                                   fs::PathToUtf8String(corrupt_path), util::ErrorString(moved).original)}};
                }
                LogWarning("Settings file %s could not be read and was moved to %s", fs::PathToUtf8String(path), fs::PathToUtf8String(corrupt_path));
            }
            // Checked at once, so that an unwritable settings file is found at start-up.
            if (!CheckSettingsFileWritable(args, details)) {
                return ConfigError{ConfigErrorStatus::SETTINGS_WRITE_FAILED, tinyformat::FormatBilingual("Settings file could not be written"), details};
            }
        }
    } catch (const std::exception& e) {
        return ConfigError{ConfigErrorStatus::FAILED, UntranslatedText(e.what())};
    }
    return std::nullopt;
}

bool ConfigNamesDataDir(ArgsManager& args)
{
    // As the node will read it: the chain's section counts too.
    const auto named{[&] { return !args.GetDataDirOptionOfSelectedChain().empty(); }};
    if (named()) return true;
    if (!args.GetOptionPath("-conf", ZELTAR_CONF_FILENAME).is_absolute()) return false;
    // Errors are InitConfig's to report: it reads the file again.
    std::string error;
    try {
        (void)args.ReadConfigFiles(error, /*ignore_invalid_keys=*/true);
    } catch (const std::exception&) {
    }
    // Also from a file that fails further on: its errors belong to the directory it names.
    if (named()) return true;
    // Until the directory is chosen, the file counts for nothing: neither for what the chooser
    // offers nor for an included file found relative to the default directory.
    args.WithSettingsStore([](SettingsStore& values) { values.config_sections.clear(); });
    args.ForgetCachedPaths();
    return false;
}

} // namespace common
