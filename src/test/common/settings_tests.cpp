/*
 * Checks how the values of one option, given through several sources at once, combine into a
 * single answer, a list or a yes/no. Each table row fills a Sources, MakeStore turns it into a
 * SettingsStore under one fixed name and section, and the row's flags go to the lookup being
 * tested. Results are compared as written JSON, so the text "2" in quotes, a bare false and null
 * cannot be mistaken for one another. Failures print the row's label.
 */
#include <common/settings.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using common::SettingsStore;

// A boolean false marks a negation: it cancels the values that stand before it in the same source.
const UniValue NEG{false};

/** One option's values by source; absent sources stay out of the store entirely. */
struct Sources {
    // This and settings_file hold a single value; several values from the settings file come as
    // one array value. The other sources hold a list, in which order and negations matter.
    std::optional<UniValue> forced{};
    std::optional<std::vector<UniValue>> command_line{};
    std::optional<UniValue> settings_file{};
    std::optional<std::vector<UniValue>> network{};
    std::optional<std::vector<UniValue>> default_section{};
};

// The option and section that the tables look up. MakeStore writes under the same two names, so a
// row states only its values.
constexpr const char* NAME{"opt"};
constexpr const char* SECTION{"regtest"};

// An unset optional creates no map entry, while a set one with an empty vector creates an entry
// with an empty list. The row "empty command line list is absent" depends on that difference.
SettingsStore MakeStore(const Sources& src)
{
    SettingsStore store;
    if (src.forced) store.forced_values[NAME] = *src.forced;
    if (src.command_line) store.command_line_values[NAME] = *src.command_line;
    if (src.settings_file) store.rw_settings[NAME] = *src.settings_file;
    if (src.network) store.config_sections[SECTION][NAME] = *src.network;
    if (src.default_section) store.config_sections[""][NAME] = *src.default_section;
    // Another option and another section that no lookup of NAME may see.
    store.command_line_values["other"] = {UniValue{"z"}};
    store.config_sections["signet"][NAME] = {UniValue{"wrong section"}};
    return store;
}

// The result is one value of array type, not a list of values. ResolveSetting hands it back whole,
// while CollectSettingsList spreads its items, one level deep.
UniValue StringArray(const std::vector<std::string>& items)
{
    UniValue array{UniValue::VARR};
    for (const std::string& item : items) array.PushBack(UniValue{item});
    return array;
}

// A space follows each value, the last one included, so the expected texts end in a space and an
// empty list gives an empty text. One comparison thus pins values, types, order and count.
std::string WriteList(const std::vector<UniValue>& values)
{
    std::string out;
    for (const UniValue& value : values) out += value.Write() + " ";
    return out;
}

TEST(SettingsSpan, OnlyValuesAfterTheLastNegationCount)
{
    // The last negation is at index 3, so the negated count is 3 + 1 = 4: it covers everything up
    // to and including that negation, the plain values "a" and "b" too. Only "c" at index 4
    // remains.
    const std::vector<UniValue> mixed{UniValue{"a"}, NEG, UniValue{"b"}, NEG, UniValue{"c"}};
    const common::SettingsSpan span{mixed};
    EXPECT_EQ(span.negated_count(), 4u);
    // Comparing addresses shows that the span points into the caller's vector, which must
    // therefore outlive it.
    EXPECT_EQ(span.begin(), &mixed[4]);
    EXPECT_FALSE(span.empty());
    EXPECT_FALSE(span.last_negated());

    // Here the negation is the last element, so nothing remains after it. last_negated() is what
    // tells the caller that the list ended in a negation.
    const std::vector<UniValue> ends_negated{UniValue{"a"}, NEG};
    EXPECT_TRUE(common::SettingsSpan{ends_negated}.empty());
    EXPECT_TRUE(common::SettingsSpan{ends_negated}.last_negated());

    // Only a boolean false negates; the boolean true, "0" and "" are values.
    const std::vector<UniValue> lookalikes{UniValue{true}, UniValue{"0"}, UniValue{""}};
    EXPECT_EQ(common::SettingsSpan{lookalikes}.negated_count(), 0u);
    // The temporary vector lives until the end of the full expression, long enough for empty() to
    // look at it.
    EXPECT_TRUE(common::SettingsSpan{std::vector<UniValue>{}}.empty());
}

TEST(ResolveSetting, PrecedenceTable)
{
    struct Case {
        const char* label;
        Sources src;
        // Plain values of the default section are passed over, but a final negation there still
        // answers: {"x"} gives null, {"x", NEG} gives false.
        bool skip_default;
        // Forced and command-line values are passed over, so with "f", "c" and "s" set the
        // settings file's "s" comes back.
        bool persistent_only;
        // Two things change under this flag: a config section yields its last value instead of its
        // first, and a source that ends in a negation is skipped instead of answering false.
        bool chain_type_rules;
        std::string expected;
    };
    // A source is first cut after its last negation, then one value is picked. For the config list
    // {"a", NEG, "b", "c"} that leaves "b" and "c", and the first, "b", wins; the command line
    // {"1", "2"} yields its last, "2". The designated initializers must keep the member order of
    // Sources.
    const std::vector<Case> cases{
        {"command line: last wins", {.command_line = {{"1", "2"}}}, false, false, false, R"("2")"},
        {"config section: first wins", {.network = {{"1", "2"}}}, false, false, false, R"("1")"},
        {"default section: first wins", {.default_section = {{"1", "2"}}}, false, false, false, R"("1")"},
        {"config section, chain rules: last wins", {.network = {{"1", "2"}}}, false, false, true, R"("2")"},
        {"config: first after the last negation", {.network = {{"a", NEG, "b", "c"}}}, false, false, false, R"("b")"},
        {"command line: value after negation", {.command_line = {{"a", NEG, "b"}}}, false, false, false, R"("b")"},
        {"command line ending in negation decides", {.command_line = {{"a", NEG}}, .settings_file = "s", .network = {{"c"}}}, false, false, false, "false"},
        {"chain rules skip a negation", {.command_line = {{NEG}}, .network = {{"c"}}}, false, false, true, R"("c")"},
        {"chain rules, only negations", {.command_line = {{NEG}}, .default_section = {{"x", NEG}}}, false, false, true, "null"},
        {"forced beats command line", {.forced = "f", .command_line = {{"c"}}}, false, false, false, R"("f")"},
        {"settings file beats config", {.settings_file = "s", .network = {{"n"}}, .default_section = {{"d"}}}, false, false, false, R"("s")"},
        {"network section beats default", {.network = {{"n"}}, .default_section = {{"d"}}}, false, false, false, R"("n")"},
        {"skip default: values ignored", {.default_section = {{"x"}}}, true, false, false, "null"},
        {"skip default: final negation applies", {.default_section = {{"x", NEG}}}, true, false, false, "false"},
        {"skip default: network section still read", {.network = {{"n"}}, .default_section = {{"d"}}}, true, false, false, R"("n")"},
        {"persistent only: settings file decides", {.forced = "f", .command_line = {{"c"}}, .settings_file = "s"}, false, true, false, R"("s")"},
        {"persistent only: config when no settings", {.forced = "f", .command_line = {{"c"}}, .default_section = {{"d"}}}, false, true, false, R"("d")"},
        {"settings array comes back whole", {.settings_file = StringArray({"a", "b"})}, false, false, false, R"(["a","b"])"},
        {"empty command line list is absent", {.command_line = std::vector<UniValue>{}, .default_section = {{"d"}}}, false, false, false, R"("d")"},
        {"nothing set", {}, false, false, false, "null"},
    };
    for (const Case& c : cases) {
        const SettingsStore store{MakeStore(c.src)};
        EXPECT_EQ(common::ResolveSetting(store, SECTION, NAME, c.skip_default, c.persistent_only, c.chain_type_rules).Write(), c.expected)
            << c.label;
    }
}

TEST(ResolveSetting, WithoutSectionNoNetworkSectionIsRead)
{
    // The store does hold "n" under SECTION, but an empty section name reaches only the default
    // section, hence "d". Skipping the default section as well leaves nothing to answer with,
    // hence null.
    const SettingsStore store{MakeStore({.network = {{"n"}}, .default_section = {{"d"}}})};
    EXPECT_EQ(common::ResolveSetting(store, "", NAME, false, false, false).Write(), R"("d")");
    EXPECT_EQ(common::ResolveSetting(store, "", NAME, true, false, false).Write(), "null");
}

TEST(CollectSettingsList, AccumulationTable)
{
    struct Case {
        const char* label;
        Sources src;
        bool skip_default;
        std::string expected;
    };
    // Sources are added from the highest priority down. In the second row {"a", NEG, "b"} keeps
    // "b" and the negation shuts out the settings file's "s", yet config's "c" is added because a
    // value came after the negation. With a lone NEG no value has been collected, so config is
    // shut out too and the list stays empty. A forced value hides the command line but not config.
    const std::vector<Case> cases{
        {"all sources add up, arrays flattened", {.command_line = {{"a", "b"}}, .settings_file = StringArray({"c"}), .network = {{"d"}}}, false, R"("a" "b" "c" "d" )"},
        {"negation drops earlier values and the settings file", {.command_line = {{"a", NEG, "b"}}, .settings_file = "s", .network = {{"c"}}}, false, R"("b" "c" )"},
        {"forced ends all but config", {.forced = "x", .command_line = {{"y"}}, .network = {{"c"}}}, false, R"("x" "c" )"},
        {"lone negation empties the list for good", {.command_line = {{NEG}}, .network = {{"c"}}, .default_section = {{"d"}}}, false, ""},
        {"negation after a value keeps config", {.command_line = {{"a"}}, .settings_file = NEG, .network = {{"c"}}}, false, R"("a" "c" )"},
        {"config values after the last negation", {.network = {{"a", NEG, "b", "c"}}, .default_section = {{"d"}}}, false, R"("b" "c" "d" )"},
        {"skip default section", {.network = {{"n"}}, .default_section = {{"d"}}}, true, R"("n" )"},
        {"skip default ignores its negation too", {.network = {{"n"}}, .default_section = {{NEG}}}, true, R"("n" )"},
        {"nested arrays flatten one level only", {.settings_file = [] { UniValue a{UniValue::VARR}; a.PushBack(StringArray({"i"})); a.PushBack(UniValue{"j"}); return a; }()}, false, R"(["i"] "j" )"},
    };
    for (const Case& c : cases) {
        const SettingsStore store{MakeStore(c.src)};
        EXPECT_EQ(WriteList(common::CollectSettingsList(store, SECTION, NAME, c.skip_default)), c.expected) << c.label;
    }
}

TEST(HasOnlyDefaultSectionSetting, OtherSourcesWithValuesCount)
{
    struct Case {
        const char* label;
        Sources src;
        // True needs both halves: the default section still has a value after its last negation,
        // and no other source has one. That is why {"1", NEG} alone and an empty store both give
        // false.
        bool expected;
    };
    const std::vector<Case> cases{
        {"default alone", {.default_section = {{"1"}}}, true},
        {"command-line negation does not count", {.command_line = {{NEG}}, .default_section = {{"1"}}}, true},
        {"default ending in negation", {.default_section = {{"1", NEG}}}, false},
        {"forced", {.forced = "f", .default_section = {{"1"}}}, false},
        {"command line", {.command_line = {{"c"}}, .default_section = {{"1"}}}, false},
        {"settings file", {.settings_file = "s", .default_section = {{"1"}}}, false},
        {"network section", {.network = {{"n"}}, .default_section = {{"1"}}}, false},
        {"nothing", {}, false},
    };
    for (const Case& c : cases) {
        const SettingsStore store{MakeStore(c.src)};
        EXPECT_EQ(common::HasOnlyDefaultSectionSetting(store, SECTION, NAME), c.expected) << c.label;
    }
    // Without a selected section, a network-section value is not visited.
    EXPECT_TRUE(common::HasOnlyDefaultSectionSetting(MakeStore({.network = {{"n"}}, .default_section = {{"1"}}}), "", NAME));
}

} // namespace
