/*
 * Checks how options are registered, parsed from the command line, combined with configuration
 * sections and stored settings, and read back as text, flag, integer or list. TestArgs places
 * values straight into the layers of the store, so a case can set up a configuration or settings
 * entry without reading a file. A case registers its options first, since the parser refuses
 * unknown names by default, then feeds in values and compares what the getters return. The table
 * cases build a fresh TestArgs for each row, so no value carries over from one row to the next.
 * Error texts and log lines are compared word for word, so rewording one in the implementation
 * means changing its expectation here too.
 */
#include <common/args.h>

#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

/** Reaches the store and the section sightings that the configuration reader fills. */
class TestArgs : public ArgsManager
{
public:
    // Builds an argv the way main() receives it, with a program name in front, because option
    // words start at index 1. The pointers in argv borrow from `words`, which stays alive for the
    // whole call.
    bool Parse(const std::vector<std::string>& words, std::string& error)
    {
        std::vector<const char*> argv{"prog"};
        for (const std::string& word : words) argv.push_back(word.c_str());
        return ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error);
    }
    // For setup steps that must succeed. ASSERT_TRUE returns only from this helper, so after a
    // failed parse the calling test is marked as failed but still runs its remaining lines.
    void ParseOrFail(const std::vector<std::string>& words)
    {
        std::string error;
        ASSERT_TRUE(Parse(words, error)) << error;
    }
    // Replaces the whole value list of one option in one section. The name carries no dash, and
    // the section "" is the default one at the top of a configuration file. An empty list leaves
    // the key in place but gives it no value.
    void SetConfig(const std::string& section, const std::string& name, std::vector<UniValue> values)
    {
        WithSettingsStore([&](common::SettingsStore& store) { store.config_sections[section][name] = std::move(values); });
    }
    // Stores a value of any JSON kind, which command-line words cannot do: they end up as text or
    // a boolean. The name is given without its dash.
    void SetStored(const std::string& name, UniValue value)
    {
        WithSettingsStore([&](common::SettingsStore& store) { store.rw_settings[name] = std::move(value); });
    }
    void AddSighting(ConfigSectionEntry entry)
    {
        // The list is touched directly here and not through an ArgsManager method, so this helper
        // has to take the lock itself.
        std::lock_guard lock{m_mutex};
        m_section_sightings.push_back(std::move(entry));
    }
    // Lets a case see which section is selected without inferring it from a lookup, which
    // ResetAll's case relies on.
    std::string NetworkSection() const
    {
        std::lock_guard lock{m_mutex};
        return m_network_section;
    }
    /** Every command-line value as "name=json" in store order. */
    std::string DumpCommandLine()
    {
        return WithSettingsStore([](const common::SettingsStore& store) {
            std::string out;
            for (const auto& [name, values] : store.command_line_values) {
                // Each entry ends in a blank, the last one too, so expected strings also end in
                // one: "-a=1" dumps as `a="1" `. Values of one name keep their command-line order,
                // and a negation shows as the JSON value false.
                for (const UniValue& value : values) out += name + "=" + value.Write() + " ";
            }
            return out;
        });
    }
};

// Gives all the names the same flags, so an option that needs others is added by its own AddArg
// call. A name may carry a value hint: "-datadir=<dir>" registers "-datadir".
void RegisterAll(ArgsManager& args, const std::vector<std::string>& names, uint32_t flags = ANY_VALUE)
{
    for (const std::string& name : names) args.AddArg(name, "", flags, CAT_OPTIONS);
}

// A per-network option takes a default-section value only on main. The case walks one option
// through no section, testnet4 without a value of its own, testnet4 with one, and main.
TEST(ArgsManager, PerNetworkOptionIgnoresDefaultSectionOffMain)
{
    TestArgs args;
    args.AddArg("-port=<port>", "", ANY_VALUE | PER_NETWORK, CAT_CONNECTION);
    args.AddArg("-shared", "", ANY_VALUE, CAT_OPTIONS);
    args.SetConfig("", "port", {UniValue{"7"}});
    args.SetConfig("", "shared", {UniValue{"s"}});

    // Before a chain is selected the section is empty, which is not main.
    EXPECT_TRUE(args.LookupSetting("-port").IsNull());
    EXPECT_TRUE(args.GetDefaultOnlyNetworkOptions().empty());

    args.SelectNetworkSection("testnet4");
    EXPECT_TRUE(args.LookupSetting("-port").IsNull());
    EXPECT_FALSE(args.IsOptionSet("-port"));
    // Without the dash the name is not the registered one, so the default section counts.
    EXPECT_EQ(args.LookupSetting("port").Write(), R"("7")");
    // The shared option has the same kind of default-section value but lacks PER_NETWORK, so it
    // still reads "s" on testnet4 and is left out of the list below.
    EXPECT_EQ(args.GetOptionString("-shared"), "s");
    EXPECT_EQ(args.GetDefaultOnlyNetworkOptions(), std::set<std::string>{"-port"});

    // A value in the network's own section is used and also takes the option off the list, which
    // names only options whose sole value sits in the ignored default section.
    args.SetConfig("testnet4", "port", {UniValue{"8"}});
    EXPECT_EQ(args.GetOptionString("-port"), "8");
    EXPECT_TRUE(args.GetDefaultOnlyNetworkOptions().empty());

    // The empty list takes the 8 away again, so the 7 read on main can come only from the default
    // section.
    args.SetConfig("testnet4", "port", {});
    args.SelectNetworkSection("main");
    EXPECT_EQ(args.LookupSetting("-port").Write(), R"("7")");
    EXPECT_EQ(args.LookupSetting("port").Write(), R"("7")");
    EXPECT_TRUE(args.GetDefaultOnlyNetworkOptions().empty());
}

// A negated option is stored as the JSON value false, and each getter turns that into its own
// kind: false, "0", 0 or an empty list. It counts as set, so the defaults true and 7 passed here
// are not used.
TEST(ArgsManager, NegatedOptionReadsAsSetFalseAndZero)
{
    TestArgs args;
    RegisterAll(args, {"-listen"});
    args.ParseOrFail({"-nolisten"});
    EXPECT_TRUE(args.IsOptionSet("-listen"));
    EXPECT_TRUE(args.IsOptionNegated("-listen"));
    // Comparing with false tells "set to false" from "not set". EXPECT_FALSE on the optional would
    // test only whether it holds a value, and so would fail here.
    EXPECT_EQ(args.GetOptionBool("-listen"), false);
    EXPECT_EQ(args.GetOptionBoolOr("-listen", true), false);
    EXPECT_EQ(args.GetOptionString("-listen"), "0");
    EXPECT_EQ(args.GetOptionIntOr("-listen", 7), 0);
    EXPECT_EQ(args.GetOptionList("-listen"), std::vector<std::string>{});
    // Unset options give nothing or the default, never an error.
    EXPECT_EQ(args.GetOptionBool("-unset"), std::nullopt);
    EXPECT_EQ(args.GetOptionStringOr("-unset", "d"), "d");
    EXPECT_EQ(args.GetOptionIntOr<int64_t>("-unset", -5), -5);
}

// Text becomes a flag through the integer it starts with; nonzero means true. Words such as "true"
// and "yes" start with no digits, so they read as 0 and give false. " +3" skips the blank and the
// plus sign and reads 3, "+-1" reads 0, and "0x10" stops at the x and reads 0. The empty text is
// the exception: it is what a bare "-flag" stores, and it means true.
TEST(SettingAsFlag, TextCountsByItsIntegerValueOnly)
{
    const std::vector<std::pair<std::string, bool>> cases{
        {"", true}, {"0", false}, {"no", false}, {"false", false}, {"true", false}, {"yes", false},
        {"1", true}, {"42", true}, {" +3", true}, {"-1", true}, {"+-1", false}, {"0x10", false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(SettingAsFlag(UniValue{text}), expected) << '"' << text << '"';
    }
    EXPECT_EQ(SettingAsFlag(UniValue{}), std::nullopt);
    // The default stands in for null only; a value that is present is converted, whatever it says.
    EXPECT_EQ(SettingAsFlag(UniValue{}, true), true);
    EXPECT_EQ(SettingAsFlag(UniValue{true}), true);

    // Through the registry the text itself stays readable.
    TestArgs args;
    RegisterAll(args, {"-flag"});
    args.ParseOrFail({"-flag=yes"});
    EXPECT_EQ(args.GetOptionBool("-flag"), false);
    EXPECT_EQ(args.GetOptionString("-flag"), "yes");
}

// Null gives nothing or the default, booleans become "1" or "0", and numbers and strings give
// their own text. Arrays and objects have no text form and throw.
TEST(SettingAsText, KindsOfValue)
{
    EXPECT_EQ(SettingAsText(UniValue{}), std::nullopt);
    EXPECT_EQ(SettingAsText(UniValue{}, "d"), "d");
    EXPECT_EQ(SettingAsText(UniValue{true}), "1");
    EXPECT_EQ(SettingAsText(UniValue{false}), "0");
    EXPECT_EQ(SettingAsText(UniValue{-12}), "-12");
    EXPECT_EQ(SettingAsText(UniValue{"Text"}), "Text");
    EXPECT_THROW(SettingAsText(UniValue{UniValue::VARR}), UniValue::type_error);
    EXPECT_THROW(SettingAsText(UniValue{UniValue::VOBJ}), UniValue::type_error);
}

// Stored settings keep their JSON kind, and the getters differ in what they take. The number 5
// reads as "5" or 5, while a flag read or a list read refuses it with SettingValueError.
TEST(ArgsManager, StoredNumberIsTextAndIntegerButNeitherFlagNorList)
{
    TestArgs args;
    args.SetStored("n", UniValue{5});
    EXPECT_EQ(args.GetOptionString("-n"), "5");
    EXPECT_EQ(args.GetOptionIntOr("-n", 0), 5);
    EXPECT_THROW(args.GetOptionBool("-n"), SettingValueError);
    EXPECT_THROW(args.GetOptionList("-n"), SettingValueError);

    UniValue list{UniValue::VARR};
    list.PushBack(UniValue{"a"});
    list.PushBack(UniValue{true});
    args.SetStored("l", list);
    // List elements are converted to text one by one by the same rule as single values, so true
    // becomes "1".
    EXPECT_EQ(args.GetOptionList("-l"), (std::vector<std::string>{"a", "1"}));
}

// Checks values ahead of time against the getter that will read them later, so that a value of the
// wrong kind is reported at the check and not at the later read. Each row pairs a reader with a
// stored value and the refusal it must give, if any.
TEST(CheckLaterOptionReads, RefusesWhatTheLaterReaderRefuses)
{
    UniValue object{UniValue::VOBJ};
    object.AppendKeyValue("a", UniValue{1});
    UniValue numbers{UniValue::VARR};
    numbers.PushBack(UniValue{1});
    UniValue fraction;
    // SetNumberText keeps the given digits as a JSON number, so this is the number 1.5 and not the
    // string "1.5", which an integer read would accept.
    fraction.SetNumberText("1.5");
    struct Case {
        OptionReader reader;
        UniValue stored;
        const char* error; //!< nullptr: the value is taken
    };
    // The same content can pass or fail by its kind. The string "junk" passes an INT32 read
    // because text without digits gives 0, while the number 1.5 is refused. 1 << 40 is
    // 1,099,511,627,776, above the 32-bit limit of 2,147,483,647 but well inside 64 bits. An array
    // refused as TEXT is reported as an array, but refused as LIST it is reported by its offending
    // element, here a number.
    const Case cases[]{
        {OptionReader::TEXT, UniValue{5}, nullptr},
        {OptionReader::TEXT, fraction, nullptr},
        {OptionReader::TEXT, object, "JSON value of type object is not of expected type string"},
        {OptionReader::TEXT, numbers, "JSON value of type array is not of expected type string"},
        {OptionReader::FLAG, UniValue{true}, nullptr},
        {OptionReader::FLAG, UniValue{5}, "JSON value of type number is not of expected type string"},
        {OptionReader::INT32, UniValue{"junk"}, nullptr},
        {OptionReader::INT32, fraction, "JSON integer out of range"},
        // The width is the later reader's: a value that fits 64 bits only passes a 64-bit read.
        {OptionReader::INT32, UniValue{int64_t{1} << 40}, "JSON integer out of range"},
        {OptionReader::INT64, UniValue{int64_t{1} << 40}, nullptr},
        {OptionReader::LIST, UniValue{"x"}, nullptr},
        {OptionReader::LIST, numbers, "JSON value of type number is not of expected type string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.reader));
        SCOPED_TRACE(c.stored.Write());
        TestArgs args;
        args.SetStored("late", c.stored);
        // The unset option comes first to show that an option without a value passes and that the
        // check goes on to the next entry.
        const LaterOptionRead reads[]{{"-unset", c.reader}, {"-late", c.reader}};
        if (!c.error) {
            EXPECT_NO_THROW(CheckLaterOptionReads(args, reads));
            continue;
        }
        try {
            CheckLaterOptionReads(args, reads);
            // Reached only if the call did not throw. Without it, a row that expects an error
            // would pass silently when none comes.
            ADD_FAILURE() << "taken";
        } catch (const SettingValueError& e) {
            // The message names the setting as it is stored, without the dash that the read list
            // uses.
            EXPECT_EQ(e.what(), "Could not read setting \"late\", " + std::string{c.error} + ".");
        }
    }
}

// Integers follow two rules. Text is read up to the first character that does not fit and then
// clamped to the target type, so "300" gives 255 as uint8_t and "-1" gives 0 as uint64_t. JSON
// numbers must be whole and in range, or the call throws.
TEST(SettingToInteger, NumbersAreStrictTextSaturates)
{
    // Builds a number from its digits, which allows forms that a C++ integer cannot express, such
    // as 1.5 or 1e2.
    auto number{[](const char* text) {
        UniValue value;
        value.SetNumberText(text);
        return value;
    }};
    EXPECT_EQ(SettingToInteger<uint8_t>(UniValue{"300"}), 255);
    EXPECT_EQ(SettingToInteger<int8_t>(UniValue{"-300"}), -128);
    EXPECT_EQ(SettingToInteger<uint64_t>(UniValue{"-1"}), 0u);
    EXPECT_EQ(SettingToInteger<int>(UniValue{"1.5"}), 1);
    EXPECT_EQ(SettingToInteger<int>(UniValue{" 42 "}), 42);
    EXPECT_EQ(SettingToInteger<int>(UniValue{"+-5"}), 0);
    EXPECT_EQ(SettingToInteger<int>(UniValue{"junk"}), 0);
    // The lowest 64-bit value must survive unchanged. A reader that parsed the digits first and
    // negated them afterwards would overflow on it.
    EXPECT_EQ(SettingToInteger<int64_t>(number("-9223372036854775808")), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(SettingToInteger<uint16_t>(number("65535")), 65535);
    EXPECT_EQ(SettingToInteger<int32_t>(UniValue{true}), 1);
    EXPECT_EQ(SettingToInteger<uint64_t>(UniValue{false}), 0u);
    EXPECT_EQ(SettingToInteger<int>(UniValue{}), std::nullopt);
    EXPECT_EQ(SettingToInteger<int>(UniValue{}, 9), 9);

    // For uint8_t, 300 is too large and 1.5 is not whole. 1e2 equals 100 and would fit, but
    // exponent notation is refused as well.
    for (const char* bad : {"300", "1.5", "1e2"}) {
        try {
            SettingToInteger<uint8_t>(number(bad));
            ADD_FAILURE() << bad << " did not throw";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "JSON integer out of range") << bad;
        }
    }
    // The number -1 throws for an unsigned type, where the text "-1" above was clamped to 0.
    EXPECT_THROW(SettingToInteger<uint32_t>(number("-1")), std::runtime_error);
    EXPECT_THROW(SettingToInteger<int>(UniValue{UniValue::VARR}), UniValue::type_error);
}

// The option may be repeated, and a match with one of its values is enough. The value must be
// equal in full and in case, so "ab", "abc " and "mixed" do not match.
TEST(TestOptionGiven, ComparesBytesExactly)
{
    TestArgs args;
    RegisterAll(args, {"-test"});
    EXPECT_FALSE(TestOptionGiven(args, "abc"));
    args.ParseOrFail({"-test=abc", "-test=Mixed"});
    EXPECT_TRUE(TestOptionGiven(args, "abc"));
    EXPECT_TRUE(TestOptionGiven(args, "Mixed"));
    for (const char* other : {"ab", "abc ", "mixed", ""}) EXPECT_FALSE(TestOptionGiven(args, other)) << other;
}

// Joins the entries the way a help text would, which pins their number, order and wording
// together. Adding an entry to TEST_OPTION_DOCS means extending this string.
TEST(TestOptionDocs, ListsTheThreeValuesForTheHelpText)
{
    std::string help = "Pass a test-only option. Options include : ";
    for (size_t i = 0; i < TEST_OPTION_DOCS.size(); ++i) {
        if (i > 0) help += ", ";
        help += TEST_OPTION_DOCS[i];
    }
    help += ".";
    EXPECT_EQ(help, "Pass a test-only option. Options include : addrman (use deterministic addrman), "
                    "reindex_after_failure_noninteractive_yes (When asked for a reindex after failure interactively, "
                    "simulate as-if answered with 'yes'), kep94 (enforce KEP94 consensus rules).");
}

// Each entry of TEST_OPTION_DOCS is a value followed by a description in parentheses, and only the
// value is compared. A whole entry, a prefix such as "kep9", a trailing blank, other case and the
// empty string are all refused.
TEST(TestOptionMatches, AcceptsOnlyTheValueBeforeTheDescription)
{
    for (const char* value : {"addrman", "reindex_after_failure_noninteractive_yes", "kep94"}) {
        EXPECT_TRUE(TestOptionMatches(value)) << value;
    }
    for (const char* value : {"addrman (use deterministic addrman)", "deterministic", "", "addrman ", "Addrman", "kep9",
                              "(use deterministic addrman)"}) {
        EXPECT_FALSE(TestOptionMatches(value)) << value;
    }
}

// A soft set supplies a value only when the option has none, and its return value tells whether it
// did. A negation counts as a value, so "-nolisten" holds against a soft set of "1".
TEST(ArgsManager, SoftSetLeavesGivenOptionsAlone)
{
    TestArgs args;
    RegisterAll(args, {"-listen", "-x"});
    args.ParseOrFail({"-nolisten", "-x=cmd"});

    EXPECT_FALSE(args.SoftSetOption("-listen", "1"));
    EXPECT_TRUE(args.IsOptionNegated("-listen"));
    // A refused soft set must leave no trace in the store, not merely lose to the command line on
    // lookup.
    EXPECT_TRUE(args.WithSettingsStore([](const common::SettingsStore& store) { return store.forced_values.empty(); }));

    EXPECT_TRUE(args.SoftSetBoolOption("-on", true));
    EXPECT_TRUE(args.SoftSetBoolOption("-off", false));
    EXPECT_EQ(args.GetOptionString("-on"), "1");
    EXPECT_EQ(args.GetOptionString("-off"), "0");
    // The first soft set made the option set, so a second one is refused and "1" stays.
    EXPECT_FALSE(args.SoftSetOption("-on", "2"));
    EXPECT_EQ(args.GetOptionString("-on"), "1");

    // A forced value hides the command line, and a later force replaces an earlier one.
    args.ForceSetOption("-x", "first");
    args.ForceSetOption("-x", "forced");
    // Parsing again replaces the command-line values but not the forced ones, and the list getter
    // returns the forced value alone, without "again".
    args.ParseOrFail({"-x=again"});
    EXPECT_EQ(args.GetOptionString("-x"), "forced");
    EXPECT_EQ(args.GetOptionList("-x"), std::vector<std::string>{"forced"});
}

// Fills the command line, configuration, stored settings, forced values and section sightings,
// then resets. Values, registrations and sightings must go, while the selected network section and
// the command words stay.
TEST(ArgsManager, ResetAllKeepsNetworkSectionAndCommandWords)
{
    TestArgs args;
    RegisterAll(args, {"-a"});
    args.AddArg("-p", "", ANY_VALUE | PER_NETWORK, CAT_OPTIONS);
    // "word" is accepted as a command word because no command is registered.
    args.ParseOrFail({"-a=1", "word"});
    args.SelectNetworkSection("regtest");
    args.SetConfig("", "p", {UniValue{"1"}});
    args.SetStored("s", UniValue{"v"});
    args.ForceSetOption("-f", "v");
    args.AddSighting({"foo", "f.conf", 3});

    args.ResetAll();
    // One name for each source of values: command line, configuration, stored settings and forced
    // values.
    for (const char* name : {"-a", "-p", "-s", "-f"}) EXPECT_TRUE(args.LookupSetting(name).IsNull()) << name;
    EXPECT_EQ(args.GetOptionFlags("-a"), std::nullopt);
    EXPECT_TRUE(args.GetUnknownSections().empty());
    EXPECT_EQ(args.NetworkSection(), "regtest");
    ASSERT_TRUE(args.GetCommandWords());
    EXPECT_EQ(args.GetCommandWords()->args, std::vector<std::string>{"word"});
    // No longer per-network: the default section counts again.
    args.SetConfig("", "p", {UniValue{"1"}});
    EXPECT_EQ(args.GetOptionString("-p"), "1");
}

// Registers the five options that take part in choosing a chain; the parser would reject them
// otherwise.
void RegisterChainOptions(ArgsManager& args)
{
    RegisterAll(args, {"-chain=<chain>", "-regtest", "-signet", "-testnet", "-testnet4"});
}

// At most one of the four switches and -chain may choose the chain; with none, it is main.
// GetSelectedChainName passes an unknown -chain value through unchanged, while
// GetSelectedChainType throws for it.
TEST(ArgsManager, ChainChoice)
{
    const std::string conflict{"Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most one."};
    struct Case {
        std::vector<std::string> argv;
        std::string name;     //!< GetSelectedChainName, or the exception text
        std::string type_err; //!< the text GetSelectedChainType throws; empty when it names a chain
    };
    // A switch that is off does not count towards a conflict, so "-regtest=0" together with
    // "-testnet" is fine. Any -chain value does count, even "main" beside "-testnet4=1". Chain
    // names are compared by case, so "Main" is unknown, and "-testnet" selects the chain named
    // "test".
    const std::vector<Case> cases{
        {{}, "main", ""},
        {{"-regtest"}, "regtest", ""},
        {{"-signet"}, "signet", ""},
        {{"-testnet"}, "test", ""},
        {{"-testnet4"}, "testnet4", ""},
        {{"-chain=testnet4"}, "testnet4", ""},
        {{"-regtest=0", "-testnet"}, "test", ""},
        {{"-noregtest", "-signet"}, "signet", ""},
        {{"-testnet", "-regtest"}, conflict, conflict},
        {{"-chain=regtest", "-regtest"}, conflict, conflict},
        {{"-chain=main", "-testnet4=1"}, conflict, conflict},
        {{"-chain=foo"}, "foo", "Unknown chain foo."},
        {{"-chain=Main"}, "Main", "Unknown chain Main."},
        {{"-chain="}, "", "Unknown chain ."},
    };
    for (const Case& c : cases) {
        TestArgs args;
        RegisterChainOptions(args);
        args.ParseOrFail(c.argv);
        const std::string label{::testing::PrintToString(c.argv)};
        try {
            EXPECT_EQ(args.GetSelectedChainName(), c.name) << label;
        } catch (const std::runtime_error& e) {
            // Conflict rows put the exception text in `name`, so one comparison covers both
            // outcomes. A row that should name a chain but throws fails here, because its text
            // differs.
            EXPECT_EQ(e.what(), c.name) << label;
        }
        if (c.type_err.empty()) {
            // Turning the type back into a name must give the same string that the name lookup
            // returned.
            EXPECT_EQ(ChainTypeName(args.GetSelectedChainType()), c.name) << label;
        } else {
            try {
                args.GetSelectedChainType();
                ADD_FAILURE() << label << " did not throw";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), c.type_err) << label;
            }
        }
    }
}

// The command line already turns -regtest on, yet the object stored for testnet4 is still read and
// reported. A wrong kind of value is not hidden by another switch that is on.
TEST(ArgsManager, ChainSwitchOfTheWrongKindIsASettingError)
{
    TestArgs args;
    RegisterChainOptions(args);
    args.ParseOrFail({"-regtest"});
    args.SetStored("testnet4", UniValue{UniValue::VOBJ});
    try {
        args.GetSelectedChainType();
        ADD_FAILURE() << "chosen";
    } catch (const SettingValueError& e) {
        EXPECT_EQ(e.name(), "testnet4");
    }
}

// For a chain switch, a command-line negation does not override the configuration: with
// "-noregtest" given, regtest=1 in the default section still selects regtest.
TEST(ArgsManager, ChainSwitchNegationDoesNotCancelConfiguration)
{
    TestArgs args;
    RegisterChainOptions(args);
    args.ParseOrFail({"-noregtest"});
    args.SetConfig("", "regtest", {UniValue{"1"}});
    EXPECT_EQ(args.GetSelectedChainType(), ChainType::REGTEST);
    // Chain switches are read without a network section, even once one is selected.
    args.SelectNetworkSection("regtest");
    // If the [regtest] section were read for switches, testnet=1 would join regtest=1 and the call
    // would throw the conflict error. Getting REGTEST shows that it is not read.
    args.SetConfig("regtest", "testnet", {UniValue{"1"}});
    EXPECT_EQ(args.GetSelectedChainType(), ChainType::REGTEST);
}

// Compares the stored command line with the words given, and counts the warnings for negations
// that carry a false value.
TEST(ParseCommandLine, StoresWhatWasGiven)
{
    struct Case {
        std::vector<std::string> argv;
        std::string stored;
        size_t warnings;
    };
    // A lone "-" ends the options, so the "-testnet" after it is not stored. A slash or two dashes
    // work like one dash, names are lowered to small letters and values keep their case, and the
    // split is at the first "=", so a=b stays whole. For "-nodebug=0" the value 0 is negated into
    // true and a warning is logged; "no" also reads as 0. An empty value counts as true, so
    // "-nodebug=" gives false. "-needs=" satisfies NEEDS_VALUE, because an empty value is still a
    // value.
    const std::vector<Case> cases{
        {{"-regtest", "-", "-testnet"}, R"(regtest="" )", 0},
        {{"/REGTEST"}, R"(regtest="" )", 0},
        {{"--help"}, R"(help="" )", 0},
        {{"-DataDir=C:\\Data"}, R"(datadir="C:\\Data" )", 0},
        {{"-datadir=a=b"}, R"(datadir="a=b" )", 0},
        {{"-nodebug"}, "debug=false ", 0},
        {{"-nodebug=0"}, "debug=true ", 1},
        {{"-nodebug=no"}, "debug=true ", 1},
        {{"-nodebug=1"}, "debug=false ", 0},
        {{"-nodebug="}, "debug=false ", 0},
        {{"-debug=a", "-nodebug", "-debug=B"}, R"(debug="a" debug=false debug="B" )", 0},
        {{"-needs="}, R"(needs="" )", 0},
        {{"-noincludeconf"}, "includeconf=false ", 0},
        {{"-includeconf=a.conf", "-noincludeconf"}, R"(includeconf="a.conf" includeconf=false )", 0},
    };
    for (const Case& c : cases) {
        TestArgs args;
        RegisterAll(args, {"-regtest", "-testnet", "-help", "-datadir=<dir>", "-debug", "-includeconf"});
        args.AddArg("-needs", "", NEEDS_VALUE, CAT_OPTIONS);
        const std::string label{::testing::PrintToString(c.argv)};
        // The capture must exist before the parse, since the warning is logged while the words are
        // read.
        LogCapture log;
        std::string error;
        EXPECT_TRUE(args.Parse(c.argv, error)) << label << ": " << error;
        EXPECT_EQ(args.DumpCommandLine(), c.stored) << label;
        EXPECT_EQ(log.Count("Parsed potentially confusing double-negative -debug="), c.warnings) << label;
    }
}

// The table above counts only the common start of the message; here the value after "=" is checked
// too.
TEST(ParseCommandLine, DoubleNegativeWarningNamesTheValue)
{
    TestArgs args;
    RegisterAll(args, {"-debug"});
    LogCapture log;
    args.ParseOrFail({"-nodebug=0"});
    EXPECT_EQ(log.Count("Parsed potentially confusing double-negative -debug=0"), 1u);
}

// The warning for a double negative normally shows the value, so for a MASKED_IN_LOG option it
// must print **** instead. "hunter2" starts with no digits, reads as 0, and its negation is stored
// as true.
TEST(ParseCommandLine, DoubleNegativeOfMaskedOptionKeepsSecretOutOfLog)
{
    TestArgs args;
    args.AddArg("-rpcpassword=<pw>", "", ANY_VALUE | MASKED_IN_LOG, CAT_RPC_SERVER);
    LogCapture log;
    args.ParseOrFail({"-norpcpassword=hunter2"});
    EXPECT_EQ(args.DumpCommandLine(), "rpcpassword=true ");

    // The configuration and settings readers share this step.
    std::string error;
    const std::string value{"hunter2"};
    // InterpretValue receives the flags as an argument, so the masking depends on the caller
    // passing the option's own flags along.
    const std::optional<UniValue> result{InterpretValue(SplitOptionKey("norpcpassword"), &value, MASKED_IN_LOG, error)};
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->IsTrue());

    // One warning comes from the parse and one from the direct call, and the capture covers both.
    EXPECT_EQ(log.Count("Parsed potentially confusing double-negative -rpcpassword=****"), 2u);
    EXPECT_EQ(log.Count("hunter2"), 0u);
}

// The error repeats the word as it was typed, with its dashes and capitals, although names are
// lowered for the lookup.
TEST(ParseCommandLine, RejectsWithArgumentAsTyped)
{
    // Unknown names that resemble a secret option lose their value in the message, while
    // "-FOO=Bar" keeps it. Section prefixes are refused on the command line. "-nox=0" is refused
    // although the double negative would mean true. For -includeconf, a negation cancels the
    // values before it: of a.conf, the negation, b.conf and c.conf, the message names b.conf, the
    // first one left.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"-regtest.port=1"}, "Invalid parameter -regtest.port=1"},
        {{"-foo"}, "Invalid parameter -foo"},
        {{"-FOO=Bar"}, "Invalid parameter -FOO=Bar"},
        {{"---regtest"}, "Invalid parameter ---regtest"},
        {{"-no"}, "Invalid parameter -no"},
        // A mistyped secret option is named without its value.
        {{"-rpcpasswd=hunter2"}, "Invalid parameter -rpcpasswd"},
        {{"-rpcauthx=u:salt$hash"}, "Invalid parameter -rpcauthx"},
        {{"--RPCPassword2=hunter2"}, "Invalid parameter --RPCPassword2"},
        {{"-regtest.rpcpassword=hunter2"}, "Invalid parameter -regtest.rpcpassword"},
        {{"-rpcpasswd"}, "Invalid parameter -rpcpasswd"},
        {{"-nox"}, "Negating of -x is meaningless and therefore forbidden"},
        {{"-nox=0"}, "Negating of -x is meaningless and therefore forbidden"},
        {{"-needs"}, "Can not set -needs with no value. Please specify value with -needs=value."},
        {{"-includeconf=a.conf"}, R"(-includeconf cannot be used from commandline; -includeconf="a.conf")"},
        {{"-noincludeconf", "-includeconf=a.conf"}, R"(-includeconf cannot be used from commandline; -includeconf="a.conf")"},
        {{"-includeconf=a.conf", "-noincludeconf", "-includeconf=b.conf", "-includeconf=c.conf"},
         R"(-includeconf cannot be used from commandline; -includeconf="b.conf")"},
    };
    for (const auto& [argv, expected] : cases) {
        TestArgs args;
        RegisterAll(args, {"-regtest", "-includeconf"});
        args.AddArg("-x", "", NO_NEGATION, CAT_OPTIONS);
        args.AddArg("-needs", "", NEEDS_VALUE, CAT_OPTIONS);
        std::string error;
        EXPECT_FALSE(args.Parse(argv, error)) << expected;
        EXPECT_EQ(error, expected);
    }
}

// Parsing stops at the first bad word: a=1 is already stored, and b=2 is not reached. The next
// parse clears the command-line values first, so only b=3 is left and a is gone.
TEST(ParseCommandLine, FailedParseKeepsEarlierValuesAndNewParseStartsAfresh)
{
    TestArgs args;
    RegisterAll(args, {"-a", "-b"});
    std::string error;
    EXPECT_FALSE(args.Parse({"-a=1", "-unknown", "-b=2"}, error));
    EXPECT_EQ(args.DumpCommandLine(), R"(a="1" )");
    args.ParseOrFail({"-b=3"});
    EXPECT_EQ(args.DumpCommandLine(), R"(b="3" )");
}

// Once flags are set for unregistered options, an unknown name gets those flags on lookup and is
// parsed like a registered one, negation included: "-noother" stores other=false.
TEST(ParseCommandLine, UnregisteredFlagsAcceptUnknownOptions)
{
    TestArgs args;
    std::string error;
    EXPECT_FALSE(args.Parse({"-anything=1"}, error));
    args.SetUnregisteredFlags(ANY_VALUE);
    EXPECT_EQ(args.GetOptionFlags("-anything"), ANY_VALUE);
    args.ParseOrFail({"-anything=1", "-noother"});
    EXPECT_EQ(args.DumpCommandLine(), R"(anything="1" other=false )");
    // Sections stay configuration-file only.
    EXPECT_FALSE(args.Parse({"-main.anything=1"}, error));
}

// With commands registered, the first word that is not an option must be one of them. Before a
// command has been parsed, there are no command words.
TEST(CommandWords, RegisteredCommandsOnly)
{
    TestArgs args;
    RegisterAll(args, {"-regtest"});
    args.AddCommand("getinfo", "Get info");
    args.AddCommand("stop", "Stop");
    EXPECT_EQ(args.GetCommandWords(), std::nullopt);

    std::string error;
    EXPECT_FALSE(args.Parse({"Foo"}, error));
    EXPECT_EQ(error, "Invalid command 'Foo'");
    EXPECT_FALSE(args.Parse({""}, error));
    EXPECT_EQ(error, "Invalid command ''");
    // An option never names a command.
    EXPECT_FALSE(args.Parse({"regtest"}, error));

    // The command is matched in small letters, so GETINFO gives "getinfo". The words after it
    // belong to the command and are kept as typed: the unregistered "-x" causes no error, and
    // "-regtest=1" adds no second regtest value.
    args.ParseOrFail({"-regtest", "GETINFO", "-x", "Y", "-regtest=1"});
    const auto words{args.GetCommandWords()};
    ASSERT_TRUE(words);
    EXPECT_EQ(words->command, "getinfo");
    EXPECT_EQ(words->args, (std::vector<std::string>{"-x", "Y", "-regtest=1"}));
    EXPECT_EQ(args.DumpCommandLine(), R"(regtest="" )");
}

// Without registered commands, the first word is not treated as a command: `command` stays empty
// and the word becomes the first argument, in small letters and without its "=X" part. The words
// after it are kept as typed.
TEST(CommandWords, AnyWordWhileNoneRegistered)
{
    TestArgs args;
    args.ParseOrFail({"Anything=X", "-x", "Y"});
    const auto words{args.GetCommandWords()};
    ASSERT_TRUE(words);
    EXPECT_EQ(words->command, "");
    EXPECT_EQ(words->args, (std::vector<std::string>{"anything", "-x", "Y"}));
}

TEST(CommandWords, OnlyOneCliCommand)
{
    TestArgs args;
    // With no CLI command registered and nothing parsed, the check must pass; an exception here
    // would fail the test.
    args.CheckSingleCliCommand();
    for (const char* name : {"-b", "-a", "-c"}) args.AddArg(name, "", ANY_VALUE, CAT_CLI_COMMANDS);
    args.ParseOrFail({"-a"});
    EXPECT_NO_THROW(args.CheckSingleCliCommand());
    // Replaces the "-a" of the first parse. The negated "-noa" still counts as given, so both
    // names are reported, in alphabetical order and not in the order of registration or typing.
    args.ParseOrFail({"-b", "-noa"});
    try {
        args.CheckSingleCliCommand();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Only one of -a, -b may be specified.");
    }
}

// Fills all three logged sources with ordinary, secret and unregistered names, then compares the
// complete output, order included.
TEST(ArgsManager, LogArgsMasksSecretsAndSkipsUnknownNames)
{
    TestArgs args;
    args.AddArg("-rpcpassword=<pw>", "", ANY_VALUE | MASKED_IN_LOG, CAT_RPC_SERVER);
    args.AddArg("-rpcport=<port>", "", ANY_VALUE | PER_NETWORK, CAT_RPC_SERVER);
    RegisterAll(args, {"-plain"});
    args.ParseOrFail({"-rpcpassword=hunter2", "-noplain", "-plain=x y"});
    args.SetConfig("", "rpcport", {UniValue{"2"}});
    args.SetConfig("test", "rpcport", {UniValue{"1"}});
    args.SetConfig("test", "rpcpassword", {UniValue{"cfgsecret"}});
    args.SetConfig("test", "stray", {UniValue{"cfgstray"}});
    args.SetStored("rpcpassword", UniValue{"s3cret"});
    // This name is not a registered option, yet it negates one that is masked, so its value must
    // be masked too.
    args.SetStored("norpcpassword", UniValue{"typo-secret"});
    args.SetStored("plain", UniValue{5});
    args.SetStored("unknown", UniValue{"u"});
    // Written straight into the store, because the parser would reject an unregistered name.
    args.WithSettingsStore([](common::SettingsStore& store) { store.command_line_values["stray"] = {UniValue{"cmdstray"}}; });

    // Starts only after the setup, so the captured lines are those of LogArgs alone.
    LogCapture log;
    args.LogArgs();
    std::vector<std::string> lines;
    for (std::string line : log.lines()) {
        // Log lines end in a newline, which is removed so that the expected lines can be written
        // without it.
        if (!line.empty() && line.back() == '\n') line.pop_back();
        lines.push_back(line);
    }
    // The default section prints without brackets and comes before [test]. The unregistered
    // "stray" is skipped in the configuration and on the command line, while the settings file
    // logs its unknown names as well. A repeated option gets one line per value, so plain appears
    // twice.
    const std::vector<std::string> expected{
        R"(Config file arg: rpcport="2")",
        R"(Config file arg: [test] rpcpassword=****)",
        R"(Config file arg: [test] rpcport="1")",
        R"(Setting file arg: norpcpassword = ****)",
        R"(Setting file arg: plain = 5)",
        R"(Setting file arg: rpcpassword = ****)",
        R"(Setting file arg: unknown = "u")",
        R"(Command-line arg: plain=false)",
        R"(Command-line arg: plain="x y")",
        R"(Command-line arg: rpcpassword=****)",
    };
    EXPECT_EQ(lines, expected);
}

TEST(ArgsManager, RegistrationLookupsAndSightings)
{
    TestArgs args;
    EXPECT_EQ(args.GetOptionFlags("-datadir"), std::nullopt);
    // The two registrations differ in category. The lookup returns the flags of the CAT_OPTIONS
    // one, although it was added second.
    args.AddArg("-dup", "", HELP_DEBUG_ONLY, CAT_DEBUG_TEST);
    args.AddArg("-dup", "", ANY_VALUE, CAT_OPTIONS);
    EXPECT_EQ(args.GetOptionFlags("-dup"), ANY_VALUE);
    args.AddArg("-datadir=<dir>", "", NEEDS_VALUE, CAT_OPTIONS);
    EXPECT_EQ(args.GetOptionFlags("-datadir"), NEEDS_VALUE);
    // Lookup needs the exact registered form: with the dash, in the same case and without the
    // value hint.
    for (const char* other : {"datadir", "-DataDir", "-datadir=<dir>"}) EXPECT_EQ(args.GetOptionFlags(other), std::nullopt) << other;
    args.AddCommand("go", "");
    EXPECT_EQ(args.GetOptionFlags("go"), ArgsManager::COMMAND);
    // An empty name has no first character to look at, so at(0) throws here and no assertion
    // aborts.
    EXPECT_THROW(args.AddCommand("", ""), std::out_of_range);

    for (const auto& [name, line] : std::vector<std::pair<std::string, int>>{{"main", 1}, {"foo", 4}, {"test", 9}, {"foo", 12}}) {
        args.AddSighting({name, "zeltar.conf", line});
    }
    args.AddSighting({"Main", "inc.conf", 2});
    const std::vector<ConfigSectionEntry> unknown{args.GetUnknownSections()};
    ASSERT_EQ(unknown.size(), 3u);
    EXPECT_EQ(unknown[0].name, "foo");
    EXPECT_EQ(unknown[0].line, 4);
    EXPECT_EQ(unknown[1].name, "foo");
    EXPECT_EQ(unknown[1].file, "zeltar.conf");
    EXPECT_EQ(unknown[1].line, 12);
    EXPECT_EQ(unknown[2].name, "Main");
    EXPECT_EQ(unknown[2].file, "inc.conf");
}

// Each EXPECT_DEATH runs its statement in a child process, so the registry set up here stays the
// same for all of them. The patterns quote the asserted expressions, so renaming a variable inside
// one of those assertions breaks the match.
TEST(ArgsManagerDeathTest, RegistrationMistakesAbort)
{
    ArgsManager args;
    args.AddArg("-x", "", ANY_VALUE, CAT_OPTIONS);
    args.AddCommand("cmd", "");
    EXPECT_DEATH(args.AddArg("-y", "", ANY_VALUE | ArgsManager::COMMAND, CAT_OPTIONS), "Assertion `\\(flags & ArgsManager::COMMAND\\) == 0' failed");
    // The value hint is cut off before registration, so "-x=<v>" collides with the "-x" already
    // present in the same category.
    EXPECT_DEATH(args.AddArg("-x=<v>", "", ANY_VALUE, CAT_OPTIONS), "Assertion `ret.second' failed");
    EXPECT_DEATH(args.AddCommand("a=b", ""), "Assertion `cmd.find\\('='\\) == std::string::npos' failed");
    EXPECT_DEATH(args.AddCommand("-a", ""), "Assertion `cmd.at\\(0\\) != '-'' failed");
    EXPECT_DEATH(args.AddCommand("cmd", ""), "Assertion `ret.second' failed");
}

} // namespace
