/*
 * Checks how configuration text becomes stored option values, from the innermost step outwards.
 * ParseConfigLines turns lines into name/value pairs and section sightings, ReadConfigStream and
 * ReadConfigText store them in an ArgsManager by section and name, and ReadConfigFiles adds
 * finding the file, its includes and the data directory. ConfigArgs registers a fixed set of
 * options and renders the manager's inner state as strings, so that a test can compare whole lists
 * at once. The file-based tests share process-wide state, namely the selected base chain and HOME,
 * which the fixture sets before each of them.
 */
#include <common/args.h>

#include <chainparamsbase.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

/** Exposes the configuration values and section sightings as short texts. */
class ConfigArgs : public ArgsManager
{
public:
    // Names absent from this list are what the tests count as unknown: foo, rpcpasswd and the
    // upper-case RPCPORT all rely on not being registered, so adding an option here can change
    // what a test proves.
    ConfigArgs()
    {
        for (const char* name : {"-conf", "-datadir", "-includeconf", "-chain", "-regtest", "-testnet", "-testnet4",
                                 "-rpcport", "-listen", "-debug", "-uacomment", "-reindex", "-maxconnections", "-rpcpassword"}) {
            AddArg(name, "", ANY_VALUE, CAT_OPTIONS);
        }
        // Registered apart from the others because NO_NEGATION is what makes a noserver=1 line an
        // error instead of a stored false.
        AddArg("-server", "", ANY_VALUE | NO_NEGATION, CAT_OPTIONS);
    }
    // A failed parse is recorded here and also returned, so a caller can stop with ASSERT_TRUE.
    // Tests that expect the command line to be refused call ParseCommandLine directly, since this
    // helper would mark them as failed.
    bool Parse(std::vector<std::string> words)
    {
        // Slot 0 holds the program name, so the real options start at index 1. The other pointers
        // borrow the buffers of words, which must stay unchanged until the parse returns.
        std::vector<const char*> argv{"prog"};
        for (const std::string& word : words) argv.push_back(word.c_str());
        std::string error;
        const bool ok{ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)};
        EXPECT_TRUE(ok) << error;
        return ok;
    }
    bool ReadText(const std::string& text, std::string& error, bool ignore_invalid_keys = false)
    {
        std::istringstream stream{text};
        return ReadConfigStream(stream, "file.conf", error, ignore_invalid_keys);
    }
    /** "section|name=json" per value, sections and names in order. */
    std::vector<std::string> Values() const
    {
        // The lock is held while the maps are walked; the caller gets its own strings and can
        // compare them without it.
        std::lock_guard lock{m_mutex};
        std::vector<std::string> out;
        for (const auto& [section, options] : m_values.config_sections) {
            for (const auto& [name, values] : options) {
                // Writing the value as JSON keeps its type visible: reindex=0 stays the text "0"
                // in quotes, while nolisten=1 becomes a bare false. Several values of one name
                // come out in the order they are stored.
                for (const UniValue& value : values) out.push_back(section + "|" + name + "=" + value.Write());
            }
        }
        return out;
    }
    /** "name@file:line" per sighting, in order. */
    std::vector<std::string> Sightings() const
    {
        std::lock_guard lock{m_mutex};
        std::vector<std::string> out;
        for (const ConfigSectionEntry& entry : m_section_sightings) {
            out.push_back(entry.name + "@" + entry.file + ":" + std::to_string(entry.line));
        }
        return out;
    }
};

// Runs the line parser without an ArgsManager, so names need not be registered and only the
// grammar counts: "a b" is as good a name as listen.
TEST(ParseConfigLines, LineGrammar)
{
    struct Case {
        std::string text;
        Pairs pairs;
        std::string error; //!< empty when the text parses
    };
    const std::vector<Case> cases{
        {"  maxconnections = 40  ", {{"maxconnections", "40"}}, ""},
        {"a b = c d", {{"a b", "c d"}}, ""},
        {"uacomment=x=y", {{"uacomment", "x=y"}}, ""},
        {"debug=", {{"debug", ""}}, ""},
        {"listen=1 # comment", {{"listen", "1"}}, ""},
        {"\tlisten\t=\t1\t\r", {{"listen", "1"}}, ""},
        // Vertical tab and form feed are not blanks.
        {"\vlisten=1\f", {{"\vlisten", "1\f"}}, ""},
        {"# whole line\n   \n\na=1\r\nb=2\r\nc=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, ""},
        {"rpcpassword=secret", {{"rpcpassword", "secret"}}, ""},
        {"[a=b", {{"[a", "b"}}, ""},
        {"nolisten", {}, "parse error on line 1: nolisten, if you intended to specify a negated option, use nolisten=1 instead"},
        {"listen", {}, "parse error on line 1: listen"},
        {"n", {}, "parse error on line 1: n"},
        {"no", {}, "parse error on line 1: no, if you intended to specify a negated option, use no=1 instead"},
        {"[main", {}, "parse error on line 1: [main"},
        {"[main]x", {}, "parse error on line 1: [main]x"},
        {"-listen=1", {}, "parse error on line 1: -listen=1, options in configuration file must be specified without leading -"},
        {"-listen", {}, "parse error on line 1: -listen, options in configuration file must be specified without leading -"},
        {"rpcpassword=a#b", {}, "parse error on line 1, using # in rpcpassword can be ambiguous and should be avoided"},
        {"rpcpassword=ab # old one", {}, "parse error on line 1, using # in rpcpassword can be ambiguous and should be avoided"},
        {"[x]\nmyrpcpasswordfile=a #", {}, "parse error on line 2, using # in rpcpassword can be ambiguous and should be avoided"},
        // A line naming a secret is never echoed, so a mistyped one keeps the secret out of the log.
        {"rpcpassword hunter2", {}, "parse error on line 1"},
        {"-rpcpassword=hunter2", {}, "parse error on line 1: options in configuration file must be specified without leading -"},
        {"rpcauth hunter2", {}, "parse error on line 1"},
        {"rpcpasswd hunter2", {}, "parse error on line 1"},
        {"a=1\n\n# c\n  \nbad", {}, "parse error on line 5: bad"},
        {"a=1\r\nb=2\r\nbad\r\n", {}, "parse error on line 3: bad"},
    };
    for (const Case& c : cases) {
        std::istringstream stream{c.text};
        // The old text makes sure that a failing parse replaces the message: if it appended to it,
        // the exact comparison below would fail.
        std::string error{"stale"};
        Pairs pairs;
        std::vector<ConfigSectionEntry> sections;
        const bool ok{ParseConfigLines(stream, "f", error, pairs, sections)};
        // An empty expected error stands for success. The pairs are compared only in that case, so
        // what a failed parse leaves in them is not fixed by this test.
        EXPECT_EQ(ok, c.error.empty()) << c.text;
        if (ok) {
            EXPECT_EQ(pairs, c.pairs) << c.text;
        } else {
            EXPECT_EQ(error, c.error) << c.text;
        }
    }
}

// A header puts its name and a dot before each later name until the next header. Under [test],
// main.rpcport therefore becomes test.main.rpcport and does not switch to main. Header names are
// not trimmed, so "[ test ]" is a section of its own, and "[]" gives names that begin with a dot.
TEST(ParseConfigLines, SectionHeadersAndDottedNames)
{
    const std::string text{
        "a=1\n"
        "test.rpcport=2\n"
        "main.a.b=3\n"
        "[test]\n"
        "rpcport=4\n"
        "main.rpcport=5\n"
        "\n"
        "[ test ]\n"
        "x=6\n"
        "[]\n"
        "y=7\n"};
    std::istringstream stream{text};
    std::string error;
    Pairs pairs;
    std::vector<ConfigSectionEntry> sections;
    ASSERT_TRUE(ParseConfigLines(stream, "f.conf", error, pairs, sections)) << error;
    EXPECT_EQ(pairs, (Pairs{{"a", "1"}, {"test.rpcport", "2"}, {"main.a.b", "3"}, {"test.rpcport", "4"},
                            {"test.main.rpcport", "5"}, {" test .x", "6"}, {".y", "7"}}));
    std::vector<std::string> seen;
    for (const ConfigSectionEntry& entry : sections) seen.push_back(entry.name + "@" + entry.file + ":" + std::to_string(entry.line));
    EXPECT_EQ(seen, (std::vector<std::string>{"test@f.conf:2", "main.a@f.conf:3", "test@f.conf:4", "test.main@f.conf:6",
                                              " test @f.conf:8", "@f.conf:10"}));
}

// Follows keys into the store, where the first dot ends the section name, unlike in the sightings.
// For test.main.rpcport that leaves main.rpcport as the option, which is unknown; a split at the
// last dot would have found the registered rpcport.
TEST(ReadConfigStream, StoresValuesBySectionAndName)
{
    ConfigArgs args;
    LogCapture log;
    std::string error;
    // Unknown names must be tolerated here, or the main.rpcport line under [test] would end the
    // read before the last two sections.
    ASSERT_TRUE(args.ReadText("rpcport=1\n"
                              "rpcport=2\n"
                              "nolisten=1\n"
                              "main.nolisten=0\n"
                              "debug=\n"
                              "reindex=0\n"
                              "[test]\n"
                              "rpcport=3\n"
                              "main.rpcport=4\n"
                              "[ test ]\n"
                              "listen=5\n"
                              "[]\n"
                              "uacomment=x=y\n",
                              error, /*ignore_invalid_keys=*/true))
        << error;
    // Sections come out in string order, so " test " with its leading blank stands before main.
    // The uacomment line under "[]" lands in the unnamed section, together with the lines above
    // the first header. The no prefix is removed and the value turned round: nolisten=1 stores
    // false and main.nolisten=0 stores true.
    EXPECT_EQ(args.Values(), (std::vector<std::string>{
                                 R"(|debug="")",
                                 R"(|listen=false)",
                                 R"(|reindex="0")",
                                 R"(|rpcport="1")",
                                 R"(|rpcport="2")",
                                 R"(|uacomment="x=y")",
                                 R"( test |listen="5")",
                                 R"(main|listen=true)",
                                 R"(test|rpcport="3")",
                             }));
    EXPECT_EQ(log.Count("reindex=1 is set in the configuration file, which will significantly slow down startup."), 1U);
    EXPECT_EQ(log.Count("Parsed potentially confusing double-negative -listen=0"), 1U);
    // Under [test], "main.rpcport" is the option name: not registered.
    EXPECT_EQ(log.Count("Ignoring unknown configuration value test.main.rpcport"), 1U);
}

// Keys are checked and stored one after another, so a refused key leaves the values before it in
// place and drops those after it: with rpcport=1, foo=2 and listen=1 just the rpcport remains.
TEST(ReadConfigStream, RefusedKeysEndTheReadKeepingEarlierValues)
{
    struct Case {
        std::string text;
        std::string error;
        std::vector<std::string> stored;
    };
    // conf is refused in its plain, negated and sectioned forms alike. Names are matched with
    // regard to case, and the message repeats the full key with its section and no prefix, as in
    // test.nofoo.
    const std::vector<Case> cases{
        {"rpcport=1\nconf=x", "conf cannot be set in the configuration file; use includeconf= if you want to include additional config files", {R"(|rpcport="1")"}},
        {"noconf=1", "conf cannot be set in the configuration file; use includeconf= if you want to include additional config files", {}},
        {"main.conf=x", "conf cannot be set in the configuration file; use includeconf= if you want to include additional config files", {}},
        {"rpcport=1\nfoo=2\nlisten=1", "Invalid configuration value foo", {R"(|rpcport="1")"}},
        {"RPCPORT=1", "Invalid configuration value RPCPORT", {}},
        {"[test]\nnofoo=1", "Invalid configuration value test.nofoo", {}},
        // A mistyped secret is named, never shown.
        {"rpcpasswd=hunter2", "Invalid configuration value rpcpasswd", {}},
        {"noserver=1", "Negating of -server is meaningless and therefore forbidden", {}},
    };
    for (const Case& c : cases) {
        ConfigArgs args;
        std::string error;
        EXPECT_FALSE(args.ReadText(c.text, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        EXPECT_EQ(args.Values(), c.stored) << c.text;
    }
}

// An unknown name costs no more than its own line: rpcport=2 stands between two of them and is
// still stored. The section is part of the warning, so the same name under two headers can be told
// apart.
TEST(ReadConfigStream, UnknownNamesIgnoredWithAWarningAndReadingGoesOn)
{
    ConfigArgs args;
    LogCapture log;
    std::string error;
    ASSERT_TRUE(args.ReadText("[test]\nfoo=1\nrpcport=2\nRPCPORT=3", error, /*ignore_invalid_keys=*/true));
    EXPECT_EQ(log.Count("Ignoring unknown configuration value test.foo"), 1U);
    EXPECT_EQ(log.Count("Ignoring unknown configuration value test.RPCPORT"), 1U);
    EXPECT_EQ(args.Values(), std::vector<std::string>{R"(test|rpcport="2")"});
}

// A syntax error differs from a refused key: values are stored after the whole text has parsed, so
// the two good rpcport lines are lost with the broken one. Sightings are collected during the
// parse, hence both headers remain.
TEST(ReadConfigStream, ParseErrorKeepsEarlierSightingsAndStoresNothing)
{
    ConfigArgs args;
    std::string error;
    EXPECT_FALSE(args.ReadText("[main]\nrpcport=1\n[test]\nrpcport=2\nbroken\n", error));
    EXPECT_EQ(error, "parse error on line 5: broken");
    EXPECT_TRUE(args.Values().empty());
    EXPECT_EQ(args.Sightings(), (std::vector<std::string>{"main@file.conf:1", "test@file.conf:3"}));
}

TEST(ReadConfigText, ReplacesEarlierValuesAndRefusesUnknownNames)
{
    ConfigArgs args;
    ASSERT_TRUE(args.ReadConfigText("[x]\nrpcport=1"));
    // The second text starts from nothing: the value under [x] and the sighting of that header are
    // both gone, not merged with the new ones.
    ASSERT_TRUE(args.ReadConfigText("rpcport=2"));
    EXPECT_EQ(args.Values(), std::vector<std::string>{R"(|rpcport="2")"});
    EXPECT_TRUE(args.Sightings().empty());
    EXPECT_FALSE(args.ReadConfigText("unknown=1"));
}

/**
 * A data directory for the configuration-file reader, with main selected. It is also the
 * default one ($HOME/.zeltar), for the tests where a datadir= line must count.
 */
class ReadConfigFilesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The chain choice is process-wide and a test may leave another one selected, so each test
        // starts by putting main back.
        SelectBaseChainParams(ChainType::MAIN);
        // HOME is copied into a string before it is replaced, because the pointer from getenv may
        // no longer be valid after setenv.
        if (const char* home{std::getenv("HOME")}) m_old_home = home;
        ::setenv("HOME", fs::PathToUtf8String(m_home.path()).c_str(), 1);
        fs::create_directory(m_dir);
    }
    // An unset HOME is kept apart from an empty one, so it is removed again instead of being set
    // to "". Without this step later tests would see a home inside the temporary directory.
    void TearDown() override
    {
        if (m_old_home) {
            ::setenv("HOME", m_old_home->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }

    // A failed ASSERT leaves this helper but not the test that called it, so the failure is
    // recorded while the test runs on.
    void Write(const std::string& name, const std::string& text) { ASSERT_TRUE(WriteRaw(m_dir / name, text)); }
    std::string DatadirOption() const { return "-datadir=" + fs::PathToUtf8String(m_dir); }
    std::string PathText(const std::string& name) const { return fs::PathToUtf8String(m_dir / name); }
    // Collects what the read prints to stderr, where warnings about ignored includes go. The
    // capture ends before the result is returned, so a failing assertion in the test cannot leave
    // it open, and m_stderr holds the output of the latest read.
    bool Read(ConfigArgs& args, std::string& error)
    {
        testing::internal::CaptureStderr();
        const bool ok{args.ReadConfigFiles(error, /*ignore_invalid_keys=*/false)};
        m_stderr = testing::internal::GetCapturedStderr();
        return ok;
    }

    TempDir m_home;
    // Must stay below m_home: members are initialised in the order of declaration, and this one
    // reads the path of the temporary directory.
    const fs::path m_dir{m_home.path() / ".zeltar"};
    std::optional<std::string> m_old_home;
    std::string m_stderr;
};

TEST_F(ReadConfigFilesTest, NoFileIsNoErrorAndPathIsInBaseDataDir)
{
    // With main selected a network subdirectory might go unnoticed; another chain makes the
    // comparison of the path below meaningful.
    SelectBaseChainParams(ChainType::TESTNET4);
    ConfigArgs args;
    ASSERT_TRUE(args.Parse({DatadirOption()}));
    std::string error;
    ASSERT_TRUE(Read(args, error)) << error;
    EXPECT_EQ(args.GetConfigFilePath(), m_dir / "zeltar.conf");
    EXPECT_TRUE(args.Values().empty());

    // A relative -conf names a file in the base data directory, not the network subdirectory.
    ConfigArgs other;
    ASSERT_TRUE(other.Parse({DatadirOption(), "-conf=sub/my.conf"}));
    fs::create_directory(m_dir / "sub");
    Write("sub/my.conf", "rpcport=9");
    ASSERT_TRUE(Read(other, error)) << error;
    EXPECT_EQ(other.GetConfigFilePath(), m_dir / "sub" / "my.conf");
    EXPECT_EQ(other.Values(), std::vector<std::string>{R"(|rpcport="9")"});
}

// A missing file is an error if -conf names it, whereas a missing zeltar.conf is accepted by the
// test above. A directory in the place of zeltar.conf is an error too, and does not count as no
// file.
TEST_F(ReadConfigFilesTest, FileErrors)
{
    std::string error;
    ConfigArgs missing;
    ASSERT_TRUE(missing.Parse({DatadirOption(), "-conf=other.conf"}));
    EXPECT_FALSE(Read(missing, error));
    EXPECT_EQ(error, "specified config file \"" + PathText("other.conf") + "\" could not be opened.");

    fs::create_directory(m_dir / "zeltar.conf");
    ConfigArgs directory;
    ASSERT_TRUE(directory.Parse({DatadirOption()}));
    EXPECT_FALSE(Read(directory, error));
    EXPECT_EQ(error, "Config file \"" + PathText("zeltar.conf") + "\" is a directory.");

    // -noconf reads nothing, but the data-directory check still runs.
    ConfigArgs noconf;
    ASSERT_TRUE(noconf.Parse({"-datadir=" + PathText("gone"), "-noconf"}));
    EXPECT_FALSE(Read(noconf, error));
    EXPECT_EQ(error, "specified data directory \"" + PathText("gone") + "\" does not exist.");
    EXPECT_EQ(noconf.GetConfigFilePath(), fs::path{});
}

// Callers other than the node's start-up read the files without checking -datadir first.
TEST_F(ReadConfigFilesTest, MissingDataDirectoryIsAnErrorForEveryCaller)
{
    std::string error;
    ConfigArgs args;
    ASSERT_TRUE(args.Parse({"-datadir=" + PathText("gone")}));
    EXPECT_FALSE(Read(args, error));
    EXPECT_EQ(error, "specified data directory \"" + PathText("gone") + "\" does not exist.");

    // A file found by an absolute -conf may move the data directory to a missing one before its
    // relative includes are looked for.
    Write("abs.conf", "datadir=" + PathText("gone") + "\nincludeconf=a.conf\n");
    // This file lies in the default data directory, so the test would notice if the include were
    // quietly taken from there after the datadir= line had moved the directory.
    Write("a.conf", "rpcport=1\n");
    ConfigArgs absolute;
    // No -datadir is given, since the file's datadir= line has to count. The absolute path also
    // means that the data directory is not needed to find the main file.
    ASSERT_TRUE(absolute.Parse({"-conf=" + PathText("abs.conf")}));
    EXPECT_FALSE(Read(absolute, error));
    EXPECT_EQ(error, "specified data directory \"" + PathText("gone") + "\" does not exist.");
}

// Finding zeltar.conf settles the data directory first, so the relative a.conf is still read from
// there, as the log shows. The datadir= line takes effect after that, and then the missing
// directory is reported.
TEST_F(ReadConfigFilesTest, DatadirLineNamingMissingDirectoryFailsAfterAllFilesWereRead)
{
    Write("zeltar.conf", "datadir=/no/such/dir\nincludeconf=a.conf\n");
    Write("a.conf", "rpcport=1\n");
    ConfigArgs args;
    LogCapture log;
    std::string error;
    EXPECT_FALSE(Read(args, error));
    EXPECT_EQ(error, "specified data directory \"/no/such/dir\" does not exist.");
    EXPECT_EQ(log.Count("Included configuration file a.conf"), 1U);
}

// The chain's section is selected only after the read: a datadir= there must be judged by the read
// itself, or the first use of the data directory finds none.
TEST_F(ReadConfigFilesTest, MissingDataDirectoryOfTheChainsSectionIsTheSameError)
{
    Write("included.conf", "[regtest]\ndatadir=" + PathText("gone") + "\n");
    // The section's datadir= arrives in three ways: under a header, as a dotted name and through
    // an included file. The include uses an absolute path, so it can be opened without the data
    // directory.
    for (const std::string& text : {"[regtest]\ndatadir=" + PathText("gone") + "\n", "regtest.datadir=" + PathText("gone") + "\n",
                                    "regtest=1\nincludeconf=" + PathText("included.conf") + "\n"}) {
        Write("abs.conf", text);
        ConfigArgs args;
        ASSERT_TRUE(args.Parse({"-regtest", "-conf=" + PathText("abs.conf")}));
        std::string error;
        EXPECT_FALSE(Read(args, error)) << text;
        EXPECT_EQ(error, "specified data directory \"" + PathText("gone") + "\" does not exist.") << text;
    }
    // Another chain's section names nothing for this one.
    Write("abs.conf", "[testnet4]\ndatadir=" + PathText("gone") + "\n");
    ConfigArgs other;
    ASSERT_TRUE(other.Parse({"-regtest", "-conf=" + PathText("abs.conf")}));
    std::string error;
    EXPECT_TRUE(Read(other, error)) << error;
}

// A program that offers no -includeconf (the client) still reads the included files, as the node does.
TEST_F(ReadConfigFilesTest, IncludesAreReadWithoutTheOptionRegistered)
{
    Write("zeltar.conf", "includeconf=a.conf\n[regtest]\nincludeconf=b.conf\n");
    Write("a.conf", "rpcport=1\n");
    Write("b.conf", "[regtest]\nrpcport=2\n");
    // A plain ArgsManager is used because ConfigArgs would register -includeconf.
    ArgsManager args;
    for (const char* name : {"-conf", "-datadir", "-regtest"}) args.AddArg(name, "", ANY_VALUE, CAT_OPTIONS);
    args.AddArg("-rpcport", "", ANY_VALUE | PER_NETWORK, CAT_OPTIONS);
    const std::string datadir{DatadirOption()};
    std::vector<const char*> argv{"prog", datadir.c_str(), "-regtest"};
    std::string error;
    ASSERT_TRUE(args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
    testing::internal::CaptureStderr();
    // includeconf is an unregistered name here, so the read is told to put up with unknown names;
    // the includes must take effect all the same.
    const bool read{args.ReadConfigFiles(error, /*ignore_invalid_keys=*/true)};
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(read) << error;
    // Each selection picks out one included file: regtest finds the 2 from b.conf and main the 1
    // from a.conf, which proves that both were read.
    args.SelectNetworkSection("regtest");
    EXPECT_EQ(args.GetOptionStringOr("-rpcport", ""), "2");
    args.SelectNetworkSection("main");
    EXPECT_EQ(args.GetOptionStringOr("-rpcport", ""), "1");
}

// The regtest=1 line in the main file chooses the chain, so the include of [regtest] is read
// before the one above the header. That is why the 2 from b.conf is stored ahead of the 1 from
// a.conf. In the sightings the main file appears with its full path, an included one as it was
// written.
TEST_F(ReadConfigFilesTest, ChainSectionIncludesComeFirstAndTwoReadsAgree)
{
    Write("zeltar.conf", "regtest=1\nincludeconf=a.conf\n[regtest]\nincludeconf=b.conf\n");
    Write("a.conf", "[regtest]\nrpcport=1\n");
    Write("b.conf", "[regtest]\nrpcport=2\n");
    ConfigArgs args;
    ASSERT_TRUE(args.Parse({DatadirOption()}));
    LogCapture log;
    std::string error;
    ASSERT_TRUE(Read(args, error)) << error;
    EXPECT_EQ(log.Count("Included configuration file a.conf"), 1U);
    EXPECT_EQ(log.Count("Included configuration file b.conf"), 1U);
    const std::vector<std::string> values{args.Values()};
    EXPECT_EQ(values, (std::vector<std::string>{R"(|includeconf="a.conf")", R"(|regtest="1")", R"(regtest|includeconf="b.conf")",
                                                R"(regtest|rpcport="2")", R"(regtest|rpcport="1")"}));
    const std::vector<std::string> sightings{args.Sightings()};
    EXPECT_EQ(sightings, (std::vector<std::string>{"regtest@" + PathText("zeltar.conf") + ":3", "regtest@b.conf:1", "regtest@a.conf:1"}));
    EXPECT_TRUE(m_stderr.empty());

    // A second read has to start from an empty store; if it added to the first, each value and
    // sighting would appear twice.
    ASSERT_TRUE(Read(args, error)) << error;
    EXPECT_EQ(args.Values(), values);
    EXPECT_EQ(args.Sightings(), sightings);
}

TEST_F(ReadConfigFilesTest, IncludeListAndItsNegations)
{
    // The two files give different ports, so the list of rpcport values tells which of them were
    // read, and in what order.
    Write("a.conf", "rpcport=1\n");
    Write("b.conf", "rpcport=2\n");
    fs::create_directory(m_dir / "dir.conf");
    struct Case {
        std::string main_file;
        std::vector<std::string> cli;
        std::string error; //!< empty when the read succeeds
        std::vector<std::string> rpcports;
    };
    // A negation clears the includes named before it but not those after it: a.conf followed by
    // noincludeconf=1 reads nothing, while noincludeconf=1 followed by b.conf reads b.conf. On the
    // command line it drops the whole list of the file.
    const std::vector<Case> cases{
        {"includeconf=a.conf\nnoincludeconf=1\n", {}, "", {}},
        {"noincludeconf=1\nincludeconf=b.conf\n", {}, "", {"2"}},
        // The same file twice gives its values twice.
        {"includeconf=a.conf\nincludeconf=a.conf\n", {}, "", {"1", "1"}},
        {"includeconf=a.conf\n", {"-noincludeconf"}, "", {}},
        {"includeconf=missing.conf\n", {}, "Failed to include configuration file missing.conf", {}},
        {"includeconf=dir.conf\n", {}, "Included config file \"" + PathText("dir.conf") + "\" is a directory.", {}},
        {"includeconf=" + PathText("b.conf") + "\n", {}, "", {"2"}},
        // A double negative stores true, which names no file: an error, not an exception.
        {"noincludeconf=0\n", {}, "-includeconf must name a file, not true", {}},
        {"includeconf=a.conf\nnoincludeconf=no\n", {}, "-includeconf must name a file, not true", {}},
    };
    for (const Case& c : cases) {
        Write("zeltar.conf", c.main_file);
        ConfigArgs args;
        std::vector<std::string> cli{DatadirOption()};
        cli.insert(cli.end(), c.cli.begin(), c.cli.end());
        ASSERT_TRUE(args.Parse(cli));
        std::string error;
        const bool ok{Read(args, error)};
        EXPECT_EQ(ok, c.error.empty()) << c.main_file;
        // This also covers success: the expected text is then empty, so a read that works must not
        // leave a message behind.
        EXPECT_EQ(error, c.error) << c.main_file;
        if (ok) {
            EXPECT_EQ(args.GetOptionList("-rpcport"), c.rpcports) << c.main_file;
        }
        EXPECT_TRUE(m_stderr.empty()) << c.main_file;
    }
}

// The failed parse keeps the include in args, and the read reports it with the same message, so
// one expected text serves both calls. The value is shown as JSON: "x" for text, "" for a bare
// option and true for the double negative.
TEST_F(ReadConfigFilesTest, CommandLineIncludesLeftByAFailedParseAreRefused)
{
    // A caller may go on after the parse failed; the includes it kept are refused, not asserted on.
    Write("zeltar.conf", "rpcport=1\n");
    struct Case {
        std::string option;
        std::string error;
    };
    const std::vector<Case> cases{
        {"-includeconf=x", "-includeconf cannot be used from commandline; -includeconf=\"x\""},
        {"-includeconf", "-includeconf cannot be used from commandline; -includeconf=\"\""},
        {"-noincludeconf=0", "-includeconf cannot be used from commandline; -includeconf=true"},
    };
    for (const Case& c : cases) {
        ConfigArgs args;
        const std::string datadir{DatadirOption()};
        const char* argv[]{"prog", datadir.c_str(), c.option.c_str()};
        std::string parse_error;
        ASSERT_FALSE(args.ParseCommandLine(3, argv, parse_error)) << c.option;
        EXPECT_EQ(parse_error, c.error) << c.option;
        std::string error;
        EXPECT_FALSE(Read(args, error)) << c.option;
        EXPECT_EQ(error, c.error) << c.option;
    }
    // A final negation is still no include and no error.
    ConfigArgs args;
    ASSERT_TRUE(args.Parse({DatadirOption(), "-noincludeconf"}));
    std::string error;
    EXPECT_TRUE(Read(args, error)) << error;
    EXPECT_EQ(args.GetOptionList("-rpcport"), std::vector<std::string>{"1"});
}

TEST_F(ReadConfigFilesTest, NestedIncludesAreReportedNotRead)
{
    Write("zeltar.conf", "includeconf=a.conf\n[test]\nincludeconf=t.conf\n");
    Write("a.conf", "includeconf=c.conf\ntestnet=1\n");
    Write("c.conf", "rpcport=3\n");
    Write("t.conf", "rpcport=4\n");
    ConfigArgs args;
    ASSERT_TRUE(args.Parse({DatadirOption()}));
    std::string error;
    ASSERT_TRUE(Read(args, error)) << error;
    // c.conf and t.conf set rpcport outside any section, so this plain lookup would find a value
    // if either had been read.
    EXPECT_TRUE(args.GetOptionList("-rpcport").empty());
    // a.conf chose testnet after the includes were collected: the [test] include is not read either.
    EXPECT_EQ(m_stderr, "warning: -includeconf cannot be used from included files; ignoring -includeconf=c.conf\n"
                        "warning: -includeconf cannot be used from included files; ignoring -includeconf=t.conf\n");
}

TEST_F(ReadConfigFilesTest, IncludesStayInTheDataDirectoryFoundFirst)
{
    fs::create_directory(m_dir / "other");
    Write("zeltar.conf", "datadir=" + PathText("other") + "\nincludeconf=a.conf\n");
    Write("a.conf", "rpcport=1\n");
    Write("other/a.conf", "rpcport=2\n");
    ConfigArgs args;
    // Asking for the directory before the read puts m_dir in the cache. The datadir= line then
    // points to a second a.conf with another port, and getting 1 instead of 2 shows that the
    // include still came from the first directory.
    ASSERT_EQ(args.GetBaseDataDir(), m_dir);
    std::string error;
    ASSERT_TRUE(Read(args, error)) << error;
    EXPECT_EQ(args.GetOptionList("-rpcport"), std::vector<std::string>{"1"});
    // The cache is emptied afterwards, so the datadir= line now counts.
    EXPECT_EQ(args.GetBaseDataDir(), m_dir / "other");
}

// Line numbers start again in each file: the broken line is the third of a.conf, while a count
// carried over from the two lines of zeltar.conf would give 5.
TEST_F(ReadConfigFilesTest, ParseErrorInIncludedFileCountsItsOwnLines)
{
    Write("zeltar.conf", "rpcport=1\nincludeconf=a.conf\n");
    Write("a.conf", "rpcport=2\n\nbroken\n");
    ConfigArgs args;
    ASSERT_TRUE(args.Parse({DatadirOption()}));
    std::string error;
    EXPECT_FALSE(Read(args, error));
    EXPECT_EQ(error, "parse error on line 3: broken");
}

} // namespace
