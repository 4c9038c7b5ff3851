// The authentication cookie file: its format and mode, the permission words, where it lands, how
// it is read back and removed, and the unsafe things that may sit at its path.
#include <rpc/request.h>

#include <rpc/server.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <test/util/text_pattern.h>
#include <util/fs_helpers.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

// An unopenable file yields an empty string, not an error, so a missing file shows up as a text
// mismatch in the caller. Binary mode keeps the byte count exact, which the size check on the
// cookie depends on.
std::string FileText(const fs::path& path)
{
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

mode_t Mode(const fs::path& path)
{
    // Zero-initialised, so a failed lstat is reported by the expectation and the function still
    // returns a defined 0, which matches none of the modes expected below.
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    // The mask drops the file type bits but keeps set-user-ID, set-group-ID and sticky, so a
    // comparison with 0600 also demands that none of those three is set.
    return st.st_mode & 07777;
}

/** A regtest data directory in globalArgs with the given extra options; restores everything after. */
class AuthCookie : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SelectBaseChainParams(ChainType::REGTEST);
        fs::create_directories(NetDir());
        // Fixed so that the expected modes do not depend on the umask of the shell that started
        // the tests. The old value is kept because umask is shared by the whole process.
        m_old_umask = ::umask(022);
        Options({});
    }
    void TearDown() override
    {
        ::umask(m_old_umask);
        globalArgs.ResetAll();
        globalArgs.ForgetCachedPaths();
        // Process-wide state: left set, it would carry over into the next test, and
        // NotRemovedWhenThisProcessDidNotWriteIt starts from the premise that no cookie has been
        // written.
        g_auth_cookie_written = false;
        SelectBaseChainParams(ChainType::MAIN);
    }
    // Replaces the earlier options instead of adding to them, so Options({}) returns to the
    // default cookie path. The cached paths are dropped as well, since a path worked out under the
    // old options would otherwise outlive them.
    void Options(const std::vector<std::string>& extra)
    {
        globalArgs.ResetAll();
        globalArgs.ForgetCachedPaths();
        for (const char* name : {"-datadir", "-rpccookiefile"}) globalArgs.AddArg(name, "", ANY_VALUE, CAT_OPTIONS);
        const std::string datadir{"-datadir=" + fs::PathToUtf8String(m_dir.path())};
        // The program name takes the first slot, where the parser expects no option. The array
        // borrows its pointers from datadir and extra, which both outlive the parse.
        std::vector<const char*> argv{"zeltard", datadir.c_str()};
        for (const std::string& word : extra) argv.push_back(word.c_str());
        std::string error;
        // A failed assertion here leaves this helper alone; the test that called it carries on.
        ASSERT_TRUE(globalArgs.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
    }
    fs::path NetDir() const { return m_dir.path() / "regtest"; }
    fs::path Cookie() const { return NetDir() / ".cookie"; }

    // gtest builds a new fixture object for each test, so a cookie or a planted file from one test
    // is not seen by the next.
    TempDir m_dir;
    mode_t m_old_umask{};
};

TEST_F(AuthCookie, WrittenPrivateReadBackAndRemoved)
{
    LogCapture log;
    std::string user, password;
    ASSERT_EQ(GenerateAuthCookie(std::nullopt, user, password), AuthCookieResult::Ok);
    EXPECT_EQ(AuthCookieFilePath(), Cookie());
    const std::string text{FileText(Cookie())};
    // The prefix "__cookie__:" has 11 characters and the password 64 hex digits, 11 + 64 = 75,
    // which leaves no room for a trailing newline.
    EXPECT_EQ(text.size(), 75u);
    EXPECT_TRUE(test::MatchesWhole(text, std::string{"__cookie__:[0-9a-f]{64}"})) << text;
    EXPECT_EQ(user, "__cookie__");
    EXPECT_EQ(text, "__cookie__:" + password);
    // Private even though the umask would allow group and others to read.
    EXPECT_EQ(Mode(Cookie()), 0600u);
    EXPECT_EQ(log.Count("Generated RPC authentication cookie " + fs::PathToUtf8String(Cookie())), 1u);
    EXPECT_EQ(log.Count("Permissions used for cookie: rw-------"), 1u);
    EXPECT_TRUE(TemporariesIn(NetDir()).empty());

    std::string read;
    EXPECT_EQ(ReadAuthCookie(read), AuthCookieResult::Ok);
    EXPECT_EQ(read, text);

    std::string second_user, second_password;
    // The first cookie is still in place, so this also shows that generating over an existing
    // regular file succeeds.
    ASSERT_EQ(GenerateAuthCookie(std::nullopt, second_user, second_password), AuthCookieResult::Ok);
    EXPECT_NE(second_password, password);

    DeleteAuthCookie();
    EXPECT_FALSE(fs::exists(Cookie()));
    // A marker value: if the failing read cleared or overwrote its output, the comparison below
    // would notice.
    read = "kept";
    EXPECT_EQ(ReadAuthCookie(read), AuthCookieResult::Error);
    EXPECT_EQ(read, "kept");
    DeleteAuthCookie(); // already gone: no error
}

TEST_F(AuthCookie, PermissionWordsSetTheMode)
{
    // Under the fixture's umask of 022 none of these modes loses a bit: 0644 & ~022 is still 0644.
    // The rounds share one path, so from the second on the mode has to change from that of the
    // cookie already there.
    const struct {
        const char* word;
        mode_t mode;
        const char* text;
    } cases[]{{"owner", 0600, "rw-------"}, {"group", 0640, "rw-r-----"}, {"all", 0644, "rw-r--r--"}};
    for (const auto& c : cases) {
        // A new capture in each round, so the count of 1 refers to this permission word and not to
        // the sum of the rounds so far.
        LogCapture log;
        std::string user, password;
        ASSERT_EQ(GenerateAuthCookie(ParsePermissionKeyword(c.word), user, password), AuthCookieResult::Ok) << c.word;
        EXPECT_EQ(Mode(Cookie()), c.mode) << c.word;
        EXPECT_EQ(log.Count(std::string{"Permissions used for cookie: "} + c.text), 1u) << c.word;
    }
}

TEST_F(AuthCookie, WhereTheFileLandsAndDisabling)
{
    // A relative name is joined to the network directory, not to the data directory above it,
    // while the absolute path further down is taken as it stands.
    Options({"-rpccookiefile=sub.cookie"});
    EXPECT_EQ(AuthCookieFilePath(), NetDir() / "sub.cookie");
    const fs::path absolute{m_dir.path() / "abs.cookie"};
    Options({"-rpccookiefile=" + fs::PathToUtf8String(absolute)});
    EXPECT_EQ(AuthCookieFilePath(), absolute);
    std::string user{"u"}, password{"p"}, read{"r"};
    ASSERT_EQ(GenerateAuthCookie(std::nullopt, user, password), AuthCookieResult::Ok);
    EXPECT_EQ(FileText(absolute), "__cookie__:" + password);

    Options({"-norpccookiefile"});
    // The last generation overwrote the user name, so the marker is set again; it and "r" must
    // come through the disabled calls unchanged.
    user = "u";
    EXPECT_TRUE(AuthCookieFilePath().empty());
    EXPECT_EQ(GenerateAuthCookie(std::nullopt, user, password), AuthCookieResult::Disabled);
    EXPECT_EQ(user, "u");
    EXPECT_EQ(ReadAuthCookie(read), AuthCookieResult::Disabled);
    EXPECT_EQ(read, "r");

    // Only the first line is read.
    Options({});
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the read that follows.
    std::ofstream{Cookie()} << "first\nsecond";
    EXPECT_EQ(ReadAuthCookie(read), AuthCookieResult::Ok);
    EXPECT_EQ(read, "first");
}

TEST_F(AuthCookie, UnsafeThingsAtTheCookiePath)
{
    const fs::path victim{m_dir.path() / "victim"};
    std::ofstream{victim} << "keep me";
    // Each row puts something other than a regular file at the cookie path. Generation must fail,
    // leave the object, its target and the output string as they were, and leave no temporary
    // behind.
    const struct {
        const char* what;
        std::function<void(const fs::path&)> plant;
    } refused[]{
        {"link", [&](const fs::path& p) { fs::create_symlink(victim, p); }},
        {"dangling link", [&](const fs::path& p) { fs::create_symlink(m_dir.path() / "not-there", p); }},
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        c.plant(Cookie());
        // symlink_status looks at the link itself. Plain status would follow it and could not tell
        // a link that was kept from a regular file put in its place.
        const auto before{fs::symlink_status(Cookie()).type()};
        LogCapture log;
        std::string user{"u"}, password;
        EXPECT_EQ(GenerateAuthCookie(std::nullopt, user, password), AuthCookieResult::Error);
        EXPECT_EQ(user, "u");
        EXPECT_EQ(fs::symlink_status(Cookie()).type(), before);
        EXPECT_EQ(FileText(victim), "keep me");
        EXPECT_FALSE(fs::exists(m_dir.path() / "not-there"));
        EXPECT_TRUE(TemporariesIn(NetDir()).empty());
        EXPECT_EQ(log.Count("Unable to open cookie authentication file " + fs::PathToUtf8String(Cookie()) + " for writing"), 1u);
        // Read back by a client, only the link to a file is followed (the user's link to a
        // cookie elsewhere); the rest is refused, never waited on.
        std::string read{"r"};
        const bool followed{std::string{c.what} == "link"};
        EXPECT_EQ(ReadAuthCookie(read), followed ? AuthCookieResult::Ok : AuthCookieResult::Error);
        EXPECT_EQ(read, followed ? "keep me" : "r");
        // Removes the link and not its target, and works on the directory because that is empty,
        // so the next row finds the path free.
        fs::remove(Cookie());
    }

    // A stale cookie of an earlier run is replaced, not rewritten in place: its other name keeps it.
    std::ofstream{Cookie()} << "stale";
    // Wider than the expected mode, so the 0600 checked below cannot have been inherited from the
    // stale file.
    ASSERT_EQ(::chmod(Cookie().c_str(), 0644), 0);
    fs::create_hard_link(Cookie(), m_dir.path() / "other-name");
    std::string user, password;
    ASSERT_EQ(GenerateAuthCookie(std::nullopt, user, password), AuthCookieResult::Ok);
    EXPECT_EQ(Mode(Cookie()), 0600u);
    EXPECT_EQ(FileText(Cookie()), "__cookie__:" + password);
    EXPECT_EQ(FileText(m_dir.path() / "other-name"), "stale");

    // A path under a regular file cannot be opened, not even by root.
    std::ofstream{m_dir.path() / "plain"} << "x";
    Options({"-rpccookiefile=" + fs::PathToUtf8String(m_dir.path() / "plain" / ".cookie")});
    // A generation has just succeeded in this test; clearing the flag makes the check below speak
    // for the failing call alone.
    g_auth_cookie_written = false;
    LogCapture log;
    user = "u";
    EXPECT_EQ(GenerateAuthCookie(std::nullopt, user, password), AuthCookieResult::Error);
    EXPECT_EQ(user, "u");
    EXPECT_FALSE(g_auth_cookie_written);
    EXPECT_EQ(log.Count("Unable to open cookie authentication file " + fs::PathToUtf8String(m_dir.path() / "plain" / ".cookie") + " for writing"), 1u);
}

TEST_F(AuthCookie, AFailedRemovalIsLoggedAndTheStopGoesOn)
{
    std::string user, password;
    ASSERT_EQ(GenerateAuthCookie(std::nullopt, user, password), AuthCookieResult::Ok);
    fs::remove(Cookie());
    // A directory with something in it cannot be removed by a plain, non-recursive remove, so the
    // deletion has to take its failure path. The expected log text ends at the colon, which leaves
    // the reason open.
    fs::create_directories(Cookie() / "inside");
    LogCapture log;
    DeleteAuthCookie();
    EXPECT_EQ(log.Count("Unable to remove random auth cookie file " + fs::PathToUtf8String(Cookie()) + ": "), 1u);
    EXPECT_TRUE(fs::exists(Cookie()));
}

// The stop runs once per process, so it is done in a child.
TEST_F(AuthCookie, TheRPCStopRemovesTheCookieItWrote)
{
    // In this style gtest runs the test binary again for the child, so the fixture is set up
    // afresh there instead of being inherited through a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit codes tell the outcomes apart: 2 for a failed generation, 3 for no file after it, 4
    // for a file that survived the stop, 0 for success. std::_Exit ends the child without running
    // atexit handlers or static destructors.
    const auto write_stop_and_check{[this] {
        std::string user;
        std::string password;
        if (GenerateAuthCookie(std::nullopt, user, password) != AuthCookieResult::Ok) std::_Exit(2);
        if (!fs::exists(Cookie())) std::_Exit(3);
        StopRPC();
        std::_Exit(fs::exists(Cookie()) ? 4 : 0);
    }};
    EXPECT_EXIT(write_stop_and_check(), ::testing::ExitedWithCode(0), "");
}

TEST_F(AuthCookie, NotRemovedWhenThisProcessDidNotWriteIt)
{
    std::ofstream{Cookie()} << "__cookie__:someone else's";
    DeleteAuthCookie();
    EXPECT_TRUE(fs::exists(Cookie()));

    // Written by this process, then replaced by another file under the same name: that file stays.
    std::string user, password;
    ASSERT_EQ(GenerateAuthCookie(std::nullopt, user, password), AuthCookieResult::Ok);
    // Removing and creating again gives the same path a different file, so a deletion that went by
    // the path alone would take away the wrong one.
    fs::remove(Cookie());
    std::ofstream{Cookie()} << "__cookie__:someone else's";
    LogCapture log;
    DeleteAuthCookie();
    EXPECT_EQ(FileText(Cookie()), "__cookie__:someone else's");
    EXPECT_EQ(log.Count("Unable to remove random auth cookie file " + fs::PathToUtf8String(Cookie()) + ": it is not the file this process made"), 1u);
}

TEST_F(AuthCookie, AFileGivenTheFreedNumberOfTheCookieStays)
{
    // Removed by someone else, the cookie's inode is free; a file system hands a freed number to
    // one of the next files made in the directory, and that file then takes the cookie's name.
    std::string user, password;
    ASSERT_EQ(GenerateAuthCookie(std::nullopt, user, password), AuthCookieResult::Ok);
    struct stat cookie{};
    ASSERT_EQ(::lstat(Cookie().c_str(), &cookie), 0);
    fs::remove(Cookie());
    fs::path made;
    for (int i = 0; i < 200; ++i) {
        made = NetDir() / ("made" + std::to_string(i));
        std::ofstream{made} << "__cookie__:someone else's";
        struct stat st{};
        ASSERT_EQ(::lstat(made.c_str(), &st), 0);
        // Inode numbers are unique within one file system, hence the device is compared too. A
        // removed file keeps its number while a descriptor to it is open, so a match means that
        // nothing held the cookie's file any more.
        if (st.st_ino == cookie.st_ino && st.st_dev == cookie.st_dev) {
            ADD_FAILURE() << "the cookie's number went to another file while the process that made the cookie runs";
            break;
        }
    }
    // The last file made takes the cookie's name, "made199" if no number matched. A rename keeps
    // the inode, so the deletion meets a file with an identity of its own.
    fs::rename(made, Cookie());
    LogCapture log;
    DeleteAuthCookie();
    EXPECT_EQ(FileText(Cookie()), "__cookie__:someone else's");
    EXPECT_EQ(log.Count("Unable to remove random auth cookie file " + fs::PathToUtf8String(Cookie()) + ": it is not the file this process made"), 1u);
}

} // namespace
