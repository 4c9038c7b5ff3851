// The values an option receives from its five sources (forced, command line, settings file, the
// selected network's configuration section, the default section) and the precedence rules that
// turn them into one value or a list. ArgsManager owns the store and calls these under its lock;
// the functions themselves keep no state and take no lock.
#ifndef ZELTAR_COMMON_SETTINGS_H
#define ZELTAR_COMMON_SETTINGS_H

#include <univalue.h>
#include <util/fs.h>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace common {

/** Option values by source; keys are option names without their leading '-'. */
struct SettingsStore {
    std::map<std::string, UniValue, std::less<>> forced_values;
    /** Values in the order given; a negation is stored as the boolean false. */
    std::map<std::string, std::vector<UniValue>, std::less<>> command_line_values;
    /** One value each, which may itself be an array. */
    std::map<std::string, UniValue, std::less<>> rw_settings;
    /** Section name to option to values in file order; "" is the default section. */
    std::map<std::string, std::map<std::string, std::vector<UniValue>, std::less<>>, std::less<>> config_sections;
};

/** The sources in the order they are visited, highest precedence first. */
enum class SettingSource {
    Forced = 0,
    CommandLine = 1,
    SettingsFile = 2,
    ConfigNetworkSection = 3,
    ConfigDefaultSection = 4,
};

/**
 * A non-owning view over one source's values for one option, with the negation rules: only the
 * values after the last negation count, and a span ending in a negation is empty. Valid while
 * the viewed value or list is unchanged.
 */
struct SettingsSpan {
    SettingsSpan() = default;
    explicit SettingsSpan(const UniValue& value) noexcept : data{&value}, size{1} {}
    explicit SettingsSpan(const std::vector<UniValue>& values) noexcept : data{values.data()}, size{values.size()} {}

    /** The first value after the last negation. */
    const UniValue* begin() const { return data + negated_count(); }
    const UniValue* end() const { return data + size; }
    bool empty() const { return size == 0 || last_negated(); }
    bool last_negated() const;
    /** 1-based position of the last negation; 0 when there is none. */
    size_t negated_count() const;

    const UniValue* data{nullptr};
    size_t size{0};
};

/** A boolean false: what the readers store for -nofoo. */
inline bool IsNegation(const UniValue& value) { return value.IsFalse(); }

/**
 * Calls fn(span, source) for each source holding the name, in precedence order; the network
 * section only when section is not empty. A template so that lookups pay for no indirect call.
 */
template <typename Fn>
void VisitSettingSources(const SettingsStore& store, std::string_view section, std::string_view name, Fn&& fn)
{
    if (const auto it{store.forced_values.find(name)}; it != store.forced_values.end()) {
        fn(SettingsSpan{it->second}, SettingSource::Forced);
    }
    if (const auto it{store.command_line_values.find(name)}; it != store.command_line_values.end()) {
        fn(SettingsSpan{it->second}, SettingSource::CommandLine);
    }
    if (const auto it{store.rw_settings.find(name)}; it != store.rw_settings.end()) {
        fn(SettingsSpan{it->second}, SettingSource::SettingsFile);
    }
    const auto visit_section{[&](std::string_view section_name, SettingSource source) {
        const auto sec{store.config_sections.find(section_name)};
        if (sec == store.config_sections.end()) return;
        if (const auto it{sec->second.find(name)}; it != sec->second.end()) fn(SettingsSpan{it->second}, source);
    }};
    if (!section.empty()) visit_section(section, SettingSource::ConfigNetworkSection);
    visit_section("", SettingSource::ConfigDefaultSection);
}

/**
 * The effective value, null when no source decides. skip_default_section ignores default-section
 * values except a final negation; persistent_only ignores forced and command-line values;
 * chain_type_rules ignores negations everywhere and takes the last value of every source.
 */
UniValue ResolveSetting(const SettingsStore& store, std::string_view section, std::string_view name,
                        bool skip_default_section, bool persistent_only, bool chain_type_rules);

/**
 * Every effective value of a list option, arrays flattened one level. Values accumulate until a
 * source is forced or holds a negation; configuration values still follow unless a negation
 * emptied the list.
 */
std::vector<UniValue> CollectSettingsList(const SettingsStore& store, std::string_view section, std::string_view name,
                                          bool skip_default_section);

/** True when only the default section gives the option a value. */
bool HasOnlyDefaultSectionSetting(const SettingsStore& store, std::string_view section, std::string_view name);

/** A settings file in memory: name to value, in byte order of the names. */
using SettingsMap = std::map<std::string, UniValue, std::less<>>;

/**
 * Writes the map as the settings file at path: a JSON object led by the "_warning_" note,
 * four-space indent, LF line ends. Made under a temporary name and moved into place
 * (CreateTemporaryFile), so the old file stays whole until the new one is. False, with one
 * error text appended, when the temporary cannot be made, any write, flush, sync or close
 * fails, or the move is refused (a link, FIFO or directory at path is left alone). A map
 * entry named "_warning_" is not written.
 */
bool WriteSettingsJson(const fs::path& path, const SettingsMap& values, std::vector<std::string>& errors);
/** Writes the bytes as the settings file at path, with WriteSettingsJson's checks and error texts. */
bool WriteSettingsText(const fs::path& path, std::string_view text, std::vector<std::string>& errors);

/**
 * Replaces the map with the file's members except "_warning_"; a missing file is an empty map.
 * False, with one error text and an empty map, for an unreadable file or one that is not a
 * regular file (never waited on, never followed as a link), text that is not one JSON object,
 * or a repeated name.
 */
bool ReadSettingsJson(const fs::path& path, SettingsMap& values, std::vector<std::string>& errors);

} // namespace common

#endif // ZELTAR_COMMON_SETTINGS_H
