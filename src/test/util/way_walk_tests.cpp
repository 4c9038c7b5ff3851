#include <util/fs_helpers.h>
#include <wallet/walletutil.h>

#include <test/util/file_helpers.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

size_t OpenDescriptors()
{
    size_t n{0};
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator{"/proc/self/fd"}) ++n;
    return n;
}

/** Whether descriptor fd is the folder at path. */
bool IsFolderAt(int fd, const fs::path& path)
{
    struct stat a{}, b{};
    return fd != -1 && ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/** A chain of links at dir/prefix<first>..prefix<last>, each to the next, the last to end. */
void LinkChain(const fs::path& dir, const std::string& prefix, int first, int last, const fs::path& end)
{
    for (int i{first}; i <= last; ++i) {
        const fs::path link{dir / std::filesystem::path{prefix + std::to_string(i)}};
        fs::create_symlink(i == last ? end : fs::path{std::filesystem::path{prefix + std::to_string(i + 1)}}, link);
    }
}

struct Judged {
    // The folder the file lies in when it is judged reachable; empty when not.
    fs::path folder;
    fs::path file;
    std::optional<std::string> loop;
    bool leads_nowhere{false};
};

Judged Reached(const fs::path& folder, const fs::path& file) { return {folder, file, std::nullopt, false}; }
Judged Nowhere() { return {{}, {}, std::nullopt, true}; }
Judged Loop(const std::string& text) { return {{}, {}, text, false}; }
// A folder on the way is missing or is no folder.
const Judged NOTHING{{}, {}, std::nullopt, false};

} // namespace

// The wallet's walk ends where the kernel's would, and says why it stopped where it cannot go on.
TEST(WayWalk, WalletFileIsFoundWhereTheKernelFindsIt)
{
    TempDir tmp;
    const fs::path d{tmp.path()};
    const fs::path sub{d / "sub"};
    const fs::path inner{sub / "inner"};
    fs::create_directories(inner);
    const fs::path odd{d / std::filesystem::path{std::string{"odd\xff"}}};
    fs::create_directory(odd);
    for (const fs::path& file : {d / "w", sub / "w2", inner / "w3"}) ASSERT_TRUE(WriteRaw(file, "x"));
    // The helper takes only UTF-8 names.
    const int made{::open((odd / "w").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600)};
    ASSERT_NE(made, -1);
    ::close(made);
    fs::create_symlink(sub / "w2", d / "absolute");
    fs::create_symlink("../w", sub / "up");
    fs::create_symlink("nothere", d / "dangling");
    fs::create_symlink("dangling", d / "to-dangling");
    fs::create_symlink("sub", d / "to-sub");
    fs::create_symlink("sub/inner", d / "deep");
    fs::create_symlink("w", d / "to-w");
    fs::create_symlink("loop", d / "loop");
    fs::create_symlink(odd, d / "to-odd");
    // c1 walks 40 links to w, as many as the kernel follows; c0 one more.
    LinkChain(d, "c", 0, 40, "w");

    struct Case {
        fs::path path;
        Judged judged;
    };
    const std::string too_many{"The link '" + fs::PathToUtf8String(d / "c40") + "' leads through too many links"};
    const std::vector<Case> cases{
        {d / "w", Reached(d, d / "w")},
        {d / "new", Reached(d, d / "new")},
        {d / "missing" / "new", NOTHING},
        {d / "w" / "x", NOTHING},
        {d / "w" / "", NOTHING},
        {d / "to-w" / "x", NOTHING},
        // The last name may be a folder: the caller's open of it as a file tells.
        {d / "sub", Reached(d, d / "sub")},
        {d / "sub" / "", Nowhere()},
        {d / "sub" / ".", Nowhere()},
        {d / "." / "sub" / ".." / "w", Reached(d, d / "w")},
        {d / "absolute", Reached(sub, sub / "w2")},
        {d / "sub" / "up", Reached(d, d / "w")},
        {d / "to-sub" / "new", Reached(sub, sub / "new")},
        {d / "to-sub", Reached(d, d / "sub")},
        // ".." from where the link led: read as text it would be d/w.
        {d / "deep" / ".." / "w2", Reached(sub, sub / "w2")},
        {d / "deep" / ".." / ".." / "w", Reached(d, d / "w")},
        {d / "dangling", Nowhere()},
        {d / "to-dangling", Nowhere()},
        {d / "dangling" / "", NOTHING},
        {d / "c1", Reached(d, d / "w")},
        {d / "c0", Loop(too_many)},
        {d / "loop", Loop("The link '" + fs::PathToUtf8String(d / "loop") + "' leads round in a loop")},
        {odd / "w", Reached(odd, odd / "w")},
        {d / "to-odd" / "new", Reached(odd, odd / "new")},
    };
    const size_t open_before{OpenDescriptors()};
    for (const Case& c : cases) {
        const wallet::JudgedWalletFolder got{wallet::OpenJudgedWalletFolder(c.path)};
        const std::string shown{fs::PathToEscapedText(c.path)};
        EXPECT_EQ(got.refusal, std::nullopt) << shown;
        EXPECT_EQ(got.loop, c.judged.loop) << shown;
        EXPECT_EQ(got.leads_nowhere, c.judged.leads_nowhere) << shown;
        if (c.judged.folder.empty()) {
            EXPECT_EQ(got.fd, -1) << shown;
        } else {
            EXPECT_EQ(got.file, c.judged.file) << shown;
            EXPECT_TRUE(IsFolderAt(got.fd, c.judged.folder)) << shown;
        }
        if (got.fd != -1) ::close(got.fd);
        // The link check walks the same way and finds nothing to refuse on it.
        EXPECT_EQ(ForeignLinkOnWayRefusal(c.path), std::nullopt) << shown;
    }
    EXPECT_EQ(OpenDescriptors(), open_before);
}

// Another user's link is judged wherever it comes on the way, right after 40 links too, but not
// past the link that ends the walk; it is named even where its name is not UTF-8.
TEST(WayWalk, ForeignLinkIsJudgedUpToTheLastLinkFollowed)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make a link of another user";
    constexpr uid_t OTHER_UID{65534};
    TempDir tmp;
    const fs::path shared{tmp.path() / "shared"};
    const fs::path target{tmp.path() / "target"};
    fs::create_directory(shared);
    fs::create_directory(target);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const auto theirs{[&](const fs::path& at) {
        fs::create_symlink(target, at);
        ASSERT_EQ(::lchown(at.c_str(), OTHER_UID, OTHER_UID), 0);
    }};
    theirs(shared / "theirs");
    const fs::path odd{shared / std::filesystem::path{std::string{"theirs\xff"}}};
    theirs(odd);
    // From c1 the other user's link comes after 40 of root's; from c0 the 41st of root's ends the walk first.
    LinkChain(shared, "c", 0, 40, "theirs");
    const std::string refused{"The link '" + fs::PathToUtf8String(shared / "theirs") + "' belongs to another user"};
    const std::string too_many{"The link '" + fs::PathToUtf8String(shared / "c40") + "' leads through too many links"};
    struct Case {
        fs::path path;
        std::optional<std::string> refusal;
        std::optional<std::string> loop;
    };
    const size_t open_before{OpenDescriptors()};
    for (const Case& c : std::vector<Case>{
             {shared / "c1" / "w", refused, std::nullopt},
             {shared / "c0" / "w", std::nullopt, too_many},
             {odd / "w", "The link '" + fs::PathToEscapedText(odd) + "' belongs to another user", std::nullopt},
         }) {
        const std::string shown{fs::PathToEscapedText(c.path)};
        EXPECT_EQ(ForeignLinkOnWayRefusal(c.path), c.refusal) << shown;
        const wallet::JudgedWalletFolder got{wallet::OpenJudgedWalletFolder(c.path)};
        EXPECT_EQ(got.refusal, c.refusal) << shown;
        EXPECT_EQ(got.loop, c.loop) << shown;
        EXPECT_EQ(got.fd, -1) << shown;
    }
    EXPECT_EQ(OpenDescriptors(), open_before);
}

// A user who may not search a folder on the way finds nothing there and is told of no loop or
// refusal; a final link into it leads nowhere.
TEST(WayWalk, FolderTheUserMayNotSearchEndsTheWay)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const fs::path closed{tmp.path() / "closed"};
    ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
    ASSERT_TRUE(WriteRaw(closed / "w", "x"));
    fs::create_symlink(closed / "w", tmp.path() / "into-closed");
    fs::create_symlink(closed, tmp.path() / "to-closed");
    const pid_t child{::fork()};
    ASSERT_NE(child, -1);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
        struct Case {
            fs::path path;
            bool leads_nowhere;
        };
        int failed{0};
        int bit{1};
        for (const Case& c : std::vector<Case>{
                 {closed / "w", false},
                 {closed / "new", false},
                 {tmp.path() / "to-closed" / "w", false},
                 {tmp.path() / "into-closed", true},
             }) {
            const wallet::JudgedWalletFolder got{wallet::OpenJudgedWalletFolder(c.path)};
            if (got.fd != -1 || got.refusal || got.loop || got.leads_nowhere != c.leads_nowhere || ForeignLinkOnWayRefusal(c.path)) failed |= bit;
            bit <<= 1;
        }
        ::_exit(failed);
    }
    int status{0};
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bit i set: case i judged otherwise";
}
