// File-system operations on top of util/fs: joining, commit, the one way each name is opened
// (made, read or appended), size changes, directory creation, free space, descriptor budget,
// permission texts and the data-directory lock. Free functions are thread-safe; the lock table
// has one mutex of its own.
#ifndef ZELTAR_UTIL_FS_HELPERS_H
#define ZELTAR_UTIL_FS_HELPERS_H

#include <util/fs.h>
#include <util/result.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct stat;

/** base when path is empty, else base / path; base must be absolute. */
fs::path JoinToAbsolutePath(const fs::path& base, const fs::path& path);

/**
 * Why the link at link (its own stat st, in a folder of mode folder_mode) is not followed: it
 * belongs to another user (not root) and lies in a folder others may write, the kernel's
 * protected-links rule whatever the machine's setting. Such a link leads wherever that user
 * chooses, and may lead elsewhere the moment after it was judged.
 */
std::optional<std::string> ForeignLinkRefusal(const fs::path& link, const struct stat& st, unsigned int folder_mode);
/**
 * ForeignLinkRefusal for every link on the way to path (made absolute against the working
 * directory, never canonical), walked as the kernel walks it: links followed, up to 40, ".."
 * from the folder reached. The walk ends, with nothing to say, where the way does not exist yet,
 * reaches something that is not a folder, or cannot be read.
 */
std::optional<std::string> ForeignLinkOnWayRefusal(const fs::path& path);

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

// Every name the node did not just create is opened one of three ways, all below:
//   made      CreateTemporaryFile, then TemporaryFile::Place (WriteFileContents for a whole
//             text): written under a fresh name, then moved into place; never writes into what
//             is at the final name and never follows a link. The one exception is a file an
//             init script prepared for this user in a directory this process may not write
//             (WriteIntoPreparedFile): written in place;
//   read      OpenForReading: never blocks, used only when fstat shows a regular file (devices
//             and FIFOs only for a caller that accepts them); a final link is followed for a
//             path the user named and refused for the names the node makes in its directories;
//   appended  OpenForAppending: logs; a final link is followed only where the user named the
//             file (the debug log), which may then also be a pipe, a FIFO with a reader or a
//             character device.
//   updated   OpenForUpdating: read and written in place (the block files); never blocks, used
//             only when fstat shows a regular file; a missing file is made only exclusively.
// Every descriptor is close-on-exec. Errors are the reason alone, for the caller to put after the
// file's name: "it is a symbolic link", "it is a directory", "it is not a regular file", "it
// belongs to another user", "it already exists" or the system's text.
//
// The sites, and whether the name is the user's (a final link followed) or the node's own (a link
// refused). Every read and append names its FinalLink; a new site is added here.
//   read, user-named (FinalLink::Follow)
//     common/config.cpp          -conf and -includeconf
//     node/blockimport.cpp       -loadblock (devices and FIFOs too)
//     util/asmap.cpp             -asmap
//     rpc/mempool.cpp            importmempool's file (node/mempool_persist.cpp opens it)
//     rpc/txoutset.cpp           loadtxoutset's snapshot
//     rpc/request.cpp            the cookie a client reads (zeltar-cli, -rpccookiefile)
//     torcontrol.cpp             the cookie Tor names in its answer: Tor's file, only read
//     logging.cpp                -debuglogfile, read to shrink it
//     flatfile.cpp               block and undo files (-blocksdir may lead anywhere)
//     wallet/wallet_lifecycle.cpp  restorewallet's backup
//     wallet/db.cpp, wallet/migrate.cpp  wallet.dat, which the user may have moved and linked
//                                (listwalletdir, loadwallet, migratewallet, the legacy reader)
//     wallet/zltm_builder.cpp    -minerauthoritypqkeyfile
//     qt/walletframe.cpp         the PSBT file the user picks
//   read, node-made (FinalLink::Refuse)
//     addrdb.cpp                 peers.dat, anchors.dat
//     node/mempool_persist.cpp   mempool.dat at its own name, at start-up
//     policy/fees/block_policy_estimator.cpp  fee_estimates.dat
//     common/settings.cpp, common/init.cpp    settings.json (-settings names its place: replaced there)
//     node/blockstorage.cpp      the blocks directory's xor key
//     node/utxo_snapshot.cpp     a snapshot chainstate's base block hash
//     rpc/txoutset.cpp           the snapshot roll-back marker
//     rpc/zlte.cpp               zlte.key
//     torcontrol.cpp             the onion service's private key
//     i2p.cpp                    the I2P private key
//     ipfsstorefile.cpp          the IPFS stores (pads, pins)
//     wallet/wallet_migration_procedure.cpp  the migration's record
//     qt/zeltar.cpp              Qt's own settings store: a FIFO, directory or device there ends the
//                                start; Qt reads and writes what is left
//   appended
//     logging.cpp                -debuglogfile, user-named: Follow, AppendTo::UserLog
//     qt/guiutil_desktop.cpp     the configuration file the GUI opens for editing, user-named: Follow
//     util/ocsf_log.cpp          logs/zeltard-events.jsonl in the data directory: Refuse
//     net_capture.cpp            -capturemessages files: Refuse
//     util/fs_helpers.cpp        the data directory's .lock: Refuse
//   updated
//     flatfile.cpp               block and undo files: Follow
//   made (a link at the final name is never followed)
//     addrdb.cpp, policy/fees/block_policy_estimator.cpp, node/mempool_persist.cpp (savemempool
//     too), common/settings.cpp, node/blockstorage.cpp, rpc/txoutset.cpp (dumptxoutset, the
//     marker), rpc/minerregistry.cpp (createauthoritypqkey), rpc/zlte.cpp (the zlte keys, linked
//     into place), torcontrol.cpp, i2p.cpp, ipfsstorefile.cpp, logging.cpp (the shrunk log),
//     wallet/*, qt/* (files the user saves: CSV exports, QR images, PSBTs, backups, and the
//     options reset's guisettings.ini.bak, owner-only); init.cpp (the PID file) and rpc/request.cpp
//     (the cookie) are written in place when an init script prepared them (WriteIntoPreparedFile).
// No way opens, replaces or sweeps a file SQLite holds open in this process (a loaded wallet's
// database or journal, util/sqlite_open_files.h): closing any descriptor of it would drop the
// wallet's locks. Such a file is refused by the identity of an O_PATH descriptor of the name,
// whose close drops no lock, and what passes is opened through that descriptor, so a refusal
// keeps no descriptor however the name is swapped; only a wallet loaded between the check and the
// open (or, where no reopen is possible, a name changed in between) leaves one, kept until the
// wallet's database closes. Nor does any replace or removal take a regular file that another
// program holds by any of its locks, or a journal's name (-journal, -wal, -shm, there or not yet)
// beside a data file so held: its flock, a loaded wallet's mark, or SQLite's own record locks,
// which a program of any build holds while it has the database open in a transaction, flock or
// not. That program has the wallet loaded ("'<path>' is the database of a wallet another program
// has loaded") where the file carries the mark or SQLite's locks or looks like a database, and
// otherwise merely locks it ("'<path>' is locked by another program", an empty file too). The
// flock is tested, and held shared until the act is done, on a descriptor of its own opened only
// once the table showed the file is none of this process's databases; on that descriptor a read
// lock of SQLite's pending and reserved bytes keeps any SQLite from starting to write the file meanwhile.

/**
 * Holds the regular file fd is open on (one about to be copied) against every SQLite that may
 * change it: a read lock of SQLite's lock bytes on fd's open file description, so that no SQLite
 * connection of any program or build, this one's too, starts writing it until LetGoOfHold, or
 * the close of that description's last descriptor; closes of other descriptors of the file leave
 * it. A database in write-ahead-log mode is written, at its checkpoints, without those locks: its
 * log beside it tells such a writer. Refused (fd is then best closed) when another program has it open in SQLite or loaded
 * ("'<path>' is the database of a wallet another program has loaded") or merely locks it
 * ("'<path>' is locked by another program").
 */
util::Result<void> HoldAgainstOtherPrograms(const fs::path& path, int fd);

/** Ends HoldAgainstOtherPrograms's hold on fd, before fd is closed keeping SQLite's locks. */
void LetGoOfHold(int fd);

/**
 * Why the kernel gave up on path with ELOOP, in the words of a link on it: "The link '<link>'
 * leads round in a loop" where following its links comes back to a link with the same way still
 * to go, "The link '<link>' leads through too many links" where the way merely holds more links
 * than the kernel follows (40).
 */
std::string LinkLimitReason(const fs::path& link, const fs::path& path);

/** The refusal of a name that is taken, for callers that answer it in their own words. */
inline constexpr std::string_view ALREADY_EXISTS_REASON{"it already exists"};

/** Every temporary's name starts with this, so a later run can tell what an earlier one left. */
inline constexpr std::string_view TEMPORARY_FILE_PREFIX{".zeltar-tmp-"};

/** What a made file does when something is already at its final name. */
enum class IfExists {
    /** A regular file there is replaced atomically; anything else there is refused and kept. */
    Replace,
    /** Refused with "it already exists", whatever is there (a dangling link too). */
    Fail,
};

/** A file as the kernel knows it, whatever its name is now. */
struct FileIdentity {
    uint64_t device{0};
    uint64_t inode{0};
    bool operator==(const FileIdentity&) const = default;
};

/**
 * A file this process made, held (by an O_PATH descriptor) for a later RemoveFileIfSame: while
 * it is held no other file can have its device and inode, not even after the file is removed, so
 * a file made later under its name is never taken for it. The hold reads, writes and locks
 * nothing, and letting it go drops no lock a library (SQLite) holds on the file. Move-only; empty
 * when default-made or when the hold could not be taken.
 */
class MadeFile
{
public:
    MadeFile() = default;
    MadeFile(MadeFile&& other) noexcept;
    MadeFile& operator=(MadeFile&& other) noexcept;
    MadeFile(const MadeFile&) = delete;
    MadeFile& operator=(const MadeFile&) = delete;
    ~MadeFile();

    /**
     * Holds the regular file at path. With fd, a descriptor of the file this process just made,
     * only while path still leads to that file; without, whatever regular file is there (one a
     * library made a moment ago).
     */
    static util::Result<MadeFile> Hold(const fs::path& path, int fd = -1);

    bool Held() const { return m_fd != -1; }
    FileIdentity Identity() const { return m_identity; }

private:
    int m_fd{-1};
    FileIdentity m_identity;
};

/**
 * A file being made: created exclusively under a random temporary name in its final name's
 * directory, not yet visible under the final name. Until it is placed or discarded it holds a
 * shared flock on the temporary (through a descriptor of its own, kept while a stream taken is
 * closed), so that a sweep of stale temporaries by any process leaves it alone. Destroying it
 * before Place removes the temporary. One owner; not shared between threads.
 */
class TemporaryFile
{
public:
    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile& operator=(TemporaryFile&&) = delete;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() { Discard(); }

    /** The temporary's path: TEMPORARY_FILE_PREFIX, then at most 25 more bytes, beside the final name. */
    const fs::path& Path() const { return m_path; }
    const fs::path& FinalPath() const { return m_final_path; }
    FileIdentity Identity() const { return m_identity; }
    /** The descriptor, write-only, owned by this object; -1 once taken as a stream or closed. */
    int Descriptor() const { return m_fd; }
    /**
     * Hands the descriptor over as a "wb" stream that the caller owns from then on (AutoFile,
     * fclose) and must commit and close before Place. Null (errno set) when fdopen fails; the
     * descriptor is then still owned here.
     */
    std::FILE* TakeStream();
    /**
     * Finishes the file: syncs and closes the descriptor when still owned here (a stream taken
     * must have been committed and closed by the caller), moves it to the final name as
     * MoveIntoPlace does, then syncs the directory. On failure the temporary is removed and the
     * final name left as it was.
     */
    util::Result<void> Place(IfExists if_exists = IfExists::Replace);
    /** After a successful Place: the placed file, held for RemoveFileIfSame; empty if it was moved away at once. */
    MadeFile HoldPlaced() const;
    /** Closes what is still owned here and removes the temporary; nothing once placed. */
    void Discard();

private:
    TemporaryFile(fs::path path, fs::path final_path, int fd, int lock_fd, FileIdentity identity);
    friend util::Result<TemporaryFile> CreateTemporaryFile(const fs::path& final_path, fs::perms mode);

    fs::path m_path;
    fs::path m_final_path;
    int m_fd{-1};
    /** Holds the flock and keeps the inode from reuse until the temporary is placed or removed. */
    int m_lock_fd{-1};
    FileIdentity m_identity;
    bool m_pending{true};
};

/**
 * Makes a temporary for final_path, with mode (OWNER_ONLY_FILE_PERMS for secrets) before the
 * umask: a name drawn at random (64 bits) in final_path's directory, created with O_CREAT |
 * O_EXCL | O_NOFOLLOW, so it never opens anything that was there. The name depends only on
 * the final name's last component and the draw, never on its length: a final name of 255
 * bytes is fine. Refused at once when what is at final_path could not be replaced (see
 * MoveIntoPlace), so nothing is written in vain.
 */
util::Result<TemporaryFile> CreateTemporaryFile(const fs::path& final_path, fs::perms mode = DEFAULT_FILE_PERMS);

/**
 * Creates path itself exclusively (O_CREAT | O_EXCL | O_NOFOLLOW), write-only, with mode before
 * the umask: for a name of the caller's own choosing that must not exist yet (a temporary it
 * names itself, a journal). Anything at path, a dangling link too, is refused ("it already
 * exists", "it is a symbolic link") and left alone. The caller owns the descriptor, which holds
 * an exclusive flock on the file until it is closed: RemoveAbandonedTemporaryFile leaves the file
 * alone while the caller writes it.
 */
util::Result<int> CreateNewFile(const fs::path& path, fs::perms mode = DEFAULT_FILE_PERMS);

/** Makes final_path with contents in one go (CreateTemporaryFile, write, Place); the file placed, held (see TemporaryFile::HoldPlaced). */
util::Result<MadeFile> MakeFileWithContents(const fs::path& final_path, std::string_view contents,
                                            fs::perms mode = DEFAULT_FILE_PERMS, IfExists if_exists = IfExists::Replace);

/**
 * A file an init script prepared for this user, written in place by WriteIntoPreparedFile. Holds
 * the descriptor it was written through, with an exclusive flock on it, so that Empty acts on that
 * file, whatever is at its name by then, and no other process writes it meanwhile. Move-only;
 * empty when default-made.
 */
class PreparedFile
{
public:
    PreparedFile() = default;
    PreparedFile(PreparedFile&& other) noexcept;
    PreparedFile& operator=(PreparedFile&& other) noexcept;
    PreparedFile(const PreparedFile&) = delete;
    PreparedFile& operator=(const PreparedFile&) = delete;
    ~PreparedFile();

    bool Held() const { return m_fd != -1; }
    /** Truncates the file to nothing and syncs it: what a stop leaves in a file it may not remove. */
    util::Result<void> Empty();

private:
    friend util::Result<PreparedFile> WriteIntoPreparedFile(const fs::path&, std::string_view, std::optional<fs::perms>);
    int m_fd{-1};
    /** At a journal's name: a descriptor of the data file beside it, holding its shared flock. */
    int m_beside_fd{-1};
};

/**
 * Whether path is to be written in place (WriteIntoPreparedFile) instead of made: its directory
 * refuses this process new entries (EACCES, EPERM, EROFS) and something is at path. A missing or
 * writable directory, or nothing at path, is false: the made way then gives the reason.
 */
bool IsInPreparedDirectory(const fs::path& path);

/**
 * Writes contents into what is at path, in place: anything but a regular file is refused before it
 * is opened; opened O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY without O_CREAT, used only when
 * fstat shows a regular file of this user with one link that no other holder has locked
 * ("it is a symbolic link", "it is not a regular file", "it is a directory", "it belongs to
 * another user", "it has more than one hard link", "another process is using it"), given mode when
 * set, truncated, written and synced. At a journal's name beside a loaded wallet's data file it is
 * refused as a replace is (see above), and the data file's shared flock is kept with the file.
 * A failure after the truncation leaves the file empty or short, never another file changed.
 */
util::Result<PreparedFile> WriteIntoPreparedFile(const fs::path& path, std::string_view contents, std::optional<fs::perms> mode);

/**
 * Removes the temporary at path when no writer holds it any more (see TemporaryFile): a regular
 * file of this user, never a link's target, and only when its flock is free at once, so a copy
 * that another thread or process is still writing stays. True when it was removed.
 */
bool RemoveAbandonedTemporaryFile(const fs::path& path);
/**
 * Whether the regular file at path (never a link's target) is still held by its writer, in this
 * process or another: its flock is taken (see CreateNewFile), or SQLite holds it open here.
 */
bool IsHeldByWriter(const fs::path& path);
/**
 * Removes the temporaries that earlier or interrupted writes left for final_path (those
 * CreateTemporaryFile names after it), each as RemoveAbandonedTemporaryFile does: any number of
 * writers of final_path may be at work meanwhile. Returns how many were removed.
 */
int RemoveStaleTemporaryFiles(const fs::path& final_path);

/**
 * Renames the regular file at from (a link there is refused) to to. With IfExists::Replace, a
 * regular file of this user at to is replaced in one step; a link, directory, FIFO, device,
 * socket or another user's file there is refused ("it belongs to another user") and left alone,
 * as is a loaded wallet's file or journal, of this process or another (see above). With IfExists::Fail anything at to is refused ("it already
 * exists"); the move is then a link(2) or renameat2 without replacing, so a name that appears
 * meanwhile is never replaced. On failure nothing has moved. The directory is not synced.
 */
util::Result<void> MoveIntoPlace(const fs::path& from, const fs::path& to, IfExists if_exists = IfExists::Replace);

/**
 * Removes path when it is still the file made (same device and inode, which no other file can
 * have while made is held): the file this run made, not one put in its place. Nothing there is
 * success; anything else there, or anything at all when made is empty, is left alone and refused
 * ("it is not the file this process made"); so is the file once a wallet has it loaded (in this
 * process, or in another since a HandedOverLock of this one let it go).
 */
util::Result<void> RemoveFileIfSame(const fs::path& path, const MadeFile& made);
/**
 * Removes the regular file at path; nothing there is success; a link or anything else there is
 * refused and left alone, as is a loaded wallet's file or journal (see above).
 */
util::Result<void> RemoveRegularFile(const fs::path& path);

/** Whether a final symbolic link at a name read or appended to is followed (see the table of sites). */
enum class FinalLink {
    /** The names the node makes and replaces in its own directories. */
    Refuse,
    /** A path the user named (an option, an RPC argument, a client's cookie), where a link may be the file's place. */
    Follow,
};

/** Which kinds of file OpenForReading accepts besides regular files. */
enum class Readable {
    RegularFile,
    /** Character devices and FIFOs too (the block import): kept non-blocking, for the caller's reader to wait on. */
    AlsoDevicesAndFifos,
};

/**
 * Opens path to read: O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, so neither a
 * FIFO without a writer nor a final link is waited on or followed (FinalLink::Follow drops
 * O_NOFOLLOW); then fstat decides. A regular file is used, in blocking mode again. Anything
 * else is refused ("it is a symbolic link", "it is a directory", "it is not a regular file")
 * unless accepted. -1 (success) when nothing is at path, a dangling followed link included.
 */
util::Result<int> OpenDescriptorForReading(const fs::path& path, Readable readable, FinalLink final_link);
/**
 * For a name where a read that follows the final link found nothing: "it is a dangling link" when
 * a symbolic link is there and leads to nothing; nothing when the name itself is missing.
 */
std::optional<bilingual_str> DanglingLinkReason(const fs::path& path);
/** OpenDescriptorForReading as an "rb" stream; null (success) when nothing is at path. */
util::Result<std::FILE*> OpenForReading(const fs::path& path, Readable readable, FinalLink final_link);

/**
 * Opens path to read and write in place ("rb+" stream): O_RDWR | O_NONBLOCK | O_NOCTTY |
 * O_CLOEXEC (O_NOFOLLOW with FinalLink::Refuse), then used only when fstat shows a regular file,
 * in blocking mode again ("it is not a regular file", "it is a directory"). When nothing is at
 * path: null (success), or with create a new file made with mode before the umask, exclusively,
 * so a link there (a dangling one too) is refused ("it is a symbolic link"), never followed.
 */
util::Result<std::FILE*> OpenForUpdating(const fs::path& path, FinalLink final_link, bool create = false,
                                         fs::perms mode = DEFAULT_FILE_PERMS);

/** What OpenForAppending takes besides a regular file. */
enum class AppendTo {
    /** A regular file only (the node's own logs and captures, the lock file). */
    RegularFile,
    /**
     * The debug log as the user set it up: a regular file of this user ("it belongs to another
     * user" otherwise, as that user would read the node's log), an open pipe (/dev/stdout under a
     * supervisor), a FIFO with a reader or a character device (/dev/null).
     */
    UserLog,
};

/**
 * Opens path to append ("a" stream), created with mode when missing: opened O_NONBLOCK, so a
 * FIFO without a reader fails at once ("it is not a regular file") and is never waited on; then
 * used only when fstat shows what append_to takes ("it is not a regular file" for a FIFO or
 * device, "it is a directory"); blocking mode again once accepted.
 */
util::Result<std::FILE*> OpenForAppending(const fs::path& path, FinalLink final_link, AppendTo append_to,
                                          fs::perms mode = DEFAULT_FILE_PERMS);

/**
 * A stream reading a descriptor that may have nothing yet to read (a FIFO or device opened
 * non-blocking): it waits in steps of a fraction of a second, asks interrupted between steps,
 * and ends (end of file) once it answers true. A read returns what has arrived, not a whole
 * buffer. Owns fd (closed with the stream); null (fd closed) when the stream cannot be made.
 */
std::FILE* OpenWaitingReadStream(int fd, std::function<bool()> interrupted);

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
/**
 * Takes (or with probe_only, only tests) the exclusive lock on directory / lockfile_name. When
 * CannotWrite is due to something other than a regular file at the lock file's name, wrong_kind
 * (when given) is set to what it is: "a symbolic link", "a directory", "a FIFO", "a character device"...
 */
LockResult LockDirectory(const fs::path& directory, const fs::path& lockfile_name, bool probe_only = false, std::string* wrong_kind = nullptr);
} // namespace util

/** Gives up this process's lock on directory / lockfile_name, if it holds one. */
void ReleaseDirectoryLock(const fs::path& directory, const fs::path& lockfile_name);
void ReleaseAllDirectoryLocks();

#endif // ZELTAR_UTIL_FS_HELPERS_H
