/*
 * Runs createauthoritypqkey against real files in a temporary directory, calling the command's
 * handler directly without a server. The tests cover the file and result of a successful call, the
 * paths it refuses, and what remains on disk after a failure. Write and permission failures are
 * provoked through a process limit and a replaceable fchmod hook, both process-wide, so each is
 * restored before the outcome is checked. Stale temporaries and the help text come last.
 */
#include <rpc/minerregistry.h>

#include <minerregistry.h>
#include <rpc/request.h>
#include <test/util/file_helpers.h>
#include <test/util/hexbytes.h>
#include <test/util/rpc_doc_check.h>
#include <test/util/rpc_error.h>
#include <util/fs.h>
#include <util/fs_helpers.h>

#include <univalue.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

namespace {

UniValue CreateKey(const fs::path& path)
{
    JSONRPCRequest request;
    request.method = "createauthoritypqkey";
    request.params = UniValue{UniValue::VARR};
    request.params.PushBack(fs::PathToUtf8String(path));
    return createauthoritypqkey().HandleRequest(request);
}

std::string ErrorOf(const fs::path& path)
{
    return RPCErrorText([&] { CreateKey(path); });
}

// Looks at the entry itself without following links, so a dangling symlink counts as existing. The
// error_code overload keeps a missing parent directory from throwing.
bool Exists(const fs::path& path)
{
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

constexpr const char* REFUSED{"-8: File exists; refusing to overwrite a key"};

} // namespace

TEST(CreateAuthorityPQKey, WritesAnOwnerOnlyHexFileOfTheSecretAndReturnsThePublicKey)
{
    TempDir dir;
    g_miner_registry.reset(); // it needs no registry
    // While this is in scope, results are checked against the command's documentation.
    DocCheckOn doc_check;
    const fs::path path{dir.path() / "authority.key"};
    const UniValue result{CreateKey(path)};
    EXPECT_EQ(result.GetKeys(), (std::vector<std::string>{"pubkey", "file"}));
    EXPECT_EQ(result["file"].GetStr(), fs::PathToUtf8String(path));

    const std::string content{ReadRaw(path)};
    // 128 secret bytes as 256 hex digits, plus the closing newline.
    ASSERT_EQ(content.size(), 257U);
    EXPECT_EQ(content.back(), '\n');
    const std::string hex{content.substr(0, 256)};
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    const std::vector<unsigned char> secret{HexBytes(hex)};
    ASSERT_EQ(secret.size(), 128U);
    // The public key is the second half of the secret key, bytes 64 to 127, so the file alone is
    // enough to recover it.
    EXPECT_EQ(ToHexText(std::vector<unsigned char>(secret.begin() + 64, secret.end())), result["pubkey"].GetStr());
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask keeps the setuid, setgid and sticky bits as well, so the mode must be exactly 0600.
    EXPECT_EQ(info.st_mode & 07777, 0600U);

    EXPECT_NE(CreateKey(dir.path() / "second.key")["pubkey"].GetStr(), result["pubkey"].GetStr());
    EXPECT_EQ(ErrorOf(path), REFUSED);
    EXPECT_EQ(ReadRaw(path), content) << "the existing key is left alone";
}

TEST(CreateAuthorityPQKey, RefusesAnyExistingEntryAndReportsAPathItCannotCreate)
{
    TempDir dir;
    const fs::path link{dir.path() / "dangling"};
    // The link's target does not exist. A check that followed the link would find nothing there
    // and let the call go on.
    fs::create_symlink(dir.path() / "nowhere", link);
    EXPECT_EQ(ErrorOf(dir.path()), REFUSED);
    EXPECT_EQ(ErrorOf(link), REFUSED);
    EXPECT_FALSE(Exists(dir.path() / "nowhere")) << "nothing is created through the link";

    const fs::path orphan{dir.path() / "missing" / "authority.key"};
    // A missing parent directory is reported, not created.
    EXPECT_EQ(ErrorOf(orphan), "-8: Cannot create key file");
    EXPECT_FALSE(Exists(orphan));
    EXPECT_EQ(ErrorOf(fs::path{}), "-8: Cannot create key file");
}

TEST(CreateAuthorityPQKey, AFailedWriteOrPermissionCallLeavesNoFile)
{
    TempDir dir;
    const fs::path full{dir.path() / "full.key"};
    {
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        // Writing past the size limit raises SIGXFSZ, which by default ends the process. Ignored,
        // it lets the write fail with an error the command can report.
        const auto old_handler{std::signal(SIGXFSZ, SIG_IGN)};
        rlimit small{saved};
        // 100 bytes is less than the 257 the key file needs. Only the soft limit is lowered, so it
        // can be raised again afterwards.
        small.rlim_cur = 100;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        const std::string error{ErrorOf(full)};
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, old_handler);
        EXPECT_EQ(error, "-1: Cannot write key file");
    }
    EXPECT_FALSE(Exists(full));

    const fs::path locked{dir.path() / "locked.key"};
    // Stands in for fchmod and fails as the system call would, with -1 and errno set. The hook is
    // put back before the expectations run.
    g_key_file_fchmod_for_tests = [](int, mode_t) {
        errno = EPERM;
        return -1;
    };
    const std::string error{ErrorOf(locked)};
    g_key_file_fchmod_for_tests = ::fchmod;
    EXPECT_EQ(error, "-1: Cannot restrict key file permissions");
    EXPECT_FALSE(Exists(locked));
}

TEST(CreateAuthorityPQKey, AKilledCallsTemporaryIsRemovedByTheNextOneAndALiveOnesStays)
{
    TempDir dir;
    const fs::path path{dir.path() / "authority.key"};
    // A name the helper gives a temporary of this file, and the file a killed call left there.
    fs::path left;
    {
        auto temp{CreateTemporaryFile(path, OWNER_ONLY_FILE_PERMS)};
        ASSERT_TRUE(temp);
        // Only the name outlives this block. The helper's object is gone when the file is written
        // again below, so no live owner holds it, unlike the one kept in live.
        left = temp->Path();
    }
    ASSERT_TRUE(WriteRaw(left, "half a secret"));
    // One another call is still writing, and a temporary of another file.
    auto live{CreateTemporaryFile(path, OWNER_ONLY_FILE_PERMS)};
    ASSERT_TRUE(live);
    auto other{CreateTemporaryFile(dir.path() / "other.key", OWNER_ONLY_FILE_PERMS)};
    ASSERT_TRUE(other);

    CreateKey(path);
    EXPECT_FALSE(Exists(left));
    EXPECT_TRUE(Exists(live->Path()));
    EXPECT_TRUE(Exists(other->Path()));
    // The two still held here, live and other. The call's own temporary must be gone too, or there
    // would be three.
    EXPECT_EQ(TemporariesIn(dir.path()).size(), 2U);
}

TEST(CreateAuthorityPQKey, HelpDescription)
{
    // Compared in full, so a change to the help wording has to be made here as well.
    EXPECT_EQ(createauthoritypqkey().m_description,
              "Create a new SLH-DSA-SHA2-256s (FIPS 205) key pair for the post-quantum miner authority.\n"
              "The secret key is written as hex to <file> (created new, owner read/write only) and never\n"
              "returned. The public key is returned; it becomes active either as the chainparams pin of a\n"
              "release or through rotateauthoritypqkey.");
    EXPECT_EQ(createauthoritypqkey().m_args.at(0).m_description, "Path of the new secret key file. Must not exist.");
}
