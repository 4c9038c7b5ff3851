#include <util/sqlite_open_files.h>

#include <tinyformat.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
using FileKey = std::pair<uint64_t, uint64_t>;

FileKey KeyOf(const FileIdentity& identity) { return {identity.device, identity.inode}; }

/** A descriptor opened outside SQLite on a file in the table, closed with its database. */
struct KeptDescriptor {
    std::FILE* file;
    int fd;
};

/** A journal SQLite has open, and the data file it belongs to. */
struct OpenJournal {
    FileKey data;
    int opens{0};
};

// Every member below is guarded by g_open_files_mutex, which is held for lookups and changes of
// these maps only: never across a close, a write or any call that may block.
std::mutex g_open_files_mutex;
std::condition_variable g_closed;
// Data file identity -> the name SQLite opened it under, for the journals named after it.
std::map<FileKey, fs::path> g_open_files;
std::map<fs::path, FileKey> g_open_names;
// Journal identity -> its data file, entered when SQLite opens the journal, left when it closes it.
std::map<FileKey, OpenJournal> g_open_journals;
std::multimap<FileKey, KeptDescriptor> g_kept_descriptors;
// Files a close outside the mutex is at work on: a database waits for those before it enters one.
std::multiset<FileKey> g_closing;
// File identity -> the descriptor holding the flock handed over for it.
std::map<FileKey, int> g_handed_over_locks;

int CloseKept(const KeptDescriptor& kept)
{
    return kept.file ? std::fclose(kept.file) : ::close(kept.fd);
}

/** The data file whose entry covers key (its own or its journal's). Under g_open_files_mutex. */
std::optional<FileKey> EntryCovering(const FileKey& key)
{
    if (g_open_files.contains(key)) return key;
    if (const auto it{g_open_journals.find(key)}; it != g_open_journals.end()) return it->second.data;
    return std::nullopt;
}

std::optional<FileKey> KeyAtPath(const fs::path& path)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileKey{st.st_dev, st.st_ino};
}

int CloseOrKeep(const KeptDescriptor& kept)
{
    struct stat st{};
    if (::fstat(kept.file ? ::fileno(kept.file) : kept.fd, &st) != 0) return CloseKept(kept);
    const FileKey key{st.st_dev, st.st_ino};
    {
        std::lock_guard lock{g_open_files_mutex};
        if (const std::optional<FileKey> entry{EntryCovering(key)}) {
            g_kept_descriptors.emplace(*entry, kept);
            return 0;
        }
        // Until this close is done, a database that would open this file waits (RegisterOpenSQLiteFile).
        g_closing.insert(key);
    }
    const int result{CloseKept(kept)};
    const int err{errno};
    {
        std::lock_guard lock{g_open_files_mutex};
        g_closing.erase(g_closing.find(key));
    }
    g_closed.notify_all();
    errno = err;
    return result;
}
} // namespace

bool RegisterOpenSQLiteFile(const FileIdentity& identity, const fs::path& data_file)
{
    const FileKey key{KeyOf(identity)};
    std::unique_lock lock{g_open_files_mutex};
    // A close of this very file that began before the entry would drop the locks SQLite takes next.
    g_closed.wait(lock, [&] { return !g_closing.contains(key); });
    // Nor under the name of another entered file (moved away since it was opened): SQLite names
    // journals after it, and each database would remove the other's journal when it closes.
    if (g_open_names.contains(data_file)) return false;
    if (!g_open_files.emplace(key, data_file).second) return false;
    g_open_names[data_file] = key;
    return true;
}

void UnregisterOpenSQLiteFile(const FileIdentity& identity)
{
    const FileKey key{KeyOf(identity)};
    std::vector<KeptDescriptor> to_close;
    {
        std::lock_guard lock{g_open_files_mutex};
        if (const auto it{g_open_files.find(key)}; it != g_open_files.end()) {
            if (const auto name{g_open_names.find(it->second)}; name != g_open_names.end() && name->second == key) g_open_names.erase(name);
            g_open_files.erase(it);
        }
        std::erase_if(g_open_journals, [&](const auto& journal) { return journal.second.data == key; });
        const auto [first, last]{g_kept_descriptors.equal_range(key)};
        for (auto it{first}; it != last; ++it) to_close.push_back(it->second);
        g_kept_descriptors.erase(first, last);
        if (!to_close.empty()) g_closing.insert(key);
    }
    if (to_close.empty()) return;
    // SQLite has closed the file: these closes drop nothing of its, nor of a database that opens it next.
    for (const KeptDescriptor& kept : to_close) CloseKept(kept);
    {
        std::lock_guard lock{g_open_files_mutex};
        g_closing.erase(g_closing.find(key));
    }
    g_closed.notify_all();
}

void EnterSQLiteJournal(const FileIdentity& journal, const fs::path& data_file)
{
    std::lock_guard lock{g_open_files_mutex};
    const auto data{g_open_names.find(data_file)};
    if (data == g_open_names.end()) return;
    OpenJournal& entry{g_open_journals[KeyOf(journal)]};
    entry.data = data->second;
    ++entry.opens;
}

void LeaveSQLiteJournal(const FileIdentity& journal)
{
    std::lock_guard lock{g_open_files_mutex};
    const auto it{g_open_journals.find(KeyOf(journal))};
    if (it != g_open_journals.end() && --it->second.opens <= 0) g_open_journals.erase(it);
}

bool IsOpenSQLiteFile(const FileIdentity& identity)
{
    std::lock_guard lock{g_open_files_mutex};
    return EntryCovering(KeyOf(identity)).has_value();
}

bool IsOpenSQLiteDataFile(const fs::path& path)
{
    const std::optional<FileKey> key{KeyAtPath(path)};
    if (!key) return false;
    std::lock_guard lock{g_open_files_mutex};
    return g_open_files.contains(*key);
}

bool IsOpenSQLiteFile(const fs::path& path)
{
    const std::optional<FileKey> key{KeyAtPath(path)};
    if (!key) return false;
    std::lock_guard lock{g_open_files_mutex};
    return EntryCovering(*key).has_value();
}

bilingual_str OpenSQLiteFileReason(const fs::path& path)
{
    return UntranslatedText(tinyformat::FormatToString("'%s' is the database of a loaded wallet", fs::PathToEscapedText(path)));
}

int CloseKeepingSQLiteLocks(int fd)
{
    return fd >= 0 ? CloseOrKeep({nullptr, fd}) : 0;
}

int CloseKeepingSQLiteLocks(std::FILE* file)
{
    return file ? CloseOrKeep({file, -1}) : 0;
}

HandedOverLock::HandedOverLock(int fd)
{
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    // A duplicate shares the open file description, and with it the flock.
    const int shared{::fcntl(fd, F_DUPFD_CLOEXEC, 0)};
    if (shared == -1) return;
    const FileIdentity identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    {
        std::lock_guard lock{g_open_files_mutex};
        if (g_handed_over_locks.emplace(KeyOf(identity), shared).second) {
            m_identity = identity;
            m_fd = shared;
            return;
        }
    }
    ::close(shared);
}

HandedOverLock::~HandedOverLock() { Release(); }

HandedOverLock::HandedOverLock(HandedOverLock&& other) noexcept : m_identity{other.m_identity}, m_fd{other.m_fd}
{
    other.m_identity.reset();
    other.m_fd = -1;
}

HandedOverLock& HandedOverLock::operator=(HandedOverLock&& other) noexcept
{
    if (this != &other) {
        Release();
        m_identity = other.m_identity;
        m_fd = other.m_fd;
        other.m_identity.reset();
        other.m_fd = -1;
    }
    return *this;
}

void HandedOverLock::Release() noexcept
{
    if (!m_identity) return;
    bool still_ours{false};
    {
        std::lock_guard lock{g_open_files_mutex};
        const auto it{g_handed_over_locks.find(KeyOf(*m_identity))};
        if (it != g_handed_over_locks.end() && it->second == m_fd) {
            g_handed_over_locks.erase(it);
            still_ours = true;
        }
    }
    if (still_ours) CloseKeepingSQLiteLocks(m_fd);
    m_identity.reset();
    m_fd = -1;
}

int TakeHandedOverLock(const FileIdentity& identity)
{
    std::lock_guard lock{g_open_files_mutex};
    const auto it{g_handed_over_locks.find(KeyOf(identity))};
    if (it == g_handed_over_locks.end()) return -1;
    // A duplicate: the maker's descriptor keeps the flock until it lets the file go, so that its
    // clean-up after a failed open still holds the file it removes.
    return ::fcntl(it->second, F_DUPFD_CLOEXEC, 0);
}

bool IsHandedOverLock(const FileIdentity& identity)
{
    std::lock_guard lock{g_open_files_mutex};
    return g_handed_over_locks.contains(KeyOf(identity));
}

namespace {
bool LockRange(int fd, int command, short type, off_t start, off_t length, struct flock& lock)
{
    lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    return ::fcntl(fd, command, &lock) == 0;
}

// SQLite's lock bytes in every database file: the pending byte, the reserved byte, then the 510
// bytes of the shared range. A connection in any transaction holds a lock on the shared range; a
// writer takes the reserved byte before it changes anything.
constexpr off_t SQLITE_PENDING_BYTE{0x4000'0000};
constexpr off_t SQLITE_RESERVED_BYTE{SQLITE_PENDING_BYTE + 1};
constexpr off_t SQLITE_SHARED_FIRST{SQLITE_PENDING_BYTE + 2};
constexpr off_t SQLITE_SHARED_SIZE{510};

/** Errors that mean the file system keeps no record locks, where no SQLite can hold one either. */
bool NoRecordLocksHere(int err) { return err == EINVAL || err == ENOLCK || err == EOPNOTSUPP; }

/** Whether a lock that would conflict with a write lock of the range is held, as command (a GETLK) sees it; unknown counts as held. */
bool RangeHeld(int fd, int command, off_t start, off_t length)
{
    struct flock lock{};
    if (!LockRange(fd, command, F_WRLCK, start, length, lock)) return !NoRecordLocksHere(errno);
    return lock.l_type != F_UNLCK;
}
} // namespace

bool HeldAsLoadedWallet(int fd)
{
    struct flock lock{};
    // The mark of a program of this build, or SQLite's own locks (from its pending byte on) of
    // one that holds the database open.
    if (!LockRange(fd, F_OFD_GETLK, F_WRLCK, LOADED_WALLET_MARK, 1, lock) || lock.l_type != F_UNLCK) return true;
    return !LockRange(fd, F_GETLK, F_WRLCK, SQLITE_PENDING_BYTE, SQLITE_SHARED_FIRST + SQLITE_SHARED_SIZE - SQLITE_PENDING_BYTE, lock) || lock.l_type != F_UNLCK;
}

bool HoldOffSQLiteWriters(int fd)
{
    struct flock lock{};
    // A read lock of the pending and reserved bytes: a connection holding either for writing makes
    // it fail, and no connection can start writing while it is held. Readers still get in, but
    // can change nothing; guards of this process share these bytes without conflict. Taken for
    // fd's open file description: a close of another descriptor of the file here (SQLite's,
    // another guard's, any read's) does not drop it, as it would drop a lock of the process.
    if (!LockRange(fd, F_OFD_SETLK, F_RDLCK, SQLITE_PENDING_BYTE, SQLITE_RESERVED_BYTE + 1 - SQLITE_PENDING_BYTE, lock) && !NoRecordLocksHere(errno)) return false;
    // Any connection in a transaction, and a database kept locked, holds the shared range. This
    // process's own SQLite locks are not seen here: the table of open files answers for those.
    if (RangeHeld(fd, F_GETLK, SQLITE_SHARED_FIRST, SQLITE_SHARED_SIZE)) return false;
    return !RangeHeld(fd, F_OFD_GETLK, LOADED_WALLET_MARK, 1);
}

void StopHoldingOffSQLiteWriters(int fd)
{
    struct flock lock{};
    (void)LockRange(fd, F_OFD_SETLK, F_UNLCK, SQLITE_PENDING_BYTE, SQLITE_RESERVED_BYTE + 1 - SQLITE_PENDING_BYTE, lock);
}

void MarkLoadedWallet(int fd)
{
    struct flock mark{};
    const short type{(::fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY ? short{F_WRLCK} : short{F_RDLCK}};
    (void)LockRange(fd, F_OFD_SETLK, type, LOADED_WALLET_MARK, 1, mark);
}

bool StartsLikeSQLiteDatabase(int fd)
{
    static constexpr std::string_view HEADER{"SQLite format 3\0", 16};
    char start[HEADER.size()];
    const ssize_t got{::pread(fd, start, sizeof(start), 0)};
    return got == static_cast<ssize_t>(sizeof(start)) && std::string_view{start, sizeof(start)} == HEADER;
}
