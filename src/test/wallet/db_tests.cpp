/*
 * Checks how wallet databases are found, recognised, opened and created on disk, and which folders
 * are refused as a place for them. Most tests lay out files, links and folders in a temporary
 * directory, then compare the status, the exact message or the listing with what the layout calls
 * for. The wallet files carry an application id derived from a chain's message start, so the chain
 * selected by the fixture decides which of them count as wallets. Tests that depend on permissions
 * run the code under test in a child process as another user, since root is not held back by mode
 * bits. They report back through lines of text or an exit code.
 */
#include <wallet/db.h>

#include <chainparams.h>
#include <common/args.h>
#include <logging.h>
#include <test/util/chain_params.h>
#include <test/util/file_helpers.h>
#include <test/util/kill_child.h>
#include <test/util/log_capture.h>
#include <test/wallet/wallet_test_files.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wallet {
namespace {

// The test framework builds a new fixture object for each test, so every test starts with its own
// directory and with regtest selected.
class WalletDbTest : public ::testing::Test
{
protected:
    // Selected before the test body runs because RegtestId() reads the selected chain, and the
    // recognisers accept a SQLite file for that chain alone.
    void SetUp() override { SelectChainParams(ChainType::REGTEST); }

    uint32_t RegtestId() const { return ApplicationIdOf(GetChainParams().messageStart); }
    // Builds the main chain's parameters separately, leaving regtest selected, so a file for
    // another chain can be written in the same test.
    uint32_t MainId() const { return ApplicationIdOf(BuildChainParams(ChainType::MAIN)->messageStart); }

    TempDir m_dir;
};

using Listing = std::vector<std::pair<fs::path, std::string>>;

// Directories are walked in no fixed order, so listings are sorted by path, then format, before
// they are compared.
Listing Sorted(Listing list)
{
    std::sort(list.begin(), list.end());
    return list;
}

// Several rows could fail for more than one reason, and the expected status shows which check
// comes first. A legacy wallet with create set reports that it already exists, not that it is
// legacy; with SQLite required it reports the legacy refusal, not a wrong format.
TEST_F(WalletDbTest, MakeDatabaseRefusesInStepOrder)
{
    const fs::path legacy{m_dir.path() / "legacy"};
    fs::create_directories(legacy);
    ASSERT_TRUE(WriteLegacyFile(legacy / "wallet.dat"));
    const fs::path sqlite_wallet{m_dir.path() / "sqlite"};
    fs::create_directories(sqlite_wallet);
    ASSERT_TRUE(WriteSQLiteWallet(sqlite_wallet / "wallet.dat", RegtestId()));
    const fs::path empty{m_dir.path() / "empty"};
    fs::create_directories(empty);
    const fs::path missing{m_dir.path() / "missing"};
    // Longer than the 255 bytes common file systems allow for one name, so looking the path up
    // gives an error instead of the plain answer that nothing is there.
    const fs::path too_long{m_dir.path() / std::string(300, 'a')};

    struct Case {
        const char* name;
        fs::path path;
        DatabaseOptions options;
        DatabaseStatus status;
        std::string message;
    };
    // Takes the settings in the order existing, create, format, which is how the rows below are to
    // be read.
    auto options = [](bool existing, bool create, std::optional<DatabaseFormat> format) {
        DatabaseOptions o;
        o.require_existing = existing;
        o.require_create = create;
        o.require_format = format;
        return o;
    };
    const auto text = [](const fs::path& p) { return fs::PathToUtf8String(p); };
    const std::vector<Case> cases{
        {"legacy without the legacy format", legacy, options(false, false, std::nullopt), DatabaseStatus::FAILED_LEGACY_DISABLED,
         "Failed to open database path '" + text(legacy) + "'. The wallet appears to be a Legacy wallet, please use the wallet migration tool (migratewallet RPC or the GUI option)."},
        {"legacy with sqlite required", legacy, options(true, false, DatabaseFormat::SQLITE), DatabaseStatus::FAILED_LEGACY_DISABLED,
         "Failed to open database path '" + text(legacy) + "'. The wallet appears to be a Legacy wallet, please use the wallet migration tool (migratewallet RPC or the GUI option)."},
        {"legacy with create", legacy, options(false, true, std::nullopt), DatabaseStatus::FAILED_ALREADY_EXISTS,
         "Failed to create database path '" + text(legacy) + "'. Database already exists."},
        {"sqlite with create", sqlite_wallet, options(false, true, std::nullopt), DatabaseStatus::FAILED_ALREADY_EXISTS,
         "Failed to create database path '" + text(sqlite_wallet) + "'. Database already exists."},
        {"missing, existing required", missing, options(true, false, std::nullopt), DatabaseStatus::FAILED_NOT_FOUND,
         "Failed to load database path '" + text(missing) + "'. Path does not exist."},
        {"empty directory, existing required", empty, options(true, false, std::nullopt), DatabaseStatus::FAILED_BAD_FORMAT,
         "Failed to load database path '" + text(empty) + "'. Data is not in recognized format."},
        {"sqlite with legacy required", sqlite_wallet, options(false, false, DatabaseFormat::BERKELEY_RO), DatabaseStatus::FAILED_BAD_FORMAT,
         "Failed to load database path '" + text(sqlite_wallet) + "'. Data is not in required format."},
        {"component too long", too_long, options(false, false, std::nullopt), DatabaseStatus::FAILED_BAD_PATH,
         "Failed to access database path '" + text(too_long) + "': " + std::make_error_code(std::errc::filename_too_long).message()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as SUCCESS so that a refusal which forgets to set the status is noticed.
        DatabaseStatus status{DatabaseStatus::SUCCESS};
        bilingual_str error;
        EXPECT_EQ(MakeDatabase(c.path, c.options, status, error), nullptr);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(error.original, c.message);
        EXPECT_EQ(error.translated, error.original);
    }
    // Nothing was created while refusing.
    EXPECT_FALSE(fs::exists(missing));
    // The empty folder was there beforehand, so here it is the data file that must not have
    // appeared.
    EXPECT_FALSE(fs::exists(empty / "wallet.dat"));
}

TEST_F(WalletDbTest, MakeDatabaseCreatesSQLiteWhereNothingIsRecognised)
{
    // One folder exists and is empty; the other is missing along with its parent, so both levels
    // have to be made.
    for (const fs::path& path : {m_dir.path() / "empty", m_dir.path() / "new" / "nested"}) {
        SCOPED_TRACE(fs::PathToUtf8String(path));
        if (path.filename() == "empty") fs::create_directories(path);
        // Starts as a failure, so SUCCESS below must have been written by the call.
        DatabaseStatus status{DatabaseStatus::FAILED_LOAD};
        bilingual_str error;
        auto db{MakeDatabase(path, DatabaseOptions{}, status, error)};
        ASSERT_NE(db, nullptr) << error.original;
        EXPECT_EQ(status, DatabaseStatus::SUCCESS);
        EXPECT_EQ(db->Format(), "sqlite");
        // Closes the database first, so the recogniser judges the file as it is left on disk.
        db.reset();
        EXPECT_TRUE(IsSQLiteFile(path / "wallet.dat"));
    }
}

TEST_F(WalletDbTest, RecognisersCheckSizeMagicAndChain)
{
    const fs::path dir{m_dir.path()};
    // The text has 15 characters; the length of 16 takes in the terminating zero, which is part of
    // SQLite's magic.
    std::string sqlite_header{"SQLite format 3", 16};
    // The magic is right but the file is 511 bytes long, one short of 512, SQLite's smallest page
    // size. The size alone must rule it out.
    ASSERT_TRUE(WriteRaw(dir / "short_sqlite", sqlite_header + std::string(511 - 16, '\0')));
    // A proper SQLite file whose application id belongs to the main chain, so it must not be taken
    // for a regtest wallet.
    ASSERT_TRUE(WriteSQLiteWallet(dir / "other_chain", MainId()));
    ASSERT_TRUE(WriteSQLiteWallet(dir / "this_chain", RegtestId()));
    // One byte short of the 4096 bytes that the file of zeros below has, so size and magic are
    // each tested with the other in order.
    ASSERT_TRUE(WriteLegacyFile(dir / "short_legacy", true, 4095));
    ASSERT_TRUE(WriteLegacyFile(dir / "legacy_le", true));
    ASSERT_TRUE(WriteLegacyFile(dir / "legacy_be", false));
    ASSERT_TRUE(WriteRaw(dir / "zeros", std::string(4096, '\0')));
    // Nothing that is not a regular file is read, so none of these is ever waited on.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directories(dir / "directory");
    // A wallet's file moved to another disk is reached through a link left in its place.
    fs::create_symlink(dir / "this_chain", dir / "link");
    fs::create_symlink(dir / "legacy_le", dir / "legacy_link");
    // Links are judged by what they lead to: one to a FIFO must be turned down without being
    // opened, and one to a missing file must simply give false.
    fs::create_symlink(dir / "fifo", dir / "fifo_link");
    fs::create_symlink(dir / "missing", dir / "dangling");

    const struct {
        const char* file;
        bool sqlite;
        bool legacy;
    } cases[]{
        {"short_sqlite", false, false},
        {"other_chain", false, false},
        {"this_chain", true, false},
        {"short_legacy", false, false},
        {"legacy_le", false, true},
        {"legacy_be", false, true},
        {"zeros", false, false},
        {"missing", false, false},
        {"fifo", false, false},
        {"directory", false, false},
        {"link", true, false},
        {"legacy_link", false, true},
        {"fifo_link", false, false},
        {"dangling", false, false},
    };
    // Both recognisers see every entry, which also shows that neither claims the other's files.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(IsSQLiteFile(dir / c.file), c.sqlite);
        EXPECT_EQ(IsBDBFile(dir / c.file), c.legacy);
    }
}

// When something other than a regular file sits at the data file's name, the message must say so,
// rather than report a missing wallet or an existing one.
TEST_F(WalletDbTest, DataFileThatIsNoRegularFileIsRefusedForWhatItIs)
{
    const fs::path dir{m_dir.path()};
    const fs::path elsewhere{dir / "other_disk"};
    fs::create_directories(elsewhere);
    ASSERT_TRUE(WriteSQLiteWallet(elsewhere / "wallet.dat", RegtestId()));
    ASSERT_EQ(::mkfifo((elsewhere / "fifo").c_str(), 0600), 0);
    // Makes the wallet's folder, lets the callback put something at its data file's name, and
    // returns the folder, which is what MakeDatabase is given. An ASSERT failing inside a callback
    // leaves that callback alone; the test itself goes on.
    const auto wallet_with = [&](const std::string& name, const std::function<void(const fs::path&)>& make) {
        fs::create_directories(dir / name);
        make(dir / name / "wallet.dat");
        return dir / name;
    };
    const fs::path linked{wallet_with("linked", [&](const fs::path& f) { fs::create_symlink(elsewhere / "wallet.dat", f); })};
    struct Case {
        fs::path path;
        std::string reason;
    };
    const std::vector<Case> refused{
        {wallet_with("fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }), "is not a regular file"},
        {wallet_with("directory", [](const fs::path& f) { fs::create_directories(f); }), "is not a regular file"},
        {wallet_with("fifo_link", [&](const fs::path& f) { fs::create_symlink(elsewhere / "fifo", f); }), "is not a regular file"},
        {wallet_with("dangling", [&](const fs::path& f) { fs::create_symlink(elsewhere / "gone", f); }), "is a dangling link"},
    };
    const auto text = [](const fs::path& p) { return fs::PathToUtf8String(p); };
    for (const Case& c : refused) {
        // Loading and creating must both end in FAILED_VERIFY. This matters most for the dangling
        // link, which a plain existence check reports as absent: creating would then go ahead and
        // make a file at the link's target.
        for (const bool create : {false, true}) {
            SCOPED_TRACE(text(c.path) + (create ? " created" : " loaded"));
            DatabaseOptions options;
            options.require_existing = !create;
            options.require_create = create;
            DatabaseStatus status{DatabaseStatus::SUCCESS};
            bilingual_str error;
            EXPECT_EQ(MakeDatabase(c.path, options, status, error), nullptr);
            EXPECT_EQ(status, DatabaseStatus::FAILED_VERIFY);
            EXPECT_EQ(error.original, std::string{create ? "Failed to create" : "Failed to load"} + " database path '" + text(c.path) + "'. '" +
                                          text(c.path / "wallet.dat") + "' " + c.reason + ".");
            // Left as it was: nothing made beside it, nothing at the dangling link's target.
            EXPECT_EQ(std::distance(fs::directory_iterator{c.path}, fs::directory_iterator{}), 1);
            EXPECT_FALSE(fs::exists(elsewhere / "gone"));
        }
    }

    DatabaseOptions load;
    load.require_existing = true;
    // The file has no wallet's records; what counts is that the store opens it through the link.
    load.verify = false;
    DatabaseStatus status{DatabaseStatus::FAILED_LOAD};
    bilingual_str error;
    auto db{MakeDatabase(linked, load, status, error)};
    ASSERT_NE(db, nullptr) << error.original;
    EXPECT_EQ(status, DatabaseStatus::SUCCESS);
    db.reset();
    // The link must still be a link, not a regular file put in its place, or the data would no
    // longer live on the other disk.
    EXPECT_TRUE(fs::is_symlink(linked / "wallet.dat"));

    DatabaseOptions create;
    create.require_create = true;
    // The status still holds SUCCESS from the load above, so the next check proves that this call
    // set it. A link to an existing file counts as an existing wallet.
    EXPECT_EQ(MakeDatabase(linked, create, status, error), nullptr);
    EXPECT_EQ(status, DatabaseStatus::FAILED_ALREADY_EXISTS);
    EXPECT_EQ(error.original, "Failed to create database path '" + text(linked) + "'. Database already exists.");
}

// A folder is listed by its path relative to the scanned directory when it holds a data file, and
// the walk goes on below it, so both "a" and "a/b" appear. Legacy files directly in the directory
// are listed by file name.
TEST_F(WalletDbTest, ListDatabasesFindsNestedAndTopLevelWallets)
{
    const fs::path dir{m_dir.path()};
    fs::create_directories(dir / "a" / "b");
    ASSERT_TRUE(WriteSQLiteWallet(dir / "a" / "wallet.dat", RegtestId()));
    ASSERT_TRUE(WriteSQLiteWallet(dir / "a" / "b" / "wallet.dat", RegtestId()));
    fs::create_directories(dir / "c");
    ASSERT_TRUE(WriteLegacyFile(dir / "c" / "wallet.dat"));
    fs::create_directories(dir / "other_chain");
    ASSERT_TRUE(WriteSQLiteWallet(dir / "other_chain" / "wallet.dat", MainId()));
    ASSERT_TRUE(WriteSQLiteWallet(dir / "wallet.dat", RegtestId()));
    ASSERT_TRUE(WriteLegacyFile(dir / "old"));
    ASSERT_TRUE(WriteLegacyFile(dir / "old.bak"));
    ASSERT_TRUE(WriteSQLiteWallet(dir / "sqlite_file", RegtestId()));

    // The empty path stands for the top-level "wallet.dat". Left out are the other chain's wallet,
    // "old.bak", which differs from "old" in name alone, and "sqlite_file", since a bare SQLite
    // file is not a wallet by name.
    const Listing expected{
        {fs::path{}, "sqlite"},
        {"a", "sqlite"},
        {fs::path{"a"} / "b", "sqlite"},
        {"c", "bdb"},
        {"old", "bdb"},
    };
    EXPECT_EQ(Sorted(ListDatabases(dir)), expected);

    // A top-level legacy "wallet.dat" is the unnamed default wallet too.
    TempDir legacy_dir;
    ASSERT_TRUE(WriteLegacyFile(legacy_dir.path() / "wallet.dat"));
    EXPECT_EQ(ListDatabases(legacy_dir.path()), (Listing{{fs::path{}, "bdb"}}));
}

TEST_F(WalletDbTest, ListDatabasesFollowsLinksAtDataFileNamesOnly)
{
    const fs::path dir{m_dir.path() / "wallets"};
    const fs::path elsewhere{m_dir.path() / "other_disk"};
    fs::create_directories(dir / "moved");
    fs::create_directories(elsewhere);
    ASSERT_TRUE(WriteSQLiteWallet(elsewhere / "unnamed.dat", RegtestId()));
    ASSERT_TRUE(WriteSQLiteWallet(elsewhere / "moved.dat", RegtestId()));
    ASSERT_TRUE(WriteLegacyFile(elsewhere / "legacy.dat"));
    // The targets are called something else on purpose: what counts is that the link itself bears
    // the data file's name, both at the top level and in a subfolder.
    fs::create_symlink(elsewhere / "unnamed.dat", dir / "wallet.dat");
    fs::create_symlink(elsewhere / "moved.dat", dir / "moved" / "wallet.dat");
    // A bare file name is loaded only as a regular file, never through a link: not listed.
    fs::create_symlink(elsewhere / "legacy.dat", dir / "old");

    const Listing expected{{fs::path{}, "sqlite"}, {"moved", "sqlite"}};
    EXPECT_EQ(Sorted(ListDatabases(dir)), expected);
}

TEST_F(WalletDbTest, ListDatabasesSkipsAndLogsEntriesWhoseNameIsNotUtf8)
{
    // Latin-1 names, as an archive unpacked with the wrong encoding leaves them; the test's own
    // writers take text names, so each entry is made under one and renamed.
    const fs::path dir{m_dir.path()};
    // Builds the path from raw bytes, which POSIX takes as they are, and renames the finished
    // entry, so the contents stay good and the name is the one thing wrong with it.
    const auto latin1{[&](const fs::path& made, const char* raw) {
        const fs::path target{made.parent_path() / std::filesystem::path{raw}};
        fs::rename(made, target);
        return target;
    }};
    // At 5000 bytes it is longer than either recogniser's lower limit but has no wallet's magic,
    // so the warning it causes is due to its name.
    ASSERT_TRUE(WriteRaw(dir / "plain", std::string(5000, 'x')));
    latin1(dir / "plain", "caf\xe9.dat");
    ASSERT_TRUE(WriteLegacyFile(dir / "legacy"));
    const fs::path legacy{latin1(dir / "legacy", "old\xe9")};
    fs::create_directories(dir / "folder" / "inner");
    ASSERT_TRUE(WriteSQLiteWallet(dir / "folder" / "wallet.dat", RegtestId()));
    ASSERT_TRUE(WriteSQLiteWallet(dir / "folder" / "inner" / "wallet.dat", RegtestId()));
    // The folder's own wallet and the inner one move along with it; neither may be listed, because
    // no path to them can be written as text.
    const fs::path folder{latin1(dir / "folder", "caf\xe9")};
    fs::create_directories(dir / "good" / "nested");
    ASSERT_TRUE(WriteSQLiteWallet(dir / "good" / "wallet.dat", RegtestId()));
    ASSERT_TRUE(WriteSQLiteWallet(dir / "good" / "nested" / "wallet.dat", RegtestId()));
    // Renamed after its wallet was written. The parent "good" must still be listed, so one odd
    // name ends neither the scan nor its parent's entry.
    latin1(dir / "good" / "nested", "n\xe9");

    LogCapture log;
    EXPECT_EQ(Sorted(ListDatabases(dir)), (Listing{{"good", "sqlite"}}));
    const std::string shown_dir{fs::PathToUtf8String(dir)};
    // One for each odd entry: two files and one folder at the top, and one folder inside "good".
    // The folder within the odd folder adds none, as the walk does not enter it.
    EXPECT_EQ(log.Count("Error while scanning wallet dir item: "), 4u);
    for (const std::string name : {"caf\\xe9.dat", "old\\xe9", "caf\\xe9", "good/n\\xe9"}) {
        // The message names the entry with its odd bytes escaped, and the log escapes that text's backslashes in turn.
        EXPECT_EQ(log.Count(EscapeLogText("[" + shown_dir + "/" + name + "].")), 1u) << name << "\n" << ::testing::PrintToString(log.lines());
    }
    // Not descended into.
    EXPECT_EQ(log.Count("inner"), 0u);
    // Such a file is of neither kind, and saying so never fails.
    EXPECT_FALSE(IsBDBFile(legacy));
    // This file was written as a wallet of the selected chain, so under a readable path it would
    // be recognised; here the folder's name decides.
    EXPECT_FALSE(IsSQLiteFile(folder / "wallet.dat"));
    EXPECT_FALSE(IsBDBFile(BDBDataFile(folder)));
}

TEST_F(WalletDbTest, ApplyDatabaseArgsReadsUnsafeSync)
{
    // Both starting values are tried because a function that wrote false whenever the argument is
    // missing would pass with false alone.
    for (const bool initial : {false, true}) {
        ArgsManager unset;
        DatabaseOptions options;
        options.use_unsafe_sync = initial;
        ApplyDatabaseArgs(unset, options);
        EXPECT_EQ(options.use_unsafe_sync, initial);
    }
    ArgsManager set;
    set.ForceSetOption("-unsafesqlitesync", "1");
    DatabaseOptions options;
    ApplyDatabaseArgs(set, options);
    EXPECT_TRUE(options.use_unsafe_sync);
}

// A key that begins with the prefix sorts neither before nor after it, so a search for the range
// equal to the prefix finds exactly the keys that start with it. A key shorter than the prefix,
// such as the single byte 0x01, sorts before it.
TEST(WalletBytePrefix, OrdersKeysAroundThePrefix)
{
    const auto bytes = [](std::initializer_list<uint8_t> b) { return std::vector<std::byte>(reinterpret_cast<const std::byte*>(b.begin()), reinterpret_cast<const std::byte*>(b.end())); };
    // The prefix ends in 0xff, where an upper bound made by adding one to the last byte would
    // overflow. By comparison, 01 fe ff sorts before it because 0xfe is below 0xff in the second
    // byte, and 02 sorts after it on the first byte.
    const std::vector<std::byte> prefix{bytes({0x01, 0xff})};
    const BytePrefix p{prefix};
    const struct {
        std::vector<std::byte> key;
        bool key_before;
        bool prefix_before;
    } cases[]{
        {bytes({0x01, 0xff}), false, false},
        {bytes({0x01, 0xff, 0x00}), false, false},
        {bytes({0x01}), true, false},
        {bytes({}), true, false},
        {bytes({0x01, 0xfe, 0xff}), true, false},
        {bytes({0x02}), false, true},
        {bytes({0x02, 0x00}), false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::span<const std::byte>{c.key} < p, c.key_before) << c.key.size();
        EXPECT_EQ(p < std::span<const std::byte>{c.key}, c.prefix_before) << c.key.size();
    }
}

// Runs as the unprivileged user (see UnreadableSubdirectoryEndsTheListingWithAWarning).
TEST(WalletDbChild, ListsAroundAnUnreadableDirectory)
{
    // ChildDirectory() yields a directory when a parent test started this process; in an ordinary
    // run there is none and the test skips itself.
    const std::optional<fs::path> dir{ChildDirectory()};
    if (!dir) GTEST_SKIP() << "child-only test";
    // This test has no fixture and runs in its own process, so it must select the chain itself or
    // the wallet would not match.
    SelectChainParams(ChainType::REGTEST);
    // Root reads a directory whatever its mode, so as root the listing would meet no error. On
    // failure the parent receives this message in place of the lines it looks for, and fails.
    if (!DropRootIfRoot()) {
        ReportToParent("cannot drop root");
        return;
    }
    LogCapture log;
    const auto found{ListDatabases(*dir)};
    for (const auto& [path, format] : found) ReportToParent("found " + fs::PathToUtf8String(path) + " " + format);
    // The two messages are added up, so the parent need not know which of them the failed read
    // causes, just that there was one warning.
    ReportToParent("warnings " + std::to_string(log.Count("Error scanning directory entries under ") + log.Count("Error while scanning wallet dir item: ")));
    ReportToParent("end");
}

// An unreadable directory must cost a warning, not an exception or the loss of wallets already
// found. The child does the listing and reports it line by line.
TEST_F(WalletDbTest, UnreadableSubdirectoryEndsTheListingWithAWarning)
{
    const fs::path dir{m_dir.path()};
    fs::create_directories(dir / "a");
    ASSERT_TRUE(WriteSQLiteWallet(dir / "a" / "wallet.dat", RegtestId()));
    // Inside "a", so the walk always meets the wallet before the directory it cannot read.
    const fs::path locked{dir / "a" / "locked"};
    fs::create_directories(locked);
    // The child runs as an unprivileged user and has to be able to walk these folders; otherwise
    // it would already fail at the top and never reach the locked one.
    ASSERT_TRUE(HandDirectoryToChild(dir));
    ASSERT_TRUE(HandDirectoryToChild(dir / "a"));
    ASSERT_TRUE(HandDirectoryToChild(locked));
    // Done after the handover, so that nothing done there can open the folder again. Mode 0 shuts
    // out even the owner, unless that is root.
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);

    ChildProcess child{"WalletDbChild.ListsAroundAnUnreadableDirectory", dir};
    std::vector<std::string> lines;
    // Also ends when there is no further line, as when the child dies before writing "end"; the
    // checks below then report what did arrive.
    while (auto line = child.ReadLine()) {
        if (*line == "end") break;
        lines.push_back(*line);
    }
    // The child must have finished before the mode is restored, or it might still read the folder
    // it is meant to be kept out of.
    const int status{child.Wait()};
    ::chmod(locked.c_str(), 0700);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "found a sqlite"), lines.end()) << ::testing::PrintToString(lines);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "warnings 1"), lines.end()) << ::testing::PrintToString(lines);
}

// Judges the wallet's own folder by owner and mode. Write permission for a group is accepted,
// write permission for everyone is not.
TEST_F(WalletDbTest, WalletFolderOfAnotherUserOrOpenToAllIsRefused)
{
    const std::string another{"belongs to another user"};
    const std::string everyone{"may be written by every user"};
    struct Case {
        const char* name;
        mode_t mode;
        bool foreign;
        std::string refused;
    };
    // The sticky bit in 01777 does not help here: it keeps users from renaming or removing each
    // other's entries, yet anyone may still add files to the folder. For a folder further up the
    // path it is enough, as a later test shows.
    std::vector<Case> cases{{"private", 0700, false, ""},
                            {"group", 02770, false, ""},
                            {"shared", 01777, false, everyone},
                            {"open", 0777, false, everyone}};
    // Only root can give a folder away; root's refusal of another user's folder is the rule's point.
    if (::geteuid() == 0) cases.push_back({"foreign", 0700, true, another});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir{m_dir.path() / c.name};
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        // A separate chmod is needed because mkdir's mode is cut down by the umask: with a umask
        // of 022, asking for 0777 would give 0755 and the "open" row would test nothing.
        ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
        if (c.foreign) {
            ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        }
        // An empty string means the folder is accepted; the same expectation then serves for the
        // check and for MakeWalletFolder.
        const std::string expected{c.refused.empty() ? "" : "The folder '" + fs::PathToUtf8String(dir) + "' " + c.refused};
        EXPECT_EQ(WalletFolderRefusal(dir).value_or(""), expected);
        // A folder that is there is never taken over for a new wallet.
        const util::Result<bool> made{MakeWalletFolder(dir)};
        EXPECT_EQ(made ? "" : util::ErrorString(made).original, expected);
        // The result has three outcomes: an error when refused, true when the folder was made, and
        // false when it was there already, which is the one expected here.
        if (made) {
            EXPECT_FALSE(*made);
        }
    }

    // A linked wallet file is judged by the folder it lies in too.
    const fs::path wallet{m_dir.path() / "private"};
    const fs::path target{m_dir.path() / "open" / "wallet.dat"};
    ASSERT_TRUE(WriteRaw(target, "x"));
    fs::create_symlink(target, wallet / "wallet.dat");
    // The folder "private" passes by itself, as the loop has shown, so the refusal must come from
    // following the link, and the message names the folder the file really lies in.
    EXPECT_EQ(WalletPlaceRefusal(wallet).value_or(""), "The folder '" + fs::PathToUtf8String(target.parent_path()) + "' " + everyone);
}

TEST_F(WalletDbTest, NewWalletFolderIsOwnerOnlyWhateverTheUmask)
{
    // With a umask of 0 nothing is taken away from the requested mode, so the folders are private
    // only if the code asks for that. The umask belongs to the whole process and is put back
    // before the first ASSERT, which could return early.
    const mode_t old_mask{::umask(0)};
    const util::Result<bool> made{MakeWalletFolder(m_dir.path() / "parent" / "new")};
    ::umask(old_mask);
    ASSERT_TRUE(made);
    EXPECT_TRUE(*made);
    struct stat st{};
    ASSERT_EQ(::stat((m_dir.path() / "parent" / "new").c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits along with setuid, setgid and
    // sticky, so none of those may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The missing parent made on the way too: one open to all would let anyone swap the folder.
    ASSERT_EQ(::stat((m_dir.path() / "parent").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // A folder the wallet code makes must pass its own check, or a new wallet would be refused the
    // next time it is opened.
    EXPECT_EQ(WalletFolderRefusal(m_dir.path() / "parent" / "new"), std::nullopt);
}

// Whoever may rename entries of a folder on the way may move the wallet's folder aside and put
// one of their own under its name, between the check and SQLite's open as well.
TEST_F(WalletDbTest, WayToAWalletFolderThatAnotherUserMayChangeIsRefused)
{
    const std::string another{"belongs to another user"};
    const std::string everyone{"may be written by every user"};
    struct Case {
        const char* name;
        mode_t mode;
        bool foreign;
        std::string refused;
    };
    // Here 01777 is accepted: in a sticky folder a user may rename or remove just the entries they
    // own, so the wallet's folder cannot be moved aside by others. Without the sticky bit, as with
    // 0777, it can.
    std::vector<Case> cases{{"private", 0700, false, ""},
                            {"group", 02775, false, ""},
                            {"sticky", 01777, false, ""},
                            {"open", 0777, false, everyone}};
    if (::geteuid() == 0) cases.push_back({"foreign", 0755, true, another});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path parent{m_dir.path() / c.name};
        ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
        // Made private and owned by the test's user in every row, before the parent's mode and
        // owner change, so a refusal can stem from the parent alone.
        ASSERT_EQ(::mkdir((parent / "w").c_str(), 0700), 0);
        ASSERT_EQ(::chmod(parent.c_str(), c.mode), 0);
        if (c.foreign) {
            ASSERT_EQ(::chown(parent.c_str(), 65534, 65534), 0);
        }
        const std::string expected{c.refused.empty() ? "" : "The folder '" + fs::PathToUtf8String(parent) + "' " + c.refused};
        // The reason must name the parent, not "w", since the parent is what the user has to put
        // right.
        EXPECT_EQ(WalletFolderRefusal(parent / "w").value_or(""), expected);
        EXPECT_EQ(WalletPlaceRefusal(parent / "w").value_or(""), expected);
        // Deeper, and for a new folder, nothing of which is made.
        const util::Result<bool> made{MakeWalletFolder(parent / "w" / "sub" / "new")};
        EXPECT_EQ(made ? "" : util::ErrorString(made).original, expected);
        // When accepted, "sub" is made on the way to "new". When refused, it must be missing,
        // which shows that the whole way is judged before the first folder is made.
        EXPECT_EQ(fs::exists(parent / "w" / "sub"), expected.empty());
    }

    // A link on the way is judged where it lies, as well as where it leads.
    const fs::path link{m_dir.path() / "open" / "to-private"};
    // The path leads to "private/w", which passes, but the link itself lies in the open folder,
    // where anyone could replace it with one leading elsewhere.
    fs::create_directory_symlink(m_dir.path() / "private", link);
    EXPECT_EQ(WalletFolderRefusal(link / "w").value_or(""), "The folder '" + fs::PathToUtf8String(m_dir.path() / "open") + "' " + everyone);
    const fs::path via{m_dir.path() / "private" / "via"};
    // The reverse case: the link lies in the private folder and leads through the open one. Its
    // target is relative and is resolved from the folder holding the link, so "../open" means the
    // one beside "private".
    fs::create_directory_symlink("../open", via);
    EXPECT_EQ(WalletFolderRefusal(via / "w").value_or(""), "The folder '" + fs::PathToUtf8String(m_dir.path() / "open") + "' " + everyone);
    // The accepted counterpart: the link lies in a private folder and leads through a sticky one,
    // so links as such are not refused.
    fs::create_directory_symlink("../sticky/w", m_dir.path() / "private" / "ok");
    EXPECT_EQ(WalletFolderRefusal(m_dir.path() / "private" / "ok"), std::nullopt);
    // A linked wallet file whose link leads through a link another user may replace.
    const fs::path file{m_dir.path() / "private" / "w" / "disk.dat"};
    ASSERT_TRUE(WriteRaw(file, "x"));
    fs::create_symlink(file, m_dir.path() / "open" / "disk.dat");
    // Makes a chain of two links: the wallet's data file leads to a link in "open", which leads to
    // a file in "private/w". Both ends lie in accepted folders, so looking just at the first and
    // the last would miss the replaceable link between them.
    fs::create_symlink(m_dir.path() / "open" / "disk.dat", m_dir.path() / "sticky" / "w" / "wallet.dat");
    EXPECT_EQ(WalletPlaceRefusal(m_dir.path() / "sticky" / "w").value_or(""), "The folder '" + fs::PathToUtf8String(m_dir.path() / "open") + "' " + everyone);
    // A link leading through a folder whose name is not UTF-8: told, escaped, never an exception.
    const fs::path odd{m_dir.path() / std::filesystem::path{std::string{"odd\xff"}}};
    ASSERT_EQ(::mkdir(odd.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((odd / "w").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(odd.c_str(), 0777), 0);
    fs::create_directory_symlink(odd / "w", m_dir.path() / "private" / "odd");
    // The expected text is put together by hand, with the byte 0xff written as the four characters
    // of its escape, because the name itself is not valid text.
    EXPECT_EQ(WalletFolderRefusal(m_dir.path() / "private" / "odd").value_or(""), "The folder '" + fs::PathToUtf8String(m_dir.path()) + "/odd\\xff' " + everyone);
}

// A folder the node's user may not list is judged all the same: another user's folder of mode
// 0733 (anyone may add names, none but its owner list them) was taken for a new wallet.
TEST_F(WalletDbTest, FolderTheNodeMayNotListIsStillJudged)
{
    // Two ids other than root are needed: one that owns the folder and one that tries to use it.
    // Giving a folder away and switching user both take root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
    // Lets the other user pass through the temporary directory; without this, the planted folder
    // could not be reached and the refusal might be for another reason.
    ASSERT_EQ(::chmod(m_dir.path().c_str(), 0755), 0);
    const fs::path dir{m_dir.path() / "planted"};
    ASSERT_EQ(::mkdir(dir.c_str(), 0733), 0);
    // Sets the exact mode, since mkdir applies the umask: with 022, 0733 would have become 0711
    // and the folder would no longer be writable by everyone.
    ASSERT_EQ(::chmod(dir.c_str(), 0733), 0);
    ASSERT_EQ(::chown(dir.c_str(), 65533, 65533), 0);
    const std::string expected{"The folder '" + fs::PathToUtf8String(dir) + "' belongs to another user"};
    // Dropping root cannot be undone, so it is done in a child; the parent stays root for the
    // tests that follow.
    const pid_t child{::fork()};
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The group goes first, because once the user id is no longer root, changing the group is
        // not permitted. Exit code 2 tells a failed switch from a failed check.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        // The refusal must be the same from the check and from creation. The child then leaves
        // through _exit, which runs no destructors, so its copy of the fixture does not clean up
        // the parent's directory, and no further tests run in it.
        const util::Result<bool> made{MakeWalletFolder(dir)};
        ::_exit(WalletFolderRefusal(dir).value_or("") == expected && !made && util::ErrorString(made).original == expected ? 0 : 1);
    }
    int status{0};
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code has a meaning only if the child ended by exiting; one killed by a signal fails
    // here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "refused with the reason in the user who may not list the folder";
}

} // namespace
} // namespace wallet
