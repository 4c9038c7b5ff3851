// Restoring a wallet from a backup file, what a failed or interrupted restore leaves behind, and
// where a wallet name may point.
#include <wallet/wallet.h>

#include <key.h>
#include <test/wallet/lifecycle_fixture.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/resource.h>

namespace wallet {
namespace {

// Runs wallet restores and path checks on real files in temporary directories, comparing both the
// reported status and what is left on disk. SetUp creates the wallet "source", unloads it and
// copies its file out, so a restore test starts with a usable backup and one name already taken.
// Restore leaves its outcome in the fixture's status and error, which must be read before the next
// call replaces them. The path tests need no backup and so use a fixture of their own.
class RestoreTest : public LifecycleTest
{
protected:
    void SetUp() override
    {
        // A death-test child runs this again, without the signing context the test main makes.
        if (!secp256k1_context_sign) ECC_Start();
        std::shared_ptr<CWallet> source{Create("source")};
        ASSERT_TRUE(source) << error.original;
        // Gives up the reference held here before the file is copied, so the backup is not taken
        // from a wallet this test still holds.
        Unload(std::move(source));
        backup = backup_dir.path() / "backup.dat";
        fs::copy_file(wallet_dir.path() / "source" / "wallet.dat", backup);
    }

    // Null means failure only when load is true. With load=false a successful restore also returns
    // null, so the caller has to look at error and at the disk.
    std::shared_ptr<CWallet> Restore(const fs::path& from, const std::string& name, bool load = true)
    {
        reset();
        return RestoreWalletFromBackup(context, from, name, std::nullopt, status, error, warnings, load);
    }

    TempDir backup_dir;
    fs::path backup;
};

TEST_F(RestoreTest, IntoANewNameCopiesAndLoads)
{
    const std::shared_ptr<CWallet> restored{Restore(backup, "copy")};
    ASSERT_TRUE(restored) << error.original;
    EXPECT_EQ(status, DatabaseStatus::SUCCESS);
    EXPECT_TRUE(fs::exists(wallet_dir.path() / "copy" / "wallet.dat"));
    EXPECT_FALSE(fs::exists(wallet_dir.path() / "copy" / "wallet.dat.restoring"));
    // Compares pointers: the wallet returned must be the very object registered in the context,
    // not a second instance on the same file.
    EXPECT_EQ(FindLoadedWallet(context, "copy"), restored);
}

TEST_F(RestoreTest, RefusalsLeaveEverythingAsItWas)
{
    EXPECT_FALSE(Restore(backup, ""));
    EXPECT_EQ(status, DatabaseStatus::FAILED_EMPTY_NAME);
    EXPECT_EQ(error.original, "Wallet name cannot be empty");

    EXPECT_FALSE(Restore(backup_dir.path() / "missing.dat", "x"));
    EXPECT_EQ(status, DatabaseStatus::FAILED_INVALID_BACKUP_FILE);
    EXPECT_EQ(error.original, "Backup file does not exist");
    EXPECT_FALSE(fs::exists(wallet_dir.path() / "x"));

    // A plain file at the wallet's own path blocks the name, and the message gives that path. For
    // "source" the path is a directory, so the message says "exists in" and gives the wallet.dat
    // inside it.
    const fs::path plain_file{wallet_dir.path() / "plain"};
    std::ofstream{plain_file} << "x";
    EXPECT_FALSE(Restore(backup, "plain"));
    EXPECT_EQ(status, DatabaseStatus::FAILED_ALREADY_EXISTS);
    EXPECT_EQ(error.original, "Failed to restore wallet. Database file exists '" + fs::PathToUtf8String(plain_file) + "'.");

    EXPECT_FALSE(Restore(backup, "source"));
    EXPECT_EQ(status, DatabaseStatus::FAILED_ALREADY_EXISTS);
    EXPECT_EQ(error.original, "Failed to restore wallet. Database file exists in '" + fs::PathToUtf8String(wallet_dir.path() / "source" / "wallet.dat") + "'.");
}

TEST_F(RestoreTest, FailedLoadRemovesOnlyWhatTheRestoreMade)
{
    // Not a wallet: the copy succeeds and the load fails.
    const fs::path junk{backup_dir.path() / "junk.dat"};
    std::ofstream{junk} << std::string(4096, 'j');

    // An empty directory does not block a restore. As it was there before, a failed load may take
    // away the copied file but not the directory; "made" below did not exist, so it has to go
    // entirely.
    const fs::path kept_dir{wallet_dir.path() / "kept"};
    fs::create_directories(kept_dir);
    EXPECT_FALSE(Restore(junk, "kept"));
    EXPECT_NE(status, DatabaseStatus::SUCCESS);
    EXPECT_TRUE(fs::is_directory(kept_dir));
    EXPECT_TRUE(fs::is_empty(kept_dir));

    EXPECT_FALSE(Restore(junk, "made"));
    EXPECT_FALSE(fs::exists(wallet_dir.path() / "made"));

    // Without loading, nothing comes back and the file waits for a later load.
    EXPECT_FALSE(Restore(backup, "later", /*load=*/false));
    // The empty error is what tells this null result from a failed restore.
    EXPECT_TRUE(error.original.empty()) << error.original;
    EXPECT_TRUE(fs::exists(wallet_dir.path() / "later" / "wallet.dat"));
    EXPECT_TRUE(Load("later")) << error.original;
}

TEST_F(RestoreTest, InterruptedCopyLeavesNothingBehind)
{
    const auto size{fs::file_size(backup)};
    // Keeps the limit of size / 2 above 4096 bytes, leaving room for part of the file before the
    // copy fails.
    ASSERT_GT(size, 8192u);
    // In a child: writes past half the backup fail with EFBIG instead of killing the process.
    const auto restore_cut{[&](const std::string& name) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit;
        // The limit applies to the size of each file the process writes, not to their sum. A
        // backup of 20480 bytes would be cut at 10240.
        limit.rlim_cur = limit.rlim_max = size / 2;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(3);
        const bool failed{!Restore(backup, name)};
        const bool reported{error.original.starts_with("Unexpected exception: ")};
        return failed && reported && !fs::exists(wallet_dir.path() / name / "wallet.dat") && !fs::exists(wallet_dir.path() / name / "wallet.dat.restoring");
    }};
    // The checks run in the child and only its exit code comes back: 0 when all hold, 1 when one
    // fails, 3 when the limit could not be set.
    EXPECT_EXIT(std::_Exit(restore_cut("cut") && !fs::exists(wallet_dir.path() / "cut") ? 0 : 1), ::testing::ExitedWithCode(0), "");

    // Into a directory that exists: the directory stays, empty.
    const fs::path kept_dir{wallet_dir.path() / "kept"};
    fs::create_directories(kept_dir);
    EXPECT_EXIT(std::_Exit(restore_cut("kept") && fs::is_directory(kept_dir) && fs::is_empty(kept_dir) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

class ResolveWalletPathTest : public LifecycleTest
{
};

TEST_F(ResolveWalletPathTest, AcceptsPlacesAWalletCanBe)
{
    const fs::path dir{wallet_dir.path()};
    fs::create_directories(dir / "directory");
    fs::create_directories(dir / "sub");
    std::ofstream{dir / "bare.dat"} << "x";
    std::ofstream{dir / "sub" / "nested.dat"} << "x";
    fs::create_directory_symlink(dir / "directory", dir / "dirlink");
    fs::create_symlink(dir / "bare.dat", dir / "filelink");

    struct Case {
        const char* name;
        bool accepted;
    };
    // A data file is accepted only directly in the wallet directory: "bare.dat" passes,
    // "sub/nested.dat" does not. A link to a directory counts as a directory, while a link to a
    // file is refused even though its target is accepted under its own name.
    const Case cases[]{
        {"missing", true}, {"directory", true}, {"dirlink", true}, {"bare.dat", true}, {"sub/nested.dat", false}, {"filelink", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const util::Result<fs::path> path{ResolveWalletPath(c.name)};
        ASSERT_EQ(static_cast<bool>(path), c.accepted);
        if (c.accepted) {
            // The link is not followed in the result: "dirlink" gives dir / "dirlink", not dir /
            // "directory".
            EXPECT_EQ(*path, dir / c.name);
        } else {
            EXPECT_EQ(util::ErrorString(path).original,
                      std::string{"Invalid -wallet path '"} + c.name +
                          "'. -wallet path should point to a directory where wallet.dat and database/log.?????????? files can be stored, a location "
                          "where such a directory could be created, or (for backwards compatibility) the name of an existing data file in -walletdir (" +
                          fs::QuotedPath(dir) + ")");
        }
    }
    // Through the opener the refusal is a bad path.
    DatabaseStatus open_status;
    bilingual_str open_error;
    EXPECT_FALSE(OpenWalletDatabase("filelink", DatabaseOptions{}, open_status, open_error));
    EXPECT_EQ(open_status, DatabaseStatus::FAILED_BAD_PATH);
}

} // namespace
} // namespace wallet
