/*
 * Runs common::InitConfig against real directories and files under a temporary HOME and compares
 * the returned error, by status, message and details, with exact texts. An empty result means the
 * start may go on. The fixture builds a new ArgsManager for each simulated start, so cases differ
 * by their command line and by what lies on disk. Cases share paths, so loops that vary the data
 * directory wipe it before arranging the next case. The settings tests also read back what is left
 * on disk, because a failed start must not cost the user a file.
 */
#include <common/init.h>

#include <common/args.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using common::ConfigErrorStatus;

// Kept apart from IgnoredConfText because the error ends with this hint while the logged warning
// must not contain it.
const std::string IGNORED_CONF_HINT{"\n- Set allowignoredconf=1 option to treat this condition as a warning, not an error."};

// The source argument is the phrase saying what selected the other file: a quoted command line
// argument or a quoted data directory. The datadir is named twice, in the complaint and in the
// first remedy.
std::string IgnoredConfText(const std::string& datadir, const std::string& config, const std::string& source)
{
    return "Data directory \"" + datadir + "\" contains a \"zeltar.conf\" file which is ignored, because a different configuration file \"" + config +
           "\" from " + source + " is being used instead. Possible ways to address this would be to:\n"
           "- Delete or rename the \"zeltar.conf\" file in data directory \"" + datadir + "\".\n"
           "- Change datadir= or conf= options to specify one configuration file, not two, and use includeconf= to include any other configuration files.";
}

/** $HOME points at a fresh directory, so the default data directory is HOME/.zeltar. */
class InitConfigTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The optional keeps an unset HOME apart from an empty one, so TearDown can restore either
        // state exactly.
        if (const char* home{std::getenv("HOME")}) m_old_home = home;
        ::setenv("HOME", fs::PathToUtf8String(m_home.path()).c_str(), 1);
    }
    void TearDown() override
    {
        if (m_old_home) {
            ::setenv("HOME", m_old_home->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    /** A fresh registry with the start-up options, given the command line. */
    ArgsManager& Args(const std::vector<std::string>& words = {})
    {
        // The previous registry is destroyed here, so a reference returned by an earlier call must
        // not be used after the next one.
        m_args = std::make_unique<ArgsManager>();
        // Options are registered before parsing, and a test that passes a new option on its
        // command line has to add the name here too.
        for (const char* name : {"-datadir", "-conf", "-settings", "-includeconf", "-allowignoredconf", "-chain",
                                 "-regtest", "-signet", "-testnet", "-testnet4", "-rpcport"}) {
            m_args->AddArg(name, "", ANY_VALUE, CAT_OPTIONS);
        }
        // The first element stands in for the program name, as in main(). The other pointers
        // borrow from words, which outlives the parse call.
        std::vector<const char*> argv{"prog"};
        for (const std::string& word : words) argv.push_back(word.c_str());
        std::string error;
        // ASSERT_TRUE would not compile here, since it returns without a value and this method
        // returns a reference. A failed parse is therefore recorded and the test goes on.
        EXPECT_TRUE(m_args->ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
        return *m_args;
    }
    std::string Text(const fs::path& path) const { return fs::PathToUtf8String(path); }
    void Write(const fs::path& path, const std::string& text)
    {
        // Parent directories are made first, so a test can write into a data directory that was
        // just removed. A failed ASSERT below leaves this helper but not the calling test.
        fs::create_directories(path.parent_path());
        ASSERT_TRUE(WriteRaw(path, text));
    }

    // Declared before m_default, whose initializer reads m_home.path(); members are initialized in
    // declaration order.
    TempDir m_home;
    const fs::path m_default{m_home.path() / ".zeltar"};
    std::unique_ptr<ArgsManager> m_args;
    std::optional<std::string> m_old_home;
};

TEST_F(InitConfigTest, ConfigurationErrors)
{
    const fs::path other{m_home.path() / "other"};
    // One failing start: arrange prepares the disk, cli is the command line without the program
    // name, and message is the complete expected text.
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::vector<std::string> cli;
        std::string message;
    };
    // The lambdas hold references to the fixture and to other, and run later in the loop, not
    // while the table is built. In the cases that are not UTF-8, the input holds one raw byte ff
    // while the message shows it as four visible characters. A backslash in the name is escaped as
    // well: the byte ff, a backslash and b come out as \xff\x5cb, so the two cannot be confused.
    const std::vector<Case> cases{
        {"missing datadir", [] {}, {"-datadir=no/such/dir/"}, "Specified data directory \"no/such/dir/\" does not exist."},
        {"bad line", [&] { Write(m_default / "zeltar.conf", "rpcport=1\nbad\n"); }, {},
         "Error reading configuration file: parse error on line 2: bad"},
        {"nested include negation", [&] { Write(m_default / "zeltar.conf", "noincludeconf=0\n"); }, {},
         "Error reading configuration file: -includeconf must name a file, not true"},
        {"unknown chain", [&] { fs::create_directories(m_default); }, {"-chain=foo"}, "Unknown chain foo."},
        {"two chains", [&] { fs::create_directories(m_default); }, {"-regtest", "-testnet"},
         "Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most one."},
        {"-conf elsewhere",
         [&] {
             // Both files have to exist. The relative -conf name is looked up in the default data
             // directory, and the zeltar.conf beside it is the file that would be silently
             // ignored.
             Write(m_default / "zeltar.conf", "");
             Write(m_default / "other.conf", "");
         },
         {"-conf=other.conf"},
         IgnoredConfText(Text(m_default), Text(m_default / "other.conf"), "command line argument \"-conf=other.conf\"") + IGNORED_CONF_HINT},
        {"datadir line",
         [&] {
             // The first file moves the data directory to other, which has a zeltar.conf of its
             // own. The file already read stays in use, so the one in other is reported as
             // ignored.
             Write(m_default / "zeltar.conf", "datadir=" + Text(other) + "\n");
             Write(other / "zeltar.conf", "");
         },
         {},
         IgnoredConfText(Text(other), Text(m_default / "zeltar.conf"), "data directory \"" + Text(m_default) + "\"") + IGNORED_CONF_HINT},
        // A name no file-system call can take is refused naming the option, wherever it is given.
        {"-datadir not UTF-8", [] {}, {"-datadir=/tmp/a\xff\\b"}, "-datadir names a path that is not UTF-8: \"/tmp/a\\xff\\x5cb\""},
        {"-conf not UTF-8", [&] { fs::create_directories(m_default); }, {"-conf=a\xffz"}, "-conf names a path that is not UTF-8: \"a\\xffz\""},
        {"-settings not UTF-8", [&] { fs::create_directories(m_default); }, {"-settings=a\xffz"}, "-settings names a path that is not UTF-8: \"a\\xffz\""},
        {"datadir line not UTF-8", [&] { Write(m_default / "zeltar.conf", "datadir=/tmp/a\xffz\n"); }, {},
         "Error reading configuration file: -datadir names a path that is not UTF-8: \"/tmp/a\\xffz\""},
        {"settings line not UTF-8", [&] { Write(m_default / "zeltar.conf", "settings=a\xffz\n"); }, {},
         "Error reading configuration file: -settings names a path that is not UTF-8: \"a\\xffz\""},
        {"includeconf line not UTF-8", [&] { Write(m_default / "zeltar.conf", "includeconf=a\xffz.conf\n"); }, {},
         "Error reading configuration file: -includeconf names a path that is not UTF-8: \"a\\xffz.conf\""},
        // Wherever the file names a missing folder: never a data directory of none.
        {"datadir in the chain's section", [&] { Write(m_default / "zeltar.conf", "[regtest]\ndatadir=" + Text(other) + "\n"); }, {"-regtest"},
         "Error reading configuration file: specified data directory \"" + Text(other) + "\" does not exist."},
        {"datadir as a dotted name", [&] { Write(m_default / "zeltar.conf", "regtest.datadir=" + Text(other) + "\n"); }, {"-regtest"},
         "Error reading configuration file: specified data directory \"" + Text(other) + "\" does not exist."},
    };
    for (const Case& c : cases) {
        // Both directories go, because leftovers would change later cases: the last two expect
        // other to be missing, and an earlier case creates it.
        fs::remove_all(m_default);
        fs::remove_all(other);
        c.arrange();
        const std::optional<common::ConfigError> error{common::InitConfig(Args(c.cli))};
        // A fatal check, as the lines below dereference the optional.
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->status, ConfigErrorStatus::FAILED) << c.name;
        EXPECT_EQ(error->message.original, c.message) << c.name;
        EXPECT_EQ(error->message.translated, c.message) << c.name;
        // Configuration errors put the whole text in the message; details are filled in the
        // settings file failures tested further down.
        EXPECT_TRUE(error->details.empty()) << c.name;
    }
}

// With -regtest selected, a datadir line counts at the top level, in the [regtest] section, as a
// dotted regtest name or through an included file. The same line under [testnet4] does not count,
// as that chain is not selected.
TEST_F(InitConfigTest, ConfigNamesDataDirReadsAsTheNodeDoes)
{
    const fs::path configured{m_home.path() / "configured"};
    fs::create_directories(configured);
    const fs::path conf{m_home.path() / "abs.conf"};
    // The datadir sits in a section of the included file, so the fourth case needs both the
    // include and the section to be followed.
    Write(m_home.path() / "included.conf", "[regtest]\ndatadir=" + Text(configured) + "\n");
    struct Case {
        std::string text;
        bool named;
    };
    for (const Case& c : std::vector<Case>{{"datadir=" + Text(configured) + "\n", true},
                                           {"[regtest]\ndatadir=" + Text(configured) + "\n", true},
                                           {"regtest.datadir=" + Text(configured) + "\n", true},
                                           {"includeconf=" + Text(m_home.path() / "included.conf") + "\n", true},
                                           {"[testnet4]\ndatadir=" + Text(configured) + "\n", false},
                                           {"rpcport=1\n", false}}) {
        Write(conf, c.text);
        ArgsManager& args{Args({"-regtest", "-conf=" + Text(conf)})};
        // Captures cannot be nested and each needs its matching GetCapturedStderr. The check
        // between them is an EXPECT, so a failure still reaches the call that ends the capture.
        testing::internal::CaptureStderr();
        EXPECT_EQ(common::ConfigNamesDataDir(args), c.named) << c.text;
        testing::internal::GetCapturedStderr();
        // A file that names none is set aside until the directory is chosen.
        EXPECT_EQ(args.GetDataDirOptionOfSelectedChain(), c.named ? Text(configured) : "") << c.text;
    }
}

TEST_F(InitConfigTest, NothingIsCreatedAfterAConfigurationError)
{
    // Writing the bad file also creates the data directory, so the listing below has something to
    // read and starts with exactly one entry.
    Write(m_default / "zeltar.conf", "bad\n");
    ASSERT_TRUE(common::InitConfig(Args()));
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator{m_default}) entries.push_back(entry.path());
    // Comparing the whole listing catches whatever a failed start might add, be it a wallets
    // folder, a chain folder or a settings file.
    EXPECT_EQ(entries, std::vector<fs::path>{m_default / "zeltar.conf"});
}

TEST_F(InitConfigTest, SuccessCreatesDataDirectoriesWithWallets)
{
    ArgsManager& args{Args({"-testnet4"})};
    // ASSERT_FALSE on the optional means that no error came back.
    ASSERT_FALSE(common::InitConfig(args));
    EXPECT_TRUE(fs::is_directory(m_default / "wallets"));
    EXPECT_TRUE(fs::is_directory(m_default / "testnet4" / "wallets"));
    EXPECT_TRUE(fs::is_regular_file(m_default / "testnet4" / "settings.json"));
    // The path is resolved even though the test wrote no configuration file there.
    EXPECT_EQ(args.GetConfigFilePath(), m_default / "zeltar.conf");

    // Existing directories are left as they are, "wallets" or not.
    const fs::path given{m_home.path() / "given"};
    // Both the base directory and its chain directory exist beforehand, so neither counts as newly
    // created and neither may gain a wallets folder.
    fs::create_directories(given / "regtest");
    // This Args call replaces the registry that args refers to, so args is not used from here on.
    ASSERT_FALSE(common::InitConfig(Args({"-datadir=" + Text(given), "-regtest"})));
    EXPECT_FALSE(fs::exists(given / "wallets"));
    EXPECT_FALSE(fs::exists(given / "regtest" / "wallets"));
}

TEST_F(InitConfigTest, IgnoredConfigurationFileWarningsAndEquivalentPaths)
{
    Write(m_default / "zeltar.conf", "");
    Write(m_default / "other.conf", "");
    // The link has another name and another folder but leads to the same file, so the second block
    // can tell a comparison of files from a comparison of path texts.
    fs::create_symlink(m_default / "zeltar.conf", m_home.path() / "link.conf");

    {
        LogCapture log;
        // The same arrangement fails in ConfigurationErrors; allowignoredconf=1 turns it into a
        // logged warning and the start goes on.
        EXPECT_FALSE(common::InitConfig(Args({"-conf=other.conf", "-allowignoredconf=1"})));
        // The warning's line feeds are escaped in the log (one call, one line).
        EXPECT_EQ(log.Count(EscapeLogText(IgnoredConfText(Text(m_default), Text(m_default / "other.conf"), "command line argument \"-conf=other.conf\""))), 1U);
        EXPECT_EQ(log.Count("allowignoredconf=1 option"), 0U);
    }

    {
        LogCapture log;
        EXPECT_FALSE(common::InitConfig(Args({"-conf=" + Text(m_home.path() / "link.conf")})));
        // The file in use is the data directory's own, reached through the link, so nothing is
        // ignored and no log line may mention it.
        EXPECT_EQ(log.Count("zeltar.conf"), 0U);
    }

    {
        LogCapture log;
        EXPECT_FALSE(common::InitConfig(Args({"-noconf"})));
        // With -noconf no other file takes its place, so the log has a shorter text of its own
        // instead of the one from IgnoredConfText.
        EXPECT_EQ(log.Count("Data directory \"" + Text(m_default) + "\" contains a \"zeltar.conf\" file which is explicitly ignored using -noconf."), 1U);
    }
}

TEST_F(InitConfigTest, UnreadableSettingsFile)
{
    const fs::path settings{m_default / "settings.json"};
    const std::string read_error{"Found non-object value [] in settings file " + Text(settings)};
    // A null abort_fn means nobody can be asked, and an empty status means InitConfig must
    // succeed.
    struct Case {
        std::string name;
        common::SettingsAbortFn abort_fn;
        std::optional<ConfigErrorStatus> status;
    };
    // Declared outside the loop because the callbacks stored in the table keep a reference to it;
    // the loop clears it for each case.
    std::vector<std::vector<std::string>> asked;
    // Makes a callback that records the details it is shown and gives a fixed answer. The abort
    // flag is captured by value, since the parameter is gone once the outer lambda returns.
    const auto answer{[&](bool abort) {
        return [&asked, abort](const bilingual_str& message, const std::vector<std::string>& details) {
            EXPECT_EQ(message.original, "Settings file could not be read");
            asked.push_back(details);
            return abort;
        };
    }};
    const std::vector<Case> cases{
        {"no abort function", nullptr, ConfigErrorStatus::FAILED},
        {"abort", answer(true), ConfigErrorStatus::ABORTED},
        {"carry on", answer(false), std::nullopt},
    };
    for (const Case& c : cases) {
        fs::remove_all(m_default);
        // An empty array is valid JSON but not an object, so this takes the path for a wrong
        // top-level value and not the one for a syntax error.
        Write(settings, "[]");
        asked.clear();
        LogCapture log;
        const std::optional<common::ConfigError> error{common::InitConfig(Args(), c.abort_fn)};
        // Fatal on a mismatch, so that *c.status below holds a value whenever error does.
        ASSERT_EQ(error.has_value(), c.status.has_value()) << c.name;
        if (error) {
            EXPECT_EQ(error->status, *c.status) << c.name;
            EXPECT_EQ(error->message.original, "Settings file could not be read") << c.name;
            EXPECT_EQ(error->details, std::vector<std::string>{read_error}) << c.name;
            // Without leave to carry on, the unreadable file has to stay in place with its bytes
            // unchanged.
            EXPECT_EQ(ReadRaw(settings), "[]") << c.name;
        } else {
            // The unreadable file is kept aside, not written over for good.
            EXPECT_EQ(ReadRaw(m_default / "settings.json.corrupt"), "[]");
            common::SettingsMap values;
            std::vector<std::string> errors;
            // After the move, a new file at the old path must be readable again, or the next start
            // would ask the same question.
            EXPECT_TRUE(common::ReadSettingsJson(settings, values, errors));
            EXPECT_EQ(log.Count("Settings file " + Text(settings) + " could not be read and was moved to " + Text(settings) + ".corrupt"), 1U);
        }
        // The question is put once per start, and not at all when there is no callback.
        EXPECT_EQ(asked.size(), c.abort_fn ? 1U : 0U) << c.name;
        if (!asked.empty()) {
            EXPECT_EQ(asked[0], std::vector<std::string>{read_error}) << c.name;
        }
    }
}

TEST_F(InitConfigTest, SettingsWriteFailures)
{
    const fs::path settings{m_default / "settings.json"};
    const auto carry_on{[](const bilingual_str&, const std::vector<std::string>&) { return false; }};

    // Unreadable, then unwritable: only the write errors are reported.
    Write(settings, "{");
    // The limit starts after the broken file is written, since it would stop that write too. The
    // optional lets it end before the test does: it covers the InitConfig call and is lifted ahead
    // of the checks.
    std::optional<FileSizeLimit> full_disk{std::in_place, 0};
    std::optional<common::ConfigError> error{common::InitConfig(Args(), carry_on)};
    full_disk.reset();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status, ConfigErrorStatus::SETTINGS_WRITE_FAILED);
    EXPECT_EQ(error->message.original, "Settings file could not be written");
    EXPECT_EQ(error->details, std::vector<std::string>{"Failed writing settings file " + Text(settings)});

    // A directory at the path cannot be moved over an older file of the ".corrupt" name.
    fs::remove_all(m_default);
    // Creating a folder below settings.json makes that path itself a directory, and one that is
    // not empty.
    fs::create_directories(settings / "inside");
    Write(m_default / "settings.json.corrupt", "older");
    error = common::InitConfig(Args(), carry_on);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status, ConfigErrorStatus::SETTINGS_WRITE_FAILED);
    EXPECT_EQ(error->message.original, "Settings file could not be written");
    // The rename is refused with its reason, and the expected detail includes the line feed at its
    // end.
    EXPECT_EQ(error->details, std::vector<std::string>{"Failed renaming settings file " + Text(settings) + " to " + Text(settings) + ".corrupt: it is a directory\n"});

    // A readable file that cannot be replaced is reported as before, and left as it was.
    const std::string stored{R"({"rpcport": 5})"};
    // Here the stored file is good JSON, so reading succeeds and the failure comes from writing
    // alone. No callback is passed in these cases, because there is no read error to ask about.
    const struct {
        std::string name;
        std::function<void()> arrange;
        std::string detail;
    } readable_cases[]{
        // A partly written temporary file is not left behind.
        {"full disk", [&] { full_disk.emplace(0); }, "Failed writing settings file " + Text(settings)},
        // Another user's file, in a shared folder say, is never replaced.
        {"another user's file", [&] { ASSERT_EQ(::chown(settings.c_str(), 65534, 65534), 0); },
         "Error: Unable to open settings file " + Text(settings) + " for writing: it belongs to another user"},
    };
    for (const auto& c : readable_cases) {
        // The case is matched by its name, so renaming it in the table means changing this line as
        // well.
        if (c.name == "another user's file" && ::geteuid() != 0) continue; // only root gives a file away
        fs::remove_all(m_default);
        // The file has to be in place before arrange runs: one case sets a zero size limit, which
        // would stop this write, and the other changes the owner of the existing file.
        Write(settings, stored);
        c.arrange();
        error = common::InitConfig(Args());
        // Does nothing in the case that never set a limit. In the other it must come before the
        // next Write.
        full_disk.reset();
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->status, ConfigErrorStatus::SETTINGS_WRITE_FAILED) << c.name;
        EXPECT_EQ(error->message.original, "Settings file could not be written") << c.name;
        EXPECT_EQ(error->details, std::vector<std::string>{c.detail}) << c.name;
        EXPECT_EQ(ReadRaw(settings), stored) << c.name;
        // A failed replacement has to remove its temporary file as well as keep the original.
        EXPECT_TRUE(TemporariesIn(m_default).empty()) << c.name;
    }
}

TEST_F(InitConfigTest, ALinkAtTheSettingsFileIsRefusedWithTheReasonOnEveryPath)
{
    const fs::path settings{m_default / "settings.json"};
    const fs::path target{m_default / "elsewhere.json"};
    const std::string read_error{"Unable to read settings file " + Text(settings) + ": it is a symbolic link"};
    const struct {
        std::string name;
        // Empty: no question asked (zeltard); else the answer to it (zeltar-qt: abort or reset).
        std::optional<bool> abort;
        ConfigErrorStatus status;
        std::string message, detail;
    } cases[]{
        {"no question", std::nullopt, ConfigErrorStatus::FAILED, "Settings file could not be read", read_error},
        {"abort", true, ConfigErrorStatus::ABORTED, "Settings file could not be read", read_error},
        {"reset", false, ConfigErrorStatus::SETTINGS_WRITE_FAILED, "Settings file could not be written",
         "Failed renaming settings file " + Text(settings) + " to " + Text(settings) + ".corrupt: it is a symbolic link\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_default);
        Write(target, R"({"rpcport": 5})");
        // The target holds valid settings, so a refusal can only come from the link and not from
        // the content behind it.
        fs::create_symlink(target, settings);
        std::vector<std::vector<std::string>> asked;
        const auto answer{[&](const bilingual_str&, const std::vector<std::string>& details) {
            asked.push_back(details);
            // Dereferenced without a check because this callback is passed only when abort has a
            // value.
            return *c.abort;
        }};
        const std::optional<common::ConfigError> error{c.abort ? common::InitConfig(Args(), answer) : common::InitConfig(Args())};
        ASSERT_TRUE(error);
        EXPECT_EQ(error->status, c.status);
        EXPECT_EQ(error->message.original, c.message);
        EXPECT_EQ(error->details, std::vector<std::string>{c.detail});
        if (c.abort) {
            // In the reset case the question shows the read error, while the error returned
            // afterwards is about the failed rename.
            EXPECT_EQ(asked, std::vector<std::vector<std::string>>{{read_error}});
        }
        EXPECT_TRUE(fs::is_symlink(settings));
        // Neither the link nor the file behind it may change, even when the user agreed to a
        // reset.
        EXPECT_EQ(ReadRaw(target), R"({"rpcport": 5})");
    }

    // Named with -settings, the file elsewhere is the settings file.
    fs::remove(settings);
    // The path is given directly, so no link is involved and the same content is accepted without
    // being rewritten.
    EXPECT_FALSE(common::InitConfig(Args({"-settings=" + Text(target)})));
    EXPECT_EQ(ReadRaw(target), R"({"rpcport": 5})");
}

TEST_F(InitConfigTest, StartUpLeavesAReadableSettingsFileAsItWas)
{
    const fs::path settings{m_default / "settings.json"};
    const fs::path reference{m_home.path() / "reference.json"};
    std::vector<std::string> errors;
    // The writer itself produces the two reference texts, so the test follows its exact format
    // without spelling it out. The value is the string "5", not the number 5, which is why the
    // table expects it with quotes.
    ASSERT_TRUE(common::WriteSettingsJson(reference, {{"rpcport", UniValue{"5"}}}, errors));
    const std::string node_written{ReadRaw(reference)};
    ASSERT_TRUE(common::WriteSettingsJson(reference, {}, errors));
    const std::string node_written_empty{ReadRaw(reference)};

    // The after text is the whole file following the start, and rpcport is the setting as JSON
    // text.
    struct Case {
        std::string name;
        std::optional<std::string> stored; // nothing: no file
        std::string after;
        std::string rpcport;
    };
    const std::vector<Case> cases{
        // The start ends later, when the option is read; the user's file must still be there.
        {"value of the wrong kind", " {\"rpcport\" : {\"a\": 1}}\r\n\n", " {\"rpcport\" : {\"a\": 1}}\r\n\n", R"({"a":1})"},
        {"hand-written, without the note", R"({"rpcport": 6})", R"({"rpcport": 6})", "6"},
        {"note edited", R"({"_warning_": "mine", "rpcport": "7"})", R"({"_warning_": "mine", "rpcport": "7"})", R"("7")"},
        {"the node's own file", node_written, node_written, R"("5")"},
        {"no file yet", std::nullopt, node_written_empty, "null"},
    };
    for (const Case& c : cases) {
        // In the case without a stored file, not even the data directory exists when InitConfig is
        // called.
        fs::remove_all(m_default);
        if (c.stored) {
            Write(settings, *c.stored);
        }
        ArgsManager& args{Args()};
        EXPECT_FALSE(common::InitConfig(args)) << c.name;
        // The comparison is byte for byte: odd spacing, a carriage return or a missing note would
        // all be lost if the file were read and written again.
        EXPECT_EQ(ReadRaw(settings), c.after) << c.name;
        EXPECT_FALSE(fs::exists(m_default / "settings.json.tmp")) << c.name;
        // Write() renders JSON, so the number 6 gives a bare 6, the string 7 keeps its quotes and
        // an absent setting gives null.
        EXPECT_EQ(args.LookupPersistentSetting("rpcport").Write(), c.rpcport) << c.name;
    }
}

TEST_F(InitConfigTest, NoSettingsNeitherReadsNorWrites)
{
    // This content makes a start fail when it is read, as UnreadableSettingsFile shows, so success
    // proves the file was not looked at.
    Write(m_default / "settings.json", "[]");
    EXPECT_FALSE(common::InitConfig(Args({"-nosettings"})));
    EXPECT_EQ(ReadRaw(m_default / "settings.json"), "[]");
    EXPECT_FALSE(fs::exists(m_default / "settings.json.tmp"));
}

} // namespace
