#include <util/fs_helpers.h>

#include <logging.h>
#include <util/check.h>
#include <util/syserror.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

fs::path JoinToAbsolutePath(const fs::path& base, const fs::path& path)
{
    Assert(base.is_absolute());
    return path.empty() ? base : base / path;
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
/** The reason an open or unlink of path failed with err, in the words the callers show. */
bilingual_str OpenFailureReason(const fs::path& path, int err)
{
    struct stat st{};
    // A refused final link shows as ELOOP (O_NOFOLLOW) or EEXIST (O_EXCL), neither of which says so.
    if ((err == ELOOP || err == EEXIST) && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return UntranslatedText("it is a symbolic link");
    }
    if (err == EISDIR) return UntranslatedText("it is a directory");
    return UntranslatedText(FormatSystemError(err));
}

util::Result<std::FILE*> StreamOf(const fs::path& path, util::Result<int> fd)
{
    if (!fd) return util::Error{fd.error()};
    std::FILE* file{::fdopen(*fd, "wb")};
    if (file == nullptr) {
        const int err{errno};
        ::close(*fd);
        return util::Error{OpenFailureReason(path, err)};
    }
    return file;
}

util::Result<int> OpenDescriptor(const fs::path& path, int flags, fs::perms mode)
{
    const int fd{::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode & fs::perms::mask))};
    if (fd == -1) return util::Error{OpenFailureReason(path, errno)};
    return fd;
}
} // namespace

util::Result<std::FILE*> OpenForWritingNoFollow(const fs::path& path, fs::perms mode)
{
    return StreamOf(path, OpenDescriptor(path, O_CREAT | O_TRUNC | O_NOFOLLOW, mode));
}

util::Result<void> RemoveStaleTemporaryFile(const fs::path& path)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return util::Error{OpenFailureReason(path, errno)};
    }
    if (S_ISDIR(st.st_mode)) return util::Error{OpenFailureReason(path, EISDIR)};
    // A device or pipe there is no file of ours: removing it (as root, /dev/full say) would break the system.
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return util::Error{UntranslatedText("it is not a regular file")};
    // unlink removes a link itself, never its target.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return util::Error{OpenFailureReason(path, errno)};
    return {};
}

util::Result<int> CreateTemporaryFileDescriptor(const fs::path& path, fs::perms mode)
{
    if (auto removed{RemoveStaleTemporaryFile(path)}; !removed) return util::Error{removed.error()};
    return OpenDescriptor(path, O_CREAT | O_EXCL | O_NOFOLLOW, mode);
}

util::Result<std::FILE*> CreateTemporaryFile(const fs::path& path, fs::perms mode)
{
    return StreamOf(path, CreateTemporaryFileDescriptor(path, mode));
}

bool RenameReplacing(const fs::path& src, const fs::path& dest)
{
    return std::rename(src.c_str(), dest.c_str()) == 0;
}

void RenameNotReplacing(const fs::path& src, const fs::path& dest)
{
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
    FILE* file{fsbridge::fopen(fs::PathFromUtf8String(utf8_path), "rb")};
    if (file == nullptr) return 0;
    int64_t size{0};
    struct stat st{};
    if (::fstat(::fileno(file), &st) == 0 && S_ISREG(st.st_mode)) {
        size = std::min<int64_t>(st.st_size, std::max<int64_t>(max_bytes, 0));
    } else {
        // Not a regular file: its size is only known by reading it.
        std::array<char, 4096> buffer;
        while (size < max_bytes) {
            const size_t want{static_cast<size_t>(std::min<int64_t>(buffer.size(), max_bytes - size))};
            const size_t got{std::fread(buffer.data(), 1, want, file)};
            size += static_cast<int64_t>(got);
            if (got < want) break;
        }
    }
    std::fclose(file);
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

namespace util {
LockResult LockDirectory(const fs::path& directory, const fs::path& lockfile_name, bool probe_only)
{
    const fs::path lockfile_path{directory / lockfile_name};
    const std::string key{fs::PathToUtf8String(lockfile_path)};
    std::string failure_reason;
    {
        std::lock_guard<std::mutex> lock{g_dir_locks_mutex};
        // A second flock from this process would conflict with its own first one.
        if (g_dir_locks.count(key)) return LockResult::Ok;

        // Mode "a" creates a missing lock file and never changes an existing one.
        FILE* file{fsbridge::fopen(lockfile_path, "a")};
        if (file == nullptr) return LockResult::CannotWrite;
        std::fclose(file);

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
