/*
 * Names that SQLite opens, probes or deletes are checked against g_known, a mutex-guarded table of
 * data files filled by admissions and by main database opens. RegisterWalletVfs has to succeed
 * first: it swaps the unix VFS's open call for GuardedOpen and fills the method tables. Open
 * leaves its wishes in a stack object that t_request points to and calls the unix VFS; GuardedOpen
 * reads them on the same thread and reports back which file it got. The file methods forward to
 * the unix file stored right behind each WalletFile, and Close undoes the table entries Open made.
 * Refusals wait in a thread-local slot, as SQLite's result codes carry no file name.
 */
#include <wallet/sqlite_vfs.h>

#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/sqlite_open_files.h>

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wallet {
namespace {

/** What an open through the VFS wants of the system call it makes, for the thread making it. */
struct OpenRequest {
    bool follow_final_link{false};
    /** The admitted folder the file is opened beneath (by leaf), or -1 for the name as given. */
    int folder_fd{-1};
    // What follows the last slash of the name, so openat looks up a single entry and walks no
    // further folder.
    std::string leaf;
    // Filled by GuardedOpen on success; Open compares it with the admitted identity and enters
    // journals under it.
    std::optional<FileIdentity> opened;
};

// Non-null only while Open is inside the unix VFS's xOpen. The replaced open call also serves
// other users of the unix VFS in this process, and this pointer is how GuardedOpen tells a
// wallet's open from theirs.
thread_local OpenRequest* t_request{nullptr};
// A later refusal overwrites an earlier one and a successful call does not clear it, so it can
// outlast the call that set it until it is taken.
thread_local std::optional<WalletFileRefusal> t_refused;

void Refuse(WalletFileRefusalKind kind, std::string name) { t_refused = WalletFileRefusal{kind, std::move(name)}; }

using OpenCall = int (*)(const char*, int, int);
OpenCall g_system_open{nullptr};
// Null until the open call has been replaced; RegisterWalletVfs uses that to do its setup only
// once.
sqlite3_vfs* g_base{nullptr};
sqlite3_vfs g_vfs{};
sqlite3_io_methods g_methods{};

/** A folder's descriptor, shared by the data files admitted beneath it and the opens under way. */
struct Folder {
    int fd{-1};
    explicit Folder(int f) : fd{f} {}
    ~Folder() { if (fd != -1) ::close(fd); }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
};

/** A data file the VFS knows. */
struct KnownFile {
    // Admissions not yet forgotten. The entry stays while this or opened is above zero; a file
    // that was merely opened has 0 here.
    int admitted{0};
    /** SQLite's open handles of it as a main database. */
    int opened{0};
    // Null for a file known only from its open: its names then go to the unix VFS as plain paths.
    std::shared_ptr<const Folder> folder;
    std::optional<FileIdentity> identity;
};

enum class Kind { DATA, JOURNAL, WAL, SHM };

/** A name resolved against the known data files: which of a data file's files it is, and where. */
struct Named {
    Kind kind;
    std::string data_file;
    std::shared_ptr<const Folder> folder;
    std::optional<FileIdentity> identity;
    std::string leaf;
};

std::mutex g_known_mutex;
std::map<std::string, KnownFile, std::less<>> g_known;

// With "/w/a.dat" known, "/w/a.dat-wal" first fails as a whole name, then loses its 4-character
// suffix, matches and comes back as WAL with leaf "a.dat-wal". The empty suffix is tried first, so
// a known data file whose own name ends in "-wal" still counts as DATA.
std::optional<Named> Lookup(std::string_view name)
{
    static constexpr std::pair<std::string_view, Kind> SUFFIXES[]{{"", Kind::DATA}, {"-journal", Kind::JOURNAL}, {"-wal", Kind::WAL}, {"-shm", Kind::SHM}};
    const size_t slash{name.rfind('/')};
    const std::string leaf{slash == std::string_view::npos ? name : name.substr(slash + 1)};
    std::lock_guard lock{g_known_mutex};
    for (const auto& [suffix, kind] : SUFFIXES) {
        // Skips an empty name and one that is nothing but the suffix, as no data file name would
        // be left.
        if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
        const auto it{g_known.find(name.substr(0, name.size() - suffix.size()))};
        // The copied shared_ptr keeps the folder's descriptor open after the lock is released,
        // even if the entry is erased or admitted anew meanwhile.
        if (it != g_known.end()) return Named{kind, it->first, it->second.folder, it->second.identity, leaf};
    }
    return std::nullopt;
}

/**
 * The unix VFS's open(2), replaced: outside a wallet open it is the system's; inside, the file is
 * opened O_NONBLOCK (a FIFO never holds the open), O_NOFOLLOW unless the data file, beneath the
 * admitted folder where there is one, judged by that descriptor, and made blocking again once it
 * shows a regular file of this user or root.
 */
int GuardedOpen(const char* path, int flags, int mode)
{
    OpenRequest* const request{t_request};
    if (request == nullptr) return g_system_open(path, flags, mode);
    const int wanted{flags | O_NONBLOCK | O_NOCTTY | (request->follow_final_link ? 0 : O_NOFOLLOW)};
    const bool beneath{request->folder_fd != -1};
    const int fd{beneath ? ::openat(request->folder_fd, request->leaf.c_str(), wanted | O_CLOEXEC, mode) : g_system_open(path, wanted, mode)};
    struct stat st{};
    if (fd == -1) {
        // Saved because the stat call below can overwrite errno, which the unix VFS reads to
        // decide what to do next.
        const int err{errno};
        // O_NOFOLLOW shows a link as ELOOP; a FIFO opened for writing without a reader as ENXIO.
        if ((err == ELOOP || err == ENXIO) && (beneath ? ::fstatat(request->folder_fd, request->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) : ::lstat(path, &st)) == 0 &&
            !S_ISREG(st.st_mode)) {
            Refuse(WalletFileRefusalKind::NOT_REGULAR, path);
        }
        errno = err;
        return -1;
    }
    const int status{::fcntl(fd, F_GETFL)};
    const bool regular{::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)};
    // Judged on the descriptor, not the path, so a rename after the open cannot change which file
    // was checked.
    const bool ours{regular && (st.st_uid == 0 || st.st_uid == ::geteuid())};
    // O_NONBLOCK is cleared only if the caller did not ask for it. Failing to read or restore the
    // flags ends the open too, though no refusal is recorded for that.
    if (!ours || status == -1 || ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0)) {
        // st started zeroed, so a mode of 0 means fstat itself failed; the file's type is then
        // unknown and no reason is recorded.
        if (st.st_mode != 0 && !regular) Refuse(WalletFileRefusalKind::NOT_REGULAR, path);
        if (regular && !ours) Refuse(WalletFileRefusalKind::ANOTHER_USER, path);
        ::close(fd);
        // Not EISDIR, so SQLite tries once more read-only, which this refuses as well.
        errno = ENXIO;
        return -1;
    }
    request->opened = FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return fd;
}

/** A wallet file: the base VFS's file after this header. */
struct WalletFile {
    // Has to stay the first member: Of casts SQLite's sqlite3_file pointer straight to WalletFile.
    sqlite3_file base;
    /** A journal entered in the table, left again on close. */
    std::optional<FileIdentity> journal;
    /** The data file this handle opened as a main database, forgotten with its last handle. */
    std::optional<std::string> data_file;

    // There is room behind this object because szOsFile, set at registration, adds
    // sizeof(WalletFile) to the unix VFS's own file size.
    sqlite3_file* Real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

WalletFile& Of(sqlite3_file* file) { return *reinterpret_cast<WalletFile*>(file); }
sqlite3_file* RealOf(sqlite3_file* file) { return Of(file).Real(); }

int Close(sqlite3_file* file)
{
    WalletFile& wallet_file{Of(file)};
    // The result is kept for the return; the bookkeeping below runs even when the unix VFS reports
    // an error.
    const int rc{wallet_file.Real()->pMethods->xClose(wallet_file.Real())};
    // The entry goes only once SQLite's descriptor is closed, so that no other close drops it meanwhile.
    if (wallet_file.journal) LeaveSQLiteJournal(*wallet_file.journal);
    wallet_file.journal.reset();
    if (wallet_file.data_file) {
        std::lock_guard lock{g_known_mutex};
        const auto it{g_known.find(*wallet_file.data_file)};
        // An entry that is still admitted stays with opened at 0, so the file can be opened again
        // under the same folder and identity.
        if (it != g_known.end() && --it->second.opened <= 0 && it->second.admitted == 0) g_known.erase(it);
    }
    // SQLite owns the memory, so only the destructor is run, to release the optional members.
    wallet_file.~WalletFile();
    return rc;
}
// This and the forwards below pass the inner file, not f, since the unix methods cast their
// argument to their own file type.
int Read(sqlite3_file* f, void* buf, int amt, sqlite3_int64 ofst) { return RealOf(f)->pMethods->xRead(RealOf(f), buf, amt, ofst); }
int Write(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 ofst) { return RealOf(f)->pMethods->xWrite(RealOf(f), buf, amt, ofst); }
int Truncate(sqlite3_file* f, sqlite3_int64 size) { return RealOf(f)->pMethods->xTruncate(RealOf(f), size); }
int Sync(sqlite3_file* f, int flags) { return RealOf(f)->pMethods->xSync(RealOf(f), flags); }
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return RealOf(f)->pMethods->xFileSize(RealOf(f), size); }
int Lock(sqlite3_file* f, int level) { return RealOf(f)->pMethods->xLock(RealOf(f), level); }
int Unlock(sqlite3_file* f, int level) { return RealOf(f)->pMethods->xUnlock(RealOf(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) { return RealOf(f)->pMethods->xCheckReservedLock(RealOf(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return RealOf(f)->pMethods->xFileControl(RealOf(f), op, arg); }
int SectorSize(sqlite3_file* f) { return RealOf(f)->pMethods->xSectorSize(RealOf(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return RealOf(f)->pMethods->xDeviceCharacteristics(RealOf(f)); }
int ShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out)
{
    const sqlite3_io_methods* m{RealOf(f)->pMethods};
    // iVersion is tested before the pointer: a version 1 method table ends before the
    // shared-memory members, so reading them would run past it.
    return m->iVersion >= 2 && m->xShmMap ? m->xShmMap(RealOf(f), page, size, extend, out) : SQLITE_IOERR;
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags)
{
    const sqlite3_io_methods* m{RealOf(f)->pMethods};
    return m->iVersion >= 2 && m->xShmLock ? m->xShmLock(RealOf(f), offset, n, flags) : SQLITE_IOERR;
}
void ShmBarrier(sqlite3_file* f)
{
    const sqlite3_io_methods* m{RealOf(f)->pMethods};
    if (m->iVersion >= 2 && m->xShmBarrier) m->xShmBarrier(RealOf(f));
}
int ShmUnmap(sqlite3_file* f, int delete_flag)
{
    const sqlite3_io_methods* m{RealOf(f)->pMethods};
    // With no shared-memory support below, nothing was mapped and there is nothing to undo, hence
    // success rather than an error.
    return m->iVersion >= 2 && m->xShmUnmap ? m->xShmUnmap(RealOf(f), delete_flag) : SQLITE_OK;
}
int Fetch(sqlite3_file* f, sqlite3_int64 ofst, int amt, void** out)
{
    const sqlite3_io_methods* m{RealOf(f)->pMethods};
    if (m->iVersion >= 3 && m->xFetch) return m->xFetch(RealOf(f), ofst, amt, out);
    *out = nullptr;
    // Success with a null pointer tells SQLite that no mapping is available, and it reads through
    // xRead instead.
    return SQLITE_OK;
}
int Unfetch(sqlite3_file* f, sqlite3_int64 ofst, void* p)
{
    const sqlite3_io_methods* m{RealOf(f)->pMethods};
    return m->iVersion >= 3 && m->xUnfetch ? m->xUnfetch(RealOf(f), ofst, p) : SQLITE_OK;
}

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags)
{
    // SQLite hands over raw memory, so the optional members must be constructed here. Each failing
    // return destroys them again, as Close will not run for it.
    auto* wallet_file{new (file) WalletFile{}};
    // SQLite calls xClose after a failed open if pMethods is set, so it stays null until
    // everything has succeeded.
    wallet_file->base.pMethods = nullptr;
    const bool main_db{(flags & SQLITE_OPEN_MAIN_DB) != 0};
    // Wallets never commit across databases: a super-journal is only ever a name a journal holds.
    if ((flags & SQLITE_OPEN_SUPER_JOURNAL) != 0) {
        if (name != nullptr) Refuse(WalletFileRefusalKind::ANOTHER_FILE, name);
        wallet_file->~WalletFile();
        return SQLITE_CANTOPEN;
    }
    OpenRequest request;
    std::optional<Named> named;
    if (name != nullptr) {
        named = Lookup(name);
        // With "/w/a.dat" known, its "-journal" fits a journal open, but opening that same name as
        // a main database does not.
        const bool fits{named && (main_db ? named->kind == Kind::DATA :
                                            named->kind != Kind::DATA && (flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) != 0)};
        // A main database under a name not yet known is let through; it enters the table once its
        // open succeeds.
        if (!fits && !(main_db && !named)) {
            Refuse(WalletFileRefusalKind::ANOTHER_FILE, name);
            wallet_file->~WalletFile();
            return SQLITE_CANTOPEN;
        }
        if (named && named->folder) {
            request.folder_fd = named->folder->fd;
            request.leaf = named->leaf;
        }
    }
    // An admitted name was given without links, so a link found there now is not followed.
    request.follow_final_link = main_db && request.folder_fd == -1;
    // Points at a local, so it must be reset as soon as xOpen returns; left set, it would dangle
    // and catch unrelated opens on this thread.
    t_request = &request;
    const int rc{g_base->xOpen(g_base, name, wallet_file->Real(), flags, out_flags)};
    t_request = nullptr;
    // Only admitted files carry an identity, so a database known merely from an earlier open skips
    // this comparison.
    const bool other_file{main_db && named && named->identity && request.opened != named->identity};
    if (rc != SQLITE_OK || wallet_file->Real()->pMethods == nullptr || other_file) {
        // SQLite calls no method of a file whose open failed.
        if (wallet_file->Real()->pMethods) wallet_file->Real()->pMethods->xClose(wallet_file->Real());
        wallet_file->~WalletFile();
        // Reached with SQLITE_OK when the open worked but gave another file than the one admitted;
        // that must still be reported as a failure.
        return rc == SQLITE_OK ? SQLITE_CANTOPEN : rc;
    }
    wallet_file->base.pMethods = &g_methods;
    if (main_db && name != nullptr) {
        std::lock_guard lock{g_known_mutex};
        // Creates the entry for a file that was not admitted, with no folder or identity. Its
        // journal and WAL can be opened only from here on, since Lookup has to find the data file.
        ++g_known[name].opened;
        wallet_file->data_file = name;
    }
    if (named && request.opened && (named->kind == Kind::JOURNAL || named->kind == Kind::WAL)) {
        EnterSQLiteJournal(*request.opened, fs::path{std::filesystem::path{named->data_file}});
        wallet_file->journal = request.opened;
    }
    return SQLITE_OK;
}

int Delete(sqlite3_vfs*, const char* name, int sync_dir)
{
    const std::optional<Named> named{Lookup(name)};
    // The data file itself is refused as well: only the files beside it may be removed.
    if (!named || named->kind == Kind::DATA) {
        Refuse(WalletFileRefusalKind::ANOTHER_FILE, name);
        return SQLITE_IOERR_DELETE;
    }
    if (!named->folder) return g_base->xDelete(g_base, name, sync_dir);
    // A file already gone gets its own code, which SQLite can tell from a real failure. unlinkat
    // removes a link itself, not its target.
    if (::unlinkat(named->folder->fd, named->leaf.c_str(), 0) != 0) return errno == ENOENT ? SQLITE_IOERR_DELETE_NOENT : SQLITE_IOERR_DELETE;
    if (sync_dir != 0) {
        // Opening "." relative to the descriptor reaches the same folder without walking its path
        // again.
        const int dir{::openat(named->folder->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        const bool synced{dir != -1 && ::fsync(dir) == 0};
        if (dir != -1) ::close(dir);
        // The file is already unlinked here; the error says only that the removal may not survive
        // a crash.
        if (!synced) return SQLITE_IOERR_DIR_FSYNC;
    }
    return SQLITE_OK;
}

int Access(sqlite3_vfs*, const char* name, int flags, int* out)
{
    *out = 0;
    const std::optional<Named> named{Lookup(name)};
    if (!named || named->kind == Kind::DATA) {
        Refuse(WalletFileRefusalKind::ANOTHER_FILE, name);
        return SQLITE_IOERR_ACCESS;
    }
    // Without an admitted folder there is no descriptor to look beneath, so the unix VFS probes
    // the path.
    if (!named->folder) return g_base->xAccess(g_base, name, flags, out);
    if (flags == SQLITE_ACCESS_EXISTS) {
        // As the unix VFS: an empty regular file counts as none. A link counts, for the open to refuse.
        struct stat st{};
        *out = ::fstatat(named->folder->fd, named->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && (!S_ISREG(st.st_mode) || st.st_size > 0);
    } else {
        *out = ::faccessat(named->folder->fd, named->leaf.c_str(), flags == SQLITE_ACCESS_READWRITE ? (R_OK | W_OK) : R_OK, AT_SYMLINK_NOFOLLOW) == 0;
    }
    return SQLITE_OK;
}

int FullPathname(sqlite3_vfs*, const char* name, int size, char* out)
{
    if (const std::optional<Named> named{Lookup(name)}; named && named->kind == Kind::DATA && named->folder) {
        // Leaves room for the terminating zero: a name of 512 characters needs 513 bytes and is
        // refused when size is 512.
        if (named->data_file.size() >= static_cast<size_t>(size)) return SQLITE_CANTOPEN;
        std::memcpy(out, named->data_file.c_str(), named->data_file.size() + 1);
        return SQLITE_OK;
    }
    return g_base->xFullPathname(g_base, name, size, out);
}
// Here and below g_base is passed on instead of the wallet VFS, as the unix functions may read
// their own fields, such as pAppData, from it.
void* DlOpen(sqlite3_vfs*, const char* name) { return g_base->xDlOpen(g_base, name); }
void DlError(sqlite3_vfs*, int size, char* out) { g_base->xDlError(g_base, size, out); }
void (*DlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) { return g_base->xDlSym(g_base, handle, symbol); }
void DlClose(sqlite3_vfs*, void* handle) { g_base->xDlClose(g_base, handle); }
int Randomness(sqlite3_vfs*, int size, char* out) { return g_base->xRandomness(g_base, size, out); }
int Sleep(sqlite3_vfs*, int microseconds) { return g_base->xSleep(g_base, microseconds); }
int CurrentTime(sqlite3_vfs*, double* out) { return g_base->xCurrentTime(g_base, out); }
int GetLastError(sqlite3_vfs*, int size, char* out) { return g_base->xGetLastError ? g_base->xGetLastError(g_base, size, out) : 0; }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return g_base->xCurrentTimeInt64(g_base, out); }

std::mutex g_register_mutex;
} // namespace

bool RegisterWalletVfs()
{
    std::lock_guard lock{g_register_mutex};
    // Setup must not run twice: a second pass would fetch GuardedOpen as the system's open, and it
    // would then call itself without end.
    if (g_base == nullptr) {
        sqlite3_vfs* const base{sqlite3_vfs_find("unix")};
        if (base == nullptr || base->iVersion < 2 || base->xSetSystemCall == nullptr) return false;
        g_system_open = reinterpret_cast<OpenCall>(base->xGetSystemCall(base, "open"));
        if (g_system_open == nullptr || base->xSetSystemCall(base, "open", reinterpret_cast<sqlite3_syscall_ptr>(GuardedOpen)) != SQLITE_OK) return false;
        // Set only after the replacement succeeded, so a call that failed earlier starts the setup
        // over next time.
        g_base = base;
        g_methods = sqlite3_io_methods{
            .iVersion = 3,
            .xClose = Close,
            .xRead = Read,
            .xWrite = Write,
            .xTruncate = Truncate,
            .xSync = Sync,
            .xFileSize = FileSize,
            .xLock = Lock,
            .xUnlock = Unlock,
            .xCheckReservedLock = CheckReservedLock,
            .xFileControl = FileControl,
            .xSectorSize = SectorSize,
            .xDeviceCharacteristics = DeviceCharacteristics,
            .xShmMap = ShmMap,
            .xShmLock = ShmLock,
            .xShmBarrier = ShmBarrier,
            .xShmUnmap = ShmUnmap,
            .xFetch = Fetch,
            .xUnfetch = Unfetch,
        };
        g_vfs = sqlite3_vfs{
            .iVersion = 2,
            .szOsFile = static_cast<int>(sizeof(WalletFile)) + base->szOsFile,
            .mxPathname = base->mxPathname,
            .pNext = nullptr,
            .zName = WALLET_VFS_NAME,
            .pAppData = nullptr,
            .xOpen = Open,
            .xDelete = Delete,
            .xAccess = Access,
            .xFullPathname = FullPathname,
            .xDlOpen = DlOpen,
            .xDlError = DlError,
            .xDlSym = DlSym,
            .xDlClose = DlClose,
            .xRandomness = Randomness,
            .xSleep = Sleep,
            .xCurrentTime = CurrentTime,
            .xGetLastError = GetLastError,
            .xCurrentTimeInt64 = CurrentTimeInt64,
            .xSetSystemCall = nullptr,
            .xGetSystemCall = nullptr,
            .xNextSystemCall = nullptr,
        };
    }
    // Again after each sqlite3_initialize: registering a registered VFS only moves it in the list.
    return sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK;
}

bool AdmitWalletDataFile(const std::string& data_file, int folder_fd, const FileIdentity& identity)
{
    // The duplicate is made before the table is touched, so a failure leaves nothing to undo. The
    // caller keeps its own descriptor.
    const int fd{::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0)};
    if (fd == -1) return false;
    auto folder{std::make_shared<const Folder>(fd)};
    std::lock_guard lock{g_known_mutex};
    // Admitting a name again raises the count and replaces folder and identity; opens already
    // under way keep the old folder through their shared_ptr.
    KnownFile& known{g_known[data_file]};
    ++known.admitted;
    known.folder = std::move(folder);
    known.identity = identity;
    return true;
}

void ForgetWalletDataFile(const std::string& data_file)
{
    std::lock_guard lock{g_known_mutex};
    const auto it{g_known.find(data_file)};
    if (it == g_known.end()) return;
    if (--it->second.admitted <= 0) {
        // With one admission and two open handles, the entry outlives this call, so the journals
        // still resolve beneath the folder; the second Close then erases it.
        if (it->second.opened <= 0) {
            g_known.erase(it);
        } else {
            // Brings a count below zero back to 0, as when a file that was opened but never
            // admitted is forgotten; Close erases only at exactly 0.
            it->second.admitted = 0;
        }
    }
}

std::optional<WalletFileRefusal> TakeWalletFileRefusal()
{
    return std::exchange(t_refused, std::nullopt);
}

std::optional<std::string> TakeRefusedWalletFile()
{
    std::optional<WalletFileRefusal> refusal{TakeWalletFileRefusal()};
    if (!refusal) return std::nullopt;
    // The refusal's kind is dropped and cannot be asked for afterwards, because taking it cleared
    // the slot.
    return std::move(refusal->name);
}

} // namespace wallet
