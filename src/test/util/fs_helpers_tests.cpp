/*
 * Runs the file and directory helpers against real temporary folders and compares return values,
 * file contents and captured log lines. The lock tests look at a directory lock from three sides:
 * a second open in this process, the descriptors open on the lock file, and a forked child that
 * holds the lock. A lock taken by LockDirectory outlasts the call, so each test that takes one in
 * this process ends by releasing it. Cases that need root, a device node or enough free disk space
 * are skipped where the machine does not offer them.
 */
#include <util/fs_helpers.h>

#include <test/util/log_capture.h>
#include <test/util/file_helpers.h>
#include <util/readwritefile.h>

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <iostream>
#include <optional>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
/** Whether some other holder (another open of the file) could take the lock now. */
bool LockIsFree(const fs::path& lockfile)
{
    // If the probe gets the lock, it gives it up again when it is destroyed on return, so asking
    // leaves nothing locked. The file must exist: TryAcquire does not create it and fails on a
    // missing one, which would read as "not free".
    fsbridge::ExclusiveFileLock probe{lockfile};
    return probe.TryAcquire();
}

/** A child process that takes the directory lock and keeps it until told to exit. */
class LockHolderProcess
{
public:
    // Forks, and returns once the child has reported or ended, so a caller that sees Ok in
    // result() knows the lock is already held.
    explicit LockHolderProcess(const fs::path& dir)
    {
        // One pipe for each direction: the child's result comes up, the permission to exit goes
        // down.
        int to_parent[2], to_child[2];
        if (::pipe2(to_parent, O_CLOEXEC) != 0 || ::pipe2(to_child, O_CLOEXEC) != 0) throw std::runtime_error{"pipe2"};
        m_pid = ::fork();
        if (m_pid == 0) {
            // The result travels as a single byte, so the values of LockResult must fit in a char.
            const char result{static_cast<char>(util::LockDirectory(dir, ".lock"))};
            [[maybe_unused]] ssize_t w{::write(to_parent[1], &result, 1)};
            char go;
            // The child blocks here with the lock held until Exit() writes its byte. It then
            // leaves through _exit, which runs no destructors or exit handlers and flushes none of
            // the stdio buffers copied from the test process.
            [[maybe_unused]] ssize_t r{::read(to_child[0], &go, 1)};
            ::_exit(0);
        }
        ::close(to_parent[1]);
        ::close(to_child[0]);
        m_from_child = to_parent[0];
        m_to_child = to_child[1];
        char result{-1};
        // The parent has closed its own write end by now, so a child that dies without reporting
        // gives end of file here, not an endless wait, and m_result keeps its starting value.
        if (::read(m_from_child, &result, 1) == 1) m_result = static_cast<util::LockResult>(result);
    }
    ~LockHolderProcess() { Exit(); }

    util::LockResult result() const { return m_result; }
    // Wakes the child and waits for it to end. After waitpid its descriptors are closed, so the
    // lock is free when this returns.
    void Exit()
    {
        // Makes a second call do nothing, as when the destructor runs after an explicit Exit().
        if (m_pid <= 0) return;
        const char go{1};
        [[maybe_unused]] ssize_t w{::write(m_to_child, &go, 1)};
        ::waitpid(m_pid, nullptr, 0);
        ::close(m_from_child);
        ::close(m_to_child);
        m_pid = -1;
    }

private:
    // Above zero while there is a child to wait for; Exit() sets it back to -1.
    pid_t m_pid{-1};
    int m_from_child{-1};
    int m_to_child{-1};
    // Stands for failure until the child reports something else.
    util::LockResult m_result{util::LockResult::CannotWrite};
};
} // namespace

TEST(JoinToAbsolutePath, EmptyOrAbsoluteSecondPath)
{
    const fs::path base{"/data/zeltar"};
    // With an empty second path, a plain operator/ would give "/data/zeltar/", which does not
    // compare equal to the base.
    EXPECT_EQ(JoinToAbsolutePath(base, fs::path{}), base);
    EXPECT_EQ(JoinToAbsolutePath(base, "/var/log/debug.log"), fs::path{"/var/log/debug.log"});
    EXPECT_EQ(JoinToAbsolutePath(base, "wallets/w1"), fs::path{"/data/zeltar/wallets/w1"});
}

TEST(JoinToAbsolutePathDeathTest, RelativeBaseAborts)
{
    // The statement runs in a child process, so the abort does not end the test run. The pattern
    // is a regular expression matched against the child's error output, hence the escaped
    // parentheses.
    EXPECT_DEATH(JoinToAbsolutePath("relative/base", "x"), "base.is_absolute\\(\\)");
}

// Another user's link can only be made by root here: the test gives the link away with lchown.
TEST(ForeignLinkOnWayRefusal, JudgesEveryLinkOnTheWayAsWalked)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make a link of another user";
    // Only has to differ from 0, the user this test runs as.
    constexpr uid_t OTHER_UID{65534};
    TempDir dir;
    const fs::path shared{dir.path() / "shared"};
    const fs::path closed{dir.path() / "closed"};
    const fs::path target{dir.path() / "target"};
    for (const fs::path& folder : {shared, closed, target}) fs::create_directory(folder);
    // Everyone may create entries in shared, which has the sticky bit, but only the owner may in
    // closed. chmod sets the modes exactly, whereas the mode given at creation is cut by the
    // umask.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(closed.c_str(), 0755), 0);
    // lchown changes the owner of the link itself; chown would follow it and give away the target.
    const auto link{[&](const fs::path& at, const fs::path& to, uid_t owner) {
        fs::create_symlink(to, at);
        ASSERT_EQ(::lchown(at.c_str(), owner, owner), 0);
    }};
    link(shared / "theirs", target, OTHER_UID);
    // A relative target counts from the folder that holds the link, so this one leads to the same
    // target folder as its neighbour.
    link(shared / "theirs-relative", "../target", OTHER_UID);
    link(shared / "mine", target, 0);
    link(closed / "theirs", target, OTHER_UID);
    // Allowed where it lies, it leads on to one that is not.
    link(closed / "onward", shared / "theirs", OTHER_UID);
    // A link of root's leading into the shared folder, where the other user's link waits.
    link(dir.path() / "via", shared, 0);
    // The text names the link that was refused, not the path that was asked for. For
    // shared/theirs/not-made-yet/file it therefore still says shared/theirs.
    const std::string refused_text{"The link '" + fs::PathToUtf8String(shared / "theirs") + "' belongs to another user"};
    // An empty refusal means that the walk met no link to object to.
    struct Case {
        fs::path path;
        std::optional<std::string> refusal;
    };
    for (const Case& c : std::vector<Case>{
             {shared / "theirs", refused_text},
             {shared / "theirs" / "not-made-yet" / "file", refused_text},
             {dir.path() / "via" / "theirs", refused_text},
             {shared / "theirs-relative", "The link '" + fs::PathToUtf8String(shared / "theirs-relative") + "' belongs to another user"},
             // Only root, this user and folder owners alone may change the way.
             {shared / "mine" / "file", std::nullopt},
             {closed / "theirs" / "file", std::nullopt},
             {closed / "onward" / "file", refused_text},
             // ".." from where the link led, as the kernel takes it; read as text it would name closed/shared.
             {closed / "theirs" / ".." / "shared" / "theirs", refused_text},
             // Nothing yet where the way goes on: nothing to follow.
             {shared / "missing" / "theirs", std::nullopt},
             {target, std::nullopt},
         }) {
        EXPECT_EQ(ForeignLinkOnWayRefusal(c.path), c.refusal) << c.path;
    }
    // A relative path is walked from the working directory.
    const fs::path cwd{fs::current_path()};
    // The working directory belongs to the whole process, so it is put back before the result is
    // checked and before the temporary folder goes away.
    fs::current_path(shared);
    const std::optional<std::string> relative{ForeignLinkOnWayRefusal("theirs/x")};
    fs::current_path(cwd);
    EXPECT_EQ(relative, refused_text);
}

TEST(PermissionsToText, NineCharactersOwnerFirst)
{
    // 0421 sets a different bit in each group: 4 gives "r--", 2 gives "-w-", 1 gives "--x".
    // Swapped groups or swapped letters would both show up in it.
    const std::pair<unsigned, const char*> cases[]{
        {0, "---------"},
        {0640, "rw-r-----"},
        {0600, "rw-------"},
        {0777, "rwxrwxrwx"},
        {0644, "rw-r--r--"},
        {0421, "r---w---x"},
        // Bits outside the nine are ignored.
        {04755, "rwxr-xr-x"},
    };
    for (const auto& [bits, text] : cases) {
        // std::oct prints the failing case in octal, the way the table is written.
        EXPECT_EQ(PermissionsToText(static_cast<fs::perms>(bits)), text) << std::oct << bits;
    }
}

TEST(ParsePermissionKeyword, ExactKeywordsOnly)
{
    // The match is exact: no change of case, no trimming, and no octal numbers, although the
    // results are octal modes.
    const std::pair<const char*, std::optional<unsigned>> cases[]{
        {"owner", 0600},
        {"group", 0640},
        {"all", 0644},
        {"Owner", std::nullopt},
        {" owner", std::nullopt},
        {"owner ", std::nullopt},
        {"", std::nullopt},
        {"0600", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const auto parsed{ParsePermissionKeyword(text)};
        // Asserted before the values are compared, so *expected is read only when it holds one.
        ASSERT_EQ(parsed.has_value(), expected.has_value());
        if (parsed) {
            EXPECT_EQ(static_cast<unsigned>(*parsed), *expected);
        }
    }
}

TEST(CreateDirectoriesIfMissing, TrueWhenCreatedFalseWhenPresentThrowsOnFile)
{
    TempDir dir;
    const fs::path nested{dir.path() / "a" / "b" / "c"};
    // One call makes all three levels; false on the second call means "already there", not
    // failure.
    EXPECT_TRUE(CreateDirectoriesIfMissing(nested));
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_FALSE(CreateDirectoriesIfMissing(nested));

    ASSERT_TRUE(WriteRaw(dir.path() / "file", "x"));
    EXPECT_THROW(CreateDirectoriesIfMissing(dir.path() / "file"), fs::filesystem_error);
    // A file in the middle of the path is an error just like a file at its end.
    EXPECT_THROW(CreateDirectoriesIfMissing(dir.path() / "file" / "sub"), fs::filesystem_error);
}

TEST(FileCommit, TrueOnWrittenFileFalseAndLoggedWhenFlushFails)
{
    TempDir dir;
    LogCapture capture;
    ASSERT_TRUE(capture.started());

    FILE* file{fsbridge::fopen(dir.path() / "blk00000.dat", "wb")};
    ASSERT_NE(file, nullptr);
    std::fputs("block data", file);
    EXPECT_TRUE(FileCommit(file));
    std::fclose(file);
    EXPECT_EQ(ReadFileContents(dir.path() / "blk00000.dat", FinalLink::Refuse).second, "block data");

    // Linux refuses every write to /dev/full with "no space left". stdio buffers the short text,
    // so the refusal first appears when FileCommit flushes.
    FILE* full{fsbridge::fopen("/dev/full", "w")};
    ASSERT_NE(full, nullptr);
    std::fputs("no room", full);
    EXPECT_FALSE(FileCommit(full));
    std::fclose(full);

    // One line in total also shows that the successful commit before it logged nothing.
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0], "[error] fflush failed: No space left on device (28)\n");
}

TEST(PreallocateFileRange, GrowsShortFileNeverShrinksLongOne)
{
    TempDir dir;
    const fs::path path{dir.path() / "rev00000.dat"};
    ASSERT_TRUE(WriteRaw(path, "0123456789"));

    FILE* file{fsbridge::fopen(path, "rb+")};
    ASSERT_NE(file, nullptr);
    // Offset 8 plus length 1000 asks for 1008 bytes, more than the ten present, so the file grows.
    PreallocateFileRange(file, 8, 1000);
    EXPECT_EQ(fs::file_size(path), 1008u);
    // 0 + 16 ends far below 1008, so the size must stay as it is.
    PreallocateFileRange(file, 0, 16);
    EXPECT_EQ(fs::file_size(path), 1008u);
    std::fclose(file);
    // The read stops after ten bytes, because the original digits are followed by the added range.
    EXPECT_EQ(ReadFileContents(path, FinalLink::Refuse, 10).second, "0123456789");

    file = fsbridge::fopen(path, "rb+");
    EXPECT_TRUE(TruncateFile(file, 4));
    std::fclose(file);
    EXPECT_EQ(ReadFileContents(path, FinalLink::Refuse).second, "0123");
}

TEST(RenameReplacing, ReplacesExistingDestination)
{
    TempDir dir;
    ASSERT_TRUE(WriteRaw(dir.path() / "peers.dat.new", "new"));
    ASSERT_TRUE(WriteRaw(dir.path() / "peers.dat", "old and longer"));
    // The old content is longer than the new, so a leftover tail would show in the read below.
    EXPECT_TRUE(RenameReplacing(dir.path() / "peers.dat.new", dir.path() / "peers.dat"));
    EXPECT_EQ(ReadFileContents(dir.path() / "peers.dat", FinalLink::Refuse).second, "new");
    EXPECT_FALSE(fs::exists(dir.path() / "peers.dat.new"));
    // A missing source is reported as false, not thrown.
    EXPECT_FALSE(RenameReplacing(dir.path() / "missing", dir.path() / "peers.dat"));
    CommitDirectory(dir.path());
}

TEST(HasEnoughDiskSpace, MarginAndHugeRequests)
{
    TempDir dir;
    // The request tried below is the largest 64-bit value less 1'000. Adding 52'428'800 to it
    // would wrap around to 52'427'799, which the free space required here would cover.
    const uint64_t available{fs::space(dir.path()).available};
    if (available < 52'428'800 + 1'000'000) GTEST_SKIP() << "temporary folder has less than 51 MB free";
    EXPECT_TRUE(HasEnoughDiskSpace(dir.path()));
    // Would pass if margin + request wrapped around.
    EXPECT_FALSE(HasEnoughDiskSpace(dir.path(), std::numeric_limits<uint64_t>::max() - 1'000));
    // A folder that cannot be examined throws, so false keeps the single meaning "too little
    // space".
    EXPECT_THROW(HasEnoughDiskSpace(dir.path() / "missing"), fs::filesystem_error);
}

TEST(FileDescriptorLimit, GrantsUpToTheHardLimit)
{
    // The limit holds for the whole process, so it is saved here and restored at the end for the
    // tests that follow.
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // Asking for less than is allowed changes nothing.
    EXPECT_EQ(FileDescriptorLimit(1), static_cast<int>(std::min<rlim_t>(before.rlim_cur, INT_MAX)));
    const int granted{FileDescriptorLimit(INT_MAX)};
    // rlim_t is wider than int and may mean "unlimited", so it is capped at INT_MAX before the
    // cast.
    EXPECT_EQ(granted, static_cast<int>(std::min<rlim_t>(before.rlim_max, INT_MAX)));
    ::setrlimit(RLIMIT_NOFILE, &before);
}

TEST(FileSizeUpTo, SizeCappedAtMaximum)
{
    TempDir dir;
    const fs::path path{dir.path() / "tx.psbt"};
    ASSERT_TRUE(WriteRaw(path, std::string(100, 'p')));
    const std::string utf8{fs::PathToUtf8String(path)};
    // The file has 100 bytes: a maximum of 32 gives 32, and a maximum above the size gives the
    // size.
    EXPECT_EQ(FileSizeUpTo(utf8.c_str(), 32), 32);
    EXPECT_EQ(FileSizeUpTo(utf8.c_str(), 100'000'000), 100);
    // A missing file gives 0, so the result alone does not tell it from an empty one.
    EXPECT_EQ(FileSizeUpTo(fs::PathToUtf8String(dir.path() / "missing").c_str(), 10), 0);
    // A FIFO without a writer would block the probe, /dev/zero would never end it.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(FileSizeUpTo(fs::PathToUtf8String(dir.path() / "fifo").c_str(), 10), 0);
    EXPECT_EQ(FileSizeUpTo("/dev/zero", 10), 0);
}

TEST(LockDirectory, HolderGetsOkAgainWithoutTouchingTheFile)
{
    TempDir dir;
    const fs::path lockfile{dir.path() / ".lock"};
    ASSERT_EQ(util::LockDirectory(dir.path(), ".lock"), util::LockResult::Ok);
    EXPECT_FALSE(LockIsFree(lockfile));

    // Every descriptor of the lock is close-on-exec, so no child keeps the directory locked.
    const auto fds{DescriptorsOpenOn(lockfile)};
    // Exactly one descriptor is the lock's own; the probe in LockIsFree has closed its own by now.
    ASSERT_EQ(fds.size(), 1u);
    EXPECT_NE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);

    // Removing the file shows the second call does not open or create it.
    fs::remove(lockfile);
    // The lock belongs to the open descriptor, not to the name, so this process still holds it
    // after the file is removed.
    EXPECT_EQ(util::LockDirectory(dir.path(), ".lock"), util::LockResult::Ok);
    EXPECT_EQ(util::LockDirectory(dir.path(), ".lock", /*probe_only=*/true), util::LockResult::Ok);
    EXPECT_FALSE(fs::exists(lockfile));
    // Without this the lock would stay held by the test process after the test.
    ReleaseAllDirectoryLocks();
}

TEST(LockDirectory, ProbeOnFreeDirectoryLeavesItUnlocked)
{
    TempDir dir;
    // A probe still creates the lock file, but keeps neither the lock nor an open descriptor.
    EXPECT_EQ(util::LockDirectory(dir.path(), ".lock", /*probe_only=*/true), util::LockResult::Ok);
    EXPECT_TRUE(fs::exists(dir.path() / ".lock"));
    EXPECT_TRUE(LockIsFree(dir.path() / ".lock"));
    EXPECT_TRUE(DescriptorsOpenOn(dir.path() / ".lock").empty());
}

TEST(LockDirectory, OtherProcessGetsCannotLockWithOneLogLine)
{
    TempDir dir;
    // Existing contents would be lost if opening the lock file truncated it; the last check reads
    // them back.
    ASSERT_TRUE(WriteRaw(dir.path() / ".lock", "contents stay"));
    // The holder has to be another process, because a process that already holds the lock gets Ok
    // again.
    LockHolderProcess holder{dir.path()};
    ASSERT_EQ(holder.result(), util::LockResult::Ok);

    LogCapture capture;
    // A real attempt and a probe log the same line, one each, hence the two lines expected.
    for (bool probe : {false, true}) {
        EXPECT_EQ(util::LockDirectory(dir.path(), ".lock", probe), util::LockResult::CannotLock);
    }
    ASSERT_EQ(capture.lines().size(), 2u);
    const std::string expected{"[error] Error while attempting to lock directory " + fs::PathToUtf8String(dir.path()) +
                               ": Resource temporarily unavailable (11)\n"};
    EXPECT_EQ(capture.lines()[0], expected);
    EXPECT_EQ(capture.lines()[1], expected);

    // Free once the holder has exited; the file and its contents stay.
    holder.Exit();
    // Can succeed at once, because Exit() has waited for the child to end.
    EXPECT_EQ(util::LockDirectory(dir.path(), ".lock"), util::LockResult::Ok);
    ReleaseAllDirectoryLocks();
    EXPECT_EQ(ReadFileContents(dir.path() / ".lock", FinalLink::Refuse).second, "contents stay");
}

TEST(LockDirectory, MissingDirectoryGivesCannotWriteAndNoLine)
{
    TempDir dir;
    LogCapture capture;
    EXPECT_EQ(util::LockDirectory(dir.path() / "absent", ".lock"), util::LockResult::CannotWrite);
    EXPECT_TRUE(capture.lines().empty());
}

TEST(LockDirectory, SomethingElseAtTheLockFileIsCannotWriteWithoutWaitingAndNamed)
{
    TempDir dir;
    ASSERT_TRUE(WriteRaw(dir.path() / "target", "kept"));
    // plant puts something other than a regular file at the given path and returns false if it
    // could not.
    const struct {
        const char* kind;
        std::function<bool(const fs::path&)> plant;
    } cases[]{
        {"a FIFO", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
        {"a symbolic link", [&](const fs::path& p) { return ::symlink((dir.path() / "target").c_str(), p.c_str()) == 0; }},
        {"a directory", [](const fs::path& p) { return ::mkdir(p.c_str(), 0700) == 0; }},
        // The numbers of /dev/null; making a device node needs privilege.
        {"a character device", [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        TempDir datadir;
        // A kind that cannot be made here, such as the device node without privilege, is noted and
        // passed over so that the other kinds still run.
        if (!c.plant(datadir.path() / ".lock")) {
            std::cout << "[  NOTE    ] " << c.kind << " case skipped: it could not be made\n";
            continue;
        }
        std::string wrong_kind;
        EXPECT_EQ(util::LockDirectory(datadir.path(), ".lock", /*probe_only=*/false, &wrong_kind), util::LockResult::CannotWrite);
        // The label doubles as the expected wording, so changing a label changes what is tested.
        EXPECT_EQ(wrong_kind, c.kind);
        // symlink_status looks at the entry itself, so this shows that the refused object was left
        // in place, even when it is a link.
        EXPECT_TRUE(fs::exists(fs::symlink_status(datadir.path() / ".lock")));
    }
    EXPECT_EQ(ReadRaw(dir.path() / "target"), "kept");

    // An unwritable directory is no wrong kind: the permissions are to blame.
    std::string wrong_kind;
    EXPECT_EQ(util::LockDirectory(dir.path() / "missing", ".lock", /*probe_only=*/false, &wrong_kind), util::LockResult::CannotWrite);
    EXPECT_EQ(wrong_kind, "");
}

TEST(LockDirectory, ReleaseFreesTheLockButKeepsTheFile)
{
    // Two locks are held at once to show that releasing one leaves the other alone.
    TempDir first_dir, second_dir;
    ASSERT_EQ(util::LockDirectory(first_dir.path(), ".lock"), util::LockResult::Ok);
    ASSERT_EQ(util::LockDirectory(second_dir.path(), ".lock"), util::LockResult::Ok);

    ReleaseDirectoryLock(first_dir.path(), ".lock");
    EXPECT_TRUE(LockIsFree(first_dir.path() / ".lock"));
    EXPECT_FALSE(LockIsFree(second_dir.path() / ".lock"));
    // Releasing what is not held does nothing.
    ReleaseDirectoryLock(first_dir.path(), ".lock");

    ReleaseAllDirectoryLocks();
    EXPECT_TRUE(LockIsFree(second_dir.path() / ".lock"));
    EXPECT_TRUE(fs::exists(first_dir.path() / ".lock"));
    EXPECT_TRUE(fs::exists(second_dir.path() / ".lock"));
}
