#include <util/fs_helpers.h>

#include <logging.h>
#include <random.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/sqlite_open_files.h>
#include <util/syserror.h>
#include <util/way_walk.h>

#include <algorithm>
#include <chrono>
#include <array>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

fs::path JoinToAbsolutePath(const fs::path& base, const fs::path& path)
{
    Assert(base.is_absolute());
    return path.empty() ? base : base / path;
}

std::optional<std::string> ForeignLinkRefusal(const fs::path& link, const struct stat& st, unsigned int folder_mode)
{
    if (st.st_uid == 0 || st.st_uid == ::geteuid() || (folder_mode & (S_IWOTH | S_IWGRP)) == 0) return std::nullopt;
    return tinyformat::FormatToString("The link '%s' belongs to another user", fs::IsUtf8Path(link) ? fs::PathToUtf8String(link) : fs::PathToEscapedText(link));
}

std::optional<std::string> ForeignLinkOnWayRefusal(const fs::path& path)
{
    WayWalk walk{path};
    while (walk.Next()) {
        if (walk.IsLink()) {
            if (std::optional<std::string> refusal{ForeignLinkRefusal(walk.Name(), walk.Stat(), walk.FolderStat().st_mode)}) return refusal;
            // A loop is told for what it is by whatever opens the path.
            if (walk.LinksFollowed() >= 40 || !walk.FollowLink()) return std::nullopt;
            continue;
        }
        if (!walk.IsFolder()) return std::nullopt;
        walk.Enter();
    }
    return std::nullopt;
}

bool FileCommit(FILE* file)
{
    if (std::fflush(file) != 0) {
        LogError("fflush failed: %s", FormatSystemError(errno));
        return false;
    }
    if (::fsync(::fileno(file)) != 0) {
        LogError("fsync failed: %s", FormatSystemError(errno));
        return false;
    }
    return true;
}

void CommitDirectory(const fs::path& dirname)
{
    // A rename is durable only once the directory holding the new entry is synced.
    const int fd{::open(dirname.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (fd == -1) return;
    ::fsync(fd);
    ::close(fd);
}

bool TruncateFile(FILE* file, unsigned int length)
{
    return ::ftruncate(::fileno(file), static_cast<off_t>(length)) == 0;
}

void PreallocateFileRange(FILE* file, unsigned int offset, unsigned int length)
{
    const int fd{::fileno(file)};
    const off_t end{static_cast<off_t>(uint64_t{offset} + length)};
    struct stat st{};
    if (::fstat(fd, &st) != 0 || st.st_size >= end) return;
    // fallocate only ever grows the file; ftruncate serves file systems without it.
    if (::fallocate(fd, 0, static_cast<off_t>(offset), static_cast<off_t>(length)) != 0) {
        ::ftruncate(fd, end);
    }
}

namespace {
bilingual_str Reason(std::string_view text) { return UntranslatedText(std::string{text}); }

/** Why a file of this type is refused where a regular file is wanted. */
bilingual_str KindReason(mode_t mode)
{
    if (S_ISLNK(mode)) return Reason("it is a symbolic link");
    if (S_ISDIR(mode)) return Reason("it is a directory");
    return Reason("it is not a regular file");
}

/** The reason an open, link or rename of path failed with err, in the words the callers show. */
bilingual_str OpenFailureReason(const fs::path& path, int err)
{
    struct stat st{};
    // A refused final link shows as ELOOP (O_NOFOLLOW) or EEXIST (O_EXCL), neither of which says
    // so; a FIFO without a reader or a device without a driver shows as ENXIO.
    if ((err == ELOOP || err == EEXIST || err == ENXIO) && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return KindReason(st.st_mode);
    }
    if (err == EISDIR) return Reason("it is a directory");
    // A file of someone else's that this process may not open, in a shared folder such as /tmp.
    if (err == EACCES && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid != ::geteuid()) {
        return Reason("it belongs to another user");
    }
    return UntranslatedText(FormatSystemError(err));
}

FileIdentity IdentityOf(const struct stat& st) { return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}; }

bilingual_str ForeignWalletReason(const fs::path& path)
{
    return UntranslatedText(tinyformat::FormatToString("'%s' is the database of a wallet another program has loaded", fs::PathToEscapedText(path)));
}

/** What FlockHold::Take answers for a file another program holds an exclusive flock on without having it loaded as a wallet. */
constexpr int LOCKED_BY_A_PROGRAM_WITHOUT_IT_LOADED{-1};

/** The refusal for what FlockHold::Take answered. */
bilingual_str FlockRefusalReason(const fs::path& path, int err)
{
    if (err == EWOULDBLOCK) return ForeignWalletReason(path);
    if (err == LOCKED_BY_A_PROGRAM_WITHOUT_IT_LOADED) {
        return UntranslatedText(tinyformat::FormatToString("'%s' is locked by another program", fs::PathToEscapedText(path)));
    }
    return OpenFailureReason(path, err);
}

/** The data file whose journal path would be (SQLite names them after it), if it is one. */
std::optional<fs::path> DataFileBeside(const fs::path& path)
{
    const std::string& name{path.native()};
    for (const std::string_view suffix : {"-journal", "-wal", "-shm"}) {
        if (name.size() > suffix.size() && name.ends_with(suffix)) return fs::path{std::filesystem::path{name.substr(0, name.size() - suffix.size())}};
    }
    return std::nullopt;
}

/**
 * Shared flocks, each on a descriptor of its own, kept until the replace or removal they guard is
 * done: a wallet's loader takes its file's flock exclusively, so no other program loads the file
 * meanwhile. Closed keeping SQLite's locks, should a database of this process open the file.
 */
class FlockHold
{
    static constexpr int FLOCK_ATTEMPTS{20};

public:
    FlockHold() = default;
    FlockHold(const FlockHold&) = delete;
    FlockHold& operator=(const FlockHold&) = delete;
    ~FlockHold()
    {
        for (const int fd : m_fds) {
            StopHoldingOffSQLiteWriters(fd);
            CloseKeepingSQLiteLocks(fd);
        }
    }

    /**
     * Takes the shared flock of the regular file identity at path, and holds off SQLite's
     * writers: 0, or why not (EWOULDBLOCK when another program holds the file open in SQLite or
     * marked as a loaded wallet, flock or not, or holds the flock exclusively on a file that looks
     * like a database;
     * LOCKED_BY_A_PROGRAM_WITHOUT_IT_LOADED for any other exclusive holder). A file gone, or
     * another one at path by now, is left to the act, which judges what is there. A flock this
     * process handed over with a file it made is its own: nothing to take.
     */
    int Take(const fs::path& path, const FileIdentity& identity)
    {
        if (IsHandedOverLock(identity)) return 0;
        const int fd{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC)};
        // Untested (out of descriptors, say), the file may be another program's loaded wallet.
        if (fd == -1) return errno == ENOENT || errno == ELOOP ? 0 : errno;
        struct stat st{};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || IdentityOf(st) != identity) {
            CloseKeepingSQLiteLocks(fd);
            return 0;
        }
        if (const int err{HoldAgainstOtherPrograms(fd, /*for_a_copy=*/false)}) {
            StopHoldingOffSQLiteWriters(fd);
            CloseKeepingSQLiteLocks(fd);
            return err;
        }
        m_fds.push_back(fd);
        return 0;
    }

    /**
     * Takes the shared flock of the regular file fd is open on and holds off SQLite's writers, both
     * for as long as fd's open file description lasts: 0, or why not, as Take answers. For a copy,
     * the flock is only tested: a load of the file here meanwhile gets its flock, and is refused
     * only by the hold, as its first write would tear the copy.
     */
    static int HoldAgainstOtherPrograms(int fd, bool for_a_copy)
    {
        // A loaded wallet holds its flock for as long as it is loaded; a sweep or a guard like this
        // one (of a writer placing a file there a moment ago) for a moment only.
        for (int attempt{0}; ::flock(fd, LOCK_SH | LOCK_NB) != 0; ++attempt) {
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK || attempt == FLOCK_ATTEMPTS) {
                const int err{errno};
                if (err == EWOULDBLOCK && !HeldAsLoadedWallet(fd) && !StartsLikeSQLiteDatabase(fd)) return LOCKED_BY_A_PROGRAM_WITHOUT_IT_LOADED;
                return err;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
        if (for_a_copy) (void)::flock(fd, LOCK_UN);
        // A program of any build may hold the file open in SQLite without an flock; from here
        // until the act is done none can start writing it.
        return HoldOffSQLiteWriters(fd) ? 0 : EWOULDBLOCK;
    }

    /** The one flock held, now the caller's descriptor to close; -1 when none is. */
    int Release()
    {
        if (m_fds.size() != 1) return -1;
        const int fd{m_fds.front()};
        m_fds.clear();
        return fd;
    }

private:
    std::vector<int> m_fds;
};

/**
 * Refuses to replace or remove the regular file at path (st, as lstat showed it) when it, or the
 * data file beside a journal's name, is a loaded wallet's: of this process (the table, consulted
 * first, so that no descriptor of ours is opened on such a file) or of another program (its
 * flock). On success hold keeps the flocks until the caller has acted.
 */
/**
 * Refuses a journal's name (path) beside a data file that a loaded wallet has, of this process or
 * another program; hold then keeps the data file's guard until the caller has acted.
 */
util::Result<void> GuardDataFileBeside(const fs::path& path, FlockHold& hold)
{
    const std::optional<fs::path> data_file{DataFileBeside(path)};
    if (!data_file) return {};
    if (IsOpenSQLiteDataFile(*data_file)) return util::Error{OpenSQLiteFileReason(path)};
    struct stat beside{};
    if (::lstat(data_file->c_str(), &beside) == 0 && S_ISREG(beside.st_mode)) {
        if (const int err{hold.Take(*data_file, IdentityOf(beside))}) return util::Error{FlockRefusalReason(path, err)};
    }
    return {};
}

util::Result<void> GuardLoadedWallets(const fs::path& path, const struct stat& st, FlockHold& hold)
{
    if (IsOpenSQLiteFile(IdentityOf(st))) return util::Error{OpenSQLiteFileReason(path)};
    if (const std::optional<fs::path> data_file{DataFileBeside(path)}; data_file && IsOpenSQLiteDataFile(*data_file)) return util::Error{OpenSQLiteFileReason(path)};
    if (const int err{hold.Take(path, IdentityOf(st))}) return util::Error{FlockRefusalReason(path, err)};
    return GuardDataFileBeside(path, hold);
}

/**
 * Whether a made file may take the place of what is at path: nothing (unless at the journal's name
 * of a loaded wallet), or a regular file of this user that no loaded wallet has; hold then keeps
 * that wallet guard until the move is done.
 */
util::Result<void> CheckReplaceable(const fs::path& path, FlockHold& hold)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return util::Error{OpenFailureReason(path, errno)};
        // What appears at a live database's journal name, SQLite takes for its journal.
        return GuardDataFileBeside(path, hold);
    }
    if (!S_ISREG(st.st_mode)) return util::Error{KindReason(st.st_mode)};
    // In a shared folder such as /tmp, a file of someone else's is theirs even where we may replace it.
    if (st.st_uid != ::geteuid()) return util::Error{Reason("it belongs to another user")};
    // Replaced, a loaded wallet's file would live on unnamed, and another process could open its successor.
    return GuardLoadedWallets(path, st, hold);
}

/** fd, just opened for path, unless it reached a file SQLite holds: then kept, and -1 with refused set. */
int UnlessSQLiteFile(const fs::path& path, int fd, bilingual_str& refused, struct stat& st)
{
    if (fd == -1) return fd;
    if (::fstat(fd, &st) != 0) {
        // Unknown, so kept if it is one.
        const int err{errno};
        CloseKeepingSQLiteLocks(fd);
        errno = err;
        return -1;
    }
    if (!IsOpenSQLiteFile(IdentityOf(st))) return fd;
    CloseKeepingSQLiteLocks(fd);
    refused = OpenSQLiteFileReason(path);
    return -1;
}

/**
 * open(2) of path by name, judged by identity before the open and by the descriptor after it: only
 * a name that led elsewhere at the check leaves a descriptor of a file SQLite holds, kept until its
 * database closes. For where no O_PATH descriptor can be reopened (a new file, no /proc).
 */
int OpenByNameUnlessSQLiteFile(const fs::path& path, int flags, mode_t mode, bilingual_str& refused, struct stat& st)
{
    struct stat named{};
    const bool found{((flags & O_NOFOLLOW) ? ::lstat(path.c_str(), &named) : ::stat(path.c_str(), &named)) == 0};
    if (found && IsOpenSQLiteFile(IdentityOf(named))) {
        refused = OpenSQLiteFileReason(path);
        return -1;
    }
    return UnlessSQLiteFile(path, ::open(path.c_str(), flags, mode), refused, st);
}

/**
 * open(2) of a name this process did not just make, except where it leads to a file SQLite holds
 * open here (see util/sqlite_open_files.h). The name is first taken as an O_PATH descriptor, which
 * reads, writes and locks nothing, so its close drops none of SQLite's record locks; the file is
 * judged on it and then opened through it (/proc/self/fd), so what was judged is what is opened
 * and a refusal costs no descriptor, however often the name is swapped. Only a wallet loaded
 * between that check and the open leaves a descriptor of its file, kept until the database
 * closes; a file still to be made (O_CREAT), a system without /proc, or an open for which only
 * one descriptor is left, is judged by name before and by the descriptor after. st is filled when the open succeeds. -1 with refused set, or with
 * errno set.
 */
int OpenUnlessSQLiteFile(const fs::path& path, int flags, mode_t mode, bilingual_str& refused, struct stat& st)
{
    if (flags & O_EXCL) return OpenByNameUnlessSQLiteFile(path, flags, mode, refused, st);
    const int located{::open(path.c_str(), O_PATH | O_CLOEXEC | (flags & (O_NOFOLLOW | O_DIRECTORY)))};
    if (located == -1) {
        if (errno == ENOENT && (flags & O_CREAT)) return OpenByNameUnlessSQLiteFile(path, flags, mode, refused, st);
        return -1;
    }
    const auto give_up{[&](int err) {
        ::close(located);
        errno = err;
        return -1;
    }};
    if (::fstat(located, &st) != 0) return give_up(errno);
    if (IsOpenSQLiteFile(IdentityOf(st))) {
        refused = OpenSQLiteFileReason(path);
        return give_up(0);
    }
    // O_NOFOLLOW kept a link at the name as the link itself, which an open refuses.
    if (S_ISLNK(st.st_mode)) return give_up(ELOOP);
    const int fd{::open(tinyformat::FormatToString("/proc/self/fd/%d", located).c_str(), flags & ~(O_NOFOLLOW | O_CREAT), mode)};
    const int err{errno};
    ::close(located);
    if (fd == -1) {
        // No /proc, or only the one descriptor left that the O_PATH one took meanwhile.
        if (err == ENOENT || err == EMFILE || err == ENFILE) return OpenByNameUnlessSQLiteFile(path, flags, mode, refused, st);
        errno = err;
        return -1;
    }
    // A wallet loaded since the check.
    return UnlessSQLiteFile(path, fd, refused, st);
}

int OpenUnlessSQLiteFile(const fs::path& path, int flags, mode_t mode, bilingual_str& refused)
{
    struct stat st{};
    return OpenUnlessSQLiteFile(path, flags, mode, refused, st);
}

fs::path DirectoryOf(const fs::path& path)
{
    const fs::path parent{path.parent_path()};
    return parent.empty() ? fs::path{"."} : parent;
}

/** FNV-1a of the final name's last component: ties a temporary to its final name across runs. */
uint32_t NameGroup(const fs::path& final_path)
{
    uint32_t hash{2166136261u};
    const fs::path name{final_path.filename()};
    for (const unsigned char c : name.native()) hash = (hash ^ c) * 16777619u;
    return hash;
}

std::string TemporaryNamePrefixFor(const fs::path& final_path)
{
    return tinyformat::FormatToString("%s%08x-", TEMPORARY_FILE_PREFIX, NameGroup(final_path));
}

/** Clears O_NONBLOCK once the descriptor is known to be a regular file, which never blocks anyway. */
bool MakeBlocking(int fd)
{
    const int flags{::fcntl(fd, F_GETFL)};
    return flags != -1 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

util::Result<std::FILE*> StreamOf(const fs::path& path, int fd, const char* mode)
{
    std::FILE* file{::fdopen(fd, mode)};
    if (file == nullptr) {
        const int err{errno};
        ::close(fd);
        return util::Error{OpenFailureReason(path, err)};
    }
    return file;
}

/** The stream of a descriptor opened without blocking, once it shows a regular file; otherwise the descriptor is closed. */
util::Result<std::FILE*> RegularFileStream(const fs::path& path, int fd, const char* mode)
{
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !MakeBlocking(fd)) {
        const int err{errno};
        ::close(fd);
        if (st.st_mode != 0 && !S_ISREG(st.st_mode)) return util::Error{KindReason(st.st_mode)};
        return util::Error{UntranslatedText(FormatSystemError(err))};
    }
    return StreamOf(path, fd, mode);
}

/**
 * Removes path while it is still the file identity names. The caller holds a descriptor of that
 * file, so no other file can have its identity meanwhile.
 */
util::Result<void> RemoveIfSameIdentity(const fs::path& path, const FileIdentity& identity)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return util::Error{OpenFailureReason(path, errno)};
    }
    if (!S_ISREG(st.st_mode) || IdentityOf(st) != identity) return util::Error{Reason("it is not the file this process made")};
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return util::Error{OpenFailureReason(path, errno)};
    return {};
}

/**
 * Takes the flock of a file just created exclusively at fd, waiting only for a sweep that may
 * have opened it first (a sweep holds the lock for a moment and waits for nothing). False, with
 * errno, on failure; EAGAIN when that sweep removed the file, whose name is then free again.
 */
bool LockCreatedFile(int fd, int operation = LOCK_EX)
{
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR) return false;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0) return false;
    if (st.st_nlink == 0) {
        errno = EAGAIN;
        return false;
    }
    return true;
}
} // namespace

util::Result<void> HoldAgainstOtherPrograms(const fs::path& path, int fd)
{
    if (const int err{FlockHold::HoldAgainstOtherPrograms(fd, /*for_a_copy=*/true)}) return util::Error{FlockRefusalReason(path, err)};
    return {};
}

void LetGoOfHold(int fd)
{
    if (fd >= 0) StopHoldingOffSQLiteWriters(fd);
}

namespace {
/** Whether resolving path, link by link as the kernel does, comes back to a state it was in. */
bool LeadsRoundInALoop(const fs::path& path)
{
    // What is left to walk, the next component last, as text: a state is a link and what is left.
    std::vector<std::string> rest;
    const auto push{[&rest](const std::filesystem::path& way) {
        std::vector<std::string> parts;
        for (const std::filesystem::path& part : way.relative_path()) parts.push_back(part.native());
        rest.insert(rest.end(), parts.rbegin(), parts.rend());
    }};
    std::error_code code;
    const std::filesystem::path absolute{std::filesystem::absolute(path, code)};
    if (code) return false;
    push(absolute);
    std::filesystem::path at{"/"};
    std::set<std::tuple<dev_t, ino_t, std::vector<std::string>>> seen;
    // Past this many links a way is no loop anyone made by hand; the bound keeps the walk short.
    for (int followed{0}; !rest.empty() && followed < 4096;) {
        const std::string part{rest.back()};
        rest.pop_back();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            at = at.parent_path();
            continue;
        }
        const std::filesystem::path next{at / part};
        struct stat st{};
        if (::lstat(next.c_str(), &st) != 0) return false;
        if (!S_ISLNK(st.st_mode)) {
            at = next;
            continue;
        }
        if (!seen.emplace(st.st_dev, st.st_ino, rest).second) return true;
        ++followed;
        std::string target(PATH_MAX, '\0');
        const ssize_t length{::readlink(next.c_str(), target.data(), target.size())};
        if (length <= 0 || static_cast<size_t>(length) >= target.size()) return false;
        target.resize(static_cast<size_t>(length));
        const std::filesystem::path followed_to{target};
        if (followed_to.is_absolute()) at = "/";
        push(followed_to);
    }
    return false;
}
} // namespace

std::string LinkLimitReason(const fs::path& link, const fs::path& path)
{
    const std::string shown{fs::IsUtf8Path(link) ? fs::PathToUtf8String(link) : fs::PathToEscapedText(link)};
    if (LeadsRoundInALoop(path)) return tinyformat::FormatToString("The link '%s' leads round in a loop", shown);
    return tinyformat::FormatToString("The link '%s' leads through too many links", shown);
}

MadeFile::MadeFile(MadeFile&& other) noexcept : m_fd{other.m_fd}, m_identity{other.m_identity}
{
    other.m_fd = -1;
}

MadeFile& MadeFile::operator=(MadeFile&& other) noexcept
{
    if (this != &other) {
        if (m_fd != -1) ::close(m_fd);
        m_fd = other.m_fd;
        m_identity = other.m_identity;
        other.m_fd = -1;
    }
    return *this;
}

MadeFile::~MadeFile()
{
    if (m_fd != -1) ::close(m_fd);
}

util::Result<MadeFile> MadeFile::Hold(const fs::path& path, int fd)
{
    // O_PATH: closing it later releases no POSIX lock of the process on the file, unlike any
    // other descriptor of it would.
    const int held{::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
    if (held == -1) return util::Error{OpenFailureReason(path, errno)};
    struct stat st{};
    struct stat own{};
    const bool stated{::fstat(held, &st) == 0};
    const int err{errno};
    if (!stated || !S_ISREG(st.st_mode) || (fd != -1 && (::fstat(fd, &own) != 0 || IdentityOf(own) != IdentityOf(st)))) {
        ::close(held);
        if (!stated) return util::Error{UntranslatedText(FormatSystemError(err))};
        if (!S_ISREG(st.st_mode)) return util::Error{KindReason(st.st_mode)};
        return util::Error{Reason("it is not the file this process made")};
    }
    MadeFile made;
    made.m_fd = held;
    made.m_identity = IdentityOf(st);
    return made;
}

TemporaryFile::TemporaryFile(fs::path path, fs::path final_path, int fd, int lock_fd, FileIdentity identity)
    : m_path{std::move(path)}, m_final_path{std::move(final_path)}, m_fd{fd}, m_lock_fd{lock_fd}, m_identity{identity}
{
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : m_path{std::move(other.m_path)}, m_final_path{std::move(other.m_final_path)}, m_fd{other.m_fd}, m_lock_fd{other.m_lock_fd},
      m_identity{other.m_identity}, m_pending{other.m_pending}
{
    other.m_fd = -1;
    other.m_lock_fd = -1;
    other.m_pending = false;
}

std::FILE* TemporaryFile::TakeStream()
{
    if (m_fd == -1) {
        errno = EBADF;
        return nullptr;
    }
    std::FILE* file{::fdopen(m_fd, "wb")};
    if (file != nullptr) m_fd = -1;
    return file;
}

util::Result<void> TemporaryFile::Place(IfExists if_exists)
{
    Assert(m_pending);
    if (m_fd != -1) {
        const bool synced{::fsync(m_fd) == 0};
        const int sync_error{errno};
        const int closed{::close(m_fd)};
        const int close_error{errno};
        m_fd = -1;
        if (!synced || closed != 0) {
            Discard();
            return util::Error{UntranslatedText(FormatSystemError(synced ? close_error : sync_error))};
        }
    }
    if (auto moved{MoveIntoPlace(m_path, m_final_path, if_exists)}; !moved) {
        Discard();
        return moved;
    }
    m_pending = false;
    // Under its final name it is no temporary any more; the descriptor stays for HoldPlaced.
    ::flock(m_lock_fd, LOCK_UN);
    CommitDirectory(DirectoryOf(m_final_path));
    return {};
}

MadeFile TemporaryFile::HoldPlaced() const
{
    if (m_pending || m_lock_fd == -1) return {};
    auto held{MadeFile::Hold(m_final_path, m_lock_fd)};
    return held ? std::move(*held) : MadeFile{};
}

void TemporaryFile::Discard()
{
    if (m_fd != -1) ::close(m_fd);
    m_fd = -1;
    // Only the file made here: in a shared folder another user may have put something in its place.
    if (m_pending) (void)RemoveIfSameIdentity(m_path, m_identity);
    m_pending = false;
    if (m_lock_fd != -1) ::close(m_lock_fd);
    m_lock_fd = -1;
}

util::Result<TemporaryFile> CreateTemporaryFile(const fs::path& final_path, fs::perms mode)
{
    if (final_path.filename().empty()) return util::Error{UntranslatedText(FormatSystemError(ENOENT))};
    {
        FlockHold hold;
        if (auto replaceable{CheckReplaceable(final_path, hold)}; !replaceable) return util::Error{replaceable.error()};
    }
    const fs::path dir{DirectoryOf(final_path)};
    const std::string prefix{TemporaryNamePrefixFor(final_path)};
    int err{EEXIST};
    // A name already taken is drawn again: with 64 random bits only a planted one is ever met.
    for (int attempt = 0; attempt < 16 && err == EEXIST; ++attempt) {
        uint64_t draw;
        FillRandomBytes(std::span{reinterpret_cast<unsigned char*>(&draw), sizeof(draw)});
        fs::path path{dir / std::filesystem::path{tinyformat::FormatToString("%s%016x", prefix, draw)}};
        const int fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode & fs::perms::mask))};
        if (fd == -1) {
            err = errno;
            continue;
        }
        // The lock is held by a descriptor apart from the writer's, which a stream may take and close before Place.
        const int lock_fd{::fcntl(fd, F_DUPFD_CLOEXEC, 0)};
        struct stat st{};
        // Shared: a sweep's exclusive test fails on it all the same, while the wallet guard of a
        // writer replacing the file just placed (still held for a moment) passes.
        if (lock_fd == -1 || !LockCreatedFile(lock_fd, LOCK_SH) || ::fstat(fd, &st) != 0) {
            err = errno;
            if (lock_fd != -1) ::close(lock_fd);
            ::close(fd);
            // A sweep removed it before the lock was taken: another name is drawn.
            if (err == EAGAIN) {
                err = EEXIST;
                continue;
            }
            ::unlink(path.c_str());
            break;
        }
        return TemporaryFile{std::move(path), final_path, fd, lock_fd, IdentityOf(st)};
    }
    if (err == EEXIST) return util::Error{Reason("no free temporary name")};
    return util::Error{OpenFailureReason(dir, err)};
}

util::Result<int> CreateNewFile(const fs::path& path, fs::perms mode)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, static_cast<mode_t>(mode & fs::perms::mask))};
        if (fd == -1) {
            const int err{errno};
            struct stat st{};
            if (err == EEXIST && ::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) return util::Error{Reason(ALREADY_EXISTS_REASON)};
            return util::Error{OpenFailureReason(path, err)};
        }
        if (LockCreatedFile(fd)) return fd;
        const int err{errno};
        ::close(fd);
        // A sweep removed it before the lock was taken: the name is free again.
        if (err != EAGAIN) {
            ::unlink(path.c_str());
            return util::Error{UntranslatedText(FormatSystemError(err))};
        }
    }
    return util::Error{UntranslatedText(FormatSystemError(EAGAIN))};
}

util::Result<MadeFile> MakeFileWithContents(const fs::path& final_path, std::string_view contents, fs::perms mode, IfExists if_exists)
{
    auto temp{CreateTemporaryFile(final_path, mode)};
    if (!temp) return util::Error{temp.error()};
    while (!contents.empty()) {
        const ssize_t written{::write(temp->Descriptor(), contents.data(), contents.size())};
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return util::Error{UntranslatedText(FormatSystemError(written < 0 ? errno : ENOSPC))};
        contents.remove_prefix(static_cast<size_t>(written));
    }
    if (auto placed{temp->Place(if_exists)}; !placed) return util::Error{placed.error()};
    return temp->HoldPlaced();
}

bool RemoveAbandonedTemporaryFile(const fs::path& path)
{
    struct stat st{};
    // Only a regular file is opened: opening a device may act on it.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
    bilingual_str refused;
    const int fd{OpenUnlessSQLiteFile(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0, refused)};
    if (fd == -1) return false;
    struct stat opened{};
    bool removed{false};
    // A writer at work holds the lock; the name must still lead to the file locked.
    if (::fstat(fd, &opened) == 0 && IdentityOf(opened) == IdentityOf(st) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        struct stat now{};
        removed = ::lstat(path.c_str(), &now) == 0 && IdentityOf(now) == IdentityOf(st) && ::unlink(path.c_str()) == 0;
    }
    ::close(fd);
    return removed;
}

bool IsHeldByWriter(const fs::path& path)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    bilingual_str refused;
    const int fd{OpenUnlessSQLiteFile(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0, refused)};
    // A file that cannot be opened to test is not known to be free.
    if (fd == -1) return !refused.original.empty() || (errno != ENOENT && errno != ELOOP);
    const bool held{::flock(fd, LOCK_EX | LOCK_NB) != 0};
    ::close(fd);
    return held;
}

int RemoveStaleTemporaryFiles(const fs::path& final_path)
{
    const fs::path dir{DirectoryOf(final_path)};
    const std::string prefix{TemporaryNamePrefixFor(final_path)};
    int removed{0};
    std::error_code ec;
    for (fs::directory_iterator it{dir, ec}, end; !ec && it != end; it.increment(ec)) {
        const std::string name{it->path().filename().native()};
        if (name.size() != prefix.size() + 16 || name.compare(0, prefix.size(), prefix) != 0) continue;
        if (RemoveAbandonedTemporaryFile(it->path())) ++removed;
    }
    return removed;
}

util::Result<void> MoveIntoPlace(const fs::path& from, const fs::path& to, IfExists if_exists)
{
    struct stat st{};
    if (::lstat(from.c_str(), &st) != 0) return util::Error{OpenFailureReason(from, errno)};
    if (!S_ISREG(st.st_mode)) return util::Error{KindReason(st.st_mode)};
    if (if_exists == IfExists::Replace) {
        // rename replaces the name only, never writing into what was there; still only a regular
        // file may go: a link, FIFO or device there is someone's on purpose.
        FlockHold hold;
        if (auto replaceable{CheckReplaceable(to, hold)}; !replaceable) return replaceable;
        if (std::rename(from.c_str(), to.c_str()) != 0) return util::Error{OpenFailureReason(to, errno)};
        return {};
    }
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err{errno};
    if (err == EINVAL || err == ENOSYS) {
        // A file system without renameat2's flags: a new hard link fails just as surely on a taken name.
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return {};
        }
        err = errno;
    }
    if (err == EEXIST) return util::Error{Reason(ALREADY_EXISTS_REASON)};
    return util::Error{OpenFailureReason(to, err)};
}

util::Result<void> RemoveFileIfSame(const fs::path& path, const MadeFile& made)
{
    struct stat st{};
    if (!made.Held()) {
        if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
        return util::Error{Reason("it is not the file this process made")};
    }
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return util::Error{OpenFailureReason(path, errno)};
    }
    if (!S_ISREG(st.st_mode) || IdentityOf(st) != made.Identity()) return util::Error{Reason("it is not the file this process made")};
    // Made here, yet another program may have loaded it since (a failed load let go of it).
    FlockHold hold;
    if (auto guarded{GuardLoadedWallets(path, st, hold)}; !guarded) return guarded;
    return RemoveIfSameIdentity(path, made.Identity());
}

util::Result<void> RemoveRegularFile(const fs::path& path)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return util::Error{OpenFailureReason(path, errno)};
    }
    if (!S_ISREG(st.st_mode)) return util::Error{KindReason(st.st_mode)};
    FlockHold hold;
    if (auto guarded{GuardLoadedWallets(path, st, hold)}; !guarded) return guarded;
    // unlink removes the name only: a regular file swapped in meanwhile loses a name, nothing is written.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return util::Error{OpenFailureReason(path, errno)};
    return {};
}

util::Result<int> OpenDescriptorForReading(const fs::path& path, Readable readable, FinalLink final_link)
{
    bilingual_str refused;
    struct stat st{};
    const int fd{OpenUnlessSQLiteFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (final_link == FinalLink::Refuse ? O_NOFOLLOW : 0), 0, refused, st)};
    if (fd == -1) {
        if (!refused.original.empty()) return util::Error{refused};
        if (errno == ENOENT) return -1;
        return util::Error{OpenFailureReason(path, errno)};
    }
    if (S_ISREG(st.st_mode)) {
        if (!MakeBlocking(fd)) {
            const int err{errno};
            ::close(fd);
            return util::Error{UntranslatedText(FormatSystemError(err))};
        }
        return fd;
    }
    if (readable == Readable::AlsoDevicesAndFifos && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) return fd;
    ::close(fd);
    return util::Error{KindReason(st.st_mode)};
}

std::optional<bilingual_str> DanglingLinkReason(const fs::path& path)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
    return Reason("it is a dangling link");
}

util::Result<std::FILE*> OpenForReading(const fs::path& path, Readable readable, FinalLink final_link)
{
    auto fd{OpenDescriptorForReading(path, readable, final_link)};
    if (!fd) return util::Error{fd.error()};
    if (*fd == -1) return static_cast<std::FILE*>(nullptr);
    return StreamOf(path, *fd, "rb");
}

util::Result<std::FILE*> OpenForUpdating(const fs::path& path, FinalLink final_link, bool create, fs::perms mode)
{
    bilingual_str refused;
    int fd{OpenUnlessSQLiteFile(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (final_link == FinalLink::Refuse ? O_NOFOLLOW : 0), 0, refused)};
    if (!refused.original.empty()) return util::Error{refused};
    if (fd == -1 && errno == ENOENT) {
        if (!create) return static_cast<std::FILE*>(nullptr);
        // O_EXCL: a link at the name, dangling or not, is never followed to make its target.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                    static_cast<mode_t>(mode & fs::perms::mask));
    }
    if (fd == -1) return util::Error{OpenFailureReason(path, errno)};
    return RegularFileStream(path, fd, "rb+");
}

util::Result<std::FILE*> OpenForAppending(const fs::path& path, FinalLink final_link, AppendTo append_to, fs::perms mode)
{
    const int flags{O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (final_link == FinalLink::Refuse ? O_NOFOLLOW : 0)};
    bilingual_str refused;
    const int fd{OpenUnlessSQLiteFile(path, flags, static_cast<mode_t>(mode & fs::perms::mask), refused)};
    if (!refused.original.empty()) return util::Error{refused};
    if (fd == -1) {
        const int err{errno};
        struct stat st{};
        // Followed, a link to a FIFO without a reader fails as the FIFO does.
        if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            if (append_to == AppendTo::UserLog && S_ISFIFO(st.st_mode)) return util::Error{Reason("it is a FIFO without a reader")};
            return util::Error{KindReason(st.st_mode)};
        }
        return util::Error{OpenFailureReason(path, err)};
    }
    if (append_to == AppendTo::RegularFile) return RegularFileStream(path, fd, "a");
    struct stat st{};
    const bool stated{::fstat(fd, &st) == 0};
    const int err{errno};
    util::Result<void> accepted;
    if (!stated) {
        accepted = util::Error{UntranslatedText(FormatSystemError(err))};
    } else if (S_ISREG(st.st_mode)) {
        // Whoever owns the file reads what the node logs (its wallets' names among it).
        if (st.st_uid != ::geteuid()) accepted = util::Error{Reason("it belongs to another user")};
    } else if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) {
        accepted = util::Error{KindReason(st.st_mode)};
    }
    // A pipe whose reader lags then holds the writer, as a log collector expects, instead of losing lines.
    if (accepted && !MakeBlocking(fd)) accepted = util::Error{UntranslatedText(FormatSystemError(errno))};
    if (!accepted) {
        ::close(fd);
        return util::Error{accepted.error()};
    }
    return StreamOf(path, fd, "a");
}

PreparedFile::PreparedFile(PreparedFile&& other) noexcept : m_fd{other.m_fd}, m_beside_fd{other.m_beside_fd}
{
    other.m_fd = -1;
    other.m_beside_fd = -1;
}

PreparedFile& PreparedFile::operator=(PreparedFile&& other) noexcept
{
    if (this != &other) {
        if (m_fd != -1) ::close(m_fd);
        if (m_beside_fd != -1) CloseKeepingSQLiteLocks(m_beside_fd);
        m_fd = other.m_fd;
        m_beside_fd = other.m_beside_fd;
        other.m_fd = -1;
        other.m_beside_fd = -1;
    }
    return *this;
}

PreparedFile::~PreparedFile()
{
    if (m_fd != -1) CloseKeepingSQLiteLocks(m_fd);
    if (m_beside_fd != -1) CloseKeepingSQLiteLocks(m_beside_fd);
}

util::Result<void> PreparedFile::Empty()
{
    if (m_fd == -1) return util::Error{Reason("it is not the file this process wrote")};
    if (::ftruncate(m_fd, 0) != 0 || ::fsync(m_fd) != 0) return util::Error{UntranslatedText(FormatSystemError(errno))};
    return {};
}

bool IsInPreparedDirectory(const fs::path& path)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return false;
    // AT_EACCESS: the effective user's rights, the ones a create would be judged by.
    if (::faccessat(AT_FDCWD, DirectoryOf(path).c_str(), W_OK | X_OK, AT_EACCESS) == 0) return false;
    return errno == EACCES || errno == EPERM || errno == EROFS;
}

util::Result<PreparedFile> WriteIntoPreparedFile(const fs::path& path, std::string_view contents, std::optional<fs::perms> mode)
{
    // A device is never opened: opening one for writing may act on it.
    struct stat seen{};
    if (::lstat(path.c_str(), &seen) == 0 && !S_ISREG(seen.st_mode)) return util::Error{KindReason(seen.st_mode)};
    // At a journal's name it would be the live journal of the wallet beside it: that data file's
    // flock is held for as long as the file is, so that no other program loads the wallet meanwhile.
    FlockHold beside_hold;
    if (const std::optional<fs::path> data_file{DataFileBeside(path)}) {
        if (IsOpenSQLiteDataFile(*data_file)) return util::Error{OpenSQLiteFileReason(path)};
        struct stat beside{};
        if (::lstat(data_file->c_str(), &beside) == 0 && S_ISREG(beside.st_mode)) {
            if (const int err{beside_hold.Take(*data_file, IdentityOf(beside))}) {
                return util::Error{FlockRefusalReason(path, err)};
            }
        }
    }
    // No O_CREAT: only what the init script made is written; O_NONBLOCK: a FIFO is never waited on.
    bilingual_str refused;
    struct stat st{};
    const int fd{OpenUnlessSQLiteFile(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0, refused, st)};
    if (!refused.original.empty()) return util::Error{refused};
    if (fd == -1) return util::Error{OpenFailureReason(path, errno)};
    PreparedFile prepared;
    prepared.m_fd = fd;
    prepared.m_beside_fd = beside_hold.Release();
    if (!S_ISREG(st.st_mode)) return util::Error{KindReason(st.st_mode)};
    if (st.st_uid != ::geteuid()) return util::Error{Reason("it belongs to another user")};
    // Another name of the file may be anyone's file that was linked here to have it overwritten.
    if (st.st_nlink != 1) return util::Error{Reason("it has more than one hard link")};
    // Held until this run lets the file go: a second node naming it (another data directory, the
    // same -pid) must not write its number over the first's, nor empty the file when it stops.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return util::Error{Reason("another process is using it")};
        return util::Error{UntranslatedText(FormatSystemError(errno))};
    }
    if (!MakeBlocking(fd)) return util::Error{UntranslatedText(FormatSystemError(errno))};
    if (mode && ::fchmod(fd, static_cast<mode_t>(*mode & fs::perms::mask)) != 0) return util::Error{UntranslatedText(FormatSystemError(errno))};
    if (::ftruncate(fd, 0) != 0) return util::Error{UntranslatedText(FormatSystemError(errno))};
    while (!contents.empty()) {
        const ssize_t written{::write(fd, contents.data(), contents.size())};
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return util::Error{UntranslatedText(FormatSystemError(written < 0 ? errno : ENOSPC))};
        contents.remove_prefix(static_cast<size_t>(written));
    }
    if (::fsync(fd) != 0) return util::Error{UntranslatedText(FormatSystemError(errno))};
    return prepared;
}

namespace {
/** The state behind a stream of OpenWaitingReadStream. */
struct WaitingReader {
    int fd;
    std::function<bool()> interrupted;
    /** Whether the current fread has had bytes: then an empty pipe ends it instead of waiting. */
    bool delivered{false};
};

constexpr int WAIT_STEP_MS{200};

ssize_t WaitingRead(void* cookie, char* buf, size_t size)
{
    auto& reader{*static_cast<WaitingReader*>(cookie)};
    while (true) {
        pollfd poll_fd{reader.fd, POLLIN, 0};
        const int ready{::poll(&poll_fd, 1, reader.delivered ? 0 : WAIT_STEP_MS)};
        if (ready < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (ready == 0) {
            if (reader.delivered) {
                // fread returns what has arrived; its error flag, not its end-of-file flag, is set.
                reader.delivered = false;
                errno = EAGAIN;
                return -1;
            }
            if (reader.interrupted && reader.interrupted()) return 0;
            continue;
        }
        const ssize_t got{::read(reader.fd, buf, size)};
        if (got > 0) {
            reader.delivered = true;
            return got;
        }
        if (got == 0) return 0;
        if (errno != EAGAIN && errno != EINTR) return -1;
    }
}

int WaitingClose(void* cookie)
{
    auto* reader{static_cast<WaitingReader*>(cookie)};
    const int result{::close(reader->fd)};
    delete reader;
    return result;
}
} // namespace

std::FILE* OpenWaitingReadStream(int fd, std::function<bool()> interrupted)
{
    auto* reader{new WaitingReader{fd, std::move(interrupted)}};
    std::FILE* file{::fopencookie(reader, "rb", cookie_io_functions_t{WaitingRead, nullptr, nullptr, WaitingClose})};
    if (file == nullptr) WaitingClose(reader);
    return file;
}

bool RenameReplacing(const fs::path& src, const fs::path& dest)
{
    return std::rename(src.c_str(), dest.c_str()) == 0;
}

void RenameNotReplacing(const fs::path& src, const fs::path& dest)
{
    // One step: a name that appears between a check and a rename would be replaced.
    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) return;
    const int err{errno};
    if (err != EINVAL && err != ENOSYS) throw fs::filesystem_error{"cannot rename", src, dest, std::error_code{err, std::generic_category()}};
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dest, ec))) {
        throw fs::filesystem_error{"cannot rename", src, dest, std::make_error_code(std::errc::file_exists)};
    }
    fs::rename(src, dest);
}

bool CreateDirectoriesIfMissing(const fs::path& p)
{
    try {
        return fs::create_directories(p);
    } catch (const fs::filesystem_error&) {
        if (!fs::exists(p) || !fs::is_directory(p)) throw;
    }
    return false;
}

bool HasEnoughDiskSpace(const fs::path& dir, uint64_t additional_bytes)
{
    constexpr uint64_t MIN_DISK_SPACE{52'428'800};
    const uint64_t available{fs::space(dir).available};
    // Written without the sum, which a huge request would wrap around.
    return available >= MIN_DISK_SPACE && available - MIN_DISK_SPACE >= additional_bytes;
}

int FileDescriptorLimit(int wanted)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
    const rlim_t want{static_cast<rlim_t>(std::max(wanted, 0))};
    if (limit.rlim_cur < want) {
        limit.rlim_cur = std::min(want, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, static_cast<rlim_t>(INT_MAX)));
}

int64_t FileSizeUpTo(const char* utf8_path, int64_t max_bytes)
{
    // Only a regular file has a size to report: a FIFO or device would block or never end.
    const auto fd{OpenDescriptorForReading(fs::PathFromUtf8String(utf8_path), Readable::RegularFile, FinalLink::Refuse)};
    if (!fd || *fd == -1) return 0;
    struct stat st{};
    const int64_t size{::fstat(*fd, &st) == 0 ? std::min<int64_t>(st.st_size, std::max<int64_t>(max_bytes, 0)) : 0};
    ::close(*fd);
    return size;
}

std::string PermissionsToText(fs::perms p)
{
    static constexpr std::array<std::pair<fs::perms, char>, 9> BITS{{
        {fs::perms::owner_read, 'r'},
        {fs::perms::owner_write, 'w'},
        {fs::perms::owner_exec, 'x'},
        {fs::perms::group_read, 'r'},
        {fs::perms::group_write, 'w'},
        {fs::perms::group_exec, 'x'},
        {fs::perms::others_read, 'r'},
        {fs::perms::others_write, 'w'},
        {fs::perms::others_exec, 'x'},
    }};
    std::string text(9, '-');
    for (size_t i = 0; i < BITS.size(); ++i) {
        if ((p & BITS[i].first) != fs::perms::none) text[i] = BITS[i].second;
    }
    return text;
}

std::optional<fs::perms> ParsePermissionKeyword(std::string_view s)
{
    if (s == "owner") return fs::perms::owner_read | fs::perms::owner_write;
    if (s == "group") return fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    if (s == "all") return fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    return std::nullopt;
}

namespace {
std::mutex g_dir_locks_mutex;
// Keyed by the exact UTF-8 text of the lock file's path: no case folding, no normalisation.
std::map<std::string, std::unique_ptr<fsbridge::ExclusiveFileLock>> g_dir_locks;
} // namespace

namespace {
/** What is at a name where a regular file is wanted, in words: "a FIFO", "a directory"... */
std::string KindName(mode_t mode)
{
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}
} // namespace

namespace util {
LockResult LockDirectory(const fs::path& directory, const fs::path& lockfile_name, bool probe_only, std::string* wrong_kind)
{
    const fs::path lockfile_path{directory / lockfile_name};
    const std::string key{fs::PathToUtf8String(lockfile_path)};
    std::string failure_reason;
    {
        std::lock_guard<std::mutex> lock{g_dir_locks_mutex};
        // A second flock from this process would conflict with its own first one.
        if (g_dir_locks.count(key)) return LockResult::Ok;

        // Appending creates a missing lock file and never changes an existing one; a FIFO, device
        // or link there is no lock file.
        const auto file{OpenForAppending(lockfile_path, FinalLink::Refuse, AppendTo::RegularFile)};
        if (!file) {
            struct stat st{};
            if (wrong_kind && ::lstat(lockfile_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) *wrong_kind = KindName(st.st_mode);
            return LockResult::CannotWrite;
        }
        std::fclose(*file);

        auto file_lock{std::make_unique<fsbridge::ExclusiveFileLock>(lockfile_path)};
        if (file_lock->TryAcquire()) {
            if (!probe_only) g_dir_locks.emplace(key, std::move(file_lock));
            return LockResult::Ok;
        }
        failure_reason = file_lock->FailureReason();
    }
    // Logged after the table mutex is released: that mutex is never held with the logger's.
    LogError("Error while attempting to lock directory %s: %s\n", fs::PathToUtf8String(directory), failure_reason);
    return LockResult::CannotLock;
}
} // namespace util

void ReleaseDirectoryLock(const fs::path& directory, const fs::path& lockfile_name)
{
    std::lock_guard<std::mutex> lock{g_dir_locks_mutex};
    g_dir_locks.erase(fs::PathToUtf8String(directory / lockfile_name));
}

void ReleaseAllDirectoryLocks()
{
    std::lock_guard<std::mutex> lock{g_dir_locks_mutex};
    g_dir_locks.clear();
}
