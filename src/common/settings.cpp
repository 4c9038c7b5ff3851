/*
 * Reduces the values an option has in its sources to one value, a list or a yes-or-no answer. Each
 * lookup passes VisitSettingSources a lambda that runs once per source holding the name, highest
 * precedence first. Returning from the lambda ends only that source's turn, so flags captured by
 * reference carry decisions on to the later ones.
 */
#include <common/settings.h>

namespace common {

bool SettingsSpan::last_negated() const { return size > 0 && IsNegation(data[size - 1]); }

// Scans from the back, so the first hit is the last negation. For [a, false, b] it gives 2 and
// begin() points at b; for [a, false] it gives 2, the size, so begin() equals end().
size_t SettingsSpan::negated_count() const
{
    for (size_t i{size}; i > 0; --i) {
        if (IsNegation(data[i - 1])) return i;
    }
    return 0;
}

UniValue ResolveSetting(const SettingsStore& store, std::string_view section, std::string_view name,
                        bool skip_default_section, bool persistent_only, bool chain_type_rules)
{
    UniValue result;
    bool done{false};
    VisitSettingSources(store, section, name, [&](SettingsSpan span, SettingSource source) {
        const bool from_config{source == SettingSource::ConfigNetworkSection || source == SettingSource::ConfigDefaultSection};
        if (done) return;
        // A final negation in the default section still ends the option where its values do not count.
        if (skip_default_section && source == SettingSource::ConfigDefaultSection && !span.last_negated()) return;
        if (persistent_only && (source == SettingSource::Forced || source == SettingSource::CommandLine)) return;
        if (chain_type_rules && span.last_negated()) return;
        if (!span.empty()) {
            // In a configuration section the first value after the last negation wins, elsewhere the last.
            result = (from_config && !chain_type_rules) ? *span.begin() : span.data[span.size - 1];
            done = true;
        } else if (span.last_negated()) {
            // A deciding negation gives false rather than null, and done keeps later sources from
            // overriding it.
            result = UniValue{false};
            done = true;
        }
    });
    return result;
}

std::vector<UniValue> CollectSettingsList(const SettingsStore& store, std::string_view section, std::string_view name,
                                          bool skip_default_section)
{
    std::vector<UniValue> result;
    bool done{false};
    bool emptied{false};
    VisitSettingSources(store, section, name, [&](SettingsSpan span, SettingSource source) {
        // Uses the flags as the earlier sources left them. Command line [false, a] with
        // configuration [b] gives [a, b]; command line [a, false] leaves the list empty and sets
        // emptied, so b is dropped.
        const bool late_config{(source == SettingSource::ConfigNetworkSection || source == SettingSource::ConfigDefaultSection) && !emptied};
        if (skip_default_section && source == SettingSource::ConfigDefaultSection) return;
        if (!done || late_config) {
            for (const UniValue* value{span.begin()}; value != span.end(); ++value) {
                if (value->IsArray()) {
                    const std::vector<UniValue>& elements{value->GetValues()};
                    result.insert(result.end(), elements.begin(), elements.end());
                } else {
                    result.push_back(*value);
                }
            }
        }
        done = done || source == SettingSource::Forced || span.negated_count() > 0;
        // A final negation sets this only while nothing has been collected; values from a higher
        // source survive it.
        emptied = emptied || (span.last_negated() && result.empty());
    });
    return result;
}

bool HasOnlyDefaultSectionSetting(const SettingsStore& store, std::string_view section, std::string_view name)
{
    bool has_default_value{false};
    bool has_other_value{false};
    VisitSettingSources(store, section, name, [&](SettingsSpan span, SettingSource source) {
        if (span.empty()) return;
        if (source == SettingSource::ConfigDefaultSection) {
            has_default_value = true;
        } else {
            has_other_value = true;
        }
    });
    return has_default_value && !has_other_value;
}

} // namespace common
