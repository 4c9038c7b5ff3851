/*
 * Checks where the argument manager places its data, blocks, settings and config paths, and how
 * stored settings are written, read back and reported when broken. PathArgs supplies a manager
 * with the needed options, while ArgsPathsTest supplies a temporary directory and starts from the
 * main chain. A typical test parses a -datadir inside that directory, asks for a path or stores
 * settings, then inspects the file system, the error list or the captured log. The selected chain
 * and the working directory are process-wide, so tests that change them depend on their being set
 * back.
 */
#include <common/args.h>

#include <chainparamsbase.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <tinyformat.h>

#include <gtest/gtest.h>

#include <string_view>
#include <sys/stat.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// An ArgsManager that already knows the options these tests use. A name outside the constructor's
// list, such as "mystery", counts as unknown when a settings file is read.
class PathArgs : public ArgsManager
{
public:
    PathArgs()
    {
        for (const char* name : {"-datadir", "-blocksdir", "-settings", "-conf", "-rpcport", "-listen"}) {
            AddArg(name, "", ANY_VALUE, CAT_OPTIONS);
        }
    }
    // The argv pointers refer into words, which must stay unchanged until ParseCommandLine
    // returns. The method is void because ASSERT_TRUE needs that; a failure leaves this method but
    // does not by itself stop the calling test.
    void Parse(std::vector<std::string> words)
    {
        std::vector<const char*> argv{"prog"};
        for (const std::string& word : words) argv.push_back(word.c_str());
        std::string error;
        ASSERT_TRUE(ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
    }
    // Changes the in-memory store and writes no file; StoreSettingsFile does that. The name goes
    // in exactly as given, without a dash, so "nolisten" is stored with its prefix.
    void SetStored(const std::string& name, UniValue value)
    {
        WithSettingsStore([&](common::SettingsStore& store) { store.rw_settings[name] = std::move(value); });
    }
};

class ArgsPathsTest : public ::testing::Test
{
protected:
    // Some tests switch to another chain and do not switch back, so MAIN is selected again before
    // each test of this fixture.
    void SetUp() override { SelectBaseChainParams(ChainType::MAIN); }
    std::string DatadirOption() const { return "-datadir=" + fs::PathToUtf8String(m_dir.path()); }
    // Uses EXPECT_TRUE because ASSERT macros cannot be used in a function that returns a value. If
    // the lookup fails, the test is marked failed and the empty path is returned.
    fs::path SettingsPath(const PathArgs& args, bool temp = false, bool backup = false) const
    {
        fs::path path;
        EXPECT_TRUE(args.SettingsFilePath(&path, temp, backup));
        return path;
    }

    TempDir m_dir;
};

TEST(DefaultDataDirFromHomes, HomeVariableThenAccountThenError)
{
    EXPECT_EQ(DefaultDataDirFromHomes("/h", "/p"), fs::path{"/h/.zeltar"});
    EXPECT_EQ(DefaultDataDirFromHomes("", "/p"), fs::path{"/p/.zeltar"});
    // A relative home would place the data directory wherever the program was started.
    EXPECT_EQ(DefaultDataDirFromHomes("rel", "/p"), fs::path{"/p/.zeltar"});
    // None of these pairs offers an absolute path, so there is nothing to fall back on and an
    // error must be thrown.
    for (const auto& [home, account] : std::vector<std::pair<std::string, std::string>>{{"", ""}, {"", "rel"}, {"rel", ""}}) {
        try {
            (void)DefaultDataDirFromHomes(home, account);
            ADD_FAILURE() << "no error for '" << home << "', '" << account << "'";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "No home directory found for the default data directory; please use -datadir");
        }
    }
}

// A HOME that no file-system call can take is named, never turned into a folder of another name.
TEST(DefaultDataDirFromHomes, HomeThatIsNotUtf8IsRefusedByName)
{
    // The doubled backslash means the message spells the bad byte out as the four characters \xff
    // instead of repeating the raw byte.
    const std::string refusal{"HOME names a path that is not UTF-8: \"/h\\xffome\"; set -datadir"};
    // A hex escape takes in as many hex digits as follow it. It ends after ff here because "o" is
    // not one; a name going on with a to f would change the byte. The byte 0xff never occurs in
    // UTF-8, while c3 a9 below is a valid two-byte sequence.
    EXPECT_EQ(NonUtf8HomeText("/h\xffome"), refusal);
    EXPECT_EQ(NonUtf8HomeText("/h\xc3\xa9"), std::nullopt);
    // Relative, it is passed over for the account's home.
    EXPECT_EQ(NonUtf8HomeText("h\xff"), std::nullopt);
    EXPECT_EQ(DefaultDataDirFromHomes("h\xff", "/p"), fs::path{"/p/.zeltar"});
    try {
        (void)DefaultDataDirFromHomes("/h\xffome", "/p");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), refusal);
    }
}

TEST_F(ArgsPathsTest, MissingDatadirIsNotCachedAndSpellingsAgree)
{
    const fs::path later{m_dir.path() / "later"};
    PathArgs args;
    args.Parse({"-datadir=" + fs::PathToUtf8String(later)});
    // These calls run before the directory exists, and the same object is asked again after it is
    // created. If the empty results were remembered, the later checks would fail.
    EXPECT_FALSE(DataDirOptionValid(args));
    EXPECT_EQ(args.GetNetDataDir(), fs::path{});
    EXPECT_EQ(args.GetBaseDataDir(), fs::path{});
    EXPECT_EQ(args.GetBlocksDir(), fs::path{});
    fs::create_directory(later);
    EXPECT_TRUE(DataDirOptionValid(args));
    EXPECT_EQ(args.GetNetDataDir(), later);

    // No folder "x" exists under later, so "/./x/.." has to collapse without it being there.
    for (const std::string& spelling : {fs::PathToUtf8String(later) + "/", fs::PathToUtf8String(later) + "//", fs::PathToUtf8String(later) + "/./x/.."}) {
        PathArgs other;
        other.Parse({"-datadir=" + spelling});
        EXPECT_EQ(other.GetBaseDataDir(), later) << spelling;
    }
    // An unset option gives back the default, and a lone "/" must stay the root and not be trimmed
    // to an empty path.
    EXPECT_EQ(PathArgs{}.GetOptionPath("-datadir", "/"), fs::path{"/"});

    // A relative -datadir is taken against the working directory.
    const fs::path cwd{fs::current_path()};
    fs::current_path(m_dir.path());
    PathArgs relative;
    relative.Parse({"-datadir=later"});
    // Resolved while the working directory is still the temporary one. Asked for the first time
    // after the switch back, "later" would be looked up in the wrong place. The old directory is
    // restored for the tests that follow.
    const fs::path resolved{relative.GetBaseDataDir()};
    fs::current_path(cwd);
    EXPECT_EQ(resolved, later);
}

TEST_F(ArgsPathsTest, NetworkAndBlocksDirectories)
{
    PathArgs main_args;
    main_args.Parse({DatadirOption()});
    EXPECT_EQ(main_args.GetBaseDataDir(), m_dir.path());
    EXPECT_EQ(main_args.GetNetDataDir(), m_dir.path());
    EXPECT_EQ(main_args.GetBlocksDir(), m_dir.path() / "blocks");
    // Nothing in the test creates this folder, so GetBlocksDir must have done so.
    EXPECT_TRUE(fs::is_directory(m_dir.path() / "blocks"));

    SelectBaseChainParams(ChainType::TESTNET4);
    const fs::path blocks_root{m_dir.path() / "elsewhere"};
    // The root has to exist beforehand: the loop below shows that a missing -blocksdir gives the
    // empty path and is not created.
    fs::create_directory(blocks_root);
    PathArgs test_args;
    test_args.Parse({DatadirOption(), "-blocksdir=" + fs::PathToUtf8String(blocks_root)});
    EXPECT_EQ(test_args.GetBaseDataDir(), m_dir.path());
    EXPECT_EQ(test_args.GetNetDataDir(), m_dir.path() / "testnet4");
    // The chain folder goes between the given root and "blocks", so a root shared by several
    // chains keeps their blocks apart.
    EXPECT_EQ(test_args.GetBlocksDir(), blocks_root / "testnet4" / "blocks");
    EXPECT_TRUE(fs::is_directory(blocks_root / "testnet4" / "blocks"));

    // A negated or empty -blocksdir names no directory: the empty path, never an exception.
    for (const std::string& option : {std::string{"-noblocksdir"}, std::string{"-blocksdir="}, "-blocksdir=" + fs::PathToUtf8String(m_dir.path() / "missing")}) {
        PathArgs args;
        args.Parse({DatadirOption(), option});
        EXPECT_EQ(args.GetBlocksDir(), fs::path{}) << option;
    }
}

TEST_F(ArgsPathsTest, SettingsFileNames)
{
    SelectBaseChainParams(ChainType::REGTEST);
    const fs::path net{m_dir.path() / "regtest"};
    PathArgs args;
    args.Parse({DatadirOption()});
    EXPECT_EQ(SettingsPath(args), net / "settings.json");
    EXPECT_EQ(SettingsPath(args, /*temp=*/true), net / "settings.json.tmp");
    EXPECT_EQ(SettingsPath(args, /*temp=*/false, /*backup=*/true), net / "settings.json.bak");
    // The backup suffix comes before the temporary one.
    EXPECT_EQ(SettingsPath(args, /*temp=*/true, /*backup=*/true), net / "settings.json.bak.tmp");

    PathArgs empty;
    // An empty value falls back to the default name, unlike -nosettings, which turns the file off.
    empty.Parse({DatadirOption(), "-settings="});
    EXPECT_EQ(SettingsPath(empty), net / "settings.json");

    PathArgs named;
    // The last -settings wins, and an absolute path is used as it is, not placed under the chain
    // folder.
    named.Parse({DatadirOption(), "-settings=sub/my.json", "-settings=/abs/s.json"});
    EXPECT_EQ(SettingsPath(named, /*temp=*/true), fs::path{"/abs/s.json.tmp"});
    PathArgs relative;
    relative.Parse({DatadirOption(), "-settings=sub/my.json"});
    // A relative name is taken against the chain's data directory, whereas a relative -datadir is
    // taken against the working directory.
    EXPECT_EQ(SettingsPath(relative), net / "sub" / "my.json");
}

TEST_F(ArgsPathsTest, NoSettingsReadsNothingAndRefusesToWrite)
{
    PathArgs args;
    args.Parse({DatadirOption(), "-nosettings"});
    fs::path untouched{"/untouched"};
    // On a false return the output path must keep its old value, hence the recognizable starting
    // path.
    EXPECT_FALSE(args.SettingsFilePath(&untouched));
    EXPECT_EQ(untouched, fs::path{"/untouched"});
    // A top-level array is an error for the reader, so an empty error list below proves that the
    // file was not opened as settings.
    ASSERT_TRUE(WriteRaw(m_dir.path() / "settings.json", "[]"));
    std::vector<std::string> errors;
    EXPECT_TRUE(args.ReadSettingsFile(&errors));
    EXPECT_TRUE(errors.empty());
    try {
        // Storing with settings disabled throws a logic_error, where an ordinary write failure
        // returns false.
        args.StoreSettingsFile(&errors);
        ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Attempt to write settings file when dynamic settings are disabled.");
    }
}

TEST_F(ArgsPathsTest, StoredSettingsReadBackWithUnknownNamesKept)
{
    PathArgs args;
    // The command line says 1 and the store says 2, so the lookups below can tell which source
    // answered.
    args.Parse({DatadirOption(), "-rpcport=1"});
    args.SetStored("rpcport", UniValue{"2"});
    args.SetStored("nolisten", UniValue{true});
    args.SetStored("mystery", UniValue{"3"});
    ASSERT_TRUE(args.StoreSettingsFile());
    // A successful store leaves no temporary file behind.
    EXPECT_FALSE(fs::exists(SettingsPath(args, /*temp=*/true)));

    PathArgs reader;
    reader.Parse({DatadirOption(), "-rpcport=1"});
    LogCapture log;
    std::vector<std::string> errors;
    ASSERT_TRUE(reader.ReadSettingsFile(&errors));
    EXPECT_EQ(log.Count("Ignoring unknown rw_settings value mystery"), 1U);
    // "nolisten" is known under its name without the "no".
    EXPECT_EQ(log.Count("Ignoring unknown rw_settings value"), 1U);
    EXPECT_EQ(reader.LookupSetting("mystery").Write(), R"("3")");
    EXPECT_EQ(reader.GetOptionString("-rpcport"), "1");
    // The persistent lookup passes over the command line and sees the stored 2, while
    // GetOptionString above returns the command line's 1.
    EXPECT_EQ(reader.LookupPersistentSetting("rpcport").Write(), R"("2")");
}

TEST_F(ArgsPathsTest, StoredValueOfTheWrongKindNamesTheSettingAndTheFile)
{
    PathArgs args;
    args.Parse({DatadirOption()});
    const std::string text{R"({"rpcport": {"a": 1}, "listen": [1], "conf": 5, "blocksdir": true})"};
    {
        // The inner scope closes the stream, which flushes the text to disk before
        // ReadSettingsFile opens it.
        std::ofstream file{fs::PathToUtf8String(m_dir.path() / ZELTAR_SETTINGS_FILENAME)};
        file << text;
    }
    std::vector<std::string> errors;
    // Loading accepts values of any of these kinds; the wrong kind is reported later, when a
    // getter asks for the setting.
    ASSERT_TRUE(args.ReadSettingsFile(&errors));

    const std::string object_error{"Could not read setting \"rpcport\", JSON value of type object is not of expected type string."};
    const std::string array_error{"Could not read setting \"listen\", JSON value of type array is not of expected type string."};
    // Pairs a getter call with the message it must throw. The Or variants are included because a
    // default must not hide a stored value of the wrong kind.
    const struct {
        std::function<void()> read;
        std::string expected;
    } cases[]{
        {[&] { (void)args.GetOptionString("-rpcport"); }, object_error},
        {[&] { (void)args.GetOptionStringOr("-rpcport", "1"); }, object_error},
        {[&] { (void)args.GetOptionInt("-rpcport"); }, object_error},
        {[&] { (void)args.GetOptionIntOr<int>("-rpcport", 1); }, object_error},
        {[&] { (void)args.GetOptionBool("-listen"); }, array_error},
        {[&] { (void)args.GetOptionBoolOr("-listen", true); }, array_error},
        {[&] { (void)args.GetOptionList("-conf"); }, "Could not read setting \"conf\", JSON value of type number is not of expected type string."},
        {[&] { (void)args.GetOptionPath("-rpcport"); }, object_error},
    };
    for (const auto& c : cases) {
        try {
            c.read();
            ADD_FAILURE() << "no error for " << c.expected;
        } catch (const SettingValueError& e) {
            EXPECT_EQ(e.what(), c.expected);
            // The full message must be rebuildable from name() and detail(), so callers can use
            // either part separately.
            EXPECT_EQ(e.what(), tinyformat::FormatToString("Could not read setting \"%s\", %s.", e.name(), e.detail()));
        }
    }
    // Values of a kind the reader takes still read as before.
    EXPECT_EQ(args.GetOptionString("-blocksdir"), "1");
    EXPECT_EQ(args.GetOptionString("-conf"), "5");

    EXPECT_EQ(SettingsFileNote(args), "Settings file \"" + fs::PathToUtf8String(m_dir.path() / ZELTAR_SETTINGS_FILENAME) +
                                          "\" might be corrupt or invalid.");
    // Within the quoted path "&" acts as the escape character: "&" becomes "&&" and a quote
    // becomes "&" plus the quote, so odd&"name turns into odd&&&"name.
    args.Parse({DatadirOption(), "-settings=odd&\"name.json"});
    EXPECT_EQ(SettingsFileNote(args), "Settings file \"" + fs::PathToUtf8String(m_dir.path()) + "/odd&&&\"name.json\" might be corrupt or invalid.");
    args.Parse({DatadirOption(), "-nosettings"});
    EXPECT_EQ(SettingsFileNote(args), std::nullopt);
}

TEST_F(ArgsPathsTest, ReadErrorsGoToTheListOrTheLog)
{
    ASSERT_TRUE(WriteRaw(m_dir.path() / "settings.json", "[]"));
    PathArgs args;
    args.Parse({DatadirOption()});
    // A failed read must still drop what was in memory, so this value may not survive it.
    args.SetStored("stale", UniValue{"1"});
    std::vector<std::string> errors;
    EXPECT_FALSE(args.ReadSettingsFile(&errors));
    const std::string message{"Found non-object value [] in settings file " + fs::PathToUtf8String(m_dir.path() / "settings.json")};
    EXPECT_EQ(errors, std::vector<std::string>{message});
    EXPECT_TRUE(args.LookupSetting("stale").IsNull());

    LogCapture log;
    EXPECT_FALSE(args.ReadSettingsFile());
    EXPECT_EQ(log.Count(message), 1U);
}

TEST_F(ArgsPathsTest, StoreReplacesDurablyAndKeepsTheOldFileOnFailure)
{
    PathArgs args;
    args.Parse({DatadirOption()});
    // Stores a small valid file first; its full text is the reference for the failure below.
    args.SetStored("rpcport", UniValue{"1"});
    ASSERT_TRUE(args.StoreSettingsFile());
    const fs::path path{SettingsPath(args)};
    const std::string good{ReadRaw(path)};
    ASSERT_NE(good.find("\"rpcport\": \"1\""), std::string::npos);

    // The temporary file meets a full disk: nothing may replace the good file.
    args.SetStored("rpcport", UniValue{std::string(100000, 'x')});
    std::vector<std::string> errors;
    {
        // Scoped so that the limit ends before the writes further down, which have to succeed.
        FileSizeLimit full_disk{0};
        EXPECT_FALSE(args.StoreSettingsFile(&errors));
    }
    EXPECT_EQ(errors, std::vector<std::string>{"Failed writing settings file " + fs::PathToUtf8String(path)});
    EXPECT_EQ(ReadRaw(path), good);
    // The failed attempt must also clean up its temporary file.
    EXPECT_TRUE(TemporariesIn(path.parent_path()).empty());

    // Without a list the errors go to the log.
    {
        LogCapture log;
        FileSizeLimit full_disk{0};
        EXPECT_FALSE(args.StoreSettingsFile());
        EXPECT_EQ(log.Count("Failed writing settings file " + fs::PathToUtf8String(path)), 1U);
    }

    // A directory, FIFO or link at the final path is refused and left alone; a link's target is not written.
    ASSERT_TRUE(WriteRaw(m_dir.path() / "target", "precious"));
    for (const char* what : {"directory", "FIFO", "link"}) {
        // Clears the previous round's object, and the good settings file in the first round. For a
        // link, remove_all deletes the link and not its target.
        fs::remove_all(path);
        // The string_view makes this compare characters; two const char pointers would be compared
        // by address.
        if (what == std::string_view{"directory"}) fs::create_directory(path);
        if (what == std::string_view{"FIFO"}) {
            // A plain open of a FIFO for writing waits until a reader appears, so a store that did
            // this would hang the test.
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        }
        if (what == std::string_view{"link"}) fs::create_symlink(m_dir.path() / "target", path);
        // symlink_status does not follow links. With status, the link would look like a regular
        // file, and its replacement by one would go unnoticed.
        const auto type{fs::symlink_status(path).type()};
        errors.clear();
        EXPECT_FALSE(args.StoreSettingsFile(&errors)) << what;
        const std::string reason{what == std::string_view{"directory"} ? "it is a directory"
                                 : what == std::string_view{"FIFO"}    ? "it is not a regular file"
                                                                       : "it is a symbolic link"};
        EXPECT_EQ(errors, std::vector<std::string>{"Error: Unable to open settings file " + fs::PathToUtf8String(path) + " for writing: " + reason}) << what;
        EXPECT_EQ(fs::symlink_status(path).type(), type) << what;
    }
    EXPECT_EQ(ReadRaw(m_dir.path() / "target"), "precious");
}

TEST(ArgsManagerDeathTest, ConfigFilePathBeforeAnyRead)
{
    PathArgs args;
    // EXPECT_DEATH runs the statement in a child process and matches its error output against the
    // pattern, so args here is unharmed and can be initialized next.
    EXPECT_DEATH((void)args.GetConfigFilePath(), "m_config_path");
    args.InitConfigFilePath("/x/zeltar.conf");
    EXPECT_EQ(args.GetConfigFilePath(), fs::path{"/x/zeltar.conf"});
    // The path can be set once. A second call must end the process, even with a different path.
    EXPECT_DEATH(args.InitConfigFilePath("/y"), "!m_config_path");
}

} // namespace
