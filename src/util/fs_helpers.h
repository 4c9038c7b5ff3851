// File-system operations on top of util/fs: joining, commit and durable replacement, files
// opened for writing that never follow a final link, size changes, directory creation, free
// space, descriptor budget, permission texts and the data-directory lock. Free functions are
// thread-safe; the lock table has one mutex of its own.
#ifndef ZELTAR_UTIL_FS_HELPERS_H
#define ZELTAR_UTIL_FS_HELPERS_H

#include <util/fs.h>
#include <util/result.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

/** base when path is empty, else base / path; base must be absolute. */
fs::path JoinToAbsolutePath(const fs::path& base, const fs::path& path);

/** fflush, then fsync; false (and one error line in the log) on either failure. */
bool FileCommit(FILE* file);
/** Makes a directory's entries (a rename into it) durable; failures are not reported. */
void CommitDirectory(const fs::path& dirname);
bool TruncateFile(FILE* file, unsigned int length);
/** Makes the file at least offset + length bytes long; never shortens it. Failures are not reported. */
void PreallocateFileRange(FILE* file, unsigned int offset, unsigned int length);
/** Owner read and write only: the mode of files that hold secrets. */
inline constexpr fs::perms OWNER_ONLY_FILE_PERMS{fs::perms::owner_read | fs::perms::owner_write};
/** Read and write for all before the umask, as fopen creates files. */
inline constexpr fs::perms DEFAULT_FILE_PERMS{OWNER_ONLY_FILE_PERMS | fs::perms::group_read | fs::perms::group_write |
                                              fs::perms::others_read | fs::perms::others_write};

// The openers below give the caller a stream opened "wb" (close it with fclose or an AutoFile)
// or a plain descriptor opened write-only, both close-on-exec. Their error is the reason alone
// ("it is a symbolic link", "it is a directory", "it is not a regular file" or the system's
// text), for the caller to put
// after the file's name.

/**
 * Opens path for writing as fopen "wb" does (created with mode, or an existing file truncated),
 * but never through a final symbolic link: a link there is refused and its target left alone.
 */
util::Result<std::FILE*> OpenForWritingNoFollow(const fs::path& path, fs::perms mode = DEFAULT_FILE_PERMS);
/**
 * Removes what an earlier run may have left at a temporary file's path: a regular file, or a
 * link itself (never its target). Nothing there is success; a directory, device, pipe or socket
 * there is refused and left alone.
 */
util::Result<void> RemoveStaleTemporaryFile(const fs::path& path);
/**
 * Makes a temporary file afresh with mode (OWNER_ONLY_FILE_PERMS for secrets): a stale one is
 * removed first, then the file is created exclusively (O_CREAT | O_EXCL), which never follows a
 * link; anything that appears at path in between makes it fail rather than be written.
 */
util::Result<int> CreateTemporaryFileDescriptor(const fs::path& path, fs::perms mode = DEFAULT_FILE_PERMS);
/** CreateTemporaryFileDescriptor as a stream. */
util::Result<std::FILE*> CreateTemporaryFile(const fs::path& path, fs::perms mode = DEFAULT_FILE_PERMS);

/** rename(2): replaces dest; true on success. */
bool RenameReplacing(const fs::path& src, const fs::path& dest);
/**
 * Renames src to dest, which must not exist (an existing empty directory would be replaced on
 * POSIX, not elsewhere). Raises filesystem_error: EEXIST for an existing dest, else rename's error.
 */
void RenameNotReplacing(const fs::path& src, const fs::path& dest);
/** True when something was created; false when the directory already exists. Raises other errors. */
bool CreateDirectoriesIfMissing(const fs::path& p);
/** True when at least 50 MiB plus additional_bytes are available to the process on dir's volume. */
bool HasEnoughDiskSpace(const fs::path& dir, uint64_t additional_bytes = 0);
/** Raises the open-files soft limit toward wanted (up to the hard limit); returns what was granted. */
int FileDescriptorLimit(int wanted);
/** min(file size, max_bytes); 0 when the file cannot be opened. */
int64_t FileSizeUpTo(const char* utf8_path, int64_t max_bytes);

/** Nine characters "rwxrwxrwx" with '-' for clear bits, owner first. */
std::string PermissionsToText(fs::perms p);
/** "owner" 0600, "group" 0640, "all" 0644; nothing else (exact, case-sensitive). */
std::optional<fs::perms> ParsePermissionKeyword(std::string_view s);

namespace util {
enum class LockResult {
    Ok = 0,
    CannotWrite = 1,
    CannotLock = 2,
};
/** Takes (or with probe_only, only tests) the exclusive lock on directory / lockfile_name. */
LockResult LockDirectory(const fs::path& directory, const fs::path& lockfile_name, bool probe_only = false);
} // namespace util

/** Gives up this process's lock on directory / lockfile_name, if it holds one. */
void ReleaseDirectoryLock(const fs::path& directory, const fs::path& lockfile_name);
void ReleaseAllDirectoryLocks();

#endif // ZELTAR_UTIL_FS_HELPERS_H
