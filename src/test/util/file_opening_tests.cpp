// The three ways a name is opened (made, read, appended) against every kind of thing that may sit
// at the name: a regular file, links to a file, to a FIFO and to nothing, a FIFO, a directory, a
// character device and a socket. A way that blocks on a FIFO shows as a test that never ends.
#include <util/fs_helpers.h>
#include <util/sqlite_open_files.h>

#include <test/util/file_helpers.h>
#include <util/readwritefile.h>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The states a name can be in before it is opened. Each of the four expectation tables in the
// tests has one row per value, so a new value needs a row in each, an entry in ALL_KINDS, a text
// in Name() and a case in Planted's constructor.
enum class Kind { Missing, Regular, LinkToFile, LinkToFifo, DanglingLink, Fifo, Directory, Device, Socket };

const char* Name(Kind kind)
{
    // The switch has no default, so a compiler that warns about unhandled enumerators reports a
    // kind added without a text. The "?" below is reached just by a value outside the enumeration.
    switch (kind) {
    case Kind::Missing: return "nothing";
    case Kind::Regular: return "regular file";
    case Kind::LinkToFile: return "link to a file";
    case Kind::LinkToFifo: return "link to a FIFO";
    case Kind::DanglingLink: return "dangling link";
    case Kind::Fifo: return "FIFO";
    case Kind::Directory: return "directory";
    case Kind::Device: return "character device";
    case Kind::Socket: return "socket";
    }
    return "?";
}

// For the tests whose expectation is a short rule instead of a table. The array takes its size
// from this list, so nothing complains when a kind is left out: it would simply go untested there.
constexpr std::array ALL_KINDS{Kind::Missing, Kind::Regular, Kind::LinkToFile, Kind::LinkToFifo, Kind::DanglingLink,
                               Kind::Fifo, Kind::Directory, Kind::Device, Kind::Socket};

/** What a link's target holds: it must come out of every case byte for byte. */
const std::string PRECIOUS{"the target of a planted link"};

/** A directory with one thing of the given kind at "name", and the targets the links point at. */
class Planted
{
public:
    // Both link targets are made for every kind, even where no link is planted, so that
    // ExpectTargetsUntouched() can check the same things in every case. Failures are reported with
    // EXPECT, since GoogleTest's ASSERT macros return from the function and cannot be used in a
    // constructor.
    explicit Planted(Kind kind) : m_kind{kind}
    {
        EXPECT_TRUE(WriteRaw(Target(), PRECIOUS));
        // Nothing reads or writes this FIFO yet, so a blocking open through a link to it would
        // wait for the other end and hang the test.
        EXPECT_EQ(::mkfifo(TargetFifo().c_str(), 0600), 0);
        switch (kind) {
        case Kind::Missing: break;
        case Kind::Regular: EXPECT_TRUE(WriteRaw(Path(), "old contents")); break;
        case Kind::LinkToFile: fs::create_symlink(Target(), Path()); break;
        case Kind::LinkToFifo: fs::create_symlink(TargetFifo(), Path()); break;
        // Dangling() is just a name: nothing is made there, so a file found at it later was
        // created through the link.
        case Kind::DanglingLink: fs::create_symlink(Dangling(), Path()); break;
        case Kind::Fifo: EXPECT_EQ(::mkfifo(Path().c_str(), 0600), 0); break;
        case Kind::Directory: fs::create_directory(Path()); break;
        case Kind::Device:
            // The numbers of /dev/null; making a device node needs privilege.
            m_skipped = ::mknod(Path().c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0;
            // A failed mknod is a skip and not a test failure, as an ordinary user may not make
            // device nodes. Path() is then missing, which is why a test has to ask Skipped()
            // before it trusts the kind.
            if (m_skipped) std::cout << "[  NOTE    ] character device case skipped: mknod failed (" << std::strerror(errno) << ")\n";
            break;
        case Kind::Socket: {
            // The descriptor is stored before the length check, so the destructor closes it on the
            // skipped path as well.
            m_socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // Zeroed as a whole, so the path copied in below without a terminator still ends in a
            // zero byte.
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            const std::string native{Path().native()};
            // The comparison keeps one byte for that zero. On Linux sun_path has 108 bytes: a path
            // of 107 characters is bound, one of 108 is skipped.
            m_skipped = native.size() >= sizeof(addr.sun_path);
            if (m_skipped) {
                std::cout << "[  NOTE    ] socket case skipped: the temporary folder's path is too long for a socket\n";
                break;
            }
            std::copy(native.begin(), native.end(), addr.sun_path);
            // It is bind that makes the socket's entry in the directory. No listen follows,
            // because the tests need just the thing at the name and no connection to it.
            EXPECT_EQ(::bind(m_socket, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
            break;
        }
        }
    }
    ~Planted()
    {
        // The body of a destructor runs before the members are destroyed, so the socket is closed
        // while the directory object still exists.
        if (m_socket != -1) ::close(m_socket);
    }

    // When true, nothing of the requested kind sits at Path() and the expectations for that kind
    // do not apply.
    bool Skipped() const { return m_skipped; }
    fs::path Path() const { return m_dir.path() / "name"; }
    fs::path Dir() const { return m_dir.path(); }
    fs::path Target() const { return m_dir.path() / "target"; }
    fs::path TargetFifo() const { return m_dir.path() / "target-fifo"; }
    fs::path Dangling() const { return m_dir.path() / "dangling-target"; }
    // Looks at the name itself without following a link. A link that was replaced by a file
    // therefore shows as a changed type, and a missing name gives not_found instead of an
    // exception.
    std::filesystem::file_type Type() const { return fs::symlink_status(Path()).type(); }

    /** Nothing a link points at was written or made, and no temporary is left behind. */
    void ExpectTargetsUntouched() const
    {
        // Catches a write that went through a link to the regular file, whether it appended,
        // truncated or overwrote.
        EXPECT_EQ(ReadRaw(Target()), PRECIOUS);
        // A FIFO replaced by a regular file would pass a mere existence check, so the type is
        // compared.
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(TargetFifo())));
        // Asks without following links, so even a new link at this name would be noticed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(Dangling())));
        // Compared as a list and not as a count, so a failure prints the names that were left.
        EXPECT_EQ(TemporariesIn(Dir()), std::vector<std::string>{});
    }

private:
    Kind m_kind;
    TempDir m_dir;
    // Stays -1 for every kind but Socket, which tells the destructor that there is nothing to
    // close.
    int m_socket{-1};
    bool m_skipped{false};
};

// Turns success into an empty string, so one comparison with the expected text covers both
// outcomes: "" means it had to succeed, anything else is the reason it had to give. The
// untranslated text is used, which keeps the comparison independent of the language.
std::string ErrorOf(const util::Result<void>& result) { return result ? "" : result.error().original; }
// The same for results that carry a value. It takes a reference and leaves the value alone, so a
// result that owns a file or a hold keeps it.
template <typename T>
std::string ErrorOf(const util::Result<T>& result)
{
    return result ? "" : result.error().original;
}

// O_NONBLOCK is a status flag of the open file, read with F_GETFL. The descriptor must be valid: a
// failing fcntl returns -1, which has every bit set and would read as true.
bool IsNonBlocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }
// Close-on-exec belongs to the descriptor and not to the open file, hence F_GETFD here. The same
// need for a valid descriptor applies.
bool IsCloseOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

} // namespace

// Each row is opened in three ways one after the other on the same planted name. That is possible
// because an open for reading must change nothing, which the type and the targets confirm at the
// end of the row.
TEST(OpenForReading, OnlyARegularFileUnlessTheCallerAcceptsDevicesAndFifos)
{
    // The reasons are written out once here, so a changed message has to be changed in one place
    // per test.
    const std::string link{"it is a symbolic link"}, dir{"it is a directory"}, other{"it is not a regular file"};
    const struct {
        Kind kind;
        // "" = opened; "missing" = success without a descriptor.
        std::string regular_only, with_devices, followed;
    } cases[]{
        {Kind::Missing, "missing", "missing", "missing"},
        {Kind::Regular, "", "", ""},
        {Kind::LinkToFile, link, link, ""},
        {Kind::LinkToFifo, link, link, other},
        {Kind::DanglingLink, link, link, "missing"},
        {Kind::Fifo, other, "", other},
        {Kind::Directory, dir, dir, dir},
        {Kind::Device, other, "", other},
        {Kind::Socket, other, other, other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Name(c.kind));
        Planted planted{c.kind};
        if (planted.Skipped()) continue;
        // Taken before the first open, so the comparison after the loop covers all three.
        const auto before{planted.Type()};
        // Pairs each way of calling with its column. For LinkToFifo the first two refuse the link
        // itself, while the third follows it and judges what it finds, giving "it is not a regular
        // file" although the name is a link.
        for (const auto& [readable, final_link, expected] : {std::tuple{Readable::RegularFile, FinalLink::Refuse, c.regular_only},
                                                             std::tuple{Readable::AlsoDevicesAndFifos, FinalLink::Refuse, c.with_devices},
                                                             std::tuple{Readable::RegularFile, FinalLink::Follow, c.followed}}) {
            const auto fd{OpenDescriptorForReading(planted.Path(), readable, final_link)};
            // The word is tested before the empty string because it stands for a different
            // success: the call succeeds and hands out no descriptor.
            if (expected == "missing") {
                ASSERT_TRUE(fd) << ErrorOf(fd);
                // A caller must therefore check two things, the result and then the descriptor,
                // before it reads.
                EXPECT_EQ(*fd, -1);
            } else if (expected.empty()) {
                ASSERT_TRUE(fd) << ErrorOf(fd);
                ASSERT_NE(*fd, -1);
                // The type is taken from the open descriptor and not from the name, so it
                // describes the very thing that was opened, also behind a followed link.
                struct stat st{};
                ASSERT_EQ(::fstat(*fd, &st), 0);
                // A regular file reads blocking again; a FIFO or device stays non-blocking for its waiting reader.
                EXPECT_EQ(IsNonBlocking(*fd), !S_ISREG(st.st_mode));
                // Without the flag a program started by this process would inherit the descriptor.
                EXPECT_TRUE(IsCloseOnExec(*fd));
                ::close(*fd);
            } else {
                EXPECT_EQ(ErrorOf(fd), expected);
            }
        }
        // Opening must not have replaced or removed what sat at the name.
        EXPECT_EQ(planted.Type(), before);
        planted.ExpectTargetsUntouched();
    }
}

TEST(OpenForReading, StreamReadsARegularFileAndNothingIsNull)
{
    TempDir dir;
    ASSERT_TRUE(WriteRaw(dir.path() / "peers.dat", "contents"));
    const auto opened{OpenForReading(dir.path() / "peers.dat", Readable::RegularFile, FinalLink::Refuse)};
    ASSERT_TRUE(opened);
    ASSERT_NE(*opened, nullptr);
    char buffer[16]{};
    // The buffer has room for 16 bytes and the file holds 8, so the short count shows that the
    // stream ends where the file does.
    EXPECT_EQ(std::fread(buffer, 1, sizeof(buffer), *opened), 8u);
    EXPECT_EQ(std::string(buffer, 8), "contents");
    std::fclose(*opened);
    const auto missing{OpenForReading(dir.path() / "absent", Readable::RegularFile, FinalLink::Refuse)};
    ASSERT_TRUE(missing);
    // Absence is a success with a null stream. Code that tests the result alone would go on to use
    // a null pointer.
    EXPECT_EQ(*missing, nullptr);
    // Whole-file reads take the same way.
    EXPECT_EQ(ReadFileContents(dir.path() / "peers.dat", FinalLink::Refuse), (std::pair<bool, std::string>{true, "contents"}));
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    // The FIFO has no writer, so a blocking open would wait here without end. The call has to come
    // back with a failure and no contents.
    EXPECT_EQ(ReadFileContents(dir.path() / "fifo", FinalLink::Refuse), (std::pair<bool, std::string>{false, ""}));
}

// Followed, a dangling link opens just like a missing name: success and no stream.
// DanglingLinkReason is what tells the two apart, and it must stay silent for every other kind,
// the missing name included.
TEST(OpenForReading, NothingFoundThroughALinkToNothingSaysSo)
{
    for (const Kind kind : ALL_KINDS) {
        SCOPED_TRACE(Name(kind));
        const Planted planted{kind};
        if (planted.Skipped()) continue;
        const auto opened{OpenForReading(planted.Path(), Readable::RegularFile, FinalLink::Follow)};
        // Asked for each kind and after the open, so it also shows that the open made nothing at
        // the link's target.
        const std::optional<bilingual_str> reason{DanglingLinkReason(planted.Path())};
        if (kind == Kind::DanglingLink) {
            ASSERT_TRUE(opened);
            EXPECT_EQ(*opened, nullptr);
            ASSERT_TRUE(reason);
            EXPECT_EQ(reason->original, "it is a dangling link");
        } else {
            EXPECT_FALSE(reason);
        }
        // Only some kinds give a stream: the regular file and the link to one. For a missing name
        // the result is good and the pointer null, so both are tested.
        if (opened && *opened) std::fclose(*opened);
        planted.ExpectTargetsUntouched();
    }
}

TEST(OpenForAppending, RegularFilesOnlyAndALinkFollowedOnlyWhenAskedButTheUsersLogTakesPipesAndDevices)
{
    // As in the reading table, these are compared with the untranslated text of the error.
    const std::string link{"it is a symbolic link"}, dir{"it is a directory"}, other{"it is not a regular file"};
    const struct {
        Kind kind;
        // "" = appended at the name (or, followed, at the link's target); the debug log's way
        // follows a final link.
        std::string refused, followed, user_log;
    } cases[]{
        {Kind::Missing, "", "", ""},
        {Kind::Regular, "", "", ""},
        {Kind::LinkToFile, link, "", ""},
        {Kind::LinkToFifo, link, other, ""},
        {Kind::DanglingLink, link, "", ""},
        {Kind::Fifo, other, other, ""},
        {Kind::Directory, dir, dir, dir},
        {Kind::Device, other, other, ""},
        {Kind::Socket, other, other, other},
    };
    // The three columns as calls: Refuse passes FinalLink::Refuse with AppendTo::RegularFile,
    // Follow passes FinalLink::Follow with AppendTo::RegularFile, and UserLog passes
    // FinalLink::Follow with AppendTo::UserLog.
    enum class Way { Refuse, Follow, UserLog };
    for (const auto& c : cases) {
        for (const Way way : {Way::Refuse, Way::Follow, Way::UserLog}) {
            SCOPED_TRACE(std::string{Name(c.kind)} + (way == Way::Follow ? ", followed" : way == Way::UserLog ? ", the user's log" : ""));
            // Planted anew for each way, because a successful append changes things: a missing
            // name becomes a file, and a second append would find the first one's line.
            Planted planted{c.kind};
            if (planted.Skipped()) continue;
            // A reader on the FIFOs: without one an open for writing fails at once, with one it would succeed.
            const int fifo_reader{::open(planted.TargetFifo().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
            // Opened just for a FIFO at the name itself. The non-blocking flag lets this open
            // return although there is no writer yet.
            const int name_reader{c.kind == Kind::Fifo ? ::open(planted.Path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1};
            const auto before{planted.Type()};
            const std::string& expected{way == Way::Refuse ? c.refused : way == Way::Follow ? c.followed : c.user_log};
            // The user's log differs from Follow just in the last argument, so a row such as Fifo,
            // refused in one column and opened in the other, rests on AppendTo alone.
            const auto opened{OpenForAppending(planted.Path(), way == Way::Refuse ? FinalLink::Refuse : FinalLink::Follow,
                                               way == Way::UserLog ? AppendTo::UserLog : AppendTo::RegularFile)};
            if (expected.empty()) {
                ASSERT_TRUE(opened) << ErrorOf(opened);
                // The stream must block even if the open had to be non-blocking: on a non-blocking
                // descriptor a write to a full pipe fails instead of waiting, and the line would
                // be lost.
                EXPECT_FALSE(IsNonBlocking(::fileno(*opened)));
                EXPECT_TRUE(IsCloseOnExec(::fileno(*opened)));
                std::fputs("+line\n", *opened);
                // The line sits in the stream's buffer until this close flushes it, so the checks
                // on what was written come after it.
                std::fclose(*opened);
                if (c.kind == Kind::Fifo || c.kind == Kind::LinkToFifo) {
                    char got[16]{};
                    // Six bytes are the five characters of "+line" and the newline. They are still
                    // in the pipe after the writer closed, because the reader opened above kept
                    // the FIFO in use.
                    EXPECT_EQ(::read(c.kind == Kind::Fifo ? name_reader : fifo_reader, got, sizeof(got)), 6);
                    EXPECT_EQ(std::string{got}, "+line\n");
                } else if (c.kind != Kind::Device) {
                    const bool through_link{c.kind == Kind::LinkToFile || c.kind == Kind::DanglingLink};
                    // Where the bytes must have gone. A dangling link leads to a file that the
                    // append itself creates, a link to a file leads to the existing target, and
                    // the other kinds are written at the name.
                    const fs::path written{c.kind == Kind::DanglingLink ? planted.Dangling() : through_link ? planted.Target() : planted.Path()};
                    // Appending keeps what was there. The regular file must read "old
                    // contents+line\n", while the target made through a dangling link holds the
                    // new line alone.
                    const std::string old{c.kind == Kind::Regular ? "old contents" : c.kind == Kind::LinkToFile ? PRECIOUS : ""};
                    EXPECT_EQ(ReadRaw(written), old + "+line\n");
                }
                // Only a missing name changes its type. A link that was followed must still be a
                // link, not a file put in its place.
                EXPECT_EQ(planted.Type(), c.kind == Kind::Missing ? std::filesystem::file_type::regular : before);
            } else {
                EXPECT_EQ(ErrorOf(opened), expected);
                EXPECT_EQ(planted.Type(), before);
                // Checked just on refusal, since a successful append through a link changes a
                // target on purpose.
                planted.ExpectTargetsUntouched();
            }
            // The readers are closed last, after the data has been read, and -1 marks the one that
            // was not opened.
            if (fifo_reader != -1) ::close(fifo_reader);
            if (name_reader != -1) ::close(name_reader);
        }
    }
}

TEST(OpenForAppending, TheUsersLogRefusesAFifoWithoutAReaderAtOnceAndAnotherUsersFile)
{
    TempDir dir;
    const fs::path fifo{dir.path() / "collector"};
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // POSIX lets a non-blocking open for writing fail at once when no process reads the FIFO. The
    // call must report that as its own reason and neither wait nor name a general failure.
    EXPECT_EQ(ErrorOf(OpenForAppending(fifo, FinalLink::Follow, AppendTo::UserLog)), "it is a FIFO without a reader");
    fs::create_symlink(fifo, dir.path() / "link");
    // The same FIFO reached by a link gives the same reason, as the check is on what the link
    // leads to.
    EXPECT_EQ(ErrorOf(OpenForAppending(dir.path() / "link", FinalLink::Follow, AppendTo::UserLog)), "it is a FIFO without a reader");

    // What follows needs chown to another user. The FIFO checks above have already run for
    // everybody.
    if (::geteuid() != 0) {
        std::cout << "[  NOTE    ] another user's file case skipped: only root can give a file away\n";
        return;
    }
    const fs::path theirs{dir.path() / "theirs.log"};
    ASSERT_TRUE(WriteRaw(theirs, "their lines\n"));
    // Any owner but the user running the test would do; that user is root at this point.
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    fs::create_symlink(theirs, dir.path() / "to-theirs");
    // Named directly and by a link, so the owner that counts is that of the file and not of the
    // link, which root made.
    for (const fs::path& path : {theirs, dir.path() / "to-theirs"}) {
        SCOPED_TRACE(path.filename().native());
        EXPECT_EQ(ErrorOf(OpenForAppending(path, FinalLink::Follow, AppendTo::UserLog)), "it belongs to another user");
    }
    // Both refusals came before a byte was written.
    EXPECT_EQ(ReadRaw(theirs), "their lines\n");
}

// The way that writes into an existing file instead of putting a new one in its place. It must not
// create anything, which is why the missing name is refused here with the system's own message
// while the other ways of writing accept it.
TEST(WriteIntoPreparedFile, OnlyARegularFileOfThisUserWithOneName)
{
    const std::string link{"it is a symbolic link"}, other{"it is not a regular file"};
    const struct {
        Kind kind;
        // "" = written in place.
        std::string refused;
    } cases[]{
        {Kind::Missing, "No such file or directory (2)"},
        {Kind::Regular, ""},
        {Kind::LinkToFile, link},
        {Kind::LinkToFifo, link},
        {Kind::DanglingLink, link},
        {Kind::Fifo, other},
        {Kind::Directory, "it is a directory"},
        {Kind::Device, other},
        {Kind::Socket, other},
    };
    for (const auto& c : cases) {
        // A FIFO fails in two different places: without a reader the open for writing cannot
        // succeed, with one it can, and then the type has to be noticed. Both must give the same
        // reason, so each row runs twice.
        for (const bool fifo_reader : {false, true}) {
            SCOPED_TRACE(std::string{Name(c.kind)} + (fifo_reader ? ", a reader on the FIFOs" : ""));
            Planted planted{c.kind};
            if (planted.Skipped()) continue;
            // The reader is opened just for a FIFO at the name. For the other kinds the second
            // pass repeats the first.
            const int reader{fifo_reader && c.kind == Kind::Fifo ? ::open(planted.Path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1};
            const auto before{planted.Type()};
            // Kept in a variable and not const, because the object returned holds the file and
            // Empty() is called on it below.
            auto written{WriteIntoPreparedFile(planted.Path(), "4242\n", OWNER_ONLY_FILE_PERMS)};
            if (c.refused.empty()) {
                ASSERT_TRUE(written) << ErrorOf(written);
                // The old contents are longer than the new ones. Had the file been overwritten
                // without being cut, it would read "4242\nontents".
                EXPECT_EQ(ReadRaw(planted.Path()), "4242\n");
                // The permissions passed in are applied to the file that already existed.
                EXPECT_EQ(fs::status(planted.Path()).permissions(), OWNER_ONLY_FILE_PERMS);
                // Emptying goes through the object that wrote the file. The file stays in place
                // with no contents, since whoever prepared it may not let this user make it again.
                ASSERT_TRUE(written->Empty());
                EXPECT_EQ(ReadRaw(planted.Path()), "");
            } else {
                EXPECT_EQ(ErrorOf(written), c.refused);
                EXPECT_EQ(planted.Type(), before);
                // Refused, so nothing may have reached a link's target, the FIFO behind a link
                // included.
                planted.ExpectTargetsUntouched();
            }
            if (reader != -1) ::close(reader);
        }
    }
}

// The question depends on who asks, so the directory and its files are set up as root and the
// calls are made in a child that has become another user.
TEST(IsInPreparedDirectory, OnlySomethingInADirectoryThisUserMayNotWrite)
{
    if (::geteuid() != 0) {
        std::cout << "[  NOTE    ] skipped: a directory root may not write needs a read-only mount; run as root to switch to another user\n";
        return;
    }
    TempDir dir;
    // As an init script leaves them: root's directory, the service user's file; and one the user may write.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    // The second name is not created. It shows that a directory the user may not write is not
    // enough: something has to be there.
    const fs::path prepared{dir.path() / "zeltard.pid"}, missing{dir.path() / "missing.pid"};
    ASSERT_TRUE(WriteRaw(prepared, ""));
    ASSERT_EQ(::chown(prepared.c_str(), 65534, 65534), 0);
    // The contrast: a directory the other user owns, where a file can be replaced in the ordinary
    // way.
    fs::create_directory(dir.path() / "own");
    ASSERT_EQ(::chown((dir.path() / "own").c_str(), 65534, 65534), 0);
    const fs::path own{dir.path() / "own" / "zeltard.pid"};
    ASSERT_TRUE(WriteRaw(own, ""));
    ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
    // Asked as root, before the switch, about the same file for which the child expects a yes.
    EXPECT_FALSE(IsInPreparedDirectory(prepared)) << "root may write any directory";

    // Giving up root cannot be undone in this process, and the later steps and tests need it, so a
    // child does it.
    const pid_t child{::fork()};
    // The child leaves by _exit on every path. A return or exit would run the test framework's end
    // and destructors such as TempDir's a second time, on a directory the parent still uses. The
    // exit code carries the outcome.
    if (child == 0) {
        // The group goes first: once the user id is changed, the process no longer has the
        // privilege to change its group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        // If the user cannot even reach the directory through its parents, the answers below would
        // say nothing, so this gets a code of its own that the parent reads as a skip.
        if (::access(dir.path().c_str(), X_OK) != 0) ::_exit(20);
        if (!IsInPreparedDirectory(prepared)) ::_exit(1);
        if (IsInPreparedDirectory(missing)) ::_exit(2);
        if (IsInPreparedDirectory(own)) ::_exit(3);
        // The answer is put to use: the file can really be written in the directory that cannot
        // be. No permissions are given, so its mode is left alone.
        if (!WriteIntoPreparedFile(prepared, "99\n", std::nullopt)) ::_exit(4);
        ::_exit(0);
    }
    int status{0};
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit code, so this is checked before WEXITSTATUS is read.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 20) {
        std::cout << "[  NOTE    ] skipped: the temporary folder's parents are closed to other users\n";
        return;
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the prepared file, 2: nothing there, 3: a writable directory, 4: the write, 10: setuid";
    // Read by the parent after the child is gone, so it shows what reached the file and not a
    // buffer of the child's.
    EXPECT_EQ(ReadRaw(prepared), "99\n");
}

TEST(WriteIntoPreparedFile, AHardLinkOrAnotherUsersFileIsRefusedAndKept)
{
    TempDir dir;
    const fs::path path{dir.path() / "zeltard.pid"};
    ASSERT_TRUE(WriteRaw(dir.path() / "precious", "precious"));
    // Gives the file "precious" a second name. Writing in place through either name would change
    // the contents seen through both, which is why the number of links matters to this way of
    // writing.
    ASSERT_EQ(::link((dir.path() / "precious").c_str(), path.c_str()), 0);
    EXPECT_EQ(ErrorOf(WriteIntoPreparedFile(path, "1\n", std::nullopt)), "it has more than one hard link");
    // The refusal has to come before the file is cut, or this would read empty.
    EXPECT_EQ(ReadRaw(dir.path() / "precious"), "precious");
    // Takes away one name; the file lives on as "precious". The next part starts with a fresh file
    // of a single name.
    fs::remove(path);

    // Its mode stays the script's unless one is given.
    ASSERT_TRUE(WriteRaw(path, "older and longer\n"));
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    // The object returned is a temporary and ends with this statement, so its hold on the file is
    // over before the later calls.
    ASSERT_TRUE(WriteIntoPreparedFile(path, "7\n", std::nullopt));
    // The old text was longer, so leftovers of it would show after the new line.
    EXPECT_EQ(ReadRaw(path), "7\n");
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    if (::geteuid() != 0) {
        std::cout << "[  NOTE    ] another user's file case skipped: only root can give a file away\n";
        return;
    }
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    // Root could write this file whatever its mode, so the refusal comes from comparing the owner
    // and not from the system.
    EXPECT_EQ(ErrorOf(WriteIntoPreparedFile(path, "1\n", std::nullopt)), "it belongs to another user");
    EXPECT_EQ(ReadRaw(path), "7\n");
}

TEST(WriteIntoPreparedFile, AFileAnotherRunHoldsIsRefusedAndKept)
{
    // Two nodes named the same prepared PID file (or cookie): the second must neither take the
    // first's number away nor empty the file when it stops.
    TempDir dir;
    // Both runs are played by this one process, so the hold has to work between two opens in the
    // same process as well.
    const fs::path path{dir.path() / "zeltard.pid"};
    ASSERT_TRUE(WriteRaw(path, ""));
    // Kept in a variable, as the hold lasts as long as the object does.
    auto first{WriteIntoPreparedFile(path, "100\n", std::nullopt)};
    ASSERT_TRUE(first && first->Held());
    // The file belongs to this user and has one name, so the hold of the first object is the only
    // reason left to refuse.
    EXPECT_EQ(ErrorOf(WriteIntoPreparedFile(path, "200\n", std::nullopt)), "another process is using it");
    // Neither cut nor overwritten by the refused attempt.
    EXPECT_EQ(ReadRaw(path), "100\n");

    // Once the first run let it go (stopped, or killed), the next one writes it.
    ASSERT_TRUE(first->Empty());
    *first = PreparedFile{};
    // The same call that was refused a moment ago succeeds once the first object has been replaced
    // by an empty one.
    ASSERT_TRUE(WriteIntoPreparedFile(path, "300\n", std::nullopt));
    EXPECT_EQ(ReadRaw(path), "300\n");
}

// Here a new file is written beside the name and then moved to it, so nothing at the name is
// opened for writing. Each kind is tried with and without leave to replace; the two columns differ
// just for a regular file.
TEST(CreateTemporaryFile, PlacedOnlyOverNothingOrARegularFileOfThisUser)
{
    const std::string link{"it is a symbolic link"}, dir{"it is a directory"}, other{"it is not a regular file"};
    const struct {
        Kind kind;
        // "" = placed.
        std::string replacing, not_replacing;
    } cases[]{
        {Kind::Missing, "", ""},
        {Kind::Regular, "", "it already exists"},
        {Kind::LinkToFile, link, link},
        {Kind::LinkToFifo, link, link},
        {Kind::DanglingLink, link, link},
        {Kind::Fifo, other, other},
        {Kind::Directory, dir, dir},
        {Kind::Device, other, other},
        {Kind::Socket, other, other},
    };
    for (const auto& c : cases) {
        for (const IfExists if_exists : {IfExists::Replace, IfExists::Fail}) {
            SCOPED_TRACE(std::string{Name(c.kind)} + (if_exists == IfExists::Fail ? ", not replacing" : ""));
            // A fresh directory for each of the two ways, since the first may have replaced what
            // was planted.
            Planted planted{c.kind};
            if (planted.Skipped()) continue;
            // A second name of an old regular file shows whether it was rewritten in place or replaced.
            if (c.kind == Kind::Regular) fs::create_hard_link(planted.Path(), planted.Dir() / "second-name");
            const auto before{planted.Type()};
            const std::string& expected{if_exists == IfExists::Fail ? c.not_replacing : c.replacing};
            // The result is kept, as its identity is compared with the name below.
            const auto made{MakeFileWithContents(planted.Path(), "new", OWNER_ONLY_FILE_PERMS, if_exists)};
            if (expected.empty()) {
                ASSERT_TRUE(made) << ErrorOf(made);
                EXPECT_EQ(planted.Type(), std::filesystem::file_type::regular);
                EXPECT_EQ(ReadRaw(planted.Path()), "new");
                struct stat st{};
                ASSERT_EQ(::lstat(planted.Path().c_str(), &st), 0);
                // The name must lead to the very file that was made. lstat does not follow links,
                // so a link to that file would not pass.
                EXPECT_EQ(made->Identity(), (FileIdentity{st.st_dev, st.st_ino}));
                // The mask keeps the permission bits together with the set-user, set-group and
                // sticky bits, so an extra one of those would fail the comparison too.
                EXPECT_EQ(st.st_mode & 07777, 0600u);
            } else {
                EXPECT_EQ(ErrorOf(made), expected);
                EXPECT_EQ(planted.Type(), before);
            }
            if (c.kind == Kind::Regular) {
                // The second name still leads to the old file. Rewritten in place it would read
                // "new"; replaced or refused, it keeps the old text.
                EXPECT_EQ(ReadRaw(planted.Dir() / "second-name"), "old contents");
            }
            // Also after success: no temporary may be left once the file is in place.
            planted.ExpectTargetsUntouched();
        }
    }
}

TEST(CreateTemporaryFile, AnotherUsersFileIsNotReplaced)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    TempDir dir;
    const fs::path path{dir.path() / "zeltard.pid"};
    ASSERT_TRUE(WriteRaw(path, "theirs"));
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    // Root has the right to replace the file, so the refusal rests on the owner check alone.
    EXPECT_EQ(ErrorOf(MakeFileWithContents(path, "4588\n")), "it belongs to another user");
    EXPECT_EQ(ReadRaw(path), "theirs");
    // The temporary written for the attempt went away with the refusal.
    EXPECT_EQ(TemporariesIn(dir.path()), std::vector<std::string>{});
}

TEST(CreateTemporaryFile, AShortFreshNameBesideTheFinalOne)
{
    TempDir dir;
    // The longest name a directory entry may have: the temporary must not need more.
    const fs::path final_path{dir.path() / std::string(255, 'w')};
    // The umask belongs to the whole process. It is set to zero so that the mode asked for arrives
    // in full, and put back right after the one call that needs it.
    const mode_t old_umask{::umask(0)};
    auto temp{CreateTemporaryFile(final_path, DEFAULT_FILE_PERMS)};
    ::umask(old_umask);
    ASSERT_TRUE(temp) << ErrorOf(temp);
    // It has to be in the same directory, because a rename works just within one file system.
    EXPECT_EQ(temp->Path().parent_path(), dir.path());
    const std::string name{temp->Path().filename().native()};
    EXPECT_TRUE(name.starts_with(TEMPORARY_FILE_PREFIX)) << name;
    // The length comes from the prefix and a fixed number of characters and not from the final
    // name. A name built by adding to these 255 characters would be too long for a directory
    // entry.
    EXPECT_EQ(name.size(), TEMPORARY_FILE_PREFIX.size() + 25);
    EXPECT_EQ(temp->FinalPath(), final_path);
    struct stat st{};
    ASSERT_EQ(::fstat(temp->Descriptor(), &st), 0);
    // All of the mode asked for, as the umask was zero. With the usual mask of 022 it would be
    // 0644.
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    // The access mode is a value and not a set of bits, so it is cut out with O_ACCMODE before it
    // is compared.
    EXPECT_EQ(::fcntl(temp->Descriptor(), F_GETFL) & O_ACCMODE, O_WRONLY);
    EXPECT_TRUE(IsCloseOnExec(temp->Descriptor()));
    EXPECT_EQ(temp->Identity(), (FileIdentity{st.st_dev, st.st_ino}));

    // Two temporaries for one name never share a name.
    auto second{CreateTemporaryFile(final_path)};
    ASSERT_TRUE(second);
    // The first temporary still exists here, so the second has to pick another name and may not
    // take over the first one's file.
    EXPECT_NE(second->Path(), temp->Path());

    // Written through the descriptor itself, so there is no stream buffer to flush before the file
    // is placed.
    ASSERT_EQ(::write(temp->Descriptor(), "data", 4), 4);
    ASSERT_TRUE(temp->Place());
    EXPECT_EQ(ReadRaw(final_path), "data");
    // Not placed: gone with its owner.
    const fs::path second_path{second->Path()};
    { auto dropped{std::move(*second)}; }
    // The path was copied before the object was moved away. The object moved to is the owner now,
    // and its end removes the file.
    EXPECT_FALSE(fs::exists(fs::symlink_status(second_path)));
    // Neither is left: one was renamed to the final name, the other was dropped.
    EXPECT_EQ(TemporariesIn(dir.path()), std::vector<std::string>{});
}

TEST(CreateTemporaryFile, AStreamTakenIsWrittenThenPlaced)
{
    TempDir dir;
    const fs::path final_path{dir.path() / "fee_estimates.dat"};
    auto temp{CreateTemporaryFile(final_path)};
    ASSERT_TRUE(temp);
    // The stream takes the descriptor over, so the caller closes it with fclose and the temporary
    // must not close it again.
    std::FILE* file{temp->TakeStream()};
    ASSERT_NE(file, nullptr);
    // -1 says that the temporary no longer has a descriptor of its own. It still owns the name and
    // can place or remove the file.
    EXPECT_EQ(temp->Descriptor(), -1);
    std::fputs("estimates", file);
    // The order counts: commit needs the open stream, the close has to succeed so that nothing
    // stays in its buffer, and just then is the file given its final name.
    ASSERT_TRUE(FileCommit(file));
    ASSERT_EQ(std::fclose(file), 0);
    ASSERT_TRUE(temp->Place());
    EXPECT_EQ(ReadRaw(final_path), "estimates");
}

TEST(CreateTemporaryFile, WhatAppearsAtTheNamesMeanwhileIsKept)
{
    TempDir dir;
    const fs::path final_path{dir.path() / "utxo.dat"};

    // Not replacing: a file that appears at the final name after the check is not replaced.
    auto temp{CreateTemporaryFile(final_path)};
    ASSERT_TRUE(temp);
    // Put there after the temporary was made, so a check at creation could not have seen it. The
    // refusal has to happen at the moment of placing.
    ASSERT_TRUE(WriteRaw(final_path, "the caller's"));
    EXPECT_EQ(ErrorOf(temp->Place(IfExists::Fail)), "it already exists");
    EXPECT_EQ(ReadRaw(final_path), "the caller's");
    // The temporary is gone although its owner still exists: a failed Place cleans up by itself.
    EXPECT_EQ(TemporariesIn(dir.path()), std::vector<std::string>{});

    // Replacing: a link that appears at the final name is refused; the temporary goes.
    fs::remove(final_path);
    auto second{CreateTemporaryFile(final_path)};
    ASSERT_TRUE(second);
    ASSERT_TRUE(WriteRaw(dir.path() / "target", PRECIOUS));
    fs::create_symlink(dir.path() / "target", final_path);
    // The default is to replace, yet a link is still refused. A plain rename would have succeeded
    // and thrown the link away.
    EXPECT_EQ(ErrorOf(second->Place()), "it is a symbolic link");
    EXPECT_EQ(ReadRaw(dir.path() / "target"), PRECIOUS);
    // Kept as a link, and its target unchanged: neither the name nor what it leads to was written.
    EXPECT_TRUE(fs::is_symlink(final_path));
    EXPECT_EQ(TemporariesIn(dir.path()), std::vector<std::string>{});

    // A temporary swapped for someone else's file is not removed by its owner's clean-up.
    auto third{CreateTemporaryFile(dir.path() / "other")};
    ASSERT_TRUE(third);
    // Copied now, because the checks go on after the object has let its file go.
    const fs::path third_path{third->Path()};
    // From here on the name holds a different file from the one the object made. Clean-up by name
    // alone would delete it.
    fs::remove(third_path);
    ASSERT_TRUE(WriteRaw(third_path, "someone else's"));
    third->Discard();
    EXPECT_EQ(ReadRaw(third_path), "someone else's");
}

TEST(RemoveStaleTemporaryFiles, OnlyThisNamesRegularFiles)
{
    TempDir dir;
    const fs::path peers{dir.path() / "peers.dat"};
    // Gives a name as a temporary for final_path would have it, free to be filled by hand. The
    // path is copied into the return value before temp ends and removes its own file, so nothing
    // holds the name afterwards.
    const auto name_of_a_temporary{[](const fs::path& final_path) {
        auto temp{CreateTemporaryFile(final_path)};
        return temp ? temp->Path() : fs::path{};
    }};
    // Left as a killed run leaves them: one file for peers.dat, one for anchors.dat, a link for peers.dat.
    const fs::path stale{name_of_a_temporary(peers)};
    const fs::path other_name{name_of_a_temporary(dir.path() / "anchors.dat")};
    const fs::path link{name_of_a_temporary(peers)};
    ASSERT_TRUE(WriteRaw(stale, "stale"));
    ASSERT_TRUE(WriteRaw(other_name, "anchors' own"));
    ASSERT_TRUE(WriteRaw(dir.path() / "target", PRECIOUS));
    fs::create_symlink(dir.path() / "target", link);

    // One, for the plain file: the temporary for anchors.dat belongs to another name, and the link
    // is not a regular file although its name fits.
    EXPECT_EQ(RemoveStaleTemporaryFiles(peers), 1);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_EQ(ReadRaw(other_name), "anchors' own");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(ReadRaw(dir.path() / "target"), PRECIOUS);
    // The link still carries a fitting name, and it is neither removed nor counted as removed.
    EXPECT_EQ(RemoveStaleTemporaryFiles(peers), 0);
}

TEST(RemoveFileIfSame, OnlyTheFileThisRunMade)
{
    TempDir dir;
    const fs::path path{dir.path() / "zeltard.pid"};
    // The result stands for the file that was made and not for its name, and everything below
    // depends on that difference.
    const auto made{MakeFileWithContents(path, "1\n")};
    ASSERT_TRUE(made);
    // Replaced meanwhile, by a file or a link to one: kept.
    ASSERT_TRUE(WriteRaw(dir.path() / "theirs", "another process's"));
    // The rename puts another file at the name in one step, so the name exists throughout and only
    // its identity changes.
    fs::rename(dir.path() / "theirs", path);
    EXPECT_EQ(ErrorOf(RemoveFileIfSame(path, *made)), "it is not the file this process made");
    EXPECT_EQ(ReadRaw(path), "another process's");
    fs::remove(path);
    const auto again{MakeFileWithContents(dir.path() / "elsewhere", "1\n")};
    ASSERT_TRUE(again);
    // A link whose target is exactly the file this run made. The name is still not that file, so
    // it stays.
    fs::create_symlink(dir.path() / "elsewhere", path);
    EXPECT_FALSE(RemoveFileIfSame(path, *again));
    EXPECT_TRUE(fs::exists(dir.path() / "elsewhere"));
    fs::remove(path);
    // Nothing there is no failure; the file itself goes.
    EXPECT_TRUE(RemoveFileIfSame(path, *made));
    const auto ours{MakeFileWithContents(path, "1\n")};
    ASSERT_TRUE(ours);
    // The plain case: nothing has changed since the file was made, so the name goes.
    EXPECT_TRUE(RemoveFileIfSame(path, *ours));
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));

    // Removed by someone else and made again under the name: a file system hands the freed inode
    // to the next file it makes, but never while the made file is held.
    for (int round = 0; round < 20; ++round) {
        // Kept through the whole round, which is the point of the loop: while it holds the file,
        // the number of the removed file cannot be given to the one written next.
        const auto held{MakeFileWithContents(path, "1\n")};
        ASSERT_TRUE(held);
        fs::remove(path);
        ASSERT_TRUE(WriteRaw(path, "made later"));
        // If the hold were missing, the new file could get the old identity and be deleted here as
        // this run's own. Many rounds make such reuse likely to show.
        EXPECT_EQ(ErrorOf(RemoveFileIfSame(path, *held)), "it is not the file this process made");
        EXPECT_EQ(ReadRaw(path), "made later");
        fs::remove(path);
    }
    // A default-made object stands for no file, so it matches none, even at a name that exists.
    EXPECT_EQ(ErrorOf(RemoveFileIfSame(dir.path() / "elsewhere", MadeFile{})), "it is not the file this process made");
}

namespace {
/** Whether a POSIX write lock is held on path, as a process other than its holder sees it. */
bool AnotherProcessSeesAWriteLock(const fs::path& path)
{
    // F_GETLK does not report the locks of the process that asks, and a child made by fork does
    // not inherit them. The question therefore has to come from a child.
    const pid_t child{::fork()};
    if (child == 0) {
        const int fd{::open(path.c_str(), O_RDWR)};
        struct flock probe{};
        // F_GETLK asks whether this write lock could be had. If so, it changes the type to
        // F_UNLCK; if not, it fills in the lock that stands in the way. F_WRLCK afterwards means
        // that another process holds a write lock.
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        ::_exit(fd != -1 && ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type == F_WRLCK ? 0 : 1);
    }
    int status{0};
    // A child that could not be started, was killed or could not open the file counts as no lock
    // seen, so a caller expecting a lock fails instead of passing by accident.
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
} // namespace

TEST(MadeFile, LettingGoDropsNoLockOnTheFile)
{
    TempDir dir;
    const fs::path path{dir.path() / "wallet.dat"};
    ASSERT_TRUE(WriteRaw(path, "database"));
    // A library's POSIX lock on the file, as SQLite takes it: closing any other ordinary
    // descriptor of the file would drop it.
    const int library_fd{::open(path.c_str(), O_RDWR | O_CLOEXEC)};
    ASSERT_NE(library_fd, -1);
    // Start and length are zero, which in a POSIX lock means the whole file, however long it
    // grows.
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(library_fd, F_SETLK, &lock), 0);
    {
        // The hold is taken while the library's descriptor is open, and it ends with this block.
        const auto held{MadeFile::Hold(path, library_fd)};
        ASSERT_TRUE(held) << ErrorOf(held);
        EXPECT_TRUE(held->Held());
    }
    // Asked after the block, as the danger is in the letting go: a POSIX lock is dropped when its
    // process closes any ordinary descriptor of the file.
    EXPECT_TRUE(AnotherProcessSeesAWriteLock(path)) << "the library's lock went with the hold";
    ::close(library_fd);

    // A hold is only of a regular file, and with a descriptor only of that descriptor's file.
    ASSERT_TRUE(WriteRaw(dir.path() / "other", "other"));
    const int other_fd{::open((dir.path() / "other").c_str(), O_RDONLY | O_CLOEXEC)};
    // The descriptor is open and the path exists, but they are two different files.
    EXPECT_EQ(ErrorOf(MadeFile::Hold(path, other_fd)), "it is not the file this process made");
    ::close(other_fd);
    fs::create_symlink(path, dir.path() / "link");
    EXPECT_EQ(ErrorOf(MadeFile::Hold(dir.path() / "link")), "it is a symbolic link");
}

TEST(RemoveStaleTemporaryFiles, ATemporaryStillBeingWrittenStays)
{
    TempDir dir;
    const fs::path final_path{dir.path() / "w.bak"};
    // Written by descriptor, by a stream already closed (between the copy and Place), and a
    // name made by CreateNewFile with its descriptor open: each is a live writer's.
    auto by_descriptor{CreateTemporaryFile(final_path)};
    auto by_stream{CreateTemporaryFile(final_path)};
    ASSERT_TRUE(by_descriptor && by_stream);
    // The descriptor passes to the stream, and the fclose below ends it. Still, the temporary must
    // count as being written until it is placed, or a sweep in between would take the finished
    // copy.
    std::FILE* stream{by_stream->TakeStream()};
    ASSERT_NE(stream, nullptr);
    std::fputs("copy", stream);
    ASSERT_EQ(std::fclose(stream), 0);
    const fs::path restoring{dir.path() / "wallet.dat.restoring"};
    // This way gives a plain descriptor and no owning object; as long as it is open, the file
    // counts as held.
    const auto created{CreateNewFile(restoring)};
    ASSERT_TRUE(created);

    // Both temporaries have fitting names and are regular files. They are spared just because
    // their writers are alive.
    EXPECT_EQ(RemoveStaleTemporaryFiles(final_path), 0);
    EXPECT_FALSE(RemoveAbandonedTemporaryFile(by_descriptor->Path()));
    EXPECT_FALSE(RemoveAbandonedTemporaryFile(restoring));
    // Two, as the third file's name is not that of a temporary.
    EXPECT_EQ(TemporariesIn(dir.path()).size(), 2u);
    // Shows that the sweep left the file usable, not merely present.
    ASSERT_TRUE(by_stream->Place());
    EXPECT_EQ(ReadRaw(final_path), "copy");

    // Once the writer is gone (a kill closes its descriptors just so), the sweep removes them.
    ::close(*created);
    EXPECT_TRUE(RemoveAbandonedTemporaryFile(restoring));
    // Copied first, since the file is made to look abandoned after its owner has let go.
    const fs::path left{by_descriptor->Path()};
    ASSERT_TRUE(WriteRaw(dir.path() / "left", "left by a kill"));
    by_descriptor->Discard();
    // A plain file gets the temporary's name, with nobody holding it: what is left when a writer
    // is killed.
    fs::rename(dir.path() / "left", left);
    EXPECT_EQ(RemoveStaleTemporaryFiles(final_path), 1);
    EXPECT_EQ(TemporariesIn(dir.path()), std::vector<std::string>{});
}

TEST(RemoveStaleTemporaryFiles, AnotherProcessesTemporaryStaysUntilThatProcessIsKilled)
{
    // A second node on a shared wallet directory, making a backup there while this one starts.
    TempDir dir;
    const fs::path final_path{dir.path() / "w.bak"};
    // The first pipe carries one byte from the child, saying that its temporary exists. The second
    // keeps the child waiting: nothing is written to it, and its writing end stays open.
    int made[2], hold[2];
    ASSERT_EQ(::pipe(made), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t child{::fork()};
    if (child == 0) {
        // Made in the child, so the sweep in the parent has to notice a writer in a different
        // process.
        auto temp{CreateTemporaryFile(final_path)};
        const char ready{temp ? 'y' : 'n'};
        if (::write(made[1], &ready, 1) != 1) ::_exit(1);
        char never;
        (void)::read(hold[0], &never, 1);
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    char ready{0};
    // Waits for the child's byte. Without it the sweep could run before there is a temporary, and
    // finding nothing would look like sparing it.
    ASSERT_EQ(::read(made[0], &ready, 1), 1);
    ASSERT_EQ(ready, 'y');
    ASSERT_EQ(TemporariesIn(dir.path()).size(), 1u);
    // Zero removed, and the next line confirms that the file is still there.
    EXPECT_EQ(RemoveStaleTemporaryFiles(final_path), 0);
    EXPECT_EQ(TemporariesIn(dir.path()).size(), 1u);

    // SIGKILL leaves no chance for a destructor, so the file stays behind, while the kernel closes
    // the descriptors that marked it as held.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status{0};
    // Waiting for the end makes sure the child is gone before the sweep. kill alone returns while
    // the process may still exist.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(RemoveStaleTemporaryFiles(final_path), 1);
    EXPECT_EQ(TemporariesIn(dir.path()), std::vector<std::string>{});
    for (const int fd : {made[0], made[1], hold[0], hold[1]}) ::close(fd);
}

TEST(RemoveStaleTemporaryFiles, WritersOfOneNameAtOnceWithSweepsMeanwhile)
{
    TempDir dir;
    const fs::path final_path{dir.path() / "w.bak"};
    // Four writers with 150 rounds each make 600 temporaries for one name, all while the sweeper
    // runs.
    constexpr int WRITERS{4}, ROUNDS{150};
    std::atomic<bool> writing{true};
    // What a backup to the same name and a start's sweep of the directory do meanwhile.
    std::thread sweeper{[&] {
        while (writing) {
            RemoveStaleTemporaryFiles(final_path);
            // The second sweep goes by the names found in the directory. Any of them may have been
            // placed or removed since the listing, so a vanished name has to be harmless.
            for (const std::string& name : TemporariesIn(dir.path())) RemoveAbandonedTemporaryFile(dir.path() / name);
        }
    }};
    // One list per writer, each touched by one thread, so no lock is needed. They are read after
    // the joins.
    std::vector<std::string> failures[WRITERS];
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w) {
        // The writer's number is captured by value, because the loop variable changes while the
        // threads run.
        writers.emplace_back([&, w] {
            for (int round = 0; round < ROUNDS; ++round) {
                auto temp{CreateTemporaryFile(final_path, OWNER_ONLY_FILE_PERMS)};
                if (!temp) {
                    failures[w].push_back(ErrorOf(temp));
                    continue;
                }
                // Between TakeStream, the close and Place the file must stay protected from the
                // sweeper, and this loop passes through that stretch in every round.
                std::FILE* stream{temp->TakeStream()};
                const bool written{stream != nullptr && std::fputs("a copy", stream) >= 0 && std::fclose(stream) == 0};
                // Each failure is recorded as text, so a sweep that took a live temporary shows as
                // the reason Place gave.
                if (const auto placed{temp->Place()}; !written || !placed) failures[w].push_back(written ? ErrorOf(placed) : "write");
            }
        });
    }
    for (std::thread& writer : writers) writer.join();
    // Set after the writers have finished, so the sweeper runs beside them to the end. Then it can
    // be joined.
    writing = false;
    sweeper.join();
    for (int w = 0; w < WRITERS; ++w) EXPECT_EQ(failures[w], std::vector<std::string>{}) << "writer " << w;
    // All writers place the same text, so it does not matter which came last; a partly written
    // file would differ.
    EXPECT_EQ(ReadRaw(final_path), "a copy");
    EXPECT_EQ(TemporariesIn(dir.path()), std::vector<std::string>{});
}

TEST(RemoveRegularFile, ALinkOrFifoIsKept)
{
    for (const Kind kind : ALL_KINDS) {
        SCOPED_TRACE(Name(kind));
        Planted planted{kind};
        if (planted.Skipped()) continue;
        const auto removed{RemoveRegularFile(planted.Path())};
        // A missing name counts as success, as the state asked for already holds. Everything else
        // but a regular file has to stay.
        const bool goes{kind == Kind::Regular || kind == Kind::Missing};
        EXPECT_EQ(removed.has_value(), goes) << ErrorOf(removed);
        // Does not follow links, so a link that was removed, or kept with its target gone, is not
        // confused with the other.
        EXPECT_EQ(fs::exists(fs::symlink_status(planted.Path())), !goes);
        planted.ExpectTargetsUntouched();
    }
}

TEST(MoveIntoPlace, OnlyARegularFileMoves)
{
    TempDir dir;
    ASSERT_TRUE(WriteRaw(dir.path() / "target", PRECIOUS));
    fs::create_symlink(dir.path() / "target", dir.path() / "banlist.json");
    // A rename would happily move the link itself, leaving the backup name pointing at the target.
    // It is refused at the source.
    EXPECT_EQ(ErrorOf(MoveIntoPlace(dir.path() / "banlist.json", dir.path() / "banlist.json.bak")), "it is a symbolic link");
    EXPECT_TRUE(fs::is_symlink(dir.path() / "banlist.json"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "banlist.json.bak")));

    ASSERT_TRUE(WriteRaw(dir.path() / "settings.json", "unreadable"));
    ASSERT_TRUE(WriteRaw(dir.path() / "settings.json.corrupt", "an older copy"));
    // An existing regular file at the destination is replaced, so a second corrupt copy takes the
    // place of the first.
    EXPECT_TRUE(MoveIntoPlace(dir.path() / "settings.json", dir.path() / "settings.json.corrupt"));
    EXPECT_EQ(ReadRaw(dir.path() / "settings.json.corrupt"), "unreadable");
    // Unlike removal, a move with nothing to move is a failure.
    EXPECT_FALSE(MoveIntoPlace(dir.path() / "absent", dir.path() / "x"));
}

namespace {
/** A FIFO with a reader and a writer of this process's own, the reader as a waiting stream. */
class WaitingPipe
{
public:
    // The order avoids a wait: the reading end is opened first without blocking, so the blocking
    // open for writing below finds a reader and returns.
    explicit WaitingPipe(std::function<bool()> interrupted)
    {
        EXPECT_EQ(::mkfifo(Path().c_str(), 0600), 0);
        const auto fd{OpenDescriptorForReading(Path(), Readable::AlsoDevicesAndFifos, FinalLink::Refuse)};
        EXPECT_TRUE(fd && *fd != -1);
        // The stream takes the descriptor, and the callback lets a test end a wait for data.
        m_file = OpenWaitingReadStream(*fd, std::move(interrupted));
        m_writer = ::open(Path().c_str(), O_WRONLY | O_CLOEXEC);
    }
    ~WaitingPipe()
    {
        // The test may have closed the writer already; CloseWriter() can be called twice.
        CloseWriter();
        if (m_file) std::fclose(m_file);
    }
    fs::path Path() const { return m_dir.path() / "blocks.fifo"; }
    std::FILE* File() const { return m_file; }
    // The texts used are far smaller than what a pipe takes in one go, so the count must match in
    // full.
    void Write(std::string_view text) { EXPECT_EQ(::write(m_writer, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
    void CloseWriter()
    {
        if (m_writer != -1) ::close(m_writer);
        // Reset so that the destructor does not close a number that may meanwhile belong to
        // something else.
        m_writer = -1;
    }

private:
    TempDir m_dir;
    std::FILE* m_file{nullptr};
    int m_writer{-1};
};
} // namespace

TEST(OpenWaitingReadStream, AReadReturnsWhatHasArrivedAndEndsWithTheWriter)
{
    WaitingPipe pipe{[] { return false; }};
    ASSERT_NE(pipe.File(), nullptr);
    // The writer keeps the pipe open: a read for 8 MiB must not wait for all of them.
    std::vector<char> buffer(8 << 20);
    pipe.Write("first part");
    // The answer is the 10 bytes written, not the 8 MiB asked for. An ordinary stream would go on
    // reading until its request was filled or the writer closed.
    EXPECT_EQ(std::fread(buffer.data(), 1, buffer.size(), pipe.File()), 10u);
    EXPECT_EQ(std::string(buffer.data(), 10), "first part");
    pipe.Write("second");
    EXPECT_EQ(std::fread(buffer.data(), 1, buffer.size(), pipe.File()), 6u);
    // Short reads so far, yet not the end: as the writer is still open, more may come.
    EXPECT_FALSE(std::feof(pipe.File()));
    pipe.Write("last");
    pipe.CloseWriter();
    // Counted over several reads, since the last bytes and the end of the file need not arrive in
    // the same one.
    size_t got{0};
    while (!std::feof(pipe.File())) got += std::fread(buffer.data() + got, 1, buffer.size() - got, pipe.File());
    EXPECT_EQ(std::string(buffer.data(), got), "last");
}

TEST(OpenWaitingReadStream, AnInterruptEndsTheWaitForAWriter)
{
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    // No writer ever comes: only the interrupt ends the read.
    const auto fd{OpenDescriptorForReading(dir.path() / "fifo", Readable::AlsoDevicesAndFifos, FinalLink::Refuse)};
    ASSERT_TRUE(fd && *fd != -1);
    // Declared before the stream, whose callback refers to it, so it is still there whenever a
    // read asks.
    int asked{0};
    // Says no twice and yes the third time, so the wait has to ask again and again and cannot
    // settle for the first answer.
    std::FILE* file{OpenWaitingReadStream(*fd, [&] { return ++asked >= 3; })};
    ASSERT_NE(file, nullptr);
    char buffer[64];
    EXPECT_EQ(std::fread(buffer, 1, sizeof(buffer), file), 0u);
    // The interrupt looks like the end of the file and not like an error, so a reader's ordinary
    // loop stops.
    EXPECT_TRUE(std::feof(file));
    // Exactly three: after the yes, nothing asked again.
    EXPECT_EQ(asked, 3);
    std::fclose(file);
}

TEST(CreateNewFile, OnlyANameThatIsFree)
{
    for (const Kind kind : ALL_KINDS) {
        SCOPED_TRACE(Name(kind));
        Planted planted{kind};
        if (planted.Skipped()) continue;
        const auto fd{CreateNewFile(planted.Path(), OWNER_ONLY_FILE_PERMS)};
        // Just the free name may be taken. There is no leave to replace here, so a regular file is
        // refused like the rest.
        if (kind == Kind::Missing) {
            ASSERT_TRUE(fd) << ErrorOf(fd);
            EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_ACCMODE, O_WRONLY);
            EXPECT_TRUE(IsCloseOnExec(*fd));
            ::close(*fd);
            EXPECT_EQ(planted.Type(), std::filesystem::file_type::regular);
        } else {
            // Links get their own reason; a directory, a FIFO, a device or a socket merely
            // "already exists", as no type check is needed to refuse them.
            const bool link{kind == Kind::LinkToFile || kind == Kind::LinkToFifo || kind == Kind::DanglingLink};
            EXPECT_EQ(ErrorOf(fd), link ? "it is a symbolic link" : "it already exists");
        }
        planted.ExpectTargetsUntouched();
    }
}

namespace {
/** The exclusive flock another program's loaded wallet holds on its file: a description of its own. */
class ForeignLoader
{
public:
    /** As a loading program does: the flock and the loaded wallet's mark; or, for a program that
     *  merely locks the file (a backup tool), the flock alone. */
    enum class Holds { LoadedWallet, FlockOnly };
    // Opens the file for itself. An flock belongs to one open file description, so this one
    // conflicts with locks taken through other opens even within this process, just as another
    // program's would.
    explicit ForeignLoader(const fs::path& path, Holds holds = Holds::LoadedWallet) : m_fd{::open(path.c_str(), O_RDWR | O_CLOEXEC)}
    {
        // Does not wait: if the file is already locked, the object is made anyway and Locked()
        // says no. Tests have to ask before they rely on it.
        m_locked = m_fd != -1 && ::flock(m_fd, LOCK_EX | LOCK_NB) == 0;
        if (m_locked && holds == Holds::LoadedWallet) MarkLoadedWallet(m_fd);
    }
    ~ForeignLoader()
    {
        // Closing the one descriptor of this open file releases the flock.
        if (m_fd != -1) ::close(m_fd);
    }
    bool Locked() const { return m_locked; }

private:
    int m_fd;
    bool m_locked{false};
};

/** Whether a loader of another program would get path's flock now. */
bool FreeForAnotherLoader(const fs::path& path)
{
    // Finds out by really taking the lock. It is let go when loader ends, after the answer has
    // been read from it.
    const ForeignLoader loader{path};
    return loader.Locked();
}
} // namespace

TEST(LoadedElsewhere, NoReplaceOrRemoveTakesAWalletFileOrItsJournal)
{
    TempDir dir;
    const fs::path data{dir.path() / "wallet.dat"};
    // SQLite names its rollback journal after the database with "-journal" added, so this name
    // belongs to the wallet beside it.
    const fs::path journal{dir.path() / "wallet.dat-journal"};
    struct Act {
        const char* name;
        // Each act is put into the same form, a path in and an error or nothing out, so that one
        // loop can expect the same refusal of them all.
        std::function<util::Result<void>(const fs::path&)> run;
    };
    const std::vector<Act> acts{
        {"a made file placed over it", [](const fs::path& p) -> util::Result<void> {
             if (auto made{MakeFileWithContents(p, "a copy")}; !made) return util::Error{made.error()};
             return {};
         }},
        {"a temporary moved over it", [](const fs::path& p) -> util::Result<void> {
             // Beside the target, so the move stays within one file system.
             const fs::path from{p.parent_path() / "moved"};
             if (!WriteRaw(from, "a copy")) return util::Error{UntranslatedText("write")};
             auto moved{MoveIntoPlace(from, p)};
             // A refused move leaves the source in place; without this it would still be there in
             // the next round.
             fs::remove(from);
             return moved;
         }},
        {"removed", [](const fs::path& p) { return RemoveRegularFile(p); }},
        {"removed as made here", [](const fs::path& p) -> util::Result<void> {
             // Held on its own account, so the identity fits and the loaded wallet is the only
             // thing that can stop the removal.
             auto held{MadeFile::Hold(p)};
             if (!held) return util::Error{held.error()};
             return RemoveFileIfSame(p, *held);
         }},
    };
    for (const fs::path& target : {data, journal}) {
        for (const Act& act : acts) {
            SCOPED_TRACE(fs::PathToUtf8String(target.filename()) + ": " + act.name);
            // Both files are written anew each round, as the act that went ahead in the round
            // before has replaced or removed one.
            ASSERT_TRUE(WriteRaw(data, "the wallet"));
            ASSERT_TRUE(WriteRaw(journal, "its journal"));
            {
                // The lock is on the database even when the journal is the target. Taking away a
                // live journal would rob the other program of its way back from a half-done
                // transaction.
                const ForeignLoader loader{data};
                ASSERT_TRUE(loader.Locked());
                // The message names the path the caller gave, so for the journal it is the
                // journal's name that appears.
                EXPECT_EQ(ErrorOf(act.run(target)), "'" + fs::PathToUtf8String(target) + "' is the database of a wallet another program has loaded");
                EXPECT_EQ(ReadRaw(data), "the wallet");
                EXPECT_EQ(ReadRaw(journal), "its journal");
            }
            // Let go, the same act goes ahead; the guard's own lock is gone with it.
            EXPECT_TRUE(act.run(target));
            // The act may have just removed the file. Where it still exists, no lock may remain on
            // it from the check.
            if (fs::exists(data)) {
                EXPECT_TRUE(FreeForAnotherLoader(data));
            }
        }
    }
    // A flock the file's writer holds (a temporary being written) is no loaded wallet's.
    auto temp{CreateTemporaryFile(data)};
    ASSERT_TRUE(temp);
    // The temporary for the same name is open and locked by its writer; that lock is on a
    // different file and must not stop this one.
    const auto placed{MakeFileWithContents(data, "another copy")};
    EXPECT_TRUE(placed);
    EXPECT_EQ(ReadRaw(data), "another copy");
}

TEST(LoadedElsewhere, TheMakerKeepsTheFlockItHandedOverUntilItLetsGo)
{
    TempDir dir;
    const fs::path path{dir.path() / "wallet.dat"};
    const auto created{CreateNewFile(path, OWNER_ONLY_FILE_PERMS)};
    ASSERT_TRUE(created);
    // Tied to the descriptor just created, so the hold is on that very file even if the name were
    // changed in between.
    const auto made{MadeFile::Hold(path, *created)};
    ASSERT_TRUE(made);
    // In an optional, so the test can choose the moment at which it ends.
    std::optional<HandedOverLock> handed{HandedOverLock{*created}};
    ::close(*created);
    // The descriptor the file was made with is closed by now, yet the lock is still held: the
    // handed-over one does not depend on it.
    EXPECT_FALSE(FreeForAnotherLoader(path));
    // The database that opens the file takes it, then fails and closes: the maker still holds it,
    // so its clean-up removes a file no other program has loaded meanwhile.
    const int taken{TakeHandedOverLock(made->Identity())};
    ASSERT_NE(taken, -1);
    ::close(taken);
    // Closing the descriptor taken did not release the lock, which the maker shares until handed
    // is reset.
    EXPECT_FALSE(FreeForAnotherLoader(path));
    // The lock in the way is this process's own, so the removal goes ahead.
    EXPECT_TRUE(RemoveFileIfSame(path, *made));
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    handed.reset();

    // Once let go, a file another program took in between is that program's.
    ASSERT_TRUE(WriteRaw(path, "the wallet"));
    // The hold comes before the other program's lock and does not prevent it. Knowing the file is
    // not the same as owning its flock.
    const auto again{MadeFile::Hold(path)};
    ASSERT_TRUE(again);
    const ForeignLoader loader{path};
    ASSERT_TRUE(loader.Locked());
    // The identity still fits, but the file is in use elsewhere by now, and that outweighs it.
    EXPECT_FALSE(RemoveFileIfSame(path, *again));
    EXPECT_EQ(ReadRaw(path), "the wallet");
}

namespace {
/** Every descriptor the process may open taken, for as long as it lives: opens fail with EMFILE. */
class DescriptorsExhausted
{
public:
    DescriptorsExhausted()
    {
        ::getrlimit(RLIMIT_NOFILE, &m_old);
        // Duplicating descriptor 0 from number 0 upwards gives the lowest free number. It is
        // needed just as a number and closed at once. Descriptor 0 must be open.
        const int lowest_free{::fcntl(0, F_DUPFD_CLOEXEC, 0)};
        ::close(lowest_free);
        rlimit low{m_old};
        // The limit is one more than the highest number allowed. If 5 is the lowest free number,
        // the limit becomes 13 and the loop fills at most the eight numbers 5 to 12, instead of
        // the possibly huge range of the old limit.
        low.rlim_cur = static_cast<rlim_t>(lowest_free) + 8;
        ::setrlimit(RLIMIT_NOFILE, &low);
        // Runs until no number is left. From then on each open in this process fails, in whatever
        // function it happens.
        for (int fd; (fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) != -1;) m_fds.push_back(fd);
    }
    ~DescriptorsExhausted()
    {
        // Gives back just what the constructor took. The soft limit can then be raised to its old
        // value without privilege, as the hard limit was left as it was.
        for (const int fd : m_fds) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &m_old);
    }
    // A copy would close the same numbers a second time.
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

private:
    rlimit m_old{};
    std::vector<int> m_fds;
};
} // namespace

TEST(LoadedElsewhere, AFlockThatCannotBeTestedIsNoFreeFile)
{
    // Out of descriptors, the flock cannot be looked at: the file may be another program's loaded
    // wallet, so it stays, and a writer's file counts as held.
    TempDir dir;
    const fs::path data{dir.path() / "wallet.dat"};
    const fs::path journal{dir.path() / "wallet.dat-journal"};
    const fs::path from{dir.path() / "moved"};
    for (const fs::path& target : {data, journal}) {
        for (const bool remove : {false, true}) {
            SCOPED_TRACE(fs::PathToUtf8String(target.filename()) + (remove ? ": removed" : ": replaced"));
            ASSERT_TRUE(WriteRaw(data, "the wallet"));
            ASSERT_TRUE(WriteRaw(journal, "its journal"));
            ASSERT_TRUE(WriteRaw(from, "a copy"));
            // Opened before the descriptors run out, since it needs one itself.
            const ForeignLoader loader{data};
            ASSERT_TRUE(loader.Locked());
            // Declared outside the block, so that it outlives the shortage and can be examined
            // when files can be opened again.
            util::Result<void> acted;
            {
                const DescriptorsExhausted exhausted;
                // Neither a rename nor an unlink needs a descriptor, so the system would have let
                // both happen. The refusal has to come from the check that could not be made.
                acted = remove ? RemoveRegularFile(target) : MoveIntoPlace(from, target);
            }
            // The reason must be the real one, the system's text for EMFILE, and not a claim that
            // a wallet is loaded.
            EXPECT_NE(ErrorOf(acted).find("Too many open files"), std::string::npos) << ErrorOf(acted);
            EXPECT_EQ(ReadRaw(data), "the wallet");
            EXPECT_EQ(ReadRaw(journal), "its journal");
        }
    }
    auto temp{CreateTemporaryFile(data)};
    ASSERT_TRUE(temp);
    // Made after temp and therefore destroyed before it, so the temporary can be cleaned up with
    // descriptors at hand again.
    const DescriptorsExhausted exhausted;
    // The file cannot be looked at, and the answer falls on the careful side: held.
    EXPECT_TRUE(IsHeldByWriter(temp->Path()));
}

TEST(LoadedElsewhere, AFileAnotherProgramMerelyLocksIsRefusedWithoutBeingCalledAWallet)
{
    TempDir dir;
    const fs::path data{dir.path() / "wallet.dat"};
    const fs::path journal{dir.path() / "wallet.dat-journal"};
    using namespace std::string_view_literals;
    struct Case {
        // A string_view with a known length, because the third case contains a zero byte: taken as
        // a plain C string it would end after "SQLite format 3".
        std::string_view contents;
        ForeignLoader::Holds holds;
        // Chooses between the two messages. The file is refused in every case.
        bool called_a_wallet;
    };
    // SQLite's header counts as a wallet without the mark; an empty file (a data directory's
    // .lock, say) only with it, as a wallet being made carries it from its first moment.
    const std::vector<Case> cases{
        {"the wallet"sv, ForeignLoader::Holds::LoadedWallet, true},
        {"the wallet"sv, ForeignLoader::Holds::FlockOnly, false},
        {"SQLite format 3\0 and pages"sv, ForeignLoader::Holds::FlockOnly, true},
        {""sv, ForeignLoader::Holds::FlockOnly, false},
        {""sv, ForeignLoader::Holds::LoadedWallet, true},
    };
    for (const Case& c : cases) {
        for (const fs::path& target : {data, journal}) {
            // The first six characters are enough to tell the cases apart: "the wa", "SQLite" or
            // "empty".
            SCOPED_TRACE(std::string{c.contents.empty() ? "empty" : c.contents.substr(0, 6)} + (c.holds == ForeignLoader::Holds::FlockOnly ? ", flock only: " : ", loaded: ") +
                         fs::PathToUtf8String(target.filename()));
            ASSERT_TRUE(WriteRaw(data, std::string{c.contents}));
            ASSERT_TRUE(WriteRaw(journal, "its journal"));
            // Locks the database after it was written. The journal has no lock of its own and
            // shares the fate of its database.
            const ForeignLoader holder{data, c.holds};
            ASSERT_TRUE(holder.Locked());
            const std::string name{"'" + fs::PathToUtf8String(target) + "'"};
            // Nothing goes ahead just because the lock is not a wallet's; the difference is in the
            // wording alone.
            EXPECT_EQ(ErrorOf(RemoveRegularFile(target)), name + (c.called_a_wallet ? " is the database of a wallet another program has loaded" : " is locked by another program"));
            EXPECT_TRUE(fs::exists(target));
        }
    }
}

namespace {
/**
 * Another program that has a database open in SQLite and holds no flock on it (an older build, a
 * script): a child process, since this process's own record locks are invisible to its probes, and
 * SQLite must not be started in this one.
 */
class ForeignSQLiteHolder
{
public:
    /** The child opens path with SQLite's own file access and runs holding, then waits. */
    ForeignSQLiteHolder(const fs::path& path, const char* holding)
    {
        // If the pipes cannot be made, the object stays not ready and no child is started, which a
        // test sees through Ready().
        if (::pipe(m_ask) != 0 || ::pipe(m_answer) != 0) return;
        m_child = ::fork();
        if (m_child == 0) {
            sqlite3* db{nullptr};
            // Opened without leave to create, so a wrong path fails instead of making an empty
            // database.
            const bool opened{sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK};
            // The statements leave their transaction or lock standing, and the connection stays
            // open while the child waits, so the file is held for as long as this object lives.
            Answer(opened && sqlite3_exec(db, holding, nullptr, nullptr, nullptr) == SQLITE_OK);
            // One command per byte: 'w' tries a write and answers, anything else ends the child.
            // The child has its own copy of the pipe's writing end, so it gets no end of file when
            // the parent closes, and needs the "q" of the destructor.
            for (char asked; ::read(m_ask[0], &asked, 1) == 1 && asked == 'w';) {
                Answer(sqlite3_exec(db, "INSERT INTO t VALUES(2)", nullptr, nullptr, nullptr) == SQLITE_OK);
            }
            ::_exit(0);
        }
        // Waits for the child's first answer, so the lock is in place when the constructor
        // returns.
        m_ready = m_child > 0 && Read() == 'y';
    }
    ~ForeignSQLiteHolder()
    {
        // Asks the child to stop and waits until it has, so its locks are gone when the destructor
        // returns and a following step can count on that.
        if (m_child > 0) {
            (void)::write(m_ask[1], "q", 1);
            int status{0};
            ::waitpid(m_child, &status, 0);
        }
        for (const int fd : {m_ask[0], m_ask[1], m_answer[0], m_answer[1]}) ::close(fd);
    }
    bool Ready() const { return m_ready; }
    /** Whether the child's connection may write the database now (no waiting for a lock). */
    bool Writes() { return ::write(m_ask[1], "w", 1) == 1 && Read() == 'y'; }

private:
    void Answer(bool ok)
    {
        // Runs in the child, where there is no test to report to; a child that cannot answer just
        // ends.
        if (::write(m_answer[1], ok ? "y" : "n", 1) != 1) ::_exit(1);
    }
    char Read()
    {
        // Zero is neither 'y' nor 'n', so a child that died does not pass for one that agreed.
        char got{0};
        return ::read(m_answer[0], &got, 1) == 1 ? got : 0;
    }
    // The question goes from the parent to the child through m_ask, and the answer comes back
    // through m_answer. In both, index 0 is the end that is read.
    int m_ask[2]{-1, -1};
    int m_answer[2]{-1, -1};
    pid_t m_child{-1};
    bool m_ready{false};
};

/** Made in a child as well: SQLite started in this process would refuse the wallet's own set-up later. */
void MakeDatabase(const fs::path& path)
{
    const pid_t child{::fork()};
    if (child == 0) {
        sqlite3* db{nullptr};
        // The table t with its one row is what the statements of the holders read and write.
        const bool made{sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK &&
                        sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(1)", nullptr, nullptr, nullptr) == SQLITE_OK};
        ::_exit(made && sqlite3_close(db) == SQLITE_OK ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status{0};
    // By the time this returns the child has closed the database and ended, so no lock or journal
    // of the set-up is left.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
} // namespace

TEST(LoadedElsewhere, AFileAnotherProgramHoldsOpenInSQLiteWithoutAFlockIsNeitherReplacedNorRemoved)
{
    TempDir dir;
    const fs::path data{dir.path() / "wallet.dat"};
    const fs::path journal{dir.path() / "wallet.dat-journal"};
    struct Holding {
        const char* name;
        const char* sql;
        // Says whether this state leaves a journal on disk, and so whether the journal can serve
        // as a target.
        bool has_journal;
    };
    // Every state of a connection that holds a lock: reading, writing (its journal live), and a
    // database kept locked between transactions, as a loaded wallet of an older build keeps it.
    const std::vector<Holding> holdings{
        {"a read transaction", "BEGIN; SELECT count(*) FROM t", false},
        {"a write transaction", "BEGIN IMMEDIATE; INSERT INTO t VALUES(3)", true},
        {"kept locked", "PRAGMA locking_mode = EXCLUSIVE; INSERT INTO t VALUES(3)", false},
    };
    for (const Holding& holding : holdings) {
        for (const bool remove : {false, true}) {
            for (const fs::path& target : {data, journal}) {
                SCOPED_TRACE(std::string{holding.name} + (remove ? ", removed: " : ", replaced: ") + fs::PathToUtf8String(target.filename()));
                // A holder that ends in the middle of a write leaves its journal. SQLite would
                // roll such a journal back into the fresh database of the same name, so both go
                // first.
                fs::remove(data);
                fs::remove(journal);
                MakeDatabase(data);
                // Only a write transaction has a live journal.
                if (target == journal && !holding.has_journal) continue;
                // Started for each combination and ended with the round, so no lock reaches into
                // the next one.
                ForeignSQLiteHolder holder{data, holding.sql};
                ASSERT_TRUE(holder.Ready());
                // Read after the holder is ready, so for the journal it is the contents of the
                // live one that must come out unchanged.
                const std::string before{ReadRaw(target)};
                const fs::path from{dir.path() / "moved"};
                ASSERT_TRUE(WriteRaw(from, "a copy"));
                const util::Result<void> acted{remove ? RemoveRegularFile(target) : MoveIntoPlace(from, target)};
                // No flock is held here, so the refusal has to come from SQLite's own record
                // locks, and for the journal from those on its database.
                EXPECT_EQ(ErrorOf(acted), "'" + fs::PathToUtf8String(target) + "' is the database of a wallet another program has loaded");
                EXPECT_EQ(ReadRaw(target), before);
                // The refused move left its source behind, and a refused removal did not touch it.
                fs::remove(from);
            }
        }
    }
    // A connection that holds nothing (between transactions) has nothing that a replace could tear.
    fs::remove(data);
    MakeDatabase(data);
    // This statement reads no table and leaves no transaction, so the connection is open but
    // without a lock.
    ForeignSQLiteHolder idle{data, "SELECT 1"};
    ASSERT_TRUE(idle.Ready());
    EXPECT_TRUE(RemoveRegularFile(data));
}

TEST(LoadedElsewhere, AFileHeldForACopyIsWrittenByNoSQLiteUntilItIsLetGo)
{
    TempDir dir;
    const fs::path data{dir.path() / "wallet.dat"};
    MakeDatabase(data);
    {
        // Held by a connection already: refused, and its writes go on.
        ForeignSQLiteHolder reader{data, "BEGIN; SELECT count(*) FROM t"};
        ASSERT_TRUE(reader.Ready());
        const int fd{::open(data.c_str(), O_RDONLY | O_CLOEXEC)};
        ASSERT_NE(fd, -1);
        // The reader's lock makes the hold impossible, although it allows other readers: holding
        // means keeping writers out as well.
        EXPECT_EQ(ErrorOf(HoldAgainstOtherPrograms(data, fd)), "'" + fs::PathToUtf8String(data) + "' is the database of a wallet another program has loaded");
        ::close(fd);
        // The refused attempt and the close after it must leave nothing behind that stops the
        // other program's write.
        EXPECT_TRUE(reader.Writes());
    }
    // Its connection is open but idle, so it holds nothing when the hold is taken, and can later
    // be asked to write.
    ForeignSQLiteHolder writer{data, "SELECT 1"};
    ASSERT_TRUE(writer.Ready());
    const int fd{::open(data.c_str(), O_RDONLY | O_CLOEXEC)};
    ASSERT_NE(fd, -1);
    ASSERT_TRUE(HoldAgainstOtherPrograms(data, fd));
    // Asked twice, so the hold is seen to last and not to be used up by the first attempt that
    // meets it.
    EXPECT_FALSE(writer.Writes());
    EXPECT_FALSE(writer.Writes());
    // Other descriptors of the file this process closes meanwhile (a second copy of the same file
    // that ends first, a refused one, any read of it) leave the hold in place.
    for (const bool held_too : {true, false}) {
        SCOPED_TRACE(held_too ? "another hold let go" : "another descriptor closed");
        const int other{::open(data.c_str(), O_RDONLY | O_CLOEXEC)};
        ASSERT_NE(other, -1);
        // In the first pass the second descriptor takes a hold as well and gives it back, which
        // must not end the first one's; in the second it is just opened and closed.
        if (held_too) {
            ASSERT_TRUE(HoldAgainstOtherPrograms(data, other));
            LetGoOfHold(other);
        }
        // An ordinary close would not do: closing any descriptor of a file drops all POSIX locks
        // the process has on it, the first hold's included.
        CloseKeepingSQLiteLocks(other);
        EXPECT_FALSE(writer.Writes());
    }
    LetGoOfHold(fd);
    // Letting go is enough, even with the descriptor still open.
    EXPECT_TRUE(writer.Writes());
    ::close(fd);
    EXPECT_TRUE(writer.Writes());
}

TEST(LoadedElsewhere, APreparedFileAtAJournalsNameIsNeverWrittenIntoALoadedWallet)
{
    TempDir dir;
    const fs::path data{dir.path() / "wallet.dat"};
    const fs::path journal{dir.path() / "wallet.dat-journal"};
    ASSERT_TRUE(WriteRaw(data, "the wallet"));
    ASSERT_TRUE(WriteRaw(journal, "its journal"));
    {
        const ForeignLoader loader{data};
        ASSERT_TRUE(loader.Locked());
        // The file's own lock stops this one, and just the failure matters. The journal below
        // carries no lock of its own, so there the reason is checked.
        EXPECT_FALSE(WriteIntoPreparedFile(data, "1\n", std::nullopt));
        EXPECT_EQ(ErrorOf(WriteIntoPreparedFile(journal, "1\n", std::nullopt)),
                  "'" + fs::PathToUtf8String(journal) + "' is the database of a wallet another program has loaded");
        EXPECT_EQ(ReadRaw(data), "the wallet");
        EXPECT_EQ(ReadRaw(journal), "its journal");
    }
    // Written once the wallet is let go, and no other program loads it while the file is held.
    std::optional<PreparedFile> prepared;
    {
        auto written{WriteIntoPreparedFile(journal, "1\n", std::nullopt)};
        ASSERT_TRUE(written) << ErrorOf(written);
        // Moved out of the block, so the hold lives on in prepared after written has gone.
        prepared.emplace(std::move(*written));
    }
    EXPECT_EQ(ReadRaw(journal), "1\n");
    // A file held at the journal's name keeps its database from being loaded, as a loader would
    // take the contents for a journal of its own.
    EXPECT_FALSE(FreeForAnotherLoader(data));
    // Ends the hold at a chosen moment, and the database is free with it.
    prepared.reset();
    EXPECT_TRUE(FreeForAnotherLoader(data));
}

namespace {
size_t OpenDescriptorCount()
{
    size_t count{0};
    // Each entry is one open descriptor of this process. The one that reads the directory is
    // counted too, the same in every call, so the numbers are good for comparing and not as a
    // total.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator{"/proc/self/fd"}) ++count;
    return count;
}
} // namespace

TEST(OpenedBySQLite, ARefusalCostsNoDescriptorWhateverTheWayOrTheName)
{
    TempDir dir;
    const fs::path data{dir.path() / "wallet.dat"};
    ASSERT_TRUE(WriteRaw(data, "the wallet"));
    // Three ways to one file: its name, a second hard link and a symbolic link. A check that
    // compared paths would miss the last two.
    fs::create_hard_link(data, dir.path() / "hard.dat");
    fs::create_symlink(data, dir.path() / "link.dat");
    struct stat st{};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    const FileIdentity identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    // Says that a database has the file open, by device and inode, without SQLite being started in
    // this process.
    ASSERT_TRUE(RegisterOpenSQLiteFile(identity, data));
    // Counted after the registration, so whatever that may keep open is part of the baseline.
    const size_t before{OpenDescriptorCount()};
    for (const fs::path& path : {data, dir.path() / "hard.dat", dir.path() / "link.dat"}) {
        SCOPED_TRACE(path.native());
        const std::string refused{"'" + fs::PathToUtf8String(path) + "' is the database of a loaded wallet"};
        // Each refusal asked for many times, as a caller that repeats a call would.
        for (int round{0}; round < 100; ++round) {
            EXPECT_EQ(ErrorOf(OpenForReading(path, Readable::RegularFile, FinalLink::Follow)), refused);
            EXPECT_EQ(ErrorOf(OpenDescriptorForReading(path, Readable::AlsoDevicesAndFifos, FinalLink::Follow)), refused);
            EXPECT_EQ(ErrorOf(OpenForUpdating(path, FinalLink::Follow)), refused);
            EXPECT_EQ(ErrorOf(OpenForAppending(path, FinalLink::Follow, AppendTo::RegularFile)), refused);
            // With FinalLink::Refuse, and when writing in place, the link would be refused as a
            // link first and give another reason.
            if (path.filename() != "link.dat") {
                EXPECT_EQ(ErrorOf(OpenForReading(path, Readable::RegularFile, FinalLink::Refuse)), refused);
                EXPECT_EQ(ErrorOf(WriteIntoPreparedFile(path, "1\n", std::nullopt)), refused);
                EXPECT_TRUE(IsHeldByWriter(path));
            }
        }
        // After 100 rounds even a call that keeps one descriptor per refusal shows clearly in the
        // count.
        EXPECT_EQ(OpenDescriptorCount(), before);
    }
    EXPECT_EQ(ReadRaw(data), "the wallet");
    UnregisterOpenSQLiteFile(identity);
    // Let go by its database, the file opens again.
    const auto opened{OpenForReading(dir.path() / "hard.dat", Readable::RegularFile, FinalLink::Follow)};
    // Opened by the hard link, so it is the file that was released and not just the name it was
    // registered with.
    ASSERT_TRUE(opened && *opened);
    std::fclose(*opened);
}

TEST(OpenedBySQLite, ANameSwappedOverAndOverCostsNoDescriptor)
{
    TempDir dir;
    const fs::path data{dir.path() / "wallet.dat"};
    ASSERT_TRUE(WriteRaw(data, "the wallet"));
    ASSERT_TRUE(WriteRaw(dir.path() / "other", "another file"));
    struct stat st{};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    const FileIdentity identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    ASSERT_TRUE(RegisterOpenSQLiteFile(identity, data));
    // The library's POSIX lock, which no descriptor closed here may drop.
    const int library_fd{::open(data.c_str(), O_RDWR | O_CLOEXEC)};
    ASSERT_NE(library_fd, -1);
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(library_fd, F_SETLK, &lock), 0);
    // A followed link and a hard link, each put over the name in turn with another file's.
    struct Way {
        std::string name;
        FinalLink final_link;
        // Puts something at the second path that leads to the first.
        std::function<void(const fs::path&, const fs::path&)> make;
    };
    const std::vector<Way> ways{
        {"link", FinalLink::Follow, [](const fs::path& target, const fs::path& at) { fs::create_symlink(target, at); }},
        {"hard", FinalLink::Refuse, [](const fs::path& target, const fs::path& at) { fs::create_hard_link(target, at); }},
    };
    // Counted after library_fd was opened and before any swapping, so it must be the same after
    // each way.
    const size_t before{OpenDescriptorCount()};
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        // The links are made under names of their own and then renamed over the tested one, so
        // once the name exists it is not missing between two swaps.
        const fs::path name{dir.path() / way.name}, to_wallet{dir.path() / (way.name + ".wallet")}, to_other{dir.path() / (way.name + ".other")};
        std::atomic<bool> done{false};
        std::thread swapper{[&] {
            for (bool wallet{false}; !done; wallet = !wallet) {
                const fs::path& made{wallet ? to_wallet : to_other};
                std::error_code ec;
                // Needed for hard links: a rename between two names of the same file does nothing
                // and leaves both, so the prepared name may still be there. On the first pass it
                // is absent, which the error code absorbs.
                fs::remove(made, ec);
                way.make(wallet ? data : dir.path() / "other", made);
                ::rename(made.c_str(), name.c_str());
            }
        }};
        int refused{0};
        // Many rounds, so that the name changes between the steps of a single open in some of
        // them: looked at as one file and opened as the other.
        for (int round{0}; round < 20000; ++round) {
            const auto opened{OpenForReading(name, Readable::RegularFile, way.final_link)};
            // The other file opens normally and has to be closed, or this loop itself would raise
            // the count.
            if (opened && *opened) std::fclose(*opened);
            // A name not yet made gives success without a stream and so is not counted as a
            // refusal.
            if (!opened) ++refused;
        }
        done = true;
        // The thread must have ended before the counts are compared and before the variables it
        // refers to go out of scope.
        swapper.join();
        // Shows that the loaded file was met at all; otherwise an unchanged count would prove
        // nothing.
        EXPECT_GT(refused, 0);
        EXPECT_EQ(OpenDescriptorCount(), before);
    }
    // Asked before the file is read on the next line, since an ordinary open and close of it in
    // this process would drop the lock.
    EXPECT_TRUE(AnotherProcessSeesAWriteLock(data)) << "the library's lock was dropped";
    EXPECT_EQ(ReadRaw(data), "the wallet");
    // The registration outlives the test's variables, so it is taken back before the file goes
    // away.
    UnregisterOpenSQLiteFile(identity);
    ::close(library_fd);
}
