#include <common/args.h>

#include <logging.h>
#include <tinyformat.h>
#include <util/check.h>

#include <stdexcept>

ArgsManager globalArgs;

namespace {

/** The store key: the name without one leading dash. */
std::string_view SettingName(std::string_view name)
{
    if (!name.empty() && name.front() == '-') name.remove_prefix(1);
    return name;
}

std::string JoinNames(const std::vector<std::string>& names, std::string_view separator)
{
    std::string out;
    for (const std::string& name : names) {
        if (!out.empty()) out += separator;
        out += name;
    }
    return out;
}

} // namespace

KeyInfo SplitOptionKey(std::string key)
{
    KeyInfo result;
    // The section comes off first, so "test.nofoo" is a negation and "notest.foo" is not.
    if (const size_t dot{key.find('.')}; dot != std::string::npos) {
        result.section = key.substr(0, dot);
        key.erase(0, dot + 1);
    }
    if (key.size() > 1 && key.starts_with("no")) {
        result.negated = true;
        key.erase(0, 2);
    }
    result.option_name = std::move(key);
    return result;
}

std::optional<UniValue> InterpretValue(const KeyInfo& key, const std::string* value, uint32_t flags, std::string& error)
{
    if (key.negated) {
        if (flags & NO_NEGATION) {
            error = tinyformat::FormatToString("Negating of -%s is meaningless and therefore forbidden", key.option_name);
            return std::nullopt;
        }
        // -nofoo=0 reads as foo set; any text whose number is 0 counts, so a secret typed after a
        // stray "no" would land in the log unless masked.
        if (value && !value->empty() && ParseIntSaturating<int>(*value) == 0) {
            LogWarning("Parsed potentially confusing double-negative -%s=%s", key.option_name,
                       (flags & MASKED_IN_LOG) ? std::string{"****"} : *value);
            return UniValue{true};
        }
        return UniValue{false};
    }
    if (value) return UniValue{*value};
    if (flags & NEEDS_VALUE) {
        error = tinyformat::FormatToString("Can not set -%s with no value. Please specify value with -%s=value.",
                                           key.option_name, key.option_name);
        return std::nullopt;
    }
    return UniValue{""};
}

std::optional<std::string> SettingAsText(const UniValue& value)
{
    if (value.IsNull()) return std::nullopt;
    if (value.IsBool()) return value.IsTrue() ? "1" : "0";
    if (value.IsNum()) return value.GetValStr();
    return value.GetStr();
}

std::string SettingAsText(const UniValue& value, std::string default_text)
{
    return SettingAsText(value).value_or(std::move(default_text));
}

std::optional<bool> SettingAsFlag(const UniValue& value)
{
    if (value.IsNull()) return std::nullopt;
    if (value.IsBool()) return value.IsTrue();
    // Only the integer value counts: "true" and "yes" read as false, kept for existing configurations.
    const std::string& text{value.GetStr()};
    return text.empty() || ParseIntSaturating<int>(text) != 0;
}

bool SettingAsFlag(const UniValue& value, bool default_value)
{
    return SettingAsFlag(value).value_or(default_value);
}

void ArgsManager::AddArg(const std::string& name, const std::string& help, uint32_t flags, OptionsCategory category)
{
    Assert((flags & ArgsManager::COMMAND) == 0);
    const size_t eq_index{name.find('=')};
    std::string option_name{name.substr(0, eq_index)};
    std::string help_param{eq_index == std::string::npos ? std::string{} : name.substr(eq_index)};

    std::lock_guard lock{m_mutex};
    std::map<std::string, OptionInfo, std::less<>>& options{m_options[category]};
    const auto ret{options.emplace(option_name, OptionInfo{std::move(help_param), help, flags})};
    Assert(ret.second);
    if (flags & PER_NETWORK) m_per_network_options.insert(std::move(option_name));
}

void ArgsManager::AddCommand(const std::string& cmd, const std::string& help)
{
    // Reading the first character throws std::out_of_range for an empty word before any check.
    [[maybe_unused]] const char first{cmd.at(0)};
    Assert(cmd.find('=') == std::string::npos);
    Assert(cmd.at(0) != '-');

    std::lock_guard lock{m_mutex};
    m_any_command = false;
    const auto ret{m_options[CAT_COMMANDS].emplace(cmd, OptionInfo{"", help, ArgsManager::COMMAND})};
    Assert(ret.second);
}

void ArgsManager::AddHiddenOptions(const std::vector<std::string>& names)
{
    for (const std::string& name : names) AddArg(name, "", ANY_VALUE, CAT_HIDDEN);
}

void ArgsManager::SetUnregisteredFlags(std::optional<uint32_t> flags)
{
    std::lock_guard lock{m_mutex};
    m_unregistered_flags = flags;
}

std::optional<uint32_t> ArgsManager::GetOptionFlags(std::string_view name) const
{
    std::lock_guard lock{m_mutex};
    return GetOptionFlagsLocked(name);
}

std::optional<uint32_t> ArgsManager::GetOptionFlagsLocked(std::string_view name) const
{
    for (const auto& [category, options] : m_options) {
        if (const auto it{options.find(name)}; it != options.end()) return it->second.flags;
    }
    return m_unregistered_flags;
}

void ArgsManager::SelectNetworkSection(const std::string& section)
{
    std::lock_guard lock{m_mutex};
    m_network_section = section;
}

bool ArgsManager::DefaultSectionApplies(std::string_view name) const
{
    std::lock_guard lock{m_mutex};
    return DefaultSectionAppliesLocked(name);
}

bool ArgsManager::DefaultSectionAppliesLocked(std::string_view name) const
{
    // The name is compared as passed: "port" reads the default section even for a per-network -port.
    // "main" is ChainTypeName of the main chain, spelled out to keep lookups free of a call.
    return m_network_section == "main" || !m_per_network_options.contains(name);
}

UniValue ArgsManager::LookupSettingLocked(std::string_view name) const
{
    return common::ResolveSetting(m_values, m_network_section, SettingName(name), !DefaultSectionAppliesLocked(name),
                                  /*persistent_only=*/false, /*chain_type_rules=*/false);
}

std::vector<UniValue> ArgsManager::LookupSettingListLocked(std::string_view name) const
{
    return common::CollectSettingsList(m_values, m_network_section, SettingName(name), !DefaultSectionAppliesLocked(name));
}

UniValue ArgsManager::LookupSetting(std::string_view name) const
{
    std::lock_guard lock{m_mutex};
    return LookupSettingLocked(name);
}

std::vector<UniValue> ArgsManager::LookupSettingList(std::string_view name) const
{
    std::lock_guard lock{m_mutex};
    return LookupSettingListLocked(name);
}

bool ArgsManager::IsOptionSet(std::string_view name) const { return !LookupSetting(name).IsNull(); }

bool ArgsManager::IsOptionNegated(std::string_view name) const { return LookupSetting(name).IsFalse(); }

SettingValueError::SettingValueError(std::string_view name, const std::string& detail)
    : std::runtime_error{tinyformat::FormatToString("Could not read setting \"%s\", %s.", SettingName(name), detail)},
      m_name{SettingName(name)}, m_detail{detail}
{
}

std::optional<std::string> SettingsFileNote(const ArgsManager& args)
{
    fs::path path;
    try {
        if (!args.SettingsFilePath(&path)) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::string quoted{"\""};
    for (const char c : fs::PathToUtf8String(path)) {
        // The escaping of the GUI's message, so that both programs give one text.
        if (c == '&' || c == '"') quoted += '&';
        quoted += c;
    }
    quoted += '"';
    return tinyformat::FormatToString("Settings file %s might be corrupt or invalid.", quoted);
}

std::optional<std::string> ArgsManager::GetOptionString(std::string_view name) const
{
    const UniValue value{LookupSetting(name)};
    return ReadSettingValue(name, [&] { return SettingAsText(value); });
}

std::string ArgsManager::GetOptionStringOr(std::string_view name, std::string default_text) const
{
    const UniValue value{LookupSetting(name)};
    return ReadSettingValue(name, [&] { return SettingAsText(value, std::move(default_text)); });
}

std::optional<bool> ArgsManager::GetOptionBool(std::string_view name) const
{
    const UniValue value{LookupSetting(name)};
    return ReadSettingValue(name, [&] { return SettingAsFlag(value); });
}

bool ArgsManager::GetOptionBoolOr(std::string_view name, bool default_value) const
{
    const UniValue value{LookupSetting(name)};
    return ReadSettingValue(name, [&] { return SettingAsFlag(value, default_value); });
}

std::vector<std::string> ArgsManager::GetOptionList(std::string_view name) const
{
    const std::vector<UniValue> values{LookupSettingList(name)};
    return ReadSettingValue(name, [&] {
        std::vector<std::string> result;
        for (const UniValue& value : values) {
            // Numbers are refused here although SettingAsText takes them; callers rely on the error.
            result.push_back(value.IsBool() ? (value.IsTrue() ? "1" : "0") : value.GetStr());
        }
        return result;
    });
}

bool TestOptionGiven(const ArgsManager& args, std::string_view value)
{
    for (const std::string& given : args.GetOptionList("-test")) {
        if (given == value) return true;
    }
    return false;
}

void CheckLaterOptionReads(const ArgsManager& args, std::span<const LaterOptionRead> reads)
{
    for (const auto& [name, reader] : reads) {
        switch (reader) {
        case OptionReader::TEXT: args.GetOptionString(name); break;
        case OptionReader::FLAG: args.GetOptionBool(name); break;
        case OptionReader::INT32: args.GetOptionInt<int32_t>(name); break;
        case OptionReader::INT64: args.GetOptionInt<int64_t>(name); break;
        case OptionReader::LIST: args.GetOptionList(name); break;
        }
    }
}

bool TestOptionMatches(std::string_view value)
{
    for (const std::string_view entry : TEST_OPTION_DOCS) {
        const size_t end = entry.find(" (");
        if (end != std::string_view::npos && entry.substr(0, end) == value) return true;
    }
    return false;
}

bool ArgsManager::SoftSetOption(std::string_view name, const std::string& value)
{
    std::lock_guard lock{m_mutex};
    if (!LookupSettingLocked(name).IsNull()) return false;
    m_values.forced_values.insert_or_assign(std::string{SettingName(name)}, UniValue{value});
    return true;
}

bool ArgsManager::SoftSetBoolOption(std::string_view name, bool value)
{
    return SoftSetOption(name, value ? "1" : "0");
}

void ArgsManager::ForceSetOption(std::string_view name, const std::string& value)
{
    std::lock_guard lock{m_mutex};
    m_values.forced_values.insert_or_assign(std::string{SettingName(name)}, UniValue{value});
}

std::variant<ChainType, std::string> ArgsManager::ResolveChainChoice() const
{
    // Negations do not count here: -noregtest cannot cancel regtest=1 in a configuration file.
    const auto switch_set{[&](std::string_view name) {
        UniValue value;
        {
            std::lock_guard lock{m_mutex};
            value = common::ResolveSetting(m_values, /*section=*/"", SettingName(name), /*skip_default_section=*/false,
                                           /*persistent_only=*/false, /*chain_type_rules=*/true);
        }
        return ReadSettingValue(name, [&] { return SettingAsFlag(value, false); });
    }};
    const bool regtest{switch_set("-regtest")};
    const bool signet{switch_set("-signet")};
    const bool testnet{switch_set("-testnet")};
    const bool testnet4{switch_set("-testnet4")};
    const std::optional<std::string> chain_text{GetOptionString("-chain")};

    if (int{chain_text.has_value()} + int{regtest} + int{signet} + int{testnet} + int{testnet4} > 1) {
        throw std::runtime_error("Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most one.");
    }
    if (chain_text) {
        if (const std::optional<ChainType> chain{ChainTypeFromName(*chain_text)}) return *chain;
        return *chain_text;
    }
    if (regtest) return ChainType::REGTEST;
    if (signet) return ChainType::SIGNET;
    if (testnet) return ChainType::TESTNET;
    if (testnet4) return ChainType::TESTNET4;
    return ChainType::MAIN;
}

ChainType ArgsManager::GetSelectedChainType() const
{
    const std::variant<ChainType, std::string> choice{ResolveChainChoice()};
    if (const ChainType* chain{std::get_if<ChainType>(&choice)}) return *chain;
    throw std::runtime_error(tinyformat::FormatToString("Unknown chain %s.", std::get<std::string>(choice)));
}

std::string ArgsManager::GetSelectedChainName() const
{
    const std::variant<ChainType, std::string> choice{ResolveChainChoice()};
    if (const ChainType* chain{std::get_if<ChainType>(&choice)}) return ChainTypeName(*chain);
    return std::get<std::string>(choice);
}

std::vector<ConfigSectionEntry> ArgsManager::GetUnknownSections() const
{
    static const std::set<std::string, std::less<>> recognised{
        ChainTypeName(ChainType::REGTEST),
        ChainTypeName(ChainType::SIGNET),
        ChainTypeName(ChainType::TESTNET),
        ChainTypeName(ChainType::TESTNET4),
        ChainTypeName(ChainType::MAIN),
    };
    std::lock_guard lock{m_mutex};
    std::vector<ConfigSectionEntry> unknown;
    for (const ConfigSectionEntry& entry : m_section_sightings) {
        if (!recognised.contains(entry.name)) unknown.push_back(entry);
    }
    return unknown;
}

std::set<std::string> ArgsManager::GetDefaultOnlyNetworkOptions() const
{
    std::lock_guard lock{m_mutex};
    std::set<std::string> result;
    if (m_network_section.empty() || m_network_section == ChainTypeName(ChainType::MAIN)) return result;
    for (const std::string& name : m_per_network_options) {
        if (common::HasOnlyDefaultSectionSetting(m_values, m_network_section, SettingName(name))) result.insert(name);
    }
    return result;
}

void ArgsManager::ResetAll()
{
    std::lock_guard lock{m_mutex};
    m_values = common::SettingsStore{};
    m_options.clear();
    m_per_network_options.clear();
    m_section_sightings.clear();
}

bool ArgsManager::ParseCommandLine(int argc, const char* const argv[], std::string& error)
{
    std::lock_guard lock{m_mutex};
    m_values.command_line_values.clear();

    for (int i{1}; i < argc; ++i) {
        const std::string typed{argv[i]};
        if (typed == "-") break;
        std::string key{typed};
        std::optional<std::string> value;
        if (const size_t eq{key.find('=')}; eq != std::string::npos) {
            value = key.substr(eq + 1);
            key.erase(eq);
        }
        key = AsciiToLower(key);
        // Windows-style switches: on every platform a first argument starting with '/' is an option.
        if (!key.empty() && key.front() == '/') key.front() = '-';

        if (key.empty() || key.front() != '-') {
            if (!m_any_command && m_command_words.empty()) {
                const std::optional<uint32_t> flags{GetOptionFlagsLocked(key)};
                if (!flags || !(*flags & ArgsManager::COMMAND)) {
                    error = tinyformat::FormatToString("Invalid command '%s'", typed);
                    return false;
                }
            }
            // The command's own arguments are handed over as typed, not parsed as options.
            m_command_words.push_back(std::move(key));
            for (++i; i < argc; ++i) m_command_words.emplace_back(argv[i]);
            break;
        }

        if (key.size() > 1 && key[1] == '-') key.erase(0, 1);
        key.erase(0, 1);

        const KeyInfo keyinfo{SplitOptionKey(std::move(key))};
        const std::optional<uint32_t> flags{GetOptionFlagsLocked("-" + keyinfo.option_name)};
        // Sections belong to configuration files.
        if (!flags || !keyinfo.section.empty()) {
            // A mistyped secret option is named without its value.
            const std::string typed_name{typed.substr(0, typed.find('='))};
            error = tinyformat::FormatToString("Invalid parameter %s", MayHoldSecret(AsciiToLower(typed_name)) ? typed_name : typed);
            return false;
        }
        std::optional<UniValue> setting{InterpretValue(keyinfo, value ? &*value : nullptr, *flags, error)};
        if (!setting) return false;
        m_values.command_line_values[keyinfo.option_name].push_back(std::move(*setting));
    }

    // Only configuration files may include others; a lone negation is harmless.
    if (const auto it{m_values.command_line_values.find("includeconf")}; it != m_values.command_line_values.end()) {
        const common::SettingsSpan values{it->second};
        if (!values.empty()) {
            error = "-includeconf cannot be used from commandline; -includeconf=" + values.begin()->Write();
            return false;
        }
    }
    return true;
}

std::optional<ArgsManager::CommandInvocation> ArgsManager::GetCommandWords() const
{
    std::lock_guard lock{m_mutex};
    if (m_command_words.empty()) return std::nullopt;
    if (m_any_command) return CommandInvocation{"", m_command_words};
    return CommandInvocation{m_command_words.front(), {m_command_words.begin() + 1, m_command_words.end()}};
}

void ArgsManager::CheckSingleCliCommand() const
{
    std::lock_guard lock{m_mutex};
    const auto category{m_options.find(CAT_CLI_COMMANDS)};
    if (category == m_options.end()) return;
    std::vector<std::string> given;
    for (const auto& [name, info] : category->second) {
        if (!LookupSettingLocked(name).IsNull()) given.push_back(name);
    }
    if (given.size() > 1) {
        throw std::runtime_error(tinyformat::FormatToString("Only one of %s may be specified.", JoinNames(given, ", ")));
    }
}

void ArgsManager::logArgsPrefix(const std::string& prefix, const std::string& section,
                                const std::map<std::string, std::vector<UniValue>, std::less<>>& options) const
{
    const std::string section_text{section.empty() ? std::string{} : "[" + section + "] "};
    for (const auto& [name, values] : options) {
        const std::optional<uint32_t> flags{GetOptionFlagsLocked("-" + name)};
        if (!flags) continue;
        const bool masked{(*flags & MASKED_IN_LOG) != 0};
        for (const UniValue& value : values) {
            LogInfo("%s %s%s=%s\n", prefix, section_text, name, masked ? std::string{"****"} : value.Write());
        }
    }
}

void ArgsManager::LogArgs() const
{
    // Logging under the registry's mutex fixes the lock order: registry first, then the logger.
    std::lock_guard lock{m_mutex};
    for (const auto& [section, options] : m_values.config_sections) {
        logArgsPrefix("Config file arg:", section, options);
    }
    for (const auto& [name, value] : m_values.rw_settings) {
        // The key's option name counts too, so a hand-edited "norpcpassword" is masked as well.
        const auto is_masked{[&](const std::string& option) {
            const std::optional<uint32_t> flags{GetOptionFlagsLocked("-" + option)};
            return flags && (*flags & MASKED_IN_LOG);
        }};
        const bool masked{is_masked(name) || is_masked(SplitOptionKey(name).option_name)};
        LogInfo("Setting file arg: %s = %s\n", name, masked ? std::string{"****"} : value.Write());
    }
    logArgsPrefix("Command-line arg:", "", m_values.command_line_values);
}
